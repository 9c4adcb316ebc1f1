#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then builds and tests
#   1. the Linux build (unit, end-to-end, tool tests),
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the unit tests under ThreadSanitizer,
#   4. every fuzz target for $USBBRIDGE_FUZZ_SECONDS (default 60) seconds, built with
#      clang (scripts/fuzz.sh; a finding fails the run),
#   5. the 32-bit Windows DLL, cross-built with mingw-w64, under Wine.
# Steps 1 and 2 include the stress run (ctest stress.*) and each fuzz corpus replayed.
# Build folders go under build/ (or $USBBRIDGE_BUILD). Set USBBRIDGE_SKIP_WINDOWS=1 to
# leave out step 5.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${USBBRIDGE_BUILD:-$root/build}
jobs=${USBBRIDGE_JOBS:-$(nproc)}

if [ "${USBBRIDGE_SKIP_WINDOWS:-0}" = 1 ]; then
    scripts/install-deps.sh
else
    scripts/install-deps.sh windows
fi

step() { printf '\n=== %s\n' "$*"; }

build() {  # build DIR [cmake options...]
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja -DUSBBRIDGE_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

step "Linux build and tests"
build "$out/linux"
ctest --test-dir "$out/linux" -j "$jobs" --output-on-failure --timeout 300

step "Unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build "$out/asan" -DUSBBRIDGE_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir "$out/asan" -j "$jobs" --output-on-failure --timeout 300

step "Unit tests under ThreadSanitizer"
build "$out/tsan" -DUSBBRIDGE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$out/tsan" -L unit -j "$jobs" --output-on-failure --timeout 300

step "Fuzz targets, ${USBBRIDGE_FUZZ_SECONDS:-60} s each"
scripts/fuzz.sh "${USBBRIDGE_FUZZ_SECONDS:-60}"

if [ "${USBBRIDGE_SKIP_WINDOWS:-0}" != 1 ]; then
    step "Windows DLL under Wine"
    tests/windows/run.sh "$out/windows"
fi

step "All tests passed"
