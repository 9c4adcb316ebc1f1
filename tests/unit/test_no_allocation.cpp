// With the log off, no raw transfer path touches the heap: every global operator new
// is replaced by one that counts while a window is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "allocation_counter.h"
#include "library/bridge.h"
#include "null_platform.h"

namespace usbbridge {
namespace {

using usbbridge::testing::AllocationWindow;

// A driver that answers at once and keeps nothing: no recording, no allocation.
class QuietPlatform final : public testing::NullPlatform {
public:
    bool bTransferOk = true;
    std::int64_t nCount = -1;  // count reported; -1: all of the length asked
    bool bControlOk = true;
    std::uint8_t status[2] = {0, 0};
    // Number of status bytes a probe reports. It may not exceed the two bytes of the status array,
    // because Control copies that many. It matters for the outcome too: a single byte of 1 flags a
    // short transfer.
    std::uint32_t nStatusCount = 2;
    std::uint32_t dwTick = 0;

    bool Write(BridgeHandle, const void*, std::uint32_t n, std::uint32_t* pn) override {
        *pn = bTransferOk ? Moved(n) : 0;
        return bTransferOk;
    }
    bool Read(BridgeHandle, void* p, std::uint32_t n, std::uint32_t* pn) override {
        *pn = bTransferOk ? Moved(n) : 0;
        // The reported count can be larger than the length asked, as in the case that reports 1000
        // for 16, so the fill is limited to the caller's length.
        if (bTransferOk) std::memset(p, 0, std::min(n, *pn));
        return bTransferOk;
    }
    bool Control(BridgeHandle, std::uint32_t, const void*, std::uint32_t, void* pOut,
                 std::uint32_t nOut, std::uint32_t* pn) override {
        *pn = bControlOk ? std::min(nOut, nStatusCount) : 0;
        // The count is already the smaller of the caller's room and nStatusCount, so the copy
        // stays within the reply buffer.
        if (bControlOk) std::memcpy(pOut, status, *pn);
        return bControlOk;
    }
    // Each call moves the clock on by 3, so time passes between two readings without a list of
    // ticks that would need the heap.
    std::uint32_t TickCount() override { return dwTick += 3; }

private:
    // Gives the count to report and does not limit it to n, so that a driver that claims too much
    // can be played.
    std::uint32_t Moved(std::uint32_t n) const {
        return nCount < 0 ? n : static_cast<std::uint32_t>(nCount);
    }
};

TEST(NoAllocation, CounterSeesAnAllocationInsideTheWindow) {
    // Guards the rest: were the replacement not in effect, they could not fail.
    AllocationWindow window;
    // Storing the result in a volatile pointer keeps the allocation from being optimised away as
    // unused, which would leave the count at 0.
    void* volatile p = ::operator new(16);
    // The count is taken before the expectation runs, since GoogleTest may allocate memory of its
    // own.
    const long n = window.Count();
    ::operator delete(p);
    EXPECT_EQ(n, 1);
}

// One way through a raw transfer: how to set up driver and bridge, the length and slot to ask for,
// and the result that proves the intended path was taken. Without that result a case could pass
// with 0 allocations by leaving early.
struct PathCase {
    const char* pszName;
    bool bSend;
    void (*prepare)(QuietPlatform&, CUSBBridge&);
    std::int32_t nLength;
    std::int32_t nSlot;
    std::int32_t nExpected;
};
// Lets GoogleTest show a case by its name in place of the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.pszName; }

class TransferPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(TransferPath, AllocatesNothingWithTheLogOff) {
    const PathCase& c = GetParam();
    QuietPlatform platform;
    CUSBBridge bridge(platform);
    // Only slot 0 is opened, which is what makes slot 1 the free one in the table.
    bridge.m_hDevice[0] = 5;
    c.prepare(platform, bridge);
    // Larger than the longest length in the table, 512, so every accepted transfer fits.
    std::uint8_t buffer[600];
    std::memset(buffer, 0x12, sizeof buffer);  // a logged opcode, were the log on

