// Boards through usbbridge remote against the same boards of a local service, side by
// side in one run: a 16-byte register read and a 65535-byte read through
// libusbbridge.so, and 8 clients at once (raw clients of one board each, 16-byte
// chunks), aggregate. The two services are the environment's:
// USBBRIDGE_BENCH_LOCAL names the local service's prefix, USBBRIDGE_BENCH_REMOTE the
// prefix a usbbridge remote serves (bench/remote/run_lab.py starts both).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/raw_client.h"
#include "usbbridge.h"
#include "wire/service_address.h"

namespace {

using usbbridge::bench::RAW_KHZ;
using usbbridge::bench::RAW_SLAVE;
using usbbridge::bench::RawClient;

std::string g_prefixes[2];  // local, remote
int g_nSelected = -1;

// The library's boards are the process's: they are found afresh under the prefix of
// the side a benchmark measures, outside its timing.
bool Select(int nSide) {
    if (g_nSelected == nSide) return true;
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    ::setenv(usbbridge::wire::NAMESPACE_VARIABLE, g_prefixes[nSide].c_str(), 1);
    g_nSelected = _Initialize() >= 1 ? nSide : -1;
    // The first exchange of a connection through the link waits for its channel.
    std::uint8_t byte = 0;
    if (g_nSelected == nSide &&
        _DebugReadWordSubAddr(RAW_SLAVE, 0, 0, &byte, 1, RAW_KHZ, 0, 0) != 1)
        g_nSelected = -1;
    return g_nSelected == nSide;
}

void Read16(benchmark::State& state) {
    if (!Select(static_cast<int>(state.range(0)))) return state.SkipWithError("no board");
    std::uint8_t data[16];
    for (auto _ : state)
        if (_DebugReadWordSubAddr(RAW_SLAVE, 0, 0, data, 16, RAW_KHZ, 0, 0) != 16)
            state.SkipWithError("read failed");
}
BENCHMARK(Read16)->ArgName("remote")->Arg(0)->Arg(1)->UseRealTime();

void Read64K(benchmark::State& state) {
    if (!Select(static_cast<int>(state.range(0)))) return state.SkipWithError("no board");
    std::vector<std::uint8_t> buffer(65535);
    for (auto _ : state)
        if (_DebugReadWordSubAddr(RAW_SLAVE, 0, 0, buffer.data(), 65535, RAW_KHZ, 0, 0) != 65535)
            state.SkipWithError("read failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65535);
}
BENCHMARK(Read64K)->ArgName("remote")->Arg(0)->Arg(1)->UseRealTime();

// Each thread a connection of its own to the first board (a program of its own, as
// far as the service and the link are concerned); reads per second over all.
void Clients(benchmark::State& state) {
    const std::string path = g_prefixes[state.range(0)] + "/board/SIM0001";
    RawClient client(path);
    client.Chunk(16);  // the channel opened, outside the timing
    for (auto _ : state)
        if (client.Chunk(16) != 16) state.SkipWithError("read failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(Clients)->ArgName("remote")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const char* pszLocal = std::getenv("USBBRIDGE_BENCH_LOCAL");
    const char* pszRemote = std::getenv("USBBRIDGE_BENCH_REMOTE");
    if (pszLocal == nullptr || pszRemote == nullptr ||
        usbbridge::wire::PrefixFault(pszLocal) != nullptr ||
        usbbridge::wire::PrefixFault(pszRemote) != nullptr) {
        std::fprintf(stderr,
                     "bench_remote: USBBRIDGE_BENCH_LOCAL and USBBRIDGE_BENCH_REMOTE name the "
                     "prefixes of a local service and of a usbbridge remote with the same "
                     "boards (bench/remote/run_lab.py sets them)\n");
        return 2;
    }
    g_prefixes[0] = pszLocal;
    g_prefixes[1] = pszRemote;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    return 0;
}
