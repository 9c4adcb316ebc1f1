// The built libusbbridge.so, through its exports only, against the real service on
// the fixed service address. These tests run one at a time; run as root, each also
// runs in a network namespace of its own (abstract sockets are per namespace), so no
// other service or test on the machine can meet it there.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "service/admin_client.h"
#include "service/server.h"
#include "usbbridge.h"
#include "wire/driver_contract.h"

namespace usbbridge::test {
namespace {

using service::AdminClient;

constexpr std::uint16_t KHZ_100 = 100;
constexpr std::uint16_t KHZ_400 = 400;

Bytes Pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

std::uint64_t Stat(const AdminClient& admin, const std::string& board, const std::string& key) {
    std::map<std::string, std::uint64_t> values;
    EXPECT_TRUE(admin.Stats(board, &values));
    return values[key];
}

class Library : public ::testing::Test {
protected:
    void StartService(const std::string& boards, bool bRealTimeClock = false) {
        service::ServerOptions options;
        options.bRealTimeClock = bRealTimeClock;
        std::string error;
        ASSERT_TRUE(service::ParseBoardList(boards, &options.boards, &error)) << error;
        m_pServer = service::Server::Start(options, &error);
        ASSERT_NE(m_pServer, nullptr) << error;
    }
    // The library's settings live as long as the process; a test that changes them
    // must not change the next one when the tests share a process.
    void SetUp() override {
        _SetUSBPolling(2, 0);
        _SetUSBPolling(49, 0);
        _SetUSBPolling(USBBRIDGE_POLL_RESUME, 0);
        _GetIRPStatus(0);
    }
    void TearDown() override {
        for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    }

    std::unique_ptr<service::Server> m_pServer;
    AdminClient m_admin;
};

// A board whose every session is taken refuses the connect itself, so the host does
// not count it as opened (its first transfer would fail), and the service says why;
// once a session closes, the board takes connections again.
TEST_F(Library, ABoardWithNoFreeSessionIsNotOpened) {
    // The service outlives this body (the fixture stops it) and logs the sessions'
    // closing, so what its log callback touches is shared, not on this stack.
    struct Log {
        std::mutex mutex;
        std::string text;
    };
    const auto log = std::make_shared<Log>();
    std::mutex& mutex = log->mutex;
    std::string& strLog = log->text;
    service::ServerOptions options;
    std::string error;
    ASSERT_TRUE(service::ParseBoardList("default;default", &options.boards, &error)) << error;
    options.log = [log](const std::string& line) {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->text += line + "\n";
    };
    m_pServer = service::Server::Start(options, &error);
    ASSERT_NE(m_pServer, nullptr) << error;
    const auto Connections = [&] { return m_pServer->Boards()[1].nConnections; };
    const std::string path = m_pServer->Boards()[1].strPath;
    std::vector<int> sessions;
    for (int i = 0; i < 64; ++i) {
        sessions.push_back(ConnectTo(path));
        ASSERT_GE(sessions.back(), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return Connections() == 64; }));

    EXPECT_EQ(_Initialize(), 1);
    EXPECT_EQ(_GetInstanceCount(), 1);
    EXPECT_EQ(_GetDeviceHandle(1), -1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_NE(strLog.find("board SIM0002 has no free session: connections to " + path +
                              " are refused until one closes"),
                  std::string::npos)
            << strLog;
    }

    ::close(sessions.back());
    sessions.pop_back();
    ASSERT_TRUE(WaitUntil([&] { return Connections() == 63; }));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return strLog.find("board SIM0002 takes connections again") != std::string::npos;
    }));
    EXPECT_EQ(_Initialize(), 1);
    EXPECT_EQ(_GetInstanceCount(), 2);
    Bytes got(4);
    EXPECT_EQ(_DebugRead(0x50, 0, got.data(), 4, KHZ_400, 0, 1), 4);
    for (int fd : sessions) ::close(fd);
}

