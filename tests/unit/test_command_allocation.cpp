// The register commands, the ISP line, the settings and the driver requests allocate
// no memory while the log is off: global operator new and delete are replaced by
// counting versions, and only allocations inside a counting window are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "allocation_counter.h"
#include "instant_platform.h"
#include "library/bridge.h"

namespace usbbridge::testing {
namespace {

// A bridge with every slot open on a platform that answers at once.
struct QuietBridge {
    QuietBridge() {
        for (int i = 0; i < MAX_BRIDGES; ++i) bridge.m_hDevice[i] = 10 + i;
    }
    InstantPlatform platform;
    CUSBBridge bridge{platform};
};

TEST(CommandAllocation, WindowCountsAnAllocation) {
    AllocationWindow window;
    void* volatile p = ::operator new(16);
    const long n = window.Count();
    ::operator delete(p);
    EXPECT_EQ(n, 1);
}

TEST(CommandAllocation, RegisterCommandsAllocateNothing) {
    QuietBridge q;
    CUSBBridge& b = q.bridge;
    ASSERT_EQ(b.m_bLogEnabled.load(), 0);
    std::vector<std::uint8_t> buffer(65535, 0x5A);
    std::uint8_t* p = buffer.data();
    b.m_nRetryCount = 3;
    std::vector<std::int32_t> results;
    results.reserve(64);

    AllocationWindow window;
    for (std::uint8_t byStatus : {0, 8, 5}) {
        q.platform.byStatus = byStatus;
        results.push_back(b.DebugRead(0x4A, 0x10, p, 65535, 400, 1, 0));
        results.push_back(b.DebugReadSuccessiveAddr(0x4A, 0x12, 0x34, p, 65535, 3, 0, 1));
        results.push_back(b.DebugReadWordSubAddr(0x4A, 0x12, 0x34, p, 65535, 400, 1, 2));
        results.push_back(b.DebugWrite(0x4A, 0x10, p, 65535, 400, 1, 3));
        results.push_back(b.DebugWriteWordSubAddr(0x4A, 0x12, 0x34, p, 65535, 400, 1, 4));
    }
    q.platform.bFail = true;
    results.push_back(b.DebugRead(0x4A, 0x10, p, 100, 400, 1, 0));
    results.push_back(b.DebugWrite(0x4A, 0x10, p, 100, 400, 1, 0));
    q.platform.bFail = false;
    b.m_bCancelRequest = 1;
    results.push_back(b.DebugRead(0x4A, 0x10, p, 100, 400, 1, 0));
    b.m_bHalted = 1;
    results.push_back(b.DebugWrite(0x4A, 0x10, p, 100, 400, 1, 0));
    const long nAllocations = window.Count();

    EXPECT_EQ(nAllocations, 0);
    // The calls did their work: full transfers, busy, failure, stop, halt.
    const std::vector<std::int32_t> expected = {65535, 65535, 65535, 65535, 65535, -8, -8,
                                                -8,    -8,    -8,    -5,    -5,    -5, -5,
                                                -5,    -1,    -1,    -10,   -10};
    EXPECT_EQ(results, expected);
}

TEST(CommandAllocation, IspLineSettingsAndDriverRequestsAllocateNothing) {
    QuietBridge q;
    CUSBBridge& b = q.bridge;
    std::vector<std::uint8_t> line(258, 0x77);
    std::vector<std::int32_t> results;
    results.reserve(600);

    AllocationWindow window;
    results.push_back(b.ISPWriteLine(0x4A, 0x10, 1, line.data(), 0));
    results.push_back(b.SetUSBDelay(3, 1));
    results.push_back(b.SetUSBSpeedMode(2, 1));
    results.push_back(b.SetEnumDevice(1));
    for (int v = 0; v < 256; ++v)
        results.push_back(b.SetUSBPolling(static_cast<std::uint8_t>(v), 1));
    results.push_back(b.SetPollingTime(13));
    results.push_back(b.ResetUSBFirmware(2));
    results.push_back(b.ClearBuffer(0, 2));
    results.push_back(b.GetIRPStatus(0));
    results.push_back(b.SetDriverOption(1));
    const long nAllocations = window.Count();

    EXPECT_EQ(nAllocations, 0);
    EXPECT_EQ(results.front(), 258);
    EXPECT_EQ(results.size(), 4u + 256u + 5u);
}

}  // namespace
}  // namespace usbbridge::testing
