// The results of the five register commands: every way an attempt can end, the value
// each leaves in m_byLastError, the status a later command finds after a failed
// receive, and the busy retry.
#include <gtest/gtest.h>

#include "register_commands.h"

namespace usbbridge::testing {
namespace {

using Kind = FakePlatform::Kind;
using FakeCall = FakePlatform::Call;

// Drives the five register commands against scripted replies and compares the return value,
// m_byLastError, the frames sent and the caller's buffer. CommandResults crosses each row of kRows
// with each entry of RegisterCommands(), so the position of a command in that list also selects
// its expected outcome. Rows may run an earlier command first, because the bridge keeps status
// bytes from one call to the next. The later tests install hooks that change the bridge in the
// middle of a transfer, which shows whether a setting is read again or was read once at the start.
constexpr int kUnchanged = 1000;       // m_byLastError keeps the value it had before the call
constexpr std::uint16_t kLength = 10;  // one chunk for every command

// A failure normally gives the negated status and the status itself, as in {-7, 7}. The pair {-20,
// kUnchanged} is the exception: the command returns -20 without storing it. nLastError is an int
// because kUnchanged does not fit in a byte.
struct Outcome {
    std::int32_t nResult;
    int nLastError;
};

// One way an attempt can go, prepared on a bridge whose slot 0 is open and whose
// retry count is 4; the five outcomes follow the order of RegisterCommands():
// 0x11, 0x16, 0x24, 0x12, 0x23.
struct ResultRow {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get all
    // they need through the parameters.
    void (*prepare)(FakePlatform&, CUSBBridge&, const RegisterCommandCase&);
    // Since kLength fits in one chunk, this is the number of attempts, and 0 means the send was
    // refused before it reached the driver.
    std::size_t nFrames;
    Outcome expect[5];
};

// Runs the command once before the call under test, so that its outcome is what the
// call under test finds in the bridge; then forgets the calls it made.
void RunEarlierCommand(FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase& command,
                       FakePlatform::Answer statusReply, std::int32_t nExpected) {
    // A buffer of its own keeps the earlier command away from the one the test checks later.
    ExactBuffer buffer(kLength);
    fake.readAnswers = {std::move(statusReply)};
    ASSERT_EQ(command.Run(bridge, buffer.get(), kLength, 0), nExpected);
    // Answers the earlier command did not use would otherwise be taken by the call under test, and
    // its recorded frames would be added to nFrames.
    fake.readAnswers.clear();
    fake.controlAnswers.clear();
    fake.calls.clear();
}

// The status is a template argument because a table entry cannot capture it; each value yields a
// separate function that fits the prepare pointer.
template <std::uint8_t S>
void BoardStatus(FakePlatform& fake, CUSBBridge&, const RegisterCommandCase&) {
    fake.readAnswers = {Reply(S)};
}

const ResultRow kRows[] = {
    {"AllAccepted",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase&) {
         AnswerInFull(fake, Pattern(kLength));
         // A recognisable old value: success has to overwrite it with 0, not merely leave it
         // alone.
         bridge.m_byLastError = 0x5A;
     },
     1,
     {{10, 0}, {10, 0}, {10, 0}, {10, 0}, {10, 0}}},
    {"FailedSendWithFlaggedIrp",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase&) {
         // DebugRead and DebugWrite, the two with bConsultsIRP, turn the driver's flagged status
         // into -20 and leave 0x5A in place. The other three ignore it and report a plain failed
         // send, -1 with 1.
         fake.writeAnswers = {FakePlatform::Fail()};
         fake.controlAnswers = {FakePlatform::Data({5, 0})};
         bridge.m_byLastError = 0x5A;
     },
     1,
     {{-20, kUnchanged}, {-1, 1}, {-1, 1}, {-20, kUnchanged}, {-1, 1}}},
    {"ShortSendWithIrpStatus",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase&) {
         // The driver reports success but only 3 bytes moved, which is less than any header, so
         // the outcomes equal those of a failed write.
         fake.writeAnswers = {FakePlatform::Count(3)};
         fake.controlAnswers = {FakePlatform::Data({6, 0})};
         bridge.m_byLastError = 0x5A;
     },
     1,
     {{-20, kUnchanged}, {-1, 1}, {-1, 1}, {-20, kUnchanged}, {-1, 1}}},
    {"SendRefusedWhileIrpStatusIsKept",
     [](FakePlatform&, CUSBBridge& bridge, const RegisterCommandCase&) {
         // The busy flag makes the send refuse before any write, so no frame appears. The status 9
         // set by hand survives and still leads the two consulting commands to -20.
         bridge.m_bBusy = 1;
         bridge.m_nIRPStatus = 9;
         bridge.m_byLastError = 0x5A;
     },
     0,
     {{-20, kUnchanged}, {-1, 1}, {-1, 1}, {-20, kUnchanged}, {-1, 1}}},
    {"FailedSendWithoutIrpStatus",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase&) {
         // With no control answer scripted, the fake's default succeeds with no output. No status
         // is flagged, so the consulting commands fall back to -1 like the rest.
         fake.writeAnswers = {FakePlatform::Fail()};
         bridge.m_byLastError = 0x5A;
     },
     1,
     {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}},
    {"ShortSendWithoutIrpStatus",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase&) {
         fake.writeAnswers = {FakePlatform::Count(3)};
         bridge.m_byLastError = 0x5A;
     },
     1,
     {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}},
    {"EmptyReplyWithStatusZeroLeftOver",
     [](FakePlatform&, CUSBBridge&, const RegisterCommandCase&) {},
     1,
     {{-7, 7}, {-7, 7}, {-7, 7}, {-7, 7}, {-7, 7}}},
    {"FailedReceiveWithFlaggedIrp",
     [](FakePlatform& fake, CUSBBridge&, const RegisterCommandCase&) {
         // Here DebugRead stores the 20 it returns, while DebugWrite returns -20 and stores
         // nothing. The other three find a leftover status of 0 and report 7.
         fake.readAnswers = {FakePlatform::Fail()};
         fake.controlAnswers = {FakePlatform::Data({5, 0})};
     },
     1,
     {{-20, 20}, {-7, 7}, {-7, 7}, {-20, kUnchanged}, {-7, 7}}},
    {"ShortReplyFlaggedByTheDriver",
     [](FakePlatform& fake, CUSBBridge&, const RegisterCommandCase& command) {
         // A read asks for 11 bytes and gets 3. A write asks for a single status byte, so only an
         // empty reply can be short for it.
         fake.readAnswers = {command.bRead ? Reply(0, {1, 2}) : FakePlatform::Data({})};
         fake.controlAnswers = {FakePlatform::Data({1})};
     },
     1,
     {{-20, 20}, {-7, 7}, {-7, 7}, {-20, kUnchanged}, {-7, 7}}},
    {"FailedReceiveWithoutIrpStatus",
     [](FakePlatform& fake, CUSBBridge&, const RegisterCommandCase&) {
         // Without a flagged status the consulting commands report 1, but the others still report
         // 7.
         fake.readAnswers = {FakePlatform::Fail()};
     },
     1,
     {{-1, 1}, {-7, 7}, {-7, 7}, {-1, 1}, {-7, 7}}},
    {"BusyWithRetryOff",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase&) {
         // The retry tests bit 0x02 alone, so setting all the other bits still gives a single
         // attempt.
         bridge.m_byPollingMode = 0xFD;  // every bit but 0x02
         fake.readAnswers = {Reply(8)};
     },
     1,
     {{-8, 8}, {-8, 8}, {-8, 8}, {-8, 8}, {-8, 8}}},
    {"BusyAtEveryAttempt",
     [](FakePlatform& fake, CUSBBridge&, const RegisterCommandCase&) {
         // A hook answers however many attempts are made; a queue would run dry and change the
         // reply. The retry count of 4 includes the first attempt, hence 4 frames.
         fake.onRead = [](const FakeCall&) { return Reply(8); };
     },
     4,
     {{-8, 8}, {-8, 8}, {-8, 8}, {-8, 8}, {-8, 8}}},
    {"BoardStatus1", BoardStatus<1>, 1, {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}},
    {"BoardStatus7", BoardStatus<7>, 1, {{-7, 7}, {-7, 7}, {-7, 7}, {-7, 7}, {-7, 7}}},
    {"BoardStatus10", BoardStatus<10>, 1, {{-10, 10}, {-10, 10}, {-10, 10}, {-10, 10}, {-10, 10}}},
    {"BoardStatus20", BoardStatus<20>, 1, {{-20, 20}, {-20, 20}, {-20, 20}, {-20, 20}, {-20, 20}}},
    {"BoardStatus51", BoardStatus<51>, 1, {{-51, 51}, {-51, 51}, {-51, 51}, {-51, 51}, {-51, 51}}},
    {"BoardStatus255",
     BoardStatus<255>,
     1,
     {{-255, 255}, {-255, 255}, {-255, 255}, {-255, 255}, {-255, 255}}},
    {"FailedReceiveAfterABusyReplyIsBusy",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase& command) {
         // With the retry off, the earlier command ends after one busy reply and leaves status 8
         // behind.
         bridge.m_byPollingMode = 0;
         RunEarlierCommand(fake, bridge, command, Reply(8), -8);
         bridge.m_byPollingMode = 2;
         // Replaces the count of 4 set by the test body, so three failed receives, each read as
         // busy through the leftover 8, give 3 frames.
         bridge.m_nRetryCount = 3;
         fake.onRead = [](const FakeCall&) { return FakePlatform::Fail(); };
     },
     3,
     {{-8, 8}, {-8, 8}, {-8, 8}, {-8, 8}, {-8, 8}}},
    {"FailedReceiveAfterABoardFailureRepeatsIt",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase& command) {
         RunEarlierCommand(fake, bridge, command, Reply(0x33), -0x33);
         // A read must repeat 0x33 from the reply buffer, so its m_byLastError gets another value
         // to prove that the status does not come from there. For a write the field is the source
         // and has to hold 0x33.
         bridge.m_byLastError = 0x5A;
         if (!command.bRead) bridge.m_byLastError = 0x33;  // a write's status lives there
         fake.readAnswers = {FakePlatform::Fail()};
     },
     1,
     {{-0x33, 0x33}, {-0x33, 0x33}, {-0x33, 0x33}, {-0x33, 0x33}, {-0x33, 0x33}}},
    {"FailedReceiveAfterAnAcceptedReply",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase& command) {
         AnswerInFull(fake);
         ExactBuffer buffer(kLength);
         ASSERT_EQ(command.Run(bridge, buffer.get(), kLength, 0), kLength);
         // A hook takes precedence over the queue; if it stayed, the failed receive scripted below
         // would never be delivered.
         fake.onRead = nullptr;
         fake.calls.clear();
         fake.readAnswers = {FakePlatform::Fail()};
         fake.controlAnswers = {FakePlatform::Data({5, 0})};
     },
     1,
     {{-20, 20}, {-7, 7}, {-7, 7}, {-20, kUnchanged}, {-7, 7}}},
    {"FailedReceiveAfterACommandThatGotNoReply",
     [](FakePlatform& fake, CUSBBridge& bridge, const RegisterCommandCase& command) {
         // The earlier command leaves 7 in m_byLastError but no new status in the reply buffer.
         // DebugWrite therefore repeats 7, while DebugRead still finds 0 there and reports 1, as
         // on a fresh bridge.
         RunEarlierCommand(fake, bridge, command, FakePlatform::Data({}), -7);
         fake.readAnswers = {FakePlatform::Fail()};
     },
     1,
     {{-1, 1}, {-7, 7}, {-7, 7}, {-7, 7}, {-7, 7}}},
};

