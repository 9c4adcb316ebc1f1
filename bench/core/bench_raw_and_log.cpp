// The cost of the bridge object itself: one raw transfer against a driver that does
// nothing, and one logged record, written to a real file or to an in-memory sink.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "instant_platform.h"
#include "library/bridge.h"

namespace usbbridge {
namespace {

using DoNothingPlatform = testing::InstantPlatform;

// A log file that only counts its length: the cost of formatting a record.
class MemoryLogPlatform final : public testing::InstantPlatform {
public:
    LogFileHandle OpenLogFile(const char*) override { return &nLength; }
    bool SeekLogFileEnd(LogFileHandle, std::uint64_t* pn) override {
        *pn = nLength;
        return true;
    }
    bool WriteLogFile(LogFileHandle, const void*, std::size_t n) override {
        nLength += n;
        return true;
    }

private:
    std::uint64_t nLength = 0;
};

// The system's own log file (created when missing, never truncated, held with a
// non-blocking exclusive lock while the record is written) behind an instant driver.
class FileLogPlatform final : public testing::InstantPlatform {
public:
    LogFileHandle OpenLogFile(const char* pszPath) override {
        return SystemPlatform().OpenLogFile(pszPath);
    }
    bool SeekLogFileEnd(LogFileHandle h, std::uint64_t* pn) override {
        return SystemPlatform().SeekLogFileEnd(h, pn);
    }
    bool WriteLogFile(LogFileHandle h, const void* p, std::size_t n) override {
        return SystemPlatform().WriteLogFile(h, p, n);
    }
    bool CloseLogFile(LogFileHandle h) override { return SystemPlatform().CloseLogFile(h); }
};

// A register write frame of 10 bytes: opcode, slave, sub-address, header, two data bytes.
constexpr std::uint8_t kWriteFrame[10] = {0x12, 0x50, 0x10, 0x00, 0x02,
                                          0x00, 0x00, 0x00, 0x01, 0xab};

void BM_SendData(benchmark::State& state) {
    DoNothingPlatform platform;
    CUSBBridge bridge(platform);
    bridge.m_hDevice[0] = 3;
    for (auto _ : state) benchmark::DoNotOptimize(bridge.SendData(kWriteFrame, 10, 0));
}
BENCHMARK(BM_SendData);

void BM_ReceiveData(benchmark::State& state) {
    DoNothingPlatform platform;
    CUSBBridge bridge(platform);
    bridge.m_hDevice[0] = 3;
    std::uint8_t reply[CUSBBridge::REPLY_BUFFER_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.ReceiveData(reply, sizeof reply, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReceiveData);

void BM_LoggedWriteFrameInMemory(benchmark::State& state) {
    MemoryLogPlatform platform;
    CUSBBridge bridge(platform);
    bridge.m_hDevice[0] = 3;
    bridge.SetLog(1, "memory.log");
    for (auto _ : state) benchmark::DoNotOptimize(bridge.SendData(kWriteFrame, 10, 0));
}
BENCHMARK(BM_LoggedWriteFrameInMemory);

void BM_LoggedWriteFrameToFile(benchmark::State& state) {
    const std::string path = "/tmp/usbbridge-bench-" + std::to_string(::getpid()) + ".log";
    ::unlink(path.c_str());
    FileLogPlatform platform;
    CUSBBridge bridge(platform);
    bridge.m_hDevice[0] = 3;
    bridge.SetLog(1, path.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(bridge.SendData(kWriteFrame, 10, 0));
    ::unlink(path.c_str());
}
BENCHMARK(BM_LoggedWriteFrameToFile);

// The baseline of the file record: the same bytes appended by a bare open, write and
// close of the file (no lock, no checks), as a host that logs by itself would.
void BM_BareOpenWriteClose(benchmark::State& state) {
    const std::string path = "/tmp/usbbridge-bench-bare-" + std::to_string(::getpid()) + ".log";
    ::unlink(path.c_str());
    static constexpr char kRecord[] =
        "\r\n0        USB  0          W    0x50  0x10       0x01 0xab ";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        benchmark::DoNotOptimize(::write(fd, kRecord, sizeof kRecord - 1));
        ::close(fd);
    }
    ::unlink(path.c_str());
}
BENCHMARK(BM_BareOpenWriteClose);

void BM_LoggedFullReplyInMemory(benchmark::State& state) {
    // A full read chunk: 512 data bytes in one reply record.
    MemoryLogPlatform platform;
    CUSBBridge bridge(platform);
    bridge.m_hDevice[0] = 3;
    bridge.SetLog(1, "memory.log");
    std::uint8_t reply[CUSBBridge::REPLY_BUFFER_SIZE] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.ReceiveData(reply, sizeof reply, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LoggedFullReplyInMemory);

}  // namespace
}  // namespace usbbridge

BENCHMARK_MAIN();
