#!/usr/bin/env bash
# Quick start: builds the two programs, starts a server, sends it one message
# with the client, shows the line that the server printed and stops it.
# Usage: scripts/round_trip.sh [message]
set -euo pipefail
cd "$(dirname "$0")/.."

# Only a missing argument means the default; an empty one is sent as it is.
message=${1-"Hello over two signals, 100% intact"}

scripts/install_deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target server client >/dev/null

# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
output=$(mktemp)
trap 'stop_server; rm -f "$output"' EXIT

# Fails, saying why, unless the server's output holds $1 lines within 10 seconds.
expect_lines() {
    wait_for_lines "$1" 10 && return 0
    echo "round trip: the server printed no line $1 within 10 seconds" >&2
    return 1
}

start_server build/default/srcs/server "$output"
expect_lines 1
echo "server started, process id $(head -n 1 "$output")"

echo "client sends: $message"
build/default/srcs/client "$server_pid" "$message"
expect_lines 2
echo "server printed: $(sed -n 2p "$output")"
