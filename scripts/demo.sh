#!/usr/bin/env bash
# The main job on a simulated board, with no hardware: installs and builds only what
# the tool needs (no test toolchain), keeps a simulated board running in the
# background ('usbbridge --simulate serve', under a service prefix of the demo's own,
# beside any installed usbbridged), and runs the usbbridge tool against it one step at
# a time: list and scan, a page-aware write to each EEPROM and its read-back with the
# transaction log on, a dump, a register; then shows the log, decoded. Leaves nothing
# behind (the board and the log go at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${USBBRIDGE_BUILD:-$root/build}/demo

scripts/install-deps.sh tool
cmake -S "$root" -B "$out" -G Ninja -DUSBBRIDGE_BUILD_TESTS=OFF -DUSBBRIDGE_BUILD_BENCHMARKS=OFF \
    >/dev/null
cmake --build "$out" --target usbbridge_tool -j "$(nproc)" >/dev/null

tool=$out/tools/usbbridge
log=$(mktemp "${TMPDIR:-/tmp}/usbbridge-demo.XXXXXX.log")
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -f "$log"
}
trap cleanup EXIT

# One simulated board for the whole demo: a 24c02 at 0x50, a 24c256 at 0x54, a
# register file at 0x20, an ISP target at 0x60.
export USBBRIDGE_NAMESPACE=@usbbridge-demo-$$
"$tool" --namespace "$USBBRIDGE_NAMESPACE" --simulate serve >/dev/null &
server=$!
for _ in $(seq 100); do "$tool" list >/dev/null 2>&1 && break; sleep 0.05; done

# Shows a step's comment and its command line (quoted as a shell would take it), then runs it.
step() {
    local arg
    printf '\n# %s\n$ usbbridge' "$1"
    for arg in "${@:2}"; do
        if [[ $arg =~ ^[A-Za-z0-9_./:=,@+-]+$ ]]; then printf ' %s' "$arg"; else printf " '%s'" "$arg"; fi
    done
    printf '\n'
    "$tool" "${@:2}"
}

step "the boards the service has" list
step "the addresses that answer on board 0's bus" scan
step "14 bytes to the 24c02: two 8-byte pages, each write cycle waited out, read back" \
    --yes write 0x50 0x10 --part 24c02 --text "usbbridge demo" --verify --log "$log"
step "read them again, with the transaction log on" read 0x50 0x10 14 --log "$log"
step "the whole 24c02 as a table" dump 0x50
step "8 bytes across a 64-byte page boundary of the 24c256 (two-byte sub-address)" \
    --yes write 0x54 0x0ffc --part 24c256 --hex "00 11 22 33 44 55 66 77" --verify
step "read them back" read -2 0x54 0x0ffc 8
step "one register of the register file" get 0x20 0x05

step "the transaction log, decoded: one frame per page, the polls while a page was written" \
    log "$log"
