// The bus stream to one watcher: a 1-byte register read (two bus messages) through an
// in-process service with nobody watching, with a watcher that reads, and with one
// that never reads; and the stream alone, messages published as fast as one thread
// can, to one reader. Counters: the messages that reached the watcher and those it
// lost, a second each.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_client.h"
#include "service/server.h"
#include "wire/abstract_socket.h"

namespace {

using namespace usbbridge;

std::unique_ptr<service::Server> g_pServer;

// Reads a stream's lines on a thread of its own, counting messages and drops.
class Reader {
public:
    explicit Reader(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~Reader() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    // Waits until n messages have arrived or been dropped.
    void WaitFor(std::uint64_t n) const {
        while (m_nLines.load() + m_nDropped.load() < n) std::this_thread::yield();
    }
    std::uint64_t Lines() const { return m_nLines.load(); }
    std::uint64_t Dropped() const { return m_nDropped.load(); }

private:
    void Run() {
        std::vector<char> buffer(64 * 1024);
        while (true) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t end = text.find('\n', at);
                const std::string_view line = text.substr(at, end - at);
                if (line.rfind("dropped ", 0) == 0)
                    m_nDropped += std::stoull(std::string(line.substr(8)));
                else
                    ++m_nLines;
                at = end + 1;
            }
        }
    }
    const int m_fd;
    std::atomic<std::uint64_t> m_nLines{0};
    std::atomic<std::uint64_t> m_nDropped{0};
    std::thread m_thread;
};

// The messages the reader got a second, from start until the last one arrived (or
// was dropped), and the share it lost.
void Delivered(benchmark::State& state, const Reader& reader,
               std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const auto nAll = static_cast<double>(reader.Lines() + reader.Dropped());
    state.counters["delivered/s"] = static_cast<double>(reader.Lines()) / seconds.count();
    state.counters["dropped%"] =
        nAll > 0 ? 100.0 * static_cast<double>(reader.Dropped()) / nAll : 0;
}

// A connection that watches every board.
int Watch() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    socklen_t n = 0;
    wire::MakeAbstractAddress(g_pServer->AdminAddress().c_str(), &addr, &n);
    char reply[256];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), n) != 0 ||
        ::send(fd, "watch", 5, MSG_NOSIGNAL) != 5 || ::recv(fd, reply, sizeof(reply), 0) < 3 ||
        reply[0] != 'o')
        std::abort();
    return fd;
}

// Arg 0: nobody watches; 1: a watcher that reads; 2: a watcher that never reads.
void RegisterReadWatched(benchmark::State& state) {
    bench::RawClient client(g_pServer->Boards().at(0).strPath);
    std::unique_ptr<Reader> pReader;
    int stalled = -1;
    if (state.range(0) == 1) pReader = std::make_unique<Reader>(Watch());
    if (state.range(0) == 2) stalled = Watch();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (client.Chunk(1) != 1) state.SkipWithError("read failed");
    const auto nMessages = static_cast<std::uint64_t>(state.iterations()) * 2;
    if (pReader) {
        pReader->WaitFor(nMessages);
        Delivered(state, *pReader, start);
    }
    if (stalled >= 0) ::close(stalled);
    state.SetItemsProcessed(static_cast<std::int64_t>(nMessages));
}
BENCHMARK(RegisterReadWatched)->ArgName("watcher")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The stream alone: one 4-byte write message published per iteration.
void StreamAlone(benchmark::State& state) {
    auto pStream = std::make_shared<capture::BusStream>();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    auto pWatcher = pStream->Watch("");
    std::thread server([&] { capture::BusStream::Serve(*pWatcher, fds[0]); });
    {
        Reader reader(fds[1]);
        const std::uint8_t data[4] = {0x10, 1, 2, 3};
        capture::I2cPacket packet;
        packet.byAddress = 0x50;
        packet.pData = data;
        packet.nData = sizeof(data);
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            ++packet.nTimeNs;
            pStream->Publish("SIM0001", packet);
        }
        reader.WaitFor(static_cast<std::uint64_t>(state.iterations()));
        Delivered(state, reader, start);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    server.join();
    ::close(fds[0]);
    pStream->Unwatch(pWatcher);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StreamAlone)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    service::ServerOptions options;
    options.strPrefix = "@ubbench-watch-" + std::to_string(::getpid());
    std::string error;
    service::ParseBoardList("default", &options.boards, &error);
    g_pServer = service::Server::Start(options, &error);
    if (!g_pServer) {
        std::fprintf(stderr, "bench_bus_stream: %s\n", error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_pServer.reset();
    return 0;
}
