// Driver requests without a frame: the firmware reset or drain, the IRP status, the
// buffer clear and the driver option.
#include <gtest/gtest.h>

#include <climits>

#include "register_commands.h"

namespace usbbridge::testing {
namespace {

using Kind = FakePlatform::Kind;
using FakeCall = FakePlatform::Call;

// Picks the recorded Control calls that carry one request code, in the order they were made. A
// test can then count reset requests without the state query, which is also a Control call, being
// counted with them.
std::vector<FakeCall> ControlsWith(const FakePlatform& fake, std::uint32_t dwCode) {
    std::vector<FakeCall> out;
    for (const FakeCall& c : fake.CallsOf(Kind::Control))
        if (c.dwCode == dwCode) out.push_back(c);
    return out;
}

// Any firmware state but the one that asks for a drain, and a failed query, lead to
// the reset request on the named slot.
class ResetByFirmwareState : public ::testing::TestWithParam<int> {};

// The parameter is byte 1 of the two-byte answer to the state query, and a negative parameter
// makes the query itself fail. In every case exactly two driver calls must follow: the query, then
// the reset.
TEST_P(ResetByFirmwareState, SendsTheResetRequestToTheNamedSlot) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    // Slots 0 and 2 are both open, so the handle checks below can tell a request to the named slot
    // from one to slot 0.
    OpenSlot(bridge, 2);
    // The start value 9 gives the check for 0 at the end its meaning: the old status has to be
    // cleared even in the case where the query fails and delivers nothing.
    bridge.m_nIRPStatus = 9;
    const int nState = GetParam();
    // For 203 the query is answered with the bytes 0 and 203; for -1 it fails. No answer is queued
    // for the reset that follows.
    fake.controlAnswers = {nState < 0 ? FakePlatform::Fail()
                                      : FakePlatform::Data({0, static_cast<std::uint8_t>(nState)})};

    EXPECT_EQ(bridge.ResetUSBFirmware(2), 1);

    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].kind, Kind::Control);
    EXPECT_EQ(fake.calls[0].dwCode, IOCTL_BRIDGE_GET_STATUS);
    EXPECT_EQ(fake.calls[0].hDevice, SlotHandle(0));  // the query always asks slot 0
    EXPECT_EQ(fake.calls[0].nLength, 2u);
    EXPECT_EQ(fake.calls[1].kind, Kind::Control);
    EXPECT_EQ(fake.calls[1].dwCode, IOCTL_BRIDGE_RESET);
    EXPECT_EQ(fake.calls[1].hDevice, SlotHandle(2));
    EXPECT_TRUE(fake.calls[1].data.empty());
    EXPECT_EQ(fake.calls[1].nLength, 0u);
    EXPECT_EQ(bridge.m_nIRPStatus, 0);
    EXPECT_EQ(bridge.m_bBusy.load(), 0);
}

// The value 3 is left out because it is the state that starts a drain, tested further down. The
// list takes both ends of the byte range, the neighbours 2 and 4 of the drain state, and -1 for
// the failed query.
INSTANTIATE_TEST_SUITE_P(StatesOtherThanDrain, ResetByFirmwareState,
                         ::testing::Values(203, 157, 0, 1, 2, 4, 255, -1),
                         [](const auto& param_info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the minus sign of -1 cannot go into one and that case
                             // gets a word instead.
                             return param_info.param < 0
                                        ? std::string("QueryFails")
                                        : "Byte" + std::to_string(param_info.param);
                         });

TEST(ResetUSBFirmware, QueryOfAFreeSlotZeroFailsAndTheResetStillGoesOut) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 5);
    // The answer depends on the handle. Slot 0 is free, so its query carries INVALID_HANDLE_VALUE
    // and fails, which leads to a reset. Were the query sent to slot 5 instead, it would be told
    // state 3, and the drain would show up as reads.
    fake.onControl = [](const FakeCall& call) {
        return call.hDevice == INVALID_HANDLE_VALUE ? FakePlatform::Fail()
                                                    : FakePlatform::Data({0, 3});
    };

    EXPECT_EQ(bridge.ResetUSBFirmware(5), 1);

    const auto resets = ControlsWith(fake, IOCTL_BRIDGE_RESET);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].hDevice, SlotHandle(5));
    EXPECT_EQ(CountOf(fake, Kind::Read), 0u);
}

