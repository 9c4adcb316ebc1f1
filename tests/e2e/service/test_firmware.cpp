// The simulated firmware and its target devices, called directly (no sockets).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace {

using namespace firmware_test;

// Every kind of frame, with the reply the firmware gives (none for settings frames).
struct FrameCase {
    const char* name;
    Bytes frame;
    Bytes reply;
};

TEST(Firmware, AnswersEachFrameAsDocumented) {
    const FrameCase cases[] = {
        {"read of the register file", Read8(0x11, 0x20, 0x00, 2), Ok({0, 0})},
        {"read of nothing", Read8(0x11, 0x20, 0x00, 0), Ok()},
        {"absent slave", Read8(0x11, 0x33, 0x00, 2), {UBSIM_STATUS_NO_ACK}},
        {"slave beyond 7 bits", Read8(0x11, 0xA0, 0x00, 2), {UBSIM_STATUS_NO_ACK}},
        {"write to an absent slave", Write8(0x33, 0, {1}), {UBSIM_STATUS_NO_ACK}},
        {"header too short", {0x11, 0x20, 0x00}, {UBSIM_STATUS_BAD_FRAME}},
        {"read frame too long",
         {0x11, 0x20, 0x00, 0x00, 0x01, 0x01, 0x90, 0x00, 0x00},
         {UBSIM_STATUS_BAD_FRAME}},
        {"read chunk above 512", Read8(0x11, 0x20, 0x00, 513), {UBSIM_STATUS_BAD_FRAME}},
        {"write chunk above 504",
         {0x12, 0x20, 0x00, 0x01, 0xF9, 0x01, 0x90, 0x00},
         {UBSIM_STATUS_BAD_FRAME}},
        {"write data unlike the length field",
         {0x12, 0x20, 0x00, 0x00, 0x02, 0x01, 0x90, 0x00, 0x55},
         {UBSIM_STATUS_BAD_FRAME}},
        {"bus clock 0", Read8(0x11, 0x20, 0x00, 2, 0), {UBSIM_STATUS_BAD_CLOCK}},
        {"successive read with byAux 0",
         {0x16, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00},
         {UBSIM_STATUS_BAD_CLOCK}},
        {"successive read", {0x16, 0x20, 0x00, 0x00, 0x00, 0x01, 0x28, 0x00}, Ok({0})},
        {"unknown opcode", {0x99, 0x01}, {UBSIM_STATUS_UNKNOWN_COMMAND}},
        {"delay setting", {0x15, 0x07}, {}},
        {"enumeration", {0x22}, {}},
        {"setting of the wrong length", {0x18, 0x01, 0x02}, {}},
        {"ISP line of the wrong length", {0x14, 0x60, 0x00, 0x00}, {}},
    };
    for (const FrameCase& c : cases) {
        Board board;
        EXPECT_EQ(board.Frame(c.frame), c.reply) << c.name;
        EXPECT_EQ(board.Reply(board.Session()), Bytes{}) << c.name << ": a second reply";
    }
    Board board;
    board.Frame({0x15, 0x07});
    board.Frame({0x17, 0x02});
    board.Frame({0x18, 0x03});
    board.Frame({0x26, 0x04});
    board.Frame({0x22});
    EXPECT_EQ(board->settings.delay, 7);
    EXPECT_EQ(board->settings.polling, 2);
    EXPECT_EQ(board->settings.speed_mode, 3);
    EXPECT_EQ(board->settings.polling_time, 4);
    EXPECT_EQ(board->settings.enumerations, 1u);
}

