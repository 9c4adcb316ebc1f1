// Raw transfers: the result of every driver answer, the status probe after a failed
// or short transfer, the busy flag, and what reaches the log writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "library/bridge.h"

namespace usbbridge::testing {
namespace {

using Answer = FakePlatform::Answer;
using Kind = FakePlatform::Kind;
using Bytes = FakePlatform::Bytes;

constexpr const char* kLog = "raw.log";
constexpr const char* kHeader = "Index    Com. Delta Time Type Slave SubAddress Data";
constexpr std::int32_t kSlot = 3;
constexpr BridgeHandle kHandle = 77;
// Differs from every status the probes in this file answer with, so finding 9 after a call means
// the field was not written.
constexpr std::int32_t kEarlierIRPStatus = 9;

// A register write frame of 10 bytes: opcode, slave, sub-address, five header bytes
// and the two data bytes 0x01 0xab.
constexpr std::uint8_t kWriteFrame[10] = {0x12, 0x50, 0x10, 0x00, 0x02,
                                          0x00, 0x00, 0x00, 0x01, 0xab};
// Its record, with the requested length and an elapsed time of 0.
const std::string kWriteRecord =
    std::string(kHeader) + "\r\n0        USB  0          W    0x50  0x10       0x01 0xab ";

// Opens one slot and switches the log on for each test, so a test that expects no log entry finds
// none because of the transfer's outcome and not because logging was off.
class RawTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        bridge.m_hDevice[kSlot] = kHandle;
        bridge.SetLog(1, kLog);
    }
    // Tells a log that was never written, which gives no value, from one with contents. Switching
    // the log on does not create the file by itself, so no value means that no record was made.
    std::optional<std::string> Log() const {
        auto it = fake.files.find(kLog);
        if (it == fake.files.end()) return std::nullopt;
        return it->second;
    }

    // The order of these two members matters: the bridge is built on the fake platform, so the
    // fake must be constructed first and destroyed last.
    FakePlatform fake;
    CUSBBridge bridge{fake};
};

// One driver answer and everything the caller can see afterwards: the result, the recorded status,
// whether a probe was made and whether a record was written.
struct TransferCase {
    const char* pszName;
    bool bSend;
    Answer transfer;
    std::optional<Answer> status;  // the probe's answer; none: no probe is made
    bool bHalted;
    std::int32_t nExpected;
    std::int32_t nIRPStatus;  // after the call; it is 9 before
    bool bLogged;
};
// Makes GoogleTest print the case name instead of the bytes of the struct.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.pszName; }

class TransferOutcome : public RawTransfer, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferOutcome, ResultProbeStatusAndLog) {
    const TransferCase& c = GetParam();
    bridge.m_nIRPStatus = kEarlierIRPStatus;
    bridge.m_bHalted = c.bHalted ? 1 : 0;
    (c.bSend ? fake.writeAnswers : fake.readAnswers).push_back(c.transfer);
    if (c.status) fake.controlAnswers.push_back(*c.status);
    // Filled with 0xee so that bytes the driver did not deliver can be told from delivered ones in
    // the log record.
    std::uint8_t buffer[4] = {0xee, 0xee, 0xee, 0xee};

    const std::int32_t nResult =
        c.bSend ? bridge.SendData(kWriteFrame, 10, kSlot) : bridge.ReceiveData(buffer, 4, kSlot);

    EXPECT_EQ(nResult, c.nExpected);
    EXPECT_EQ(bridge.m_nIRPStatus, c.nIRPStatus);
    // The flag must be free again after every outcome, failures included, or later transfers would
    // be turned away.
    EXPECT_EQ(bridge.m_bBusy.load(), 0);

