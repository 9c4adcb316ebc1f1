// usbbridged with a kernel I2C adapter as a board, against an emulated adapter
// (emulated_adapter.h) that the simulator's target devices answer: the library's
// round trips beside a simulated board with the same devices, the errors of a real
// bus, an adapter that goes and comes back, bad boards at start, and i2c-tools on the
// same adapter agreeing with the tool. Run as root, the tests run in a network
// namespace of their own (the service takes the fixed address there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulated_adapter.h"
#include "harness.h"
#include "tests/e2e/service/tshark.h"
#include "usbbridge.h"
#include "wire/board_status.h"

namespace usbbridge::test {
namespace {

// Every EEPROM kind, a register file and an ISP target, on both boards. The 24C32's
// write cycle is 50 ms, so that on a slow, loaded machine the access right after a
// write still meets the part in its cycle.
constexpr char DEVICES[] =
    "24c01:0x50,24c02:0x51,24c32:0x52:twr=50,24c64:0x53,24c128:0x54,24c256:0x55,24c512:0x56,"
    "regs:0x20,isp:0x60";
constexpr std::size_t ISP_LINE = 258;

// A read that succeeds once the board serves again (within 5 s).
bool ReadSoon(int board, std::uint8_t slave, std::uint16_t sub, Bytes* pOut) {
    for (int i = 0; i < 100; ++i) {
        if (_DebugReadWordSubAddr(slave, sub >> 8, sub & 0xFF, pOut->data(),
                                  static_cast<std::uint16_t>(pOut->size()), KHZ, 0,
                                  board) == static_cast<std::int32_t>(pOut->size()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The adapter of the I2C board (and of the hot-plug test).
EmulatedAdapter& Adapter() {
    static EmulatedAdapter* pAdapter = new EmulatedAdapter();
    return *pAdapter;
}

// The I2C board in slot 0 and a simulated board with the same devices in slot 1.
class I2cBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Adapter().Add(1, ADAPTER_NAME, DEVICES));
        s_pDaemon = new Daemon({"i2c:/dev/i2c-1", DEVICES});
        ASSERT_TRUE(s_pDaemon->WaitFor("serving 2 board(s)")) << s_pDaemon->Err();
    }
    static void TearDownTestSuite() {
        delete s_pDaemon;
        s_pDaemon = nullptr;
        Adapter().Remove();
    }
    void SetUp() override {
        Adapter().FailWith(0);
        ASSERT_EQ(_Initialize(), 1);
        ASSERT_EQ(_GetInstanceCount(), 2);
    }
    void TearDown() override {
        for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    }

    // A register read through the library, of the kind the part's width takes.
    static std::int32_t Read(int board, std::uint8_t slave, bool bWide, std::uint16_t sub,
                             Bytes* pOut) {
        const auto n = static_cast<std::uint16_t>(pOut->size());
        return bWide ? _DebugReadWordSubAddr(slave, sub >> 8, sub & 0xFF, pOut->data(), n, KHZ, 0,
                                             board)
                     : _DebugRead(slave, static_cast<std::uint8_t>(sub), pOut->data(), n, KHZ, 0,
                                  board);
    }
    static std::int32_t Write(int board, std::uint8_t slave, bool bWide, std::uint16_t sub,
                              const Bytes& data) {
        const auto n = static_cast<std::uint16_t>(data.size());
        return bWide ? _DebugWriteWordSubAddr(slave, sub >> 8, sub & 0xFF, data.data(), n, KHZ, 0,
                                              board)
                     : _DebugWrite(slave, static_cast<std::uint8_t>(sub), data.data(), n, KHZ, 0,
                                   board);
    }

    static Daemon* s_pDaemon;
};
Daemon* I2cBoard::s_pDaemon = nullptr;

struct Part {
    std::uint8_t slave;
    bool bWide;
    std::uint32_t size;
    std::uint32_t page;
};
constexpr Part PARTS[] = {{0x50, false, 128, 8},   {0x51, false, 256, 8},   {0x52, true, 4096, 32},
                          {0x53, true, 8192, 32},  {0x54, true, 16384, 64}, {0x55, true, 32768, 64},
                          {0x56, true, 65536, 128}};

// Reads of every length class across chunk boundaries give the part's memory, rolled
// over at its end, on the I2C board; a page written through it reads back as on the
// simulated board.
TEST_F(I2cBoard, EveryEepromKindRoundTripsAcrossChunks) {
    for (const Part& p : PARTS) {
        SCOPED_TRACE(testing::Message() << "slave 0x" << std::hex << int(p.slave));
        const Bytes memory = Pattern(p.size, p.slave);
        Adapter().Poke(p.slave, 0, memory);
        const std::uint16_t start = static_cast<std::uint16_t>(p.size - 700 % p.size);
        for (std::uint32_t n : {1u, 511u, 512u, 513u, 1024u, 1537u, 65535u}) {
            if (n > 4096 && p.size != 65536) continue;  // the long read once, on the 24c512
            Bytes got(n);
            ASSERT_EQ(Read(I2C, p.slave, p.bWide, start, &got), static_cast<std::int32_t>(n)) << n;
            for (std::uint32_t i = 0; i < n; ++i)
                ASSERT_EQ(got[i], memory[(start + i) % p.size]) << "length " << n << " byte " << i;
        }
        const Bytes page = Pattern(p.page, p.slave + 1u);
        const std::uint16_t at = static_cast<std::uint16_t>(p.page * 3);
        for (int board : {I2C, SIM}) {
            ASSERT_EQ(Write(board, p.slave, p.bWide, at, page), static_cast<std::int32_t>(p.page));
            Bytes back(p.page);
            ASSERT_EQ(Read(board, p.slave, p.bWide, at, &back), static_cast<std::int32_t>(p.page));
            EXPECT_EQ(back, page) << "board " << board;
        }
        EXPECT_EQ(Adapter().Peek(p.slave, at, p.page), page);
    }
}

// The register file, the ISP target and the empty addresses answer alike on both
// boards: the same bytes, the same results.
TEST_F(I2cBoard, RegistersIspAndNoAcknowledgeAsOnTheSimulatedBoard) {
    const Bytes regs = Pattern(256, 3);
    std::vector<Bytes> lines;
    for (int i = 0; i < 3; ++i) lines.push_back(Pattern(ISP_LINE, 10 + i));
    for (int board : {I2C, SIM}) {
        SCOPED_TRACE(board);
        ASSERT_EQ(Write(board, 0x20, false, 0, regs), 256);
        Bytes back(300);
        ASSERT_EQ(Read(board, 0x20, false, 0, &back), 300);
        for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], regs[i % 256]);
        Bytes erase(1, 0);
        ASSERT_EQ(Write(board, 0x60, false, 0, erase), 1);
        for (const Bytes& line : lines)
            ASSERT_EQ(_ISPWriteLine(0x60, 0x01, 0, line.data(), board), ISP_LINE);
        Bytes image(3 * ISP_LINE + 4);
        ASSERT_EQ(Read(board, 0x60, true, 0, &image), static_cast<std::int32_t>(image.size()));
        for (std::size_t i = 0; i < 3 * ISP_LINE; ++i)
            ASSERT_EQ(image[i], lines[i / ISP_LINE][i % ISP_LINE]) << i;
        EXPECT_EQ(image[3 * ISP_LINE], 0xFF);
        Bytes one(1);
        EXPECT_EQ(Read(board, 0x10, false, 0, &one), -3);
        EXPECT_EQ(Write(board, 0x7F, true, 0, one), -3);
    }
}

// A page write followed at once by another access to the part: on the bus the part
// does not acknowledge during its write cycle; the board answers busy, and the
// library's retry makes the next write go through, as on the simulated board.
TEST_F(I2cBoard, AWriteCycleIsBusyNotAbsent) {
    const Bytes a = Pattern(32, 5), b = Pattern(32, 6);
    ASSERT_EQ(Write(I2C, 0x52, true, 0x100, a), 32);
    ASSERT_EQ(Write(I2C, 0x52, true, 0x120, b), 32);
    Bytes back(64);
    ASSERT_EQ(Read(I2C, 0x52, true, 0x100, &back), 64);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 32), a);
    EXPECT_EQ(Bytes(back.begin() + 32, back.end()), b);
    _SetUSBPolling(0, I2C);  // busy is not retried: the second write fails with -8
    ASSERT_EQ(Write(I2C, 0x52, true, 0x100, a), 32);
    EXPECT_EQ(Write(I2C, 0x52, true, 0x120, b), -8);
    _SetUSBPolling(2, I2C);
}

