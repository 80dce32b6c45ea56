#!/usr/bin/env bash
# Transport benchmark: the queued wire against the 7-bit wire, side by side.
# Each round, through a fresh server that offers signal 40 alone (built with
# QE_NO_WIDE_WIRE; bound.sh measures the wide wire), the client built here
# sends every message twice, once as it is (the queued wire, where the
# server offers it) and once with --seven-bit, taking turns which goes first, so that both
# wires meet the same server and the same load. The messages: 1,000, 10,000
# and 131,071 characters (20, 5 and 1 of them per round) on a quiet machine,
# then 1,000 and 10,000 (10 and 2) beside 4 busy loops. The server, the
# clients and the loops all run on the same two cores, the first two that
# this command may run on. Every line that the server prints is checked
# against the message sent. It prints for each row the median of the
# per-message rates over all rounds, its share of its wire's bound, the ratio
# of the two wires and the target that the ratio is to reach. The time is the
# client's whole run: it ends only once the server has taken every signal.
#
# While each 131,071-character message goes, signal_queue_sampler samples
# the SigQ line of this command's own process, another process of the same
# user: the queue of pending signals (RLIMIT_SIGPENDING) is the user's, shared
# by all of the user's processes, and the figure is how far a send makes it
# grow above what it held before, the most over the rounds. It samples from
# a third core where there is one. Every process of the user counts, so the
# figure is the send's own only on a machine where nothing else of the user
# queues signals meanwhile: the 7-bit wire's, which queues at most 2, shows
# what the rest added.
#
# The bounds, measured before each round and after the last with no server
# running, medians of the runs. The 7-bit wire sends a character as 7
# signals, each only once the server has taken the one before and at least
# 10 us after it, so no client sends more than 1 / (7 x max(10 us, latency))
# characters a second, where signal_latency_probe measures the latency from
# kill to the handler of a receiver busy on the other core. The queued wire
# carries 3 bytes a signal: queued_signal_probe sends bare queued signals
# with the client's flow control (64 in flight) to such a receiver, and 3
# times its rate is what no client of the wire passes; the goal is half.
#
# With --against CLIENT it compares the client built here with CLIENT, each
# on the wire that it picks, in place of the two wires; with --against-server
# SERVER as well, each client sends to a server of its own, this build's or
# SERVER, each fresh every round: the two pairs are compared. Only the server
# whose client sends runs; the other is stopped meanwhile, so that a server
# that spins while it waits takes no core from the pair that sends.
# --against-server alone pairs SERVER with the client built here. There the
# share is of the bound of the wire that the client's server offers, and the
# default server is the one built here; for the wide wire there is no share. --sizes
# keeps only some of the sizes, in a list such as 1000,10000, quiet and
# beside the loops alike.
#
# Usage: bench/transport/run.sh [--rounds N] [--against CLIENT] [--against-server SERVER]
#                               [--sizes LIST] [--deadline SECONDS]
# Exit status 0 when every message arrived intact, 1 when one did not, a
# client failed or the deadline came first, 2 for a bad argument. A target
# missed is a figure, not a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."

sizes=(1000 10000 131071)
counts=(20 5 1)
loaded_sizes=(1000 10000)
loaded_counts=(10 2)
loops=4
# The size whose send the queue sampler follows.
sampled_size=131071
rounds=3
deadline_s=900
other=
other_server=

# The ratio of the queued wire's rate to the 7-bit wire's that each row is
# to reach, and the most by which a send may grow the user's queue.
declare -A target=([quiet.10000]=20 [quiet.131071]=20 [loaded.1000]=40 [loaded.10000]=40)
queue_target=80

