// The built libusbbridge.so against a service that stops answering: every exported call
// that makes more than one driver request waits out the 10-second bound once at most,
// then fails the rest of that call at once; the next call starts afresh.
//
// Each case waits out the bound once, so each is a ctest test of its own; as root the
// program runs in a network namespace of its own, so the cases run side by side.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "usbbridge.h"

namespace usbbridge::e2e {
namespace {

// The reply bound, and what a call may take beyond it.
constexpr auto BOUND = std::chrono::milliseconds(10000);
constexpr auto SLACK = std::chrono::milliseconds(1500);
constexpr std::uint16_t KHZ_400 = 400;

struct FrozenCase {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t nExpected;
};

void PrintTo(const FrozenCase& c, std::ostream* os) { *os << c.name; }

std::uint8_t g_Buffer[1000];
const std::uint8_t FRAME[8] = {0x11, 0x50, 0x20, 0x00, 0x01, 0x01, 0x90, 0x00};

const FrozenCase CASES[] = {
    // Transfer, then the status probe.
    {"SendData", [] { return _SendData(FRAME, sizeof FRAME, 0); }, USBBRIDGE_ERR_FAILED},
    {"ReceiveData", [] { return _ReceiveData(g_Buffer, 8, 0); }, USBBRIDGE_ERR_FAILED},
    {"ClearBuffer", [] { return _ClearBuffer(0, 0); }, USBBRIDGE_ERR_FAILED},
    // The firmware state of slot 0, then the reset of slot 1: two connections.
    {"ResetUSBFirmware", [] { return _ResetUSBFirmware(1); }, 1},
    // Two chunks each, with probes.
    {"DebugRead", [] { return _DebugRead(0x50, 0, g_Buffer, 1000, KHZ_400, 0, 1); },
     USBBRIDGE_ERR_FAILED},
    {"DebugReadSuccessiveAddr",
     [] { return _DebugReadSuccessiveAddr(0x54, 0, 0, g_Buffer, 1000, 40, 0, 1); },
     USBBRIDGE_ERR_FAILED},
    {"DebugReadWordSubAddr",
     [] { return _DebugReadWordSubAddr(0x54, 0, 0, g_Buffer, 1000, KHZ_400, 0, 1); },
     USBBRIDGE_ERR_FAILED},
    {"DebugWrite", [] { return _DebugWrite(0x50, 0, g_Buffer, 1000, KHZ_400, 0, 1); },
     USBBRIDGE_ERR_FAILED},
    {"DebugWriteWordSubAddr",
     [] { return _DebugWriteWordSubAddr(0x54, 0, 0, g_Buffer, 1000, KHZ_400, 0, 1); },
     USBBRIDGE_ERR_FAILED},
    {"ISPWriteLine", [] { return _ISPWriteLine(0x60, 0, 1, g_Buffer, 1); }, USBBRIDGE_ERR_FAILED},
    // A settings frame, then the probe; the polling time also sets the driver option.
    {"SetUSBDelay", [] { return _SetUSBDelay(3, 1); }, 0},
    {"SetUSBSpeedMode", [] { return _SetUSBSpeedMode(1, 1); }, 0},
    {"SetEnumDevice", [] { return _SetEnumDevice(1); }, 0},
    {"SetUSBPollingMode", [] { return _SetUSBPolling(2, 1); }, 0},
    {"SetUSBPollingTime", [] { return _SetUSBPolling(10, 1); }, 0},
};

class FrozenServiceTest : public ::testing::TestWithParam<FrozenCase> {
protected:
    void TearDown() override {
        for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    }
};

TEST_P(FrozenServiceTest, TheCallWaitsOutTheBoundOnceAtMost) {
    FakeService service(2);
    ASSERT_EQ(service.Error(), "");
    ASSERT_EQ(_Initialize(), 1);
    ASSERT_EQ(_GetInstanceCount(), 2);
    service.SetHandler([](const Request&) { return Hold(); });

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetParam().call(), GetParam().nExpected);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, BOUND + SLACK);
    // One request went out and was held; the call sent nothing after it.
    EXPECT_EQ(service.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Exports, FrozenServiceTest, ::testing::ValuesIn(CASES),
                         [](const auto& test) { return std::string(test.param.name); });

// The timeout belongs to the call that met it: slot 1's connection, on which nothing
// was sent, serves the next call once the service answers again.
TEST(FrozenService, TheNextCallStartsAfreshOnTheConnectionsThatWereSpared) {
    FakeService service(2);
    ASSERT_EQ(service.Error(), "");
    ASSERT_EQ(_Initialize(), 1);
    service.SetHandler(
        [](const Request& r) { return r.nBoard == 0 ? Hold() : Reply(SuccessReply(r.bytes)); });
    EXPECT_EQ(_ResetUSBFirmware(1), 1);
    EXPECT_EQ(service.Requests().size(), 1u);  // the state query of slot 0 only

    EXPECT_EQ(_SetUSBDelay(3, 1), 1);
    EXPECT_EQ(_SetUSBDelay(3, 0), 0);  // slot 0's connection was shut down
    ASSERT_EQ(service.Requests().size(), 2u);
    EXPECT_EQ(service.Requests()[1].nBoard, 1);
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
}

// A board path whose connect cannot complete: a listener with no room in its backlog
// (backlog 0 and one connection already waiting), never accepted.
class StuckBoard {
public:
    explicit StuckBoard(const std::string& path) : m_strPath(path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, path.c_str() + 1, path.size() - 1);
        const auto nAddr = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        m_listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        m_bOk = m_listenFd >= 0 &&
                bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), nAddr) == 0 &&
                listen(m_listenFd, 0) == 0;
        m_waitingFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        m_bOk = m_bOk && connect(m_waitingFd, reinterpret_cast<sockaddr*>(&addr), nAddr) == 0;
    }
    ~StuckBoard() {
        close(m_waitingFd);
        close(m_listenFd);
    }
    bool Ok() const { return m_bOk; }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
    int m_listenFd = -1;
    int m_waitingFd = -1;
    bool m_bOk = false;
};

TEST(FrozenService, InitializeWaitsOutOneStuckConnectAtMost) {
    FakeService service(0);
    ASSERT_EQ(service.Error(), "");
    const StuckBoard a("@usbbridge-test/stuck/A"), b("@usbbridge-test/stuck/B");
    ASSERT_TRUE(a.Ok() && b.Ok());
    service.SetEnumerateReply(EnumerateReply({a.Path(), b.Path()}));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_Initialize(), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, BOUND + SLACK);
    EXPECT_EQ(_GetInstanceCount(), 0);
}

}  // namespace
}  // namespace usbbridge::e2e