// The first index selects a row of kRows, the second a command and with it the column of expected
// outcomes.
class CommandResults : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(CommandResults, ResultAndLastErrorFollowTheTable) {
    const ResultRow& row = kRows[std::get<0>(GetParam())];
    const std::size_t nCommand = std::get<1>(GetParam());
    const RegisterCommandCase& command = RegisterCommands()[nCommand];
    const Outcome expect = row.expect[nCommand];

    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    // Set before prepare, so that a row can put its own count in place.
    bridge.m_nRetryCount = 4;
    row.prepare(fake, bridge, command);
    // A failed ASSERT inside prepare returns only from that function, so the test has to stop here
    // itself.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Read after prepare, because many rows put their own value there first.
    const std::uint8_t byBefore = bridge.m_byLastError;
    const Bytes data = Pattern(kLength, 77);
    // The 0xEE fill makes any byte written by a failed read visible; a write command gets the data
    // it should send.
    ExactBuffer buffer(command.bRead ? Bytes(kLength, 0xEE) : data);

    EXPECT_EQ(command.Run(bridge, buffer.get(), kLength, 0), expect.nResult);

    // kUnchanged is 1000, beyond any byte value, so it cannot be confused with a real status.
    EXPECT_EQ(bridge.m_byLastError, expect.nLastError == kUnchanged ? byBefore : expect.nLastError);
    const auto writes = fake.Writes();
    EXPECT_EQ(writes.size(), row.nFrames);
    const Bytes frame = Concat(command.Header(kLength), command.bRead ? Bytes{} : data);
    // Holds for repeated attempts too: each retry sends the same header and, for writes, the same
    // data.
    for (const Bytes& w : writes) EXPECT_EQ(w, frame);
    if (command.bRead && expect.nResult < 0) {
        // A failed read delivers nothing, not even the two data bytes that came with the short
        // reply.
        EXPECT_EQ(buffer.Contents(), Bytes(kLength, 0xEE));
    }
    if (!command.bRead) {
        EXPECT_EQ(buffer.Contents(), data);
    }
}

