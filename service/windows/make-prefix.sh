#!/usr/bin/env bash
# Makes a fresh Wine prefix with the simulated bridge driver installed and N simulated
# boards present, so that Windows programs using usbbridge.dll find boards.
#
#   service/windows/make-prefix.sh [--arch x86|x64] [--boards N] [--build DIR]
#                                  [--driver FILE] [--installer FILE] [--serve SECONDS] PREFIX
#
#   --arch x86|x64   a 32-bit prefix with the 32-bit driver (default), or a 64-bit prefix
#                    with the 64-bit driver, where 32-bit and 64-bit programs both run
#   --boards N       boards to install, 1 to 16 (default 1)
#   --build DIR      the mingw-w64 build folder of that architecture, holding
#                    service/windows/usbbridgesim.sys and usbbridge-sim.exe
#                    (default: build/windows, or build/windows-x64 for x64, in the
#                    checkout)
#   --driver FILE    the driver, instead of the one in the build folder
#   --installer FILE the installer, instead of the one in the build folder
#   --serve SECONDS  leave the prefix's Wine server running until SECONDS after its
#                    last program ends (the driver's state lives as long as the server)
#
# PREFIX must not exist, be empty, or be a prefix this script made earlier (it is then
# made afresh). Then: WINEPREFIX=PREFIX wine your-program.exe
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
arch=x86
boards=1
build=
driver=
installer=
serve=
prefix=

usage() {
    sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case $1 in
        --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
        --boards) [ $# -ge 2 ] || usage; boards=$2; shift 2 ;;
        --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
        --driver) [ $# -ge 2 ] || usage; driver=$2; shift 2 ;;
        --installer) [ $# -ge 2 ] || usage; installer=$2; shift 2 ;;
        --serve) [ $# -ge 2 ] || usage; serve=$2; shift 2 ;;
        -h|--help) usage ;;
        -*) echo "make-prefix.sh: unknown option $1" >&2; usage ;;
        *) [ -z "$prefix" ] || usage; prefix=$1; shift ;;
    esac
done
[ -n "$prefix" ] || usage
case $arch in
    x86) winearch=win32 build=${build:-$root/build/windows} ;;
    x64) winearch=win64 build=${build:-$root/build/windows-x64} ;;
    *) echo "make-prefix.sh: --arch is x86 or x64, not $arch" >&2; usage ;;
esac
case $boards in ''|*[!0-9]*) usage ;; esac
[ "$boards" -ge 1 ] && [ "$boards" -le 16 ] || usage
case $serve in *[!0-9]*) usage ;; esac
driver=${driver:-$build/service/windows/usbbridgesim.sys}
installer=${installer:-$build/service/windows/usbbridge-sim.exe}

for file in "$driver" "$installer"; do
    if [ ! -f "$file" ]; then
        echo "make-prefix.sh: $file is missing; build the mingw-w64 build folder first" >&2
        exit 1
    fi
done
# A driver or installer of the other architecture would fail late and obscurely.
if command -v file >/dev/null; then
    case $arch in x86) want='PE32 ' ;; x64) want='PE32+ ' ;; esac
    for file in "$driver" "$installer"; do
        if ! file -b "$file" | grep -q "^$want"; then
            echo "make-prefix.sh: $file is not built for $arch: $(file -b "$file")" >&2
            exit 1
        fi
    done
fi
for tool in wine wineboot wineserver realpath; do
    if ! command -v "$tool" >/dev/null; then
        echo "make-prefix.sh: $tool is missing; scripts/install-deps.sh windows installs it" >&2
        exit 1
    fi
done

# Only a prefix of our own is ever removed.
marker=.usbbridge-sim-prefix
if [ -e "$prefix" ]; then
    if [ -f "$prefix/$marker" ]; then
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
        rm -rf "$prefix"
    elif [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
        echo "make-prefix.sh: $prefix exists and is not a prefix made by this script" >&2
        exit 1
    fi
fi
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
touch "$prefix/$marker"

export WINEPREFIX=$prefix WINEARCH=$winearch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The driver is installed in a new server session after the prefix is made: in the
# session that made it the service start times out.
wineboot -i >/dev/null 2>&1
wineserver -w
# Wine's own processes (its server, services.exe, the driver's host) outlive the
# programs that start them: they get no standard stream of this script, which a caller
# such as ctest may be waiting on.
[ -z "$serve" ] || wineserver -p"$serve" </dev/null >/dev/null 2>&1
log=$prefix/install.log
status=0
# Wine's drive Z: is the root of the file system (no winepath here: it would start
# Wine's processes with this script's output as theirs).
driver_path=Z:$(realpath "$driver" | tr / '\\')
# Started again if Wine could not start it at all (see the wrapper).
"$root/tests/windows/wine-start.sh" wine "$installer" install "$driver_path" "$boards" \
    </dev/null >"$log" 2>&1 || status=$?
grep -v -e '^fixme:' -e '^err:' -e '^wine:' "$log" || true
exit $status
