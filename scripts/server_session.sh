# shellcheck shell=bash
# Sourced by the scripts that run a server in the background. start_server
# sets server_pid and server_output, which wait_for_lines and stop_server
# read; make_text, median, status_field and the busy loops serve the
# measurements of those scripts.
server_pid=
server_output=
loop_pids=()

# Starts the server $1 with its output going to the file $2. The file is
# emptied here, before the background start gets to it, so that no wait
# finds it missing or counts an earlier server's lines.
start_server() {
    server_output=$2
    : >"$server_output"
    "$1" >"$server_output" &
    server_pid=$!
}

# Waits at most $2 seconds, and when $3 is given never past that value of
# $SECONDS, for the server's output to hold $1 lines.
wait_for_lines() {
    local until=$((SECONDS + $2))
    if [ -n "${3-}" ] && [ "$until" -gt "$3" ]; then
        until=$3
    fi
    while [ "$(wc -l <"$server_output")" -lt "$1" ]; do
        if [ "$SECONDS" -ge "$until" ]; then
            return 1
        fi
        sleep 0.01
    done
}

# Safe to call twice, as an exit trap does after the script's own call.
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}

# A printable text of $1 characters that differs with the seed $2.
make_text() {
    awk -v n="$1" -v seed="$2" \
        'BEGIN { for (i = 0; i < n; i++) printf "%c", 32 + (i * 7 + seed * 13 + int(i / 95)) % 95 }'
}

# The median of the whole numbers on standard input, one a line; 0 for none.
median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# The value of the line named $2 (as "SigCgt:") in /proc/$1/status, read
# without a process of its own; false when there is none.
status_field() {
    local name value
    while read -r name value; do
        if [ "$name" == "$2" ]; then
            echo "$value"
            return 0
        fi
    done <"/proc/$1/status"
    return 1
}

# The first two cores that this command may run on (its list reads as
# "0-3,8"), as "0,1", in pair, for everything that sends and receives; the
# next, where there is one, as the queue sampler's option in sampler_cpu.
# False when it may run on one core only.
find_cores() {
    local ranges range cpu allowed=()
    IFS=, read -r -a ranges <<<"$(taskset -pc $$ | sed 's/.*: *//')"
    for range in "${ranges[@]}"; do
        for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do
            allowed+=("$cpu")
        done
    done
    [ "${#allowed[@]}" -ge 2 ] || return 1
    # shellcheck disable=SC2034 # read by the scripts that source this one
    pair=${allowed[0]},${allowed[1]}
    # shellcheck disable=SC2034
    sampler_cpu=()
    if [ "${#allowed[@]}" -gt 2 ]; then
        # shellcheck disable=SC2034
        sampler_cpu=(--cpu "${allowed[2]}")
    fi
}

# Spins until killed, and also stops by itself once the command is gone, so
# that not even a kill -9 of the command leaves a core busy.
busy_loop() {
    trap - EXIT INT TERM HUP
    local i
    while kill -0 "$1" 2>/dev/null; do
        for ((i = 0; i < 100000; i++)); do :; done
    done
}

# Starts $1 busy loops, on the cores that this command may run on.
start_loops() {
    local n
    for ((n = 0; n < $1; n++)); do
        busy_loop $$ &
        loop_pids+=($!)
    done
}

# Safe to call twice, as an exit trap does after the script's own call.
stop_loops() {
    local pid
    for pid in "${loop_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${loop_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    loop_pids=()
}
