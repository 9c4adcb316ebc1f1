// The simulated EEPROMs against the 24Cxx datasheets, kind by kind: page roll-over,
// read roll-over, ignored address bits, the write cycle and the bus clock limit; the
// ISP target's bus time; the settings of a device list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace {

using namespace firmware_test;

// The parts as the datasheets give them, written out here to hold the kind table to.
struct Part {
    const char* kind;
    std::uint32_t size;
    std::uint32_t page;
    std::uint8_t addressBytes;
    std::uint32_t maxKhz;
};

const Part PARTS[] = {
    {"24c01", 128, 8, 1, 400},     {"24c02", 256, 8, 1, 400},       {"eeprom8", 256, 8, 1, 400},
    {"24c32", 4096, 32, 2, 400},   {"24c64", 8192, 32, 2, 400},     {"24c128", 16384, 64, 2, 400},
    {"24c256", 32768, 64, 2, 400}, {"eeprom16", 32768, 64, 2, 400}, {"24c512", 65536, 128, 2, 1000},
};

constexpr std::uint8_t SLAVE = 0x50;
constexpr std::uint64_t MS = 1'000'000;

Bytes WriteFrame(const Part& p, std::uint32_t address, const Bytes& data, std::uint16_t khz = 400) {
    return p.addressBytes == 1 ? Write8(SLAVE, static_cast<std::uint8_t>(address), data, khz)
                               : Write16(SLAVE, static_cast<std::uint16_t>(address), data, khz);
}

Bytes ReadFrame(const Part& p, std::uint32_t address, std::uint16_t n, std::uint16_t khz = 400) {
    return p.addressBytes == 1 ? Read8(0x11, SLAVE, static_cast<std::uint8_t>(address), n, khz)
                               : Read16(SLAVE, static_cast<std::uint16_t>(address), n, khz);
}

class Parts : public ::testing::TestWithParam<Part> {
protected:
    std::string Devices(const std::string& settings = "") const {
        return std::string(GetParam().kind) + ":0x50" + settings;
    }
};

TEST_P(Parts, KindTableDescribesThePart) {
    const Part& p = GetParam();
    const ubsim_kind_info* k = ubsim_find_kind(p.kind, static_cast<std::uint32_t>(strlen(p.kind)));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind, UBSIM_KIND_EEPROM);
    EXPECT_EQ(k->size, p.size);
    EXPECT_EQ(k->page_size, p.page);
    EXPECT_EQ(k->address_bytes, p.addressBytes);
    EXPECT_EQ(k->write_cycle_us, UBSIM_DEFAULT_WRITE_CYCLE_US);
    EXPECT_EQ(k->max_khz, p.maxKhz);
}

