#!/usr/bin/env bash
# The cost of the package build's hardening, side by side: builds the client
# and the printer benchmark twice, by the default preset and by the hardened
# preset (the same build with QE_HARDEN on). It runs the two printer
# benchmarks in turns, N runs of each, so that both meet the same load, and
# prints every row's median over its runs for each build and their ratio;
# then it runs the transport benchmark with the hardened client against the
# default one.
#
# Usage: bench/hardening/run.sh [--runs N] [--rounds N]
# Exit status 0 when both benchmarks ran and every message arrived intact,
# 1 otherwise, 2 for a bad argument.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."

runs=5
rounds=3
# shellcheck source=scripts/bench_options.sh
source scripts/bench_options.sh
options_usage hardening "bench/hardening/run.sh [--runs N] [--rounds N]"
number_option --runs runs 99 "the runs are a number"
number_option --rounds rounds 99 "the rounds are a number"
parse_options "$@"

for preset in default hardened; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target client qe_printf_bench >/dev/null
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velnor-hardening.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The rows of one run's JSON report, as "BUILD<TAB>row<TAB>ns per call".
rows() {
    awk -v build="$2" '/"name":/ { sub(/^[^:]*: "/, ""); sub(/",$/, ""); gsub(/\\\\/, "\\"); name = $0 }
         /"real_time":/ { sub(/^[^:]*: /, ""); sub(/,$/, ""); printf "%s\t%s\t%s\n", build, name, $0 }' "$1"
}

echo "Printer benchmark: $runs runs of each build, in turns; medians of the runs, ns per call"
for ((run = 1; run <= runs; run++)); do
    for preset in default hardened; do
        build/$preset/bench/printer/qe_printf_bench --benchmark_out="$work/run.json" \
            --benchmark_out_format=json >/dev/null 2>&1
        rows "$work/run.json" "$preset" >>"$work/rows.tsv"
    done
done
[ -s "$work/rows.tsv" ] || {
    echo "hardening: the printer benchmark reported no rows" >&2
    exit 1
}
# One line per row: its name, then the median of each build.
sort -t $'\t' -k2,2 -k1,1 -k3,3g "$work/rows.tsv" |
    awk -F '\t' '
        function flush() {
            if (row == "") return
            d = median(def, nd); h = median(hard, nh)
            printf "%-44s %12.1f %12.1f %16.3f\n", row, d, h, h / d
        }
        function median(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
        BEGIN { printf "%-44s %12s %12s %16s\n", "row", "default", "hardened", "hardened/default" }
        $2 != row { flush(); row = $2; nd = 0; nh = 0 }
        $1 == "default" { def[++nd] = $3 }
        $1 == "hardened" { hard[++nh] = $3 }
        END { flush() }'

echo
echo "Transport benchmark: this = the default client, other = the hardened client"
bench/transport/run.sh --rounds "$rounds" --against build/hardened/srcs/client
