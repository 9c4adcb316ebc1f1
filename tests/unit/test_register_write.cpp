// Register writes: frames byte for byte, chunking, and the one-byte status receive.
#include <gtest/gtest.h>

#include "register_commands.h"

namespace usbbridge::testing {
namespace {

using Kind = FakePlatform::Kind;

// The data fill two chunks of 504 exactly (2 * 504 = 1008), and a write ends only with a frame
// shorter than a full chunk. So a third frame goes out with the count 0 and no data.
TEST(RegisterWrite, ThousandAndEightBytesGoOutAsThreeFrames) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    AnswerInFull(fake);
    const Bytes data = Pattern(1008);
    const ExactBuffer pData(data);
    // Preset to a value that no reply here carries, so that the 0 at the end shows that the status
    // reply was stored.
    bridge.m_byLastError = 0x5A;

    EXPECT_EQ(bridge.DebugWrite(0x4A, 0x10, pData.get(), 1008, 400, 0x01, 0), 1008);

    // The count and the 400 go high byte first: 0x01F8 is 504 and 0x0190 is 400. Eight header
    // bytes and 504 data bytes make a frame of 512.
    const Bytes header{0x12, 0x4A, 0x10, 0x01, 0xF8, 0x01, 0x90, 0x01};
    EXPECT_EQ(fake.Writes(),
              (std::vector<Bytes>{Concat(header, Slice(data, 0, 504)),
                                  Concat(header, Slice(data, 504, 504)),
                                  {0x12, 0x4A, 0x10, 0x00, 0x00, 0x01, 0x90, 0x01}}));
    const auto reads = fake.CallsOf(Kind::Read);
    ASSERT_EQ(reads.size(), 3u);
    for (const auto& r : reads) {
        EXPECT_EQ(r.nLength, 1u);
        EXPECT_EQ(r.hDevice, SlotHandle(0));
    }
    // Three writes and three reads, and no other platform call between them.
    EXPECT_EQ(fake.calls.size(), 6u);
    EXPECT_EQ(bridge.m_byLastError, 0);
}

// The header is one byte longer here, so a chunk holds 503 bytes (0x01F7) and a full frame is
// again 512. The rest of 497 (0x01F1) is shorter than a chunk and ends the write without an empty
// frame.
TEST(RegisterWrite, TwoByteSubAddressThousandBytesGoOutAsTwoFrames) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    AnswerInFull(fake);
    const Bytes data = Pattern(1000, 9);
    const ExactBuffer pData(data);

    EXPECT_EQ(bridge.DebugWriteWordSubAddr(0x4A, 0x12, 0x34, pData.get(), 1000, 400, 0x01, 0),
              1000);

    EXPECT_EQ(fake.Writes(),
              (std::vector<Bytes>{Concat({0x23, 0x4A, 0x12, 0x34, 0x01, 0xF7, 0x01, 0x90, 0x01},
                                         Slice(data, 0, 503)),
                                  Concat({0x23, 0x4A, 0x12, 0x34, 0x01, 0xF1, 0x01, 0x90, 0x01},
                                         Slice(data, 503, 497))}));
    EXPECT_EQ(fake.CallsOf(Kind::Read).size(), 2u);
}

// Chunk boundaries of both writes: one byte short of a chunk, exactly a chunk, and
// the longest write.
struct WriteBoundary {
    std::uint8_t byOpcode;
    std::uint16_t wLength;
    std::size_t nFrames;
    // 0 when wLength is a multiple of the chunk size; the last frame is then a bare header.
    std::size_t nLastChunk;
};

class WriteChunking : public ::testing::TestWithParam<WriteBoundary> {};

TEST_P(WriteChunking, FramesCarryConsecutiveSlicesOfTheData) {
    const WriteBoundary b = GetParam();
    const RegisterCommandCase& command = Command(b.byOpcode);
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 7);
    AnswerInFull(fake);
    const Bytes data = Pattern(b.wLength, b.wLength);
    const ExactBuffer pData(data);

    EXPECT_EQ(command.Run(bridge, pData.get(), b.wLength, 7), b.wLength);

    const auto writes = fake.Writes();
    ASSERT_EQ(writes.size(), b.nFrames);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // Every frame but the last must be full; only the last takes its size from the table.
        const std::size_t n = i + 1 < writes.size() ? command.nChunk : b.nLastChunk;
        EXPECT_EQ(writes[i],
                  Concat(command.Header(static_cast<std::uint16_t>(n)), Slice(data, offset, n)))
            << "frame " << i;
        offset += n;
    }
    EXPECT_EQ(offset, b.wLength);
    EXPECT_EQ(fake.CallsOf(Kind::Read).size(), b.nFrames);
    EXPECT_EQ(pData.Contents(), data);  // the caller's data are only read
}

// The longest writes take 131 frames each: 130 * 504 + 15 = 65535 and 130 * 503 + 145 = 65535.
INSTANTIATE_TEST_SUITE_P(
    BothWrites, WriteChunking,
    ::testing::Values(WriteBoundary{0x12, 1, 1, 1}, WriteBoundary{0x12, 503, 1, 503},
                      WriteBoundary{0x12, 504, 2, 0}, WriteBoundary{0x12, 1008, 3, 0},
                      WriteBoundary{0x12, 65535, 131, 15}, WriteBoundary{0x23, 502, 1, 502},
                      WriteBoundary{0x23, 503, 2, 0}, WriteBoundary{0x23, 1000, 2, 497},
                      WriteBoundary{0x23, 65535, 131, 145}),
    [](const auto& param_info) {
        return std::string(Command(param_info.param.byOpcode).name) + "_" +
               std::to_string(param_info.param.wLength);
    });

// 1500 bytes would need three frames (503, 503 and 494). The second status is 0x42, which comes
// back negated, and the bytes already sent are not reported.
TEST(RegisterWrite, FailureInALaterChunkSendsNoMoreFrames) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    fake.readAnswers = {Reply(0), Reply(0x42)};
    const ExactBuffer pData(Pattern(1500));

    EXPECT_EQ(bridge.DebugWriteWordSubAddr(0x4A, 0x12, 0x34, pData.get(), 1500, 400, 1, 0), -0x42);

    EXPECT_EQ(fake.Writes().size(), 2u);
    EXPECT_EQ(bridge.m_byLastError, 0x42);
}

}  // namespace
}  // namespace usbbridge::testing
