// The Linux platform's board connections against a fake board, message by message:
// what goes out for each call, which replies it takes, and how a broken, late or
// malformed exchange leaves the handle.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "device/platform.h"
#include "fake_service.h"

namespace usbbridge::e2e {
namespace {

// Drives the platform's Write, Read and Control over a live connection to a FakeService and judges
// them from both ends: by the result and count the caller gets, and by the request bytes the fake
// recorded. The fixture opens a handle to the fake's first board before the test body and closes
// it afterwards. Tests load raw replies into the handler first, because it runs while the client's
// call is already waiting. The number of recorded requests then tells a call that failed after
// sending from one refused before anything went out.
IPlatform& Platform() { return SystemPlatform(); }

// A count that no reply here produces, so finding 0 or 3 in its place proves that the call wrote
// through the pointer, even when it failed.
constexpr std::uint32_t UNTOUCHED = 0xdeadbeef;

class BoardTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs; hBoard is then negative,
    // which is why TearDown checks it before closing.
    void SetUp() override {
        ASSERT_EQ(service.Error(), "");
        hBoard = Platform().OpenDevice(service.BoardPaths()[0].c_str());
        ASSERT_GE(hBoard, 0);
    }
    void TearDown() override {
        if (hBoard >= 0) Platform().CloseDevice(hBoard);
    }

    // Answers the next requests with these replies, then with success.
    void ReplyWith(std::deque<Bytes> replies) {
        // The service copies its handler for each request: the queue lives apart.
        auto queue = std::make_shared<std::deque<Bytes>>(std::move(replies));
        service.SetHandler([queue](const Request& r) {
            if (queue->empty()) return Reply(SuccessReply(r.bytes));
            // The reply is moved out before pop_front destroys the element that held it.
            Bytes next = std::move(queue->front());
            queue->pop_front();
            return Reply(std::move(next));
        });
    }

    bool WriteBytes(const Bytes& data, std::uint32_t* pn) {
        return Platform().Write(hBoard, data.data(), static_cast<std::uint32_t>(data.size()), pn);
    }

    // The fake saw the connection end: the client shut it down or closed it.
    void ExpectConnectionShutDown() {
        // The fake learns of the hang-up on its own side, possibly after the client's call has
        // returned, so the count is waited for instead of read once.
        EXPECT_TRUE(service.WaitUntil([&] { return service.OpenBoardConnections() == 0; }));
    }

