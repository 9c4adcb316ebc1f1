// Stopping and restarting the register commands: the halt flag at entry, the
// one-shot stop request at the start of each attempt, and a stop that another
// thread requests while a command retries a busy board.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "register_commands.h"

namespace usbbridge::testing {
namespace {

using Kind = FakePlatform::Kind;
using FakeCall = FakePlatform::Call;

class StopFlags : public ::testing::TestWithParam<std::size_t> {
protected:
    const RegisterCommandCase& command() const { return RegisterCommands()[GetParam()]; }
};

TEST_P(StopFlags, HaltRefusesAtEntryAndLeavesTheStopRequestAlone) {
    for (int nCancel : {0, 1}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        bridge.m_bHalted = 1;
        bridge.m_bCancelRequest = nCancel;
        bridge.m_byLastError = 0x5A;
        ExactBuffer buffer(10);

        EXPECT_EQ(command().Run(bridge, buffer.get(), 10, 0), -10);

        EXPECT_TRUE(fake.calls.empty());
        EXPECT_EQ(bridge.m_bCancelRequest.load(), nCancel);
        EXPECT_EQ(bridge.m_bHalted.load(), 1);
        EXPECT_EQ(bridge.m_byLastError, 0x5A);
    }
}

TEST_P(StopFlags, PendingStopRequestEndsTheFirstAttemptBeforeAnythingIsSent) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    bridge.m_bCancelRequest = 1;
    bridge.m_byLastError = 0x5A;
    ExactBuffer buffer(10);

    EXPECT_EQ(command().Run(bridge, buffer.get(), 10, 0), -10);

    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 0);
    EXPECT_EQ(bridge.m_bHalted.load(), 0);
    EXPECT_EQ(bridge.m_byLastError, 0x5A);
}

TEST_P(StopFlags, StopRequestedWhileRetryingEndsTheNextAttempt) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    int nRead = 0;
    fake.onRead = [&](const FakeCall&) {
        if (++nRead == 3) {
            bridge.m_bCancelRequest = 1;  // what _SetUSBPolling(110) stores, in its order
            bridge.m_bHalted = 1;
        }
        return Reply(8);
    };
    ExactBuffer buffer(10);

    EXPECT_EQ(command().Run(bridge, buffer.get(), 10, 0), -10);

    EXPECT_EQ(CountOf(fake, Kind::Write), 3u);
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 0);
    EXPECT_EQ(bridge.m_bHalted.load(), 1);
    EXPECT_EQ(bridge.m_byLastError, 8);  // from the last busy reply
}

TEST_P(StopFlags, StopRequestedAfterAChunkEndsTheCommandBeforeTheNextChunk) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    const std::uint16_t wLength = static_cast<std::uint16_t>(command().nChunk + 20);
    const Bytes source = Pattern(wLength);
    fake.onRead = [&](const FakeCall& call) {
        bridge.m_bCancelRequest = 1;
        return Reply(0, Slice(source, 0, call.nLength - 1));
    };
    ExactBuffer buffer(command().bRead ? Bytes(wLength, 0xEE) : source);

    EXPECT_EQ(command().Run(bridge, buffer.get(), wLength, 0), -10);

    EXPECT_EQ(CountOf(fake, Kind::Write), 1u);
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 0);
    EXPECT_EQ(bridge.m_byLastError, 0);
    if (command().bRead) {
        EXPECT_EQ(Slice(buffer.Contents(), 0, command().nChunk),
                  Slice(source, 0, command().nChunk));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, StopFlags, ::testing::Range<std::size_t>(0, 5),
                         [](const auto& param_info) {
                             return RegisterCommands()[param_info.param].name;
                         });

