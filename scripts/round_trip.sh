#!/usr/bin/env bash
# Quick start: builds the two programs, starts a server, sends it one message
# with the client, shows the line that the server printed and stops it.
# Usage: scripts/round_trip.sh [message]
set -euo pipefail
cd "$(dirname "$0")/.."

message=${1:-"Hello over two signals, 100% intact"}

scripts/install_deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target server client >/dev/null

output=$(mktemp)
server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -f "$output"
}
trap stop_server EXIT

# Waits up to 10 seconds for the server's output to hold $1 lines.
wait_for_lines() {
    for _ in $(seq 1000); do
        if [ "$(wc -l <"$output")" -ge "$1" ]; then
            return 0
        fi
        sleep 0.01
    done
    echo "round trip: the server printed no line $1 within 10 seconds" >&2
    return 1
}

build/default/srcs/server >"$output" &
server_pid=$!
wait_for_lines 1
echo "server started, process id $(head -n 1 "$output")"

echo "client sends: $message"
build/default/srcs/client "$server_pid" "$message"
wait_for_lines 2
echo "server printed: $(sed -n 2p "$output")"