    ASSERT_GE(fake.calls.size(), 1u);
    const FakePlatform::Call& transfer = fake.calls[0];
    EXPECT_EQ(transfer.kind, c.bSend ? Kind::Write : Kind::Read);
    EXPECT_EQ(transfer.hDevice, kHandle);
    EXPECT_EQ(transfer.nLength, c.bSend ? 10u : 4u);
    if (c.bSend) {
        EXPECT_EQ(transfer.data, Bytes(kWriteFrame, kWriteFrame + 10));
    }
    if (c.status) {
        // Exactly two calls: the probe comes after the transfer, goes to the same handle, and is
        // not repeated even when it fails.
        ASSERT_EQ(fake.calls.size(), 2u) << "one status request after the transfer";
        const FakePlatform::Call& probe = fake.calls[1];
        EXPECT_EQ(probe.kind, Kind::Control);
        EXPECT_EQ(probe.dwCode, 0x80002008u);
        EXPECT_EQ(probe.hDevice, kHandle);
        EXPECT_EQ(probe.nLength, 2u) << "a 2-byte reply buffer";
        EXPECT_TRUE(probe.data.empty()) << "no input";
    } else {
        EXPECT_EQ(fake.calls.size(), 1u) << "no status request";
    }

    if (!c.bLogged) {
        EXPECT_EQ(Log(), std::nullopt) << "nothing logged";
    } else if (c.bSend) {
        EXPECT_EQ(Log(), kWriteRecord);
    } else {
        // A reply record shows bytes 1 to 3 of the caller's buffer: the requested
        // length, also where the driver filled fewer.
        std::string expected = kHeader;
        char hex[8];
        // The expected text is made from the buffer as it stands after the call, so it holds for
        // full, short and empty reads alike. Byte 0 has no place in the record, so the loop starts
        // at 1.
        for (int i = 1; i < 4; ++i) {
            std::snprintf(hex, sizeof hex, "0x%02x ", buffer[i]);
            expected += hex;
        }
        EXPECT_EQ(Log(), expected);
    }
}

// Builds a successful answer. Giving a count separately lets the driver claim a number of bytes
// other than the data it delivers.
Answer Reply(Bytes data, std::optional<std::uint32_t> count = std::nullopt) {
    return {true, std::move(data), count};
}

// A full transfer clears the status and makes no probe. A failed one gives -1 and takes the status
// from the probe, keeping the old 9 if the probe fails or the bridge is halted. A short one clears
// the status first, so a failed probe leaves 0. It counts as failed only if the probe answers one
// byte equal to 1: the answer {1} turns 4 written bytes into -1, while {1, 0} leaves the result at
// 4 and the status at 1. A short transfer while halted gives -1 without a probe.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TransferOutcome,
    ::testing::Values(
        TransferCase{"FullWrite", true, FakePlatform::Ok(), {}, false, 10, 0, true},
        TransferCase{"FailedWriteProbeAnswers5", true, FakePlatform::Fail(), Reply({5, 0}), false,
                     -1, 5, false},
        TransferCase{"FailedWriteProbeOneByte1", true, FakePlatform::Fail(), Reply({1}), false, -1,
                     1, false},
        TransferCase{"FailedWriteProbeFails", true, FakePlatform::Fail(), FakePlatform::Fail(),
                     false, -1, kEarlierIRPStatus, false},
        TransferCase{"FailedWriteWhileHalted",
                     true,
                     FakePlatform::Fail(),
                     {},
                     true,
                     -1,
                     kEarlierIRPStatus,
                     false},
        TransferCase{"ShortWriteFlaggedByOneByte1", true, FakePlatform::Count(4), Reply({1}), false,
                     -1, 1, false},
        TransferCase{"ShortWriteTwoByteStatusNotFlagged", true, FakePlatform::Count(4),
                     Reply({1, 0}), false, 4, 1, true},
        TransferCase{"ShortWriteOneByteOtherValue", true, FakePlatform::Count(4), Reply({2}), false,
                     4, 2, true},
        TransferCase{"ShortWriteProbeFails", true, FakePlatform::Count(4), FakePlatform::Fail(),
                     false, 4, 0, true},
        TransferCase{"ShortWriteWhileHalted", true, FakePlatform::Count(4), {}, true, -1, 0, false},
        TransferCase{"ZeroByteWriteNotFlagged", true, FakePlatform::Count(0), Reply({0, 0}), false,
                     0, 0, true},
        TransferCase{"FullRead", false, Reply({0x00, 0x3c, 0x05, 0x06}), {}, false, 4, 0, true},
        TransferCase{
            "FullReadWhileHalted", false, Reply({0x00, 0x3c, 0x05, 0x06}), {}, true, 4, 0, true},
        TransferCase{"FailedReadProbeAnswers5", false, FakePlatform::Fail(), Reply({5, 0}), false,
                     -1, 5, false},
        TransferCase{"FailedReadProbeFails", false, FakePlatform::Fail(), FakePlatform::Fail(),
                     false, -1, kEarlierIRPStatus, false},
        TransferCase{"ShortReadNotFlagged", false, Reply({0x00, 0x3c}), Reply({0, 0}), false, 2, 0,
                     true},
        TransferCase{"ShortReadFlagged", false, Reply({0x00, 0x3c}), Reply({1}), false, -1, 1,
                     false},
        TransferCase{"EmptyReadNotFlagged", false, Reply({}), Reply({0}), false, 0, 0, true},
        TransferCase{"EmptyReadFlagged", false, Reply({}), Reply({1}), false, -1, 1, false},
        TransferCase{"ShortReadWhileHalted", false, Reply({0x00}), {}, true, -1, 0, false}),
    [](const ::testing::TestParamInfo<TransferCase>& param) {
        return std::string(param.param.pszName);
    });

