// What goes over an I2C board's bus: the emulated adapter's own record of it, its
// second node and its re-plug, as programs outside the test see them.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <string>
#include <vector>

#include "emulated_adapter.h"
#include "harness.h"

namespace usbbridge::test {
namespace {

using Message = EmulatedAdapter::RecordedMessage;

bool SameMessages(const std::vector<Message>& a, const std::vector<Message>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].addr != b[i].addr || a[i].flags != b[i].flags || a[i].len != b[i].len ||
            a[i].bytes != b[i].bytes)
            return false;
    return true;
}

// i2c-tools' transfers are recorded message by message, SMBus ones as the plain
// messages the kernel makes of them; another program's Access is not.
TEST(EmulatedAdapter, RecordsEachTransferMessageByMessage) {
    EmulatedAdapter adapter;
    ASSERT_TRUE(adapter.Add(11, ADAPTER_NAME, "24c256:0x54,regs:0x20"));
    const Bytes memory = Pattern(32768, 1);
    adapter.Poke(0x54, 0, memory);
    adapter.Poke(0x20, 0, Pattern(256, 2));
    ASSERT_EQ(adapter.Access(0x54, {0x00, 0x00}, 0), 0);
    Result r = RunProgram({"i2ctransfer", "-y", "11", "w2@0x54", "0x01", "0x10", "r4"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    r = RunProgram({"i2cget", "-y", "11", "0x20", "0x05"});
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    r = RunProgram({"i2cget", "-y", "11", "0x33", "0x05"});
    ASSERT_NE(r.nExit, 0);
    const auto record = adapter.Record();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0].request, static_cast<unsigned long>(I2C_RDWR));
    EXPECT_EQ(record[0].err, 0);
    EXPECT_TRUE(SameMessages(record[0].messages,
                             {{0x54, 0, 2, {0x01, 0x10}},
                              {0x54, I2C_M_RD, 4, Bytes(&memory[0x110], &memory[0x114])}}));
    EXPECT_EQ(record[1].request, static_cast<unsigned long>(I2C_SMBUS));
    EXPECT_TRUE(SameMessages(record[1].messages,
                             {{0x20, 0, 1, {0x05}},
                              {0x20, I2C_M_RD, 1, adapter.Peek(0x20, 0x05, 1)}}));
    EXPECT_EQ(record[2].err, ENXIO);
    EXPECT_TRUE(SameMessages(record[2].messages, {{0x33, 0, 1, {0x05}}, {0x33, I2C_M_RD, 1, {}}}));
    adapter.ClearRecord();
    EXPECT_TRUE(adapter.Record().empty());
}

// A second node reaches the same adapter; Vanish takes both nodes and the sysfs
// entry away, ComeBack brings them back, and a file opened before stays gone.
TEST(EmulatedAdapter, VanishesAndComesBackAtTheSameNode) {
    EmulatedAdapter adapter;
    ASSERT_TRUE(adapter.Add(12, ADAPTER_NAME, "regs:0x20"));
    ASSERT_TRUE(adapter.AddNode("/dev/i2c-emulated"));
    // I2C_FUNCS on a file opened before, and on a file opened now, of each node.
    const std::string script =
        "import errno, fcntl, os, sys\n"
        "def funcs(f):\n"
        "    try: fcntl.ioctl(f, 0x0705, bytes(8)); return 'ok'\n"
        "    except OSError as e: return errno.errorcode[e.errno]\n"
        "def now(path):\n"
        "    try: f = os.open(path, os.O_RDWR)\n"
        "    except OSError as e: return errno.errorcode[e.errno]\n"
        "    r = funcs(f); os.close(f); return r\n"
        "def state():\n"
        "    return ' '.join([funcs(old), now('/dev/i2c-12'), now('/dev/i2c-emulated'),\n"
        "                     str(os.path.exists('/sys/class/i2c-dev/i2c-12'))])\n"
        "old = os.open('/dev/i2c-emulated', os.O_RDWR)\n"
        "for line in sys.stdin: print(state(), flush=True)\n";
    int fdIn = -1, fdOut = -1;
    const pid_t pid = StartProgram({"python3", "-c", script}, &fdIn, &fdOut);
    ASSERT_GT(pid, 0);
    std::string out;
    auto ask = [&] {
        out.clear();
        EXPECT_EQ(::write(fdIn, "\n", 1), 1);
        EXPECT_TRUE(ReadUntil(fdOut, &out, "\n")) << out;
        return out;
    };
    EXPECT_EQ(ask(), "ok ok ok True\n");
    ASSERT_TRUE(adapter.Vanish());
    EXPECT_EQ(ask(), "ENODEV ENOENT ENOENT False\n");
    ASSERT_TRUE(adapter.ComeBack());
    EXPECT_EQ(ask(), "ENODEV ok ok True\n");
    EXPECT_EQ(WaitProgram(pid, fdIn, fdOut), 0);
}

}  // namespace
}  // namespace usbbridge::test

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) std::perror("unshare");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
