#!/usr/bin/env bash
# Zips one or more mingw-w64 builds of usbbridge.dll into one SDK,
# usbbridge-<version>-windows-sdk.zip: include/, doc/, and bin/<arch>, lib/<arch> for
# each build (x86 from cmake/mingw-w64-i686.cmake, x64 from the x86_64 toolchain).
#
#   packaging/windows/make-sdk.sh [-o OUT_DIR] BUILD_DIR [BUILD_DIR...]
#
# Each BUILD_DIR is a configured build folder; it is built first. The zip goes to
# OUT_DIR (default: the first BUILD_DIR); its path is printed.
set -euo pipefail
out=
if [ "${1:-}" = -o ]; then out=$2; shift 2; fi
[ $# -ge 1 ] || { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
out=$(realpath -m "${out:-$1}")
projects=""
for build in "$@"; do
    build=$(realpath "$build")
    [ -f "$build/CPackConfig.cmake" ] || { echo "make-sdk.sh: $build is not a configured build" >&2; exit 2; }
    cmake --build "$build" -j "${USBBRIDGE_JOBS:-$(nproc)}" >/dev/null
    projects+="${projects:+;}$build;usbbridge;ALL;/"
done
mkdir -p "$out"
cpack --config "$(realpath "$1")/CPackConfig.cmake" -G ZIP -B "$out" \
    -D CPACK_INSTALL_CMAKE_PROJECTS="$projects" >"$out/cpack-sdk.log" 2>&1 \
    || { cat "$out/cpack-sdk.log" >&2; exit 1; }
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$out/cpack-sdk.log"
