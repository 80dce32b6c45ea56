#!/usr/bin/env bash
# Lock benchmark: one sender's rate on its own, and while other clients wait
# for the send lock behind it (40 unless --waiters says otherwise), in turns
# through one server. Every line the server prints is checked: the sender's
# message first, then every waiter's, in any order. Prints the median rate of
# each kind of round and their ratio.
#
# With --against CLIENT every round is also run with CLIENT, as sender and
# waiters alike, taking turns with the client built here, so that two ways of
# waiting meet the same server and the same load.
#
# Usage: bench/lock/run.sh [--rounds N] [--waiters N] [--against CLIENT]
# Exit status 0 when every message arrived intact, 1 when one did not or a
# client failed, 2 for a bad argument.
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=5
waiters=40
length=20000
other=

# shellcheck source=scripts/bench_options.sh
source scripts/bench_options.sh
options_usage lock "bench/lock/run.sh [--rounds N] [--waiters N] [--against CLIENT]"
number_option --rounds rounds 99 "the rounds are a number"
number_option --waiters waiters 999 "the waiters are a number"
program_option --against other client
parse_options "$@"

cmake --preset default >/dev/null
cmake --build --preset default --target server client >/dev/null
server=build/default/srcs/server
clients=(build/default/srcs/client)
labels=(this)
if [ -n "$other" ]; then
    clients+=("$other")
    labels+=(other)
fi

# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/velnor-lock.XXXXXX")
trap 'stop_server; pkill -P $$ 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

make_text "$length" 0 >"$work/text"
text=$(<"$work/text")

start_server "$server" "$work/out"
wait_for_lines 1 10 || {
    echo "lock: the server printed no process id" >&2
    exit 1
}
lines=1
failed=0

# Checks that the server's next lines are the sender's text and then, in any
# order, the waiters' messages of round $1 by client $2.
check_lines() {
    local expected=$((lines + 1 + $3))
    if ! wait_for_lines "$expected" 60; then
        echo "lock: the server printed $(($(wc -l <"$work/out") - lines)) of $((1 + $3)) lines" >&2
        failed=$((failed + 1))
        lines=$(wc -l <"$work/out")
        return
    fi
    [ "$(sed -n "$((lines + 1))p" "$work/out")" == "$text" ] || {
        echo "lock: the sender's message did not arrive intact" >&2
        failed=$((failed + 1))
    }
    if [ "$3" -gt 0 ]; then
        diff <(sed -n "$((lines + 2)),${expected}p" "$work/out" | sort) \
            <(for ((w = 1; w <= $3; w++)); do echo "waiter $w of round $1 by $2"; done | sort) \
            >/dev/null || {
            echo "lock: the waiters' messages did not arrive intact" >&2
            failed=$((failed + 1))
        }
    fi
    lines=$expected
}

# One send of the text by client $1; with $3 waiters started once it holds
# the lock. Appends its rate to $work/rates.$1.$2.
send_round() {
    local which=$1 kind=$2 count=$3 round=$4 start end sender w
    local client=${clients[$which]}
    start=$(date +%s%N)
    "$client" "$server_pid" "$text" &
    sender=$!
    if [ "$count" -gt 0 ]; then
        # Long enough for the sender to take the lock, short beside its send.
        sleep 0.1
        for ((w = 1; w <= count; w++)); do
            "$client" "$server_pid" "waiter $w of round $round by ${labels[$which]}" &
            echo $! >>"$work/waiters"
        done
    fi
    if ! wait "$sender"; then
        echo "lock: the ${labels[$which]} sender failed" >&2
        failed=$((failed + 1))
    fi
    end=$(date +%s%N)
    echo $((length * 1000000000 / (end - start))) >>"$work/rates.$which.$kind"
    if [ -f "$work/waiters" ]; then
        while read -r w; do
            wait "$w" || {
                echo "lock: a ${labels[$which]} waiter failed" >&2
                failed=$((failed + 1))
            }
        done <"$work/waiters"
        rm -f "$work/waiters"
    fi
    check_lines "$round" "${labels[$which]}" "$count"
}

echo "Lock benchmark on $(nproc) cores: a sender of $length characters alone and" \
    "beside $waiters waiting clients, $rounds rounds"
for ((round = 1; round <= rounds; round++)); do
    for ((k = 0; k < ${#clients[@]}; k++)); do
        which=$(((k + round) % ${#clients[@]}))
        send_round "$which" alone 0 "$round"
        send_round "$which" crowded "$waiters" "$round"
    done
done
stop_server

printf '%8s %18s %20s %15s\n' client "alone chars/s" "crowded chars/s" crowded/alone
for which in "${!clients[@]}"; do
    alone=$(median <"$work/rates.$which.alone")
    crowded=$(median <"$work/rates.$which.crowded")
    printf '%8s %18d %20d %15s\n' "${labels[$which]}" "$alone" "$crowded" \
        "$(awk -v a="$alone" -v c="$crowded" 'BEGIN { printf "%.3f", c / a }')"
done
if [ "$failed" -ne 0 ]; then
    echo "lock: $failed messages or clients failed" >&2
    exit 1
fi
echo "lock: every message arrived intact"