# shellcheck source=scripts/bench_options.sh
source scripts/bench_options.sh
options_usage transport "bench/transport/run.sh [--rounds N] [--against CLIENT] [--against-server SERVER] [--sizes LIST] [--deadline SECONDS]"
# Keeps the sizes named in the list $1, with their counts, quiet and loaded.
keep_sizes() {
    local kept_sizes=() kept_counts=() kept_loaded=() kept_loaded_counts=() wanted i
    [[ $1 =~ ^[0-9]+(,[0-9]+)*$ ]] || bad_argument "the sizes are a list such as 1000,10000"
    IFS=, read -r -a wanted <<<"$1"
    for i in "${!sizes[@]}"; do
        if [[ ,$1, == *,${sizes[i]},* ]]; then
            kept_sizes+=("${sizes[i]}")
            kept_counts+=("${counts[i]}")
        fi
    done
    [ "${#kept_sizes[@]}" -eq "${#wanted[@]}" ] ||
        bad_argument "the sizes are some of ${sizes[*]}, each once"
    for i in "${!loaded_sizes[@]}"; do
        if [[ ,$1, == *,${loaded_sizes[i]},* ]]; then
            kept_loaded+=("${loaded_sizes[i]}")
            kept_loaded_counts+=("${loaded_counts[i]}")
        fi
    done
    sizes=("${kept_sizes[@]}")
    counts=("${kept_counts[@]}")
    loaded_sizes=("${kept_loaded[@]}")
    loaded_counts=("${kept_loaded_counts[@]}")
}
number_option --rounds rounds 99 "the rounds are a number"
number_option --deadline deadline_s 9999 "the deadline is a number of seconds"
program_option --against other client
program_option --against-server other_server server
call_option --sizes keep_sizes
parse_options "$@"
deadline=$((SECONDS + deadline_s))

probes=build/default/bench/transport
cmake --preset default >/dev/null
cmake --build --preset default --target server client server_queued_only signal_latency_probe \
    queued_signal_probe signal_queue_sampler >/dev/null
servers=(build/default/srcs/server)
[ -n "$other$other_server" ] || servers=("$(realpath --relative-to=. "$(<"$probes/server_queued_only.path")")")
clients=(build/default/srcs/client)
# Each sender is a client with its options, which go before the pid.
client_options=("")
if [ -n "$other$other_server" ]; then
    labels=(this other)
    clients+=("${other:-${clients[0]}}")
    client_options+=("")
else
    labels=(queued 7-bit)
    clients+=("${clients[0]}")
    client_options+=(--seven-bit)
    # Read whole: a reader that stops at the match would end the client by SIGPIPE.
    help=$("${clients[0]}" --help 2>/dev/null || true)
    if [[ $help != *--seven-bit* ]]; then
        echo "transport: the client built here has no --seven-bit, so there is no 7-bit wire" \
            "to compare with; compare two builds with --against" >&2
        exit 1
    fi
fi
if [ -n "$other_server" ]; then
    servers+=("$other_server")
fi

cores=$(nproc)
# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
if ! find_cores; then
    echo "transport: needs two cores to run on, has one" >&2
    exit 1
fi
# Every process started from here on runs on the pair, but for the sampler
# and the probes, which place themselves.
taskset -pc "$pair" $$ >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/velnor-transport.XXXXXX")
trap 'stop_loops; stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

seconds_left() {
    local left=$((deadline - SECONDS))
    echo $((left > 0 ? left : 0))
}

# Microseconds of the clock, without a process of its own.
now_us() {
    local now=${EPOCHREALTIME/[.,]/}
    echo "$((10#$now))"
}

# Server s of the servers array runs as server_pids[s], its output in
# $work/out.s, of which it has printed lines_before[s] lines so far.
server_pids=()
lines_before=()
current=

# Makes server $1 the one that the session's steps and the next client use.
# With a server for each client, the other one is stopped until its turn.
use_server() {
    local s=$1 t
    if [ "${#servers[@]}" -gt 1 ] && [ "$current" != "$s" ]; then
        for t in "${!server_pids[@]}"; do
            [ "$t" -eq "$s" ] || kill -STOP "${server_pids[t]}" 2>/dev/null || true
        done
        kill -CONT "${server_pids[s]}" 2>/dev/null || true
    fi
    current=$s
    server_pid=${server_pids[s]}
    server_output=$work/out.$s
}

