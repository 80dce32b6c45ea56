#!/usr/bin/env bash
# Soak run: 40 messages of random printable text, 1 to 2,000 characters each,
# go through one server twice, first on the machine as it is and then with
# twice as many spinning processes as cores beside it. Beside the spinners
# still, rounds of 4 clients started together (they take turns, by the send
# lock) and rounds of one client interrupted by SIGINT or SIGTERM at a random
# moment follow, over the 7-bit and the queued wire in turn, each round
# followed by a message of its own that must arrive intact. For each run it prints how many arrived intact and the characters
# per second. The seed makes the texts and moments again on any machine; the
# whole command stops at its deadline. --server and --client run other
# programs than the ones built here, such as another build's, to compare.
# Usage: bench/soak/run.sh [--server SERVER] [--client CLIENT]
#                          [seed [deadline in seconds, at most 600]]
# Exit status 0 when every message arrived as it should, 1 when one did not
# or the deadline came first, 2 for a bad argument.
set -euo pipefail
cd "$(dirname "$0")/../.."

count=40
longest=2000
limit=600
crowd_rounds=5
crowd_clients=4
crowd_longest=1000
interrupt_rounds=10
interrupt_shortest=1000
interrupt_longest=3000
# The queued wire carries a text some fifty times as fast, so its rounds
# send longer ones, for the moment to land inside the send as often.
queued_interrupt_shortest=40000
queued_interrupt_longest=120000
after_longest=200

server=build/default/srcs/server
client=build/default/srcs/client
build_here=
while [ $# -gt 0 ]; do
    case $1 in
    --server | --client)
        if ! [ -f "${2-}" ] || ! [ -x "${2-}" ]; then
            echo "soak: no ${1#--} program at \"${2-}\"" >&2
            exit 2
        fi
        if [ "$1" == --server ]; then
            server=$(realpath "$2")
        else
            client=$(realpath "$2")
        fi
        shift 2
        ;;
    *) break ;;
    esac
done
[ "$server" != build/default/srcs/server ] || build_here+=" server"
[ "$client" != build/default/srcs/client ] || build_here+=" client"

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
trap 'stop_loops; stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

seconds_left() {
    local left=$((deadline - SECONDS))
    echo $((left > 0 ? left : 0))
}

# Writes message n to $work/sent.n, then the crowd rounds' messages to
# $work/crowd.r.k, the interrupted ones to $work/interrupt.r with their
# moment and signal in $work/interrupt.r.plan, and the message after each
# round to $work/after.crowd.r or $work/after.interrupt.r. A Lehmer
# generator in exact integer steps, so every awk gives the same texts for a
# seed; the first 40 come out as they did before there were rounds.
make_texts() {
    LC_ALL=C awk -v seed="$seed" -v count="$count" -v longest="$longest" -v dir="$work" \
        -v crowd_rounds="$crowd_rounds" -v crowd_clients="$crowd_clients" \
        -v crowd_longest="$crowd_longest" -v interrupt_rounds="$interrupt_rounds" \
        -v interrupt_shortest="$interrupt_shortest" -v interrupt_longest="$interrupt_longest" \
        -v queued_shortest="$queued_interrupt_shortest" -v queued_longest="$queued_interrupt_longest" \
        -v after_longest="$after_longest" '
        function next_value() { x = (x * 48271) % 2147483647; return x }
        function write_text(file, n,    text, i) {
            text = ""
            for (i = 0; i < n; i++) {
                text = text sprintf("%c", 32 + next_value() % 95)
            }
            printf "%s", text > file
            close(file)
        }
        BEGIN {
            x = seed
            for (m = 1; m <= count; m++) {
                write_text(dir "/sent." m, 1 + next_value() % longest)
            }
            for (r = 1; r <= crowd_rounds; r++) {
                for (k = 1; k <= crowd_clients; k++) {
                    write_text(dir "/crowd." r "." k, 1 + next_value() % crowd_longest)
                }
                write_text(dir "/after.crowd." r, 1 + next_value() % after_longest)
            }
            span = interrupt_longest - interrupt_shortest + 1
            queued_span = queued_longest - queued_shortest + 1
            for (r = 1; r <= interrupt_rounds; r++) {
                # Odd rounds go over the 7-bit wire, even ones over the queued.
                if (r % 2) {
                    write_text(dir "/interrupt." r, interrupt_shortest + next_value() % span)
                } else {
                    write_text(dir "/interrupt." r, queued_shortest + next_value() % queued_span)
                }
                # One in four within the first 10 ms, while the client starts
                # up; the others within a second, mostly mid-send.
                early = next_value() % 4 == 0
                moment = next_value() % (early ? 10 : 1000)
                signal_name = next_value() % 2 ? "INT" : "TERM"
                file = dir "/interrupt." r ".plan"
                printf "%d %s\n", moment, signal_name > file
                close(file)
                write_text(dir "/after.interrupt." r, 1 + next_value() % after_longest)
            }
        }'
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
    printf '%-30s %7s %11d %9d %16d\n' "$label" "$run_intact/$count" "$chars" "$run_rate" \
        "$(median <"$work/rates")"
}