TEST(ResetUSBFirmware, FailedResetRequestStillCountsAsDone) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    // The answers are used up in order: the query gets state 0, then the reset request fails. The
    // result is still 1, so a caller cannot learn from it whether the reset went through.
    fake.controlAnswers = {FakePlatform::Data({0, 0}), FakePlatform::Fail()};

    EXPECT_EQ(bridge.ResetUSBFirmware(0), 1);
    EXPECT_EQ(ControlsWith(fake, IOCTL_BRIDGE_RESET).size(), 1u);
}

TEST(ResetUSBFirmware, DrainReadsTheNamedSlotUntilAReadComesBackEmpty) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    OpenSlot(bridge, 2);
    bridge.m_nIRPStatus = 9;
    // One reported byte: the count the driver returns is not looked at.
    fake.controlAnswers = {FakePlatform::Answer{true, {0, 3}, 1}};
    // The last block that holds data is shorter than the others and has a pattern of its own.
    // Finding it at the start of the reply buffer afterwards shows that each read overwrites the
    // one before instead of being appended to it.
    const Bytes last = Pattern(100, 6);
    fake.readAnswers = {FakePlatform::Data(Pattern(512)), FakePlatform::Data(Pattern(512, 2)),
                        FakePlatform::Data(last), FakePlatform::Data({})};

    EXPECT_EQ(bridge.ResetUSBFirmware(2), 1);

    const auto reads = fake.CallsOf(Kind::Read);
    // The reads bring 512, 512, 100 and 0 bytes. The short read of 100 does not end the drain;
    // only the empty one does, and it is counted too.
    ASSERT_EQ(reads.size(), 4u);
    for (const auto& r : reads) {
        EXPECT_EQ(r.hDevice, SlotHandle(2));
        EXPECT_EQ(r.nLength, 512u);
    }
    // A drain takes the place of the reset: with state 3 no reset request goes out at all.
    EXPECT_TRUE(ControlsWith(fake, IOCTL_BRIDGE_RESET).empty());
    EXPECT_EQ(Bytes(bridge.m_ReplyBuffer, bridge.m_ReplyBuffer + 100), last);
    EXPECT_EQ(bridge.m_bBusy.load(), 0);
}

TEST(ResetUSBFirmware, DrainStopsAtTheFirstFailedRead) {
    for (bool bFlagged : {false, true}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        OpenSlot(bridge, 3);
        // The state query, then the probes of the drain reads.
        fake.controlAnswers = {FakePlatform::Data({0, 3})};
        // The second read fails in one of two ways: outright, or as a 10-byte read that a one-byte
        // probe answer of 1 turns into a failure. The first read is full, 512 of 512, and makes no
        // probe, so the answer queued here is left for the second.
        if (bFlagged) fake.controlAnswers.push_back(FakePlatform::Data({1}));
        fake.readAnswers = {FakePlatform::Data(Pattern(512)),
                            bFlagged ? FakePlatform::Data(Pattern(10)) : FakePlatform::Fail(),
                            FakePlatform::Data(Pattern(512))};

        EXPECT_EQ(bridge.ResetUSBFirmware(3), 1) << bFlagged;

        // The third queued block must stay unread, so the count is 2 in both variants, while the
        // result above remains 1.
        EXPECT_EQ(CountOf(fake, Kind::Read), 2u) << bFlagged;
        EXPECT_TRUE(ControlsWith(fake, IOCTL_BRIDGE_RESET).empty());
    }
}

