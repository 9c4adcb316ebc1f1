#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for SECONDS (default 60), several side
# by side, on a working copy of its seed corpus in tests/fuzz/corpus/.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]     targets: core firmware service client log_reader
#                                             number devices admin log_printer refusals
#                                             tool_options service_options log_file
#                                             ui_http clock admin_i2c log_pcap
#                                             remote_stream
#
# Fails when any target finds a crash, a leak, a hang or a broken rule; the input that
# did it is kept as build/fuzz/findings/TARGET/crash-... (docs/fuzzing.md says how it
# becomes a regression test). Build folder: $USBBRIDGE_BUILD/fuzz (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${USBBRIDGE_BUILD:-$root/build}/fuzz
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(core firmware service client log_reader number devices admin
    log_printer refusals tool_options service_options log_file ui_http clock admin_i2c
    log_pcap remote_stream)
jobs=${USBBRIDGE_JOBS:-$(nproc)}

cc=${CC:-$(command -v clang || command -v clang-14)}
cxx=${CXX:-$(command -v clang++ || command -v clang++-14)}
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSBBRIDGE_FUZZ=ON >/dev/null
cmake --build "$out" -j "$jobs" --target usbbridge_fuzzers

# The client target takes the fixed service address: as root, in a network namespace
# of its own, so that it meets no service running here.
wrap=()
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then wrap=(unshare -n); fi

run() {  # run TARGET: one fuzzing run, its output in $out/logs/TARGET.log
    local t=$1 work=$out/corpus/$1 findings=$out/findings/$1
    mkdir -p "$work" "$findings"
    "${wrap[@]}" "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work" "$root/tests/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
}

mkdir -p "$out/logs"
declare -A pids=()
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run "$t" &
    pids[$t]=$!
done
failed=0
for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then
        status=ok
    else
        status=FAILED
        failed=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -1)
    printf 'fuzz %-10s %-6s %s runs in %ss\n' "$t" "$status" "${runs:-?}" "$seconds"
    if [ $status = FAILED ]; then
        grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$out/logs/$t.log" | head -20 || true
    fi
done
exit $failed
