#!/usr/bin/env bash
# The lines of the client's steps (every source of srcs/client but main's)
# that the in-process tests execute: builds the coverage preset in its own
# folder, runs the tests of one label (unit unless named) there from fresh
# counters, and prints each source's executed lines and their sum, read with
# gcov alone. EXCLUDE, a regular expression, leaves out the tests it
# matches (ctest -E), to see what the others alone execute.
# Usage: scripts/coverage.sh [LABEL [EXCLUDE]]
set -euo pipefail
cd "$(dirname "$0")/.."

label=${1:-unit}
exclude=()
[ $# -lt 2 ] || exclude=(-E "$2")
build=build/coverage
objects=$build/srcs/CMakeFiles/client_steps.dir/client

cmake --preset coverage >/dev/null
# Counters left by an earlier build would be merged with the new ones by the
# test listing that the build runs.
[ ! -d "$build" ] || find "$build" -name '*.gcda' -delete
cmake --build --preset coverage -j4 >/dev/null
find "$build" -name '*.gcda' -delete
# A failed test still leaves the counters of what it ran: they are read, and
# the failure is told.
if ! ctest --preset coverage -L "$label" "${exclude[@]}" -j4 >"$build/coverage_tests.log" 2>&1; then
    echo "coverage: some tests failed; see $build/coverage_tests.log" >&2
    grep -A100 'tests FAILED' "$build/coverage_tests.log" >&2 || true
fi
grep -E 'tests passed|Total Test time' "$build/coverage_tests.log"

# gcov -t writes the annotated sources to its output: a count, "#####" (never
# run) or "-" (no code) before each line's number. Only the block of the
# source itself is counted, not those of the headers it includes.
printf '%-28s %9s %7s\n' source executed percent
all_run=0
all_lines=0
for object in "$objects"/*.cpp.o; do
    source=$(basename "$object" .o)
    read -r run lines < <(gcov -t "$object" 2>/dev/null | awk -v want="$source" '
        /^ *-: *0:Source:/ { path = $0; sub(/.*:Source:/, "", path); n = split(path, part, "/");
                             inside = part[n] == want; next }
        !inside { next }
        { count = $1; sub(/:$/, "", count) }
        count == "-" { next }
        count == "#####" || count == "=====" { ++lines; next }
        { ++lines; ++run }
        END { print run + 0, lines + 0 }')
    all_run=$((all_run + run))
    all_lines=$((all_lines + lines))
    printf '%-28s %4d/%-4d %6.1f%%\n' "$source" "$run" "$lines" \
        "$(awk -v r="$run" -v l="$lines" 'BEGIN { print l ? 100 * r / l : 0 }')"
done
printf '%-28s %4d/%-4d %6.1f%%\n' "all" "$all_run" "$all_lines" \
    "$(awk -v r="$all_run" -v l="$all_lines" 'BEGIN { print l ? 100 * r / l : 0 }')"
