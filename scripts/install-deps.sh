#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian/Ubuntu).
#   scripts/install-deps.sh          native build and tests
#   scripts/install-deps.sh tool     only what building the library, the tool and
#                                    usbbridged needs (no tests: scripts/demo.sh)
#   scripts/install-deps.sh windows  also the mingw-w64 cross compilers (i686, x86-64) and
#                                    Wine (32-bit and 64-bit)
set -euo pipefail

# The build without tests: a C++20 compiler, CMake, the JSON writer of the tool, and
# the Python the build looks for.
tool_packages=(cmake ninja-build g++ nlohmann-json3-dev python3)
packages=("${tool_packages[@]}" make pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev binutils util-linux help2man groff-base dpkg-dev file
          python3-pytest python3-setuptools python3-wheel python3-pip
          python3-venv
          tshark                             # reads back the bus captures the tests make
          linux-libc-dev                     # linux/i2c-dev.h, linux/i2c.h for I2C boards
          umockdev libumockdev-dev libglib2.0-dev i2c-tools  # emulated I2C adapters in tests
          python3-smbus2                     # the SMBus peer on an emulated adapter
          clang libclang-rt-14-dev  # clang with libFuzzer for the fuzz targets
          clang-format              # holds every C and C++ file to .clang-format
          iproute2 chromium chromium-driver python3-selenium  # the ui's tests: loopback, a browser
          openssh-server openssh-client vde2 python3-labgrid)  # boards over SSH, labgrid
if [ "${1:-}" = tool ]; then
    packages=("${tool_packages[@]}")
elif [ "${1:-}" = windows ]; then
    # The win32 thread model builds the project; the posix one builds a test host.
    packages+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 g++-mingw-w64-i686-win32
               g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
               mingw-w64 wine wine32 wine64 llvm lld unzip)
fi

missing=()
for p in "${packages[@]}"; do
    case "$p" in
        wine32) q="wine32:i386" ;;
        *) q="$p" ;;
    esac
    dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    SUDO=sudo
fi
if printf '%s\n' "${missing[@]}" | grep -qx wine32; then
    dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
