// Register commands as the driver receives them: the frames of the worked examples byte
// for byte, EEPROM contents written and read back across chunk boundaries, the ISP line.
#include <algorithm>

#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

class Register : public BoardTest {
protected:
    // The lengths asked for by the reads of the journal, in order.
    std::vector<std::uint32_t> ReadLengths(unsigned board) const {
        std::vector<std::uint32_t> lengths;
        for (const Event& e : m_Driver.Journal(board))
            if (e.kind == SIM_EVENT_READ) lengths.push_back(e.length);
        return lengths;
    }

    // Writes data to the 24c256 at 0x54 from address on, one 64-byte page per write (the
    // part keeps at most a page per write); the library's busy retry waits out each
    // page's write cycle.
    void WritePages(std::uint16_t address, const Bytes& data) {
        for (std::size_t done = 0; done < data.size();) {
            const std::uint32_t at = static_cast<std::uint32_t>(address + done);
            const std::uint32_t n =
                static_cast<std::uint32_t>(std::min<std::size_t>(64 - at % 64, data.size() - done));
            ASSERT_EQ(m_Library.Call("_DebugWriteWordSubAddr", 0x54, at >> 8, at & 0xFF,
                                     data.data() + done, n, 400, 0, 0),
                      static_cast<int>(n));
            done += n;
        }
    }

    // from + count must not pass the end of data.
    static Bytes Join(const Bytes& head, const Bytes& data, std::size_t from, std::size_t count) {
        Bytes frame = head;
        frame.insert(frame.end(), data.begin() + from, data.begin() + from + count);
        return frame;
    }
};

TEST_F(Register, ReadWorkedExampleFrames) {
    m_Driver.Devices(0, "regs:0x4a");
    std::vector<std::uint8_t> buffer(1024);
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x4A, 0x10, buffer.data(), 1000, 400, 0x01, 0), 1000);
    // 1000 bytes are split into 512 (02 00) and 488 (01 E8).
    EXPECT_EQ(m_Driver.Frames(0),
              (std::vector<Bytes>{Hex("11 4A 10 02 00 01 90 01"), Hex("11 4A 10 01 E8 01 90 01")}));
    EXPECT_EQ(ReadLengths(0), (std::vector<std::uint32_t>{513, 489}));

    m_Driver.ClearJournal(0);
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x4A, 0x10, buffer.data(), 1024, 400, 0x01, 0), 1024);
    // 1024 is exactly two full chunks, so a third frame of length 0 follows. Its reply is the
    // status alone, hence the read of 1 byte below.
    EXPECT_EQ(m_Driver.Frames(0),
              (std::vector<Bytes>{Hex("11 4A 10 02 00 01 90 01"), Hex("11 4A 10 02 00 01 90 01"),
                                  Hex("11 4A 10 00 00 01 90 01")}));
    EXPECT_EQ(ReadLengths(0), (std::vector<std::uint32_t>{513, 513, 1}));
}

TEST_F(Register, TwoByteSubAddressReadFrames) {
    m_Driver.Devices(0, "regs:0x4a");
    std::uint8_t buffer[16];
    EXPECT_EQ(m_Library.Call("_DebugReadWordSubAddr", 0x4A, 0x12, 0x34, buffer, 16, 400, 0x01, 0),
              16);
    EXPECT_EQ(m_Library.Call("_DebugReadSuccessiveAddr", 0x4A, 0x12, 0x34, buffer, 16, 3, 0, 0),
              16);
    // The second command carries its argument 3 as one byte where the first has the two-byte speed
    // 01 90.
    EXPECT_EQ(m_Driver.Frames(0), (std::vector<Bytes>{Hex("24 4A 12 34 00 10 01 90 01"),
                                                      Hex("16 4A 12 34 00 10 03 00")}));
    EXPECT_EQ(ReadLengths(0), (std::vector<std::uint32_t>{17, 17}));
}

