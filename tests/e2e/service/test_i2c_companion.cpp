// The companion library (include/usbbridge_i2c.h) through the built libusbbridge.so
// against the real service on the fixed address: transfers and SMBus calls on a
// simulated board, the PEC made and checked on the host, and bad arguments refused
// before anything is sent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/admin_client.h"
#include "service/server.h"
#include "usbbridge.h"
#include "usbbridge_i2c.h"

namespace usbbridge::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t REGS = 0x20;

class I2cCompanion : public ::testing::Test {
protected:
    void SetUp() override {
        service::ServerOptions options;
        std::string error;
        ASSERT_TRUE(service::ParseBoardList("default", &options.boards, &error)) << error;
        m_pServer = service::Server::Start(options, &error);
        ASSERT_NE(m_pServer, nullptr) << error;
        ASSERT_EQ(_Initialize(), 1);
    }
    void TearDown() override {
        for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    }
    // The register file's bytes from sub on, written and read with the library's own
    // register commands.
    static void Poke(std::uint8_t sub, const Bytes& data) {
        ASSERT_EQ(
            _DebugWrite(REGS, sub, data.data(), static_cast<std::uint16_t>(data.size()), 100, 0, 0),
            static_cast<std::int32_t>(data.size()));
    }
    static Bytes Peek(std::uint8_t sub, std::uint16_t n) {
        Bytes out(n);
        EXPECT_EQ(_DebugRead(REGS, sub, out.data(), n, 100, 0, 0), n);
        return out;
    }
    std::uint64_t Writes() {
        std::map<std::string, std::uint64_t> values;
        EXPECT_TRUE(m_admin.Stats("SIM0001", &values));
        return values["writes"];
    }

    std::unique_ptr<service::Server> m_pServer;
    service::AdminClient m_admin;
};