TEST(ResetUSBFirmware, DrainOfAFreeSlotEndsAtOnce) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    fake.controlAnswers = {FakePlatform::Data({0, 3})};

    // Slot 6 was never opened. The drain's first read is refused before it reaches the platform,
    // and this still counts as done.
    EXPECT_EQ(bridge.ResetUSBFirmware(6), 1);
    EXPECT_EQ(fake.calls.size(), 1u);  // the state query alone
}

TEST(ResetUSBFirmware, DrainOfABoardThatNeverComesBackEmptyIsBounded) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    fake.controlAnswers = {FakePlatform::Data({0, 3})};
    const Bytes block = Pattern(512);
    // Every read is answered with a full block, so the empty read that normally ends a drain never
    // comes. The loop has to stop by its own limit of 4096 reads, which is 4096 * 512 = 2097152
    // bytes.
    fake.onRead = [&block](const FakeCall&) { return FakePlatform::Data(block); };

    EXPECT_EQ(bridge.ResetUSBFirmware(0), 1);
    EXPECT_EQ(CountOf(fake, Kind::Read), 4096u);
}

TEST(ResetUSBFirmware, HaltedOrOutOfRangeMakesNoRequestAndClearsTheIrpStatus) {
    // A halted bridge gives -1 for a valid slot, and an index outside 0 to 7 gives 0. The INT_MAX
    // case is both halted and out of range and expects 0, so the range decides before the halt
    // flag does.
    for (const auto& [nIndex, bHalted, nResult] :
         {std::tuple{2, true, -1}, std::tuple{-1, false, 0}, std::tuple{8, false, 0},
          std::tuple{INT_MAX, true, 0}}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        OpenSlot(bridge, 2);
        bridge.m_bHalted = bHalted ? 1 : 0;
        bridge.m_nIRPStatus = 9;

        EXPECT_EQ(bridge.ResetUSBFirmware(nIndex), nResult) << nIndex;
        EXPECT_TRUE(fake.calls.empty()) << nIndex;
        // The status goes from 9 to 0 on the refused paths as well, so it is cleared whether or
        // not a request is made.
        EXPECT_EQ(bridge.m_nIRPStatus, 0) << nIndex;
    }
}

TEST(GetIRPStatus, ReturnsTheRecordedStatusOnceWhateverTheArgument) {
    for (std::int32_t nReserved : {0, -1, 1, INT_MIN, 12345}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        // A failed read whose probe reports IRP status 0xC5.
        fake.readAnswers = {FakePlatform::Fail()};
        fake.controlAnswers = {FakePlatform::Data({0xC5, 0})};
        std::uint8_t byte = 0;
        // The status is recorded by a real failed transfer instead of being set by hand: the read
        // fails, its probe answers 0xC5, and the first byte of that answer becomes the IRP status.
        ASSERT_EQ(bridge.ReceiveData(&byte, 1, 0), -1);
        // Forgets the read and its probe, so that the check for no calls below speaks of
        // GetIRPStatus alone.
        fake.calls.clear();
        bridge.m_bBusy = 1;  // neither tested nor changed

        EXPECT_EQ(bridge.GetIRPStatus(nReserved), 0xC5);
        // Fetching the status also resets it: the first call hands out 0xC5 and the second finds
        // 0. A caller that needs the value twice must keep it.
        EXPECT_EQ(bridge.GetIRPStatus(nReserved), 0);
        EXPECT_TRUE(fake.calls.empty());
        EXPECT_EQ(bridge.m_bBusy.load(), 1);
    }
}

