// Register reads: frames byte for byte, chunking, and how reply data reach the
// caller's buffer.
#include <gtest/gtest.h>

#include "register_commands.h"

namespace usbbridge::testing {
namespace {

using Kind = FakePlatform::Kind;

// Collects the requested lengths in call order. A register read asks for one byte more than its
// chunk, because a reply starts with a status byte.
std::vector<std::uint32_t> ReadLengths(const FakePlatform& fake) {
    std::vector<std::uint32_t> out;
    for (const auto& c : fake.CallsOf(Kind::Read)) out.push_back(c.nLength);
    return out;
}

TEST(RegisterRead, ThousandBytesGoOutAsTwoFramesAndFillTheBuffer) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    const Bytes source = Pattern(1000);
    AnswerInFull(fake, source);
    // A mark that the read must replace: the status 0 of a successful reply is stored here.
    bridge.m_byLastError = 0x5A;
    ExactBuffer buffer(1000);

    EXPECT_EQ(bridge.DebugRead(0x4A, 0x10, buffer.get(), 1000, 400, 0x01, 0), 1000);

    // The 1000 bytes are split into 512 and 488, sent high byte first as 0x02 0x00 and 0x01 0xE8;
    // 400 becomes 0x01 0x90. The sub-address stays at 0x10 in both frames. With the status byte
    // added, the two reads ask for 513 and 489 bytes.
    EXPECT_EQ(fake.Writes(),
              (std::vector<Bytes>{{0x11, 0x4A, 0x10, 0x02, 0x00, 0x01, 0x90, 0x01},
                                  {0x11, 0x4A, 0x10, 0x01, 0xE8, 0x01, 0x90, 0x01}}));
    EXPECT_EQ(ReadLengths(fake), (std::vector<std::uint32_t>{513, 489}));
    ASSERT_EQ(fake.calls.size(), 4u);  // write, read, write, read: no probe after full replies
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fake.calls[i].kind, i % 2 ? Kind::Read : Kind::Write) << i;
        EXPECT_EQ(fake.calls[i].hDevice, SlotHandle(0)) << i;
    }
    EXPECT_EQ(buffer.Contents(), source);
    EXPECT_EQ(bridge.m_byLastError, 0);
}

// A settings call on another board while a read is in flight is turned away by the busy
// flag, but it has already put its frame into the shared command buffer: the read's
// next chunk must still go out as a register frame.
TEST(RegisterRead, RefusedSettingsCallBetweenChunksLeavesTheNextFrameWhole) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    OpenSlot(bridge, 1);
    const Bytes source = Pattern(1000);
    AnswerInFull(fake, source);
    // A copy of the full-answer handler, taken before onRead is replaced. Calling fake.onRead from
    // inside the new handler would call itself without end.
    const auto answerInFull = fake.onRead;
    std::int32_t nSettingsResult = -100;
    fake.onRead = [&](const FakePlatform::Call& call) {
        // The start value -100 means that the settings call has not been made yet, so it runs
        // once, during the first chunk's read and before the second frame goes out.
        if (nSettingsResult == -100) nSettingsResult = bridge.SetUSBDelay(0x33, 1);
        return answerInFull(call);
    };
    ExactBuffer buffer(1000);

    EXPECT_EQ(bridge.DebugRead(0x4A, 0x10, buffer.get(), 1000, 400, 0x01, 0), 1000);

    EXPECT_EQ(nSettingsResult, 0);  // refused: the read was in flight
    EXPECT_EQ(fake.Writes(),
              (std::vector<Bytes>{{0x11, 0x4A, 0x10, 0x02, 0x00, 0x01, 0x90, 0x01},
                                  {0x11, 0x4A, 0x10, 0x01, 0xE8, 0x01, 0x90, 0x01}}));
    // Slot 1's handle appears in no call, so the refused settings command did not reach the
    // driver.
    for (const auto& call : fake.calls) EXPECT_EQ(call.hDevice, SlotHandle(0));
    EXPECT_EQ(buffer.Contents(), source);
}

TEST(RegisterRead, MultipleOfTheChunkEndsWithAStatusOnlyChunk) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    const Bytes source = Pattern(1024);
    AnswerInFull(fake, source);
    ExactBuffer buffer(1024);

    // The read ends with the first chunk shorter than 512. As 1024 is 2 * 512, a third frame with
    // length 0 follows, and its one-byte reply carries a status and no data.
    EXPECT_EQ(bridge.DebugRead(0x4A, 0x10, buffer.get(), 1024, 400, 0x01, 0), 1024);

    EXPECT_EQ(fake.Writes(),
              (std::vector<Bytes>{{0x11, 0x4A, 0x10, 0x02, 0x00, 0x01, 0x90, 0x01},
                                  {0x11, 0x4A, 0x10, 0x02, 0x00, 0x01, 0x90, 0x01},
                                  {0x11, 0x4A, 0x10, 0x00, 0x00, 0x01, 0x90, 0x01}}));
    EXPECT_EQ(ReadLengths(fake), (std::vector<std::uint32_t>{513, 513, 1}));
    EXPECT_EQ(buffer.Contents(), source);
}

