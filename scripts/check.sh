#!/usr/bin/env bash
# The test command: installs what this machine lacks to build and test, as
# the quick start does, then configures, builds and runs every test of each
# workflow preset named (default, sanitize, clang), in order; of the default
# one when none is named. Stops at the first failure.
# Usage: scripts/check.sh [PRESET...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
[ $# -gt 0 ] || set -- default
for preset in "$@"; do
    cmake --workflow --preset "$preset"
done