// Many clients racing for a board's last sessions: a connect that succeeds is served
// (it was never completed into a queue that the service then refuses), and every
// other connect is refused by the system, as for the 65th session.
TEST_F(Library, ClientsRacingForTheLastSessionsAreServedOrRefusedAtConnect) {
    StartService("default;default");
    const std::string path = m_pServer->Boards()[1].strPath;
    constexpr int kTaken = 60;
    constexpr int kRacers = 128;
    std::vector<int> sessions;
    for (int i = 0; i < kTaken; ++i) {
        sessions.push_back(ConnectTo(path));
        ASSERT_GE(sessions.back(), 0);
    }
    std::atomic<int> nServed{0}, nRefusedAtConnect{0}, nRefusedAfterConnect{0};
    std::vector<int> served(kRacers, -1);
    std::vector<std::thread> racers;
    std::atomic<bool> bGo{false};
    for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back([&, i] {
            while (!bGo) std::this_thread::yield();
            const int fd = ConnectTo(path);
            if (fd < 0) {
                ++nRefusedAtConnect;
                return;
            }
            Bytes reply;
            if (Exchange(fd, IoctlRequest(IOCTL_BRIDGE_GET_STATUS, 2), &reply) &&
                reply[0] == 0x03) {
                ++nServed;
                served[i] = fd;  // held, so that the session stays taken
            } else {
                ++nRefusedAfterConnect;
                ::close(fd);
            }
        });
    }
    bGo = true;
    for (std::thread& t : racers) t.join();
    EXPECT_EQ(nRefusedAfterConnect.load(), 0);
    EXPECT_EQ(nServed.load(), 64 - kTaken);
    EXPECT_EQ(nRefusedAtConnect.load(), kRacers - (64 - kTaken));
    for (int fd : served)
        if (fd >= 0) ::close(fd);
    // With sessions free again the board takes connections as before.
    ASSERT_TRUE(WaitUntil([&] {
        const int fd = ConnectTo(path);
        if (fd < 0) return false;
        Bytes reply;
        const bool bServed = Exchange(fd, IoctlRequest(IOCTL_BRIDGE_GET_STATUS, 2), &reply);
        ::close(fd);
        return bServed;
    }));
    for (int fd : sessions) ::close(fd);
}

// A write of any length is one page write, whatever the chunks: the part's counter
// rolls over within the page, so each place of the page keeps the last byte sent to
// it. A read of any length is one sequential access that wraps at the end of the part.
// Reading back the range gives that image, and so does the part's memory.
struct RoundTrip {
    std::uint8_t bySlave;
    std::uint32_t nSize;
    std::uint32_t nPage;
    bool bWordSubAddr;
    std::uint16_t wStart;
    std::uint16_t wLength;
};

class EepromRoundTrip : public Library, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(EepromRoundTrip, ReadsBackWhatWasWrittenAcrossChunks) {
    const RoundTrip& p = GetParam();
    StartService("default");
    ASSERT_EQ(_Initialize(), 1);
    const Bytes data = Pattern(p.wLength, p.wLength + p.bySlave);
    const std::uint8_t hi = static_cast<std::uint8_t>(p.wStart >> 8);
    const std::uint8_t lo = static_cast<std::uint8_t>(p.wStart);
    if (p.bWordSubAddr)
        ASSERT_EQ(_DebugWriteWordSubAddr(p.bySlave, hi, lo, data.data(), p.wLength, KHZ_400, 0, 0),
                  p.wLength);
    else
        ASSERT_EQ(_DebugWrite(p.bySlave, lo, data.data(), p.wLength, KHZ_400, 0, 0), p.wLength);

    Bytes memory(p.nSize, 0xFF);
    const std::size_t nPageStart = p.wStart - p.wStart % p.nPage;
    for (std::size_t i = 0; i < data.size(); ++i)
        memory[nPageStart + (p.wStart + i) % p.nPage] = data[i];
    Bytes expected(p.wLength);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = memory[(p.wStart + i) % p.nSize];

    Bytes got(p.wLength, 0);
    if (p.bWordSubAddr)
        ASSERT_EQ(_DebugReadWordSubAddr(p.bySlave, hi, lo, got.data(), p.wLength, KHZ_400, 0, 0),
                  p.wLength);
    else
        ASSERT_EQ(_DebugRead(p.bySlave, lo, got.data(), p.wLength, KHZ_400, 0, 0), p.wLength);
    EXPECT_EQ(got, expected);

    Bytes stored;
    ASSERT_TRUE(m_admin.Peek("0", p.bySlave, 0, p.nSize, &stored));
    EXPECT_EQ(stored, memory);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EepromRoundTrip,
                         ::testing::Values(RoundTrip{0x50, 256, 8, false, 0x13, 1000},
                                           RoundTrip{0x50, 256, 8, false, 0x13, 65535},
                                           RoundTrip{0x54, 32768, 64, true, 0x1234, 1000},
                                           RoundTrip{0x54, 32768, 64, true, 0x7FF0, 65535}));