TEST(ClearBuffer, ReadsOneBlockIntoTheStartOfTheReplyBuffer) {
    for (std::int32_t nReserved : {0, 1, -7, INT_MIN}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 1);
        // Two marker bytes guard the buffer: index 300 is the first byte after the 300 that
        // arrive, and index 512 the first after the block that is asked for. Both must survive the
        // read.
        bridge.m_ReplyBuffer[300] = 0xC3;
        bridge.m_ReplyBuffer[512] = 0xC3;
        const Bytes block = Pattern(300, 5);
        fake.readAnswers = {FakePlatform::Data(block)};

        EXPECT_EQ(bridge.ClearBuffer(nReserved, 1), 300) << nReserved;

        const auto reads = fake.CallsOf(Kind::Read);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].nLength, 512u);
        EXPECT_EQ(reads[0].hDevice, SlotHandle(1));
        EXPECT_EQ(Bytes(bridge.m_ReplyBuffer, bridge.m_ReplyBuffer + 300), block);
        EXPECT_EQ(bridge.m_ReplyBuffer[300], 0xC3);
        EXPECT_EQ(bridge.m_ReplyBuffer[512], 0xC3);
    }
    // A block that fills the whole request is reported as 512, so the result is the number of
    // bytes read and not a plain success value.
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 1);
    fake.readAnswers = {FakePlatform::Data(Pattern(512))};
    EXPECT_EQ(bridge.ClearBuffer(0, 1), 512);
}

TEST(ClearBuffer, BusyGivesZeroAndBadSlotsMinusOneWithoutReading) {
    {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        bridge.m_bBusy = 1;
        // While another call is in flight the result is 0, the same as for the empty read in the
        // last block of this test. Only the number of reads made tells the two apart.
        EXPECT_EQ(bridge.ClearBuffer(0, 0), 0);
        EXPECT_TRUE(fake.calls.empty());
        EXPECT_EQ(bridge.m_bBusy.load(), 1);
    }
    // Indexes -1 and 8 lie outside the slot range, while 4 is inside it but not open. All three
    // give the same -1.
    for (std::int32_t nIndex : {-1, 8, 4}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        EXPECT_EQ(bridge.ClearBuffer(0, nIndex), -1) << nIndex;
        EXPECT_TRUE(fake.calls.empty());
    }
    {  // an empty read
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        EXPECT_EQ(bridge.ClearBuffer(0, 0), 0);
        EXPECT_EQ(CountOf(fake, Kind::Read), 1u);
    }
}

TEST(SetDriverOption, SendsTheLowByteToSlotZero) {
    // Only the low eight bits are sent: 0x1FF becomes 0xFF, 0x100 becomes 0x00, and -1, with all
    // bits set, becomes 0xFF.
    for (const auto& [nOption, byExpected] : {std::pair{1, 0x01}, std::pair{0x1FF, 0xFF},
                                              std::pair{0x100, 0x00}, std::pair{-1, 0xFF}}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        OpenSlot(bridge, 3);
        bridge.m_bHalted = 1;  // not looked at

        EXPECT_EQ(bridge.SetDriverOption(nOption), 1) << nOption;

        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].kind, Kind::Control);
        EXPECT_EQ(fake.calls[0].dwCode, IOCTL_BRIDGE_SET_OPTION);
        EXPECT_EQ(fake.calls[0].hDevice, SlotHandle(0));
        EXPECT_EQ(fake.calls[0].data, Bytes{static_cast<std::uint8_t>(byExpected)});
        EXPECT_EQ(fake.calls[0].nLength, 0u);
        EXPECT_EQ(bridge.m_bBusy.load(), 0);
    }
}

TEST(SetDriverOption, FailedRequestIsDoneAndBusyIsRefused) {
    {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        fake.controlAnswers = {FakePlatform::Fail()};
        // A request that the driver fails still gives 1, and the busy flag is released afterwards.
        // Only a busy bridge gives -1 in this test.
        EXPECT_EQ(bridge.SetDriverOption(1), 1);
        EXPECT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(bridge.m_bBusy.load(), 0);
    }
    {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        bridge.m_bBusy = 1;
        EXPECT_EQ(bridge.SetDriverOption(1), -1);
        EXPECT_TRUE(fake.calls.empty());
        // The flag belongs to the call already in flight, so a refused call must leave it set.
        EXPECT_EQ(bridge.m_bBusy.load(), 1);
    }
}

}  // namespace
}  // namespace usbbridge::testing