// The row range follows the size of the table, but the 5 is fixed and has to match both
// RegisterCommands() and the expect array.
INSTANTIATE_TEST_SUITE_P(EveryRowEveryCommand, CommandResults,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kRows)),
                                            ::testing::Range<std::size_t>(0, 5)),
                         [](const auto& param_info) {
                             return std::string(kRows[std::get<0>(param_info.param)].name) + "_" +
                                    RegisterCommands()[std::get<1>(param_info.param)].name;
                         });

// A failed send with a flagged IRP also drops a stop request, in DebugWrite only.
class CommandsEach : public ::testing::TestWithParam<std::size_t> {
protected:
    const RegisterCommandCase& command() const { return RegisterCommands()[GetParam()]; }
};

std::string CommandName(const ::testing::TestParamInfo<std::size_t>& param_info) {
    return RegisterCommands()[param_info.param].name;
}

TEST_P(CommandsEach, FailedSendWithFlaggedIrpClearsAStopRequestOnlyInDebugWrite) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    // The stop request arrives while the frame is on its way, as from another thread.
    fake.onWrite = [&bridge](const FakeCall&) {
        // The request is raised inside the write, so the command is already under way when it
        // appears.
        bridge.m_bCancelRequest = 1;
        return FakePlatform::Fail();
    };
    fake.controlAnswers = {FakePlatform::Data({5, 0})};
    ExactBuffer buffer(kLength);

    const std::int32_t nResult = command().Run(bridge, buffer.get(), kLength, 0);

    EXPECT_EQ(nResult, command().bConsultsIRP ? -20 : -1);
    // DebugRead also returns -20 here but keeps the request, so the flag is not simply tied to
    // that result.
    EXPECT_EQ(bridge.m_bCancelRequest.load(), command().byOpcode == 0x12 ? 0 : 1);
    EXPECT_EQ(bridge.m_bHalted.load(), 0);
}

