// What the register commands do with bad arguments, and with a board that answers
// garbage.
#include <gtest/gtest.h>

#include <climits>

#include "register_commands.h"

namespace usbbridge::testing {
namespace {

using FakeCall = FakePlatform::Call;
using Answer = FakePlatform::Answer;

// Slot 0 is open and slot 3 free; a stop request is pending in every row, so that a
// call that gets past the guards shows by ending with -10 and dropping it.
struct GuardRow {
    const char* name;
    std::int32_t nIndex;
    bool bNullBuffer;
    std::uint16_t wLength;
    // Passed as wAux. A zero ends the call with result 0, but only once the slot and the buffer
    // have passed their checks.
    std::uint16_t wGate;
    bool bHalted;
    std::int32_t nResult;
};

// The rows fix the order of the guards: a bad slot or a null buffer gives -1, then a zero length
// or gate gives 0, and only then does a halted bridge give -10. So HaltedFreeSlot ends with -1 and
// ZeroLengthWhileHalted with 0; testing the halt flag first would break both.
const GuardRow kGuards[] = {
    {"SlotMinusOne", -1, false, 10, kAux, false, -1},
    {"SlotEight", 8, false, 10, kAux, false, -1},
    {"SlotIntMin", INT_MIN, false, 10, kAux, false, -1},
    {"SlotIntMax", INT_MAX, false, 10, kAux, false, -1},
    {"FreeSlot", 3, false, 10, kAux, false, -1},
    {"FreeSlotZeroLength", 3, false, 0, kAux, false, -1},
    {"NullBuffer", 0, true, 10, kAux, false, -1},
    {"NullBufferZeroLength", 0, true, 0, kAux, false, -1},
    {"NullBufferZeroGate", 0, true, 10, 0, false, -1},
    {"ZeroLength", 0, false, 0, kAux, false, 0},
    {"ZeroGate", 0, false, 10, 0, false, 0},
    {"ZeroLengthWhileHalted", 0, false, 0, kAux, true, 0},
    {"ZeroGateWhileHalted", 0, false, 10, 0, true, 0},
    {"Halted", 0, false, 10, kAux, true, -10},
    {"HaltedFreeSlot", 3, false, 10, kAux, true, -1},
    {"HaltedNullBuffer", 0, true, 10, kAux, true, -1},
};

class CommandGuards : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(CommandGuards, RefuseWithoutSendingOrChangingState) {
    const GuardRow& row = kGuards[std::get<0>(GetParam())];
    const RegisterCommandCase& command = RegisterCommands()[std::get<1>(GetParam())];
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    bridge.m_byLastError = 0x5A;
    bridge.m_bCancelRequest = 1;
    bridge.m_bHalted = row.bHalted ? 1 : 0;
    ExactBuffer buffer(16, 0xEE);

    EXPECT_EQ(command.Run(bridge, row.bNullBuffer ? nullptr : buffer.get(), row.wLength, row.nIndex,
                          row.wGate),
              row.nResult);

    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(bridge.m_byLastError, 0x5A);
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 1);
    EXPECT_EQ(bridge.m_bHalted.load(), row.bHalted ? 1 : 0);
    EXPECT_EQ(bridge.m_nIRPStatus, 0);
    EXPECT_EQ(bridge.m_bBusy.load(), 0);
    EXPECT_EQ(buffer.Contents(), Bytes(16, 0xEE));
}

// 16 rows times 5 commands give 80 tests. The 5 is written out here and in GarbageBoard, so a
// command added to RegisterCommands() is not run until both ranges grow.
INSTANTIATE_TEST_SUITE_P(EveryGuardEveryCommand, CommandGuards,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kGuards)),
                                            ::testing::Range<std::size_t>(0, 5)),
                         [](const auto& param_info) {
                             return std::string(kGuards[std::get<0>(param_info.param)].name) + "_" +
                                    RegisterCommands()[std::get<1>(param_info.param)].name;
                         });

// The 8-bit auxiliary value is the gate of DebugReadSuccessiveAddr; the others test
// all 16 bits of wAux, so 0x0100 passes them.
TEST(CommandGuards, OnlyTheSuccessiveReadIsStoppedByAZeroLowAuxiliaryByte) {
    for (const RegisterCommandCase& command : RegisterCommands()) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        AnswerInFull(fake);
        ExactBuffer buffer(4);
        const bool bEightBitGate = command.byOpcode == 0x16;

        // Cut to 8 bits, 0x0100 is 0, so the successive read returns 0 and sends nothing. The
        // other commands see a nonzero gate, move all 4 bytes and send one frame.
        EXPECT_EQ(command.Run(bridge, buffer.get(), 4, 0, 0x0100), bEightBitGate ? 0 : 4)
            << command.name;
        EXPECT_EQ(fake.Writes().size(), bEightBitGate ? 0u : 1u) << command.name;
    }
}

