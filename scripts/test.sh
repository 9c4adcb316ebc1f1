#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then builds and tests
#   1. the Linux build (unit, end-to-end, tool tests),
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the same tests under ThreadSanitizer,
#   4. every fuzz target for $USBBRIDGE_FUZZ_SECONDS (default 60) seconds, built with
#      clang (scripts/fuzz.sh; a finding fails the run),
#   5. an install used from outside the tree (find_package, pkg-config, add_subdirectory),
#   6. the Debian packages: built, installed, used, removed,
#   7. the 32-bit and the 64-bit Windows DLL and tool, cross-built with mingw-w64, under
#      Wine in a prefix of each architecture, and the SDK of both.
# Steps 1 to 3 include the stress run (ctest stress.*) and each fuzz corpus replayed.
# Build folders go under build/ (or $USBBRIDGE_BUILD). Set USBBRIDGE_SKIP_WINDOWS=1 to
# leave out step 7.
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

step "Unit and end-to-end tests under ThreadSanitizer"
build "$out/tsan" -DUSBBRIDGE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$out/tsan" -j "$jobs" --output-on-failure --timeout 300

step "Fuzz targets, ${USBBRIDGE_FUZZ_SECONDS:-60} s each"
scripts/fuzz.sh "${USBBRIDGE_FUZZ_SECONDS:-60}"

step "Installed into a prefix and used from outside the tree"
tests/consumer/run.sh "$out/consumer" "$out/linux"

step "Debian packages: built, installed, used, removed"
if [ "$(id -u)" -eq 0 ]; then
    tests/consumer/packages.sh "$out/packages"
else
    sudo tests/consumer/packages.sh "$out/packages"
fi

if [ "${USBBRIDGE_SKIP_WINDOWS:-0}" != 1 ]; then
    # The Windows tool's bad input is held against the Linux tool's messages.
    export USBBRIDGE_LINUX_TOOL=$out/linux/tools/usbbridge
    step "Windows DLL and tool under Wine, x86"
    tests/windows/run.sh x86 "$out/windows"
    step "Windows DLL and tool under Wine, x64"
    tests/windows/run.sh x64 "$out/windows-x64"
    step "Windows SDK: import libraries, version resource, hosts under Wine, x86"
    tests/consumer/windows/run.sh "$out/windows"
    step "Windows SDK: import libraries, version resource, hosts under Wine, x64"
    tests/consumer/windows/run.sh "$out/windows-x64"
    step "Windows SDK of both architectures"
    zip=$(packaging/windows/make-sdk.sh -o "$out/sdk" "$out/windows" "$out/windows-x64")
    listing=$(unzip -Z1 "$zip")
    for arch in x86 x64; do
        for f in bin/$arch/usbbridge.dll bin/$arch/usbbridge.exe lib/$arch/usbbridge.lib \
                 lib/$arch/libusbbridge.dll.a lib/$arch/usbbridge.def; do
            grep -qx "usbbridge-[0-9.]*-windows-sdk/$f" <<<"$listing" \
                || { echo "SDK: $f is missing from $zip" >&2; exit 1; }
        done
    done
    echo "ok: $zip holds bin/ and lib/ of x86 and x64"
fi

step "All tests passed"
