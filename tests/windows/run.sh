#!/usr/bin/env bash
# Builds usbbridge.dll and its tests with the mingw-w64 cross toolchain of one
# architecture, then runs the tests under Wine in a Wine prefix of that architecture
# made for this run alone.
#
#   tests/windows/run.sh [x86|x64] [BUILD_DIR] [cmake options...]
#
# x86 (the default) is the 32-bit DLL in a 32-bit prefix, x64 the 64-bit DLL in a 64-bit
# prefix. BUILD_DIR defaults to build/windows (x86) or build/windows-x64 in the
# checkout. The exit status is the tests'. USBBRIDGE_JOBS sets the parallel jobs
# (default: the number of processors); USBBRIDGE_CTEST_ARGS adds ctest options, for
# instance "-R windows.sim.Polling -V".
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=x86
case ${1:-} in
    x86|x64) arch=$1; shift ;;
esac
case $arch in
    x86) triple=i686-w64-mingw32 toolchain=mingw-w64-i686 winearch=win32 default=build/windows ;;
    x64) triple=x86_64-w64-mingw32 toolchain=mingw-w64-x86_64 winearch=win64 default=build/windows-x64 ;;
esac
build=${1:-$root/$default}
[ $# -gt 0 ] && shift
jobs=${USBBRIDGE_JOBS:-$(nproc)}

for tool in cmake ninja $triple-g++-posix $triple-g++-win32 wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "run.sh: $tool is missing; scripts/install-deps.sh windows installs it" >&2
        exit 2
    fi
done
# Debian's wine runs 64-bit programs with the wine64 loader, which is not on PATH.
if [ "$arch" = x64 ] && ! command -v wine64 >/dev/null && [ ! -x /usr/lib/wine/wine64 ]; then
    echo "run.sh: wine64 is missing; scripts/install-deps.sh windows installs it" >&2
    exit 2
fi

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" -DUSBBRIDGE_WERROR=ON "$@" \
    >/dev/null
cmake --build "$build" -j "$jobs"

# A new prefix per run: nothing of an earlier run or of the user's own Wine counts.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/usbbridge-wine.XXXXXX")
cleanup() {
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEARCH=$winearch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wineserver -w
# One server and one set of Wine's own services for the whole run, rather than new ones
# for each test program. The services start here, with no test's output to hold on to.
wineserver -p
wineboot >/dev/null 2>&1

ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 ${USBBRIDGE_CTEST_ARGS:-}
