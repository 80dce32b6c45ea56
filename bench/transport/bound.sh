#!/usr/bin/env bash
# Transport benchmark against the machine's bound. Each round runs every row
# once, taking turns which goes first, so that all meet the same load:
# - the bound: bare_pair_probe, a bare sender and receiver, 28 bytes a
#   signal, the kernel's flow control alone, the receiver taking each signal
#   with sigtimedwait and writing each byte with a write of its own to a
#   file, as the server writes; and the same pair with 3 bytes a signal;
# - each wire, end to end: one line through "client --stdin" into a fresh
#   server writing to a file, timed by timed_send until the client has ended
#   and the line is whole, then compared byte for byte: the default server
#   (the widest wire it offers: 41 where it catches it, else 40), the server
#   that offers signal 40 alone (QE_NO_WIDE_WIRE), the 7-bit wire
#   (--seven-bit) on a shorter line, and the default server on a long line.
# The probe pair and the programs all run on the first two cores that this
# command may run on. It prints the medians over the rounds: the rate, its
# ratio to the 28-byte bound, and the processor time per MB of the client and
# the server (the sender and the receiver of the bare pairs): the client's by
# getrusage as a child, the server's by utime + stime of /proc/PID/stat over
# the send, in ticks of 10 ms where the kernel counts 100 a second. Then the
# server's processor time per MB on the long line against the 1,000,000-byte
# one, and how far the default server's send grew the user's queue of
# pending signals (signal_queue_sampler, as run.sh explains).
#
# Usage: bench/transport/bound.sh [--rounds N] [--deadline SECONDS]
# Exit status 0 when every line arrived intact, 1 when one did not, a send
# failed or the deadline came first, 2 for a bad argument. A target missed is
# a figure, not a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=3
deadline_s=1800
# The bytes of each row's line; the 7-bit wire's is shorter, since it
# carries some 14,000 bytes a second at best.
declare -A size=([bare28]=1000000 [bare3]=1000000 [default]=1000000 [queued]=1000000
    [seven]=20000 [long]=8000000)
rows=(bare28 bare3 default queued seven long)
# The targets: the default server's rate over the 28-byte bound, at least
# ratio_target (ratio_goal the goal), where it offers the wide wire; its
# processor time per MB on the long line at most long_target times that on
# 1,000,000 bytes; its send growing the user's queue by at most queue_target.
ratio_target=0.8
ratio_goal=0.95
long_target=1.5
queue_target=80

# shellcheck source=scripts/bench_options.sh
source scripts/bench_options.sh
options_usage bound "bench/transport/bound.sh [--rounds N] [--deadline SECONDS]"
number_option --rounds rounds 99 "the rounds are a number"
number_option --deadline deadline_s 9999 "the deadline is a number of seconds"
parse_options "$@"
deadline=$((SECONDS + deadline_s))

probes=build/default/bench/transport
cmake --preset default >/dev/null
cmake --build --preset default --target server client server_queued_only bare_pair_probe \
    timed_send signal_queue_sampler >/dev/null
default_server=build/default/srcs/server
client=build/default/srcs/client
declare -A server_of=([default]=$default_server [queued]=$(<"$probes/server_queued_only.path")
    [seven]=$default_server [long]=$default_server)
declare -A options_of=([seven]=--seven-bit)

# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
if ! find_cores; then
    echo "bound: needs two cores to run on, has one" >&2
    exit 1
fi
taskset -pc "$pair" $$ >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/velnor-bound.XXXXXX")
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

seconds_left() {
    local left=$((deadline - SECONDS))
    echo $((left > 0 ? left : 0))
}

# The text of n bytes in $work/text.n, and as a line in $work/line.n; the
# shorter ones are the start of the longest.
longest=$(printf '%s\n' "${size[@]}" | sort -n | tail -1)
make_text "$longest" 1 >"$work/text.$longest"
for n in $(printf '%s\n' "${size[@]}" | sort -un); do
    [ "$n" -eq "$longest" ] || head -c "$n" "$work/text.$longest" >"$work/text.$n"
    { cat "$work/text.$n" && echo; } >"$work/line.$n"
done