// A full-size chunk leaves the transaction open; the next frame with the same header
// continues at the next address; a shorter chunk or another header ends it.
TEST(Firmware, FullChunksContinueAtTheNextAddress) {
    Board board;
    // A write of three chunks (503 + 503 + 94 bytes) is one page write: byte k lands at
    // 0x100 + k % 64, so the page holds the last 64 bytes, and only if each chunk went
    // on where the one before stopped (503 is no multiple of 64).
    const Bytes data = Pattern(1100, 1);
    ASSERT_EQ(board.Frame(Write16(0x54, 0x0100, Bytes(data.begin(), data.begin() + 503))), Ok());
    ASSERT_EQ(board.Frame(Write16(0x54, 0x0100, Bytes(data.begin() + 503, data.begin() + 1006))),
              Ok());
    ASSERT_EQ(board.Frame(Write16(0x54, 0x0100, Bytes(data.begin() + 1006, data.end()))), Ok());
    Bytes page(64);
    for (std::size_t k = 1100 - 64; k < 1100; ++k) page[k % 64] = data[k];
    const Bytes memory = board.Memory(0x54);
    EXPECT_EQ(Bytes(memory.begin() + 0x100, memory.begin() + 0x140), page);
    EXPECT_EQ(Bytes(memory.begin() + 0x140, memory.begin() + 0x180), Bytes(64, 0xFF));
    EXPECT_EQ(board->stats.page_writes, 1u);

    // Reads run on across the whole part.
    std::uint8_t* pMemory = nullptr;
    std::uint32_t nSize = 0;
    ASSERT_EQ(ubsim_device_memory(board.get(), 0x54, &pMemory, &nSize), 1);
    const Bytes image = Pattern(1100, 2);
    std::copy(image.begin(), image.end(), pMemory + 0x100);
    ubsim_advance_clock(board.get(), 10'000'000);  // past the write cycle
    Bytes got;
    for (std::uint16_t n : {512, 512, 76}) {
        const Bytes reply = board.Frame(Read16(0x54, 0x0100, n));
        ASSERT_EQ(reply.size(), n + 1u);
        got.insert(got.end(), reply.begin() + 1, reply.end());
    }
    EXPECT_EQ(got, image);
    // The short chunk ended it: the same header starts again at the sub-address.
    EXPECT_EQ(board.Frame(Read16(0x54, 0x0100, 4)), Ok(Bytes(image.begin(), image.begin() + 4)));
    // A frame with another header (here another bus clock) ends an open transaction.
    ASSERT_EQ(board.Frame(Read16(0x54, 0x0100, 512)).size(), 513u);
    EXPECT_EQ(board.Frame(Read16(0x54, 0x0100, 4, 100)),
              Ok(Bytes(image.begin(), image.begin() + 4)));
}

// The bytes after the sub-address are read by the part's own address width.
TEST(Firmware, PartsTakeTheirAddressFromTheBusBytes) {
    Board board;
    // One-byte sub-address to a two-byte part: the first data byte is the low address.
    ASSERT_EQ(board.Frame(Write8(0x54, 0x12, {0x34, 0xAB, 0xCD})), Ok());
    EXPECT_EQ(board.Memory(0x54)[0x1234], 0xAB);
    EXPECT_EQ(board.Memory(0x54)[0x1235], 0xCD);
    // Two-byte sub-address to a register file: the second byte is data.
    ASSERT_EQ(board.Frame(Write16(0x20, 0x0577, {0x88})), Ok());
    EXPECT_EQ(board.Memory(0x20)[0x05], 0x77);
    EXPECT_EQ(board.Memory(0x20)[0x06], 0x88);
    // In a read, bytes beyond the part's width are ignored.
    EXPECT_EQ(board.Frame(Read16(0x20, 0x05FF, 2)), Ok({0x77, 0x88}));
}

// The write cycle: busy replies, counted by simulated time; a busy frame is not
// carried out.
TEST(Firmware, WriteCycleIsSeenAsBusyReplies) {
    Board board;
    ASSERT_EQ(board.Frame(Write8(0x50, 0x00, Pattern(8, 2), 100)), Ok());
    int busy = 0;
    const Bytes write = Write8(0x50, 0x00, {0x11}, 100);
    while (board.Frame(write) == Bytes{UBSIM_STATUS_BUSY}) {
        ++busy;
        EXPECT_EQ(board.Memory(0x50)[0], Pattern(8, 2)[0]) << "a busy frame wrote";
    }
    EXPECT_EQ(busy, 21);  // 5000 us / (125 us + 11 periods of 10 us)
    EXPECT_EQ(board.Memory(0x50)[0], 0x11);
    EXPECT_EQ(board->stats.page_writes, 2u);
}

