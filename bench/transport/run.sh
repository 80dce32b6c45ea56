#!/usr/bin/env bash
# Transport benchmark: sends messages of 1,000, 10,000 and 131,071 characters
# through a fresh server for each size and prints, per size, characters per
# second, the share of the pacing bound and how many messages arrived intact.
# The time is the client's whole run: it ends only once the server has taken
# every signal. Usage: bench/transport/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

sizes=(1000 10000 131071)
counts=(20 5 1)
# 7 signals per character, each followed by a 10 us pause.
bound=14285

cmake --preset default >/dev/null
cmake --build --preset default --target server client >/dev/null
server=build/default/srcs/server
client=build/default/srcs/client

# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT

# A printable text of $1 characters that differs with the seed $2.
make_text() {
    awk -v n="$1" -v seed="$2" \
        'BEGIN { for (i = 0; i < n; i++) printf "%c", 32 + (i * 7 + seed * 13 + int(i / 95)) % 95 }'
}

echo "Transport benchmark on $(nproc) cores, a fresh server per size"
printf '%9s %9s %8s %10s %15s\n' characters messages intact "chars/s" "share of bound"
for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    count=${counts[$i]}
    start_server "$server" "$work/out"
    wait_for_lines 1 10
    sent_ns=0
    for n in $(seq "$count"); do
        make_text "$size" "$n" >"$work/sent.$n"
        text=$(<"$work/sent.$n")
        start=$(date +%s%N)
        "$client" "$server_pid" "$text"
        end=$(date +%s%N)
        sent_ns=$((sent_ns + end - start))
    done
    wait_for_lines $((count + 1)) 120 || true
    intact=0
    for n in $(seq "$count"); do
        if [ "$(sed -n "$((n + 1))p" "$work/out")" == "$(<"$work/sent.$n")" ]; then
            intact=$((intact + 1))
        fi
    done
    stop_server
    rate=$((size * count * 1000000000 / sent_ns))
    share=$(awk -v r="$rate" -v b="$bound" 'BEGIN { printf "%.1f%%", 100 * r / b }')
    printf '%9d %9d %8s %10d %15s\n' "$size" "$count" "$intact/$count" "$rate" "$share"
done
