// The simulated firmware's cost per frame, called directly (no sockets): a register read
// of one byte, full-size EEPROM read and write chunks, a poll of a part in its write
// cycle, an ISP line, and transfer frames of 1 to 32 messages. Uses only the module's
// public functions and the frames' bytes, so the same source measures any version of
// it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/firmware/firmware.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Board {
    ubsim_board board{};
    Bytes storage;
    std::uint32_t session = 0;

    Board() {
        ubsim_device_config configs[UBSIM_MAX_DEVICES];
        std::uint32_t n = 0, offset = 0;
        static const char text[] = "default";
        if (ubsim_parse_devices(text, sizeof text - 1, configs, UBSIM_MAX_DEVICES, &n, &offset) !=
            UBSIM_OK)
            std::abort();
        storage.resize(ubsim_storage_size(configs, n));
        if (ubsim_init(&board, configs, n, storage.data(),
                       static_cast<std::uint32_t>(storage.size())) != UBSIM_OK ||
            ubsim_open_session(&board, &session) != 1)
            std::abort();
    }

    // One WRITE of the frame and one READ of its reply, as a driver makes them.
    std::uint32_t Exchange(const Bytes& frame, std::uint8_t* reply) {
        std::uint32_t taken = 0, got = 0;
        ubsim_write(&board, session, frame.data(), static_cast<std::uint32_t>(frame.size()),
                    &taken);
        ubsim_read(&board, session, reply, UBSIM_MAX_REPLY, &got);
        return got;
    }
};

// 0x24 or 0x23 to slave 0x54 (the 32 KiB EEPROM) at sub-address 0x0100, 400 kHz.
Bytes Frame(std::uint8_t opcode, std::uint16_t n, const Bytes& data = {}) {
    Bytes f(9 + data.size());
    const std::uint8_t header[9] = {
        opcode, 0x54, 0x01, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
        0x01,   0x90, 0x00};
    std::memcpy(f.data(), header, sizeof header);
    if (!data.empty()) std::memcpy(f.data() + 9, data.data(), data.size());
    return f;
}

void BM_RegisterReadOneByte(benchmark::State& state) {
    Board b;
    const Bytes frame = {0x11, 0x20, 0x00, 0x00, 0x01, 0x01, 0x90, 0x00};
    std::uint8_t reply[UBSIM_MAX_REPLY];
    for (auto _ : state) benchmark::DoNotOptimize(b.Exchange(frame, reply));
}
BENCHMARK(BM_RegisterReadOneByte);

// A full 512-byte chunk: each frame continues the sequential read of the one before.
void BM_EepromReadChunk512(benchmark::State& state) {
    Board b;
    const Bytes frame = Frame(0x24, 512);
    std::uint8_t reply[UBSIM_MAX_REPLY];
    for (auto _ : state) benchmark::DoNotOptimize(b.Exchange(frame, reply));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 512);
}
BENCHMARK(BM_EepromReadChunk512);

// A full 503-byte chunk of a long write, the part never given a stop condition.
void BM_EepromWriteChunk503(benchmark::State& state) {
    Board b;
    const Bytes frame = Frame(0x23, 503, Bytes(503, 0x5A));
    std::uint8_t reply[UBSIM_MAX_REPLY];
    for (auto _ : state) benchmark::DoNotOptimize(b.Exchange(frame, reply));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 503);
}
BENCHMARK(BM_EepromWriteChunk503);

// A one-page write followed by its stop (a short chunk), then polls until the part
// answers again: the frames a host sends for each page.
void BM_EepromPageWriteAndPoll(benchmark::State& state) {
    Board b;
    const Bytes write = Frame(0x23, 64, Bytes(64, 0xA5));
    const Bytes poll = Frame(0x24, 1);
    std::uint8_t reply[UBSIM_MAX_REPLY];
    std::int64_t frames = 0;
    for (auto _ : state) {
        b.Exchange(write, reply);
        ++frames;
        do {
            b.Exchange(poll, reply);
            ++frames;
        } while (reply[0] != UBSIM_STATUS_OK);
    }
    state.counters["frames_per_page"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EepromPageWriteAndPoll);

void BM_IspLine(benchmark::State& state) {
    Board b;
    Bytes line(263, 0x33);
    line[0] = 0x14;
    line[1] = 0x60;
    const Bytes erase = {0x12, 0x60, 0x00, 0x00, 0x00, 0x01, 0x90, 0x00};
    std::uint8_t reply[UBSIM_MAX_REPLY];
    std::uint32_t taken = 0;
    int n = 0;
    for (auto _ : state) {
        if (++n == UBSIM_ISP_MAX_LINES) {  // keep the target taking lines
            state.PauseTiming();
            b.Exchange(erase, reply);
            n = 0;
            state.ResumeTiming();
        }
        ubsim_write(&b.board, b.session, line.data(), 263, &taken);
    }
}
BENCHMARK(BM_IspLine);

// A transfer frame (0x30) of one-byte messages to the register file: a combined read
// (write the address, read one byte) beside the register read above, or N reads.
Bytes TransferFrame(std::uint32_t nMessages, bool bCombined) {
    Bytes f = {0x30, static_cast<std::uint8_t>(nMessages), 0x01, 0x90};  // 400 kHz
    for (std::uint32_t i = 0; i < nMessages; ++i) {
        const bool bWrite = bCombined && i % 2 == 0;
        // Address 0x20, flags (RD 0x0001 for a read), length 1.
        f.insert(f.end(),
                 {0x00, 0x20, 0x00, static_cast<std::uint8_t>(bWrite ? 0 : 1), 0x00, 0x01});
        if (bWrite) f.push_back(0x00);
    }
    return f;
}

void BM_TransferWriteReadOneByte(benchmark::State& state) {
    Board b;
    const Bytes frame = TransferFrame(2, true);
    std::uint8_t reply[UBSIM_MAX_REPLY];
    for (auto _ : state) benchmark::DoNotOptimize(b.Exchange(frame, reply));
}
BENCHMARK(BM_TransferWriteReadOneByte);

// N one-byte reads in one transfer: one frame and one reply, whatever N.
void BM_TransferMessages(benchmark::State& state) {
    Board b;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const Bytes frame = TransferFrame(n, false);
    std::uint8_t reply[UBSIM_MAX_REPLY];
    for (auto _ : state) benchmark::DoNotOptimize(b.Exchange(frame, reply));
    state.counters["per_message"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_TransferMessages)->Arg(1)->Arg(8)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