// Each failure of the adapter has a status of its own, never a success; the other
// board serves on meanwhile.
TEST_F(I2cBoard, BusErrorsHaveStatusBytesOfTheirOwn) {
    struct Case {
        int err;
        std::int32_t result;
    };
    for (const Case c : {Case{EIO, -9}, Case{ETIMEDOUT, -11}, Case{EAGAIN, -12}, Case{EPROTO, -9},
                         Case{EREMOTEIO, -3}}) {
        Adapter().FailWith(c.err);
        Bytes got(16);
        EXPECT_EQ(Read(I2C, 0x20, false, 0, &got), c.result) << c.err;
        EXPECT_EQ(Write(I2C, 0x20, false, 0, got), c.result) << c.err;
        EXPECT_EQ(Read(SIM, 0x20, false, 0, &got), 16);
    }
    Adapter().FailWith(0);
    Bytes got(16);
    EXPECT_EQ(Read(I2C, 0x20, false, 0, &got), 16);
}

// Settings frames never reach the bus: the I2C board stores them as the simulated
// board does, and the administrative address shows them and the frames received.
TEST_F(I2cBoard, SettingsAreStoredAsOnTheSimulatedBoard) {
    const std::uint32_t before = Adapter().Transfers();
    for (int board : {I2C, SIM}) {
        ASSERT_EQ(_SetUSBDelay(7, board), 1);
        ASSERT_EQ(_SetUSBSpeedMode(2, board), 1);
        ASSERT_EQ(_SetEnumDevice(board), 1);
    }
    EXPECT_EQ(Adapter().Transfers(), before);
    std::string settings[2];
    for (int board : {I2C, SIM}) {
        const Result r =
            RunProgram({USBBRIDGED_PATH, "--admin", "settings", std::to_string(board)});
        ASSERT_EQ(r.nExit, 0) << r.strErr;
        // polling is left out: other tests set it on one board only
        for (const char* key : {"delay=", "speed_mode=", "enumerations="}) {
            const auto at = r.strOut.find(key);
            ASSERT_NE(at, std::string::npos) << r.strOut;
            settings[board] += r.strOut.substr(at, r.strOut.find(' ', at) - at) + " ";
        }
    }
    EXPECT_EQ(settings[I2C], settings[SIM]);
    EXPECT_EQ(settings[I2C].rfind("delay=7 speed_mode=2 ", 0), 0u) << settings[I2C];
    const Result frames = RunProgram({USBBRIDGED_PATH, "--admin", "frames", "0"});
    const std::string last = "2 1507\n2 1802\n1 22\n";  // the last three frames it took
    EXPECT_EQ(
        frames.strOut.substr(frames.strOut.size() - std::min(frames.strOut.size(), last.size())),
        last)
        << frames.strOut;
}

