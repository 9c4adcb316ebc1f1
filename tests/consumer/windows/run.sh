#!/usr/bin/env bash
# The Windows SDK from outside the tree: makes the SDK zip of a mingw-w64 build,
# unpacks it, and with nothing but the SDK
#   - links the C and C++ hosts with mingw-w64 against libusbbridge.dll.a, by hand
#     and through the SDK's CMake package (and a host with clang-cl through it, which
#     must get usbbridge.lib),
#   - compiles a host for the MSVC ABI with clang (as Visual C++ 2008, which lacks
#     <stdint.h>, and as a current one) and links it with lld-link (on x86 under its
#     default /SAFESEH) against usbbridge.lib,
#   - runs them under Wine against the simulated bridge driver, and reads the DLL's
#     version resource back with GetFileVersionInfo.
#
#   tests/consumer/windows/run.sh [BUILD_DIR [WORK_DIR]]
#
# BUILD_DIR (default build/windows) is a full build with cmake/mingw-w64-i686.cmake or
# cmake/mingw-w64-x86_64.cmake (tests/windows/run.sh makes one): the SDK, the hosts and
# the Wine prefix are of that architecture. WORK_DIR (default BUILD_DIR/consumer) is
# made afresh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
here=$root/tests/consumer/windows
. "$root/tests/consumer/common.sh"
build=$(realpath "${1:-$root/build/windows}")
work=$(realpath -m "${2:-$build/consumer}")
version=$(sed -n 's/^#define USBBRIDGE_VERSION_STRING "\(.*\)"$/\1/p' "$build/generated/usbbridge_version.h")
# The architecture is the built DLL's.
[ -f "$build/library/usbbridge.dll" ] || fail "$build holds no library/usbbridge.dll"
case $(x86_64-w64-mingw32-objdump -f "$build/library/usbbridge.dll") in
    *"file format pei-i386"*)
        arch=x86 triple=i686-w64-mingw32 dlltool_machine=i386 winearch=win32 safeseh=/safeseh ;;
    *"file format pei-x86-64"*)
        arch=x64 triple=x86_64-w64-mingw32 dlltool_machine=i386:x86-64 winearch=win64 safeseh= ;;
    *) fail "$build/library/usbbridge.dll is no x86 or x64 DLL" ;;
esac
toolchain=$root/cmake/mingw-w64-${triple%%-*}.cmake
rm -rf "$work"
mkdir -p "$work/run"

# --- The SDK ---------------------------------------------------------------------------
zip=$("$root/packaging/windows/make-sdk.sh" -o "$work" "$build")
[ "$(basename "$zip")" = "usbbridge-$version-windows-sdk.zip" ] || fail "SDK name $zip"
unzip -q "$zip" -d "$work"
sdk=$work/usbbridge-$version-windows-sdk
for f in README.txt include/usbbridge.h bin/$arch/usbbridge.dll bin/$arch/usbbridge.dll.debug \
         bin/$arch/usbbridge.exe lib/$arch/libusbbridge.dll.a lib/$arch/usbbridge.lib \
         lib/$arch/usbbridge.def doc/README.md doc/LICENSE; do
    [ -f "$sdk/$f" ] || fail "SDK lacks $f"
done
grep -q "^usbbridge $version for Windows" "$sdk/README.txt" || fail "README.txt names no version"
pass "$(basename "$zip"): README.txt, include/, bin/$arch, lib/$arch, doc/"
sections=$($triple-objdump -h "$sdk/bin/$arch/usbbridge.dll")
if printf '%s' "$sections" | grep -q '\.debug_'; then fail "usbbridge.dll is not stripped"; fi
expect_in "$sections" ".gnu_debuglink" "usbbridge.dll stripped, with a debug link"
expect_in "$($triple-objdump -h "$sdk/bin/$arch/usbbridge.dll.debug")" ".debug_info" \
    "usbbridge.dll.debug holds the debug information"

# --- Hosts built from the SDK alone -----------------------------------------------------
inc=(-I"$sdk/include")
$triple-gcc-posix -Wall -Wextra -Werror "${inc[@]}" "$root/tests/consumer/host.c" \
    "$sdk/lib/$arch/libusbbridge.dll.a" -o "$work/run/mingw_c.exe"
$triple-g++-posix -std=c++17 -Wall -Wextra -Werror -static "${inc[@]}" \
    "$root/tests/consumer/host.cpp" "$sdk/lib/$arch/libusbbridge.dll.a" -o "$work/run/mingw_cxx.exe"
$triple-gcc-posix -Wall -Wextra -Werror "${inc[@]}" "$here/version_host.c" \
    -lversion -o "$work/run/version_host.exe"
pass "mingw-w64 hosts linked against libusbbridge.dll.a"
cmake -S "$root/tests/consumer" -B "$work/find-package" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_EXE_LINKER_FLAGS=-static \
    -Dusbbridge_DIR="$sdk/lib/$arch/cmake/usbbridge" >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log" >&2; fail "find_package in the SDK"; }
cmake --build "$work/find-package" >/dev/null
cp "$work/find-package/consumer_c.exe" "$work/run/cmake_c.exe"
cp "$work/find-package/consumer_cxx.exe" "$work/run/cmake_cxx.exe"
pass "mingw-w64 hosts built with find_package(usbbridge) from the SDK"

