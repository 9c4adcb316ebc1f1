#!/bin/sh
# Compiler launcher of usbbridge.dll's targets: runs the command CMake gives with the
# win32 thread model's compiler driver of the same triple in place of the posix one.
#   mingw-w64-win32-model.sh COMPILER ARGS...
compiler=$1
shift
case $compiler in
    *-posix) exec "${compiler%-posix}-win32" "$@" ;;
    *-win32) exec "$compiler" "$@" ;;
esac
echo "mingw-w64-win32-model.sh: $compiler is no -posix or -win32 mingw-w64 driver" >&2
exit 2
