// A 16-byte register read through an I2C board (an in-process usbbridged serving an
// adapter emulated with umockdev, the simulator's register file behind it) beside the
// same read on a simulated board, and the emulated adapter's own cost: one I2C_RDWR of
// the same transaction made directly. (I2C board - adapter alone) / simulated board is
// what the I2C backend adds. The reads also count the heap allocations made while
// they run (operator new; the emulation's C code is not counted).
//
// The process must run with umockdev's preload library; it starts itself again with
// it when LD_PRELOAD lacks it. It binds the fixed service address: run it in a network
// namespace of its own (unshare -n, as root) or while no usbbridged runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "emulated_adapter.h"
#include "service/server.h"
#include "tests/unit/allocation_counter.h"
#include "usbbridge.h"

namespace {

using namespace usbbridge;

constexpr std::uint8_t SLAVE = 0x20;
constexpr std::uint16_t KHZ = 100;
constexpr int I2C_BOARD = 0;
constexpr int SIM_BOARD = 1;

void Read16(benchmark::State& state, int board) {
    std::uint8_t buffer[16];
    g_nAllocations = 0;
    g_bCounting = true;
    for (auto _ : state)
        if (_DebugRead(SLAVE, 0, buffer, 16, KHZ, 0, board) != 16) {
            state.SkipWithError("read failed");
            break;
        }
    g_bCounting = false;
    state.counters["allocs_per_read"] =
        benchmark::Counter(static_cast<double>(g_nAllocations), benchmark::Counter::kAvgIterations);
}

void SimulatedBoardRead16(benchmark::State& state) { Read16(state, SIM_BOARD); }
BENCHMARK(SimulatedBoardRead16);

void I2cBoardRead16(benchmark::State& state) { Read16(state, I2C_BOARD); }
BENCHMARK(I2cBoardRead16);

// The emulated adapter alone: the combined transaction the board makes for the frame.
void AdapterAloneRead16(benchmark::State& state) {
    const int fd = ::open("/dev/i2c-1", O_RDWR | O_CLOEXEC);
    std::uint8_t sub = 0, buffer[16];
    i2c_msg msgs[2] = {{SLAVE, 0, 1, &sub}, {SLAVE, I2C_M_RD, 16, buffer}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    for (auto _ : state)
        if (::ioctl(fd, I2C_RDWR, &data) < 0) {
            state.SkipWithError("I2C_RDWR failed");
            break;
        }
    ::close(fd);
}
BENCHMARK(AdapterAloneRead16);

}  // namespace

int main(int argc, char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        ::setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
        ::execv("/proc/self/exe", argv);
        std::perror("bench_i2c: cannot start again with umockdev's preload library");
        return 1;
    }
    test::EmulatedAdapter adapter;
    if (!adapter.Add(1, "usbbridge bench adapter", "regs:0x20")) {
        std::fprintf(stderr, "bench_i2c: cannot emulate the adapter\n");
        return 1;
    }
    adapter.KeepRecord(false);  // the tests' record of each transfer allocates
    service::ServerOptions options;
    std::string error;
    if (!service::ParseBoardList("i2c:/dev/i2c-1;regs:0x20", &options.boards, &error)) {
        std::fprintf(stderr, "bench_i2c: %s\n", error.c_str());
        return 1;
    }
    auto pServer = service::Server::Start(options, &error);
    if (!pServer) {
        std::fprintf(stderr, "bench_i2c: %s\n", error.c_str());
        return 1;
    }
    if (_Initialize() != 1 || _GetInstanceCount() != 2) {
        std::fprintf(stderr, "bench_i2c: the library does not see the two boards\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    pServer.reset();
    return 0;
}
