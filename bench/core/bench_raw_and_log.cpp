// The cost of the bridge object itself: one raw transfer against a driver that does
// nothing, and one logged record, written to a real file or to an in-memory sink.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "library/bridge.h"

namespace usbbridge {
namespace {

// Every driver call succeeds at once with the full count; the log file operations
// are the part a subclass gives.
class NullPlatform : public IPlatform {
public:
    DeviceSetHandle OpenDeviceSet(const BridgeGuid&, std::uint32_t* pdwError) override {
        *pdwError = 2;
        return nullptr;
    }
    std::uint32_t GetInterfacePath(DeviceSetHandle, std::uint32_t, char*, std::size_t) override {
        return 259;
    }
    void CloseDeviceSet(DeviceSetHandle) override {}
    BridgeHandle OpenDevice(const char*) override { return -1; }
    void CloseDevice(BridgeHandle) override {}
    bool Write(BridgeHandle, const void*, std::uint32_t n, std::uint32_t* pn) override {
        *pn = n;
        return true;
    }
    bool Read(BridgeHandle, void*, std::uint32_t n, std::uint32_t* pn) override {
        *pn = n;
        return true;
    }
    bool Control(BridgeHandle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                 std::uint32_t* pn) override {
        *pn = 0;
        return true;
    }
    std::uint32_t TickCount() override { return dwTick++; }
    LogFileHandle OpenLogFile(const char*) override { return nullptr; }
    bool GetLogFileLength(LogFileHandle, std::uint64_t*) override { return false; }
    bool SeekLogFileEnd(LogFileHandle) override { return false; }
    bool WriteLogFile(LogFileHandle, const void*, std::size_t) override { return false; }
    bool CloseLogFile(LogFileHandle) override { return true; }

protected:
    ~NullPlatform() = default;

private:
    std::uint32_t dwTick = 0;
};

class DoNothingPlatform final : public NullPlatform {};

// A log file that only counts its length: the cost of formatting a record.
class MemoryLogPlatform final : public NullPlatform {
public:
    LogFileHandle OpenLogFile(const char*) override { return &nLength; }
    bool GetLogFileLength(LogFileHandle, std::uint64_t* pn) override {
        *pn = nLength;
        return true;
    }
    bool SeekLogFileEnd(LogFileHandle) override { return true; }
    bool WriteLogFile(LogFileHandle, const void*, std::size_t n) override {
        nLength += n;
        return true;
    }

private:
    std::uint64_t nLength = 0;
};

// A real file, opened as the Linux library opens it: created when missing, never
// truncated, held with a non-blocking exclusive lock while the record is written.
class FileLogPlatform final : public NullPlatform {
public:
    LogFileHandle OpenLogFile(const char* pszPath) override {
        const int fd = ::open(pszPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return nullptr;
        }
        return reinterpret_cast<LogFileHandle>(static_cast<std::intptr_t>(fd) + 1);
    }
    bool GetLogFileLength(LogFileHandle h, std::uint64_t* pn) override {
        struct stat st;
        if (::fstat(Fd(h), &st) != 0) return false;
        *pn = static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    bool SeekLogFileEnd(LogFileHandle h) override { return ::lseek(Fd(h), 0, SEEK_END) >= 0; }
    bool WriteLogFile(LogFileHandle h, const void* p, std::size_t n) override {
        const char* pc = static_cast<const char*>(p);
        while (n > 0) {
            const ssize_t nWritten = ::write(Fd(h), pc, n);
            if (nWritten <= 0) return false;
            pc += nWritten;
            n -= static_cast<std::size_t>(nWritten);
        }
        return true;
    }
    bool CloseLogFile(LogFileHandle h) override { return ::close(Fd(h)) == 0; }

private:
    static int Fd(LogFileHandle h) {
        return static_cast<int>(reinterpret_cast<std::intptr_t>(h) - 1);
    }
};

// A register write frame of 10 bytes: opcode, slave, sub-address, header, two data bytes.
constexpr std::uint8_t kWriteFrame[10] = {0x12, 0x50, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00,
                                          0x01, 0xab};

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