TEST_F(RawTransfer, CountAboveTheLengthAskedIsAFailedCall) {
    // A misbehaving driver may report more than it was asked to move; the caller
    // must never be told that more than its buffer holds was moved.
    fake.writeAnswers.push_back(FakePlatform::Count(11));
    // Four bytes are delivered, which fit the buffer, but 9 are claimed. The claim alone makes the
    // call fail, as 11 does for the 10-byte write.
    fake.readAnswers.push_back(Reply({0x00, 0x3c, 0x05, 0x06}, 9));
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(bridge.SendData(kWriteFrame, 10, kSlot), -1);
    EXPECT_EQ(bridge.ReceiveData(buffer, 4, kSlot), -1);
    EXPECT_EQ(bridge.m_bBusy.load(), 0);
    EXPECT_EQ(Log(), std::nullopt);
}

TEST_F(RawTransfer, ZeroLengthReturnsZeroWithoutLookingAtTheBusyFlag) {
    std::uint8_t buffer[1] = {0x12};
    // With the flag set, a transfer with bytes to move would give -2 or -1. A length of 0 gives 0
    // either way and leaves the flag as it found it.
    for (int bBusy : {0, 1}) {
        SCOPED_TRACE(bBusy);
        bridge.m_bBusy = bBusy;
        EXPECT_EQ(bridge.SendData(buffer, 0, kSlot), 0);
        EXPECT_EQ(bridge.ReceiveData(buffer, 0, kSlot), 0);
        EXPECT_EQ(bridge.m_bBusy.load(), bBusy);
    }
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(Log(), std::nullopt);
}

TEST_F(RawTransfer, BusyFlagTurnsAwayBothDirectionsAndStaysSet) {
    bridge.m_bBusy = 1;
    bridge.m_nIRPStatus = kEarlierIRPStatus;
    std::uint8_t buffer[4] = {};
    // Sending reports a busy bridge with its own value, -2, while receiving gives the same -1 as
    // for a failed read.
    EXPECT_EQ(bridge.SendData(kWriteFrame, 10, kSlot), -2);
    EXPECT_EQ(bridge.ReceiveData(buffer, 4, kSlot), -1);
    EXPECT_EQ(bridge.m_bBusy.load(), 1);
    // A refused call must not touch the status, which still belongs to an earlier transfer: the
    // busy test comes before the status is cleared.
    EXPECT_EQ(bridge.m_nIRPStatus, kEarlierIRPStatus);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(Log(), std::nullopt);
}