// Busy at attempts 1..N-1, accepted at attempt N: the chunk is done and the next
// chunk follows.
TEST_P(CommandsEach, BusyUntilTheLastAttemptThenTheNextChunkFollows) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 2);
    bridge.m_nRetryCount = 5;
    // One full chunk plus 3 bytes: for DebugRead 512 + 3 = 515, which takes two frames.
    const std::uint16_t wLength = static_cast<std::uint16_t>(command().nChunk + 3);
    const Bytes source = Pattern(wLength, 11);
    int nRead = 0;
    std::size_t nOffset = 0;
    fake.onRead = [&](const FakeCall& call) {
        // Busy replies have the full length asked for, so only their status byte tells them from
        // an accepted one.
        if (++nRead <= 4) return Reply(8, Bytes(call.nLength - 1, 0x99));
        // One byte of the receive is the status, the rest is data. For a write that leaves 0
        // bytes, so the offset never moves.
        Bytes data = Slice(source, nOffset, call.nLength - 1);
        nOffset += data.size();
        return Reply(0, data);
    };
    ExactBuffer buffer(command().bRead ? Bytes(wLength, 0xEE) : source);

    EXPECT_EQ(command().Run(bridge, buffer.get(), wLength, 2), wLength);

    const auto writes = fake.Writes();
    // Five attempts at the first chunk and one at the second.
    ASSERT_EQ(writes.size(), 6u);
    const auto n = static_cast<std::uint16_t>(command().nChunk);
    const Bytes first =
        Concat(command().Header(n), command().bRead ? Bytes{} : Slice(source, 0, n));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(writes[i], first) << "attempt " << i + 1;
    EXPECT_EQ(writes[5],
              Concat(command().Header(3), command().bRead ? Bytes{} : Slice(source, n, 3)));
    EXPECT_EQ(buffer.Contents(), source);
    EXPECT_EQ(bridge.m_byLastError, 0);
}