// Simulated time far ahead, however it got there, never wraps: a write cycle begun
// there ends within its polls, and the clock never goes back.
TEST(Firmware, AWriteCycleEndsAtAnyTime) {
    const struct {
        std::uint64_t nAdvance;
        int nTimes;
    } cases[] = {
        {1000ull << 40, 16776},       // the administration's largest step, many times
        {UINT64_MAX, 1},              // to the end at once
        {UINT64_MAX - 3'000'000, 1},  // a write cycle that would pass the end
        {UINT64_MAX / 2 + 1, 2},
    };
    for (const auto& c : cases) {
        Board board;
        std::uint64_t before = ubsim_clock(board.get());
        for (int i = 0; i < c.nTimes; ++i) {
            ubsim_advance_clock(board.get(), c.nAdvance);
            ASSERT_GE(ubsim_clock(board.get()), before) << c.nAdvance;
            before = ubsim_clock(board.get());
        }
        ASSERT_EQ(board.Frame(Write8(0x50, 0x00, {0x5A}, 100)), Ok()) << c.nAdvance;
        int nBusy = 0;
        while (board.Frame(Read8(0x11, 0x50, 0x00, 1, 100)) == Bytes{UBSIM_STATUS_BUSY})
            ASSERT_LT(++nBusy, 100) << c.nAdvance << " x " << c.nTimes;
        EXPECT_EQ(board.Frame(Read8(0x11, 0x50, 0x00, 1, 100)), Ok({0x5A}));
        EXPECT_GE(ubsim_clock(board.get()), before);
    }
}

// A frame of another session stops an open transaction; the interrupted session's
// next chunk addresses the part again where it stopped (after its write cycle).
TEST(Firmware, InterruptedTransactionsResumeWhereTheyStopped) {
    Board board;
    const std::uint32_t a = board.Session();
    const std::uint32_t b = board.OtherSession();
    const Bytes data = Pattern(600, 4);
    ASSERT_EQ(board.Frame(Write16(0x54, 0x0010, Bytes(data.begin(), data.begin() + 503)), a), Ok());
    ASSERT_EQ(board.Frame(Read8(0x11, 0x20, 0x00, 4), b), Ok({0, 0, 0, 0}));
    EXPECT_EQ(board->stats.page_writes, 1u) << "the interrupted write landed";
    const Bytes rest = Write16(0x54, 0x0010, Bytes(data.begin() + 503, data.end()));
    Bytes reply;
    int busy = 0;
    while ((reply = board.Frame(rest, a)) == Bytes{UBSIM_STATUS_BUSY}) ++busy;
    EXPECT_EQ(reply, Ok());
    EXPECT_GT(busy, 0);
    // Both writes went into the page at 0x00, the second from where the first stopped:
    // byte k at (0x10 + k) % 64, the second write's 97 bytes covering the whole page.
    Bytes page(64);
    for (std::size_t k = 600 - 64; k < 600; ++k) page[(0x10 + k) % 64] = data[k];
    const Bytes memory = board.Memory(0x54);
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 64), page);
    EXPECT_EQ(memory[64], 0xFF);
    // Replies go to the session that sent the frame.
    std::uint32_t taken = 0;
    ASSERT_EQ(ubsim_write(board.get(), a, Read8(0x11, 0x20, 0, 1).data(), 8, &taken), 1);
    EXPECT_EQ(board.Reply(b), Bytes{});
    EXPECT_EQ(board.Reply(a), Ok({0}));
}

