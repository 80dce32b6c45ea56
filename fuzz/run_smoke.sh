#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while on a copy of
# its seed corpus, so that the committed corpus never grows. Prints the
# executions reached and exits non-zero on any finding; the inputs and logs of
# findings are kept in build/fuzz/artifacts.
# Usage: fuzz/run_smoke.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
export UBSAN_OPTIONS=print_stacktrace=1

status=0
for target in qe_printf qe_numbers server_reception; do
    cp -r "fuzz/corpus/$target" "$work/$target"
    log="$work/$target.log"
    if build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -max_len=1024 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$work/$target" \
        >"$log" 2>&1; then
        result="no finding"
    else
        result="FINDING"
        status=1
        cp "$log" "$artifacts/$target.log"
        grep -E 'finding|^  (format|arguments|steps)|ERROR: [A-Za-z]+Sanitizer|runtime error:|^SUMMARY' \
            "$log" | head -20 || true
        echo "full log: $artifacts/$target.log"
    fi
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$target: ${executions:-unknown} executions (limit ${seconds} s), $result"
done
exit $status