TEST(RegisterRead, TwoByteSubAddressFramesOfSixteenBytes) {
    {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        const Bytes source = Pattern(16);
        AnswerInFull(fake, source);
        ExactBuffer buffer(16);
        EXPECT_EQ(bridge.DebugReadWordSubAddr(0x4A, 0x12, 0x34, buffer.get(), 16, 400, 0x01, 0),
                  16);
        // Nine bytes: both sub-address bytes, then the length 16 as 0x00 0x10, then 400 as 0x01
        // 0x90, and the last argument.
        EXPECT_EQ(fake.Writes(),
                  (std::vector<Bytes>{{0x24, 0x4A, 0x12, 0x34, 0x00, 0x10, 0x01, 0x90, 0x01}}));
        EXPECT_EQ(ReadLengths(fake), (std::vector<std::uint32_t>{17}));
        EXPECT_EQ(buffer.Contents(), source);
    }
    {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        const Bytes source = Pattern(16, 2);
        AnswerInFull(fake, source);
        ExactBuffer buffer(16);
        EXPECT_EQ(bridge.DebugReadSuccessiveAddr(0x4A, 0x12, 0x34, buffer.get(), 16, 3, 0, 0), 16);
        // One byte shorter than the frame above, because the arguments 3 and 0 take a single byte
        // each where 400 needs two.
        EXPECT_EQ(fake.Writes(),
                  (std::vector<Bytes>{{0x16, 0x4A, 0x12, 0x34, 0x00, 0x10, 0x03, 0x00}}));
        EXPECT_EQ(ReadLengths(fake), (std::vector<std::uint32_t>{17}));
        EXPECT_EQ(buffer.Contents(), source);
    }
}

// Chunk boundaries, for each of the three reads.
struct ReadBoundary {
    std::uint16_t wLength;
    // Equals wLength / 512 + 1, so an exact multiple costs an extra frame: 511 needs one and 512
    // needs two.
    std::size_t nFrames;
};

class ReadChunking : public ::testing::TestWithParam<std::tuple<std::uint8_t, ReadBoundary>> {};

TEST_P(ReadChunking, FramesCarryTheChunkLengthsAndDataArriveWithoutGaps) {
    // The opcode picks the table entry that knows both how to run the read and which header to
    // expect, so one test body serves all three reads.
    const RegisterCommandCase& command = Command(std::get<0>(GetParam()));
    const ReadBoundary boundary = std::get<1>(GetParam());
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 6);
    const Bytes source = Pattern(boundary.wLength, boundary.wLength);
    AnswerInFull(fake, source);
    ExactBuffer buffer(boundary.wLength);

    EXPECT_EQ(command.Run(bridge, buffer.get(), boundary.wLength, 6), boundary.wLength);

    const auto writes = fake.Writes();
    ASSERT_EQ(writes.size(), boundary.nFrames);
    std::vector<std::uint32_t> expectedReads;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // Frames before the last carry 512 and the last carries the remainder, which may be 0: a
        // length of 1000 ends with 488, and 1024 ends with 0.
        const std::uint16_t n = i + 1 < writes.size() ? 512 : boundary.wLength % 512;
        EXPECT_EQ(writes[i], command.Header(n)) << "frame " << i;
        expectedReads.push_back(n + 1);
    }
    EXPECT_EQ(ReadLengths(fake), expectedReads);
    EXPECT_EQ(buffer.Contents(), source);
}

// Three opcodes with six lengths make 18 cases. The largest length that 16 bits can hold, 65535,
// needs 127 full chunks and one of 511, which would show a length or offset that overflows on the
// way.
INSTANTIATE_TEST_SUITE_P(
    AllReads, ReadChunking,
    ::testing::Combine(::testing::Values(0x11, 0x16, 0x24),
                       ::testing::Values(ReadBoundary{1, 1}, ReadBoundary{511, 1},
                                         ReadBoundary{512, 2}, ReadBoundary{1000, 2},
                                         ReadBoundary{1024, 3}, ReadBoundary{65535, 128})),
    [](const auto& param_info) {
        // The name joins the command with the length, because gtest requires the names within a
        // suite to differ.
        return std::string(Command(std::get<0>(param_info.param)).name) + "_" +
               std::to_string(std::get<1>(param_info.param).wLength);
    });