// A board that answers anything: any status byte, any reply length up to what was
// asked (0 and chunk + 1 included), failed and short transfers, any status probe.
// The caller's buffers are exactly as long as the call says, so that the address
// sanitizer catches any access beyond them.
class GarbageBoard : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GarbageBoard, StaysInsideItsBuffersAndReportsOnlyWhatArrived) {
    const RegisterCommandCase& command = RegisterCommands()[GetParam()];
    std::mt19937 gen(4711 + static_cast<std::uint32_t>(GetParam()));
    const auto below = [&gen](std::uint32_t n) { return n ? gen() % n : 0u; };
    FakePlatform fake;
    fake.bRecord = false;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 1);
    bridge.m_nRetryCount = 3;

    Bytes accepted;  // data of the replies whose status byte 0 arrived, in order
    fake.onWrite = [&](const FakeCall&) -> Answer {
        switch (below(12)) {
            case 0:
                return FakePlatform::Fail();
            case 1:
                return FakePlatform::Count(below(600));
            default:
                return FakePlatform::Ok();
        }
    };
    fake.onRead = [&](const FakeCall& call) -> Answer {
        if (below(14) == 0) return FakePlatform::Fail();
        const std::uint32_t asked = call.nLength;
        std::uint32_t n;
        switch (below(6)) {
            case 0:
                n = 0;
                break;
            case 1:
                n = 1;
                break;
            case 2:
                n = asked - 1;
                break;
            case 3:
                n = below(asked + 1);
                break;
            default:
                n = asked;
        }
        Bytes reply = Pattern(n, gen());
        if (n) {
            const std::uint32_t pick = below(10);
            reply[0] = pick < 6 ? 0 : pick < 8 ? 8 : static_cast<std::uint8_t>(gen());
            if (reply[0] == 0) accepted.insert(accepted.end(), reply.begin() + 1, reply.end());
        }
        return FakePlatform::Data(std::move(reply));
    };
    fake.onControl = [&](const FakeCall&) -> Answer {
        switch (below(5)) {
            case 0:
                return FakePlatform::Fail();
            case 1:
                return FakePlatform::Data({1});
            case 2:
                return FakePlatform::Data({static_cast<std::uint8_t>(gen())});
            case 3:
                return FakePlatform::Data(
                    {static_cast<std::uint8_t>(gen()), static_cast<std::uint8_t>(gen())});
            default:
                return FakePlatform::Ok();
        }
    };

    int nSucceeded = 0;
    for (int i = 0; i < 400; ++i) {
        const std::uint16_t wLength = i % 97 == 0  ? 65535
                                      : i % 5 == 0 ? static_cast<std::uint16_t>(command.nChunk)
                                      : i % 7 == 0 ? 0
                                                   : static_cast<std::uint16_t>(below(1600));
        const Bytes data = Pattern(wLength, i);
        ExactBuffer buffer(data);
        accepted.clear();

        const std::int32_t nResult = command.Run(bridge, buffer.get(), wLength, 1);

        ASSERT_GE(nResult, -255) << i;
        ASSERT_LE(nResult, wLength) << i;
        ASSERT_EQ(bridge.m_bBusy.load(), 0) << i;
        if (nResult >= 0 && wLength > 0) {
            ++nSucceeded;
            EXPECT_EQ(bridge.m_byLastError, 0) << i;
            if (command.bRead) {
                ASSERT_EQ(static_cast<std::size_t>(nResult), accepted.size()) << i;
                EXPECT_EQ(Slice(buffer.Contents(), 0, nResult), accepted) << i;
            } else {
                EXPECT_EQ(nResult, wLength) << i;
            }
        }
        if (!command.bRead) {
            EXPECT_EQ(buffer.Contents(), data) << i;
        }
    }
    EXPECT_GT(nSucceeded, 0);  // the script lets some calls through
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, GarbageBoard, ::testing::Range<std::size_t>(0, 5),
                         [](const auto& param_info) {
                             return RegisterCommands()[param_info.param].name;
                         });

}  // namespace
}  // namespace usbbridge::testing