# Lines of the server's output that the rounds have read so far.
seen=0
line=
# Puts line seen+1 in $line once it is whole; false when none comes within
# 10 s, long after a client that has ended, its every signal taken.
next_line() {
    wait_for_lines $((seen + 1)) 10 "$deadline" || return 1
    seen=$((seen + 1))
    line=$(sed -n "${seen}p" "$work/out")
}

# A fresh server after a round that failed, so that a server left in the
# middle of a character spoils no later round.
fresh_server() {
    stop_server
    start_server "$server" "$work/out"
    if ! wait_for_lines 1 10 "$deadline"; then
        stopped="the server printed no process id after a failed round"
        [ "$(seconds_left)" -gt 0 ] || stopped="the deadline came during the rounds"
        return 1
    fi
    seen=1
}

# Waits for child $1 until it has ended, at most $2 seconds, then kills what
# is left of it; its wait status is left in reaped.
reaped=0
reap() {
    local until=$((SECONDS + $2)) state
    if [ "$until" -gt "$deadline" ]; then
        until=$deadline
    fi
    while [ "$SECONDS" -lt "$until" ]; do
        state=
        read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || break
        [ "$state" != Z ] || break
        sleep 0.01
    done
    kill -KILL "$1" 2>/dev/null || true
    reaped=0
    wait "$1" || reaped=$?
}

# Sends the message after round $1, which must be the next line but, after
# an interrupted client, one; the line before it, if any, is left in
# first_line, and had_line says whether there was one.
after_sent=0
after_intact=0
had_line=0
first_line=
send_after() {
    local text left may_follow=$2
    text=$(<"$work/after.$1")
    line=
    left=$(seconds_left)
    [ "$left" -gt 0 ] || return 1
    after_sent=$((after_sent + 1))
    had_line=0
    first_line=
    timeout --kill-after=1 "$left" "$client" "$server_pid" "$text" || true
    if next_line && [ "$line" != "$text" ] && [ "$may_follow" == yes ]; then
        had_line=1
        first_line=$line
        next_line || line=
    fi
    if [ "$line" == "$text" ]; then
        after_intact=$((after_intact + 1))
        return 0
    fi
    echo "soak: the message after $1 did not arrive intact" >&2
    return 1
}