TEST_P(CommandsEach, DefaultSettingsRetryABusyChunkAThousandTimes) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    fake.onRead = [](const FakeCall&) { return Reply(8); };
    ExactBuffer buffer(kLength);

    EXPECT_EQ(command().Run(bridge, buffer.get(), kLength, 0), -8);

    // The count is the total number of attempts, not the retries after a first one.
    EXPECT_EQ(CountOf(fake, Kind::Write), 1000u);
    EXPECT_EQ(bridge.m_byLastError, 8);
}

// The retry count and the polling mode are read again at every comparison.
TEST_P(CommandsEach, RetryCountIsReadAfreshDuringTheAttemptLoop) {
    // In the first case the limit drops to 4 during attempt 2, so the loop goes on to 4 frames. In
    // the second it drops to 2 during attempt 5, already past it, so the loop ends there with 5.
    for (const auto& [nChangeAt, nNewCount, nFrames] :
         {std::tuple{2, 4, 4u}, std::tuple{5, 2, 5u}}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        int nRead = 0;
        // Structured bindings cannot be captured directly in C++17, so the lambda makes named
        // copies of them.
        fake.onRead = [&, nChangeAt = nChangeAt, nNewCount = nNewCount](const FakeCall&) {
            ++nRead;
            if (nRead == nChangeAt) bridge.m_nRetryCount = nNewCount;
            return nRead < 50 ? Reply(8) : Reply(0);  // ends a loop that misses the change
        };
        ExactBuffer buffer(kLength);

        EXPECT_EQ(command().Run(bridge, buffer.get(), kLength, 0), -8) << nChangeAt;
        EXPECT_EQ(CountOf(fake, Kind::Write), nFrames) << nChangeAt;
    }
}

TEST_P(CommandsEach, PollingModeIsReadAfreshDuringTheAttemptLoop) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    int nRead = 0;
    fake.onRead = [&](const FakeCall&) {
        // Mode 4 lacks bit 0x02, so the busy reply of the third attempt becomes the final result
        // although the default count allows 1000.
        if (++nRead == 3) bridge.m_byPollingMode = 4;
        return Reply(8);
    };
    ExactBuffer buffer(kLength);

    EXPECT_EQ(command().Run(bridge, buffer.get(), kLength, 0), -8);
    EXPECT_EQ(CountOf(fake, Kind::Write), 3u);
}

