// What goes over an I2C board's bus: the emulated adapter's own record of it, its
// second node and its re-plug, as programs outside the test see them; and an I2C
// board's calls across a re-plug of its adapter, one connection throughout.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulated_adapter.h"
#include "harness.h"
#include "usbbridge.h"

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
    EXPECT_TRUE(SameMessages(
        record[0].messages,
        {{0x54, 0, 2, {0x01, 0x10}}, {0x54, I2C_M_RD, 4, Bytes(&memory[0x110], &memory[0x114])}}));
    EXPECT_EQ(record[1].request, static_cast<unsigned long>(I2C_SMBUS));
    EXPECT_TRUE(
        SameMessages(record[1].messages,
                     {{0x20, 0, 1, {0x05}}, {0x20, I2C_M_RD, 1, adapter.Peek(0x20, 0x05, 1)}}));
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

// An I2C board on its own adapter (/dev/i2c-13): a 24C02 at 0x50, a 24C256 at 0x54
// (64-byte pages; a write cycle of 50 ms, so that a test's calls surely fall in it), a
// 24C512 at 0x56 and a register file at 0x20.
class I2cBus : public ::testing::Test {
protected:
    static constexpr int NUMBER = 13;
    static constexpr char DEVICES[] = "24c02:0x50,24c256:0x54:twr=50,24c512:0x56,regs:0x20";
    static EmulatedAdapter& Adapter() {
        static EmulatedAdapter* pAdapter = new EmulatedAdapter();
        return *pAdapter;
    }
    static void SetUpTestSuite() {
        ASSERT_TRUE(Adapter().Add(NUMBER, ADAPTER_NAME, DEVICES));
        s_pDaemon = new Daemon({"i2c:" + Adapter().Node()});
        ASSERT_TRUE(s_pDaemon->WaitFor("serving 1 board(s)")) << s_pDaemon->Err();
    }
    static void TearDownTestSuite() {
        delete s_pDaemon;
        s_pDaemon = nullptr;
        Adapter().Remove();
    }
    void SetUp() override {
        ASSERT_EQ(_Initialize(), 1);
        ASSERT_EQ(_GetInstanceCount(), 1);
    }
    void TearDown() override {
        Adapter().BeforeTransfer({});
        Adapter().ComeBack();
        _ReleaseDevice(0);
    }

    static std::int32_t Read16(std::uint8_t slave, std::uint16_t sub, Bytes* pOut) {
        return _DebugReadWordSubAddr(slave, sub >> 8, sub & 0xFF, pOut->data(),
                                     static_cast<std::uint16_t>(pOut->size()), KHZ, 0, 0);
    }
    static std::int32_t Write16(std::uint8_t slave, std::uint16_t sub, const Bytes& data) {
        return _DebugWriteWordSubAddr(slave, sub >> 8, sub & 0xFF, data.data(),
                                      static_cast<std::uint16_t>(data.size()), KHZ, 0, 0);
    }

    static Daemon* s_pDaemon;
};
Daemon* I2cBus::s_pDaemon = nullptr;

// The results a program sees, repeats folded: "16 -13 -1 16" for reads of 16 bytes
// before, one failing with 13 and some with -1 while away, and reads after.
std::string Folded(const std::vector<std::int32_t>& results) {
    std::ostringstream out;
    for (std::size_t i = 0; i < results.size(); ++i)
        if (i == 0 || results[i] != results[i - 1]) out << (i == 0 ? "" : " ") << results[i];
    return out.str();
}

// A part's memory after a two-byte sub-address write of data at start through an
// I2C board: each 503-byte chunk is a write of its own, addressed at the start plus
// the bytes before it, wrapping in its page; the pages between keep what they held.
Bytes Written(Bytes memory, std::uint16_t start, const Bytes& data, std::uint32_t page) {
    for (std::uint32_t done = 0; done < data.size(); done += 503) {
        const std::uint32_t at = (start + done) & 0xFFFF;
        for (std::uint32_t j = 0; j < 503 && done + j < data.size(); ++j)
            memory[((at & ~(page - 1)) | ((at + j) & (page - 1))) % memory.size()] = data[done + j];
    }
    return memory;
}