msvc=(clang --target=${triple%%-*}-pc-windows-msvc -ffreestanding -fno-builtin -Wall -Wextra -Werror "${inc[@]}")
"${msvc[@]}" -fsyntax-only "$here/msvc_host.c"
"${msvc[@]}" -fsyntax-only -x c++ "$here/msvc_host.c"
"${msvc[@]}" -fms-compatibility-version=15.00 -fsyntax-only -x c++ "$here/msvc_host.c"
"${msvc[@]}" -fms-compatibility-version=15.00 -O1 -c "$here/msvc_host.c" -o "$work/msvc_host.obj"
# Whole, then searched: grep -q on a pipe may end it early, and pipefail takes clang's
# SIGPIPE for a failure.
preprocessed=$("${msvc[@]}" -fms-compatibility-version=15.00 -E "$here/msvc_host.c")
grep -q 'typedef signed __int32 int32_t;' <<<"$preprocessed" \
    || fail "the header does not define its own int32_t for Visual C++ 2008"
pass "header compiles as C and C++ for Visual C++ 2008 (own fixed-width types) and a current one"
# x64 has no @N decoration on the stdcall names.
if [ "$arch" = x86 ]; then cp "$here/kernel32.def" "$work/kernel32.def"; else
    sed 's/@[0-9]*$//' "$here/kernel32.def" >"$work/kernel32.def"; fi
llvm-dlltool -m "$dlltool_machine" -k -d "$work/kernel32.def" -l "$work/kernel32.lib"
lld-link /nologo $safeseh /nodefaultlib /subsystem:console /entry:HostMain \
    /out:"$work/run/msvc_host.exe" "$work/msvc_host.obj" "$sdk/lib/$arch/usbbridge.lib" \
    "$work/kernel32.lib"
pass "lld-link ${safeseh:+$safeseh }links against usbbridge.lib"
# clang is clang-cl when called by that name (Debian ships the name apart, in clang-tools).
mkdir -p "$work/bin"
ln -s "$(readlink -f "$(command -v clang)")" "$work/bin/clang-cl"
PATH=$work/bin:$PATH cmake -S "$here/msvc-cmake" -B "$work/msvc-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/clang-cl.cmake" -DUSBBRIDGE_ARCH=$arch \
    -Dusbbridge_DIR="$sdk/lib/$arch/cmake/usbbridge" -DKERNEL32_LIB="$work/kernel32.lib" \
    >"$work/cmake-msvc.log" 2>&1 || { cat "$work/cmake-msvc.log" >&2; fail "find_package with clang-cl"; }
cmake --build "$work/msvc-cmake" >"$work/build-msvc.log" 2>&1 \
    || { cat "$work/build-msvc.log" >&2; fail "clang-cl host through the SDK's CMake package"; }
cp "$work/msvc-cmake/msvc_host.exe" "$work/run/cmake_msvc_host.exe"
pass "clang-cl and lld-link ${safeseh:+$safeseh }host built with find_package(usbbridge) from the SDK"

# --- Under Wine, against the simulated driver --------------------------------------------
cp "$sdk/bin/$arch/usbbridge.dll" "$sdk/bin/$arch/usbbridge.exe" "$work/run/"
"$root/service/windows/make-prefix.sh" --arch $arch --boards 1 --build "$build" "$work/wine-prefix" >/dev/null
export WINEPREFIX=$work/wine-prefix WINEARCH=$winearch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Every program started again if Wine could not start it at all (see the wrapper).
wine_start() { "$root/tests/windows/wine-start.sh" wine "$@"; }
wine_start "$build/service/windows/usbbridge-sim.exe" wait 1 >/dev/null 2>&1
cd "$work/run"
for host in mingw_c mingw_cxx cmake_c cmake_cxx msvc_host cmake_msvc_host; do
    out=$(wine_start "./$host.exe" 2>&1 | tr -d '\r') || fail "$host: $out"
    expect_in "$out" "round trip ok" "under Wine: $host"
done
out=$(wine_start ./usbbridge.exe --version 2>&1 | tr -d '\r')
[ "$out" = "usbbridge $version" ] || fail "usbbridge.exe --version: $out"
out=$(wine_start ./usbbridge.exe --yes write 0x50 0x30 0x5a + get 0x50 0x30 2>&1 | tr -d '\r') \
    || fail "usbbridge.exe: $out"
expect_in "$out" "0x5a" "under Wine: the SDK's usbbridge.exe writes and reads a register"
expected="Fixed=${version}.0
FileVersion=$version
ProductVersion=$version
ProductName=usbbridge
FileDescription=usbbridge host library for USB debug-bridge boards
OriginalFilename=usbbridge.dll
LegalCopyright=Copyright (c) the usbbridge authors, MIT License
GetInstanceCount=0"
out=$(wine_start ./version_host.exe 2>&1 | tr -d '\r')
[ "$out" = "$expected" ] || { printf '%s\n' "$out" >&2; fail "version resource"; }
pass "version resource read back with GetFileVersionInfo: $version"
out=$(wine_start ./version_host.exe usbbridge.exe 2>&1 | tr -d '\r')
expected="Fixed=${version}.0
FileVersion=$version
ProductVersion=$version
ProductName=usbbridge
FileDescription=usbbridge tool for USB debug-bridge boards
OriginalFilename=usbbridge.exe
LegalCopyright=Copyright (c) the usbbridge authors, MIT License"
[ "$out" = "$expected" ] || { printf '%s\n' "$out" >&2; fail "usbbridge.exe's version resource"; }
pass "usbbridge.exe's version resource: $version"
echo "Windows SDK tests passed"