TEST(Firmware, IspTargetKeepsLinesAndReadsThemBack) {
    Board board;
    Bytes line(263, 0);
    line[0] = 0x14;
    line[1] = 0x60;
    line[2] = 0x5A;
    for (int i = 0; i < UBSIM_ISP_MAX_LINES + 2; ++i) {
        line[3] = static_cast<std::uint8_t>(i >> 8);
        line[4] = static_cast<std::uint8_t>(i);
        line[5] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(board.Frame(line), Bytes{});
    }
    // Status registers: lines kept 254, dropped 2, last sub-address, last wAux 253.
    EXPECT_EQ(board.Frame(Read8(0x11, 0x60, 0x00, 8)),
              Ok({0x00, 0xFE, 0x00, 0x02, 0x5A, 0x00, 0xFD, 0x00}));
    EXPECT_EQ(board.Frame(Read16(0x60, 258 * 3, 2)), Ok({0x03, 0x00}));
    EXPECT_EQ(board.Frame(Read16(0x60, 0xFFFF, 2)), Ok({0xFF, 0x00}));  // past the lines, wrapping
    ASSERT_EQ(board.Frame(Write8(0x60, 0x00, {0x00})), Ok());           // a write erases
    EXPECT_EQ(board.Frame(Read8(0x11, 0x60, 0x00, 2)), Ok({0x00, 0x00}));
    EXPECT_EQ(board.Frame(Read16(0x60, 0, 1)), Ok({0xFF}));
    line[1] = 0x20;  // to a part that is no ISP target
    board.Frame(line);
    EXPECT_EQ(board->stats.isp_unclaimed, 1u);
}

// Injected faults, each with what the host then sees.
TEST(Firmware, InjectedFaultsActOnTheNextRequest) {
    const Bytes read = Read8(0x11, 0x20, 0x00, 2);
    std::uint32_t n = 0;
    Bytes out(16);
    {
        Board board;  // a failed or short write drops the frame: no reply follows
        ubsim_fault_write(board.get(), UBSIM_WRITE_FAIL, 0);
        EXPECT_EQ(ubsim_write(board.get(), board.Session(), read.data(), 8, &n), 0);
        EXPECT_EQ(n, 0u);
        ubsim_fault_write(board.get(), UBSIM_WRITE_SHORT, 3);
        EXPECT_EQ(ubsim_write(board.get(), board.Session(), read.data(), 8, &n), 1);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(board.Reply(board.Session()), Bytes{});
        EXPECT_EQ(board.Frame(read), Ok({0, 0}));  // one-shot
    }
    for (const int mode : {UBSIM_READ_FAIL, UBSIM_READ_EMPTY, UBSIM_READ_SHORT}) {
        Board board;  // the reply is consumed in each case
        ASSERT_EQ(ubsim_write(board.get(), board.Session(), read.data(), 8, &n), 1);
        ubsim_fault_read(board.get(), mode, 1);
        EXPECT_EQ(ubsim_read(board.get(), board.Session(), out.data(), 16, &n),
                  mode == UBSIM_READ_FAIL ? 0 : 1);
        EXPECT_EQ(n, mode == UBSIM_READ_SHORT ? 1u : 0u);
        EXPECT_EQ(board.Reply(board.Session()), Bytes{});
    }
    {
        Board board;  // busy for N frames, then an injected status, neither carried out
        ubsim_fault_busy(board.get(), 2);
        ubsim_fault_next_status(board.get(), 0x42);
        const Bytes write = Write8(0x20, 0x00, {0x99});
        EXPECT_EQ(board.Frame(write), Bytes{UBSIM_STATUS_BUSY});
        EXPECT_EQ(board.Frame(write), Bytes{UBSIM_STATUS_BUSY});
        EXPECT_EQ(board.Frame(write), Bytes{0x42});
        EXPECT_EQ(board.Memory(0x20)[0], 0x00);
        EXPECT_EQ(board.Frame(write), Ok());
        EXPECT_EQ(board.Memory(0x20)[0], 0x99);
    }
    {
        Board board;  // get-status as injected, until set back
        ubsim_fault_get_status(board.get(), UBSIM_GET_STATUS_REPLY, 1, 157, 1);
        EXPECT_EQ(board.Status(board.Session()), Bytes{1});
        ubsim_fault_get_status(board.get(), UBSIM_GET_STATUS_FAIL, 0, 0, 0);
        EXPECT_EQ(ubsim_control(board.get(), board.Session(), UBSIM_IOCTL_GET_STATUS, nullptr, 0,
                                out.data(), 2, &n),
                  0);
        ubsim_clear_faults(board.get());
        EXPECT_EQ(board.Status(board.Session()), (Bytes{0, UBSIM_STATE_READY}));
    }
}

