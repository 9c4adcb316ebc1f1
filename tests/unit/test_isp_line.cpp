// The ISP line: one 263-byte frame built in the reply buffer, no reply, no retry,
// no stop flags.
#include <gtest/gtest.h>

#include <climits>

#include "register_commands.h"

namespace usbbridge::testing {
namespace {

using Kind = FakePlatform::Kind;

// Builds the expected frame: five header bytes, with the auxiliary value high byte first, then the
// line. For 0xBEEF the header ends in 0xBE, 0xEF, and a line of 258 bytes makes 5 + 258 = 263.
Bytes LineFrame(std::uint8_t bySlave, std::uint8_t bySubAddr, std::uint16_t wAux,
                const Bytes& line) {
    return Concat({0x14, bySlave, bySubAddr, static_cast<std::uint8_t>(wAux >> 8),
                   static_cast<std::uint8_t>(wAux)},
                  line);
}

TEST(IspLine, WholeFrameIsBuiltInTheReplyBufferAndCounts258) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 4);
    const Bytes line = Pattern(258);
    const ExactBuffer pLine(line);
    // A marker value, checked again below: a line that is sent in full must leave the last error
    // byte as it was.
    bridge.m_byLastError = 0x5A;
    bridge.m_ReplyBuffer[263] = 0xC3;  // past the frame: must stay

    EXPECT_EQ(bridge.ISPWriteLine(0x4A, 0x10, 0xBEEF, pLine.get(), 4), 258);

    const Bytes frame = LineFrame(0x4A, 0x10, 0xBEEF, line);
    ASSERT_EQ(fake.calls.size(), 1u);  // no reply is read
    EXPECT_EQ(fake.calls[0].kind, Kind::Write);
    EXPECT_EQ(fake.calls[0].hDevice, SlotHandle(4));
    EXPECT_EQ(fake.calls[0].data, frame);
    // The frame is put together in the reply buffer itself, so a call overwrites whatever reply
    // was there. Callers must take what they need from an earlier reply first.
    EXPECT_EQ(Bytes(bridge.m_ReplyBuffer, bridge.m_ReplyBuffer + 263), frame);
    EXPECT_EQ(bridge.m_ReplyBuffer[263], 0xC3);
    EXPECT_EQ(bridge.m_byLastError, 0x5A);
    EXPECT_EQ(pLine.Contents(), line);
}

// A short write of k bytes counts the line bytes among them.
TEST(IspLine, ShortWriteCountsOnlyTheLineBytes) {
    // The five header bytes are taken off the count: 262 gives 257 and 6 gives 1. A write that
    // ends within the header, such as 3 bytes, gives 0 and not -2, so a negative result is kept
    // for failures.
    for (const auto& [nWritten, nResult] :
         {std::pair{262, 257}, std::pair{100, 95}, std::pair{6, 1}, std::pair{5, 0},
          std::pair{3, 0}, std::pair{1, 0}, std::pair{0, 0}}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        fake.writeAnswers = {FakePlatform::Count(nWritten)};
        const ExactBuffer pLine(Pattern(258));

        EXPECT_EQ(bridge.ISPWriteLine(0x4A, 0x10, 1, pLine.get(), 0), nResult) << nWritten;
        EXPECT_EQ(CountOf(fake, Kind::Write), 1u);
        // A short line is neither sent again nor followed by a read: one write is all the driver
        // sees.
        EXPECT_EQ(CountOf(fake, Kind::Read), 0u);
    }
}

TEST(IspLine, FailedOrRefusedSendIsMinusOne) {
    {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        fake.writeAnswers = {FakePlatform::Fail()};
        const ExactBuffer pLine(Pattern(258));
        EXPECT_EQ(bridge.ISPWriteLine(0x4A, 0x10, 1, pLine.get(), 0), -1);
        EXPECT_EQ(CountOf(fake, Kind::Write), 1u);
    }
    {  // a short write that the driver flags
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        fake.writeAnswers = {FakePlatform::Count(100)};
        // The one-byte answer 1 marks the short write as failed. The result is then -1, not the 95
        // that the same count of 100 gives when it is not flagged.
        fake.controlAnswers = {FakePlatform::Data({1})};
        const ExactBuffer pLine(Pattern(258));
        EXPECT_EQ(bridge.ISPWriteLine(0x4A, 0x10, 1, pLine.get(), 0), -1);
    }
    {  // another driver call in flight
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        bridge.m_bBusy = 1;
        const ExactBuffer pLine(Pattern(258));
        // SendData tells a busy bridge apart with -2, but here busy gives -1 like every other
        // failure.
        EXPECT_EQ(bridge.ISPWriteLine(0x4A, 0x10, 1, pLine.get(), 0), -1);
        EXPECT_TRUE(fake.calls.empty());
    }
}

TEST(IspLine, BadSlotOrNullLineSendsNothing) {
    // Slot 3 is in range but not open, and the last case combines it with a null line. Each fault
    // alone, and both together, must stop the call before anything is written.
    for (const auto& [nIndex, bNull] :
         {std::pair{-1, false}, std::pair{8, false}, std::pair{INT_MIN, false}, std::pair{3, false},
          std::pair{0, true}, std::pair{3, true}}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        bridge.m_ReplyBuffer[0] = 0x33;
        const ExactBuffer pLine(Pattern(258));

        EXPECT_EQ(bridge.ISPWriteLine(0x4A, 0x10, 1, bNull ? nullptr : pLine.get(), nIndex), -1)
            << nIndex << " " << bNull;
        EXPECT_TRUE(fake.calls.empty());
    }
}

TEST(IspLine, GoesOutWhileHaltedAndWithAuxiliaryZero) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    // Both stop flags are set before the call and must still be set after it: the line is sent
    // regardless, and neither flag is used up by it.
    bridge.m_bHalted = 1;
    bridge.m_bCancelRequest = 1;
    const Bytes line = Pattern(258, 3);
    const ExactBuffer pLine(line);

    EXPECT_EQ(bridge.ISPWriteLine(0x50, 0x00, 0, pLine.get(), 0), 258);

    // An auxiliary value of 0 is sent as two zero bytes, so the frame keeps its full 263 bytes.
    EXPECT_EQ(fake.Writes(), std::vector<Bytes>{LineFrame(0x50, 0x00, 0, line)});
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 1);
    EXPECT_EQ(bridge.m_bHalted.load(), 1);
    EXPECT_EQ(bridge.m_ReplyBuffer[0], 0x14);
}

}  // namespace
}  // namespace usbbridge::testing
