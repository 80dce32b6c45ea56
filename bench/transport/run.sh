#!/usr/bin/env bash
# Transport benchmark: sends messages of 1,000, 10,000 and 131,071 characters
# (20, 5 and 1 of them per round) through a fresh server each round, checks
# every line that the server prints against the message sent, and prints for
# each size the median of the per-message rates over all rounds and its share
# of the machine's bound. The time is the client's whole run: it ends only
# once the server has taken every signal. Before each round and after the
# last, with no server running, it measures this machine's signal latency.
#
# The bound: the client sends a character as 7 signals, each only once the
# server has taken the one before and at least 10 us after it, so no client
# sends more than 1 / (7 x max(10 us, latency)) characters a second, where the
# latency is the time from kill to the handler of a receiver busy on another
# core. signal_latency_probe measures it with a receiver of its own, on the
# first two cores that this command may run on; the bound takes the median of
# its runs.
#
# With --against CLIENT it sends every message twice, once with the client
# built here and once with CLIENT, taking turns which goes first, so that
# both meet the same server and the same load; it prints both medians and
# their ratio. With --against-server SERVER as well, each client sends to a
# server of its own, this build's or SERVER, each fresh every round: the two
# pairs are compared. Only the server whose client sends runs; the other is
# stopped meanwhile, so that a server that spins while it waits takes no core
# from the pair that sends. --against-server alone pairs SERVER with the
# client built here. --sizes keeps only some of the sizes, in a list such as
# 1000,10000.
#
# Usage: bench/transport/run.sh [--rounds N] [--against CLIENT] [--against-server SERVER]
#                               [--sizes LIST] [--deadline SECONDS]
# Exit status 0 when every message arrived intact, 1 when one did not, a
# client failed or the deadline came first, 2 for a bad argument.
set -euo pipefail
cd "$(dirname "$0")/../.."

sizes=(1000 10000 131071)
counts=(20 5 1)
rounds=3
deadline_s=900
other=
other_server=

# shellcheck source=scripts/bench_options.sh
source scripts/bench_options.sh
options_usage transport "bench/transport/run.sh [--rounds N] [--against CLIENT] [--against-server SERVER] [--sizes LIST] [--deadline SECONDS]"
# Keeps the sizes named in the list $1, with their counts.
keep_sizes() {
    local kept_sizes=() kept_counts=() wanted i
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
    sizes=("${kept_sizes[@]}")
    counts=("${kept_counts[@]}")
}
number_option --rounds rounds 99 "the rounds are a number"
number_option --deadline deadline_s 9999 "the deadline is a number of seconds"
program_option --against other client
program_option --against-server other_server server
call_option --sizes keep_sizes
parse_options "$@"
deadline=$((SECONDS + deadline_s))

cmake --preset default >/dev/null
cmake --build --preset default --target server client signal_latency_probe >/dev/null
servers=(build/default/srcs/server)
clients=(build/default/srcs/client)
labels=(this)
if [ -n "$other$other_server" ]; then
    clients+=("${other:-${clients[0]}}")
    labels+=(other)
fi
if [ -n "$other_server" ]; then
    servers+=("$other_server")
fi

# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/velnor-transport.XXXXXX")
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