// Get-status: the session's IRP status and the firmware state; reset drains.
TEST(Firmware, GetStatusReportsIrpStatusAndFirmwareState) {
    Board board;
    const std::uint32_t s = board.Session();
    std::uint32_t n = 0;
    const Bytes big(513, 0x11);
    EXPECT_EQ(ubsim_write(board.get(), s, big.data(), 513, &n), 0);
    EXPECT_EQ(board.Status(s), (Bytes{UBSIM_IRP_INVALID, UBSIM_STATE_READY}));
    EXPECT_EQ(board.Status(s, 1), Bytes{UBSIM_IRP_INVALID});
    EXPECT_EQ(ubsim_control(board.get(), s, 0x80002010u, nullptr, 0, nullptr, 0, &n), 0);

    const Bytes read = Read8(0x11, 0x20, 0, 1);
    ASSERT_EQ(ubsim_write(board.get(), s, read.data(), 8, &n), 1);
    EXPECT_EQ(board.Status(s), (Bytes{UBSIM_IRP_OK, UBSIM_STATE_REPLIES_WAITING}));
    EXPECT_EQ(board.Status(board.OtherSession()), (Bytes{UBSIM_IRP_OK, UBSIM_STATE_READY}));
    ASSERT_EQ(ubsim_control(board.get(), s, UBSIM_IOCTL_RESET, nullptr, 0, nullptr, 0, &n), 1);
    EXPECT_EQ(board.Reply(s), Bytes{});

    for (int i = 0; i < UBSIM_REPLY_SLOTS + 1; ++i) ubsim_write(board.get(), s, read.data(), 8, &n);
    EXPECT_EQ(board.Status(s), (Bytes{UBSIM_IRP_OK, UBSIM_STATE_REPLIES_LOST}));
    EXPECT_EQ(board->stats.replies_dropped, 1u);
    ASSERT_EQ(ubsim_control(board.get(), s, UBSIM_IOCTL_RESET, nullptr, 0, nullptr, 0, &n), 1);
    EXPECT_EQ(board.Status(s), (Bytes{UBSIM_IRP_OK, UBSIM_STATE_READY}));
    const std::uint8_t option = 9;
    EXPECT_EQ(ubsim_control(board.get(), s, UBSIM_IOCTL_SET_OPTION, &option, 1, nullptr, 0, &n), 1);
    EXPECT_EQ(board->settings.option, 9);
}

