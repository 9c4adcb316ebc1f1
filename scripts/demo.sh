#!/usr/bin/env bash
# The main job on a simulated board, with no hardware: builds what is needed, then
# runs the usbbridge tool with the simulated driver service inside its process:
# scan the bus, write a block to the EEPROM at 0x50, read it back, dump the EEPROM,
# read a register, all with the transaction log on; then shows the log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${USBBRIDGE_BUILD:-$root/build}/linux

scripts/install-deps.sh
cmake -S "$root" -B "$out" -G Ninja >/dev/null
cmake --build "$out" --target usbbridge_tool -j "$(nproc)" >/dev/null

tool=$out/tools/usbbridge
log=$(mktemp "${TMPDIR:-/tmp}/usbbridge-demo.XXXXXX.log")
run() { printf '\n$ %s\n' "usbbridge $*"; "$tool" "$@"; }

# One process, one simulated board: the steps joined by '+' share it. The log is on
# for the write and the read-back.
run --simulate \
    scan \
    + write 0x50 0x10 --text "usbbridge demo" --log "$log" \
    + read 0x50 0x10 14 --log "$log" \
    + dump 0x50 \
    + write 0x54 0x0ffc --addr16 --hex "00 11 22 33 44 55 66 77" \
    + read 0x54 0x0ffc 8 --addr16 \
    + get 0x20 0x05

printf "\n$ cat %s   # the read-back is polled while the EEPROM finishes its write cycle\n" "$log"
cat "$log"
echo
