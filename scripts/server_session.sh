# shellcheck shell=bash
# Sourced by the scripts that run a server in the background. start_server
# sets server_pid and server_output, which wait_for_lines and stop_server
# read; make_text and median serve the measurements of those scripts.
server_pid=
server_output=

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