# Safe to call twice, as the exit trap does after the script's own call. A
# stopped server is continued first, so that it can end.
stop_servers() {
    local s
    for s in "${!server_pids[@]}"; do
        server_pid=${server_pids[s]}
        kill -CONT "$server_pid" 2>/dev/null || true
        stop_server
    done
    server_pids=()
    current=
}

# Whether the running server catches signal $1 (40 for the queued wire, 41
# for the wide one): the mark by which a client knows that it may use it.
offers_wire() {
    local caught
    caught=$(status_field "$server_pid" SigCgt:) && (((16#$caught >> ($1 - 1)) & 1))
}

# A fresh server s, after one that a failed send may have left in the middle
# of a character.
fresh_server() {
    local s=$1
    if [ -n "${server_pids[s]-}" ]; then
        server_pid=${server_pids[s]}
        kill -CONT "$server_pid" 2>/dev/null || true
        stop_server
    fi
    start_server "${servers[s]}" "$work/out.$s"
    server_pids[s]=$server_pid
    current=
    use_server "$s"
    if ! wait_for_lines 1 10 "$deadline"; then
        echo "transport: the server ${servers[s]} printed no process id" >&2
        exit 1
    fi
    lines_before[s]=1
}

# The server that sender $1 sends to.
server_of() {
    if [ "${#servers[@]}" -gt 1 ]; then
        echo "$1"
    else
        echo 0
    fi
}

# The wire of each sender, for the bound that its share is of.
wires=()
server_wire=()
for s in "${!servers[@]}"; do
    fresh_server "$s"
    if offers_wire 41; then
        server_wire[s]=wide
    elif offers_wire 40; then
        server_wire[s]=queued
    else
        server_wire[s]=7-bit
    fi
done
stop_servers
if [ -z "$other$other_server" ]; then
    wires=(queued 7-bit)
    if [ "${server_wire[0]}" != queued ]; then
        echo "transport: the server built here does not catch signal 40, so both senders" \
            "use the 7-bit wire" >&2
    fi
else
    for which in "${!clients[@]}"; do
        wires+=("${server_wire[$(server_of "$which")]}")
    done
fi

# Sends the text in $work/text with sender $1 and waits for the server's
# line; appends the rate to $work/rates.$1.$2 (the row, as quiet.1000) and
# counts the message intact or not. The message of the sampled size goes
# under the queue sampler, whose line is appended to $work/queue.$1.
declare -A intact sent
failed=0
send_one() {
    local which=$1 row=$2 size=${2#*.} left start end line s status=0 sampler=()
    left=$(seconds_left)
    [ "$left" -gt 0 ] || return 1
    s=$(server_of "$which")
    use_server "$s"
    sent[$which,$row]=$((${sent[$which,$row]:-0} + 1))
    if [ "$size" -eq "$sampled_size" ]; then
        sampler=("$probes/signal_queue_sampler" --pid $$ "${sampler_cpu[@]}"
            --out "$work/queue.line" --)
    fi
    start=$(now_us)
    # shellcheck disable=SC2086 # the options, one word each
    "${sampler[@]}" timeout --kill-after=1 "$left" "${clients[$which]}" ${client_options[$which]} \
        "$server_pid" "$(<"$work/text")" || status=$?
    end=$(now_us)
    if [ "${#sampler[@]}" -gt 0 ] && [ -s "$work/queue.line" ]; then
        cat "$work/queue.line" >>"$work/queue.$which"
        rm -f "$work/queue.line"
    fi
    if [ "$status" -ne 0 ]; then
        echo "transport: the ${labels[$which]} client failed on a message of $size characters" \
            "(status $status)" >&2
        failed=$((failed + 1))
        fresh_server "$s"
        return 0
    fi
    if wait_for_lines $((lines_before[s] + 1)) 30 "$deadline"; then
        lines_before[s]=$((lines_before[s] + 1))
        line=$(sed -n "${lines_before[s]}p" "$work/out.$s")
    else
        line=
    fi
    if [ "$line" == "$(<"$work/text")" ]; then
        intact[$which,$row]=$((${intact[$which,$row]:-0} + 1))
        echo $((size * 1000000 / (end - start))) >>"$work/rates.$which.$row"
    else
        echo "transport: a message of $size characters from the ${labels[$which]} client" \
            "did not arrive intact" >&2
        fresh_server "$s"
    fi
}

# Sends the messages of one kind of row, $1 (quiet or loaded), of round $2:
# for each size of the array named $3, as many as the array named $4 says,
# each by every sender, the senders taking turns going first. False when the
# deadline came.
turn=0
send_rows() {
    local kind=$1 round=$2 i n k which
    local -n row_sizes=$3 row_counts=$4
    for i in "${!row_sizes[@]}"; do
        for ((n = 1; n <= row_counts[i]; n++)); do
            make_text "${row_sizes[i]}" "$((round * 100 + n))" >"$work/text"
            for ((k = 0; k < ${#clients[@]}; k++)); do
                which=$(((k + turn) % ${#clients[@]}))
                send_one "$which" "$kind.${row_sizes[i]}" || return 1
            done
            turn=$((turn + 1))
        done
    done
}

echo "Transport benchmark on $cores cores, $rounds rounds, a fresh server for each;" \
    "medians of the per-message rates"
for which in "${!clients[@]}"; do
    echo "  ${labels[$which]}: client ${clients[$which]}${client_options[$which]:+ ${client_options[$which]}}," \
        "server ${servers[$(server_of "$which")]}, ${wires[$which]} wire"
done
echo "  server, clients and $loops busy loops on cores $pair;" \
    "queue sampler on ${sampler_cpu[1]:-the same cores}"

# Runs the probe $1 on the pair, while no server or loop spins on a core
# that it takes; prints its line and appends to $work/$1 the figure that the
# sed expression $2 takes from it.
run_probe() {
    local line figure
    line=$("$probes/$1" --cpus "$pair") || {
        echo "transport: $1 could not measure" >&2
        exit 1
    }
    echo "  $line"
    figure=$(sed -n "$2" <<<"$line")
    [ -n "$figure" ] || {
        echo "transport: $1 printed no figure" >&2
        exit 1
    }
    echo "$figure" >>"$work/$1"
}
probe() {
    stop_servers
    run_probe signal_latency_probe 's/^signal latency: median \([0-9.]*\) us.*/\1/p'
    run_probe queued_signal_probe 's/^queued signals: \([0-9]*\) a second.*/\1/p'
}
echo "signal latency, kill to the handler of a receiver busy on the other core, and a bare" \
    "loop of queued signals, before each round and after the last:"
stopped=
for ((round = 1; round <= rounds; round++)); do
    probe
    for s in "${!servers[@]}"; do
        fresh_server "$s"
    done
    if ! send_rows quiet "$round" sizes counts; then
        stopped="the deadline came in round $round"
        break
    fi
    if [ "${#loaded_sizes[@]}" -gt 0 ]; then
        start_loops "$loops"
        if ! send_rows loaded "$round" loaded_sizes loaded_counts; then
            stopped="the deadline came in round $round, beside the loops"
            break
        fi
        stop_loops
    fi
done
stop_loops
probe

# The medians of the probe runs: the latencies have decimals.
latency_us=$(sort -g "$work/signal_latency_probe" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
queued_rate=$(median <"$work/queued_signal_probe")
declare -A bound
bound[7-bit]=$(awk -v l="$latency_us" 'BEGIN { if (l < 10) l = 10; printf "%d", 1000000 / (7 * l) }')
bound[queued]=$(awk -v r="$queued_rate" 'BEGIN { printf "%d", 3 * r }')
echo "signal latency: $latency_us us; queued signals: $queued_rate a second; the medians of the" \
    "probe runs"
echo "7-bit wire's bound: 1 / (7 x max(10 us, $latency_us us)) = ${bound[7-bit]} characters/s"
echo "queued wire's bound: 3 bytes x $queued_rate signals/s = ${bound[queued]} characters/s;" \
    "goal: half of it, $((bound[queued] / 2)) characters/s"

share() {
    awk -v r="$1" -v b="${2:-0}" 'BEGIN { if (b > 0) printf "%.1f%%", 100 * r / b; else print "-" }'
}
wire_mode=
[ -n "$other$other_server" ] || wire_mode=1
header=$(printf '%-20s' "characters")
for label in "${labels[@]}"; do
    header+=$(printf ' %14s %15s %7s' "$label: intact" "median chars/s" share)
done
if [ -n "$wire_mode" ]; then
    header+=$(printf ' %13s %22s' "${labels[0]}/${labels[1]}" target)
else
    header+=$(printf ' %11s' this/other)
fi
echo "$header"
all_intact=1
met=0
missed=0
rows=()
for size in "${sizes[@]}"; do
    rows+=("quiet.$size")
done
for size in "${loaded_sizes[@]}"; do
    rows+=("loaded.$size")
done
for row in "${rows[@]}"; do
    size=${row#*.}
    if [ "${row%%.*}" == quiet ]; then
        line=$(printf '%-20d' "$size")
    else
        line=$(printf '%-20s' "$size, $loops loops")
    fi
    rates=()
    for which in "${!clients[@]}"; do
        good=${intact[$which,$row]:-0}
        tried=${sent[$which,$row]:-0}
        [ "$good" -eq "$tried" ] && [ "$tried" -gt 0 ] || all_intact=0
        touch "$work/rates.$which.$row"
        rate=$(median <"$work/rates.$which.$row")
        rates+=("$rate")
        line+=$(printf ' %14s %15d %7s' "$good/$tried" "$rate" "$(share "$rate" "${bound[${wires[$which]}]-}")")
    done
    ratio=$(awk -v a="${rates[0]}" -v b="${rates[1]}" \
        'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    if [ -n "$wire_mode" ]; then
        verdict=-
        if [ -n "${target[$row]-}" ]; then
            if [ "$ratio" != - ] && awk -v r="$ratio" -v t="${target[$row]}" 'BEGIN { exit !(r >= t) }'; then
                verdict="at least ${target[$row]}: met"
                met=$((met + 1))
            else
                verdict="at least ${target[$row]}: missed"
                missed=$((missed + 1))
            fi
        fi
        line+=$(printf ' %13s %22s' "$ratio" "$verdict")
    else
        line+=$(printf ' %11s' "$ratio")
    fi
    echo "$line"
done

# How far each sender grew the user's queue: the most over its sampled sends.
[[ " ${sizes[*]} " != *" $sampled_size "* ]] ||
    echo "pending-signal queue of this user (SigQ of another of its processes)" \
        "while $sampled_size characters go:"
for which in "${!clients[@]}"; do
    [ -s "$work/queue.$which" ] || continue
    each=$(sed -n 's/.*(growth \(-\?[0-9]*\)).*/\1/p' "$work/queue.$which" | paste -s -d ' ')
    growth=$(tr ' ' '\n' <<<"$each" | sort -n | tail -1)
    before=$(sed -n 's/^SigQ: \([0-9]*\) before.*/\1/p' "$work/queue.$which" | sort -n | tail -1)
    line="  ${labels[$which]}: grew by at most $growth (each send: $each;"
    line+=" at most $before queued before one)"
    if [ "${wires[$which]}" == queued ]; then
        if [ "$growth" -le "$queue_target" ]; then
            line+="; target: at most $queue_target, met"
            met=$((met + 1))
        else
            line+="; target: at most $queue_target, missed"
            missed=$((missed + 1))
        fi
    fi
    echo "$line"
done
[ -z "$wire_mode" ] || echo "targets: $met met, $missed missed"

if [ -n "$stopped" ]; then
    echo "transport: stopped, $stopped" >&2
    exit 1
fi
if [ "$all_intact" -ne 1 ] || [ "$failed" -ne 0 ]; then
    echo "transport: not every message arrived intact" >&2
    exit 1
fi
echo "transport: every message arrived intact"