// A 64 KiB read through the I2C board is one I2C_RDWR per chunk, each combined with
// its sub-address.
TEST_F(I2cBoard, OneTransferPerChunk) {
    Bytes got(65535);
    const std::uint32_t before = Adapter().Transfers();
    ASSERT_EQ(Read(I2C, 0x56, true, 0, &got), 65535);
    EXPECT_EQ(Adapter().Transfers() - before, 128u);
}

// The hex bytes of a dump's rows ("00: 12 34 ..."; "XX" and "--" left out), or of
// i2ctransfer's "0x12 0x34 ..." line.
Bytes HexBytes(const std::string& text, bool bRows) {
    Bytes bytes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (bRows && colon == std::string::npos) continue;
        std::istringstream words(bRows ? line.substr(colon + 1) : line);
        for (std::string w; words >> w;) {
            if (w.rfind("0x", 0) == 0) w = w.substr(2);
            if (w.size() != 2 || !std::isxdigit(static_cast<unsigned char>(w[0])) ||
                !std::isxdigit(static_cast<unsigned char>(w[1])))
                break;  // the rows' text column, or a word that is no byte
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
        }
    }
    return bytes;
}

std::string WithoutTrailingSpaces(const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    return out;
}

// i2c-tools on the same emulated adapter agree byte for byte with the tool through
// the service: what one writes the other reads, dumps and scans are the same.
TEST_F(I2cBoard, I2cToolsAgreeWithTheTool) {
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);  // the tool opens them
    const std::string tool = USBBRIDGE_TOOL_PATH;
    Adapter().Poke(0x20, 0, Pattern(256, 21));
    Adapter().Poke(0x55, 0, Pattern(32768, 22));

    Result r = RunProgram({"i2cset", "-y", "1", "0x20", "0x11", "0xab"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    r = RunProgram({tool, "get", "0x20", "0x11"});
    EXPECT_EQ(r.strOut, "0xab\n") << r.strErr;
    r = RunProgram({tool, "set", "-y", "0x20", "0x12", "0xcd"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    for (const char* reg : {"0x11", "0x12", "0x40"}) {
        const Result a = RunProgram({"i2cget", "-y", "1", "0x20", reg});
        const Result b = RunProgram({tool, "get", "0x20", reg});
        EXPECT_EQ(a.nExit, 0) << a.strErr;
        EXPECT_EQ(a.strOut, b.strOut) << reg;
    }
    EXPECT_EQ(RunProgram({"i2cget", "-y", "1", "0x20", "0x12"}).strOut, "0xcd\n");

    const Result dumpA = RunProgram({"i2cdump", "-y", "1", "0x20", "b"});
    const Result dumpB = RunProgram({tool, "dump", "0x20"});
    ASSERT_EQ(dumpA.nExit, 0) << dumpA.strErr;
    EXPECT_EQ(HexBytes(dumpA.strOut, true).size(), 256u);
    EXPECT_EQ(HexBytes(dumpA.strOut, true), HexBytes(dumpB.strOut, true)) << dumpB.strOut;
    EXPECT_EQ(HexBytes(dumpB.strOut, true), Adapter().Peek(0x20, 0, 256));

    const Result xferA = RunProgram({"i2ctransfer", "-y", "1", "w2@0x55", "0x01", "0xf0", "r40"});
    const Result readB = RunProgram({tool, "read", "-2", "0x55", "0x1f0", "40"});
    ASSERT_EQ(xferA.nExit, 0) << xferA.strErr;
    EXPECT_EQ(HexBytes(xferA.strOut, false), Adapter().Peek(0x55, 0x1f0, 40)) << xferA.strOut;
    EXPECT_EQ(HexBytes(readB.strOut, true), HexBytes(xferA.strOut, false)) << readB.strOut;

    const Result scanA = RunProgram({"i2cdetect", "-y", "-r", "1"});
    const Result scanB = RunProgram({tool, "scan"});
    ASSERT_EQ(scanA.nExit, 0) << scanA.strErr;
    EXPECT_EQ(WithoutTrailingSpaces(scanA.strOut), scanB.strOut);
    EXPECT_NE(scanB.strOut.find("50: 50 51 52 53 54 55 56 --"), std::string::npos) << scanB.strOut;

    r = RunProgram({tool, "list"});
    EXPECT_NE(r.strOut.find("i2c adapter /dev/i2c-1 \"" + std::string(ADAPTER_NAME) + "\""),
              std::string::npos)
        << r.strOut;
}

// got and expected are one ioctl each, the same: request, errno, and each message's
// address, flags, length and bytes.
void ExpectOneSameIoctl(const std::vector<EmulatedAdapter::RecordedIoctl>& got,
                        const std::vector<EmulatedAdapter::RecordedIoctl>& expected) {
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].request, expected[0].request);
    EXPECT_EQ(got[0].err, expected[0].err);
    ASSERT_EQ(got[0].messages.size(), expected[0].messages.size());
    for (std::size_t i = 0; i < got[0].messages.size(); ++i) {
        EXPECT_EQ(got[0].messages[i].addr, expected[0].messages[i].addr) << i;
        EXPECT_EQ(got[0].messages[i].flags, expected[0].messages[i].flags) << i;
        EXPECT_EQ(got[0].messages[i].len, expected[0].messages[i].len) << i;
        EXPECT_EQ(got[0].messages[i].bytes, expected[0].messages[i].bytes) << i;
    }
}

// A transfer frame (0x30) through the raw transfers: its status, k, counts and read
// bytes; the frame's messages are (address, flags, data or read length).
struct FrameMessage {
    std::uint16_t addr;
    bool bRead;
    Bytes data;
    std::uint16_t nRead;
};
Bytes SendTransfer(int board, const std::vector<FrameMessage>& msgs) {
    Bytes f{0x30, static_cast<std::uint8_t>(msgs.size()), 0, KHZ};
    for (const FrameMessage& m : msgs) {
        const auto len = static_cast<std::uint16_t>(m.bRead ? m.nRead : m.data.size());
        f.insert(f.end(),
                 {static_cast<std::uint8_t>(m.addr >> 8), static_cast<std::uint8_t>(m.addr), 0,
                  static_cast<std::uint8_t>(m.bRead ? I2C_M_RD : 0),
                  static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
        f.insert(f.end(), m.data.begin(), m.data.end());
    }
    if (_SendData(f.data(), static_cast<std::int32_t>(f.size()), board) !=
        static_cast<std::int32_t>(f.size()))
        return {};
    Bytes reply(513);
    const std::int32_t n = _ReceiveData(reply.data(), 513, board);
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return reply;
}

// A transfer frame on the I2C board is one I2C_RDWR, with the messages i2ctransfer
// sends for the same list: reads and writes alike; a NACK at the second message
// fails the ioctl, and the frame tells it (the kernel does not say which message).
TEST_F(I2cBoard, ATransferIsTheIoctlI2ctransferMakes) {
    Adapter().Poke(0x20, 0, Pattern(256, 31));
    const struct {
        std::vector<std::string> args;  // i2ctransfer's, after "-y 1"
        std::vector<FrameMessage> msgs;
        Bytes reply;
    } cases[] = {
        {{"w1@0x20", "0x10", "r4"},
         {{0x20, false, {0x10}, 0}, {0x20, true, {}, 4}},
         [] {
             Bytes r{0, 2, 0, 1, 0, 4};
             const Bytes d = Pattern(256, 31);
             r.insert(r.end(), d.begin() + 0x10, d.begin() + 0x14);
             return r;
         }()},
        {{"w3@0x20", "0x30", "0x55", "0xaa"}, {{0x20, false, {0x30, 0x55, 0xAA}, 0}}, {0, 1, 0, 3}},
        {{"w1@0x20", "0x00", "r1@0x21"},
         {{0x20, false, {0x00}, 0}, {0x21, true, {}, 1}},
         {USBBRIDGE_BOARD_STATUS_NO_ACK, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Adapter().ClearRecord();
        std::vector<std::string> argv = {"i2ctransfer", "-y", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result peer = RunProgram(argv);
        EXPECT_EQ(peer.nExit, c.reply[0] == 0 ? 0 : 1) << peer.strErr;
        const auto expected = Adapter().Record();
        Adapter().ClearRecord();
        EXPECT_EQ(SendTransfer(I2C, c.msgs), c.reply);
        const auto got = Adapter().Record();
        ExpectOneSameIoctl(got, expected);
    }
}

// usbbridge transfer and i2ctransfer with the same arguments on the same adapter:
// the same output and exit status, and the same I2C_RDWR with the same messages.
TEST_F(I2cBoard, TheTransferVerbAgreesWithI2ctransfer) {
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);  // the tool opens them
    const std::string tool = USBBRIDGE_TOOL_PATH;
    const std::vector<std::vector<std::string>> cases = {
        {"w1@0x20", "0x10", "r4"},
        {"w2@0x55", "0x01", "0xf0", "r16"},
        {"r4@0x55", "r2"},
        {"w5@0x20", "0x30", "0x55", "0xaa-"},
        {"w4@0x20", "0x40", "0x07=", "r3@0x20"},
        {"w1@0x20", "0x00", "r1@0x21"},  // no acknowledge at the second message
        {"-v", "w2@0x20", "0x30", "0x99", "r2@0x55"},
    };
    for (const auto& args : cases) {
        std::string what;
        for (const std::string& a : args) what += a + " ";
        SCOPED_TRACE(what);
        // The same memory, and the 24C256's counter at 0x1234 for a read alone.
        Adapter().Poke(0x20, 0, Pattern(256, 41));
        Adapter().Poke(0x55, 0, Pattern(32768, 42));
        ASSERT_EQ(Adapter().Access(0x55, {0x12, 0x34}, 0), 0);
        Adapter().ClearRecord();
        std::vector<std::string> peer = {"i2ctransfer", "-y"};
        if (args[0] == "-v") peer.push_back("-v");
        peer.push_back("1");
        peer.insert(peer.end(), args.begin() + (args[0] == "-v" ? 1 : 0), args.end());
        const Result a = RunProgram(peer);
        const auto expected = Adapter().Record();
        const Bytes after = Adapter().Peek(0x20, 0, 256);

        // The same memory, and the 24C256's counter at 0x1234 for a read alone.
        Adapter().Poke(0x20, 0, Pattern(256, 41));
        Adapter().Poke(0x55, 0, Pattern(32768, 42));
        ASSERT_EQ(Adapter().Access(0x55, {0x12, 0x34}, 0), 0);
        Adapter().ClearRecord();
        std::vector<std::string> ours = {tool, "-q", "transfer", "-y"};
        ours.insert(ours.end(), args.begin(), args.end());
        const Result b = RunProgram(ours);
        const auto got = Adapter().Record();

        EXPECT_EQ(b.nExit, a.nExit) << a.strErr << b.strErr;
        EXPECT_EQ(b.strOut, a.strOut);
        EXPECT_EQ(Adapter().Peek(0x20, 0, 256), after);
        ExpectOneSameIoctl(got, expected);
    }
}

// A block read whose length the part sends (i2ctransfer's r?): the reply holds the
// count byte and the bytes it names, no more, as i2ctransfer prints them.
TEST_F(I2cBoard, ABlockReadMovesItsCountAndNoMore) {
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);  // the tool opens them
    const std::vector<std::string> args = {"-y", "w1@0x20", "0x10", "r?"};
    Result runs[2];
    for (int i = 0; i < 2; ++i) {
        Adapter().Poke(0x20, 0, Pattern(256, 43));
        Adapter().Poke(0x20, 0x10, {3, 0xA1, 0xA2, 0xA3});
        std::vector<std::string> argv =
            i == 0 ? std::vector<std::string>{"i2ctransfer", "-y", "1"}
                   : std::vector<std::string>{USBBRIDGE_TOOL_PATH, "-q", "transfer", "-y"};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        runs[i] = RunProgram(argv);
    }
    EXPECT_EQ(runs[0].nExit, 0) << runs[0].strErr;
    EXPECT_EQ(runs[1].nExit, 0) << runs[1].strErr;
    EXPECT_EQ(runs[1].strOut, runs[0].strOut);
    EXPECT_EQ(runs[0].strOut, "0x03 0xa1 0xa2 0xa3\n");
}

// The Python package's main path on the I2C board: a write and its read back.
TEST_F(I2cBoard, ThePythonPackageOpensTheI2cBoard) {
#ifdef USBBRIDGE_SANITIZED
    GTEST_SKIP() << "a plain Python interpreter cannot load the sanitized library";
#endif
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    const Result r = RunProgram({"env", "PYTHONPATH=" USBBRIDGE_PYTHON_DIR,
                                 "USBBRIDGE_LIBRARY=" USBBRIDGE_LIBRARY_PATH, "python3", "-B", "-c",
                                 "import usbbridge\n"
                                 "with usbbridge.open() as bridge:\n"
                                 "    board = bridge.boards[0]\n"
                                 "    assert board.write(0x20, 0x30, b'i2c!') == 4\n"
                                 "    print(board.read(0x20, 0x30, 4).decode())\n"});
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(r.strOut, "i2c!\n") << r.strErr;
    EXPECT_EQ(Adapter().Peek(0x20, 0x30, 4), (Bytes{'i', '2', 'c', '!'}));
}

// Boards that cannot be served stop the start with a message naming them: a bad list
// (two adapters match a name) with 2, a node that cannot be opened as an adapter with
// 1; the simulated board before it is never served.
TEST(I2cStart, BadAdaptersStopTheStart) {
    EmulatedAdapter twin1, twin2, smbusOnly;
    ASSERT_TRUE(twin1.Add(5, "usbbridge twin adapter", "regs:0x20"));
    ASSERT_TRUE(twin2.Add(6, "usbbridge twin adapter", "regs:0x20"));
    ASSERT_TRUE(smbusOnly.Add(7, "usbbridge smbus adapter", "regs:0x20", I2C_FUNC_SMBUS_BYTE_DATA));
    struct Case {
        const char* board;
        int nExit;
        const char* message;
    };
    const Case cases[] = {
        {"i2c:usbbridge twin*", 2, "matches more than one I2C adapter: /dev/i2c-"},
        {"i2c:", 2, "i2c: needs a device node"},
        {"i2c:/dev/i2c-99", 1, "cannot open /dev/i2c-99"},
        {"i2c:/dev/null", 1, "/dev/null is not an I2C adapter"},
        {"i2c:usbbridge smbus*", 1,
         "I2C adapter /dev/i2c-7 (\"usbbridge smbus adapter\") takes no plain I2C transfers"},
    };
    for (const Case& c : cases) {
        const Result r = RunProgram({USBBRIDGED_PATH, "--board", "default", "--board", c.board});
        EXPECT_EQ(r.nExit, c.nExit) << c.board << ": " << r.strErr;
        EXPECT_NE(r.strErr.find(c.message), std::string::npos) << r.strErr;
        EXPECT_EQ(r.strErr.find("serving"), std::string::npos) << r.strErr;
    }
}

// The adapter goes during a long read: the read fails (no success, no hang), the
// simulated board serves on, and when the adapter is back the board serves again.
TEST_F(I2cBoard, AnAdapterThatGoesAndComesBack) {
    const Bytes memory = Pattern(65536, 77);
    Adapter().Poke(0x56, 0, memory);
    auto reading = std::async(std::launch::async, [] {
        std::int32_t last = 0;
        Bytes got(65535);
        for (int i = 0; i < 200 && last >= 0; ++i) last = Read(I2C, 0x56, true, 0, &got);
        return last;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Adapter().Unplug(true);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(reading.get(), 0);
    EXPECT_TRUE(s_pDaemon->WaitFor("is gone")) << s_pDaemon->Err();
    Bytes got(16);
    EXPECT_LT(Read(I2C, 0x56, true, 0, &got), 0);
    EXPECT_EQ(Read(SIM, 0x20, false, 0, &got), 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_LT(Read(I2C, 0x56, true, 0, &got), 0);  // looked again: still away
    Adapter().Unplug(false);
    EXPECT_TRUE(ReadSoon(I2C, 0x56, 0x10, &got));
    EXPECT_EQ(got, Bytes(memory.begin() + 0x10, memory.begin() + 0x20));
    EXPECT_TRUE(s_pDaemon->WaitFor("serving again")) << s_pDaemon->Err();
}

// usbbridged --capture: the I2C board's bus is captured as the simulated board's is,
// message for message, its interface described by its adapter.
TEST(I2cCapture, AnI2cBoardIsCapturedAsTheSimulatedOne) {
    EmulatedAdapter adapter;
    ASSERT_TRUE(adapter.Add(4, ADAPTER_NAME, "regs:0x20"));
    char folder[] = "/tmp/i2c-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/bus.pcapng";
    {
        Daemon daemon({"i2c:/dev/i2c-4", "regs:0x20"}, {"--capture", path});
        ASSERT_TRUE(daemon.WaitFor("serving 2 board(s)")) << daemon.Err();
        ASSERT_EQ(_Initialize(), 1);
        ASSERT_EQ(_GetInstanceCount(), 2);
        for (int board : {I2C, SIM}) {
            const Bytes data = {0x12, 0x34};
            Bytes back(2), one(1);
            EXPECT_EQ(_DebugWrite(0x20, 0x10, data.data(), 2, KHZ, 0, board), 2);
            EXPECT_EQ(_DebugRead(0x20, 0x10, back.data(), 2, KHZ, 0, board), 2);
            EXPECT_EQ(_DebugRead(0x33, 0x00, one.data(), 1, KHZ, 0, board), -3);
        }
        for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    }  // the service stops: the capture is written out
    const auto rows = tshark_test::Tshark(
        path,
        {"frame.interface_name", "frame.interface_description", "i2c.addr", "i2c.flags", "data"});
    std::vector<tshark_test::TsharkRow> i2c, sim;
    for (const auto& row : rows) {
        (row[0] == "I2C4-usbbridge-emulated" ? i2c : sim).push_back({row.begin() + 2, row.end()});
        if (row[0] == "I2C4-usbbridge-emulated") {
            EXPECT_EQ(row[1].rfind("i2c:/dev/i2c-4 node=/dev/i2c-4", 0), 0u) << row[1];
        }
    }
    const std::vector<tshark_test::TsharkRow> expected = {
        {"0x20", "0x00000000", "40101234"},
        {"0x20", "0x00000000", "4010"},
        {"0x20", "0x00000001", "411234"},
        {"0x33", "0x00010000", "66"},
    };
    EXPECT_EQ(i2c, expected);
    EXPECT_EQ(sim, expected);
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

// A board named by its adapter's name finds the adapter again at another number.
TEST(I2cHotPlug, ABoardNamedByItsAdapterFollowsItToANewNumber) {
    ASSERT_TRUE(Adapter().Add(3, "usbbridge hot-plug adapter", "regs:0x20"));
    Adapter().Poke(0x20, 0, Pattern(256, 9));
    Daemon daemon({"i2c:usbbridge hot-plug*"});
    ASSERT_TRUE(daemon.WaitFor("serving 1 board(s)")) << daemon.Err();
    EXPECT_NE(daemon.Err().find(
                  "i2c:usbbridge hot-plug* node=/dev/i2c-3 name=usbbridge hot-plug adapter"),
              std::string::npos)
        << daemon.Err();
    ASSERT_EQ(_Initialize(), 1);
    Bytes got(16);
    ASSERT_EQ(_DebugRead(0x20, 0, got.data(), 16, KHZ, 0, 0), 16);
    Adapter().Remove();
    EXPECT_LT(_DebugRead(0x20, 0, got.data(), 16, KHZ, 0, 0), 0);
    ASSERT_TRUE(Adapter().Add(4, "usbbridge hot-plug adapter", ""));
    EXPECT_TRUE(ReadSoon(0, 0x20, 0x2000, &got));  // the register file takes the first byte
    EXPECT_EQ(got, Adapter().Peek(0x20, 0x20, 16));
    EXPECT_TRUE(daemon.WaitFor("adapter back at /dev/i2c-4")) << daemon.Err();
    _ReleaseDevice(0);

    // The administrative address adds an adapter's board as it adds a simulated one;
    // not an adapter that a board serves already.
    EmulatedAdapter second;
    ASSERT_TRUE(second.Add(9, "usbbridge second adapter", "regs:0x20"));
    const Result add = RunProgram({USBBRIDGED_PATH, "--admin", "add", "i2c:/dev/i2c-9"});
    EXPECT_EQ(add.nExit, 0) << add.strErr;
    EXPECT_EQ(add.strOut, "I2C9-usbbridge-second @usbbridge/board/I2C9-usbbridge-second\n");
    const Result twice = RunProgram({USBBRIDGED_PATH, "--admin", "add", "i2c:/dev/i2c-4"});
    EXPECT_EQ(twice.nExit, 1);
    EXPECT_NE(twice.strErr.find("is served already, by board I2C-usbbridge-hot-plug"),
              std::string::npos)
        << twice.strErr;
    const Result bad = RunProgram({USBBRIDGED_PATH, "--admin", "add", "i2c:/dev/i2c-98"});
    EXPECT_EQ(bad.nExit, 1);
    EXPECT_NE(bad.strErr.find("cannot open /dev/i2c-98"), std::string::npos) << bad.strErr;
    const Result list = RunProgram({USBBRIDGED_PATH, "--admin", "list"});
    EXPECT_EQ(list.strOut,
              "I2C-usbbridge-hot-plug @usbbridge/board/I2C-usbbridge-hot-plug i2c:usbbridge "
              "hot-plug* node=/dev/i2c-4 asked_khz=100 name=usbbridge hot-plug adapter 0\n"
              "I2C9-usbbridge-second @usbbridge/board/I2C9-usbbridge-second i2c:/dev/i2c-9 "
              "node=/dev/i2c-9 name=usbbridge second adapter 0\n");
    Adapter().Remove();
}

// An adapter's name comes from its driver, which may build it from what the device
// reports: a name that would set the window title and clear the screen is shown
// escaped by the service's list, its log and the tool's list, each on one line.
TEST(I2cNames, AnAdapterNameThatCouldActOnATerminalIsShownEscaped) {
    EmulatedAdapter hostile;
    ASSERT_TRUE(hostile.Add(8, "usbbridge \x1b]0;owned\x07\x1b[2J\u202e adapter", "regs:0x20"));
    Daemon daemon({"i2c:/dev/i2c-8"});
    ASSERT_TRUE(daemon.WaitFor("serving 1 board(s)")) << daemon.Err();
    const std::string shown = "usbbridge \\x1b]0;owned\\x07\\x1b[2J\\xe2\\x80\\xae adapter";
    const Result admin = RunProgram({USBBRIDGED_PATH, "--admin", "list"});
    EXPECT_EQ(admin.strOut,
              "I2C8-usbbridge-0-owned-2J @usbbridge/board/I2C8-usbbridge-0-owned-2J "
              "i2c:/dev/i2c-8 node=/dev/i2c-8 name=" +
                  shown + " 0\n");
    const Result list = RunProgram({USBBRIDGE_TOOL_PATH, "list"});
    EXPECT_EQ(list.nExit, 0) << list.strErr;
    EXPECT_NE(list.strOut.find("i2c adapter /dev/i2c-8 \"" + shown + "\"\n"), std::string::npos)
        << list.strOut;
    for (const std::string& text : {admin.strOut, list.strOut, daemon.Err()})
        for (unsigned char c : text)
            ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F))
                << "byte " << int(c) << " in " << text;
}

}  // namespace
}  // namespace usbbridge::test

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) std::perror("unshare");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