// After a page write the part is in its write cycle: the next access is answered busy
// (21 times at 100 kHz, see service/firmware/firmware.h) and the library's polling goes through.
TEST_F(Library, WriteCycleIsPolledThroughWithBusyReplies) {
    StartService("default");
    ASSERT_EQ(_Initialize(), 1);
    const Bytes page = Pattern(8, 1);
    ASSERT_EQ(_DebugWrite(0x50, 0x08, page.data(), 8, KHZ_100, 0, 0), 8);
    EXPECT_EQ(Stat(m_admin, "0", "busy_replies"), 0u);

    Bytes got(8);
    ASSERT_EQ(_DebugRead(0x50, 0x08, got.data(), 8, KHZ_100, 0, 0), 8);
    EXPECT_EQ(got, page);
    EXPECT_EQ(Stat(m_admin, "0", "busy_replies"), 21u);

    // With busy retry off, the access right after a write fails with -8.
    ASSERT_EQ(_DebugWrite(0x50, 0x08, page.data(), 8, KHZ_100, 0, 0), 8);
    ASSERT_EQ(_SetUSBPolling(0, 0), 1);
    EXPECT_EQ(_DebugRead(0x50, 0x08, got.data(), 8, KHZ_100, 0, 0), USBBRIDGE_ERR_BUSY);
}

// In real time, as on hardware: right after a page write the part is in its write
// cycle (busy, or not acknowledging on a board set to write_cycle=no_ack); a host that
// waits out tWR finds it ready without polling.
TEST_F(Library, WriteCycleEndsInRealTime) {
    for (const char* board : {"24c02:0x50:twr=100", "24c02:0x50:twr=100,write_cycle=no_ack"}) {
        StartService(board, true);
        ASSERT_EQ(_Initialize(), 1);
        ASSERT_EQ(_SetUSBPolling(0, 0), 1);  // no busy retry: one attempt
        const Bytes page = Pattern(8, 7);
        Bytes got(8);
        const bool bStrict = std::string(board).find("no_ack") != std::string::npos;
        ASSERT_EQ(_DebugWrite(0x50, 0x08, page.data(), 8, KHZ_400, 0, 0), 8) << board;
        EXPECT_EQ(_DebugRead(0x50, 0x08, got.data(), 8, KHZ_400, 0, 0),
                  bStrict ? -3 : USBBRIDGE_ERR_BUSY)
            << board;
        std::this_thread::sleep_for(std::chrono::milliseconds(110));
        EXPECT_EQ(_DebugRead(0x50, 0x08, got.data(), 8, KHZ_400, 0, 0), 8) << board;
        EXPECT_EQ(got, page) << board;
        _ReleaseDevice(0);
        m_pServer.reset();
    }
}

// The frames of the worked examples reach the board byte for byte, and a register
// file takes the three chunks of a 1008-byte write as one sequential write.
TEST_F(Library, WorkedExampleFramesReachTheBoard) {
    StartService("regs:0x4a");
    ASSERT_EQ(_Initialize(), 1);
    Bytes buffer(1008);
    ASSERT_EQ(_DebugRead(0x4A, 0x10, buffer.data(), 1000, 400, 0x01, 0), 1000);
    const Bytes data = Pattern(1008, 2);
    ASSERT_EQ(_DebugWrite(0x4A, 0x10, data.data(), 1008, 400, 0x01, 0), 1008);

    std::vector<AdminClient::Frame> frames;
    ASSERT_TRUE(m_admin.Frames("0", &frames));
    ASSERT_EQ(frames.size(), 5u);
    const auto head = [&](std::size_t i) {
        return Bytes(frames[i].head.begin(), frames[i].head.begin() + 8);
    };
    EXPECT_EQ(frames[0].nLength, 8u);
    EXPECT_EQ(head(0), (Bytes{0x11, 0x4A, 0x10, 0x02, 0x00, 0x01, 0x90, 0x01}));
    EXPECT_EQ(head(1), (Bytes{0x11, 0x4A, 0x10, 0x01, 0xE8, 0x01, 0x90, 0x01}));
    EXPECT_EQ(frames[2].nLength, 512u);
    EXPECT_EQ(head(2), (Bytes{0x12, 0x4A, 0x10, 0x01, 0xF8, 0x01, 0x90, 0x01}));
    EXPECT_EQ(frames[3].nLength, 512u);
    EXPECT_EQ(frames[4].nLength, 8u);
    EXPECT_EQ(head(4), (Bytes{0x12, 0x4A, 0x10, 0x00, 0x00, 0x01, 0x90, 0x01}));

    Bytes expected(256);
    for (std::size_t i = 0; i < data.size(); ++i) expected[(0x10 + i) % 256] = data[i];
    Bytes registers;
    ASSERT_TRUE(m_admin.Peek("0", 0x4A, 0, 256, &registers));
    EXPECT_EQ(registers, expected);
}

