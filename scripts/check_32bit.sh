#!/usr/bin/env bash
# The 32-bit build: configures build/m32 with -m32 (no tests, benchmarks or
# packages: there is no 32-bit GoogleTest here), builds the two programs and
# carries messages through them. Where a pointer has 32 bits the queued wires
# are not offered, so the server catches neither of their signals and the
# client keeps to the 7-bit wire, refusing 8-bit text by its byte.
# Usage: scripts/check_32bit.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-m32 ${CXXFLAGS-}" \
    -DQE_BUILD_TESTS=OFF -DQE_BUILD_BENCHMARKS=OFF -DQE_PACKAGE=OFF >/dev/null
cmake --build build/m32 -j4 --target server client >/dev/null

# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
output=$(mktemp)
trap 'stop_server; rm -f "$output"' EXIT
fail() {
    echo "32-bit check: $*" >&2
    exit 1
}
[ "$(file -L build/m32/srcs/server build/m32/srcs/client | grep -c 'ELF 32-bit')" -eq 2 ] ||
    fail "the programs are not 32-bit"

start_server build/m32/srcs/server "$output"
wait_for_lines 1 10 || fail "the server printed no process id"
caught=$(status_field "$server_pid" SigCgt:)
# Signals 40 and 41 are bits 39 and 40 of the mask.
(((0x$caught >> 39) & 3)) && fail "the server catches a queued wire's signal (SigCgt $caught)"

message="32-bit build, 100% intact"
build/m32/srcs/client "$server_pid" "$message" || fail "the client failed"
wait_for_lines 2 10 || fail "no line arrived"
[ "$(sed -n 2p "$output")" == "$message" ] || fail "the line differs: $(sed -n 2p "$output")"

refused=$(build/m32/srcs/client "$server_pid" "café" 2>&1) && fail "8-bit text was not refused"
[[ $refused == *"byte 4 of the message is 195"* ]] || fail "unexpected refusal: $refused"
echo "32-bit build: server and client carry a message; 8-bit text refused by its byte"