// Another thread stops a read that retries a board that stays busy. The other thread
// starts its call once the read is in its attempt loop and runs it while the read
// goes on retrying, so the thread sanitizer sees the two overlap; the read ends at
// whichever attempt first finds the stop request.
TEST(StopFromAnotherThread, StopsARetryingReadAndResumeLetsCommandsRunAgain) {
    FakePlatform fake;
    fake.bRecord = false;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    bridge.m_nRetryCount = INT_MAX;  // the stop, not the retry count, must end the read
    std::promise<void> retrying;
    std::future<void> retryingDone = retrying.get_future();
    long nReads = 0;
    bool bHangGuardHit = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    fake.onRead = [&](const FakeCall&) {
        if (++nReads == 3) retrying.set_value();
        if (nReads % 1024 == 0 && std::chrono::steady_clock::now() > deadline) {
            bHangGuardHit = true;
            return Reply(0x55);  // ends the read with a result the test rejects
        }
        return Reply(8);
    };
    std::int32_t nStopResult = 0;
    std::thread stopper([&] {
        retryingDone.wait();
        nStopResult = bridge.SetUSBPolling(110, 0);
    });
    ExactBuffer buffer(100);

    const std::int32_t nResult = bridge.DebugRead(0x4A, 0x10, buffer.get(), 100, 400, 1, 0);
    if (nReads < 3) retrying.set_value();  // the read ended early: let the other thread finish
    stopper.join();

    ASSERT_FALSE(bHangGuardHit);
    EXPECT_EQ(nResult, -10);
    EXPECT_EQ(nStopResult, 1);
    EXPECT_GE(nReads, 3);
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 0);
    EXPECT_EQ(bridge.m_bHalted.load(), 1);

    // Halted: refused at entry, nothing sent.
    fake.bRecord = true;
    fake.onRead = nullptr;
    EXPECT_EQ(bridge.DebugRead(0x4A, 0x10, buffer.get(), 100, 400, 1, 0), -10);
    EXPECT_TRUE(fake.calls.empty());

    // Resumed from another thread too: the next read runs.
    std::thread resumer([&] { nStopResult = bridge.SetUSBPolling(111, 0); });
    resumer.join();
    EXPECT_EQ(nStopResult, 1);
    const Bytes source = Pattern(100);
    AnswerInFull(fake, source);
    EXPECT_EQ(bridge.DebugRead(0x4A, 0x10, buffer.get(), 100, 400, 1, 0), 100);
    EXPECT_EQ(buffer.Contents(), source);
}

// The stop through the settings call: new commands are refused and the request stays
// pending for a command already running; the ISP line and the settings frames still
// go out; resume lets the commands run again.
TEST(StopThroughSettings, HaltsRegisterCommandsOnlyUntilResumed) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    ASSERT_EQ(bridge.SetUSBPolling(110, 0), 1);
    EXPECT_TRUE(fake.calls.empty());

    for (const RegisterCommandCase& command : RegisterCommands()) {
        ExactBuffer buffer(10);
        EXPECT_EQ(command.Run(bridge, buffer.get(), 10, 0), -10) << command.name;
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 1);  // still pending: no attempt began
    EXPECT_EQ(bridge.m_bHalted.load(), 1);

    const ExactBuffer line(Pattern(258));
    EXPECT_EQ(bridge.ISPWriteLine(0x4A, 0x10, 1, line.get(), 0), 258);
    EXPECT_EQ(bridge.SetUSBSpeedMode(1, 0), 1);
    EXPECT_EQ(fake.Writes().size(), 2u);
    EXPECT_EQ(fake.Writes()[1], (Bytes{0x18, 0x01}));

    ASSERT_EQ(bridge.SetUSBPolling(111, 0), 1);
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 0);
    EXPECT_EQ(bridge.m_bHalted.load(), 0);
    AnswerInFull(fake);
    for (const RegisterCommandCase& command : RegisterCommands()) {
        ExactBuffer buffer(10);
        EXPECT_EQ(command.Run(bridge, buffer.get(), 10, 0), 10) << command.name;
    }
}

}  // namespace
}  // namespace usbbridge::testing
