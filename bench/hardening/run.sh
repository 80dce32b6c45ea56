#!/usr/bin/env bash
# The cost of the package build's hardening, side by side: builds the client
# and the printer benchmark twice, by the default preset and by the hardened
# preset (the same build with QE_HARDEN on), runs each printer benchmark once
# with the same repetitions and prints every row's two medians and their
# ratio, then runs the transport benchmark with the hardened client against
# the default one.
#
# Usage: bench/hardening/run.sh [--repetitions N] [--rounds N]
# Exit status 0 when both benchmarks ran and every message arrived intact,
# 1 otherwise, 2 for a bad argument.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."

repetitions=5
rounds=3
bad_argument() {
    echo "hardening: $1" >&2
    echo "usage: bench/hardening/run.sh [--repetitions N] [--rounds N]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case $1 in
    --repetitions)
        # Medians come only with two repetitions or more.
        [[ ${2-} =~ ^([2-9]|[1-9][0-9])$ ]] || bad_argument "the repetitions are a number from 2 to 99"
        repetitions=$2
        shift 2
        ;;
    --rounds)
        [[ ${2-} =~ ^[1-9][0-9]?$ ]] || bad_argument "the rounds are a number from 1 to 99"
        rounds=$2
        shift 2
        ;;
    *) bad_argument "unknown argument \"$1\"" ;;
    esac
done

for preset in default hardened; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target client qe_printf_bench >/dev/null
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velnor-hardening.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The median rows of a benchmark's JSON report: "name<TAB>ns per call".
medians() {
    awk '/"name":/ { sub(/^[^:]*: "/, ""); sub(/",$/, ""); name = $0 }
         /"aggregate_name": "median"/ { median = 1 }
         /"real_time":/ { if (median) { sub(/^[^:]*: /, ""); sub(/,$/, ""); sub(/_median$/, "", name); gsub(/\\\\/, "\\", name); printf "%s\t%s\n", name, $0 } median = 0 }' "$1"
}

echo "Printer benchmark, $repetitions repetitions each, medians in ns per call"
for preset in default hardened; do
    build/$preset/bench/printer/qe_printf_bench --benchmark_repetitions="$repetitions" \
        --benchmark_out="$work/$preset.json" --benchmark_out_format=json >/dev/null
    medians "$work/$preset.json" >"$work/$preset.tsv"
done
[ -s "$work/default.tsv" ] || {
    echo "hardening: the printer benchmark reported no medians" >&2
    exit 1
}
join -t $'\t' <(sort "$work/default.tsv") <(sort "$work/hardened.tsv") |
    awk -F '\t' 'BEGIN { printf "%-44s %12s %12s %16s\n", "row", "default", "hardened", "hardened/default" }
                 { printf "%-44s %12.1f %12.1f %16.3f\n", $1, $2, $3, $3 / $2 }'

echo
echo "Transport benchmark: this = the default client, other = the hardened client"
bench/transport/run.sh --rounds "$rounds" --against build/hardened/srcs/client
