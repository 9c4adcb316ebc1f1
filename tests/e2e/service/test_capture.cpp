// The bus capture's writer: what it writes is read back by tshark, a peer written
// elsewhere; a FIFO with no reader, a reader that stops reading or goes away never
// holds up the caller; bad paths are refused; a packet costs no heap allocation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "firmware_fixture.h"
#include "raw_client.h"
#include "service/capture/bus_tap.h"
#include "service/capture/capture.h"
#include "service/capture/fifo_wait.h"
#include "tshark.h"

namespace usbbridge::capture {
namespace {

using tshark_test::Tshark;
using usbbridge::test::WaitUntil;
using Clock = std::chrono::steady_clock;

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/capture-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    // A FIFO made in the test's folder, with a reader that reads nothing unless the
    // test reads its descriptor (-1 on a failure, which fails the test).
    int FifoWithReader(const char* name, std::string* pPath) const {
        *pPath = Path(name);
        EXPECT_EQ(::mkfifo(pPath->c_str(), 0600), 0);
        const int fd = ::open(pPath->c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // A failed open is recorded with its reason but does not stop the test: the result is then
    // null, and callers check it with ASSERT_TRUE before use.
    static std::unique_ptr<Capture> OpenOk(const std::string& path) {
        std::string error;
        auto p = Capture::Open(path, "capture test", nullptr, &error);
        EXPECT_TRUE(p) << error;
        return p;
    }

    std::string m_dir;
};

const std::uint8_t SUB[] = {0x10};
const std::uint8_t DATA[] = {0x01, 0x02, 0x03};

// A register read (sub-address written, repeated start, read), a refused and an
// unacknowledged access, and an event, on two interfaces.
void WriteSample(Capture& capture) {
    // The last argument is the bus number that tshark shows as i2c.bus, 1 here and 3 for the
    // second interface. The returned index ties each later packet to its interface.
    const std::uint32_t a = capture.AddInterface("SIM0001", "eeprom8:0x50", "simulated clock", 1);
    const std::uint32_t b = capture.AddInterface("SIM0002", "/dev/i2c-3 (an adapter)", "", 3);
    // The timestamp is in nanoseconds: 1000 is read back as 0.000001000 s. The slave is given as a
    // 7-bit address and stored as the first data byte, shifted left with the read bit below it:
    // 0x50 becomes a0 for this write and a1 for the read after it.
    capture.Message(a, 1000, 0x50, 0, SUB, sizeof SUB);
    capture.Message(a, 2000, 0x50, FLAG_READ, DATA, sizeof DATA);
    // With no data the packet still holds its address byte: 0x21 shifted left is 0x42, the "42"
    // that the decoding test expects.
    capture.Message(b, 3000, 0x21, FLAG_NO_ACK, nullptr, 0, "not acknowledged");
    capture.Message(a, 4000, 0x50, FLAG_BUSY, nullptr, 0, "busy: in its write cycle");
    capture.Event(b, 5000, EVENT_DETACHED, "the adapter went away");
}

TEST_F(CaptureTest, TsharkDecodesEveryPacketAsWritten) {
    const std::string path = Path("bus.pcapng");
    {
        auto capture = OpenOk(path);
        ASSERT_TRUE(capture);
        WriteSample(*capture);
    }
    bool ok = false;
    const auto rows =
        Tshark(path,
               {"frame.interface_name", "frame.interface_description", "i2c.bus", "i2c.addr",
                "i2c.flags", "i2c.event", "data", "frame.comment", "frame.time_epoch"},
               &ok);
    ASSERT_TRUE(ok);
    const std::vector<tshark_test::TsharkRow> expected = {
        {"SIM0001", "eeprom8:0x50", "1", "0x50", "0x00000000", "", "a010", "", "0.000001000"},
        {"SIM0001", "eeprom8:0x50", "1", "0x50", "0x00000001", "", "a1010203", "", "0.000002000"},
        {"SIM0002", "/dev/i2c-3 (an adapter)", "3", "0x21", "0x00010000", "", "42",
         "not acknowledged", "0.000003000"},
        {"SIM0001", "eeprom8:0x50", "1", "0x50", "0x00020000", "", "a0", "busy: in its write cycle",
         "0.000004000"},
        {"SIM0002", "/dev/i2c-3 (an adapter)", "3", "", "", "0x00000020", "",
         "the adapter went away", "0.000005000"},
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(CaptureTest, LongMessagesAndCommentsAreCutNotLost) {
    const std::string path = Path("long.pcapng");
    std::vector<std::uint8_t> data(MAX_MESSAGE_DATA + 100, 0x5A);
    const std::string comment(MAX_COMMENT + 50, 'c');
    {
        auto capture = OpenOk(path);
        ASSERT_TRUE(capture);
        const auto i = capture->AddInterface("SIM0001", "", "", 1);
        capture->Message(i, 1, 0x50, FLAG_READ, data.data(), data.size(), comment);
    }
    const auto rows = Tshark(path, {"frame.len", "frame.cap_len", "frame.comment"});
    ASSERT_EQ(rows.size(), 1u);
    // The original length survives the cut: frame.len counts the address byte and all
    // MAX_MESSAGE_DATA + 100 data bytes, while frame.cap_len counts the address byte and only the
    // MAX_MESSAGE_DATA bytes kept.
    EXPECT_EQ(rows[0][0], std::to_string(1 + data.size()));
    EXPECT_EQ(rows[0][1], std::to_string(1 + MAX_MESSAGE_DATA));
    EXPECT_EQ(rows[0][2], std::string(MAX_COMMENT, 'c'));
}

TEST_F(CaptureTest, BadPathsAreRefusedWithTheReason) {
    const std::string target = Path("target");
    // The temporary stream closes at the end of this statement, so "keep" is in the file before
    // any path is tried.
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {Path("link"), "symbolic link"},
        {Path("dangling"), "symbolic link"},
        {m_dir, "Is a directory"},
        {Path("no/such/folder"), "No such file or directory"},
        {"/dev/null", "not a regular file or a FIFO"},
        {"", "no file name"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Capture::Open(c.path, "test", nullptr, &error)) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
        // Every refusal must also quote the path it was given, even the empty one, which appears
        // as ''.
        EXPECT_NE(error.find("'" + c.path + "'"), std::string::npos) << error;
    }
    std::ifstream kept(target);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");  // nothing was written through the link
    // The dangling link's target must not have been created by the attempt to open it.
    EXPECT_FALSE(std::ifstream(Path("nowhere")).good());
}

// A FIFO: accepted with no reader; a reader that comes later gets the packets queued
// meanwhile, a complete stream.
TEST_F(CaptureTest, FifoReaderMayComeAfterTheStart) {
    const std::string fifo = Path("live");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto before = Clock::now();
    auto capture = OpenOk(fifo);
    ASSERT_TRUE(capture);
    WriteSample(*capture);
    // No wait for the reader (a blocking open would never return).
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
    EXPECT_FALSE(capture->GetCounts().bReader);
    const std::string copy = Path("copy.pcapng");
    std::thread reader(
        [&] { std::system(("timeout 30 cat '" + fifo + "' > '" + copy + "'").c_str()); });
    EXPECT_TRUE(WaitUntil([&] { return capture->GetCounts().nWritten == 5; }));
    capture.reset();  // closes the FIFO: cat ends
    reader.join();
    EXPECT_EQ(Tshark(copy, {"i2c.addr"}).size(), 5u);
}

// A run that exits soon waits for the FIFO's reader: one that comes late, after the
// waiting was announced, gets every packet; none at all is refused at the bound, in
// words.
TEST_F(CaptureTest, OneRunWaitsForTheFifoReader) {
    const std::string fifo = Path("late");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::mutex mutex;
    std::condition_variable said;
    std::vector<std::string> messages;
    const auto log = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(s);
        said.notify_all();
    };
    const std::string copy = Path("copy.pcapng");
    std::thread reader([&] {
        std::unique_lock<std::mutex> lock(mutex);
        said.wait(lock, [&] { return !messages.empty(); });
        lock.unlock();
        std::system(("timeout 30 cat '" + fifo + "' > '" + copy + "'").c_str());
    });
    std::string error;
    auto capture = Capture::Open(fifo, "test", log, &error, std::chrono::seconds(60));
    ASSERT_TRUE(capture) << error;
    EXPECT_TRUE(capture->GetCounts().bReader);
    WriteSample(*capture);
    capture->Finish();
    reader.join();
    EXPECT_EQ(capture->GetCounts().nWritten, 5u);
    EXPECT_EQ(Tshark(copy, {"i2c.addr"}).size(), 5u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "capture " + fifo +
                               ": waiting at most 60 s for the FIFO's reader "
                               "(start it: tshark -r '" +
                               fifo + "')");

    messages.clear();
    EXPECT_FALSE(Capture::Open(fifo, "test", log, &error, std::chrono::milliseconds(200)));
    EXPECT_EQ(error,
              "cannot write the capture '" + fifo + "': no reader opened the FIFO within 200 ms");
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(CaptureTest, FifoWaitRefusesWhatIsNoFifo) {
    const std::string file = Path("file");
    std::ofstream(file) << "keep";
    ASSERT_EQ(::symlink(Path("late").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("late").c_str(), 0600), 0);
    const struct {
        std::string path, reason;
    } cases[] = {{file, "it is not a FIFO any more"},
                 {Path("link"), "it is a symbolic link"},
                 {Path("none"), "No such file or directory"}};
    for (const auto& c : cases) {
        int nWaits = 0;
        std::string error;
        EXPECT_EQ(WaitForFifoReader(
                      c.path, std::chrono::seconds(5), [&] { ++nWaits; }, &error),
                  -1);
        EXPECT_EQ(error, c.reason) << c.path;
        EXPECT_EQ(nWaits, 0) << c.path;
    }
    // A reader already there: no wait, no message.
    const int reader = ::open(Path("late").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int nWaits = 0;
    std::string error;
    const int fd = WaitForFifoReader(
        Path("late"), std::chrono::seconds(5), [&] { ++nWaits; }, &error);
    EXPECT_GE(fd, 0) << error;
    EXPECT_EQ(nWaits, 0);
    ::close(fd);
    ::close(reader);
}

// n read messages of nData bytes on an interface of their own, then Finish: the counts.
Capture::Counts ReadsThenFinish(Capture& capture, int n, std::size_t nData) {
    const auto i = capture.AddInterface("SIM0001", "", "", 1);
    const std::vector<std::uint8_t> data(nData, 0xA5);
    for (int k = 0; k < n; ++k) capture.Message(i, k, 0x54, FLAG_READ, data.data(), data.size());
    capture.Finish();
    return capture.GetCounts();
}

// A write that fails for good (a full disk; here the file size limit, which fails a
// write the same way): the file is cut back to its last whole packet, which tshark
// reads to its end; the counts are what the file holds, and the summary says why
// writing stopped.
TEST_F(CaptureTest, AFailedWriteLeavesWholePacketsCounted) {
    const std::string path = Path("full.pcapng");
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit full{20000, limit.rlim_max};
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    auto capture = OpenOk(path);
    ASSERT_TRUE(capture);
    const Capture::Counts counts = ReadsThenFinish(*capture, 100, 300);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_GT(counts.nWritten, 0u);
    EXPECT_EQ(counts.nWritten + counts.nDropped, 100u);
    bool ok = false;
    EXPECT_EQ(Tshark(path, {"frame.number"}, &ok).size(), counts.nWritten);
    EXPECT_TRUE(ok) << "tshark could not read the file to its end";
    EXPECT_NE(capture->Summary().find(std::to_string(counts.nWritten) + " packet(s) written, " +
                                      std::to_string(counts.nDropped) +
                                      " dropped; writing failed (File too large): the file ends "
                                      "with its last whole packet"),
              std::string::npos)
        << capture->Summary();
}

// A reader that stops reading (SIGSTOP, a debugger) while the service stops: what the
// FIFO took counts as written, and the reader's stream ends with a whole packet.
TEST_F(CaptureTest, AStoppedReaderGetsWholePacketsCounted) {
    std::string fifo;
    const int reader = FifoWithReader("stopped", &fifo);
    ASSERT_GE(reader, 0);
    auto capture = OpenOk(fifo);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(WaitUntil([&] { return capture->GetCounts().bReader; }));
    // The FIFO is full: Finish gives up after FLUSH_MS.
    const Capture::Counts counts = ReadsThenFinish(*capture, 300, 500);
    EXPECT_GT(counts.nWritten, 0u);
    EXPECT_GT(counts.nDropped, 0u);
    EXPECT_EQ(counts.nWritten + counts.nDropped, 300u);
    // What the FIFO holds, as the reader gets it when it goes on.
    std::string stream;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) stream.append(buffer, n);
    ::close(reader);
    const std::string copy = Path("copy.pcapng");
    std::ofstream(copy, std::ios::binary) << stream;
    bool ok = false;
    EXPECT_EQ(Tshark(copy, {"frame.number"}, &ok).size(), counts.nWritten);
    EXPECT_TRUE(ok) << "the stream ends in the middle of a packet";
}

// A reader that holds the FIFO open and reads nothing: the caller goes on at full
// speed, the packets beyond the ring are dropped and counted, stopping is bounded;
// the next reader gets a stream of its own, from its section header.
TEST_F(CaptureTest, StalledReaderCostsPacketsNotTime) {
    std::string fifo;
    const int stalled = FifoWithReader("stalled", &fifo);
    ASSERT_GE(stalled, 0);
    auto capture = OpenOk(fifo);
    ASSERT_TRUE(capture);
    const auto i = capture->AddInterface("SIM0001", "", "", 1);
    std::vector<std::uint8_t> data(512, 0xA5);
    const std::size_t n = 3 * Capture::RING_BYTES / 512;
    const auto before = Clock::now();
    for (std::size_t k = 0; k < n; ++k) capture->Message(i, k, 0x54, FLAG_READ, data.data(), 512);
    // Never held up by the reader, which never reads (a wait for it would not end).
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(20));
    const Capture::Counts counts = capture->GetCounts();
    EXPECT_EQ(counts.nPackets, n);
    EXPECT_GT(counts.nDropped, n / 2);
    EXPECT_NE(capture->Summary().find(std::to_string(counts.nDropped) + " dropped"),
              std::string::npos)
        << capture->Summary();

    // The stalled reader leaves: the next one is served a whole stream.
    ::close(stalled);
    ASSERT_TRUE(WaitUntil([&] { return !capture->GetCounts().bReader; }));
    const std::string copy = Path("second.pcapng");
    std::thread reader(
        [&] { std::system(("timeout 30 cat '" + fifo + "' > '" + copy + "'").c_str()); });
    EXPECT_TRUE(WaitUntil([&] { return capture->GetCounts().bReader; }));
    capture->Message(i, n, 0x54, FLAG_READ, data.data(), 16);
    // Written or dropped, and the overrun event before it.
    EXPECT_TRUE(WaitUntil([&] {
        const Capture::Counts c = capture->GetCounts();
        return c.nWritten + c.nDropped >= c.nPackets + 1;
    }));
    const auto stop = Clock::now();
    capture.reset();
    EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(Capture::FLUSH_MS + 10000));
    reader.join();
    bool ok = false;
    const auto rows = Tshark(copy, {"i2c.event", "i2c.addr", "frame.comment"}, &ok);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(rows.empty());
    // The lost packets are announced in band, as Wireshark's "buffer overrun" event.
    bool bOverrun = false;
    for (const auto& row : rows)
        if (row[0] == "0x00000100" && row[2].find("lost") != std::string::npos) bOverrun = true;
    EXPECT_TRUE(bOverrun);
}

// A reader that leaves while nothing is captured: the next reader still gets a
// stream of its own, not the rest of the first one's.
TEST_F(CaptureTest, ReaderLeavingAQuietBusIsNoticed) {
    const std::string fifo = Path("quiet");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto capture = OpenOk(fifo);
    ASSERT_TRUE(capture);
    const auto i = capture->AddInterface("SIM0001", "", "", 1);
    capture->Message(i, 1, 0x50, 0, SUB, sizeof SUB);
    const int first = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(first, 0);
    std::uint8_t head[4] = {};
    ASSERT_EQ(::read(first, head, sizeof head), 4);
    EXPECT_EQ(Le32(head), BLOCK_SECTION_HEADER);
    ::close(first);
    ASSERT_TRUE(WaitUntil([&] { return !capture->GetCounts().bReader; }));
    const std::string copy = Path("fresh.pcapng");
    std::thread reader(
        [&] { std::system(("timeout 30 cat '" + fifo + "' > '" + copy + "'").c_str()); });
    EXPECT_TRUE(WaitUntil([&] { return capture->GetCounts().bReader; }));
    capture->Message(i, 2, 0x50, FLAG_READ, DATA, sizeof DATA);
    capture->Finish();
    reader.join();
    bool ok = false;
    EXPECT_EQ(Tshark(copy, {"data"}, &ok), (std::vector<tshark_test::TsharkRow>{{"a1010203"}}));
    EXPECT_TRUE(ok);
}

// The interfaces of a stream as its blocks say: their names, in their order.
std::vector<std::string> InterfaceNames(const std::string& stream) {
    std::vector<std::string> names;
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
    for (std::size_t at = 0; at + 12 <= stream.size(); at += Le32(p + at + 4)) {
        if (Le32(p + at) != BLOCK_INTERFACE) continue;
        // The first option follows the link type, reserved and snap length: if_name.
        const std::uint8_t* option = p + at + 16;
        names.emplace_back(reinterpret_cast<const char*>(option + 4), option[2] | option[3] << 8);
    }
    return names;
}

// Boards that come and go by the thousand: the capture holds only the interfaces of
// the boards there (or with packets still queued), and a reader that comes later is
// given only those, numbered afresh; the first reader got every one that had packets.
TEST_F(CaptureTest, RemovedInterfacesAreLetGo) {
    std::string fifo;
    const int first = FifoWithReader("boards", &fifo);
    ASSERT_GE(first, 0);
    auto capture = OpenOk(fifo);
    ASSERT_TRUE(capture);
    std::string firstStream;
    std::atomic<bool> bDrained{false};
    std::thread drain([&] {
        char buffer[65536];
        while (!bDrained) {
            pollfd pfd{first, POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0) continue;
            const ssize_t n = ::read(first, buffer, sizeof buffer);
            if (n > 0) firstStream.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const auto kept = capture->AddInterface("SIM0001", "", "", 1);
    constexpr int CYCLES = 5000;
    for (int k = 0; k < CYCLES; ++k) {
        const auto i = capture->AddInterface("SIM" + std::to_string(k + 2), "", "", 2);
        capture->Message(i, k, 0x50, 0, SUB, sizeof SUB);
        capture->Event(i, k, EVENT_DETACHED, "board removed");
        capture->RemoveInterface(i);
        capture->Message(i, k, 0x50, 0, SUB, sizeof SUB);  // after its removal: ignored
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            const Capture::Counts c = capture->GetCounts();
            return c.nWritten == c.nPackets && c.nInterfaces == 1;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(capture->GetCounts().nPackets, 2u * CYCLES);
    EXPECT_EQ(capture->GetCounts().nDropped, 0u);
    bDrained = true;
    drain.join();
    ::close(first);
    EXPECT_EQ(InterfaceNames(firstStream).size(), 1u + CYCLES);

    ASSERT_TRUE(WaitUntil([&] { return !capture->GetCounts().bReader; }));
    const std::string copy = Path("later.pcapng");
    std::thread reader(
        [&] { std::system(("timeout 60 cat '" + fifo + "' > '" + copy + "'").c_str()); });
    ASSERT_TRUE(WaitUntil([&] { return capture->GetCounts().bReader; }));
    capture->Message(kept, 1, 0x50, FLAG_READ, DATA, sizeof DATA);
    capture->Finish();
    reader.join();
    std::ifstream in(copy, std::ios::binary);
    const std::string later((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(InterfaceNames(later), std::vector<std::string>{"SIM0001"});
    EXPECT_EQ(Tshark(copy, {"frame.interface_name", "data"}),
              (std::vector<tshark_test::TsharkRow>{{"SIM0001", "a1010203"}}));
}

TEST_F(CaptureTest, APacketCostsNoHeapAllocation) {
    auto capture = OpenOk(Path("quiet.pcapng"));
    ASSERT_TRUE(capture);
    const auto i = capture->AddInterface("SIM0001", "eeprom8:0x50", "", 1);
    capture->Message(i, 0, 0x50, 0, SUB, sizeof SUB);
    EXPECT_TRUE(WaitUntil([&] { return capture->GetCounts().nWritten > 0; }));
    usbbridge::testing::AllocationWindow window;
    for (int k = 0; k < 1000; ++k) {
        capture->Message(i, k, 0x50, 0, SUB, sizeof SUB);
        capture->Message(i, k, 0x50, FLAG_READ, DATA, sizeof DATA, "comment");
    }
    EXPECT_EQ(window.Count(), 0);
}

// The tap on a firmware's bus: a register read, a write and a refused access go
// through the firmware as before, and cost the heap nothing.
// The board of the tests with an EEPROM at 0x50, and a frame exchange that keeps
// off the heap: the reply goes to a fixed buffer.
struct Firmware : firmware_test::Board {
    Firmware() : firmware_test::Board("eeprom8:0x50") {}
    std::uint8_t reply[UBSIM_MAX_REPLY] = {};
    // Sends one frame and returns the length of its reply, which stays in the member buffer until
    // the next call overwrites it. got starts at 0, so a read that delivers nothing yields 0.
    std::uint32_t Exchange(const std::uint8_t* frame, std::uint32_t length) {
        std::uint32_t taken = 0, got = 0;
        ubsim_write(get(), Session(), frame, length, &taken);
        ubsim_read(get(), Session(), reply, sizeof reply, &got);
        return got;
    }
};

// Against the EEPROM at 0x50 this frame makes two packets in the capture, the sub-address write
// (a010) and the read itself, and a reply of three bytes.
const std::uint8_t READ_FRAME[] = {0x11, 0x50, 0x10, 0x00, 2, 0x01, 0x90, 0x00};

// That board with its bus tapped into a capture of one interface.
struct TappedBoard {
    explicit TappedBoard(std::shared_ptr<Capture> pCapture, const std::string& strDescription = "")
        : capture(std::move(pCapture)),
          tap(capture, capture->AddInterface("SIM0001", strDescription, "", 1)) {
        tap.Attach(*fw.get());
    }
    Firmware fw;
    std::shared_ptr<Capture> capture;
    BusTap tap;
};

// The board's clock jumps between two register reads (each two packets): the
// capture's time never goes back, whatever the jump.
TEST_F(CaptureTest, TimeNeverGoesBack) {
    const struct {
        const char* name;
        void (*jump)(ubsim_board*);
    } cases[] = {
        // A board reset sets the simulated clock back to 0: the capture's time goes on.
        {"reset", [](ubsim_board* b) { ubsim_power_on(b); }},
        // Far ahead, past where the timestamps end: they stop there, never wrap round.
        {"far ahead",
         [](ubsim_board* b) { ubsim_advance_clock(b, UINT64_MAX - 1'000'000'000'000'000'000ull); }},
    };
    for (const auto& c : cases) {
        const std::string path = Path("jump.pcapng");
        std::shared_ptr<Capture> capture = OpenOk(path);
        ASSERT_TRUE(capture);
        TappedBoard board(capture);
        board.fw.Exchange(READ_FRAME, sizeof READ_FRAME);
        c.jump(board.fw.get());
        for (int i = 0; i < 2; ++i) board.fw.Exchange(READ_FRAME, sizeof READ_FRAME);
        capture->Finish();
        const auto rows = Tshark(path, {"frame.time_delta"});
        ASSERT_EQ(rows.size(), 6u) << c.name;
        for (const auto& row : rows) EXPECT_NE(row[0].front(), '-') << c.name << ": " << row[0];
    }
}

TEST_F(CaptureTest, ATappedBusCostsNoHeapAllocation) {
    const std::string path = Path("tapped.pcapng");
    std::shared_ptr<Capture> capture = OpenOk(path);
    ASSERT_TRUE(capture);
    TappedBoard board(capture, "eeprom8:0x50");
    Firmware& fw = board.fw;
    BusTap& tap = board.tap;
    const std::uint8_t* read = READ_FRAME;
    const std::uint8_t write[] = {0x12, 0x50, 0x10, 0x00, 1, 0x01, 0x90, 0x00, 0x5A};
    const std::uint8_t absent[] = {0x11, 0x33, 0x00, 0x00, 1, 0x01, 0x90, 0x00};
    const auto exchange = [&](const std::uint8_t* frame, std::uint32_t length) {
        return fw.Exchange(frame, length);
    };
    EXPECT_EQ(exchange(read, sizeof READ_FRAME), 3u);
    EXPECT_TRUE(WaitUntil([&] { return capture->GetCounts().nWritten >= 2; }));
    {
        usbbridge::testing::AllocationWindow window;
        for (int k = 0; k < 1000; ++k) {
            exchange(read, sizeof READ_FRAME);
            exchange(absent, sizeof absent);
        }
        EXPECT_EQ(window.Count(), 0);
    }
    EXPECT_EQ(exchange(write, sizeof write), 1u);
    EXPECT_EQ(exchange(absent, sizeof absent), 1u);
    EXPECT_EQ(fw.reply[0], UBSIM_STATUS_NO_ACK);
    tap.Removed();
    capture->Finish();
    const auto rows = Tshark(path, {"i2c.addr", "i2c.flags", "data", "i2c.event"});
    ASSERT_EQ(rows.size(), 2u + 3000u + 2u + 1u);
    EXPECT_EQ(rows[0], (tshark_test::TsharkRow{"0x50", "0x00000000", "a010", ""}));
    EXPECT_EQ(rows[1], (tshark_test::TsharkRow{"0x50", "0x00000001", "a1ffff", ""}));
    EXPECT_EQ(rows[4], (tshark_test::TsharkRow{"0x33", "0x00010000", "66", ""}));
    EXPECT_EQ(rows[3002], (tshark_test::TsharkRow{"0x50", "0x00000000", "a0105a", ""}));
    EXPECT_EQ(rows[3003], (tshark_test::TsharkRow{"0x33", "0x00010000", "66", ""}));
    EXPECT_EQ(rows[3004], (tshark_test::TsharkRow{"", "", "", "0x00000020"}));
}

}  // namespace
}  // namespace usbbridge::capture

namespace usbbridge::capture {
namespace {

// A transfer frame's messages each show as themselves; the one not acknowledged as
// its address alone, flagged, and nothing of the messages after it.
TEST_F(CaptureTest, ATransferShowsItsMessages) {
    using firmware_test::R;
    using firmware_test::W;
    const std::string path = Path("transfer.pcapng");
    std::shared_ptr<Capture> capture = OpenOk(path);
    ASSERT_TRUE(capture);
    TappedBoard board(capture);
    const firmware_test::Bytes combined = firmware_test::Transfer({W(0x50, {0x10}), R(0x50, 2)});
    EXPECT_EQ(board.fw.Exchange(combined.data(), static_cast<std::uint32_t>(combined.size())), 8u);
    const firmware_test::Bytes nack =
        firmware_test::Transfer({W(0x50, {0x20, 0x5A}), R(0x33, 1), R(0x50, 1)});
    EXPECT_EQ(board.fw.Exchange(nack.data(), static_cast<std::uint32_t>(nack.size())), 8u);
    EXPECT_EQ(board.fw.reply[0], UBSIM_STATUS_NO_ACK);
    EXPECT_EQ(board.fw.reply[1], 1);
    capture->Finish();
    const auto rows = Tshark(path, {"i2c.addr", "i2c.flags", "data"});
    EXPECT_EQ(rows, (std::vector<tshark_test::TsharkRow>{{"0x50", "0x00000000", "a010"},
                                                         {"0x50", "0x00000001", "a1ffff"},
                                                         {"0x50", "0x00000000", "a0205a"},
                                                         {"0x33", "0x00010001", "67"}}));
}

}  // namespace
}  // namespace usbbridge::capture
