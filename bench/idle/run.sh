#!/usr/bin/env bash
# Idle benchmark: what a server costs while nobody sends to it, how soon one
# that has slept prints a message, and what a client costs while its server
# takes nothing. With --against-server and --against-client it measures
# another build's programs too, taking turns with the ones built here, and
# prints both side by side; an option left out takes this build's program.
#
# - The server's processor time (utime + stime of /proc/<pid>/stat) as a
#   share of one core, over 3 s with nothing sent: counted from the moment it
#   prints its process id, then from 0.5 s later, past its spin window; and
#   the same again once the line of a 3,000-character message has come.
# - A one-character message sent to a fresh server that has been idle for a
#   second: the time from the client's start until the line is printed, the
#   median of the runs (5) with the fastest and slowest.
# - A client whose server is stopped with the client's first signal pending:
#   its wake-ups a second (voluntary_ctxt_switches of /proc/<pid>/status)
#   from the first second of waiting to the fourth; when its stall notice
#   comes; how soon it ends once the server is continued; and, in a run of
#   its own, how soon it ends when interrupted (SIGINT) after 1.5 s.
#
# Usage: bench/idle/run.sh [--runs N] [--against-server SERVER] [--against-client CLIENT]
# Exit status 0 when every message arrived intact, 1 when one did not or a
# program failed, 2 for a bad argument.
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=5
other_server=
other_client=

# shellcheck source=scripts/bench_options.sh
source scripts/bench_options.sh
options_usage idle "bench/idle/run.sh [--runs N] [--against-server SERVER] [--against-client CLIENT]"
number_option --runs runs 99 "the runs are a number"
program_option --against-server other_server server
program_option --against-client other_client client
parse_options "$@"

cmake --preset default >/dev/null
cmake --build --preset default --target server client >/dev/null
servers=(build/default/srcs/server)
clients=(build/default/srcs/client)
labels=(this)
if [ -n "$other_server$other_client" ]; then
    servers+=("${other_server:-${servers[0]}}")
    clients+=("${other_client:-${clients[0]}}")
    labels+=(other)