TEST_P(CommandsEach, RetriedFrameIsSentFromTheCommandBufferWithoutBeingRebuilt) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    int nRead = 0;
    fake.onRead = [&](const FakeCall&) {
        if (++nRead == 1) {
            // Byte 1 is the slave address in every header. Changing it between attempts shows
            // whether the second frame comes from the stored one or is built again.
            bridge.m_CommandBuffer[1] = 0xEE;
            return Reply(8);
        }
        // Sized for a read; the fake cuts it to the single byte a write asks for.
        return Reply(0, Bytes(kLength, 0));
    };
    ExactBuffer buffer(Pattern(kLength));

    EXPECT_EQ(command().Run(bridge, buffer.get(), kLength, 0), kLength);

    const auto writes = fake.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0][1], kSlave);
    // The expected second frame is the first with just that byte changed, so nothing else may
    // differ.
    Bytes second = writes[0];
    second[1] = 0xEE;
    EXPECT_EQ(writes[1], second);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandsEach, ::testing::Range<std::size_t>(0, 5),
                         CommandName);

class PollingModes : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(PollingModes, BusyIsRetriedOnlyWhenBit02IsSet) {
    const RegisterCommandCase& command = RegisterCommands()[std::get<0>(GetParam())];
    const int nMode = std::get<1>(GetParam());
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    bridge.m_byPollingMode = static_cast<std::uint8_t>(nMode);
    bridge.m_nRetryCount = 3;
    fake.onRead = [](const FakeCall&) { return Reply(8); };
    ExactBuffer buffer(kLength);

    EXPECT_EQ(command.Run(bridge, buffer.get(), kLength, 0), -8);

    // In the range 0 to 9, modes 2, 3, 6 and 7 have the bit and make three attempts; the others
    // make one.
    EXPECT_EQ(CountOf(fake, Kind::Write), (nMode & 0x02) ? 3u : 1u);
    EXPECT_EQ(bridge.m_byLastError, 8);
}

INSTANTIATE_TEST_SUITE_P(ModesZeroToNine, PollingModes,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 5),
                                            ::testing::Range(0, 10)),
                         [](const auto& param_info) {
                             return std::string(
                                        RegisterCommands()[std::get<0>(param_info.param)].name) +
                                    "_mode" + std::to_string(std::get<1>(param_info.param));
                         });

// A failed receive tests whatever byte 0 of the reply buffer last received, also
// when an ISP line frame or a drain put it there.
TEST(LeftoverStatus, IspLineOpcodeIsReadAsStatus20ByEveryRead) {
    for (std::uint8_t opcode : {0x11, 0x16, 0x24}) {
        const RegisterCommandCase& command = Command(opcode);
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        const ExactBuffer line(Pattern(258));
        // The line write leaves 20 in byte 0 of the reply buffer. No flagged driver status is
        // scripted, so the -20 below can come only from that byte.
        ASSERT_EQ(bridge.ISPWriteLine(0x4A, 0x10, 1, line.get(), 0), 258);
        // Queued after the line write, so that only the command under test can take it.
        fake.readAnswers = {FakePlatform::Fail()};
        ExactBuffer buffer(kLength);

        EXPECT_EQ(command.Run(bridge, buffer.get(), kLength, 0), -20) << command.name;
        EXPECT_EQ(bridge.m_byLastError, 20) << command.name;
    }
}

TEST(LeftoverStatus, DrainedReplyStatusIsReadByAFailedReceive) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    // Status 0x33 plus 511 data bytes make the 512 that the drain reports.
    fake.readAnswers = {Reply(0x33, Bytes(511, 1)), FakePlatform::Fail()};
    ASSERT_EQ(bridge.ClearBuffer(0, 0), 512);
    ExactBuffer buffer(kLength);

    // The command gets no reply of its own, so it takes the drained 0x33 as its status and returns
    // -51.
    EXPECT_EQ(bridge.DebugReadWordSubAddr(0x4A, 0x12, 0x34, buffer.get(), kLength, 400, 1, 0),
              -0x33);
    EXPECT_EQ(bridge.m_byLastError, 0x33);
}

}  // namespace
}  // namespace usbbridge::testing
