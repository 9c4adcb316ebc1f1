// The I2C transfer frame (0x30) on the simulated board: messages reach the parts as
// they would on a real bus, the reply carries what each message moved, and a
// malformed frame is refused before anything goes to the bus.
#include <gtest/gtest.h>

#include "firmware_fixture.h"

namespace firmware_test {
namespace {

constexpr std::uint16_t RECV_LEN = UBSIM_I2C_M_RECV_LEN;

TransferReply Exchange(Board& board, const std::vector<Msg>& msgs, std::uint16_t khz = 400) {
    return ParseTransfer(board.Frame(Transfer(msgs, khz)), msgs.size());
}

TransferReply Done(std::vector<std::uint16_t> counts, Bytes data = {}) {
    return {UBSIM_STATUS_OK, static_cast<int>(counts.size()), std::move(counts), std::move(data)};
}

// What a register frame reads is what the same messages read in a transfer.
TEST(I2cTransfer, ACombinedReadEqualsARegisterRead) {
    const struct {
        const char* name;
        std::uint8_t slave;
        Bytes address;  // the write message: the part's address bytes
        Bytes frame;    // the register read of the same bytes
    } cases[] = {
        {"register file", 0x20, {0x10}, Read8(0x11, 0x20, 0x10, 16)},
        {"one-byte EEPROM", 0x50, {0xF8}, Read8(0x11, 0x50, 0xF8, 16)},  // rolls over
        {"two-byte EEPROM", 0x54, {0x01, 0x00}, Read16(0x54, 0x0100, 16)},
        {"ISP image", 0x60, {0x00, 0x00}, Read16(0x60, 0x0000, 16)},
        {"ISP status registers", 0x60, {0x00}, Read8(0x11, 0x60, 0x00, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        // Contents to read back: a register write (regs, EEPROMs), or two ISP lines.
        if (c.slave == 0x60) {
            Bytes line(5 + UBSIM_ISP_LINE, 0x3C);
            line[0] = 0x14;
            line[1] = 0x60;
            board.Frame(line);
            board.Frame(line);
        } else {
            std::uint8_t* mem = nullptr;
            std::uint32_t size = 0;
            ASSERT_EQ(ubsim_device_memory(board.get(), c.slave, &mem, &size), 1);
            const Bytes pattern = Pattern(size, c.slave);
            std::copy(pattern.begin(), pattern.end(), mem);
        }
        const Bytes expected = board.Frame(c.frame);
        ASSERT_EQ(expected.size(), 17u);
        const Bytes data(expected.begin() + 1, expected.end());
        EXPECT_EQ(Exchange(board, {W(c.slave, c.address), R(c.slave, 16)}),
                  Done({static_cast<std::uint16_t>(c.address.size()), 16}, data));
    }
}

// A read alone goes on from the part's address counter; a write's bytes after the
// address are data, in the page as a register write's.
TEST(I2cTransfer, MessagesMoveThePartsCounterAsOnTheBus) {
    Board board;
    EXPECT_EQ(Exchange(board, {W(0x20, {0x40, 1, 2, 3, 4})}), Done({5}));
    EXPECT_EQ(board.Memory(0x20)[0x43], 4);
    EXPECT_EQ(Exchange(board, {W(0x20, {0x41}), R(0x20, 2)}), Done({1, 2}, {2, 3}));
    EXPECT_EQ(Exchange(board, {R(0x20, 1)}), Done({1}, {4}));  // current address
    EXPECT_EQ(Exchange(board, {R(0x20, 1), R(0x20, 1)}), Done({1, 1}, {0, 0}));

    // A page write of 10 bytes at 0x0C of a 24C02 (pages of 8): the last 8 bytes kept,
    // wrapped within the page, as a register write.
    Board other;
    const Bytes data = Pattern(10, 7);
    Bytes message{0x0C};
    message.insert(message.end(), data.begin(), data.end());
    EXPECT_EQ(Exchange(board, {W(0x50, message)}), Done({11}));
    EXPECT_EQ(other.Frame(Write8(0x50, 0x0C, data)), Ok());
    EXPECT_EQ(board.Memory(0x50), other.Memory(0x50));
    EXPECT_EQ(board->stats.page_writes, 1u);
    // The stop began the write cycle: the part is busy.
    EXPECT_EQ(Exchange(board, {R(0x50, 1)}), (TransferReply{UBSIM_STATUS_BUSY, 0, {0}, {}}));
    // NOSTART: the bytes go on in the write the message before began.
    EXPECT_EQ(Exchange(board, {W(0x20, {0x80, 9}), W(0x20, {8, 7}, UBSIM_I2C_M_NOSTART)}),
              Done({2, 2}));
    const Bytes regs = board.Memory(0x20);
    EXPECT_EQ(Bytes(regs.begin() + 0x80, regs.begin() + 0x83), (Bytes{9, 8, 7}));
}

// Failures: k is the message that failed, counts those carried out.
TEST(I2cTransfer, AFailureTellsWhichMessage) {
    const struct {
        const char* name;
        std::vector<Msg> msgs;
        TransferReply reply;
    } cases[] = {
        {"no part at the second message",
         {W(0x20, {0x00}), R(0x21, 1)},
         {UBSIM_STATUS_NO_ACK, 1, {1, 0}, {}}},
        {"no part at the first", {R(0x33, 4), R(0x20, 1)}, {UBSIM_STATUS_NO_ACK, 0, {0, 0}, {}}},
        // A stop after the data begins the EEPROM's write cycle.
        {"write cycle after a STOP message",
         {W(0x50, {0x00, 0xAA}, UBSIM_I2C_M_STOP), R(0x50, 1)},
         {UBSIM_STATUS_BUSY, 1, {2, 0}, {}}},
        {"IGNORE_NAK reads 0xFF from nobody",
         {R(0x33, 2, UBSIM_I2C_M_IGNORE_NAK)},
         Done({2}, {0xFF, 0xFF})},
        {"no 10-bit part", {R(0x150, 1, UBSIM_I2C_M_TEN)}, {UBSIM_STATUS_NO_ACK, 0, {0}, {}}},
        {"a clock above the part's maximum", {R(0x50, 1)}, {UBSIM_STATUS_NO_ACK, 0, {0}, {}}},
        {"RECV_LEN count 0",
         {W(0x20, {0x00}), R(0x20, 1, RECV_LEN)},
         {UBSIM_STATUS_BUS_ERROR, 1, {1, 1}, {0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        const std::uint16_t khz =
            std::string(c.name).find("clock") != std::string::npos ? 1000 : 400;
        EXPECT_EQ(Exchange(board, c.msgs, khz), c.reply);
    }
}

// RECV_LEN: the count byte, then as many bytes (one more for a length of 2, as a PEC).
TEST(I2cTransfer, ReceiveLengthReadsTheCountAndItsBytes) {
    Board board;
    ASSERT_EQ(board.Frame(Write8(0x20, 0x10, {3, 0xA, 0xB, 0xC, 0xD})), Ok());
    EXPECT_EQ(Exchange(board, {W(0x20, {0x10}), R(0x20, 1, RECV_LEN), R(0x20, 1)}),
              Done({1, 4, 1}, {3, 0xA, 0xB, 0xC, 0xD}));
    EXPECT_EQ(Exchange(board, {W(0x20, {0x10}), R(0x20, 2, RECV_LEN)}),
              Done({1, 5}, {3, 0xA, 0xB, 0xC, 0xD}));
    ASSERT_EQ(board.Frame(Write8(0x20, 0x10, {33})), Ok());
    EXPECT_EQ(Exchange(board, {W(0x20, {0x10}), R(0x20, 1, RECV_LEN)}),
              (TransferReply{UBSIM_STATUS_BUS_ERROR, 1, {1, 1}, {33}}));
}

// Frames refused as malformed: status 4, k 0, nothing on the bus.
TEST(I2cTransfer, MalformedFramesAreRefusedUnsent) {
    const auto many = [](std::size_t n, Msg m) { return Transfer(std::vector<Msg>(n, m)); };
    Bytes trailing = Transfer({R(0x20, 1)});
    trailing.push_back(0);
    Bytes cut = Transfer({W(0x20, {1, 2, 3})});
    cut.pop_back();
    Bytes countTooHigh = Transfer({R(0x20, 1)});
    countTooHigh[1] = 2;
    const struct {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"no messages", Transfer({})},
        {"43 messages", many(43, R(0x20, 1))},
        {"a header cut short", {UBSIM_CMD_I2C_TRANSFER, 1, 0x01}},
        {"a message header past the frame", countTooHigh},
        {"write data past the frame", cut},
        {"bytes after the last message", trailing},
        {"a zero-length read", Transfer({R(0x20, 0)})},
        {"an unknown flag", Transfer({{0x20, 0x0002, 1, {0}}})},
        {"NOSTART on the first message", Transfer({W(0x20, {0}, UBSIM_I2C_M_NOSTART)})},
        {"NOSTART changing direction", Transfer({W(0x20, {0}), R(0x20, 1, UBSIM_I2C_M_NOSTART)})},
        {"RECV_LEN on a write", Transfer({W(0x20, {0}, RECV_LEN)})},
        {"an address above 0x7F", Transfer({R(0x80, 1)})},
        {"a 10-bit address above 0x3FF", Transfer({R(0x400, 1, UBSIM_I2C_M_TEN)})},
        {"a reply past 513 bytes", Transfer({R(0x20, 510)})},
        {"RECV_LEN room past the reply", Transfer({R(0x20, 400), R(0x20, 90, RECV_LEN)})},
        {"42 reads of 11 bytes", many(42, R(0x20, 11))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        const std::uint64_t clock = ubsim_clock(board.get());
        EXPECT_EQ(board.Frame(c.frame), (Bytes{UBSIM_STATUS_BAD_FRAME, 0}));
        EXPECT_EQ(board->stats.transfer_frames, 0u);
        EXPECT_EQ(ubsim_clock(board.get()), clock);
    }
    Board board;
    EXPECT_EQ(board.Frame(Transfer({R(0x20, 1)}, 0)), (Bytes{UBSIM_STATUS_BAD_CLOCK, 0}));
}

// The limits themselves are taken: 42 messages, a read that fills the reply, a
// write that fills the frame.
TEST(I2cTransfer, TheLimitsAreTaken) {
    Board board;
    TransferReply r = Exchange(board, std::vector<Msg>(42, R(0x20, 1)));
    EXPECT_EQ(r.status, UBSIM_STATUS_OK);
    EXPECT_EQ(r.k, 42);
    EXPECT_EQ(r.data.size(), 42u);
    r = Exchange(board, {R(0x20, 509)});
    EXPECT_EQ(r.status, UBSIM_STATUS_OK);
    EXPECT_EQ(r.data.size(), 509u);
    const Bytes data = Pattern(512 - 4 - 6, 3);
    const Bytes frame = Transfer({W(0x54, data)});
    ASSERT_EQ(frame.size(), 512u);
    EXPECT_EQ(ParseTransfer(board.Frame(frame), 1), Done({502}));
}

// A transfer is one transaction: another session's open register read is stopped
// first and goes on, addressed again, where it stood.
TEST(I2cTransfer, AnOpenTransactionOfAnotherSessionEndsFirst) {
    Board board;
    const std::uint32_t other = board.OtherSession();
    const Bytes first = board.Frame(Read16(0x54, 0x0000, 512));
    ASSERT_EQ(first.size(), 513u);
    EXPECT_EQ(
        ParseTransfer(board.Frame(Transfer({W(0x54, {0x10, 0x00}), R(0x54, 1)}), other), 2).status,
        UBSIM_STATUS_OK);
    const Bytes second = board.Frame(Read16(0x54, 0x0000, 16));
    Board plain;
    plain.Frame(Read16(0x54, 0x0000, 512));
    EXPECT_EQ(second, plain.Frame(Read16(0x54, 0x0000, 16)));
}

}  // namespace
}  // namespace firmware_test