TEST(RegisterRead, ShortRepliesAreConcatenatedWithoutGaps) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    const Bytes first = Pattern(500, 7), second = Pattern(488, 8);
    // The first reply is 12 bytes short of its chunk. The write position follows the bytes
    // received, so the second reply lands at offset 500 and not at 512, and the result is 500 +
    // 488 = 988.
    fake.readAnswers = {Reply(0, first), Reply(0, second)};
    ExactBuffer buffer(1000, 0xEE);

    EXPECT_EQ(bridge.DebugRead(0x4A, 0x10, buffer.get(), 1000, 400, 0x01, 0), 988);

    EXPECT_EQ(fake.Writes().size(), 2u);
    const Bytes got = buffer.Contents();
    EXPECT_EQ(Slice(got, 0, 988), Concat(first, second));
    EXPECT_EQ(Slice(got, 988, 12), Bytes(12, 0xEE));  // nothing written past the data
    EXPECT_EQ(bridge.m_byLastError, 0);
}

TEST(RegisterRead, StatusOnlyReplyStoresNothingAndCountsAsDone) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    const Bytes second = Pattern(88, 3);
    // The first reply brings no data, yet its chunk of 512 counts as asked for, so 88 bytes remain
    // and two frames are enough. The data still start at the front of the buffer, as nothing was
    // stored before them.
    fake.readAnswers = {Reply(0), Reply(0, second)};
    ExactBuffer buffer(600, 0xEE);

    EXPECT_EQ(bridge.DebugReadWordSubAddr(0x4A, 0x12, 0x34, buffer.get(), 600, 400, 1, 0), 88);

    EXPECT_EQ(fake.Writes().size(), 2u);
    EXPECT_EQ(Slice(buffer.Contents(), 0, 88), second);
    EXPECT_EQ(Slice(buffer.Contents(), 88, 512), Bytes(512, 0xEE));
}

TEST(RegisterRead, FailureInALaterChunkKeepsTheEarlierDataAndSendsNoMore) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    const Bytes first = Pattern(512, 4);
    // The second reply carries status 5, which is returned negated as -5 and kept in
    // m_byLastError. The third chunk, the remaining 476 bytes, is not requested, and the 512 bytes
    // already received stay in the buffer.
    fake.readAnswers = {Reply(0, first), Reply(5)};
    ExactBuffer buffer(1500, 0xEE);

    EXPECT_EQ(bridge.DebugRead(0x4A, 0x10, buffer.get(), 1500, 400, 0x01, 0), -5);

    EXPECT_EQ(fake.Writes().size(), 2u);
    EXPECT_EQ(Slice(buffer.Contents(), 0, 512), first);
    EXPECT_EQ(Slice(buffer.Contents(), 512, 988), Bytes(988, 0xEE));
    EXPECT_EQ(bridge.m_byLastError, 5);
}

TEST(RegisterRead, BusyRepliesBringNoDataIntoTheBuffer) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    const Bytes data = Pattern(20, 5);
    // Status 8 is the busy reply, after which the frame is sent again: two frames for a read of 20
    // bytes that fits in one chunk. The 0x77 bytes that come with it must not reach the caller.
    fake.readAnswers = {Reply(8, Bytes(20, 0x77)), Reply(0, data)};
    ExactBuffer buffer(20, 0xEE);

    EXPECT_EQ(bridge.DebugReadSuccessiveAddr(0x4A, 0x12, 0x34, buffer.get(), 20, 3, 0, 0), 20);

    EXPECT_EQ(fake.Writes().size(), 2u);
    EXPECT_EQ(buffer.Contents(), data);
}

TEST(RegisterRead, SixteenBitAuxiliaryValueWithZeroLowBytePassesTheGate) {
    // With 0x0100 the low byte is 0 and the high byte is 1, so a check of the low byte alone would
    // take the value for zero. Opcode 0x16 is left out because its frame has no 16-bit auxiliary
    // value.
    for (std::uint8_t opcode : {0x11, 0x24}) {
        const RegisterCommandCase& command = Command(opcode);
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        AnswerInFull(fake);
        ExactBuffer buffer(4);
        EXPECT_EQ(command.Run(bridge, buffer.get(), 4, 0, 0x0100), 4) << command.name;
        EXPECT_EQ(fake.Writes(), std::vector<Bytes>{command.Header(4, 0x0100)}) << command.name;
    }
}

}  // namespace
}  // namespace usbbridge::testing
