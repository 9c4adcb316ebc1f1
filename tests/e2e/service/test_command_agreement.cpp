// The firmware keeps its own copy of the command set (see service/firmware/firmware.cpp):
// every opcode, header and chunk size of the library's descriptions is the board's.
#include <gtest/gtest.h>

#include "firmware_fixture.h"
#include "protocol/frames.h"
#include "protocol/register_command.h"
#include "wire/frames.h"

namespace firmware_test {
namespace {

using usbbridge::RegisterCommand;

// A frame laid out by the library's description, to the register file at 0x20 at
// 400 kHz: a length field of n, and for a write nData data bytes (n by default).
Bytes LibraryFrame(const RegisterCommand& c, std::uint16_t n, int nData = -1) {
    Bytes f(static_cast<std::size_t>(c.HeaderLength()), 0);
    f[0] = c.byOpcode;
    f[1] = 0x20;
    f[c.LengthOffset()] = static_cast<std::uint8_t>(n >> 8);
    f[c.LengthOffset() + 1] = static_cast<std::uint8_t>(n);
    if (c.nAuxBytes == 1) {
        f[c.AuxOffset()] = 40;  // units of 10 kHz
    } else {
        f[c.AuxOffset()] = 400 >> 8;
        f[c.AuxOffset() + 1] = 400 & 0xFF;
    }
    if (c.bWrite) f.insert(f.end(), nData < 0 ? n : static_cast<std::size_t>(nData), 0x5A);
    return f;
}

TEST(CommandAgreement, RegisterCommandsHaveTheBoardsHeadersAndChunkSizes) {
    for (const RegisterCommand* c : usbbridge::REGISTER_COMMANDS) {
        SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int{c->byOpcode});
        Board board("regs:0x20");
        const Bytes full = board.Frame(LibraryFrame(*c, c->nChunkSize));
        ASSERT_FALSE(full.empty());
        EXPECT_EQ(full[0], UBSIM_STATUS_OK);
        EXPECT_EQ(full.size(), c->bWrite ? 1u : 1u + c->nChunkSize);
        // A length field one above the chunk size (a write's frame then still fits the
        // board's 512 bytes), or a header one byte short, is refused.
        EXPECT_EQ(board.Frame(LibraryFrame(*c, c->nChunkSize + 1, c->nChunkSize)),
                  Bytes{UBSIM_STATUS_BAD_FRAME});
        Bytes shortHeader = LibraryFrame(*c, 0);
        shortHeader.pop_back();
        EXPECT_EQ(board.Frame(shortHeader), Bytes{UBSIM_STATUS_BAD_FRAME});
    }
}

TEST(CommandAgreement, TheOtherOpcodesAreKnownToTheBoard) {
    static_assert(usbbridge::ISP_LINE_LENGTH == UBSIM_ISP_LINE &&
                  USBBRIDGE_FRAME_MAX == UBSIM_MAX_FRAME);
    static_assert(usbbridge::STATUS_OK == UBSIM_STATUS_OK &&
                  usbbridge::STATUS_BUSY == UBSIM_STATUS_BUSY);
    Board board("isp:0x60");
    Bytes line(usbbridge::ISP_FRAME_LENGTH, 0);
    line[0] = usbbridge::CMD_ISP_WRITE_LINE;
    line[1] = 0x60;
    EXPECT_EQ(board.Frame(line), Bytes{});
    EXPECT_EQ(board->stats.isp_unclaimed, 0u);
    for (const std::uint8_t op :
         {usbbridge::CMD_SET_USB_DELAY, usbbridge::CMD_SET_USB_POLLING,
          usbbridge::CMD_SET_USB_SPEED_MODE, usbbridge::CMD_SET_POLLING_TIME}) {
        EXPECT_EQ(board.Frame({op, 1}), Bytes{}) << int{op};
    }
    EXPECT_EQ(board.Frame({usbbridge::CMD_SET_ENUM_DEVICE}), Bytes{});
    EXPECT_EQ(board->stats.bad_frames, 0u);
    EXPECT_EQ(board->settings.enumerations, 1u);
}

// The transfer frame's values in wire/frames.h are the board's.
TEST(CommandAgreement, TheTransferFrameIsTheBoards) {
    static_assert(USBBRIDGE_CMD_I2C_TRANSFER == UBSIM_CMD_I2C_TRANSFER);
    static_assert(USBBRIDGE_I2C_TRANSFER_MAX_MESSAGES == UBSIM_I2C_MAX_MESSAGES);
    static_assert(USBBRIDGE_I2C_TRANSFER_HEADER == UBSIM_I2C_TRANSFER_HEADER);
    static_assert(USBBRIDGE_I2C_MESSAGE_HEADER == UBSIM_I2C_MESSAGE_HEADER);
    static_assert(USBBRIDGE_I2C_TRANSFER_REPLY_HEADER == UBSIM_I2C_REPLY_HEADER);
    static_assert(USBBRIDGE_I2C_BLOCK_MAX == UBSIM_I2C_BLOCK_MAX);
    static_assert(USBBRIDGE_I2C_M_RD == UBSIM_I2C_M_RD && USBBRIDGE_I2C_M_TEN == UBSIM_I2C_M_TEN &&
                  USBBRIDGE_I2C_M_RECV_LEN == UBSIM_I2C_M_RECV_LEN &&
                  USBBRIDGE_I2C_M_IGNORE_NAK == UBSIM_I2C_M_IGNORE_NAK &&
                  USBBRIDGE_I2C_M_NOSTART == UBSIM_I2C_M_NOSTART &&
                  USBBRIDGE_I2C_M_STOP == UBSIM_I2C_M_STOP);
    static_assert(USBBRIDGE_FRAME_MAX == UBSIM_MAX_FRAME && USBBRIDGE_REPLY_MAX == UBSIM_MAX_REPLY);
    Board board("regs:0x20");
    const Bytes reply = board.Frame({USBBRIDGE_CMD_I2C_TRANSFER, 1, 0x01, 0x90, 0x00, 0x20, 0x00,
                                     USBBRIDGE_I2C_M_RD, 0x00, 0x01});
    EXPECT_EQ(reply, (Bytes{USBBRIDGE_BOARD_STATUS_OK, 1, 0x00, 0x01, 0x00}));
}

}  // namespace
}  // namespace firmware_test
