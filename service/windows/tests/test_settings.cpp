// The settings frames as the driver receives them, on the board they are meant for, and
// the driver option request that goes with a polling time.
#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

// In a control event the journal's length field holds the control code, so this is compared with
// length and not with a byte count.
constexpr std::uint32_t kSetOption = 0x8000200Cu;

class Settings : public BoardTest {
protected:
    // Bits 0 to 2 stand for boards 0, 1 and 2, so a frame for the named board can be told from one
    // sent to slot zero.
    std::uint32_t PresentMask() const override { return 0x7; }
};

TEST_F(Settings, EachFrameReachesTheNamedBoardAndNoReplyIsRead) {
    // Only the low byte of the value travels: 0x1234 goes out as 34, and 0x101 below as 01.
    EXPECT_EQ(m_Library.Call("_SetUSBDelay", 0x1234, 1), 1);
    EXPECT_EQ(m_Library.Call("_SetUSBSpeedMode", 0x101, 1), 1);
    EXPECT_EQ(m_Library.Call("_SetEnumDevice", 1), 1);
    EXPECT_EQ(m_Library.Call("_SetUSBPolling", 3, 1), 1);

    const std::vector<Event> events = m_Driver.Journal(1);
    std::vector<Bytes> frames;
    for (const Event& e : events) {
        EXPECT_EQ(e.kind, SIM_EVENT_WRITE) << "only frames, no reads";
        frames.push_back(e.data);
    }
    EXPECT_EQ(frames, (std::vector<Bytes>{Hex("15 34"), Hex("18 01"), Hex("22"), Hex("17 03")}));
    const SimBoardInfo info = m_Driver.Info(1);
    EXPECT_EQ(info.delay, 0x34);
    EXPECT_EQ(info.speedMode, 1);
    EXPECT_EQ(info.enumerations, 1u);
    EXPECT_EQ(info.polling, 3);
}

TEST_F(Settings, PollingTimeGoesToSlotZeroWithTheDriverOption) {
    // The value 10 reaches board 0 as 26 01, unlike the 3 above, which went to the named board as
    // 17 03.
    EXPECT_EQ(m_Library.Call("_SetUSBPolling", 10, 2), 1);
    EXPECT_TRUE(m_Driver.Journal(2).empty()) << "nothing for the board named";

    const std::vector<Event> events = m_Driver.Journal(0);
    // Ends the test on a wrong count, since the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, SIM_EVENT_WRITE);
    EXPECT_EQ(events[0].data, Hex("26 01"));
    EXPECT_EQ(events[1].kind, SIM_EVENT_CONTROL);
    EXPECT_EQ(events[1].length, kSetOption);
    EXPECT_EQ(events[1].data, Hex("01"));
    EXPECT_EQ(m_Driver.Info(0).option, 1);
    EXPECT_EQ(m_Driver.Info(0).pollingTime, 1);
}

TEST_F(Settings, PollingTimeWithSlotZeroFreeSendsNothing) {
    ASSERT_EQ(m_Library.Call("_ReleaseDevice", 0), 1);
    // Board 1 was not released, yet the call returns 0: this request depends on slot zero,
    // whichever board is named.
    EXPECT_EQ(m_Library.Call("_SetUSBPolling", 20, 1), 0);
    for (unsigned board = 0; board < 3; ++board)
        EXPECT_TRUE(m_Driver.Journal(board).empty()) << "board " << board;
}

}  // namespace
}  // namespace usbbridge::simtest