# Starts the round's clients together; with the send lock they take turns,
# so the server prints each message whole, in any order.
crowd_sent=0
crowd_intact=0
crowd_chars=0
crowd_ns=0
crowd_round() {
    local r=$1 k start end ok=1 matched=0 text j
    local texts=() pids=() lines=()
    for ((k = 1; k <= crowd_clients; k++)); do
        texts+=("$(<"$work/crowd.$r.$k")")
    done
    start=$(date +%s%N)
    for ((k = 0; k < crowd_clients; k++)); do
        "$client" "$server_pid" "${texts[k]}" 2>"$work/err.$k" &
        pids+=($!)
    done
    for ((k = 0; k < crowd_clients; k++)); do
        reap "${pids[k]}" 120
        if [ "$reaped" -ne 0 ]; then
            echo "soak: client $((k + 1)) of crowd round $r ended with $reaped:" \
                "$(head -c 200 "$work/err.$k")" >&2
            ok=0
        fi
    done
    end=$(date +%s%N)
    for ((k = 0; k < crowd_clients; k++)); do
        next_line || break
        lines+=("$line")
    done
    for text in "${texts[@]}"; do
        crowd_chars=$((crowd_chars + ${#text}))
        for j in "${!lines[@]}"; do
            if [ "${lines[j]}" == "$text" ]; then
                unset 'lines[j]'
                matched=$((matched + 1))
                break
            fi
        done
    done
    crowd_sent=$((crowd_sent + crowd_clients))
    crowd_intact=$((crowd_intact + matched))
    crowd_ns=$((crowd_ns + end - start))
    if [ "$matched" -ne "$crowd_clients" ]; then
        echo "soak: crowd round $r: $matched of $crowd_clients messages intact" >&2
        ok=0
    fi
    [ "$ok" -eq 1 ] && send_after "crowd.$r" no
}

# Waits until child $1 runs the client itself. Until then it may still be a
# copy of this shell, which a signal would make run this shell's traps.
wait_for_exec() {
    local name until=$((SECONDS + 5)) comm
    name=$(basename "$client")
    while [ "$SECONDS" -lt "$until" ]; do
        comm=
        read -r comm 2>/dev/null <"/proc/$1/comm" || return 1
        [ "$comm" != "${name:0:15}" ] || return 0
    done
    return 1
}

# Interrupts a client at the round's moment, counted from its start. Unless it finished first, it
# must die by the signal, and the server must print either one line that is
# a prefix of the message, as long as the client says it sent, or nothing
# at all, which only a signal before the first bit may leave.
interrupt_sent=0
interrupt_ok=0
interrupt_cut=0
interrupt_silent=0
interrupt_finished=0
interrupt_chars=0
interrupt_round() {
    local r=$1 text moment sig pid reported="" verdict="" wire=()
    text=$(<"$work/interrupt.$r")
    if ((r % 2)); then
        wire=("${seven_bit[@]}")
    fi
    read -r moment sig <"$work/interrupt.$r.plan"
    interrupt_sent=$((interrupt_sent + 1))
    # A shell starts background jobs with SIGINT ignored; the client must
    # meet it as it would a Ctrl-C.
    env --default-signal=INT,TERM "$client" "${wire[@]}" "$server_pid" "$text" 2>"$work/err" &
    pid=$!
    if wait_for_exec "$pid"; then
        if [ "$moment" -gt 0 ]; then
            sleep "0.$(printf '%03d' "$moment")"
        fi
        kill -s "$sig" "$pid" 2>/dev/null || true
    fi
    reap "$pid" 30
    if [[ $(<"$work/err") =~ interrupted\ after\ ([0-9]+)\ of ]]; then
        reported=${BASH_REMATCH[1]}
    fi
    if ! send_after "interrupt.$r" yes; then
        verdict="the message after it did not arrive intact"
    elif [ "$reaped" -eq 0 ]; then
        interrupt_finished=$((interrupt_finished + 1))
        if [ "$had_line" -ne 1 ] || [ "$first_line" != "$text" ]; then
            verdict="it finished first, yet its message did not arrive intact"
        fi
    elif [ "$reaped" -ne $((128 + $(kill -l "$sig"))) ]; then
        verdict="it ended with status $reaped, not by SIG$sig"
    elif [ "$had_line" -eq 0 ]; then
        interrupt_silent=$((interrupt_silent + 1))
        if [ "${reported:-0}" -ne 0 ]; then
            verdict="it said it sent $reported characters, yet no line arrived"
        fi
    else
        interrupt_cut=$((interrupt_cut + 1))
        interrupt_chars=$((interrupt_chars + ${#first_line}))
        if [[ $text != "$first_line"* ]]; then
            verdict="its line is no prefix of the message"
        elif [ -n "$reported" ] && [ "$reported" -ne "${#first_line}" ]; then
            verdict="it said it sent $reported characters, yet ${#first_line} arrived"
        fi
    fi
    if [ -n "$verdict" ]; then
        echo "soak: interrupt round $r (SIG$sig after $moment ms): $verdict;" \
            "its error output: $(head -c 200 "$work/err")" >&2
        return 1
    fi
    interrupt_ok=$((interrupt_ok + 1))
}

if [ -n "$build_here" ]; then
    cmake --preset default >/dev/null
    # shellcheck disable=SC2086 # one word a target
    cmake --build --preset default --target $build_here >/dev/null
fi
# A client of another build may know the 7-bit wire alone, and no option.
seven_bit=()
client_help=$("$client" --help 2>/dev/null || true)
[[ $client_help != *--seven-bit* ]] || seven_bit=(--seven-bit)

make_texts
echo "Soak run on $cores cores, seed $seed: $count messages of 1 to $longest characters" \
    "through one server, deadline ${deadline_s} s"
echo "then $crowd_rounds rounds of $crowd_clients clients started together and $interrupt_rounds of" \
    "a client interrupted, beside the spinners"
echo "(again with: bench/soak/run.sh $seed; texts' checksum $(cat "$work"/sent.* | cksum | cut -d' ' -f1))"
echo "server $server, client $client"

start_server "$server" "$work/out"
if ! wait_for_lines 1 10 "$deadline"; then
    echo "soak: the server printed no process id" >&2
    exit 1
fi

row() {
    printf '%-30s %7s %11s %9s %16s\n' "$@"
}
row load intact characters "chars/s" "median chars/s"
send_all "without load" 1
quiet_intact=$run_intact
quiet_rate=$run_rate

loaded_intact=0
loaded_rate=0
round_failures=0
extra_lines=0
if [ -z "$stopped" ]; then
    before=$(wc -l <"$work/out")
    start_loops "$spinners"
    send_all "with $spinners spinners" "$before"
    loaded_intact=$run_intact
    loaded_rate=$run_rate
    seen=$((before + count))
    if [ "$loaded_intact" -ne "$count" ]; then
        fresh_server || true
    fi
    for ((r = 1; r <= crowd_rounds && ${#stopped} == 0 && SECONDS < deadline; r++)); do
        if ! crowd_round "$r"; then
            round_failures=$((round_failures + 1))
            fresh_server || true
        fi
    done
    for ((r = 1; r <= interrupt_rounds && ${#stopped} == 0 && SECONDS < deadline; r++)); do
        if ! interrupt_round "$r"; then
            round_failures=$((round_failures + 1))
            fresh_server || true
        fi
    done
    if [ "$(seconds_left)" -eq 0 ] && [ -z "$stopped" ]; then
        stopped="the deadline came during the rounds"
    fi
    stop_loops
    # Nothing but the messages: no line may follow the last one read.
    sleep 0.5
    extra_lines=$(($(wc -l <"$work/out") - seen))
fi
stop_server

if [ "$crowd_ns" -gt 0 ]; then
    crowd_rate=$((crowd_chars * 1000000000 / crowd_ns))
else
    crowd_rate=0
fi
row "$crowd_clients at once, $spinners spinners" "$crowd_intact/$crowd_sent" "$crowd_chars" \
    "$crowd_rate" -
row "interrupted, $spinners spinners" "$interrupt_ok/$interrupt_sent" "$interrupt_chars" - -
row "after each round" "$after_intact/$after_sent" - - -
echo "interrupted: $interrupt_cut cut to a prefix, $interrupt_silent before the first bit," \
    "$interrupt_finished finished first"

if [ "$quiet_rate" -gt 0 ] && [ "$loaded_rate" -gt 0 ]; then
    awk -v l="$loaded_rate" -v q="$quiet_rate" \
        'BEGIN { printf "under load: %.2f of the speed without it\n", l / q }'
fi
if [ -n "$stopped" ]; then
    echo "soak: stopped, $stopped" >&2
    exit 1
fi
if [ "$quiet_intact" -ne "$count" ] || [ "$loaded_intact" -ne "$count" ] ||
    [ "$round_failures" -ne 0 ] || [ "$after_intact" -ne "$after_sent" ]; then
    echo "soak: not every message arrived as it should" >&2
    exit 1
fi
if [ "$extra_lines" -ne 0 ]; then
    echo "soak: the server printed $extra_lines lines that no client sent" >&2
    exit 1
fi
echo "soak: all $((2 * count + crowd_sent + after_sent)) messages arrived intact," \
    "and all $interrupt_sent interrupted ones as they should, in $SECONDS s"