    // Outlives TearDown, so the handle is closed while the fake still exists.
    FakeService service{1, false};
    BridgeHandle hBoard = -1;
};

TEST_F(BoardTest, EachCallIsOneRequestAndOneReplyByteForByte) {
    // Replies start with the opcode and a result byte, 0 for success. A write reply then carries a
    // 32-bit little-endian count, here 3; read and control replies carry their data directly, its
    // length given by the message size.
    ReplyWith({{0x01, 0x00, 0x03, 0x00, 0x00, 0x00},
               {0x02, 0x00, 0x00, 0x3c, 0x05},
               {0x03, 0x00},
               {0x03, 0x00, 0x05, 0x09}});

    std::uint32_t n = UNTOUCHED;
    ASSERT_TRUE(WriteBytes({0x11, 0x50, 0x20}, &n));
    EXPECT_EQ(n, 3u);

    // 513 is 0x0201, so the two low bytes of the requested length differ and a swapped byte order
    // would show up in the recorded request.
    std::uint8_t in[513] = {};
    n = UNTOUCHED;
    ASSERT_TRUE(Platform().Read(hBoard, in, sizeof(in), &n));
    // The reply has five bytes; without opcode and result, three are data.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(Bytes(in, in + 3), (Bytes{0x00, 0x3c, 0x05}));

    const std::uint8_t option = 0x07;
    n = UNTOUCHED;
    ASSERT_TRUE(Platform().Control(hBoard, 0x8000200C, &option, 1, nullptr, 0, &n));
    EXPECT_EQ(n, 0u);

    std::uint8_t status[2] = {};
    ASSERT_TRUE(Platform().Control(hBoard, 0x80002008, nullptr, 0, status, 2, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(Bytes(status, status + 2), (Bytes{0x05, 0x09}));

    const std::vector<Request> requests = service.Requests();
    ASSERT_EQ(requests.size(), 4u);
    // A write request is the opcode and the payload, with no length field: three bytes of data
    // make a four-byte message.
    EXPECT_EQ(requests[0].bytes, (Bytes{0x01, 0x11, 0x50, 0x20}));
    EXPECT_EQ(requests[1].bytes, (Bytes{0x02, 0x01, 0x02, 0x00, 0x00}));
    // After the opcode come the control code 0x8000200C in little-endian order, the output size 0
    // in four bytes, and the input byte 0x07. The status request below has output size 2 and no
    // input behind it.
    EXPECT_EQ(requests[2].bytes,
              (Bytes{0x03, 0x0c, 0x20, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x07}));
    EXPECT_EQ(requests[3].bytes, (Bytes{0x03, 0x08, 0x20, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00}));
}

TEST_F(BoardTest, ShortAndEmptyAnswersAreCountsNotFailures) {
    // One of two bytes written, no data read, one of two status bytes. The expected counts run 1,
    // 0, 1, so a count left over from the call before would be noticed without resetting n.
    ReplyWith({{0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x02, 0x00}, {0x03, 0x00, 0x01}});
    std::uint32_t n = UNTOUCHED;
    ASSERT_TRUE(WriteBytes({0xaa, 0xbb}, &n));
    EXPECT_EQ(n, 1u);
    std::uint8_t in[4];
    ASSERT_TRUE(Platform().Read(hBoard, in, sizeof(in), &n));
    EXPECT_EQ(n, 0u);
    std::uint8_t status[2] = {};
    ASSERT_TRUE(Platform().Control(hBoard, 0x80002008, nullptr, 0, status, 2, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(status[0], 0x01);
}

TEST_F(BoardTest, TransfersUpToTheLimitGoWholeAndLargerOnesAreNotSent) {
    Bytes big(65536);
    // 7 is odd, so the pattern 0, 7, 14 and so on passes through all 256 byte values before it
    // repeats, and a shifted or lost byte breaks the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::uint32_t n = UNTOUCHED;
    ASSERT_TRUE(WriteBytes(big, &n));
    EXPECT_EQ(n, 65536u);

    Bytes tooBig(65537);
    n = UNTOUCHED;
    EXPECT_FALSE(WriteBytes(tooBig, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(Platform().Read(hBoard, tooBig.data(), 65537, &n));
    std::uint8_t out[257];
    EXPECT_FALSE(Platform().Control(hBoard, 0x80002008, nullptr, 0, out, 257, &n));

    const std::vector<Request> requests = service.Requests();
    // Just the first write was recorded: the oversized write, read and control calls were turned
    // down before sending. Its 65537 bytes are the opcode plus 65536 of data.
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].bytes.size(), 65537u);
    EXPECT_EQ(requests[0].bytes[0], 0x01);
    EXPECT_EQ(Bytes(requests[0].bytes.begin() + 1, requests[0].bytes.end()), big);
    // Refusing to send leaves the handle as it was.
    EXPECT_TRUE(WriteBytes({0x00}, &n));
}

TEST_F(BoardTest, BadArgumentsFailWithoutSending) {
    std::uint32_t n = UNTOUCHED;
    const std::uint8_t byte = 0;
    EXPECT_FALSE(Platform().Write(-1, &byte, 1, &n));
    EXPECT_EQ(n, 0u);
    // A null pointer is refused here because its length is not zero; null with length 0 is the
    // normal way to pass no input or no output.
    EXPECT_FALSE(Platform().Write(hBoard, nullptr, 1, &n));
    EXPECT_FALSE(Platform().Read(hBoard, nullptr, 1, &n));
    EXPECT_FALSE(Platform().Control(hBoard, 0x80002008, nullptr, 1, nullptr, 0, &n));
    EXPECT_FALSE(Platform().Control(hBoard, 0x80002008, nullptr, 0, nullptr, 2, &n));
    EXPECT_TRUE(service.Requests().empty());
}

// A well-formed failure is the board's answer: the call fails, the connection stays,
// and the status request that follows it is served on the same handle.
TEST_F(BoardTest, FailureRepliesFailTheCallButKeepTheHandle) {
    // Result 1 is a failure. The write reply still has its full six bytes with a count of 0, and
    // the other two end after the result byte; anything more would make them malformed.
    ReplyWith({{0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, {0x02, 0x01}, {0x03, 0x01}});
    std::uint32_t n = UNTOUCHED;
    EXPECT_FALSE(WriteBytes({0x11}, &n));
    EXPECT_EQ(n, 0u);
    std::uint8_t in[8];
    n = UNTOUCHED;
    EXPECT_FALSE(Platform().Read(hBoard, in, sizeof(in), &n));
    EXPECT_EQ(n, 0u);
    std::uint8_t status[2];
    EXPECT_FALSE(Platform().Control(hBoard, 0x80002008, nullptr, 0, status, 2, &n));
    // The queue is empty by now, so this fourth request gets the success reply, which shows that
    // the connection survived three failures.
    EXPECT_TRUE(WriteBytes({0x11}, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(service.Requests().size(), 4u);
}

// The digit is the number of bytes sent or asked for, the bound that the counts and data in the
// malformed replies are measured against.
enum class Call { Write4, Read4, Status2 };

struct MalformedCase {
    // Becomes the test's name, so it must be unique in the table and made of letters, digits or
    // underscores.
    const char* what;
    Call call;
    Bytes reply;
};

// Uses WithParamInterface because BoardTest already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class MalformedReplyTest : public BoardTest, public ::testing::WithParamInterface<MalformedCase> {};

// A reply the protocol does not allow fails the call, and the connection is shut down:
// the next call fails at once, and the board never sees another request.
TEST_P(MalformedReplyTest, FailsTheCallAndKillsTheHandle) {
    // Queues the bad reply alone. Later requests would be answered with success, so the failures
    // checked further down can only come from the client giving up the connection.
    ReplyWith({GetParam().reply});
    std::uint32_t n = UNTOUCHED;
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    // Starts as true so that a case which made no call would fail the test.
    bool bOk = true;
    switch (GetParam().call) {
        case Call::Write4:
            bOk = Platform().Write(hBoard, buffer, 4, &n);
            break;
        case Call::Read4:
            bOk = Platform().Read(hBoard, buffer, 4, &n);
            break;
        case Call::Status2:
            bOk = Platform().Control(hBoard, 0x80002008, nullptr, 0, buffer, 2, &n);
            break;
    }
    EXPECT_FALSE(bOk);
    EXPECT_EQ(n, 0u);
    ExpectConnectionShutDown();
    EXPECT_FALSE(WriteBytes({0x00}, &n));
    EXPECT_FALSE(Platform().Read(hBoard, buffer, 4, &n));
    EXPECT_EQ(service.Requests().size(), 1u);
}

// A result other than 0 or 1, a failure with a count or data, a wrong opcode and a wrong length
// are all refused. WriteCountAboveSent claims 5 of 4 bytes. WriteHugeCount is 0x80000004, which
// would be negative, and so below 4, if compared as a signed number.
INSTANTIATE_TEST_SUITE_P(
    Replies, MalformedReplyTest,
    ::testing::Values(
        MalformedCase{"WriteWrongOpcode", Call::Write4, {0x02, 0x00, 0x04, 0x00, 0x00, 0x00}},
        MalformedCase{"WriteTooShort", Call::Write4, {0x01, 0x00, 0x04, 0x00, 0x00}},
        MalformedCase{"WriteTooLong", Call::Write4, {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}},
        MalformedCase{"WriteResultTwo", Call::Write4, {0x01, 0x02, 0x04, 0x00, 0x00, 0x00}},
        MalformedCase{"WriteCountAboveSent", Call::Write4, {0x01, 0x00, 0x05, 0x00, 0x00, 0x00}},
        MalformedCase{"WriteHugeCount", Call::Write4, {0x01, 0x00, 0x04, 0x00, 0x00, 0x80}},
        MalformedCase{"WriteFailureWithCount", Call::Write4, {0x01, 0x01, 0x04, 0x00, 0x00, 0x00}},
        MalformedCase{"WriteEmptyMessage", Call::Write4, {}},
        MalformedCase{"ReadWrongOpcode", Call::Read4, {0x01, 0x00}},
        MalformedCase{"ReadTooShort", Call::Read4, {0x02}},
        MalformedCase{"ReadAboveAsked", Call::Read4, {0x02, 0x00, 1, 2, 3, 4, 5}},
        MalformedCase{"ReadResultTwo", Call::Read4, {0x02, 0x02}},
        MalformedCase{"ReadFailureWithData", Call::Read4, {0x02, 0x01, 0xaa}},
        MalformedCase{"StatusWrongOpcode", Call::Status2, {0x02, 0x00, 0x05}},
        MalformedCase{"StatusTooShort", Call::Status2, {0x03}},
        MalformedCase{"StatusAboveAsked", Call::Status2, {0x03, 0x00, 1, 2, 3}},
        MalformedCase{"StatusResultFive", Call::Status2, {0x03, 0x05}},
        MalformedCase{"StatusFailureWithData", Call::Status2, {0x03, 0x01, 0x07}}),
    [](const ::testing::TestParamInfo<MalformedCase>& p) { return p.param.what; });

TEST_F(BoardTest, ABoardThatHangsUpMidCallFailsItAndEveryLaterCall) {
    // The request is recorded before the fake hangs up, so it counts as one; the write and read
    // that follow add none.
    service.SetHandler([](const Request&) { return CloseConnection(); });
    std::uint32_t n = UNTOUCHED;
    EXPECT_FALSE(WriteBytes({0x11, 0x50}, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteBytes({0x11, 0x50}, &n));
    std::uint8_t in[4];
    EXPECT_FALSE(Platform().Read(hBoard, in, sizeof(in), &n));
    EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(BoardTest, AServiceGoneBetweenCallsFailsTheNextOne) {
    std::uint32_t n = UNTOUCHED;
    // Shows that the handle worked before the stop, so the failures after it come from the lost
    // service.
    ASSERT_TRUE(WriteBytes({0x01}, &n));
    service.Stop();
    EXPECT_FALSE(WriteBytes({0x01}, &n));
    std::uint8_t in[4];
    EXPECT_FALSE(Platform().Read(hBoard, in, sizeof(in), &n));
    // With no input and no output there is no argument to refuse, so this failure must come from
    // the connection.
    EXPECT_FALSE(Platform().Control(hBoard, 0x80002004, nullptr, 0, nullptr, 0, &n));
}

// Set in the signal handler on the test's thread and polled by the service's handler on another,
// hence atomic.
std::atomic<bool> g_bSignalled{false};
void OnSignal(int) { g_bSignalled = true; }

// A signal that lands while the call waits for its reply does not end the call.
TEST_F(BoardTest, ASignalDuringTheWaitIsRetried) {
    struct sigaction action {};
    action.sa_handler = OnSignal;  // no SA_RESTART: the wait sees EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    g_bSignalled = false;
    // Taken here because pthread_self inside the handler would name the thread that runs the
    // handler, not the one waiting in Read.
    const pthread_t caller = pthread_self();
    service.SetHandler([caller](const Request&) {
        pthread_kill(caller, SIGUSR1);
        // Holds the reply back until the signal has been handled, so that the reply cannot end the
        // wait first. The loop gives up after 60000 sleeps of one millisecond.
        for (int i = 0; i < 60000 && !g_bSignalled; ++i) {
            const timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
        }
        return Reply({0x02, 0x00, 0x42});
    });
    std::uint8_t in[4] = {};
    std::uint32_t n = UNTOUCHED;
    EXPECT_TRUE(Platform().Read(hBoard, in, sizeof(in), &n));
    // Without this check the test would also pass if the signal had never arrived.
    EXPECT_TRUE(g_bSignalled);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(in[0], 0x42);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(BoardOpenTest, OnlyAbstractPathsOfAListeningBoardOpen) {
    // 101 characters with the '@', one more than the longest path that discovery accepts.
    const std::string longPath = "@" + std::string(100, 'x');
    // The cast gives the null entry the same type as the others; a bare nullptr would keep the
    // list's element type from being deduced.
    for (const char* path : {static_cast<const char*>(nullptr), "", "board", "/tmp/board", "@",
                             "@usbbridge-e2e/nobody-listens-here", longPath.c_str()}) {
        SCOPED_TRACE(path ? path : "(null)");
        EXPECT_EQ(Platform().OpenDevice(path), -1);
    }
}

TEST(TickCountTest, FollowsTheMonotonicClockInMilliseconds) {
    const std::uint32_t before = Platform().TickCount();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Multiplied in 64 bits, then cut to 32, so the value wraps at the same point as a 32-bit
    // millisecond counter.
    const auto clockMs =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000000);
    const std::uint32_t after = Platform().TickCount();
    // Unsigned differences, so the test holds across the wrap as well.
    EXPECT_LE(clockMs - before, after - before);
    // With before 0xfffffffe, clock 1 and after 2, the differences are 3 and 1, both within 4. A
    // clock reading outside the interval would give a huge unsigned difference and fail.
    EXPECT_LE(after - clockMs, after - before);
}

}  // namespace
}  // namespace usbbridge::e2e
