#!/usr/bin/env bash
# Builds the two Debian packages (velnor and libqe-dev) and installs the
# project into a temporary prefix, then proves both: exactly the expected
# files, the packages' metadata and documents, manual pages that groff lints
# without a warning and that carry the version, a library whose every outside
# name begins with qe_, hardened and stripped programs that carry a message,
# and the consumer in examples/ built with find_package and with pkg-config
# against the prefix and against the unpacked libqe-dev, and through
# add_subdirectory against this tree. Any missing piece fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

fail() {
    echo "check_install: $*" >&2
    exit 1
}

work=$(mktemp -d)
# shellcheck source=scripts/server_session.sh
source scripts/server_session.sh
trap 'stop_server; rm -rf "$work"' EXIT

cmake --workflow --preset package >"$work/package.log" 2>&1 || {
    cat "$work/package.log" >&2
    fail "the package workflow failed"
}

version=$(sed -n 's/^project(velnor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
# The package build installs under /usr, so the library goes to the multiarch folder.
libdir=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
built_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/package/CMakeCache.txt)
[ "$built_libdir" = "$libdir" ] || fail "the package build installs the library into '$built_libdir', not $libdir"

# Files only: test, benchmark and fuzz targets must not be among them.
# The programs are installed under the project's name, not the build tree's.
velnor_files=(
    bin/velnor-client
    bin/velnor-server
    share/doc/velnor/changelog.gz
    share/doc/velnor/copyright
    share/man/man1/velnor-client.1.gz
    share/man/man1/velnor-server.1.gz
)
dev_files=(
    include/libqe/libqe.hpp
    include/libqe/libqe_version.hpp
    include/libqe/qe_printf.hpp
    "$libdir/cmake/libqe/libqeConfig.cmake"
    "$libdir/cmake/libqe/libqeConfigVersion.cmake"
    "$libdir/cmake/libqe/libqeTargets-release.cmake"
    "$libdir/cmake/libqe/libqeTargets.cmake"
    "$libdir/libqe.a"
    "$libdir/pkgconfig/libqe.pc"
    share/doc/libqe-dev/changelog.gz
    share/doc/libqe-dev/copyright
    share/man/man3/qe_printf.3.gz
)
# The other names of the printer's family, links to the page that covers them.
dev_links=()
for name in qe_dprintf qe_snprintf qe_vdprintf qe_vprintf qe_vsnprintf; do
    dev_links+=("share/man/man3/$name.3.gz -> qe_printf.3.gz")
done

# expect_files LABEL ROOT FILE...: fails unless the files under ROOT are
# exactly the FILEs.
expect_files() {
    local label=$1 root=$2
    shift 2
    if ! diff <(printf '%s\n' "$@" | sort) <(cd "$root" && find . -type f -printf '%P\n' | sort) \
        >"$work/files.diff"; then
        cat "$work/files.diff" >&2
        fail "$label does not hold exactly the expected files (< missing, > extra)"
    fi
}

# expect_links LABEL ROOT LINK...: fails unless the symbolic links under ROOT
# are exactly the LINKs, each given as "PATH -> TARGET".
expect_links() {
    local label=$1 root=$2
    shift 2
    if ! diff <(printf '%s\n' "$@" | sed '/^$/d' | sort) \
        <(cd "$root" && find . -type l -printf '%P -> %l\n' | sort) \
        >"$work/links.diff"; then
        cat "$work/links.diff" >&2
        fail "$label does not hold exactly the expected links (< missing, > extra)"
    fi
}

# Every name that the archive $1 defines for the outside begins with qe_, so
# that a program may name its own functions anything else.
check_symbols() {
    local names foreign
    names=$(nm --defined-only --extern-only --demangle "$1" | awk '/^[0-9a-f]+ [A-Za-z] / { print substr($0, index($0, $3)) }')
    [ -n "$names" ] || fail "$1: nm finds no names at all"
    foreign=$(grep -v '^qe_' <<<"$names" || true)
    [ -z "$foreign" ] || fail "$1 defines names without the qe_ prefix:"$'\n'"$foreign"
}

