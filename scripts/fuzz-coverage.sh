#!/usr/bin/env bash
# Line coverage of each fuzz target over the code it aims at: builds the corpus replay
# programs with clang's source-based coverage into $USBBRIDGE_BUILD/cov (default
# build/cov), replays each target's working corpus (build/fuzz/corpus/TARGET, grown by
# scripts/fuzz.sh) and its seeds, and prints one line per target with the lines of its
# files that ran; -v also prints llvm-cov's table per file.
#
#   scripts/fuzz-coverage.sh [-v] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
verbose=0
case "${1:-}" in
-v) verbose=1; shift ;;
-h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
build=${USBBRIDGE_BUILD:-$root/build}
out=$build/cov
corpora=$build/fuzz/corpus

# The files each target is written to reach.
declare -A files=(
    [core]="library/bridge.cpp protocol/chunked_transfer.cpp protocol/register_read.cpp protocol/register_write.cpp protocol/settings.cpp log/transaction_log.cpp log/record_writer.h device/discovery.cpp device/raw.cpp device/control.cpp"
    [firmware]="service/firmware/firmware.cpp service/boards/sim/bus.cpp service/boards/sim/targets.cpp service/boards/sim/config.cpp"
    [service]="service/server.cpp service/admin.cpp service/boards/sim_board.cpp service/boards/firmware_board.cpp"
    [client]="device/linux/service_board.cpp device/linux/service_connection.cpp device/linux/service_discovery.cpp device/linux/linux_platform.cpp"
    [log_reader]="tools/log_reader.cpp log/transaction_log.cpp"
    [number]="text/number.h text/number_text.h"
    [devices]="service/board_config.cpp service/boards/sim/config.cpp"
    [admin]="service/admin.cpp"
    [log_printer]="tools/log_printer.cpp text/shown_text.h"
    [refusals]="service/diagnostics.cpp"
    [tool_options]="tools/cli.cpp"
    [service_options]="service/command_line.cpp"
    [log_file]="device/linux/log_file.cpp"
    [ui_http]="tools/ui/http.cpp"
    [clock]="service/boards/sim/bus.cpp service/boards/sim/targets.cpp"
    [admin_i2c]="service/boards/i2c/node.cpp service/boards/i2c/adapter.cpp service/boards/i2c/i2c_board.cpp service/admin.cpp service/board_config.cpp"
    [log_pcap]="tools/log_pcap_writer.cpp tools/log_reader.cpp service/capture/pcapng.cpp"
    [remote_stream]="tools/remote_stream.cpp"
)
targets=("$@")
all=(core firmware service client log_reader number devices admin log_printer refusals
    tool_options service_options log_file ui_http clock admin_i2c log_pcap remote_stream)
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
    if [ -z "${files[$t]:-}" ]; then
        printf 'fuzz-coverage: no target %q; targets: %s\n' "$t" "${all[*]}" >&2
        exit 2
    fi
done

profdata=${LLVM_PROFDATA:-$(command -v llvm-profdata || ls /usr/bin/llvm-profdata-* | sort -V | tail -1)}
cov=${LLVM_COV:-$(command -v llvm-cov || ls /usr/bin/llvm-cov-* | sort -V | tail -1)}
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$out" -j "${USBBRIDGE_JOBS:-$(nproc)}" \
    --target $(printf 'fuzz_replay_%s ' "${targets[@]}") >/dev/null

# The client target takes the fixed service address: in a namespace of its own as root.
wrap=()
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then wrap=(unshare -n); fi

mkdir -p "$out/profiles"
for t in "${targets[@]}"; do
    program=$out/tests/fuzz/fuzz_replay_$t
    raw=$out/profiles/$t.profraw
    rm -f "$raw"
    dirs=("$root/tests/fuzz/corpus/$t")
    [ -d "$corpora/$t" ] && dirs+=("$corpora/$t")
    LLVM_PROFILE_FILE=$raw "${wrap[@]}" "$program" "${dirs[@]}" >/dev/null 2>&1
    "$profdata" merge -o "$out/profiles/$t.profdata" "$raw"
    paths=()
    for f in ${files[$t]}; do paths+=("$root/$f"); done
    report=$("$cov" report "$program" -instr-profile="$out/profiles/$t.profdata" "${paths[@]}")
    [ $verbose = 1 ] && echo "$report"
    inputs=$(find "${dirs[@]}" -type f | wc -l)
    # TOTAL's columns: regions, missed, cover, functions, missed, executed, lines, missed, cover.
    awk -v t="$t" -v n="$inputs" -v f="${files[$t]}" '/^TOTAL/ {
        printf "coverage %-15s %6s of lines (%d inputs): %s\n", t, $10, n, f }' <<<"$report"
done
