#!/usr/bin/env bash
# Builds usbbridge.dll and its tests with the mingw-w64 cross toolchain, then runs the
# tests under Wine in a 32-bit Wine prefix made for this run alone.
#
#   tests/windows/run.sh [BUILD_DIR] [cmake options...]
#
# BUILD_DIR defaults to build-windows in the checkout. The exit status is the tests'.
# USBBRIDGE_JOBS sets the parallel jobs (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-windows}
[ $# -gt 0 ] && shift
jobs=${USBBRIDGE_JOBS:-$(nproc)}

for tool in cmake ninja i686-w64-mingw32-g++-posix wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "run.sh: $tool is missing; scripts/install-deps.sh windows installs it" >&2
        exit 2
    fi
done

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" -DUSBBRIDGE_WERROR=ON "$@" \
    >/dev/null
cmake --build "$build" -j "$jobs"

# A new prefix per run: nothing of an earlier run or of the user's own Wine counts.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/usbbridge-wine.XXXXXX")
cleanup() {
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wineserver -w
# One server and one set of Wine's own services for the whole run, rather than new ones
# for each test program. The services start here, with no test's output to hold on to.
wineserver -p
wineboot >/dev/null 2>&1

ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