# The documents of package $1 under root $2: the copyright file in the
# machine-readable format with LICENSE's terms, and the changelog and the
# manual pages compressed as gzip -9n makes them from the tree's.
check_docs() {
    local package=$1 root=$2 doc=$2/share/doc/$1
    head -n 1 "$doc/copyright" |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$package: copyright is not in the machine-readable format"
    grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)" "$doc/copyright" ||
        fail "$package: copyright does not name LICENSE's holders"
    diff <(tail -n +5 LICENSE) <(sed -n '/^License: MIT$/,$p' "$doc/copyright" | tail -n +2 |
        sed 's/^ //; s/^\.$//') >/dev/null ||
        fail "$package: copyright does not carry LICENSE's terms"
    cmp -s <(gzip -9nc packaging/changelog) "$doc/changelog.gz" ||
        fail "$package: changelog.gz is not packaging/changelog compressed with gzip -9n"
    local page name
    for page in "$root"/share/man/man*/*.gz; do
        [ ! -L "$page" ] || continue # a link to a page, checked by expect_links
        cmp -s <(gzip -9nc "build/package/man/$(basename "$page" .gz)") "$page" ||
            fail "$package: $page is not its filled-in page compressed with gzip -9n"
        zcat "$page" | head -n 1 | grep -q "^\.TH [A-Z_-]* [0-9] [0-9-]* \"[a-z]* $version\"" ||
            fail "$package: $page does not carry the date and version $version"
        # man finds a page by its file's name, and whatis by its NAME line.
        name=$(basename "$page" .gz)
        name=${name%.*}
        zcat "$page" | sed -n '/^\.SH NAME$/{n;p}' | grep -q "^${name//-/\\\\-}[ ,]" ||
            fail "$package: $page's NAME line does not begin with $name"
    done
}

# Every source of the package build is compiled with the hardening flags;
# the packaged programs are position-independent, with a read-only relocation
# table bound at start-up and the stack protector; they and the archive carry
# no debug or .comment section, the programs no symbol table and no library
# search path either.
check_hardened() {
    local commands unhardened program search
    commands=$(grep '"command"' build/package/compile_commands.json)
    unhardened=$(grep -v -e '-D_FORTIFY_SOURCE=2 -fstack-protector-strong' <<<"$commands" || true)
    [ -n "$commands" ] && [ -z "$unhardened" ] ||
        fail "the package build compiles without the hardening flags:"$'\n'"$unhardened"
    for program in "$@"; do
        readelf -hW "$program" | grep -q 'Type: *DYN' || fail "$program is not position-independent"
        readelf -dW "$program" | grep -q 'FLAGS_1.*NOW.*PIE' || fail "$program is not bound now as a PIE"
        readelf -lW "$program" | grep -q 'GNU_RELRO' || fail "$program has no read-only relocations"
        nm -D "$program" | grep -q ' U __stack_chk_fail' || fail "$program has no stack protector"
        # Installed as a file, a program would keep a search path of the build tree.
        search=$(readelf -dW "$program" | grep -E '\((RPATH|RUNPATH)\)' || true)
        [ -z "$search" ] || fail "$program has a library search path:"$'\n'"$search"
    done
}
check_stripped() {
    local file sections stripped
    for file in "$@"; do
        # An archive keeps the symbols that a link needs; a program keeps none.
        stripped='z?debug|comment'
        [[ $file == *.a ]] || stripped+='|symtab'
        sections=$(readelf -SW "$file" | grep -E "\] \.($stripped)" || true)
        [ -z "$sections" ] || fail "$file keeps sections that strip removes:"$'\n'"$sections"
    done
}

# Builds and runs the consumer against the tree under $1, once through its
# CMake package and once through its pkg-config file, and only that tree's.
check_consumer() {
    local root=$1 name=$2
    local build="$work/consumer-$name"
    cmake -S examples/consumer -B "$build" -DCMAKE_PREFIX_PATH="$root" >/dev/null
    local found
    found=$(sed -n 's/^libqe_DIR:PATH=//p' "$build/CMakeCache.txt")
    [ "$found" = "$root/$libdir/cmake/libqe" ] || fail "$name: find_package took libqe from '$found'"
    cmake --build "$build" >/dev/null
    "$build/consumer" >"$work/cmake-$name.out" || fail "$name: the find_package consumer failed"
    diff -u examples/consumer/expected_output.txt "$work/cmake-$name.out" ||
        fail "$name: the find_package consumer printed other text"

    local pc_flags pc_version
    pc_flags=$(PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" pkg-config --cflags --libs libqe)
    pc_version=$(PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" pkg-config --modversion libqe)
    [ "$pc_version" = "$version" ] || fail "$name: pkg-config gives version $pc_version"
    # shellcheck disable=SC2086 # the flags are words
    "${CXX:-c++}" -std=c++20 -Wall -Wextra -Wpedantic -Werror \
        examples/consumer/consumer.cpp $pc_flags -o "$work/consumer-pc-$name"
    "$work/consumer-pc-$name" >"$work/pc-$name.out" || fail "$name: the pkg-config consumer failed"
    diff -u examples/consumer/expected_output.txt "$work/pc-$name.out" ||
        fail "$name: the pkg-config consumer printed other text"
    # The header's version is the package's.
    grep -q "^libqe $version ($version):" "$work/pc-$name.out" ||
        fail "$name: the header gives another version than $version"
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

# Starts the server $1, sends it a message with the client $2 and fails
# unless the server prints it.
check_round_trip() {
    local message="packaged programs, $version"
    start_server "$1" "$work/server.out"
    wait_for_lines 1 10 || fail "$1 printed no process id"
    "$2" "$server_pid" "$message" || fail "$2 failed"
    wait_for_lines 2 10 || fail "$1 printed no message"
    [ "$(sed -n 2p "$work/server.out")" = "$message" ] || fail "$1 printed another message"
    stop_server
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
expect_files "the install prefix" "$prefix" "${velnor_files[@]}" "${dev_files[@]}"
expect_links "the install prefix" "$prefix" "${dev_links[@]}"
echo "install: every expected file, nothing else"
check_symbols "$prefix/$libdir/libqe.a"
check_consumer "$prefix" install

# deb_field PACKAGE FIELD...
deb_field() {
    dpkg-deb -f "build/package/$1_${version}_$(dpkg --print-architecture).deb" "${@:2}"
}
for package in velnor libqe-dev; do
    deb=build/package/${package}_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no $deb"
    dpkg-deb -x "$deb" "$work/$package"
    dpkg-deb -c "$deb" | awk '{ print $1, $6 }'
    for field in Package Version Maintainer Section Priority Description; do
        [ -n "$(deb_field "$package" "$field")" ] || fail "$deb has no $field"
    done
    [ "$(deb_field "$package" Package)" = "$package" ] || fail "$deb is not called $package"
    check_docs "$package" "$work/$package/usr"
done
expect_files "the velnor package" "$work/velnor/usr" "${velnor_files[@]}"
expect_files "the libqe-dev package" "$work/libqe-dev/usr" "${dev_files[@]}"
expect_links "the velnor package" "$work/velnor/usr"
expect_links "the libqe-dev package" "$work/libqe-dev/usr" "${dev_links[@]}"
[ "$(deb_field velnor Section)" = utils ] || fail "velnor is not in section utils"
deb_field velnor Depends | grep -q '^libc6 ' || fail "velnor does not depend on libc6"
[ "$(deb_field libqe-dev Section)" = libdevel ] || fail "libqe-dev is not in section libdevel"
[ "$(deb_field libqe-dev Suggests)" = velnor ] || fail "libqe-dev does not suggest velnor"
for package in velnor libqe-dev; do
    deb_field "$package" Package Version Section Depends Suggests Maintainer
done
echo "packages: both hold every expected file and nothing else, with their documents"

check_symbols "$work/libqe-dev/usr/$libdir/libqe.a"
echo "library: every name that libqe.a defines for the outside begins with qe_"
check_hardened "$work/velnor/usr/bin/velnor-server" "$work/velnor/usr/bin/velnor-client"
check_stripped "$work/velnor/usr/bin/velnor-server" "$work/velnor/usr/bin/velnor-client" \
    "$work/libqe-dev/usr/$libdir/libqe.a"
echo "hardening: every source built with it, the programs PIE, RELRO, bound now, stack-protected; all stripped"
check_round_trip "$work/velnor/usr/bin/velnor-server" "$work/velnor/usr/bin/velnor-client"
echo "programs: the packaged client carries a message to the packaged server"
check_consumer "$work/libqe-dev/usr" libqe-dev

check_embedded
