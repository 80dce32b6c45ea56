#!/usr/bin/env bash
# The printer's cost beside the C library's, side by side in one run:
# callgrind's count of user-space instructions for 1,000 calls of qe_printf
# and of dprintf to /dev/null (and of qe_snprintf and snprintf into a
# buffer), the library's allocations per call, and the wall time per call of
# qe_snprintf against snprintf on each of the five formats, median of five
# rounds of 20,000 calls. Given another tree whose default preset has built
# libqe (a checkout of main, say), its qe_printf and qe_snprintf are counted
# in the same run, beside this one's, and the two trees' wall times are taken
# in turn, three times each.
# Usage: bench/printer/costs.sh [OTHER_TREE]
set -euo pipefail
cd "$(dirname "$0")/../.."
other=${1:-}

command -v valgrind >/dev/null || { echo "costs: valgrind is needed" >&2; exit 1; }
cmake --preset default >/dev/null
cmake --build --preset default --target qe >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-c++}
flags=(-std=c++20 -O2 -g -DNDEBUG)

# build TREE OUTPUT [EXTRA...]: the harness against TREE's library, as the
# default preset builds it.
build() {
    local tree=$1 out=$2
    shift 2
    "$cxx" "${flags[@]}" "$@" -I"$tree/libqe/includes" -I"$tree/build/default/libqe/includes" \
        bench/printer/qe_printf_costs.cpp "$tree/build/default/libqe/libqe.a" -o "$out"
}

# instructions BINARY PRINTER: user-space instructions of measured_calls.
instructions() {
    valgrind --tool=callgrind --toggle-collect=measured_calls \
        --callgrind-out-file="$work/callgrind.out" "$1" calls "$2" 2>"$work/valgrind.log" ||
        { cat "$work/valgrind.log" >&2; exit 1; }
    sed -n 's/^summary: *//p' "$work/callgrind.out"
}

build . "$work/here"
build . "$work/here-allocations" -DQE_COUNT_ALLOCATIONS -Wl,--wrap=malloc
if [ -n "$other" ]; then
    [ -f "$other/build/default/libqe/libqe.a" ] ||
        { echo "costs: $other/build/default/libqe/libqe.a is not built" >&2; exit 1; }
    other_flags=()
    grep -q qe_snprintf "$other/libqe/includes/qe_printf.hpp" || other_flags=(-DQE_PRINTER_ONLY)
    build "$other" "$work/other" "${other_flags[@]}"
fi

# ratio A B: A / B to two places.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

echo "callgrind, user-space instructions for 1,000 calls (200 of each format):"
dprintf_count=$(instructions "$work/here" dprintf)
qe_count=$(instructions "$work/here" qe_printf)
printf '  %-30s %10s\n' "dprintf" "$dprintf_count"
printf '  %-30s %10s  %sx dprintf\n' "qe_printf, this tree" "$qe_count" \
    "$(ratio "$qe_count" "$dprintf_count")"
if [ -n "$other" ]; then
    other_count=$(instructions "$work/other" qe_printf)
    printf '  %-30s %10s  %sx dprintf\n' "qe_printf, $(basename "$other")" "$other_count" \
        "$(ratio "$other_count" "$dprintf_count")"
fi
snprintf_count=$(instructions "$work/here" snprintf)
qe_snprintf_count=$(instructions "$work/here" qe_snprintf)
printf '  %-30s %10s\n' "snprintf" "$snprintf_count"
printf '  %-30s %10s  %sx snprintf\n' "qe_snprintf, this tree" "$qe_snprintf_count" \
    "$(ratio "$qe_snprintf_count" "$snprintf_count")"
if [ -n "$other" ] && [ ${#other_flags[@]} -eq 0 ]; then
    other_snprintf_count=$(instructions "$work/other" qe_snprintf)
    printf '  %-30s %10s  %sx snprintf\n' "qe_snprintf, $(basename "$other")" \
        "$other_snprintf_count" "$(ratio "$other_snprintf_count" "$snprintf_count")"
    # The last count is the other tree's; the share below is this tree's.
    instructions "$work/here" qe_snprintf >/dev/null
fi

# What malloc and free cost, with what they call, in the run of qe_snprintf
# that the last count made.
alloc_count=$(callgrind_annotate --inclusive=yes "$work/callgrind.out" 2>/dev/null |
    awk '/:(malloc|free) \[/ { gsub(",", "", $1); sum += $1 } END { print sum + 0 }')
printf '  of qe_snprintf'\''s, in malloc and free: %s (%s%%)\n' "$alloc_count" \
    "$(awk -v a="$alloc_count" -v t="$qe_snprintf_count" 'BEGIN { printf "%.0f", 100 * a / t }')"

echo "allocations of the library for one call of each format:"
"$work/here-allocations" allocations 2>&1 | sed 's/^/  /'

if [ -z "$other" ] || [ ${#other_flags[@]} -ne 0 ]; then
    echo "wall time, this tree:"
    "$work/here" time
    exit 0
fi
for run in 1 2 3; do
    echo "wall time, run $run of 3, this tree:"
    "$work/here" time
    echo "wall time, run $run of 3, $(basename "$other"):"
    "$work/other" time
done