// A write of two and a half pages from a page start keeps, at each place of the page,
// the last byte sent to it: the last page-size bytes, wrapped. Nothing outside the
// page changes. A write that starts near the end of a page wraps to its start.
TEST_P(Parts, WritesRollOverWithinThePage) {
    const Part& p = GetParam();
    Board board(Devices().c_str());
    const std::uint32_t base = 2 * p.page;
    const Bytes data = Pattern(2 * p.page + 5, p.page);
    ASSERT_EQ(board.Frame(WriteFrame(p, base, data)), Ok());
    Bytes page(p.page);
    for (std::uint32_t j = 0; j < p.page; ++j) page[j] = data[j < 5 ? j + 2 * p.page : j + p.page];
    Bytes memory = board.Memory(SLAVE);
    EXPECT_EQ(Bytes(memory.begin() + base, memory.begin() + base + p.page), page);
    EXPECT_EQ(memory[base - 1], 0xFF);
    EXPECT_EQ(memory[base + p.page], 0xFF);
    EXPECT_EQ(board->stats.page_writes, 1u);

    ubsim_advance_clock(board.get(), 10 * MS);
    const std::uint32_t start = 4 * p.page - 2;  // two bytes before the end of page 3
    ASSERT_EQ(board.Frame(WriteFrame(p, start, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5})), Ok());
    memory = board.Memory(SLAVE);
    EXPECT_EQ(memory[start], 0xA1);
    EXPECT_EQ(memory[start + 1], 0xA2);
    EXPECT_EQ(Bytes(memory.begin() + 3 * p.page, memory.begin() + 3 * p.page + 3),
              (Bytes{0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(memory[4 * p.page], 0xFF) << "the write ran into the next page";
}

// A sequential read runs from the last byte on to byte 0.
TEST_P(Parts, ReadsRollOverAtTheEnd) {
    const Part& p = GetParam();
    Board board(Devices().c_str());
    std::uint8_t* pMemory = nullptr;
    std::uint32_t nSize = 0;
    ASSERT_EQ(ubsim_device_memory(board.get(), SLAVE, &pMemory, &nSize), 1);
    ASSERT_EQ(nSize, p.size);
    pMemory[p.size - 2] = 0x11;
    pMemory[p.size - 1] = 0x22;
    pMemory[0] = 0x33;
    pMemory[1] = 0x44;
    EXPECT_EQ(board.Frame(ReadFrame(p, p.size - 2, 4)), Ok({0x11, 0x22, 0x33, 0x44}));
}

// Address bits above the part's size are ignored: the address wraps onto the part.
// A part that uses every bit of its address has none to ignore: the top address is its
// last byte.
TEST_P(Parts, IgnoresHighAddressBits) {
    const Part& p = GetParam();
    const std::uint32_t span = p.addressBytes == 1 ? 0x100 : 0x10000;
    Board board(Devices().c_str());
    if (p.size == span) {
        ASSERT_EQ(board.Frame(WriteFrame(p, span - 1, {0x5A})), Ok());
        EXPECT_EQ(board.Memory(SLAVE)[p.size - 1], 0x5A);
        EXPECT_EQ(board.Memory(SLAVE)[0], 0xFF);
        return;
    }
    ASSERT_EQ(board.Frame(WriteFrame(p, p.size + 5, {0x5A})), Ok());
    EXPECT_EQ(board.Memory(SLAVE)[5], 0x5A);
    ubsim_advance_clock(board.get(), 10 * MS);
    // Every address bit above the part's size set.
    EXPECT_EQ(board.Frame(ReadFrame(p, span - p.size + 5, 1)), Ok({0x5A}));
}

// During tWR the board answers busy, or, set to write_cycle=no_ack, no acknowledge, as
// an absent part; after tWR the part answers. tWR is the kind's or the list's.
TEST_P(Parts, WriteCycleLastsTwr) {
    const Part& p = GetParam();
    struct Case {
        std::string settings;
        std::uint8_t duringCycle;
        std::uint64_t twrNs;
    } cases[] = {
        {"", UBSIM_STATUS_BUSY, 5 * MS},
        {":twr=3,write_cycle=busy", UBSIM_STATUS_BUSY, 3 * MS},
        {":twr=2,write_cycle=no_ack", UBSIM_STATUS_NO_ACK, 2 * MS},
    };
    for (const Case& c : cases) {
        Board board(Devices(c.settings).c_str());
        ASSERT_EQ(board.Frame(WriteFrame(p, 0, {0x01, 0x02})), Ok()) << c.settings;
        const std::uint64_t written = ubsim_clock(board.get());
        EXPECT_EQ(board.Frame(ReadFrame(p, 0, 2)), Bytes{c.duringCycle}) << c.settings;
        // Just before the end of the cycle (the read's address byte takes 22.5 us).
        ubsim_advance_clock(board.get(), written + c.twrNs - ubsim_clock(board.get()) -
                                             UBSIM_USB_FRAME_NS - 30'000);
        EXPECT_EQ(board.Frame(ReadFrame(p, 0, 2)), Bytes{c.duringCycle}) << c.settings;
        ubsim_advance_clock(board.get(), 1 * MS);
        EXPECT_EQ(board.Frame(ReadFrame(p, 0, 2)), Ok({0x01, 0x02})) << c.settings;
    }
}

// Above its maximum clock a part does not acknowledge, and the board records why.
TEST_P(Parts, BusClockAboveTheMaximumIsNotAcknowledged) {
    const Part& p = GetParam();
    for (const std::uint32_t maxKhz : {p.maxKhz, 1000u, 100u}) {
        const std::string settings =
            maxKhz == p.maxKhz ? std::string() : ":max_khz=" + std::to_string(maxKhz);
        Board board(Devices(settings).c_str());
        const auto khz = static_cast<std::uint16_t>(maxKhz);
        EXPECT_EQ(board.Frame(ReadFrame(p, 0, 1, khz)), Ok({0xFF})) << settings;
        EXPECT_EQ(board.Frame(ReadFrame(p, 0, 1, khz + 1)), Bytes{UBSIM_STATUS_NO_ACK}) << settings;
        EXPECT_EQ(board.Frame(WriteFrame(p, 0, {0x00}, khz + 1)), Bytes{UBSIM_STATUS_NO_ACK});
        EXPECT_EQ(board.Memory(SLAVE)[0], 0xFF) << "a refused write landed";
        EXPECT_EQ(board->stats.clock_refusals, 2u);
        EXPECT_EQ(board->clock_refusal.address, SLAVE);
        EXPECT_EQ(board->clock_refusal.clock_khz, maxKhz + 1);
        EXPECT_EQ(board->clock_refusal.max_khz, maxKhz);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Parts, ::testing::ValuesIn(PARTS),
                         [](const ::testing::TestParamInfo<Part>& kind) {
                             return std::string(kind.param.kind);
                         });

// An ISP line takes its bus time at the board's clock (that of the last register
// frame): start, address, sub-address, 258 bytes, stop. A line to an address with no
// ISP target is not acknowledged: the address phase only, and not taken.
TEST(IspTarget, LineTakesItsBusTime) {
    Board board("isp:0x60,24c02:0x50");
    Bytes line(263, 0x77);
    line[0] = 0x14;
    line[1] = 0x60;
    constexpr std::uint64_t PERIODS = 2 + 9 + 9 * 259;
    std::uint64_t before = ubsim_clock(board.get());
    board.Frame(line);
    EXPECT_EQ(ubsim_clock(board.get()) - before, UBSIM_USB_FRAME_NS + PERIODS * 10'000)
        << "100 kHz after power-on";
    ASSERT_EQ(board.Frame(Read8(0x11, 0x20, 0, 0, 400)), Bytes{UBSIM_STATUS_NO_ACK});
    before = ubsim_clock(board.get());
    board.Frame(line);
    EXPECT_EQ(ubsim_clock(board.get()) - before, UBSIM_USB_FRAME_NS + PERIODS * 2'500);
    for (const std::uint8_t slave : {0x61, 0x50}) {  // nothing there, or no ISP target
        line[1] = slave;
        before = ubsim_clock(board.get());
        board.Frame(line);
        EXPECT_EQ(ubsim_clock(board.get()) - before, UBSIM_USB_FRAME_NS + 11 * 2'500);
    }
    EXPECT_EQ(board->stats.isp_unclaimed, 2u);
    EXPECT_EQ(board.Frame(Read8(0x11, 0x60, 0x00, 2)), Ok({0x00, 0x02}));
}

// Settings in a device list: each fault named by its code (whose text names the key and
// the range) at the offset of the setting.
TEST(DeviceListSettings, AreCheckedWithTheirRanges) {
    struct Case {
        const char* text;
        int result;
        std::uint32_t offset;
        const char* named;  // in the error text
    } cases[] = {
        {"24c02:0x50:twr=0", UBSIM_E_TWR, 11, "1..100"},
        {"24c02:0x50:twr=101", UBSIM_E_TWR, 11, "1..100"},
        {"24c02:0x50:twr=-1", UBSIM_E_TWR, 11, "twr"},
        {"24c02:0x50:twr=99999999999", UBSIM_E_TWR, 11, "twr"},
        {"24c02:0x50:twr=", UBSIM_E_TWR, 11, "twr"},
        {"24c02:0x50:max_khz=0", UBSIM_E_MAX_KHZ, 11, "1..65535"},
        {"24c02:0x50:max_khz=65536", UBSIM_E_MAX_KHZ, 11, "max_khz"},
        {"24c02:0x50: speed=3", UBSIM_E_KEY, 12, "twr=MS"},
        {"24c02:0x50:twr", UBSIM_E_SYNTAX, 11, "key=value"},
        {"24c02:0x50:twr=3:twr=4", UBSIM_E_REPEATED, 17, "twice"},
        {"regs:0x20:twr=3", UBSIM_E_NOT_EEPROM, 10, "EEPROM"},
        {"24c02:0x50,write_cycle=maybe", UBSIM_E_WRITE_CYCLE, 11, "busy or no_ack"},
        {"24c02:0x50,cycle=busy", UBSIM_E_KEY, 11, "write_cycle"},
        {"write_cycle=busy,24c02:0x50,write_cycle=no_ack", UBSIM_E_REPEATED, 28, "twice"},
    };
    for (const Case& c : cases) {
        ubsim_device_config out[UBSIM_MAX_DEVICES];
        std::uint32_t count = 99, offset = 99;
        const std::string text = c.text;
        EXPECT_EQ(ubsim_parse_devices(text.data(), static_cast<std::uint32_t>(text.size()), out,
                                      UBSIM_MAX_DEVICES, &count, &offset),
                  c.result)
            << c.text;
        EXPECT_EQ(count, 0u) << c.text;
        EXPECT_EQ(offset, c.offset) << c.text;
        EXPECT_NE(std::string(ubsim_error_text(c.result)).find(c.named), std::string::npos)
            << ubsim_error_text(c.result);
    }
    ubsim_device_config out[UBSIM_MAX_DEVICES];
    std::uint32_t count = 0, offset = 0;
    const std::string text =
        " 24C256 : 0x54 : TWR = 3 : max_khz=1000 , regs:0x20:max_khz=100, "
        "write_cycle = NO_ACK";
    ASSERT_EQ(ubsim_parse_devices(text.data(), static_cast<std::uint32_t>(text.size()), out,
                                  UBSIM_MAX_DEVICES, &count, &offset),
              UBSIM_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[0].write_cycle_us, 3000u);
    EXPECT_EQ(out[0].max_khz, 1000u);
    EXPECT_EQ(out[0].page_size, 64u);
    EXPECT_EQ(out[1].max_khz, 100u);
    EXPECT_EQ(out[0].cycle_reply, UBSIM_CYCLE_NO_ACK);
    EXPECT_EQ(out[1].cycle_reply, UBSIM_CYCLE_NO_ACK);
}

}  // namespace