TEST_F(RawTransfer, CallInFlightOnOneBoardTurnsAwayCallsOnAnother) {
    bridge.m_hDevice[0] = 50;
    // The start value -9 is not a result of any of these calls, so a callback that never ran is
    // noticed.
    std::int32_t nBusyDuringWrite = -9, nNestedSend = -9, nNestedReceive = -9;
    std::int32_t nBusyDuringProbe = -9;
    std::uint8_t buffer[4] = {};
    // Calls the bridge again from inside the driver's write, which puts a second call in the
    // middle of the first without needing a thread. The nested calls name slot 0 and are refused
    // all the same, so the flag covers the whole bridge and not a single slot.
    fake.onWrite = [&](const FakePlatform::Call&) {
        nBusyDuringWrite = bridge.m_bBusy;
        nNestedSend = bridge.SendData(kWriteFrame, 10, 0);
        nNestedReceive = bridge.ReceiveData(buffer, 4, 0);
        return FakePlatform::Count(4);  // short, so that the probe runs too
    };
    // The flag has to stay set until the probe is done. If it were released after the write,
    // another transfer could slip in and the probe might report on the wrong one.
    fake.onControl = [&](const FakePlatform::Call&) {
        nBusyDuringProbe = bridge.m_bBusy;
        return Reply({0, 0});
    };

    EXPECT_EQ(bridge.SendData(kWriteFrame, 10, kSlot), 4);

    EXPECT_EQ(nBusyDuringWrite, 1);
    EXPECT_EQ(nNestedSend, -2);
    EXPECT_EQ(nNestedReceive, -1);
    EXPECT_EQ(nBusyDuringProbe, 1);
    EXPECT_EQ(bridge.m_bBusy.load(), 0);
    EXPECT_EQ(fake.CallsOf(Kind::Write).size(), 1u) << "the nested calls reached no driver";
    EXPECT_EQ(fake.CallsOf(Kind::Read).size(), 0u);
}

TEST_F(RawTransfer, ElapsedTimeIsAWrappingDifferenceOfTheTwoTicks) {
    struct Case {
        std::uint32_t dwStart, dwEnd;
        const char* pszShown;
    };
    // The second case passes the end of the 32-bit tick counter: 0x10 - 0xFFFFFFF0 is 0x20 modulo
    // 2^32, so 32 is shown. The last case has equal ticks at the highest value and gives 0.
    const Case cases[] = {
        {1000, 1016, "16         "},
        {0xFFFFFFF0u, 0x10, "32         "},
        {0xFFFFFFFFu, 0xFFFFFFFFu, "0          "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszShown);
        // Every case expects the header and record index 0, so each one starts with no file and
        // the log switched on afresh.
        fake.files.clear();
        bridge.SetLog(1, kLog);
        // The bridge takes one tick before the transfer and one after it, and the fake hands them
        // out in this order.
        fake.ticks = {c.dwStart, c.dwEnd};
        ASSERT_EQ(bridge.SendData(kWriteFrame, 10, kSlot), 10);
        EXPECT_EQ(Log(), std::string(kHeader) + "\r\n0        USB  " + c.pszShown +
                             "W    0x50  0x10       0x01 0xab ");
    }
}