TEST_F(Register, WriteWorkedExampleFrames) {
    m_Driver.Devices(0, "regs:0x4a");
    const Bytes data = Pattern(1008, 1);
    EXPECT_EQ(m_Library.Call("_DebugWrite", 0x4A, 0x10, data.data(), 1008, 400, 0x01, 0), 1008);
    const Bytes head = Hex("12 4A 10 01 F8 01 90 01");
    EXPECT_EQ(m_Driver.Frames(0),
              (std::vector<Bytes>{Join(head, data, 0, 504), Join(head, data, 504, 504),
                                  Hex("12 4A 10 00 00 01 90 01")}));
    EXPECT_EQ(ReadLengths(0), (std::vector<std::uint32_t>{1, 1, 1}));

    m_Driver.ClearJournal(0);
    EXPECT_EQ(
        m_Library.Call("_DebugWriteWordSubAddr", 0x4A, 0x12, 0x34, data.data(), 1000, 400, 0x01, 0),
        1000);
    const std::vector<Bytes> frames = m_Driver.Frames(0);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], Join(Hex("23 4A 12 34 01 F7 01 90 01"), data, 0, 503));
    EXPECT_EQ(frames[1], Join(Hex("23 4A 12 34 01 F1 01 90 01"), data, 503, 497));
}

TEST_F(Register, EepromWrittenAcrossChunksReadsBackUnchanged) {
    // The 32 KiB EEPROM at 0x54: 1000 bytes from 0x0100, page by page, read back in two
    // chunks of 512 and 488 while the part still finishes its last write cycle.
    const Bytes data = Pattern(1000, 3);
    WritePages(0x0100, data);
    Bytes back(1000);
    EXPECT_EQ(
        m_Library.Call("_DebugReadWordSubAddr", 0x54, 0x01, 0x00, back.data(), 1000, 400, 0, 0),
        1000);
    EXPECT_EQ(back, data);
    Bytes middle(600);
    EXPECT_EQ(
        m_Library.Call("_DebugReadSuccessiveAddr", 0x54, 0x01, 0xC8, middle.data(), 600, 40, 0, 0),
        600);
    EXPECT_EQ(middle, Bytes(data.begin() + 200, data.begin() + 800));
}

TEST_F(Register, WholeEepromWrittenAndReadInOneCommandEach) {
    // Written page by page; read in one command.
    const Bytes data = Pattern(32768, 5);
    WritePages(0x0000, data);
    Bytes back(32768);
    EXPECT_EQ(
        m_Library.Call("_DebugReadWordSubAddr", 0x54, 0x00, 0x00, back.data(), 32768, 400, 0, 0),
        32768);
    EXPECT_EQ(back, data);
}

TEST_F(Register, IspLineReachesTheTargetWhole) {
    const Bytes line = Pattern(258, 9);
    EXPECT_EQ(m_Library.Call("_ISPWriteLine", 0x60, 0x05, 0x1234, line.data(), 0), 258);
    EXPECT_EQ(m_Driver.Frames(0), (std::vector<Bytes>{Join(Hex("14 60 05 12 34"), line, 0, 258)}));
    EXPECT_EQ(ReadLengths(0), (std::vector<std::uint32_t>{})) << "an ISP line has no reply";
    EXPECT_EQ(m_Driver.Info(0).ispLines, 1u);
    Bytes image(258);
    EXPECT_EQ(
        m_Library.Call("_DebugReadWordSubAddr", 0x60, 0x00, 0x00, image.data(), 258, 400, 0, 0),
        258);
    EXPECT_EQ(image, line);
}

TEST_F(Register, BoardStatusEndsTheCommandAsItsNegative) {
    std::uint8_t buffer[4];
    m_Driver.Fault(0, SIM_FAULT_NEXT_STATUS, 0x21);
    // The status byte comes back negated, here -33, and no data is counted.
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, buffer, 4, 400, 0, 0), -0x21);
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x33, 0x00, buffer, 4, 400, 0, 0), -3)
        << "no device answers at 0x33";
    // The fault was used up by the first read, and neither error carries over to this one.
    EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, buffer, 4, 400, 0, 0), 4);
    // Unlike a busy answer, these statuses are not retried.
    EXPECT_EQ(m_Driver.Frames(0).size(), 3u) << "one frame each";
}

}  // namespace
}  // namespace usbbridge::simtest