    // The window opens only after the bridge is built and the case prepared, and the count is read
    // before the first expectation. Only the transfer itself is measured.
    AllocationWindow window;
    const std::int32_t nResult = c.bSend ? bridge.SendData(buffer, c.nLength, c.nSlot)
                                         : bridge.ReceiveData(buffer, c.nLength, c.nSlot);
    const long nAllocations = window.Count();

    EXPECT_EQ(nResult, c.nExpected);
    EXPECT_EQ(nAllocations, 0);
}

void Nothing(QuietPlatform&, CUSBBridge&) {}
// Moves 4 bytes whatever is asked, which makes a 16-byte transfer short. The default two-byte zero
// status does not flag it, so the result is 4.
void Short(QuietPlatform& p, CUSBBridge&) { p.nCount = 4; }
// The same short transfer, but the probe answers with the single byte 1, and the result becomes
// -1.
void ShortFlagged(QuietPlatform& p, CUSBBridge&) {
    p.nCount = 4;
    p.status[0] = 1;
    p.nStatusCount = 1;
}
// A short transfer on a halted bridge is a failure whatever the status would have said.
void ShortHalted(QuietPlatform& p, CUSBBridge& b) {
    p.nCount = 4;
    b.m_bHalted = 1;
}
void Empty(QuietPlatform& p, CUSBBridge&) { p.nCount = 0; }
void Failed(QuietPlatform& p, CUSBBridge&) {
    p.bTransferOk = false;
    p.status[0] = 5;
}
// Both the transfer and the status request that follows it fail, so no status is obtained.
void FailedProbeFails(QuietPlatform& p, CUSBBridge&) {
    p.bTransferOk = false;
    p.bControlOk = false;
}
void TooMany(QuietPlatform& p, CUSBBridge&) { p.nCount = 1000; }
void Busy(QuietPlatform&, CUSBBridge& b) { b.m_bBusy = 1; }
void LogOff(QuietPlatform&, CUSBBridge& b) { b.SetLog(0, nullptr); }

// Sending and receiving differ on a busy bridge, -2 against -1. A length of 0 is a success with
// result 0, while a negative length, a free slot and slot 8 are refused with -1.
INSTANTIATE_TEST_SUITE_P(
    Paths, TransferPath,
    ::testing::Values(PathCase{"FullSend", true, Nothing, 16, 0, 16},
                      PathCase{"FullReceive", false, Nothing, 16, 0, 16},
                      PathCase{"FullSendOfLargestFrame", true, Nothing, 512, 0, 512},
                      PathCase{"FullSendAfterLogSwitchedOff", true, LogOff, 16, 0, 16},
                      PathCase{"ShortSend", true, Short, 16, 0, 4},
                      PathCase{"ShortReceive", false, Short, 16, 0, 4},
                      PathCase{"ShortSendFlagged", true, ShortFlagged, 16, 0, -1},
                      PathCase{"ShortReceiveWhileHalted", false, ShortHalted, 16, 0, -1},
                      PathCase{"EmptyRead", false, Empty, 16, 0, 0},
                      PathCase{"FailedSend", true, Failed, 16, 0, -1},
                      PathCase{"FailedReceive", false, Failed, 16, 0, -1},
                      PathCase{"FailedReceiveProbeFails", false, FailedProbeFails, 16, 0, -1},
                      PathCase{"CountAboveLength", true, TooMany, 16, 0, -1},
                      PathCase{"BusySend", true, Busy, 16, 0, -2},
                      PathCase{"BusyReceive", false, Busy, 16, 0, -1},
                      PathCase{"ZeroLength", true, Nothing, 0, 0, 0},
                      PathCase{"NegativeLength", false, Nothing, -5, 0, -1},
                      PathCase{"FreeSlot", true, Nothing, 16, 1, -1},
                      PathCase{"SlotOutOfRange", false, Nothing, 16, 8, -1}),
    [](const ::testing::TestParamInfo<PathCase>& param) {
        return std::string(param.param.pszName);
    });

}  // namespace
}  // namespace usbbridge