seconds_left() {
    local left=$((deadline - SECONDS))
    echo $((left > 0 ? left : 0))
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

# The server that client $1 sends to.
server_of() {
    if [ "${#servers[@]}" -gt 1 ]; then
        echo "$1"
    else
        echo 0
    fi
}

# Sends the text in $work/text with client $1 and waits for the server's
# line; appends the rate to $work/rates.$1.$2 and counts the message intact
# or not.
declare -A intact sent
failed=0
send_one() {
    local which=$1 size=$2 left start end line s
    left=$(seconds_left)
    [ "$left" -gt 0 ] || return 1
    s=$(server_of "$which")
    use_server "$s"
    sent[$which,$size]=$((${sent[$which,$size]:-0} + 1))
    start=$(date +%s%N)
    if ! timeout --kill-after=1 "$left" "${clients[$which]}" "$server_pid" "$(<"$work/text")"; then
        echo "transport: the ${labels[$which]} client failed on a message of $size characters" >&2
        failed=$((failed + 1))
        fresh_server "$s"
        return 0
    fi
    end=$(date +%s%N)
    if wait_for_lines $((lines_before[s] + 1)) 30 "$deadline"; then
        lines_before[s]=$((lines_before[s] + 1))
        line=$(sed -n "${lines_before[s]}p" "$work/out.$s")
    else
        line=
    fi
    if [ "$line" == "$(<"$work/text")" ]; then
        intact[$which,$size]=$((${intact[$which,$size]:-0} + 1))
        echo $((size * 1000000000 / (end - start))) >>"$work/rates.$which.$size"
    else
        echo "transport: a message of $size characters from the ${labels[$which]} client" \
            "did not arrive intact" >&2
        fresh_server "$s"
    fi
}

echo "Transport benchmark on $(nproc) cores, $rounds rounds, a fresh server for each;" \
    "medians of the per-message rates"
for which in "${!clients[@]}"; do
    echo "  ${labels[$which]}: client ${clients[$which]}, server ${servers[$(server_of "$which")]}"
done

# One probe run, while no server spins on a core that it may take: prints its line and appends its median to $work/latencies.
probe_latency() {
    local line median
    line=$(build/default/bench/transport/signal_latency_probe) || {
        echo "transport: the signal latency could not be measured" >&2
        exit 1
    }
    echo "  $line"
    median=$(sed -n 's/^signal latency: median \([0-9.]*\) us.*/\1/p' <<<"$line")
    [ -n "$median" ] || {
        echo "transport: the probe printed no latency" >&2
        exit 1
    }
    echo "$median" >>"$work/latencies"
}
echo "signal latency, kill to the handler of a receiver busy on another core," \
    "before each round and after the last:"
stopped=
turn=0
for ((round = 1; round <= rounds; round++)); do
    stop_servers
    probe_latency
    for s in "${!servers[@]}"; do
        fresh_server "$s"
    done
    for i in "${!sizes[@]}"; do
        for ((n = 1; n <= counts[i]; n++)); do
            make_text "${sizes[$i]}" "$((round * 100 + n))" >"$work/text"
            # The clients take turns going first.
            for ((k = 0; k < ${#clients[@]}; k++)); do
                which=$(((k + turn) % ${#clients[@]}))
                if ! send_one "$which" "${sizes[$i]}"; then
                    stopped="the deadline came in round $round"
                    break 4
                fi
            done
            turn=$((turn + 1))
        done
    done
done
stop_servers
probe_latency

# The machine's latency: the median of the probe runs' medians.
latency_us=$(sort -g "$work/latencies" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
bound=$(awk -v l="$latency_us" 'BEGIN { if (l < 10) l = 10; printf "%d", 1000000 / (7 * l) }')
echo "signal latency: $latency_us us, the median of the probe runs"
echo "bound: 1 / (7 x max(10 us, $latency_us us)) = $bound characters/s"

share() {
    awk -v r="$1" -v b="$bound" 'BEGIN { printf "%.1f%%", 100 * r / b }'
}
header=$(printf '%10s' characters)
for label in "${labels[@]}"; do
    header+=$(printf ' %13s %15s %7s' "$label: intact" "median chars/s" share)
done
[ "${#clients[@]}" -gt 1 ] && header+=$(printf ' %11s' this/other)
echo "$header"
all_intact=1
for size in "${sizes[@]}"; do
    row=$(printf '%10d' "$size")
    rates=()
    for which in "${!clients[@]}"; do
        good=${intact[$which,$size]:-0}
        tried=${sent[$which,$size]:-0}
        [ "$good" -eq "$tried" ] && [ "$tried" -gt 0 ] || all_intact=0
        touch "$work/rates.$which.$size"
        rate=$(median <"$work/rates.$which.$size")
        rates+=("$rate")
        row+=$(printf ' %13s %15d %7s' "$good/$tried" "$rate" "$(share "$rate")")
    done
    if [ "${#clients[@]}" -gt 1 ]; then
        row+=$(awk -v a="${rates[0]}" -v b="${rates[1]}" \
            'BEGIN { if (b > 0) printf " %11.2f", a / b; else printf " %11s", "-" }')
    fi
    echo "$row"
done

if [ -n "$stopped" ]; then
    echo "transport: stopped, $stopped" >&2
    exit 1
fi
if [ "$all_intact" -ne 1 ] || [ "$failed" -ne 0 ]; then
    echo "transport: not every message arrived intact" >&2
    exit 1
fi
echo "transport: every message arrived intact"