// ISP lines are kept in order and read back: the image with a two-byte sub-address,
// the status registers with a one-byte one.
TEST_F(Library, IspLinesAreReadBack) {
    StartService("default");
    ASSERT_EQ(_Initialize(), 1);
    const Bytes image = Pattern(3 * 258, 3);
    for (int line = 0; line < 3; ++line)
        ASSERT_EQ(_ISPWriteLine(0x60, 0x5A, static_cast<std::uint16_t>(0x100 + line),
                                image.data() + 258 * line, 0),
                  258);
    Bytes got(image.size());
    ASSERT_EQ(_DebugReadWordSubAddr(0x60, 0, 0, got.data(), static_cast<std::uint16_t>(got.size()),
                                    KHZ_400, 0, 0),
              static_cast<int>(got.size()));
    EXPECT_EQ(got, image);
    Bytes status(7);
    ASSERT_EQ(_DebugRead(0x60, 0x00, status.data(), 7, KHZ_400, 0, 0), 7);
    EXPECT_EQ(status, (Bytes{0x00, 0x03, 0x00, 0x00, 0x5A, 0x01, 0x02}));
}

// Faults injected on the administrative address reach the host as the library's results.
TEST_F(Library, InjectedFaultsGiveTheLibrarysResults) {
    StartService("default");
    ASSERT_EQ(_Initialize(), 1);
    Bytes buffer(16);
    const auto read = [&] { return _DebugRead(0x20, 0, buffer.data(), 16, KHZ_400, 0, 0); };

    EXPECT_EQ(_DebugRead(0x33, 0, buffer.data(), 16, KHZ_400, 0, 0), -3);  // nothing there
    ASSERT_TRUE(m_admin.NextStatus("0", 0x42));
    EXPECT_EQ(read(), -0x42);
    ASSERT_TRUE(m_admin.FailNextWrite("0"));
    EXPECT_EQ(read(), USBBRIDGE_ERR_FAILED);
    ASSERT_TRUE(m_admin.FailNextWrite("0"));
    ASSERT_TRUE(m_admin.SetGetStatus("0", 5, 0));
    EXPECT_EQ(read(), USBBRIDGE_ERR_IRP);
    EXPECT_EQ(_GetIRPStatus(0), 5);
    ASSERT_TRUE(m_admin.NormalGetStatus("0"));
    EXPECT_EQ(read(), 16);  // also leaves status 0 in the library's reply buffer
    ASSERT_TRUE(m_admin.EmptyNextRead("0"));
    EXPECT_EQ(read(), USBBRIDGE_ERR_NO_REPLY);
    ASSERT_TRUE(m_admin.Busy("0", 3));
    EXPECT_EQ(read(), 16);
    EXPECT_EQ(Stat(m_admin, "0", "busy_replies"), 3u);
    ASSERT_TRUE(m_admin.ShortNextWrite("0", 100));
    const Bytes line(258, 0xA5);
    EXPECT_EQ(_ISPWriteLine(0x60, 0, 0, line.data(), 0), 95);
    // Firmware state 3 (replies waiting) makes the reset drain the board.
    const std::uint8_t frame[8] = {0x11, 0x20, 0x00, 0x00, 0x04, 0x01, 0x90, 0x00};
    ASSERT_EQ(_SendData(frame, 8, 0), 8);
    ASSERT_EQ(_ResetUSBFirmware(0), 1);
    EXPECT_EQ(Stat(m_admin, "0", "resets"), 0u);
    EXPECT_EQ(read(), 16);
    ASSERT_EQ(_ResetUSBFirmware(0), 1);
    EXPECT_EQ(Stat(m_admin, "0", "resets"), 1u);
}

