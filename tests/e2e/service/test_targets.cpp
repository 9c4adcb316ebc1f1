// The port expander (pcf8574) and the temperature sensor (lm75) as their datasheets
// describe them, reached by register frames and by transfers alike.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware_fixture.h"

namespace firmware_test {
namespace {

constexpr const char* kParts = "pcf8574:0x20,lm75:0x48";

TransferReply Exchange(Board& board, const std::vector<Msg>& msgs) {
    return ParseTransfer(board.Frame(Transfer(msgs)), msgs.size());
}

TransferReply Done(std::vector<std::uint16_t> counts, Bytes data = {}) {
    return {UBSIM_STATUS_OK, static_cast<int>(counts.size()), std::move(counts), std::move(data)};
}

// The part's memory, as the admin's peek and poke reach it.
std::uint8_t* Memory(Board& board, std::uint8_t address, std::uint32_t size) {
    std::uint8_t* mem = nullptr;
    std::uint32_t n = 0;
    EXPECT_EQ(ubsim_device_memory(board.get(), address, &mem, &n), 1);
    EXPECT_EQ(n, size);
    return mem;
}

TEST(Expander, TheKindTableNamesIt) {
    const ubsim_kind_info* k = ubsim_find_kind("PCF8574", 7);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind, UBSIM_KIND_EXPANDER);
    EXPECT_EQ(k->address_bytes, 0);
    k = ubsim_find_kind("lm75", 4);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind, UBSIM_KIND_SENSOR);
    EXPECT_EQ(k->address_bytes, 1);
}

// Its pins read high at power-on; the last byte of a write sets the latch; a read
// returns every byte asked for as the same pin state.
TEST(Expander, TheLastByteWrittenIsThePinState) {
    Board board(kParts);
    EXPECT_EQ(Exchange(board, {R(0x20, 2)}), Done({2}, {0xFF, 0xFF}));
    EXPECT_EQ(Exchange(board, {W(0x20, {0x0F, 0x55})}), Done({2}));
    EXPECT_EQ(board.Memory(0x20), (Bytes{0x55, 0xFF}));
    EXPECT_EQ(Exchange(board, {R(0x20, 3)}), Done({3}, {0x55, 0x55, 0x55}));
}

// A pin the outside world pulls low reads low whatever the latch holds.
TEST(Expander, AnInputPulledLowReadsLow) {
    Board board(kParts);
    Memory(board, 0x20, 2)[1] = 0xF0;  // the low four pins driven low
    EXPECT_EQ(Exchange(board, {W(0x20, {0x3C}), R(0x20, 1)}), Done({1, 1}, {0x30}));
}

// Register frames put their sub-address on the bus as a byte like any other: a
// register write's sub-address and data all reach the latch, the last one wins; a
// register read's sub-address is latched before its repeated start.
TEST(Expander, RegisterFramesAreBytesToIt) {
    const struct {
        const char* name;
        Bytes frame;
        Bytes reply;
        std::uint8_t latch;
    } cases[] = {
        {"write of a sub-address alone", Write8(0x20, 0xA5, {}), Ok(), 0xA5},
        {"write with data", Write8(0x20, 0x11, {0x22, 0x33}), Ok(), 0x33},
        {"two-byte write", Write16(0x20, 0x1234, {}), Ok(), 0x34},
        {"read", Read8(0x11, 0x20, 0x5A, 2), Ok({0x5A, 0x5A}), 0x5A},
        {"scan probe", Read8(0x11, 0x20, 0x00, 0), Ok(), 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board(kParts);
        EXPECT_EQ(board.Frame(c.frame), c.reply);
        EXPECT_EQ(board.Memory(0x20)[0], c.latch);
    }
}

// Power-on registers, MSB first, a read repeating its register.
TEST(Sensor, PowerOnRegistersReadThroughThePointer) {
    const struct {
        std::uint8_t pointer;
        Bytes bytes;  // four bytes read from it
    } cases[] = {
        {0, {0x19, 0x00, 0x19, 0x00}},  // 25.0 C
        {1, {0x00, 0x00, 0x00, 0x00}},  // the configuration register, one byte repeated
        {2, {0x4B, 0x00, 0x4B, 0x00}},  // THYST 75 C
        {3, {0x50, 0x00, 0x50, 0x00}},  // TOS 80 C
        {7, {0x50, 0x00, 0x50, 0x00}},  // the pointer's two bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.pointer});
        Board board(kParts);
        EXPECT_EQ(board.Frame(Read8(0x11, 0x48, c.pointer, 4)), Ok(c.bytes));
        EXPECT_EQ(Exchange(board, {W(0x48, {c.pointer}), R(0x48, 4)}), Done({1, 4}, c.bytes));
        EXPECT_EQ(Exchange(board, {R(0x48, 4)}), Done({4}, c.bytes));  // the pointer stays
    }
}

// Writes: one byte sets the pointer only; more write the register it names, the
// temperature not at all, the configuration one byte, the limits nine bits.
TEST(Sensor, WritesTakeThePointerThenTheRegister) {
    const struct {
        const char* name;
        Bytes write;     // the message's bytes: the pointer and the data
        Bytes readBack;  // two bytes read after it, from that pointer
    } cases[] = {
        {"pointer alone", {0x02}, {0x4B, 0x00}},
        {"temperature is read-only", {0x00, 0x12, 0x34}, {0x19, 0x00}},
        {"configuration, one byte", {0x01, 0x1A, 0xFF}, {0x1A, 0x1A}},
        {"THYST", {0x02, 0x32, 0x80}, {0x32, 0x80}},
        {"TOS keeps nine bits", {0x03, 0x55, 0xFF, 0x77}, {0x55, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Board board(kParts);
            EXPECT_EQ(Exchange(board, {W(0x48, c.write)}),
                      Done({static_cast<std::uint16_t>(c.write.size())}));
            EXPECT_EQ(Exchange(board, {R(0x48, 2)}), Done({2}, c.readBack));
        }
        {  // the same as a register write: the sub-address is the pointer
            Board board(kParts);
            const Bytes data(c.write.begin() + 1, c.write.end());
            EXPECT_EQ(board.Frame(Write8(0x48, c.write[0], data)), Ok());
            EXPECT_EQ(board.Frame(Read8(0x11, 0x48, c.write[0], 2)), Ok(c.readBack));
        }
    }
}

// The temperature is the host's to set (the admin's poke writes the same bytes).
TEST(Sensor, TheTemperatureIsSettable) {
    Board board(kParts);
    std::uint8_t* mem = Memory(board, 0x48, 8);
    mem[0] = 0xE7;  // -25.0 C
    mem[1] = 0x00;
    EXPECT_EQ(board.Frame(Read8(0x11, 0x48, 0x00, 2)), Ok({0xE7, 0x00}));
}

TEST(Sensor, TheDeviceListTakesItsClockLimit) {
    Board board("lm75:0x48:max_khz=100,pcf8574:0x20:max_khz=100");
    EXPECT_EQ(board.Frame(Read8(0x11, 0x48, 0, 2, 400)), Bytes{UBSIM_STATUS_NO_ACK});
    EXPECT_EQ(board.Frame(Read8(0x11, 0x20, 0, 1, 400)), Bytes{UBSIM_STATUS_NO_ACK});
    EXPECT_EQ(board.Frame(Read8(0x11, 0x48, 0, 2, 100)), Ok({0x19, 0x00}));
}

}  // namespace
}  // namespace firmware_test
