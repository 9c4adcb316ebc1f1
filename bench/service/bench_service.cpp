// Library against raw client, through the same in-process service on the fixed
// address: one register frame and its reply (a 1-byte read), and a 65535-byte read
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

#include "wire/abstract_socket.h"
#include "wire/service_protocol.h"
#include "service/server.h"
#include "usbbridge.h"

namespace {

using namespace usbbridge;

constexpr std::uint8_t SLAVE = 0x54;  // the 32 KiB EEPROM of the default board
constexpr std::uint16_t KHZ = 400;

std::unique_ptr<service::Server> g_pServer;

// The exchanges the library makes for one chunk, by hand: WRITE of the 9-byte frame,
// READ of chunk + 1, each a blocking send and recv.
class RawClient {
public:
    RawClient() {
        sockaddr_un addr;
        socklen_t n = 0;
        const std::string path = g_pServer->Boards().at(0).strPath;
        wire::MakeAbstractAddress(path.c_str(), &addr, &n);
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), n) != 0) std::abort();
    }
    ~RawClient() { ::close(m_fd); }
    std::size_t Chunk(std::uint16_t n) {
        const std::uint8_t write[] = {wire::OP_WRITE,
                                      0x24,
                                      SLAVE,
                                      0x00,
                                      0x00,
                                      static_cast<std::uint8_t>(n >> 8),
                                      static_cast<std::uint8_t>(n),
                                      KHZ >> 8,
                                      KHZ & 0xFF,
                                      0x00};
        ::send(m_fd, write, sizeof(write), MSG_NOSIGNAL);
        ::recv(m_fd, m_reply, sizeof(m_reply), 0);
        std::uint8_t read[wire::READ_REQUEST_SIZE] = {wire::OP_READ};
        wire::PutU32(read + 1, n + 1u);
        ::send(m_fd, read, sizeof(read), MSG_NOSIGNAL);
        const ssize_t got = ::recv(m_fd, m_reply, sizeof(m_reply), 0);
        return got > 3 ? static_cast<std::size_t>(got) - 3 : 0;
    }

private:
    int m_fd = -1;
    std::uint8_t m_reply[1024];
};

void LibraryRegisterFrame(benchmark::State& state) {
    std::uint8_t byte = 0;
    for (auto _ : state)
        if (_DebugReadWordSubAddr(SLAVE, 0, 0, &byte, 1, KHZ, 0, 0) != 1)
            state.SkipWithError("read failed");
}
BENCHMARK(LibraryRegisterFrame);

void RawRegisterFrame(benchmark::State& state) {
    RawClient client;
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
    RawClient client;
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