# Whether the running server catches signal $1, by its SigCgt mask.
catches() {
    local caught
    caught=$(status_field "$server_pid" SigCgt:) && (((16#$caught >> ($1 - 1)) & 1))
}
start_server "$default_server" "$work/out"
wait_for_lines 1 10 "$deadline" || {
    echo "bound: the server printed no process id" >&2
    exit 1
}
default_wire="signal 40: it offers no 41"
wide=
if catches 41; then
    default_wire="wide wire, 41"
    wide=1
fi
stop_server
declare -A label=([bare28]="bare pair, 28 bytes a signal" [bare3]="bare pair, 3 bytes a signal"
    [default]="default server ($default_wire)" [queued]="signal 40 (QE_NO_WIDE_WIRE)"
    [seven]="7-bit wire (--seven-bit)" [long]="default server, long line")

declare -A intact tried
failed=0
# Appends the rate and the two processor times per MB of row $1, from its
# bytes ($2) and the seconds and both sides' ms in $3, to $work/rate.$1,
# $work/client.$1 and $work/server.$1; a run that printed no figures fails.
keep_figures() {
    local row=$1 bytes=$2 seconds client_ms server_ms
    read -r seconds client_ms server_ms <<<"$3"
    if [ -z "$server_ms" ]; then
        echo "bound: the ${label[$row]} printed no figures" >&2
        failed=$((failed + 1))
        return 0
    fi
    awk -v n="$bytes" -v s="$seconds" 'BEGIN { printf "%d\n", n / s }' >>"$work/rate.$row"
    awk -v n="$bytes" -v c="$client_ms" 'BEGIN { printf "%d\n", c * 1e6 / n }' >>"$work/client.$row"
    awk -v n="$bytes" -v c="$server_ms" 'BEGIN { printf "%d\n", c * 1e6 / n }' >>"$work/server.$row"
    intact[$row]=$((${intact[$row]:-0} + 1))
}

# One bare pair, $2 bytes a signal, checked byte for byte.
run_bare() {
    local row=$1 n=${size[$1]} line
    if ! line=$("$probes/bare_pair_probe" --bytes "$2" --out "$work/out" --cpus "$pair" \
        <"$work/text.$n") || ! cmp -s "$work/out" "$work/text.$n"; then
        echo "bound: the ${label[$row]} did not write the text whole" >&2
        failed=$((failed + 1))
        return 0
    fi
    keep_figures "$row" "$n" "$(sed -n 's/.* bytes in [0-9]* signals, \([0-9.]*\) s, .*sender \([0-9.]*\), receiver \([0-9.]*\),.*/\1 \2 \3/p' <<<"$line" |
        awk -v n="$n" '{ print $1, $2 * n / 1e6, $3 * n / 1e6 }')"
}

# One line through a fresh server, checked byte for byte; the default
# server's 1,000,000 bytes go under the queue sampler.
run_wire() {
    local row=$1 n=${size[$1]} line status=0 sampler=()
    start_server "${server_of[$row]}" "$work/out"
    wait_for_lines 1 10 "$deadline" || return 1
    # Past the spin after its start, so that the send alone is counted.
    sleep 0.3
    if [ "$row" == default ]; then
        sampler=("$probes/signal_queue_sampler" --pid $$ "${sampler_cpu[@]}"
            --out "$work/queue.line" --)
    fi
    # shellcheck disable=SC2086 # the options, one word each
    line=$("${sampler[@]}" "$probes/timed_send" --server "$server_pid" --out "$work/out" \
        --bytes $((n + 1)) --timeout "$(seconds_left)" -- "$client" ${options_of[$row]-} \
        --stdin "$server_pid" <"$work/line.$n") || status=$?
    [ ! -s "$work/queue.line" ] || cat "$work/queue.line" >>"$work/queue"
    rm -f "$work/queue.line"
    if [ "$status" -ne 0 ] || ! tail -n +2 "$work/out" | cmp -s - "$work/line.$n"; then
        echo "bound: the line of the ${label[$row]} did not arrive whole (status $status)" >&2
        failed=$((failed + 1))
    else
        keep_figures "$row" "$n" "$(sed -n 's/.* bytes in \([0-9.]*\) s, .*client \([0-9.]*\), server \([0-9.-]*\),.*/\1 \2 \3/p' <<<"$line")"
    fi
    stop_server
}

echo "Transport bound: $rounds rounds, each row once a round in turns; medians over the rounds"
echo "  client $client; default server $default_server (${default_wire});" \
    "signal 40 alone: $(realpath --relative-to=. "${server_of[queued]}")"
echo "  probe pair and programs on cores $pair; queue sampler on ${sampler_cpu[1]:-the same cores}"
stopped=
for ((round = 0; round < rounds; round++)); do
    [ -z "$stopped" ] || break
    for ((k = 0; k < ${#rows[@]}; k++)); do
        row=${rows[(k + round) % ${#rows[@]}]}
        if [ "$(seconds_left)" -eq 0 ]; then
            stopped="the deadline came in round $((round + 1))"
            break
        fi
        tried[$row]=$((${tried[$row]:-0} + 1))
        case $row in
        bare28) run_bare "$row" 28 ;;
        bare3) run_bare "$row" 3 ;;
        *) run_wire "$row" || stopped="a server printed no process id" ;;
        esac
    done
done

median_of() {
    touch "$work/$1"
    median <"$work/$1"
}
bound=$(median_of rate.bare28)
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}
printf '%-44s %9s %7s %12s %10s %12s %12s  %s\n' row bytes intact "bytes/s" "/28 bound" \
    "client ms/MB" "server ms/MB" target
met=0
missed=0
# Sets said to "met" when $1 $3 $2 holds (as 0.9 >= 0.8), else to "missed",
# and counts it.
said=
verdict() {
    if awk -v a="$1" -v b="$2" "BEGIN { exit !(a $3 b) }"; then
        met=$((met + 1))
        said=met
    else
        missed=$((missed + 1))
        said=missed
    fi
}
for row in "${rows[@]}"; do
    rate=$(median_of "rate.$row")
    target=-
    if [ "$row" == default ] && [ -n "$wide" ]; then
        verdict "$(ratio "$rate" "$bound")" "$ratio_target" ">="
        target="at least $ratio_target (goal $ratio_goal): $said"
    elif [ "$row" == default ]; then
        target="not the wide wire: no target"
    fi
    printf '%-44s %9d %7s %12d %10s %12d %12d  %s\n' "${label[$row]}" "${size[$row]}" \
        "${intact[$row]:-0}/${tried[$row]:-0}" "$rate" "$(ratio "$rate" "$bound")" \
        "$(median_of "client.$row")" "$(median_of "server.$row")" "$target"
done
echo "(the bare pairs' client and server columns are their sender and receiver)"

long_ms=$(median_of server.long)
default_ms=$(median_of server.default)
long_ratio=$(ratio "$long_ms" "$default_ms")
verdict "$long_ratio" "$long_target" "<="
echo "default server's processor a MB, ${size[long]} against ${size[default]} bytes:" \
    "$long_ms / $default_ms ms = $long_ratio; target: at most $long_target, $said"
if [ -s "$work/queue" ]; then
    each=$(sed -n 's/.*(growth \(-\?[0-9]*\)).*/\1/p' "$work/queue" | paste -s -d ' ')
    growth=$(tr ' ' '\n' <<<"$each" | sort -n | tail -1)
    line="pending-signal queue of this user while the default server's ${size[default]} bytes go:"
    line+=" grew by at most $growth (each send: $each)"
    if [ -n "$wide" ]; then
        verdict "$growth" "$queue_target" "<="
        line+="; target: at most $queue_target, $said"
    fi
    echo "$line"
fi
echo "targets: $met met, $missed missed"

if [ -n "$stopped" ]; then
    echo "bound: stopped, $stopped" >&2
    exit 1
fi
for row in "${rows[@]}"; do
    [ "${intact[$row]:-0}" -eq "${tried[$row]:-0}" ] || failed=$((failed + 1))
done
if [ "$failed" -ne 0 ]; then
    echo "bound: not every line arrived whole" >&2
    exit 1
fi
echo "bound: every line arrived whole"
