// After a failed or short transfer the library asks the driver for the board's IRP
// status; what the driver answers decides the result and what _GetIRPStatus hands out.
#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

using IrpProbe = BoardTest;

// Each test chooses the driver's answer to get-status, makes a transfer fail or fall short, and
// checks both the library's result and the status it kept. The library stores the first byte of
// the answer, and _GetIRPStatus returns that byte and sets it back to 0. The order of calls
// therefore matters: reading the status between two steps changes what the later step starts from.
constexpr std::uint32_t kGetStatus = 0x80002008u;
// Reads four registers (00 04) of device 0x20 from sub-address 0 at 400 kHz (01 90).
const Bytes kReadFrame = Hex("11 20 00 00 04 01 90 00");

TEST_F(IrpProbe, FailedWriteIsFollowedByTheStatusRequest) {
    // Board 0 answers with two bytes, IRP status 5 and state 0.
    m_Driver.StatusReply(0, 1, 5, 0, 2);
    m_Driver.Fault(0, SIM_FAULT_FAIL_NEXT_WRITE);
    EXPECT_EQ(m_Library.Call("_SendData", kReadFrame.data(), 8, 0), -1);
    const std::vector<Event> events = m_Driver.Journal(0);
    // Stops here on a wrong count, since the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, SIM_EVENT_WRITE);
    EXPECT_TRUE(events[0].failed);
    EXPECT_EQ(events[1].kind, SIM_EVENT_CONTROL);
    EXPECT_EQ(events[1].length, kGetStatus);
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 5);
    // The first call handed out the 5 and cleared it.
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 0);
}

TEST_F(IrpProbe, FrameTheBoardRefusesLeavesItsIrpStatus) {
    // The firmware refuses a frame above 512 bytes and reports IRP status 2 for it.
    const Bytes big(600, 0x11);
    EXPECT_EQ(m_Library.Call("_SendData", big.data(), 600, 0), -1);
    // No fault or reply was set up, so the 2 comes from the driver's own answer.
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 2);
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 0);
}

TEST_F(IrpProbe, ShortWriteFailsOnlyWhenAOneByteReplyFlagsIt) {
    m_Driver.StatusReply(0, 1, 1, 0, 1);
    m_Driver.Fault(0, SIM_FAULT_SHORT_NEXT_WRITE, 3);
    // Three bytes did go out, but the one-byte answer of 1 turns the count into a failure.
    EXPECT_EQ(m_Library.Call("_SendData", kReadFrame.data(), 8, 0), -1);
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 1);

    // Two bytes with byte 0 = 1 flag nothing: the short count comes back.
    m_Driver.StatusReply(0, 1, 1, 0, 2);
    m_Driver.Fault(0, SIM_FAULT_SHORT_NEXT_WRITE, 3);
    EXPECT_EQ(m_Library.Call("_SendData", kReadFrame.data(), 8, 0), 3);
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 1);

    m_Driver.OwnStatusReply(0);
    m_Driver.Fault(0, SIM_FAULT_SHORT_NEXT_WRITE, 3);
    EXPECT_EQ(m_Library.Call("_SendData", kReadFrame.data(), 8, 0), 3);
    // The driver's own answer reports 0, and the 1 of the step before does not linger.
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 0);
}

TEST_F(IrpProbe, FailedStatusRequestLeavesTheEarlierStatus) {
    m_Driver.StatusReply(0, 1, 7, 0, 2);
    m_Driver.Fault(0, SIM_FAULT_FAIL_NEXT_WRITE);
    ASSERT_EQ(m_Library.Call("_SendData", kReadFrame.data(), 8, 0), -1);
    // Mode 2 makes the status request itself fail, so there is no new byte to store. The 7 is not
    // read out before this, as that would clear it.
    m_Driver.StatusReply(0, 2);
    m_Driver.Fault(0, SIM_FAULT_FAIL_NEXT_WRITE);
    EXPECT_EQ(m_Library.Call("_SendData", kReadFrame.data(), 8, 0), -1);
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 7);
}

TEST_F(IrpProbe, DebugReadTurnsAFlaggedFailedSendIntoMinus20) {
    std::uint8_t buffer[4];
    m_Driver.StatusReply(0, 1, 1, 0, 2);
    m_Driver.Fault(0, SIM_FAULT_FAIL_NEXT_WRITE);
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, buffer, 4, 400, 0, 0), -20);

    m_Driver.OwnStatusReply(0);
    // Takes the 1 out, so the next failure starts from a cleared status.
    ASSERT_EQ(m_Library.Call("_GetIRPStatus", 0), 1);
    m_Driver.Fault(0, SIM_FAULT_FAIL_NEXT_WRITE);
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, buffer, 4, 400, 0, 0), -1)
        << "the driver's own answer flags nothing";
}

TEST_F(IrpProbe, ShortReplyStoresTheBytesThatCame) {
    // The full reply would be 5 bytes, a status and four data bytes. Three arrive, and the result
    // counts only the two data bytes.
    m_Driver.Fault(0, SIM_FAULT_SHORT_NEXT_READ, 3);
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, buffer, 4, 400, 0, 0), 2)
        << "status and two data bytes arrived";
    EXPECT_EQ(m_Library.Call("_GetIRPStatus", 0), 0);

    // Not even the status byte arrives, which gives an error of its own, -7.
    m_Driver.Fault(0, SIM_FAULT_EMPTY_NEXT_READ);
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, buffer, 4, 400, 0, 0), -7);
}

}  // namespace
}  // namespace usbbridge::simtest
