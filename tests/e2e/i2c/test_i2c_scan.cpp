// usbbridge scan and --verify on an I2C board, with a simulated board of the same
// devices beside it: the messages each scan mode puts on the bus, from the emulated
// adapter's record, set against i2cdetect's on the same adapter; and the page hint of
// a verify after a write that wrapped within its page.
#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "emulated_adapter.h"
#include "harness.h"

namespace usbbridge::test {
namespace {

using Message = EmulatedAdapter::RecordedMessage;

constexpr int NUMBER = 21;
const std::string NODE = "/dev/i2c-" + std::to_string(NUMBER);
// EEPROMs with one- and two-byte sub-addresses, and a register file standing in for a
// part that takes the first byte written to it (an expander takes it as its outputs).
constexpr char DEVICES[] = "24c02:0x50,24c256:0x54,regs:0x20";

// The I2C board in slot 0 and a simulated board with the same devices in slot 1.
class I2cScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pAdapter = new EmulatedAdapter();
        ASSERT_TRUE(s_pAdapter->Add(NUMBER, ADAPTER_NAME, DEVICES));
        s_pDaemon = new Daemon({"i2c:" + NODE, DEVICES});
        ASSERT_TRUE(s_pDaemon->WaitFor("serving 2 board(s)")) << s_pDaemon->Err();
    }
    static void TearDownTestSuite() {
        delete s_pDaemon;
        s_pAdapter->Remove();
    }
    static EmulatedAdapter& Adapter() { return *s_pAdapter; }

    // Runs the tool; its output, with the transfers it made on the adapter.
    static Result Tool(std::vector<std::string> args,
                       std::vector<EmulatedAdapter::RecordedIoctl>* pRecord = nullptr) {
        args.insert(args.begin(), USBBRIDGE_TOOL_PATH);
        Adapter().ClearRecord();
        Result r = RunProgram(args);
        if (pRecord != nullptr) *pRecord = Adapter().Record();
        return r;
    }

    static EmulatedAdapter* s_pAdapter;  // never deleted: it lives as long as the testbed
    static Daemon* s_pDaemon;
};
EmulatedAdapter* I2cScan::s_pAdapter = nullptr;
Daemon* I2cScan::s_pDaemon = nullptr;

// The messages of a record, one transfer after another, with each transfer's errno.
std::string Shown(const std::vector<EmulatedAdapter::RecordedIoctl>& record) {
    std::string s;
    for (const auto& ioctl : record) {
        for (const Message& m : ioctl.messages) {
            char head[32];
            std::snprintf(head, sizeof head, "%s%02x:", (m.flags & I2C_M_RD) ? "R" : "W", m.addr);
            s += head;
            for (std::uint8_t b : m.bytes) {
                char byte[4];
                std::snprintf(byte, sizeof byte, " %02x", b);
                s += byte;
            }
            s += " ";
        }
        s += ioctl.err == 0 ? "ok\n" : ioctl.err == ENXIO ? "nack\n" : "error\n";
    }
    return s;
}

// Each mode's messages, probe by probe: a read probe is a lone one-byte read, as
// i2cdetect -r makes it, where the part's counter stands; only --mode register writes
// (its --sub) to each slave; a quick probe is the address alone, as i2cdetect -q makes
// it. The simulated board beside it shows the same grid.
TEST_F(I2cScan, EachModePutsItsMessagesOnTheBus) {
    Adapter().Poke(0x50, 0, {0x11, 0x22, 0x33});
    const std::string readProbes = "R4f: nack\nR50: 11 ok\nR51: nack\n";
    ASSERT_EQ(Adapter().Access(0x50, {0x00}, 0), 0);  // the 24c02's counter at 0x00
    Adapter().ClearRecord();
    const Result detect =
        RunProgram({"i2cdetect", "-y", "-r", std::to_string(NUMBER), "0x4f", "0x51"});
    ASSERT_EQ(detect.nExit, 0) << detect.strErr;
    ASSERT_EQ(Shown(Adapter().Record()), readProbes);
    const std::string quickProbes = "W4f: nack\nW50: ok\nW51: nack\n";
    Adapter().ClearRecord();
    const Result quick =
        RunProgram({"i2cdetect", "-y", "-q", std::to_string(NUMBER), "0x4f", "0x51"});
    ASSERT_EQ(quick.nExit, 0) << quick.strErr;
    ASSERT_EQ(Shown(Adapter().Record()), quickProbes);

    struct Case {
        std::vector<std::string> mode;
        std::string messages;
    };
    const Case cases[] = {
        {{}, readProbes},
        {{"--mode", "read"}, readProbes},
        {{"--mode", "quick"}, quickProbes},
        {{"--mode", "register", "--sub", "0x01"},
         "W4f: 01 R4f: nack\nW50: 01 R50: 22 ok\nW51: 01 R51: nack\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-q", "scan", "-r", "0x4f-0x51"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        ASSERT_EQ(Adapter().Access(0x50, {0x00}, 0), 0);
        std::vector<EmulatedAdapter::RecordedIoctl> record;
        const Result r = Tool(args, &record);
        ASSERT_EQ(r.nExit, 0) << r.strErr;
        EXPECT_EQ(Shown(record), c.messages);
        args.insert(args.begin(), {"--board", "1"});
        const Result s = Tool(args);
        EXPECT_EQ(s.nExit, 0) << s.strErr;
        EXPECT_EQ(s.strOut, r.strOut);
    }
}

// The default scan of the whole range writes no byte to any slave, so a port expander
// keeps its outputs and the register file its pointer.
TEST_F(I2cScan, TheDefaultScanWritesNothing) {
    std::vector<EmulatedAdapter::RecordedIoctl> record;
    const Result r = Tool({"scan"}, &record);
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("20: 20 --"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find("50: 50 -- -- -- 54 --"), std::string::npos) << r.strOut;
    ASSERT_EQ(record.size(), 0x78u - 0x08u);
    for (const auto& ioctl : record) {
        ASSERT_EQ(ioctl.messages.size(), 1u) << Shown({ioctl});
        EXPECT_EQ(ioctl.messages[0].flags, I2C_M_RD) << Shown({ioctl});
        EXPECT_EQ(ioctl.messages[0].len, 1u) << Shown({ioctl});
    }
}

// 200 bytes from 0x1ff0 wrap within the 24c256's 64-byte page: the verify names the
// page end the write ran past, on the I2C board as on the simulated one.
TEST_F(I2cScan, AVerifyAfterAWrappedPageNamesThePageEnd) {
    std::vector<std::string> args{"write", "-y", "-2", "--verify", "0x54", "0x1ff0"};
    for (int i = 0; i < 200; ++i) args.push_back(std::to_string(i));
    const Result r = Tool(args);
    EXPECT_EQ(r.nExit, 5);
    EXPECT_EQ(r.strErr,
              "usbbridge write: verify failed at slave 0x54 at 0x1ff0: read 0xc0, wrote 0x00 "
              "(the write ran past 0x2000, where an EEPROM's page may end, and a page wraps "
              "within itself: write page by page with --part KIND, e.g. --part 24c256, or "
              "--page SIZE)\n");
    args.insert(args.begin(), {"--board", "1"});
    const Result s = Tool(args);
    EXPECT_EQ(s.nExit, 5);
    EXPECT_EQ(s.strErr, r.strErr);
}

}  // namespace
}  // namespace usbbridge::test
