// Raw transfers through WriteFile and ReadFile on a board: a frame goes out whole, a
// read returns at most one reply, and a read with none waiting is empty.
#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

using Transfers = BoardTest;

TEST_F(Transfers, FrameGoesOutWholeAndItsReplyComesBack) {
    // Register 0x05 of the register file at 0x20 gets 0x77, then is read back.
    const Bytes write = Hex("12 20 05 00 01 01 90 00 77");
    const Bytes read = Hex("11 20 05 00 01 01 90 00");
    std::uint8_t reply[513] = {};
    EXPECT_EQ(m_Library.Call("_SendData", write.data(), 9, 0), 9);
    EXPECT_EQ(m_Library.Call("_ReceiveData", reply, 1, 0), 1);
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(m_Library.Call("_SendData", read.data(), 8, 0), 8);
    EXPECT_EQ(m_Library.Call("_ReceiveData", reply, 2, 0), 2);
    EXPECT_EQ(Bytes(reply, reply + 2), Hex("00 77"));

    const std::vector<Event> events = m_Driver.Journal(0);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, SIM_EVENT_WRITE);
    EXPECT_EQ(events[0].data, write);
    EXPECT_EQ(events[1].kind, SIM_EVENT_READ);
    EXPECT_EQ(events[1].length, 1u);
    EXPECT_EQ(events[2].data, read);
    EXPECT_EQ(events[3].length, 2u);
    EXPECT_EQ(events[3].data, Hex("00 77"));
}

TEST_F(Transfers, ReadWithNothingWaitingSucceedsWithNoBytes) {
    std::uint8_t reply[512];
    EXPECT_EQ(m_Library.Call("_ReceiveData", reply, 512, 0), 0);
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 0);

    // The empty read was short, so the library asked for the IRP status after it.
    const std::vector<Event> events = m_Driver.Journal(0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, SIM_EVENT_READ);
    EXPECT_FALSE(events[0].failed);
    EXPECT_EQ(events[0].moved, 0u);
    EXPECT_EQ(events[1].kind, SIM_EVENT_CONTROL);
    EXPECT_EQ(events[1].length, 0x80002008u);
}

TEST_F(Transfers, OneReadReturnsOneReplyCutToTheCountAskedFor) {
    const Bytes read16 = Hex("11 20 00 00 10 01 90 00");
    ASSERT_EQ(m_Library.Call("_SendData", read16.data(), 8, 0), 8);
    ASSERT_EQ(m_Library.Call("_SendData", read16.data(), 8, 0), 8);
    std::uint8_t reply[513];
    EXPECT_EQ(m_Library.Call("_ReceiveData", reply, 5, 0), 5) << "the first reply, cut";
    EXPECT_EQ(m_Library.Call("_ReceiveData", reply, 513, 0), 17) << "the second reply, whole";
    EXPECT_EQ(m_Library.Call("_ReceiveData", reply, 513, 0), 0) << "nothing waits any more";
}

}  // namespace
}  // namespace usbbridge::simtest
