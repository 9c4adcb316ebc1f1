#!/usr/bin/env bash
# Installs usbbridge into a fresh prefix and uses it from outside the tree, as the
# README's install sections do:
#   1. configure with tests and benchmarks off, GoogleTest and Benchmark hidden, build,
#      install; no build-tree run path in the installed files;
#   2. the installed tool passes the tool's end-to-end tests, and the end-to-end tests
#      of the library pass against the installed libusbbridge.so;
#   3. the C and C++ hosts built with find_package, with pkg-config and through
#      add_subdirectory, each against usbbridged started from the installed binary;
#   4. find_package of a version the package does not satisfy, and of a prefix
#      without the package, fail with CMake's messages.
#
#   tests/consumer/run.sh [WORK_DIR [TEST_BUILD_DIR]]
#
# WORK_DIR (default build/consumer) is made afresh. TEST_BUILD_DIR (default
# build/linux), a full build of the tree, provides the library's end-to-end tests;
# they are skipped when it has none.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/consumer/common.sh"
enter_network_namespace "$@"
work=$(realpath -m "${1:-$root/build/consumer}")
tests_build=$(realpath -m "${2:-$root/build/linux}")
jobs=${USBBRIDGE_JOBS:-$(nproc)}
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
trap stop_service EXIT

cmake_quiet() { cmake "$@" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; return 1; }; }

# --- 1. Build and install, with only a compiler and CMake --------------------------
cmake_quiet -S "$root" -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DUSBBRIDGE_BUILD_TESTS=OFF -DUSBBRIDGE_BUILD_BENCHMARKS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$work/build" -j "$jobs" >/dev/null
cmake --install "$work/build" >/dev/null
pass "configured without GoogleTest and Benchmark, built and installed into $prefix"

for f in include/usbbridge.h lib/libusbbridge.so lib/libusbbridge.so.0 lib/libusbbridge.so.0.1.0 \
         lib/pkgconfig/usbbridge.pc lib/cmake/usbbridge/usbbridgeConfig.cmake \
         lib/cmake/usbbridge/usbbridgeConfigVersion.cmake bin/usbbridge sbin/usbbridged \
         lib/systemd/system/usbbridged.service share/doc/usbbridge/LICENSE \
         share/doc/usbbridge/README.md; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
pass "installed files in place"
[ "$(readlink "$prefix/lib/libusbbridge.so")" = libusbbridge.so.0 ] || fail "libusbbridge.so link"
expect_in "$(readelf -d "$prefix/lib/libusbbridge.so.0.1.0")" "Library soname: [libusbbridge.so.0]" \
    "soname libusbbridge.so.0"
for f in bin/usbbridge sbin/usbbridged lib/libusbbridge.so.0.1.0; do
    if readelf -d "$prefix/$f" | grep -E 'R(UN)?PATH' | grep -qF "$work/build"; then
        fail "$f keeps a build-tree run path"
    fi
done
expect_in "$(readelf -d "$prefix/bin/usbbridge" | grep -E 'RUNPATH' || true)" '[$ORIGIN/../lib]' \
    "installed tool finds the library relative to itself, no build-tree run path"
expect_in "$(ldd "$prefix/bin/usbbridge")" "$prefix/bin/../lib/libusbbridge.so.0" \
    "installed tool loads the installed library"
expect_in "$("$prefix/sbin/usbbridged" --version)" "usbbridged 0.1.0" "usbbridged --version"
expect_in "$("$prefix/bin/usbbridge" --version)" "0.1.0" "usbbridge --version"
expect_in "$(grep ExecStart "$prefix/lib/systemd/system/usbbridged.service")" \
    "ExecStart=$prefix/sbin/usbbridged" "unit starts the installed usbbridged"

# --- 2. The installed library and tool pass the end-to-end tests -------------------
USBBRIDGE_TOOL="$prefix/bin/usbbridge" /usr/bin/python3 -B "$root/tests/e2e/tool/test_tool.py" \
    >"$work/tool-tests.log" 2>&1 || { cat "$work/tool-tests.log" >&2; fail "tool tests"; }
pass "installed tool: $(tail -n 1 "$work/tool-tests.log")"
e2e=$tests_build/tests/e2e/service/e2e_service_library
if [ -x "$e2e" ]; then
    expect_in "$(LD_LIBRARY_PATH="$prefix/lib" ldd "$e2e")" "$prefix/lib/libusbbridge.so.0" \
        "library end-to-end tests load the installed library"
    LD_LIBRARY_PATH="$prefix/lib" "$e2e" >"$work/e2e.log" 2>&1 \
        || { tail -n 40 "$work/e2e.log" >&2; fail "library end-to-end tests"; }
    pass "installed library: $(grep -E '^\[  PASSED  \]' "$work/e2e.log")"
