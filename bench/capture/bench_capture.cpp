// The bus capture's cost on a 16-byte register read of the simulated EEPROM at 0x50,
// side by side with the same read uncaptured: the firmware called directly (the
// capture's whole cost per transaction: the tap and the copy into the ring), and
// through the library and an in-process service (what a host program sees). The
// capture goes to a FIFO that a thread of this program drains, as Wireshark would.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/board_config.h"
#include "service/capture/bus_tap.h"
#include "service/server.h"
#include "usbbridge.h"

namespace {

using namespace usbbridge;

constexpr std::uint8_t SLAVE = 0x50;
constexpr std::uint16_t KHZ = 400;

// A FIFO and a reader thread that takes everything written to it.
class DrainedFifo {
public:
    DrainedFifo() {
        char folder[] = "/tmp/bench-capture-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        m_folder = folder;
        m_path = m_folder + "/bus";
        if (::mkfifo(m_path.c_str(), 0600) != 0) std::abort();
        m_reader = std::thread([this] {
            const int fd = ::open(m_path.c_str(), O_RDONLY);
            char buffer[1 << 16];
            while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
            }
            if (fd >= 0) ::close(fd);
        });
    }
    ~DrainedFifo() {
        m_reader.join();  // ends when the capture closes the FIFO
        ::unlink(m_path.c_str());
        ::rmdir(m_folder.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
    std::thread m_reader;
};

std::shared_ptr<capture::Capture> OpenCapture(const DrainedFifo& fifo) {
    std::string error;
    std::shared_ptr<capture::Capture> p =
        capture::Capture::Open(fifo.Path(), "bench", nullptr, &error);
    if (!p) {
        std::fprintf(stderr, "bench_capture: %s\n", error.c_str());
        std::abort();
    }
    return p;
}

void FirmwareRead16(benchmark::State& state, bool bCapture) {
    ubsim_device_config configs[UBSIM_MAX_DEVICES];
    std::uint32_t n = 0, offset = 0;
    static const char text[] = "default";
    if (ubsim_parse_devices(text, sizeof text - 1, configs, UBSIM_MAX_DEVICES, &n, &offset) !=
        UBSIM_OK)
        std::abort();
    std::vector<std::uint8_t> storage(ubsim_storage_size(configs, n));
    auto board = std::make_unique<ubsim_board>();
    std::uint32_t session = 0;
    if (ubsim_init(board.get(), configs, n, storage.data(),
                   static_cast<std::uint32_t>(storage.size())) != UBSIM_OK ||
        ubsim_open_session(board.get(), &session) != 1)
        std::abort();
    std::unique_ptr<DrainedFifo> fifo;
    std::shared_ptr<capture::Capture> pCapture;
    std::unique_ptr<capture::BusTap> tap;
    if (bCapture) {
        fifo = std::make_unique<DrainedFifo>();
        pCapture = OpenCapture(*fifo);
        tap = std::make_unique<capture::BusTap>(pCapture,
                                                pCapture->AddInterface("SIM0001", text, "", 1));
        tap->Attach(*board);
    }
    const std::uint8_t frame[] = {0x11, SLAVE, 0x10, 0x00, 16, KHZ >> 8, KHZ & 0xFF, 0x00};
    std::uint8_t reply[UBSIM_MAX_REPLY];
    for (auto _ : state) {
        std::uint32_t taken = 0, got = 0;
        ubsim_write(board.get(), session, frame, sizeof frame, &taken);
        ubsim_read(board.get(), session, reply, sizeof reply, &got);
        if (got != 17) state.SkipWithError("read failed");
    }
    if (pCapture) {
        pCapture->Finish();
        const auto counts = pCapture->GetCounts();
        state.counters["dropped"] = static_cast<double>(counts.nDropped);
    }
    pCapture.reset();
    tap.reset();
}

void LibraryRead16(benchmark::State& state, bool bCapture) {
    service::ServerOptions options;
    std::string error;
    service::ParseBoardList("default", &options.boards, &error);
    std::unique_ptr<DrainedFifo> fifo;
    if (bCapture) {
        fifo = std::make_unique<DrainedFifo>();
        options.pCapture = OpenCapture(*fifo);
    }
    auto pServer = service::Server::Start(options, &error);
    if (!pServer || _Initialize() != 1) {
        state.SkipWithError(("no service: " + error).c_str());
        return;
    }
    std::uint8_t data[16];
    for (auto _ : state)
        if (_DebugRead(SLAVE, 0x10, data, 16, KHZ, 0, 0) != 16) state.SkipWithError("read failed");
    _ReleaseDevice(0);
    pServer.reset();
    if (options.pCapture) {
        options.pCapture->Finish();
        state.counters["dropped"] = static_cast<double>(options.pCapture->GetCounts().nDropped);
    }
}

BENCHMARK_CAPTURE(FirmwareRead16, off, false);
BENCHMARK_CAPTURE(FirmwareRead16, on, true);
BENCHMARK_CAPTURE(LibraryRead16, off, false);
BENCHMARK_CAPTURE(LibraryRead16, on, true);

}  // namespace

BENCHMARK_MAIN();