std::uint8_t Pec(const Bytes& bytes) {
    return usbbridge_smbus_pec(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

TEST(SmbusPec, IsTheCrc8OfPolynomial7) {
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(usbbridge_smbus_pec(0, check, sizeof check), 0xF4);
    // Going on from an earlier value is the same as one run.
    EXPECT_EQ(usbbridge_smbus_pec(usbbridge_smbus_pec(0, check, 4), check + 4, 5), 0xF4);
}

TEST_F(I2cCompanion, ATransferIsItsMessages) {
    Poke(0x10, {1, 2, 3, 4, 3, 0xA, 0xB, 0xC});
    std::uint8_t sub = 0x10;
    std::uint8_t four[4] = {};
    std::uint8_t block[2 + 32] = {};
    std::uint8_t sub2 = 0x14;
    usbbridge_i2c_msg msgs[] = {{REGS, 0, 1, &sub},
                                {REGS, USBBRIDGE_I2C_M_RD, 4, four},
                                {REGS, 0, 1, &sub2},
                                {REGS, USBBRIDGE_I2C_M_RD | USBBRIDGE_I2C_M_RECV_LEN, 1, block}};
    std::int32_t done = -1;
    EXPECT_EQ(usbbridge_i2c_transfer(0, msgs, 4, &done), 4);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(Bytes(four, four + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(msgs[3].len, 4);
    EXPECT_EQ(Bytes(block, block + 4), (Bytes{3, 0xA, 0xB, 0xC}));

    // Not acknowledged at the second message: minus the board's status, and which.
    usbbridge_i2c_msg nack[] = {{REGS, 0, 1, &sub}, {0x21, USBBRIDGE_I2C_M_RD, 4, four}};
    EXPECT_EQ(usbbridge_i2c_transfer(0, nack, 2, &done), -USBBRIDGE_BOARD_STATUS_NO_ACK);
    EXPECT_EQ(done, 1);
}

TEST_F(I2cCompanion, BadArgumentsSendNothing) {
    std::uint8_t buf[600] = {};
    const usbbridge_i2c_msg read1 = {REGS, USBBRIDGE_I2C_M_RD, 1, buf};
    const struct {
        const char* name;
        std::vector<usbbridge_i2c_msg> msgs;
        std::int32_t slot;
    } cases[] = {
        {"no message", {}, 0},
        {"43 messages", std::vector<usbbridge_i2c_msg>(43, read1), 0},
        {"a slot out of range", {read1}, 8},
        {"a zero-length read", {{REGS, USBBRIDGE_I2C_M_RD, 0, buf}}, 0},
        {"an address above 0x7f", {{0x80, USBBRIDGE_I2C_M_RD, 1, buf}}, 0},
        {"a 10-bit address above 0x3ff",
         {{0x400, USBBRIDGE_I2C_M_RD | USBBRIDGE_I2C_M_TEN, 1, buf}},
         0},
        {"an unknown flag", {{REGS, 0x0002, 1, buf}}, 0},
        {"no buffer", {{REGS, USBBRIDGE_I2C_M_RD, 1, nullptr}}, 0},
        {"RECV_LEN on a write", {{REGS, USBBRIDGE_I2C_M_RECV_LEN, 1, buf}}, 0},
        {"a reply past 513 bytes", {{REGS, USBBRIDGE_I2C_M_RD, 510, buf}}, 0},
        {"a frame past 512 bytes", {{REGS, 0, 503, buf}}, 0},
    };
    const std::uint64_t before = Writes();
    for (const auto& c : cases) {
        std::vector<usbbridge_i2c_msg> msgs = c.msgs;
        EXPECT_EQ(usbbridge_i2c_transfer(c.slot, msgs.empty() ? nullptr : msgs.data(),
                                         static_cast<std::uint32_t>(msgs.size()), nullptr),
                  USBBRIDGE_I2C_ERR_ARGUMENT)
            << c.name;
    }
    const std::uint8_t data[33] = {};
    std::uint8_t out[32] = {};
    EXPECT_EQ(usbbridge_smbus_block_write(0, REGS, 0, data, 0, 0), USBBRIDGE_I2C_ERR_ARGUMENT);
    EXPECT_EQ(usbbridge_smbus_block_write(0, REGS, 0, data, 33, 0), USBBRIDGE_I2C_ERR_ARGUMENT);
    EXPECT_EQ(usbbridge_smbus_block_process_call(0, REGS, 0, data, 33, out, 0),
              USBBRIDGE_I2C_ERR_ARGUMENT);
    EXPECT_EQ(usbbridge_i2c_block_read(0, REGS, 0, out, 33), USBBRIDGE_I2C_ERR_ARGUMENT);
    EXPECT_EQ(usbbridge_smbus_read_byte(0, 0x80, 0), USBBRIDGE_I2C_ERR_ARGUMENT);
    EXPECT_EQ(usbbridge_i2c_set_clock(0, 0), USBBRIDGE_I2C_ERR_ARGUMENT);
    EXPECT_EQ(Writes(), before);
}

// The SMBus calls on the register file: each moves the bytes SMBus says, words
// little-endian, blocks with their count first.
TEST_F(I2cCompanion, SmbusCallsMoveTheirBytes) {
    Poke(0x00, Bytes(0x60, 0));
    EXPECT_EQ(usbbridge_smbus_write_byte_data(0, REGS, 0x05, 0xA5, 0), 0);
    EXPECT_EQ(usbbridge_smbus_read_byte_data(0, REGS, 0x05, 0), 0xA5);
    EXPECT_EQ(usbbridge_smbus_write_word_data(0, REGS, 0x08, 0x1234, 0), 0);
    EXPECT_EQ(Peek(0x08, 2), (Bytes{0x34, 0x12}));
    Poke(0x0A, {0x77});
    EXPECT_EQ(usbbridge_smbus_read_word_data(0, REGS, 0x08, 0), 0x1234);
    // The counter stands after the word: a receive byte reads on from there.
    EXPECT_EQ(usbbridge_smbus_read_byte(0, REGS, 0), 0x77);
    EXPECT_EQ(usbbridge_smbus_write_byte(0, REGS, 0x30, 0), 0);  // the counter to 0x30
    EXPECT_EQ(usbbridge_smbus_read_byte(0, REGS, 0), 0x00);
    EXPECT_EQ(usbbridge_smbus_write_quick(0, REGS), 0);
    EXPECT_EQ(usbbridge_smbus_write_quick(0, 0x21), -USBBRIDGE_BOARD_STATUS_NO_ACK);

    const std::uint8_t block[] = {9, 8, 7};
    EXPECT_EQ(usbbridge_smbus_block_write(0, REGS, 0x40, block, 3, 0), 0);
    EXPECT_EQ(Peek(0x40, 4), (Bytes{3, 9, 8, 7}));
    std::uint8_t got[32] = {};
    EXPECT_EQ(usbbridge_smbus_block_read(0, REGS, 0x40, got, 0), 3);
    EXPECT_EQ(Bytes(got, got + 3), (Bytes{9, 8, 7}));
    EXPECT_EQ(usbbridge_i2c_block_write(0, REGS, 0x50, block, 3), 0);
    EXPECT_EQ(usbbridge_i2c_block_read(0, REGS, 0x50, got, 3), 3);
    EXPECT_EQ(Bytes(got, got + 3), (Bytes{9, 8, 7}));
    // A process call writes its word, and reads the next two registers back.
    Poke(0x22, {0xCD, 0xAB});
    EXPECT_EQ(usbbridge_smbus_process_call(0, REGS, 0x20, 0x5566, 0), 0xABCD);
    EXPECT_EQ(Peek(0x20, 2), (Bytes{0x66, 0x55}));
    // A block process call: the block written, the next registers read as a block.
    Poke(0x44, {2, 0xEE, 0xFF});
    EXPECT_EQ(usbbridge_smbus_block_process_call(0, REGS, 0x42, block, 1, got, 0), 2);
    EXPECT_EQ(Bytes(got, got + 2), (Bytes{0xEE, 0xFF}));
    // A block count of 0 or above 32 is no block.
    Poke(0x60, {33});
    EXPECT_EQ(usbbridge_smbus_block_read(0, REGS, 0x60, got, 0), -USBBRIDGE_BOARD_STATUS_BUS_ERROR);
}

// PEC: written as the last byte of a write, checked on a read; a mismatch is an error
// of its own and gives no data.
TEST_F(I2cCompanion, PecIsMadeAndChecked) {
    const std::uint8_t w = REGS << 1, r = REGS << 1 | 1;
    EXPECT_EQ(usbbridge_smbus_write_byte_data(0, REGS, 0x10, 0x42, 1), 0);
    EXPECT_EQ(Peek(0x10, 2), (Bytes{0x42, Pec({w, 0x10, 0x42})}));
    // The register after the value holds the read's PEC: the read is taken.
    Poke(0x11, {static_cast<std::uint8_t>(Pec({w, 0x10, r, 0x42}))});
    EXPECT_EQ(usbbridge_smbus_read_byte_data(0, REGS, 0x10, 1), 0x42);
    Poke(0x11, {static_cast<std::uint8_t>(Pec({w, 0x10, r, 0x42}) ^ 1)});
    EXPECT_EQ(usbbridge_smbus_read_byte_data(0, REGS, 0x10, 1), USBBRIDGE_I2C_ERR_PEC);
    // Words and blocks alike.
    Poke(0x20, {0x34, 0x12, Pec({w, 0x20, r, 0x34, 0x12})});
    EXPECT_EQ(usbbridge_smbus_read_word_data(0, REGS, 0x20, 1), 0x1234);
    Poke(0x30, {2, 0xAA, 0xBB, Pec({w, 0x30, r, 2, 0xAA, 0xBB})});
    std::uint8_t got[32] = {};
    EXPECT_EQ(usbbridge_smbus_block_read(0, REGS, 0x30, got, 1), 2);
    Poke(0x33, {0});
    EXPECT_EQ(usbbridge_smbus_block_read(0, REGS, 0x30, got, 1), USBBRIDGE_I2C_ERR_PEC);
    // A receive byte's PEC covers the read address only, then the byte.
    Poke(0x40, {0x99, Pec({r, 0x99})});
    EXPECT_EQ(usbbridge_smbus_write_byte(0, REGS, 0x40, 0), 0);
    EXPECT_EQ(usbbridge_smbus_read_byte(0, REGS, 1), 0x99);
}

}  // namespace
}  // namespace usbbridge::test