// A long-running program (one connection) reads different sub-addresses and lengths
// while its adapter is unplugged and plugged in again at the same node: the read that
// finds it gone fails with -13, the reads while it is away with -1, and once it is
// back every read has its own bytes, none those of an earlier request.
TEST_F(I2cBus, ARePlugGivesMinus13ThenMinus1ThenEachReadItsOwnBytes) {
    const Bytes memory = Pattern(65536, 31);
    Adapter().Poke(0x56, 0, memory);
    struct Ask {
        std::uint16_t sub;
        std::uint16_t n;
    };
    const Ask asks[] = {{0x0000, 4}, {0x0040, 8}, {0x1234, 16}, {0x8000, 3}, {0xFFF0, 600}};
    std::vector<std::int32_t> results;
    std::size_t next = 0;
    // One read of the cycle: a result, and its bytes checked when it succeeded.
    auto read = [&] {
        const Ask& a = asks[next++ % std::size(asks)];
        Bytes got(a.n);
        const std::int32_t r = Read16(0x56, a.sub, &got);
        results.push_back(r > 0 ? (r == a.n ? 1 : r) : r);
        int wrong = 0;
        for (std::int32_t i = 0; i < r; ++i) wrong += got[i] != memory[(a.sub + i) % 65536];
        EXPECT_EQ(wrong, 0) << "read " << results.size() << " at 0x" << std::hex << a.sub;
        return r;
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(read(), asks[i].n);
    ASSERT_TRUE(Adapter().Vanish());
    for (int i = 0; i < 10; ++i) read();
    ASSERT_TRUE(Adapter().ComeBack());
    // Back within a bounded time; then every read succeeds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read() < 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 10; ++i) read();
    // 1 stands for a read that returned all its bytes.
    EXPECT_EQ(Folded(results), "1 -13 -1 1") << s_pDaemon->Err();
}

// The adapter goes in the middle of a 64 KiB read or write: the transfer fails with
// -13, and once the adapter is back the same transfer, done again, reads or writes
// exactly its own bytes.
TEST_F(I2cBus, ARePlugInTheMiddleOfALongTransferIsAClearError) {
    for (bool bWrite : {false, true}) {
        SCOPED_TRACE(bWrite ? "write" : "read");
        const Bytes memory = Pattern(65536, bWrite ? 41 : 42);
        const Bytes data = Pattern(65535, bWrite ? 43 : 44);
        Adapter().Poke(0x56, 0, memory);
        std::atomic<int> transfers{0};
        Adapter().BeforeTransfer([&] {
            if (++transfers == 20) Adapter().Vanish();
        });
        Bytes got(65535);
        EXPECT_EQ(bWrite ? Write16(0x56, 0x0100, data) : Read16(0x56, 0x0100, &got), -13);
        Adapter().BeforeTransfer({});
        ASSERT_TRUE(Adapter().ComeBack());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::int32_t r = -1;
        while (r < 0 && std::chrono::steady_clock::now() < end) {
            r = bWrite ? Write16(0x56, 0x0100, data) : Read16(0x56, 0x0100, &got);
            if (r < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(r, 65535);
        Bytes expected(65535);
        if (bWrite) {
            const Bytes after = Written(memory, 0x0100, data, 128);
            EXPECT_EQ(Adapter().Peek(0x56, 0, 65536), after);
            ASSERT_EQ(Read16(0x56, 0x0100, &got), 65535);
            for (std::uint32_t i = 0; i < 65535; ++i) expected[i] = after[(0x100 + i) % 65536];
        } else {
            for (std::uint32_t i = 0; i < 65535; ++i) expected[i] = memory[(0x100 + i) % 65536];
        }
        EXPECT_EQ(got, expected);
    }
}

// A bus error in the middle of a 64 KiB read or write fails it; the same call made
// again starts afresh at its own sub-address rather than going on where the failed
// one stopped.
TEST_F(I2cBus, ACallAfterAFailedLongTransferStartsAfresh) {
    for (bool bWrite : {false, true}) {
        SCOPED_TRACE(bWrite ? "write" : "read");
        const Bytes memory = Pattern(65536, bWrite ? 61 : 62);
        const Bytes data = Pattern(1600, bWrite ? 63 : 64);
        Adapter().Poke(0x56, 0, memory);
        std::atomic<int> transfers{0};
        Adapter().BeforeTransfer([&] {
            if (++transfers == 2) Adapter().FailWith(ETIMEDOUT);
        });
        Bytes got(1600);
        EXPECT_EQ(bWrite ? Write16(0x56, 0x0100, data) : Read16(0x56, 0x0100, &got), -11);
        Adapter().BeforeTransfer({});
        Adapter().FailWith(0);
        Adapter().ClearRecord();
        ASSERT_EQ(bWrite ? Write16(0x56, 0x0100, data) : Read16(0x56, 0x0100, &got), 1600);
        const auto record = Adapter().Record();
        ASSERT_FALSE(record.empty());
        const Bytes start = {0x01, 0x00};
        const Bytes& first = record[0].messages[0].bytes;
        EXPECT_EQ(Bytes(first.begin(), first.begin() + 2), start);
        if (!bWrite) {
            EXPECT_EQ(got, Bytes(memory.begin() + 0x100, memory.begin() + 0x100 + 1600));
        }
    }
}

// The pieces of long reads as they go over the bus. Another program moves the part's
// address counter before every transfer (as i2cget in a loop or a kernel driver bound
// to the part would): each piece of a two-byte sub-address read is addressed at the
// start plus the bytes read, so every byte is right. Past the 64 KiB that two bytes
// address, and with a one-byte sub-address, a piece goes on from the part's counter
// (a current-address read: a message of its own, no address).
TEST_F(I2cBus, EachPieceOfATwoByteSubAddressReadIsAddressed) {
    struct Case {
        std::uint8_t slave;
        bool bWide;
        std::uint16_t sub;
        std::uint16_t n;
        std::uint32_t size;          // the part's
        bool bMoved;                 // another program moves its counter
        std::vector<int> addressed;  // the sub-address each piece sends, -1: none
    };
    const Case cases[] = {
        {0x54, true, 0x0100, 2000, 32768, true, {0x0100, 0x0300, 0x0500, 0x0700}},
        {0x54, true, 0x7F00, 1030, 32768, true, {0x7F00, 0x8100, 0x8300}},  // rolls over
        {0x56, true, 0xFF00, 1024, 65536, false, {0xFF00, -1}},
        {0x50, false, 0x10, 600, 256, false, {0x10, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "slave 0x" << std::hex << int(c.slave) << " at 0x" << c.sub);
        const Bytes memory = Pattern(c.size, c.slave + c.sub);
        Adapter().Poke(c.slave, 0, memory);
        if (c.bMoved) Adapter().BeforeTransfer([&] { Adapter().Access(c.slave, {0x12, 0x34}, 0); });
        Adapter().ClearRecord();
        Bytes got(c.n);
        const std::int32_t r = c.bWide ? Read16(c.slave, c.sub, &got)
                                       : _DebugRead(c.slave, static_cast<std::uint8_t>(c.sub),
                                                    got.data(), c.n, KHZ, 0, 0);
        Adapter().BeforeTransfer({});
        ASSERT_EQ(r, c.n);
        int wrong = 0;
        for (std::uint32_t i = 0; i < c.n; ++i) wrong += got[i] != memory[(c.sub + i) % c.size];
        EXPECT_EQ(wrong, 0);
        const auto record = Adapter().Record();
        ASSERT_EQ(record.size(), c.addressed.size());
        for (std::size_t i = 0; i < record.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& m = record[i].messages;
            const std::uint16_t n = i + 1 < record.size() ? 512 : c.n - 512 * i;
            ASSERT_EQ(m.size(), c.addressed[i] < 0 ? 1u : 2u);
            if (c.addressed[i] >= 0) {
                const auto at = static_cast<std::uint16_t>(c.addressed[i]);
                const Bytes sub = c.bWide ? Bytes{std::uint8_t(at >> 8), std::uint8_t(at)}
                                          : Bytes{std::uint8_t(at)};
                EXPECT_EQ(m[0].bytes, sub);
            }
            EXPECT_EQ(m.back().flags, I2C_M_RD);
            EXPECT_EQ(m.back().len, n);
        }
    }
}

// Each chunk of a long write carries its own address: another program that moves the
// part's counter before every transfer changes nowhere a byte lands.
TEST_F(I2cBus, EachChunkOfALongWriteIsAddressed) {
    const Bytes memory = Pattern(65536, 71), data = Pattern(1600, 72);
    Adapter().Poke(0x56, 0, memory);
    Adapter().BeforeTransfer([] { Adapter().Access(0x56, {0x12, 0x34}, 0); });
    Adapter().ClearRecord();
    const std::int32_t r = Write16(0x56, 0x0100, data);
    Adapter().BeforeTransfer({});
    ASSERT_EQ(r, 1600);
    EXPECT_EQ(Adapter().Peek(0x56, 0, 65536), Written(memory, 0x0100, data, 128));
    std::vector<Bytes> starts;
    for (const auto& ioctl : Adapter().Record())
        if (ioctl.err == 0)
            starts.push_back(
                Bytes(ioctl.messages[0].bytes.begin(), ioctl.messages[0].bytes.begin() + 2));
    const std::vector<Bytes> expected = {{0x01, 0x00}, {0x02, 0xF7}, {0x04, 0xEE}, {0x06, 0xE5}};
    EXPECT_EQ(starts, expected);
}

// A write to 0x54, a write to 0x50, and at once a read of 0x54: the 24C256, still in
// its write cycle, does not acknowledge; the board answers busy (the library retries)
// though another slave was written since, as the simulated board does.
TEST_F(I2cBus, AWriteCycleIsBusyWhateverWasWrittenSince) {
    const Bytes one = {0x55}, two = {0x33, 0x44};
    ASSERT_EQ(Write16(0x54, 0x0000, two), 2);
    ASSERT_EQ(_DebugWrite(0x50, 0x00, one.data(), 1, KHZ, 0, 0), 1);
    Bytes got(2);
    EXPECT_EQ(Read16(0x54, 0x0000, &got), 2);
    EXPECT_EQ(got, two);
    // Writes to two slaves in turn, each answered busy while its own cycle runs.
    for (int i = 0; i < 3; ++i) {
        const Bytes a = {static_cast<std::uint8_t>(i)}, b = {static_cast<std::uint8_t>(0x80 + i)};
        ASSERT_EQ(Write16(0x54, 0x0010, a), 1) << i;
        ASSERT_EQ(_DebugWrite(0x50, 0x10, b.data(), 1, KHZ, 0, 0), 1) << i;
    }
    EXPECT_EQ(Adapter().Peek(0x54, 0x10, 1), Bytes{2});
    EXPECT_EQ(Adapter().Peek(0x50, 0x10, 1), Bytes{0x82});
}

}  // namespace
}  // namespace usbbridge::test

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) std::perror("unshare");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
