#!/usr/bin/env bash
# Builds the two Debian packages with the package workflow and runs lintian on
# them, printing every tag down to the informational ones; fails on any error
# or warning.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake --workflow --preset package >"$log" 2>&1 || {
    cat "$log" >&2
    echo "lint_packages: the package workflow failed" >&2
    exit 1
}

version=$(sed -n 's/^project(velnor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
debs=(build/package/velnor_"${version}_$arch".deb build/package/libqe-dev_"${version}_$arch".deb)
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || {
        echo "lint_packages: no $deb" >&2
        exit 1
    }
done
echo "lintian $(lintian --print-version) on ${debs[*]}"
lintian --display-info --fail-on error,warning "${debs[@]}"
echo "lintian: no error and no warning"