fi
builds=${#servers[@]}

# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/velnor-idle.XXXXXX")
client_pid=
stop_client() {
    if [ -n "$client_pid" ]; then
        kill -KILL "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
        client_pid=
    fi
}
trap 'stop_client; [ -z "$server_pid" ] || kill -CONT "$server_pid" 2>/dev/null; stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ticks_per_s=$(getconf CLK_TCK)
failed=0

fail() {
    echo "idle: $1" >&2
    failed=1
}

# Microseconds of the clock, without a process of its own.
now_us() {
    local now=${EPOCHREALTIME/[.,]/}
    echo "$((10#$now))"
}

# The process's user and system time in clock ticks. Its name is the
# program's, without blanks, so the fields split where they should.
cpu_ticks() {
    local fields
    read -r -a fields <"/proc/$1/stat"
    echo $((fields[13] + fields[14]))
}

# A fresh server of build $1; false when it prints no process id.
fresh_server() {
    # A failed measurement may leave it stopped, and a stopped server
    # never ends.
    [ -z "$server_pid" ] || kill -CONT "$server_pid" 2>/dev/null || true
    stop_server
    start_server "${servers[$1]}" "$work/out"
    wait_for_lines 1 10 || {
        fail "the ${labels[$1]} server printed no process id"
        return 1
    }
}

# Waits, reading the file without a process of its own each time, until the
# server's output holds $1 lines, at most $2 seconds.
wait_for_lines_closely() {
    local until=$((SECONDS + $2)) lines
    for (( ; ; )); do
        mapfile -t lines <"$server_output"
        [ "${#lines[@]}" -lt "$1" ] || return 0
        [ "$SECONDS" -lt "$until" ] || return 1
    done
}

# The share of a core that the server used over 3 s from now, and over 3 s
# from 0.5 s later, as "first past"; both windows overlap.
cpu_shares() {
    local c0 c1 c2 c3
    c0=$(cpu_ticks "$server_pid")
    sleep 0.5
    c1=$(cpu_ticks "$server_pid")
    sleep 2.5
    c2=$(cpu_ticks "$server_pid")
    sleep 0.5
    c3=$(cpu_ticks "$server_pid")
    awk -v a="$((c2 - c0))" -v b="$((c3 - c1))" -v t="$ticks_per_s" \
        'BEGIN { printf "%.1f%% %.1f%%\n", 100 * a / (3 * t), 100 * b / (3 * t) }'
}

declare -A figure
make_text 3000 1 >"$work/long"

# Idle processor time of build $1, fresh and after the long message.
measure_idle() {
    local b=$1
    fresh_server "$b" || return 0
    read -r "figure[$b,fresh]" "figure[$b,fresh_past]" < <(cpu_shares)
    if ! "${clients[$b]}" "$server_pid" "$(<"$work/long")" ||
        ! wait_for_lines 2 30 || [ "$(sed -n 2p "$work/out")" != "$(<"$work/long")" ]; then
        fail "the ${labels[$b]} pair did not carry the 3,000-character message intact"
        return 0
    fi
    read -r "figure[$b,after]" "figure[$b,after_past]" < <(cpu_shares)
}

# Microseconds from the client's start to the line of one character, sent
# to build $1's server idle for a second; appended to $work/latency.$1.
measure_latency() {
    local b=$1 start end
    fresh_server "$b" || return 0
    sleep 1
    start=$(now_us)
    if ! "${clients[$b]}" "$server_pid" x || ! wait_for_lines_closely 2 10; then
        fail "the ${labels[$b]} pair did not carry a one-character message"
        return 0
    fi
    end=$(now_us)
    [ "$(sed -n 2p "$work/out")" == x ] || fail "the ${labels[$b]} pair garbled \"x\""
    echo $((end - start)) >>"$work/latency.$b"
}

# Whether one of the two signals, or the queued wire's (40), waits for the
# server, in its process's set or its thread's: the client may direct them
# at the thread.
signal_waits() {
    local name value
    while read -r name value; do
        case $name in
        ShdPnd: | SigPnd:)
            if (((16#$value & (0xa00 | 1 << 39)) != 0)); then
                return 0
            fi
            ;;
        esac
    done <"/proc/$server_pid/status"
    return 1
}

voluntary_switches() {
    status_field "$1" voluntary_ctxt_switches:
}

# Starts a client of build $1 against its fresh server, stopped, and leaves
# its pid in client_pid and the moment its first signal waits in first_us.
first_us=0
start_waiting_client() {
    local b=$1 until
    fresh_server "$b" || return 1
    kill -STOP "$server_pid"
    # A background job of a script would otherwise ignore SIGINT.
    env --default-signal=INT "${clients[$b]}" "$server_pid" x 2>"$work/err" &
    client_pid=$!
    until=$((SECONDS + 10))
    until signal_waits; do
        if [ "$SECONDS" -ge "$until" ]; then
            fail "the ${labels[$b]} client sent no signal to a stopped server"
            stop_client
            return 1
        fi
        sleep 0.001
    done
    first_us=$(now_us)
}

# Sleeps until $1 microseconds after first_us.
sleep_until_after_first() {
    local left=$((first_us + $1 - $(now_us)))
    if [ "$left" -gt 0 ]; then
        sleep "$(awk -v us="$left" 'BEGIN { printf "%.6f", us / 1e6 }')"
    fi
}

measure_waiting() {
    local b=$1 v0 v1 t0 t1 until continued status=0
    start_waiting_client "$b" || return 0
    sleep_until_after_first 1000000
    t0=$(now_us)
    v0=$(voluntary_switches "$client_pid")
    sleep 3
    v1=$(voluntary_switches "$client_pid")
    t1=$(now_us)
    figure[$b,wakeups]=$(awk -v n="$((v1 - v0))" -v us="$((t1 - t0))" \
        'BEGIN { printf "%.0f", n * 1e6 / us }')
    until=$((SECONDS + 10))
    while ! grep -q 'has taken no signal' "$work/err"; do
        if [ "$SECONDS" -ge "$until" ]; then
            fail "the ${labels[$b]} client gave no stall notice"
            break
        fi
        sleep 0.005
    done
    figure[$b,notice]=$(awk -v us="$(($(now_us) - first_us))" 'BEGIN { printf "%.2f", us / 1e6 }')
    kill -CONT "$server_pid"
    continued=$(now_us)
    wait "$client_pid" || status=$?
    figure[$b,goes_on]=$(awk -v us="$(($(now_us) - continued))" 'BEGIN { printf "%.1f", us / 1e3 }')
    client_pid=
    [ "$status" -eq 0 ] || fail "the ${labels[$b]} client ended with $status once continued"
    if ! wait_for_lines 2 10 || [ "$(sed -n 2p "$work/out")" != x ]; then
        fail "the ${labels[$b]} pair did not carry \"x\" across the stop"
    fi
}

measure_interrupt() {
    local b=$1 interrupted status=0
    start_waiting_client "$b" || return 0
    sleep_until_after_first 1500000
    kill -INT "$client_pid"
    interrupted=$(now_us)
    wait "$client_pid" || status=$?
    figure[$b,interrupt]=$(awk -v us="$(($(now_us) - interrupted))" \
        'BEGIN { printf "%.1f", us / 1e3 }')
    client_pid=
    [ "$status" -eq $((128 + 2)) ] || fail "the ${labels[$b]} client ended with $status on SIGINT"
    kill -CONT "$server_pid"
}

echo "Idle benchmark on $(nproc) cores; the builds take turns"
for ((b = 0; b < builds; b++)); do
    echo "  ${labels[$b]}: ${servers[$b]} ${clients[$b]}"
done
for ((k = 0; k < builds; k++)); do
    measure_idle $(((k + 1) % builds))
done
for ((r = 0; r < runs; r++)); do
    for ((k = 0; k < builds; k++)); do
        measure_latency $(((k + r) % builds))
    done
done
for ((k = 0; k < builds; k++)); do
    measure_waiting "$k"
done
for ((k = 0; k < builds; k++)); do
    measure_interrupt $(((k + 1) % builds))
done
stop_server

row() {
    local text=$1 key=$2 b
    printf '%-62s' "$text"
    for ((b = 0; b < builds; b++)); do
        printf ' %10s' "${figure[$b,$key]:--}"
    done
    echo
}
printf '%-62s' ""
for ((b = 0; b < builds; b++)); do
    printf ' %10s' "${labels[$b]}"
done
echo
row "server, share of a core over 3 s from its start" fresh
row "  over 3 s from 0.5 s after its start" fresh_past
row "  over 3 s from the line of a 3,000-character message" after
row "  over 3 s from 0.5 s after that line" after_past
for ((b = 0; b < builds; b++)); do
    touch "$work/latency.$b"
    figure[$b,latency]=$(awk -v us="$(median <"$work/latency.$b")" 'BEGIN { printf "%.1f", us / 1e3 }')
    figure[$b,range]=$(sort -n "$work/latency.$b" | awk 'NR == 1 { lo = $1 } { hi = $1 }
        END { if (NR) printf "%.1f-%.1f", lo / 1e3, hi / 1e3; else print "-" }')
done
row "one character to a server idle 1 s, ms to its line, median of $runs" latency
row "  fastest-slowest" range
row "waiting client, wake-ups a second from 1 s to 4 s of waiting" wakeups
row "  stall notice, seconds after its first signal" notice
row "  ms to its end once the server goes on" goes_on
row "  ms to its end when interrupted after 1.5 s of waiting" interrupt

if [ "$failed" -ne 0 ]; then
    echo "idle: not every message arrived intact, or a program failed" >&2
    exit 1
fi
echo "idle: every message arrived intact"
