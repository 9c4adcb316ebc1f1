#!/usr/bin/env bash
# A 65535-byte _DebugRead under Wine through the 32-bit and the 64-bit usbbridge.dll,
# side by side in one 64-bit prefix with the 64-bit simulated driver (where 32-bit and
# 64-bit programs both run): each program prints the median of ROUNDS reads; the two
# alternate for three passes, and the ratio x64 / x86 of each pass is shown.
#
#   tests/windows/bench.sh [ROUNDS] [X86_BUILD_DIR] [X64_BUILD_DIR]
#
# The build folders default to build/windows and build/windows-x64 (as tests/windows/run.sh
# makes them); they are built here first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-20}
x86=${2:-$root/build/windows}
x64=${3:-$root/build/windows-x64}
for dir in "$x86" "$x64"; do
    [ -f "$dir/CMakeCache.txt" ] || { echo "bench.sh: $dir is not configured (run tests/windows/run.sh first)" >&2; exit 2; }
    cmake --build "$dir" -j "${USBBRIDGE_JOBS:-$(nproc)}" --target bench_debug_read usbbridgesim_driver usbbridge-sim >/dev/null
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/usbbridge-bench.XXXXXX")
cleanup() {
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT
"$root/service/windows/make-prefix.sh" --arch x64 --boards 1 --serve 60 --build "$x64" "$prefix" >/dev/null
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

echo "arch rounds median_us min_us max_us"
for pass in 1 2 3; do
    a=$(wine "$x86/tests/windows/bench_debug_read.exe" "$rounds" </dev/null 2>/dev/null)
    b=$(wine "$x64/tests/windows/bench_debug_read.exe" "$rounds" </dev/null 2>/dev/null)
    echo "$a"
    echo "$b"
    awk -v a="$a" -v b="$b" -v p="$pass" 'BEGIN { split(a, x); split(b, y);
        printf "pass %d: x64 / x86 = %.3f\n", p, y[3] / x[3] }'
done
