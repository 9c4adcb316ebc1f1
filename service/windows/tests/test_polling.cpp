// A busy board is polled by sending the same frame again, as many times as the polling
// settings allow.
#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

using Polling = BoardTest;

const Bytes kReadFrame = Hex("11 20 00 00 01 01 90 00");  // one register of 0x20 at 400 kHz

std::size_t CountOf(const std::vector<Bytes>& frames, const Bytes& frame) {
    std::size_t n = 0;
    for (const Bytes& f : frames) n += f == frame ? 1 : 0;
    return n;
}

TEST_F(Polling, EepromWriteCycleIsPolledThrough) {
    const Bytes data = Hex("5A A5");
    ASSERT_EQ(m_Library.Call("_DebugWrite", 0x50, 0x10, data.data(), 2, 100, 0, 0), 2);
    m_Driver.ClearJournal(0);
    const std::uint32_t nBusyBefore = m_Driver.Info(0).busyReplies;

    // The part is still in its write cycle: the first reads are answered busy.
    std::uint8_t back[2] = {};
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x50, 0x10, back, 2, 100, 0, 0), 2);
    EXPECT_EQ(Bytes(back, back + 2), data);
    const std::uint32_t nBusy = m_Driver.Info(0).busyReplies - nBusyBefore;
    EXPECT_GT(nBusy, 0u);
    const std::vector<Bytes> frames = m_Driver.Frames(0);
    EXPECT_EQ(frames.size(), nBusy + 1);
    EXPECT_EQ(CountOf(frames, Hex("11 50 10 00 02 00 64 00")), frames.size())
        << "every attempt sends the same frame";
}

TEST_F(Polling, BusyIsRetriedUpToTheRetryCount) {
    // 10 allows 25 attempts per chunk.
    ASSERT_EQ(m_Library.Call("_SetUSBPolling", 10, 0), 1);
    std::uint8_t value = 0;

    m_Driver.ClearJournal(0);
    m_Driver.Fault(0, SIM_FAULT_BUSY_FRAMES, 24);
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, &value, 1, 400, 0, 0), 1)
        << "busy 24 times, done at the 25th attempt";
    EXPECT_EQ(CountOf(m_Driver.Frames(0), kReadFrame), 25u);

    m_Driver.ClearJournal(0);
    m_Driver.Fault(0, SIM_FAULT_BUSY_FRAMES, 25);
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, &value, 1, 400, 0, 0), -8);
    EXPECT_EQ(CountOf(m_Driver.Frames(0), kReadFrame), 25u);
}

TEST_F(Polling, BusyEndsTheCommandAtOnceWhenPollingIsOff) {
    ASSERT_EQ(m_Library.Call("_SetUSBPolling", 0, 0), 1);
    m_Driver.ClearJournal(0);
    m_Driver.Fault(0, SIM_FAULT_BUSY_FRAMES, 5);
    std::uint8_t value = 0;
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, &value, 1, 400, 0, 0), -8);
    EXPECT_EQ(m_Driver.Frames(0), (std::vector<Bytes>{kReadFrame}));
}

// On the real clock, as on hardware, a host that waits out tWR finds the part ready
// without polling; on the frame clock the part stays in its write cycle however long
// the host waits, and only polls (frames) end it.
TEST_F(Polling, TheWriteCycleEndsInRealTimeOnTheRealClockOnly) {
    const struct {
        const char* name;
        unsigned clock;
        std::int32_t nAfterTwr;
    } cases[] = {{"real", SIM_CLOCK_REAL, 8}, {"frames", SIM_CLOCK_FRAMES, -8}};
    const Bytes page = Hex("01 02 03 04 05 06 07 08");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Driver.Devices(0, "24c02:0x50:twr=100");
        m_Driver.SetClock(c.clock);
        ASSERT_EQ(m_Library.Call("_SetUSBPolling", 0, 0), 1);  // one attempt per chunk
        std::uint8_t back[8] = {};
        ASSERT_EQ(m_Library.Call("_DebugWrite", 0x50, 0x08, page.data(), 8, 400, 0, 0), 8);
        EXPECT_EQ(m_Library.Call("_DebugRead", 0x50, 0x08, back, 8, 400, 0, 0), -8);
        Sleep(110);
        EXPECT_EQ(m_Library.Call("_DebugRead", 0x50, 0x08, back, 8, 400, 0, 0), c.nAfterTwr);
        if (c.nAfterTwr == 8) {
            EXPECT_EQ(Bytes(back, back + 8), page);
        }
    }
}

}  // namespace
}  // namespace usbbridge::simtest
