#!/usr/bin/env bash
# Installs the project into a temporary prefix and builds its .deb, then
# proves both: exactly the expected files, the outside consumer in examples/
# built with find_package and with pkg-config against each and printing the
# expected text, the package's metadata, and manual pages that groff lints
# without a warning. Any missing piece fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

fail() {
    echo "check_install: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Files only: test, benchmark and fuzz targets must not be among them.
expected_files=(
    bin/client
    bin/server
    include/libqe/libqe.hpp
    include/libqe/libqe_version.hpp
    include/libqe/qe_printf.hpp
    lib/cmake/libqe/libqeConfig.cmake
    lib/cmake/libqe/libqeConfigVersion.cmake
    lib/cmake/libqe/libqeTargets-release.cmake
    lib/cmake/libqe/libqeTargets.cmake
    lib/libqe.a
    lib/pkgconfig/libqe.pc
    share/man/man1/client.1.gz
    share/man/man1/server.1.gz
    share/man/man3/qe_printf.3.gz
)

# Fails unless the listed files ($2, one a line) are exactly the expected ones.
expect_files() {
    if ! diff <(printf '%s\n' "${expected_files[@]}" | sort) <(sort <<<"$2") >"$work/files.diff"; then
        cat "$work/files.diff" >&2
        fail "$1 does not hold exactly the expected files (< missing, > extra)"
    fi
}

# Builds and runs the consumer against the tree under $1, once through its
# CMake package and once through its pkg-config file, and only that tree's.
check_consumer() {
    local root=$1 name=$2
    local build="$work/consumer-$name"
    cmake -S examples/consumer -B "$build" -DCMAKE_PREFIX_PATH="$root" >/dev/null
    local found
    found=$(sed -n 's/^libqe_DIR:PATH=//p' "$build/CMakeCache.txt")
    [ "$found" = "$root/lib/cmake/libqe" ] || fail "$name: find_package took libqe from '$found'"
    cmake --build "$build" >/dev/null
    "$build/consumer" >"$work/cmake-$name.out" || fail "$name: the find_package consumer failed"
    diff -u examples/consumer/expected_output.txt "$work/cmake-$name.out" ||
        fail "$name: the find_package consumer printed other text"

    local pc_flags version
    pc_flags=$(PKG_CONFIG_LIBDIR="$root/lib/pkgconfig" pkg-config --cflags --libs libqe)
    version=$(PKG_CONFIG_LIBDIR="$root/lib/pkgconfig" pkg-config --modversion libqe)
    # shellcheck disable=SC2086 # the flags are words
    "${CXX:-c++}" -std=c++20 -Wall -Wextra -Wpedantic -Werror \
        examples/consumer/consumer.cpp $pc_flags -o "$work/consumer-pc-$name"
    "$work/consumer-pc-$name" >"$work/pc-$name.out" || fail "$name: the pkg-config consumer failed"
    diff -u examples/consumer/expected_output.txt "$work/pc-$name.out" ||
        fail "$name: the pkg-config consumer printed other text"
    # The header's version is the package's.
    grep -q "^libqe $version ($version):" "$work/pc-$name.out" ||
        fail "$name: the header gives another version than pkg-config's $version"
    echo "consumer ($name): find_package and pkg-config builds print the expected text"
}

# Builds the consumer with libqe from this tree through add_subdirectory, as
# on a machine without GoogleTest and Google Benchmark: the tree must then set
# up neither tests, benchmarks nor CPack, nor build the programs.
check_embedded() {
    local build="$work/embedded"
    cmake -S examples/embedded -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/embedded.log" 2>&1 || {
        cat "$work/embedded.log" >&2
        fail "embedded: the project that adds this tree does not configure"
    }
    cmake --build "$build" >/dev/null
    "$build/consumer" >"$work/embedded.out" || fail "embedded: the consumer failed"
    diff -u examples/consumer/expected_output.txt "$work/embedded.out" ||
        fail "embedded: the consumer printed other text"
    [ ! -e "$build/CPackConfig.cmake" ] || fail "embedded: the tree set up CPack"
    for dir in tests bench fuzz srcs; do
        [ ! -e "$build/velnor/$dir" ] || fail "embedded: the tree set up $dir/"
    done
    echo "consumer (embedded): add_subdirectory build prints the expected text, alone"
}

cmake --workflow --preset package >"$work/package.log" 2>&1 || {
    cat "$work/package.log" >&2
    fail "the package workflow failed"
}

# The pages as the build fills them in. groff reports but does not fail on
# warnings, so any output is a failure.
for page in build/package/man/*.[1-8]; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: groff warns:"$'\n'"$warnings"
done
echo "manual pages: groff -man -ww -z finds nothing to warn about"

prefix="$work/prefix"
cmake --install build/package --prefix "$prefix" >/dev/null
expect_files "the install prefix" "$(cd "$prefix" && find . -type f -printf '%P\n')"
echo "install: every expected file, nothing else"
check_consumer "$prefix" install

debs=(build/package/velnor_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in build/package"
deb=${debs[0]}
dpkg-deb -c "$deb"
expect_files "$deb" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }')"
for field in Package Version Maintainer Section Description Depends; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$deb has no $field"
done
[ "$(dpkg-deb -f "$deb" Version)" = 1.0.0 ] || fail "$deb is not version 1.0.0"
dpkg-deb -f "$deb" Depends | grep -q '^libc6 ' || fail "$deb does not depend on libc6"
dpkg-deb -f "$deb" Package Version Section Depends
dpkg-deb -x "$deb" "$work/deb"
check_consumer "$work/deb/usr" deb
echo "package: $deb holds every expected file, nothing else"

check_embedded
