// Library against raw client, through the same in-process service on the fixed
// address: one register frame and its reply (a 1-byte read), the same frame and the
// same read as a transfer frame through _SendData/_ReceiveData, and a 65535-byte read
// (128 frames and replies).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/raw_client.h"
#include "service/server.h"
#include "usbbridge.h"

namespace {

using namespace usbbridge;

using bench::RawClient;
constexpr std::uint8_t SLAVE = bench::RAW_SLAVE;
constexpr std::uint16_t KHZ = bench::RAW_KHZ;

std::unique_ptr<service::Server> g_pServer;

void LibraryRegisterFrame(benchmark::State& state) {
    std::uint8_t byte = 0;
    for (auto _ : state)
        if (_DebugReadWordSubAddr(SLAVE, 0, 0, &byte, 1, KHZ, 0, 0) != 1)
            state.SkipWithError("read failed");
}
BENCHMARK(LibraryRegisterFrame);

// A frame through the raw transfers, _SendData then _ReceiveData, whose reply has
// nReply bytes with status 0.
template <std::size_t N>
void RawFrame(benchmark::State& state, const std::uint8_t (&frame)[N], std::int32_t nReply) {
    std::uint8_t reply[513];
    for (auto _ : state)
        if (_SendData(frame, N, 0) != static_cast<std::int32_t>(N) ||
            _ReceiveData(reply, sizeof reply, 0) != nReply || reply[0] != 0)
            state.SkipWithError("frame failed");
}

// The same read as a transfer frame (0x30) through the raw transfers: a write of the
// two address bytes, then a read of one byte, in one frame and one reply.
void LibraryTransferFrame(benchmark::State& state) {
    const std::uint8_t frame[] = {0x30, 2,     KHZ >> 8, KHZ & 0xFF, 0, SLAVE,
                                  0,    0,     0,        2,          0, 0,   // w2@SLAVE 0x00 0x00
                                  0,    SLAVE, 0,        1,          0, 1};  // r1@SLAVE
    RawFrame(state, frame, 7);
}
BENCHMARK(LibraryTransferFrame);

// The register read's own frame through the same raw transfers: what the raw path
// costs beside the library's register command, whatever the frame.
void LibraryRawRegisterFrame(benchmark::State& state) {
    const std::uint8_t frame[] = {0x24, SLAVE, 0, 0, 0, 1, KHZ >> 8, KHZ & 0xFF, 0};
    RawFrame(state, frame, 2);
}
BENCHMARK(LibraryRawRegisterFrame);

void RawRegisterFrame(benchmark::State& state) {
    RawClient client(g_pServer->Boards().at(0).strPath);
    for (auto _ : state)
        if (client.Chunk(1) != 1) state.SkipWithError("read failed");
}
BENCHMARK(RawRegisterFrame);

// A 16-byte read with the transaction log off, and the same with it on (a file in the
// temporary folder, opened, appended and closed for every record as the library does).
void LibraryRead16(benchmark::State& state) {
    std::uint8_t data[16];
    const bool bLogged = state.range(0) != 0;
    char szLog[] = "/tmp/usbbridge-bench-log.XXXXXX";
    if (bLogged) {
        const int fd = ::mkstemp(szLog);
        if (fd < 0) std::abort();
        ::close(fd);
        _SetLog(1, szLog);
    }
    for (auto _ : state)
        if (_DebugReadWordSubAddr(SLAVE, 0, 0, data, 16, KHZ, 0, 0) != 16)
            state.SkipWithError("read failed");
    if (bLogged) {
        _SetLog(0, nullptr);
        ::unlink(szLog);
    }
}
BENCHMARK(LibraryRead16)->ArgName("logged")->Arg(0)->Arg(1);

void LibraryRead64K(benchmark::State& state) {
    std::vector<std::uint8_t> buffer(65535);
    for (auto _ : state)
        if (_DebugReadWordSubAddr(SLAVE, 0, 0, buffer.data(), 65535, KHZ, 0, 0) != 65535)
            state.SkipWithError("read failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65535);
}
BENCHMARK(LibraryRead64K);

void RawRead64K(benchmark::State& state) {
    RawClient client(g_pServer->Boards().at(0).strPath);
    for (auto _ : state) {
        std::size_t total = 0;
        for (int i = 0; i < 127; ++i) total += client.Chunk(512);
        total += client.Chunk(511);
        if (total != 65535) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65535);
}
BENCHMARK(RawRead64K);

}  // namespace

int main(int argc, char** argv) {
    service::ServerOptions options;
    std::string error;
    service::ParseBoardList("default", &options.boards, &error);
    g_pServer = service::Server::Start(options, &error);
    if (!g_pServer) {
        std::fprintf(stderr, "bench_service: %s\n", error.c_str());
        return 1;
    }
    if (_Initialize() != 1) {
        std::fprintf(stderr, "bench_service: the library found no board\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    _ReleaseDevice(0);
    g_pServer.reset();
    return 0;
}
