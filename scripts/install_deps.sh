#!/usr/bin/env bash
# Installs, from Debian's packages, what this machine lacks to build and test:
# cmake, g++, clang (the second compiler) with its fuzzing runtime, GoogleTest
# and Google Benchmark, g++'s 32-bit libraries, clang-format for the formatting check, python3 for a
# daemon that the end-to-end tests start, the kill program that they send bits
# with, valgrind that one of them runs the server under, and what the install
# check uses:
# groff to lint the manual pages, pkg-config, dpkg-shlibdeps,
# dpkg-architecture and file for the packages, and lintian.
# Installs nothing when all is there.
set -euo pipefail

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
command -v groff >/dev/null || missing+=(groff-base)
command -v pkg-config >/dev/null || missing+=(pkgconf)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v file >/dev/null || missing+=(file)
command -v lintian >/dev/null || missing+=(lintian)
command -v clang-format >/dev/null || missing+=(clang-format)
command -v python3 >/dev/null || missing+=(python3)
# The shell's kill is a builtin, so the program is looked for as a file.
[ -x /usr/bin/kill ] || [ -x /bin/kill ] || missing+=(procps)
command -v valgrind >/dev/null || missing+=(valgrind)
command -v clang++ >/dev/null || missing+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
    missing+=(libclang-rt-dev)
# The 32-bit build's C++ library.
compgen -G "/usr/lib/gcc/x86_64-linux-gnu/*/32/libstdc++.so" >/dev/null || missing+=(g++-multilib)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
        echo "install_deps: run as root, or install: ${missing[*]}" >&2
        exit 1
    }
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
