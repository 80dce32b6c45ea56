#!/usr/bin/env bash
# Soak run: 40 messages of random printable text, 1 to 2,000 characters each,
# go through one server twice, first on the machine as it is and then with
# twice as many spinning processes as cores beside it. For each run it prints
# how many arrived intact and the characters per second. The seed makes the
# texts again on any machine; the whole command stops at its deadline.
# Usage: bench/soak/run.sh [seed [deadline in seconds, at most 600]]
# Exit status 0 when every message of both runs arrived intact, 1 when one did
# not or the deadline came first, 2 for a bad argument.
set -euo pipefail
cd "$(dirname "$0")/../.."

count=40
longest=2000
limit=600

seed=${1:-$(($(date +%s%N) % 2147483646 + 1))}
deadline_s=${2:-$limit}
if ! [[ $seed =~ ^[0-9]{1,10}$ ]] || [ "$seed" -lt 1 ] || [ "$seed" -gt 2147483646 ]; then
    echo "soak: the seed is a number from 1 to 2147483646, not \"$seed\"" >&2
    exit 2
fi
if ! [[ $deadline_s =~ ^[0-9]{1,3}$ ]] || [ "$deadline_s" -lt 1 ] || [ "$deadline_s" -gt "$limit" ]; then
    echo "soak: the deadline is a number of seconds from 1 to $limit, not \"$deadline_s\"" >&2
    exit 2
fi
deadline=$((SECONDS + deadline_s))
cores=$(nproc)
spinners=$((2 * cores))

# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/velnor-soak.XXXXXX")
spinner_pids=()
stop_load() {
    local pid
    for pid in "${spinner_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${spinner_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    spinner_pids=()
}
trap 'stop_load; stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

seconds_left() {
    local left=$((deadline - SECONDS))
    echo $((left > 0 ? left : 0))
}

# Spins until killed, and also stops by itself once the command is gone, so
# that not even a kill -9 of the command leaves a core busy.
spin() {
    trap - EXIT INT TERM HUP
    local i
    while kill -0 "$1" 2>/dev/null; do
        for ((i = 0; i < 100000; i++)); do :; done
    done
}

start_load() {
    local n
    for ((n = 0; n < spinners; n++)); do
        spin $$ &
        spinner_pids+=($!)
    done
}

# Writes message n to $work/sent.n. A Lehmer generator in exact integer
# steps, so every awk gives the same texts for a seed.
make_texts() {
    LC_ALL=C awk -v seed="$seed" -v count="$count" -v longest="$longest" -v dir="$work" '
        function next_value() { x = (x * 48271) % 2147483647; return x }
        BEGIN {
            x = seed
            for (m = 1; m <= count; m++) {
                n = 1 + next_value() % longest
                text = ""
                for (i = 0; i < n; i++) {
                    text = text sprintf("%c", 32 + next_value() % 95)
                }
                file = dir "/sent." m
                printf "%s", text > file
                close(file)
            }
        }'
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Sends the messages, compares what the server printed after its first $1
# lines, and prints the run's row; the last figures are left in the globals.
run_intact=0
run_rate=0
stopped=
send_all() {
    local label=$1 before=$2
    local sent=0 chars=0 sent_ns=0 n left start end text
    : >"$work/rates"
    for ((n = 1; n <= count; n++)); do
        left=$(seconds_left)
        # A timeout of 0 would mean none at all.
        if [ "$left" -eq 0 ]; then
            stopped="the deadline came after $sent of $count messages $label"
            break
        fi
        text=$(<"$work/sent.$n")
        start=$(date +%s%N)
        timeout --kill-after=1 "$left" "$client" "$server_pid" "$text" ||
            echo "soak: the client failed on message $n $label" >&2
        end=$(date +%s%N)
        sent=$n
        chars=$((chars + ${#text}))
        sent_ns=$((sent_ns + end - start))
        echo $((${#text} * 1000000000 / (end - start))) >>"$work/rates"
    done
    wait_for_lines $((before + sent)) 30 "$deadline" || true
    local lines
    mapfile -t lines <"$work/out"
    run_intact=0
    for ((n = 1; n <= sent; n++)); do
        if [ "${lines[before + n - 1]-}" == "$(<"$work/sent.$n")" ]; then
            run_intact=$((run_intact + 1))
        fi
    done
    run_rate=0
    if [ "$sent_ns" -gt 0 ]; then
        run_rate=$((chars * 1000000000 / sent_ns))
    fi
    printf '%-26s %7s %11d %9d %16d\n' "$label" "$run_intact/$count" "$chars" "$run_rate" \
        "$(median <"$work/rates")"
}

cmake --preset default >/dev/null
cmake --build --preset default --target server client >/dev/null
server=build/default/srcs/server
client=build/default/srcs/client

make_texts
echo "Soak run on $cores cores, seed $seed: $count messages of 1 to $longest characters" \
    "through one server, deadline ${deadline_s} s"
echo "(again with: bench/soak/run.sh $seed; texts' checksum $(cat "$work"/sent.* | cksum | cut -d' ' -f1))"

start_server "$server" "$work/out"
if ! wait_for_lines 1 10 "$deadline"; then
    echo "soak: the server printed no process id" >&2
    exit 1
fi

printf '%-26s %7s %11s %9s %16s\n' load intact characters "chars/s" "median chars/s"
send_all "without load" 1
quiet_intact=$run_intact
quiet_rate=$run_rate

loaded_intact=0
loaded_rate=0
if [ -z "$stopped" ]; then
    before=$(wc -l <"$work/out")
    start_load
    send_all "with $spinners spinners" "$before"
    stop_load
    loaded_intact=$run_intact
    loaded_rate=$run_rate
fi
stop_server

if [ "$quiet_rate" -gt 0 ] && [ "$loaded_rate" -gt 0 ]; then
    awk -v l="$loaded_rate" -v q="$quiet_rate" \
        'BEGIN { printf "under load: %.2f of the speed without it\n", l / q }'
fi
if [ -n "$stopped" ]; then
    echo "soak: stopped, $stopped" >&2
    exit 1
fi
if [ "$quiet_intact" -ne "$count" ] || [ "$loaded_intact" -ne "$count" ]; then
    echo "soak: not every message arrived intact" >&2
    exit 1
fi
echo "soak: all $((2 * count)) messages arrived intact"
