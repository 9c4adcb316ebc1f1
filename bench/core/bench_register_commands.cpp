// Library CPU time per chunk of the longest register read and write, against a
// platform that answers at once, next to one memcpy of a 512-byte chunk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "instant_platform.h"
#include "library/bridge.h"

namespace {

using usbbridge::CUSBBridge;
using usbbridge::testing::InstantPlatform;

// The largest value a 16-bit length can hold; one byte more would wrap to 0.
constexpr std::uint16_t kLength = 65535;
// 127 full chunks carry 65024 bytes and a last one the remaining 511. The + 1 counts that short
// chunk, so it holds only while kLength is no multiple of the chunk size.
constexpr int kReadChunks = kLength / 512 + 1;   // 128
// 130 chunks of 504 carry 65520 bytes, and the last one 15.
constexpr int kWriteChunks = kLength / 504 + 1;  // 131

void ReportPerChunk(benchmark::State& state, int nChunks) {
    state.SetItemsProcessed(state.iterations() * nChunks);
    state.SetBytesProcessed(state.iterations() * kLength);
    state.counters["chunks"] = nChunks;
    // The rate flag gives chunks times iterations over elapsed time, and kInvert turns that into
    // seconds per chunk: 1000 reads of 128 chunks divide the time by 128000.
    state.counters["time_per_chunk"] = benchmark::Counter(
        nChunks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DebugRead65535(benchmark::State& state) {
    InstantPlatform platform;
    CUSBBridge bridge(platform);
    // Fills the slot by hand in place of Initialize; any value but INVALID_HANDLE_VALUE (-1) marks
    // it open.
    bridge.m_hDevice[0] = 1;
    std::vector<std::uint8_t> buffer(kLength);
    for (auto _ : state) {
        std::int32_t n = bridge.DebugRead(0x4A, 0x10, buffer.data(), kLength, 400, 1, 0);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        // A short transfer would still be divided by the full chunk count and make the time per
        // chunk look too low.
        if (n != kLength) state.SkipWithError("read did not complete");
    }
    ReportPerChunk(state, kReadChunks);
}
BENCHMARK(BM_DebugRead65535);

void BM_DebugWrite65535(benchmark::State& state) {
    InstantPlatform platform;
    CUSBBridge bridge(platform);
    bridge.m_hDevice[0] = 1;
    std::vector<std::uint8_t> data(kLength, 0x5A);
    for (auto _ : state) {
        std::int32_t n = bridge.DebugWrite(0x4A, 0x10, data.data(), kLength, 400, 1, 0);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        if (n != kLength) state.SkipWithError("write did not complete");
    }
    ReportPerChunk(state, kWriteChunks);
}
BENCHMARK(BM_DebugWrite65535);

// The floor of a chunk: moving its 512 data bytes once.
void BM_Memcpy512(benchmark::State& state) {
    std::vector<std::uint8_t> from(512, 0x5A), to(512);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), 512);
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 512);
    state.counters["time_per_chunk"] = benchmark::Counter(
        1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Memcpy512);

}  // namespace

BENCHMARK_MAIN();