TEST_F(RawTransfer, MovesTheCallersBytesOnTheSlotsOwnHandle) {
    bridge.m_hDevice[0] = 50;
    bridge.m_hDevice[7] = 57;
    fake.readAnswers.push_back(Reply({0x00, 0x11, 0x22}));
    // Two bytes longer than the read asks for. The last two must still be 0xee afterwards, which
    // shows that nothing is written past the requested length.
    std::uint8_t buffer[5] = {0xee, 0xee, 0xee, 0xee, 0xee};

    EXPECT_EQ(bridge.SendData(kWriteFrame, 10, 7), 10);
    EXPECT_EQ(bridge.ReceiveData(buffer, 3, 0), 3);

    ASSERT_EQ(fake.calls.size(), 2u);
    // Slots 7 and 0 have handles of their own, 57 and 50, so a transfer sent to the wrong board
    // would show here.
    EXPECT_EQ(fake.calls[0].hDevice, 57);
    EXPECT_EQ(fake.calls[0].data, Bytes(kWriteFrame, kWriteFrame + 10));
    EXPECT_EQ(fake.calls[1].hDevice, 50);
    EXPECT_EQ(fake.calls[1].nLength, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x00, 0x11, 0x22, 0xee, 0xee}));
}

TEST_F(RawTransfer, SuccessfulTransferClearsAnEarlierIrpStatus) {
    bridge.m_nIRPStatus = kEarlierIRPStatus;
    fake.writeAnswers.push_back(FakePlatform::Fail());
    fake.controlAnswers.push_back(Reply({5, 0}));
    ASSERT_EQ(bridge.SendData(kWriteFrame, 10, kSlot), -1);
    // Makes sure the failure really replaced 9 by 5, so that the 0 after the next, successful send
    // is a change and not a leftover.
    ASSERT_EQ(bridge.m_nIRPStatus, 5);
    EXPECT_EQ(bridge.SendData(kWriteFrame, 10, kSlot), 10);
    EXPECT_EQ(bridge.m_nIRPStatus, 0);
}

TEST_F(RawTransfer, BusyFlagAdmitsOneTransferAtATimeAcrossThreads) {
    // Testing and setting the flag is one step: two threads never both get through.
    // Four threads contend so that a split test and set shows within one run.
    bridge.SetLog(0, nullptr);
    // The four threads make 200000 attempts in all, and keeping a record of the calls would serve
    // no check in this test.
    fake.bRecord = false;
    std::atomic<int> nInFlight{0}, nMostInFlight{0};
    // Counts the threads that are inside the driver at the same moment and keeps the highest
    // number seen. With the flag working, that number never passes 1.
    fake.onWrite = [&](const FakePlatform::Call&) {
        const int n = ++nInFlight;
        int nMost = nMostInFlight.load();
        // Raises the maximum without a lock. When the exchange fails, nMost is reloaded with the
        // current value, so the loop ends as soon as this thread has stored n or another has
        // stored at least as much.
        while (n > nMost && !nMostInFlight.compare_exchange_weak(nMost, n)) {
        }
        // Gives up the processor while still counted as in flight, so that a second thread has a
        // better chance to show an overlap.
        std::this_thread::yield();
        --nInFlight;
        return FakePlatform::Ok();
    };
    constexpr int kThreads = 4, kPerThread = 50000;
    std::atomic<int> nDone{0}, nTurnedAway{0}, nOther{0};
    auto run = [&] {
        for (int i = 0; i < kPerThread; ++i) {
            const std::int32_t n = bridge.SendData(kWriteFrame, 10, kSlot);
            // Only a full send or the busy refusal is allowed here. Any other result, such as -1,
            // is counted apart and fails the test.
            if (n == 10)
                ++nDone;
            else if (n == -2)
                ++nTurnedAway;
            else
                ++nOther;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(run);
    // All threads must have ended before the counters are compared, and before the locals that
    // they use by reference go out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(nMostInFlight.load(), 1);
    EXPECT_EQ(nOther.load(), 0);
    // How the attempts divide between sent and refused depends on scheduling, so only the sum is
    // fixed: 4 * 50000 = 200000.
    EXPECT_EQ(nDone.load() + nTurnedAway.load(), kThreads * kPerThread);
    EXPECT_EQ(bridge.m_bBusy.load(), 0);
}

}  // namespace
}  // namespace usbbridge::testing