else
    echo "skipped: library end-to-end tests (no $e2e)"
fi

# --- 3. Hosts built three ways, against the installed usbbridged --------------------
start_service "$prefix/sbin/usbbridged"

cmake_quiet -S "$root/tests/consumer" -B "$work/find-package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/find-package" >/dev/null
run_hosts find_package "$work/find-package/consumer_c" "$work/find-package/consumer_cxx"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
mkdir -p "$work/pkg-config"
cc -Wall -Wextra -Werror "$root/tests/consumer/host.c" -o "$work/pkg-config/consumer_c" \
    $(pkg-config --cflags --libs usbbridge) -Wl,-rpath,"$(pkg-config --variable=libdir usbbridge)"
c++ -std=c++17 -Wall -Wextra -Werror "$root/tests/consumer/host.cpp" -o "$work/pkg-config/consumer_cxx" \
    $(pkg-config --cflags --libs usbbridge) -Wl,-rpath,"$(pkg-config --variable=libdir usbbridge)"
expect_in "$(pkg-config --modversion usbbridge)" "0.1.0" "pkg-config version"
run_hosts pkg-config "$work/pkg-config/consumer_c" "$work/pkg-config/consumer_cxx"

# The same build installed into another prefix than it was configured for: its .pc
# file points into that prefix, not the configured one.
cmake --install "$work/build" --prefix "$work/elsewhere" >/dev/null
for variable in includedir libdir; do
    dir=$(PKG_CONFIG_PATH="$work/elsewhere/lib/pkgconfig" pkg-config --variable=$variable usbbridge)
    expect_in "$(realpath "$dir")" "$work/elsewhere/" "the .pc of another prefix: $variable"
done
expect_in "$(PKG_CONFIG_PATH="$work/elsewhere/lib/pkgconfig" pkg-config --cflags usbbridge)" \
    "-I$work/elsewhere/lib/pkgconfig/../../include" "pkg-config --cflags in another prefix"

# A tree configured for /usr (as a package build is) and installed elsewhere: its .pc
# file must point into where it was installed, not at /usr, or pkg-config finds no
# header there or quietly links the system's copy.
cmake_quiet -S "$root" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$work/build" -j "$jobs" >/dev/null
cmake --install "$work/build" --prefix "$work/from-usr" >/dev/null
pc_dir=$(find "$work/from-usr" -name usbbridge.pc -printf '%h\n')
[ -n "$pc_dir" ] || fail "a /usr tree installed elsewhere has no usbbridge.pc"
expect_in "$(realpath "$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=includedir usbbridge)")" \
    "$work/from-usr/" "the .pc of a /usr tree installed elsewhere: includedir"
mkdir -p "$work/from-usr-host"
cc -Wall -Wextra -Werror "$root/tests/consumer/host.c" -o "$work/from-usr-host/consumer_c" \
    $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs usbbridge) \
    -Wl,-rpath,"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir usbbridge)"
expect_in "$(ldd "$work/from-usr-host/consumer_c")" "$work/from-usr/" \
    "a host built through that .pc links the library installed there"
run_hosts "pkg-config of a /usr tree installed elsewhere" "$work/from-usr-host/consumer_c"

cmake_quiet -S "$root/tests/consumer" -B "$work/add-subdirectory" -G Ninja \
    -DUSBBRIDGE_SOURCE_DIR="$root"
cmake --build "$work/add-subdirectory" -j "$jobs" >/dev/null
[ ! -e "$work/add-subdirectory/usbbridge/tests" ] || fail "a subproject build builds the tests"
run_hosts add_subdirectory "$work/add-subdirectory/consumer_c" "$work/add-subdirectory/consumer_cxx"
stop_service

# --- 4. Versions the package does not satisfy, prefixes without it ------------------
bad_configure() {  # bad_configure DIR [cmake options...]: configure must fail; prints why
    local dir=$1; shift
    if cmake -S "$root/tests/consumer" -B "$dir" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF "$@" 2>&1; then
        fail "configure in $dir succeeded"
    fi
}
out=$(bad_configure "$work/too-new" -DCMAKE_PREFIX_PATH="$prefix" -DUSBBRIDGE_REQUIRED_VERSION=1.0)
expect_in "$out" 'Could not find a configuration file for package "usbbridge" that is' \
    "find_package(usbbridge 1.0) refused"
expect_in "$out" "usbbridgeConfig.cmake, version: 0.1.0" "  ... naming the version found"
mkdir -p "$work/empty"
out=$(bad_configure "$work/not-there" -DCMAKE_PREFIX_PATH="$work/empty")
expect_in "$out" 'Could not find a package configuration file provided by "usbbridge"' \
    "find_package in a prefix without usbbridge: not found"
echo "consumer tests passed"