// Slots follow the member order of discovery: a removed board moves later ones up, a
// new board is appended, an open slot is never looked at again.
TEST_F(Library, DiscoveryReleaseAndRediscoveryFollowTheSlotRules) {
    StartService("regs:0x20;regs:0x20;regs:0x20");
    for (int board = 0; board < 3; ++board)
        ASSERT_TRUE(m_admin.Poke(std::to_string(board), 0x20, 0,
                                 {static_cast<std::uint8_t>(0xB0 + board)}));
    const auto boardIn = [](int slot) {
        std::uint8_t value = 0;
        return _DebugRead(0x20, 0, &value, 1, KHZ_400, 0, slot) == 1 ? value - 0xB0 : -1;
    };

    ASSERT_EQ(_Initialize(), 1);
    EXPECT_EQ(_GetInstanceCount(), 3);
    EXPECT_EQ((std::vector<int>{boardIn(0), boardIn(1), boardIn(2)}), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(_Initialize(), 0);  // slots 0..2 skipped, member index 3 absent

    ASSERT_EQ(_ReleaseDevice(1), 1);
    EXPECT_EQ(_GetInstanceCount(), 2);
    ASSERT_EQ(_Initialize(), 1);
    EXPECT_EQ(boardIn(1), 1);

    // The first board goes: members move up, so member index 1 is now the third
    // board, and slot 1 opens it although slot 2 already holds it.
    ASSERT_TRUE(m_admin.RemoveBoard("SIM0001"));
    EXPECT_EQ(boardIn(0), -1);
    ASSERT_EQ(_ReleaseDevice(1), 1);
    ASSERT_EQ(_Initialize(), 1);
    EXPECT_EQ(boardIn(1), 2);
    EXPECT_EQ(boardIn(2), 2);

    AdminClient::Board added;
    ASSERT_TRUE(m_admin.AddBoard("regs:0x20", &added));
    EXPECT_EQ(added.strSerial, "SIM0004");  // serials, and so paths, are never reused
    ASSERT_TRUE(m_admin.Poke(added.strSerial, 0x20, 0, {0xB3}));
    ASSERT_EQ(_ReleaseDevice(0), 1);
    ASSERT_EQ(_ReleaseDevice(2), 1);
    ASSERT_EQ(_Initialize(), 1);  // members: SIM0002, SIM0003, SIM0004
    EXPECT_EQ((std::vector<int>{boardIn(0), boardIn(1), boardIn(2)}), (std::vector<int>{1, 2, 3}));
}

// A board removed while a command waits for its reply: the command fails at once
// (not after the client's 10-second bound), and so does every later call on the slot.
TEST_F(Library, BoardRemovedMidCommandFailsAtOnce) {
    StartService("default;default");
    ASSERT_EQ(_Initialize(), 1);
    ASSERT_TRUE(m_admin.Hold("0", "read"));
    auto pending = std::async(std::launch::async, [] {
        Bytes buffer(16);
        const auto start = std::chrono::steady_clock::now();
        const int result = _DebugRead(0x20, 0, buffer.data(), 16, KHZ_400, 0, 0);
        return std::make_pair(result, std::chrono::steady_clock::now() - start);
    });
    ASSERT_TRUE(WaitUntil([&] { return Stat(m_admin, "0", "reads") == 1; }));
    ASSERT_TRUE(m_admin.RemoveBoard("0"));
    const auto [result, elapsed] = pending.get();
    EXPECT_LT(result, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(9));  // the client's own bound is 10 s
    Bytes buffer(16);
    EXPECT_LT(_DebugRead(0x20, 0, buffer.data(), 16, KHZ_400, 0, 0), 0);
    EXPECT_EQ(_DebugRead(0x20, 0, buffer.data(), 16, KHZ_400, 0, 1), 16);  // the other board
}

// The service process killed while a call waits: the host lives on, the call and
// every later one fail.
TEST_F(Library, ServiceKilledMidCallLeavesTheHostAlive) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(USBBRIDGED_PATH, "usbbridged", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_admin.Command("list"); })) << "usbbridged did not start";
    ASSERT_EQ(_Initialize(), 1);
    ASSERT_TRUE(m_admin.Hold("0", "read"));
    auto pending = std::async(std::launch::async, [] {
        Bytes buffer(16);
        return _DebugRead(0x20, 0, buffer.data(), 16, KHZ_400, 0, 0);
    });
    ASSERT_TRUE(WaitUntil([&] { return Stat(m_admin, "0", "reads") == 1; }));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(pending.get(), USBBRIDGE_ERR_FAILED);
    Bytes buffer(16);
    EXPECT_EQ(_DebugRead(0x20, 0, buffer.data(), 16, KHZ_400, 0, 0), USBBRIDGE_ERR_FAILED);
    EXPECT_EQ(_SendData(buffer.data(), 8, 0), USBBRIDGE_ERR_FAILED);
    EXPECT_EQ(_Initialize(), 0);
}

}  // namespace
}  // namespace usbbridge::test

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) std::perror("unshare");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