TEST(Firmware, ParsesDeviceLists) {
    struct Case {
        const char* text;
        int result;
        std::uint32_t count;
        std::uint32_t offset;
    } cases[] = {
        {"default", UBSIM_OK, 4, 0},
        {" none ", UBSIM_OK, 0, 0},
        {"", UBSIM_OK, 0, 0},
        {"24C512:0x50, regs : 10 ,isp:0x7f", UBSIM_OK, 3, 0},
        {"eeprom8", UBSIM_E_SYNTAX, 0, 0},
        {"eeprom8:0x50,", UBSIM_E_SYNTAX, 0, 13},
        {"eeprom8:0x50,flash:0x51", UBSIM_E_KIND, 0, 13},
        {"regs:0x80", UBSIM_E_ADDRESS, 0, 5},
        {"regs:0x2g", UBSIM_E_ADDRESS, 0, 5},
        {"regs:99999999999", UBSIM_E_ADDRESS, 0, 5},
        {"regs:0x20,isp:32", UBSIM_E_DUPLICATE, 0, 14},
    };
    for (const Case& c : cases) {
        ubsim_device_config out[UBSIM_MAX_DEVICES];
        std::uint32_t count = 99, offset = 99;
        const std::string text = c.text;
        EXPECT_EQ(ubsim_parse_devices(text.data(), static_cast<std::uint32_t>(text.size()), out,
                                      UBSIM_MAX_DEVICES, &count, &offset),
                  c.result)
            << c.text;
        EXPECT_EQ(count, c.count) << c.text;
        EXPECT_EQ(offset, c.offset) << c.text;
    }
    std::string many;
    for (int i = 0; i <= UBSIM_MAX_DEVICES; ++i)
        many += (i ? ",regs:" : "regs:") + std::to_string(i);
    ubsim_device_config out[UBSIM_MAX_DEVICES];
    std::uint32_t count = 0, offset = 0;
    EXPECT_EQ(ubsim_parse_devices(many.data(), static_cast<std::uint32_t>(many.size()), out,
                                  UBSIM_MAX_DEVICES, &count, &offset),
              UBSIM_E_TOO_MANY);
    ubsim_board board;
    std::uint8_t storage[16];
    EXPECT_EQ(ubsim_init(&board, out, 1, storage, sizeof(storage)), UBSIM_E_STORAGE);
}

// Random frames, requests and faults from several sessions: every answer stays within
// its bounds, and the board still serves a good frame afterwards.
TEST(Firmware, SurvivesRandomRequests) {
    Board board;
    std::uint32_t sessions[3] = {board.Session(), board.OtherSession(), board.OtherSession()};
    std::mt19937 rng(7);
    const std::uint8_t opcodes[] = {0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x18,
                                    0x22, 0x23, 0x24, 0x26, 0x00, 0xFF};
    Bytes frame(600), out(600);
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t s = sessions[rng() % 3];
        std::uint32_t n = 0;
        switch (rng() % 8) {
            case 0:
                EXPECT_LE((ubsim_read(board.get(), s, out.data(), rng() % 600, &n), n),
                          UBSIM_MAX_REPLY);
                break;
            case 1:
                ubsim_control(board.get(), s, UBSIM_IOCTL_RESET - 4 + 4 * (rng() % 4), frame.data(),
                              rng() % 3, out.data(), rng() % 3, &n);
                EXPECT_LE(n, 2u);
                break;
            case 2:
                ubsim_fault_busy(board.get(), rng() % 3);
                ubsim_fault_write(board.get(), static_cast<int>(rng() % 3), rng() % 600);
                ubsim_fault_read(board.get(), static_cast<int>(rng() % 4), rng() % 600);
                break;
            default: {
                const std::uint32_t length = rng() % 4 == 0 ? rng() % 600 : 1 + rng() % 20;
                for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
                frame[0] = opcodes[rng() % sizeof(opcodes)];
                if (length > 4 && rng() % 2) {  // plausible headers reach the bus
                    frame[1] = static_cast<std::uint8_t>(0x20 + 0x10 * (rng() % 5));
                    frame[3] = 0;
                    frame[4] = static_cast<std::uint8_t>(length > 9 ? length - 9 : 0);
                }
                ubsim_write(board.get(), s, frame.data(), length, &n);
                EXPECT_LE(n, length);
            }
        }
    }
    ubsim_clear_faults(board.get());
    for (std::uint32_t s : sessions) ubsim_close_session(board.get(), s);
    const std::uint32_t s = board.OtherSession();
    ubsim_advance_clock(board.get(), 1'000'000'000);
    EXPECT_EQ(board.Frame(Write8(0x20, 0x40, {1, 2, 3}), s), Ok());
    EXPECT_EQ(board.Frame(Read8(0x11, 0x20, 0x40, 3), s), Ok({1, 2, 3}));
}

}  // namespace
