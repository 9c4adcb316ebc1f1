// Board settings: the settings frames, what each polling value stores, and the
// polling-time frame to slot 0 with its driver option request.
#include <gtest/gtest.h>

#include <climits>

#include "register_commands.h"

namespace usbbridge::testing {
namespace {

using Kind = FakePlatform::Kind;
using FakeCall = FakePlatform::Call;

// The bridge state that the settings calls may change, to see that nothing else did.
struct SettingsState {
    std::int32_t nRetryCount, nHalted, nCancel;
    std::uint8_t byPollingMode;
    bool operator==(const SettingsState&) const = default;
};
// Reads the two flags with load(), so the result is a plain copy that later calls on the bridge
// cannot change.
SettingsState StateOf(const CUSBBridge& b) {
    return {b.m_nRetryCount, b.m_bHalted.load(), b.m_bCancelRequest.load(), b.m_byPollingMode};
}
// Lets a failed comparison print the four values by name.
std::ostream& operator<<(std::ostream& os, const SettingsState& s) {
    return os << "retry " << s.nRetryCount << " halted " << s.nHalted << " cancel " << s.nCancel
              << " polling " << int(s.byPollingMode);
}

TEST(SettingsFrames, DelaySpeedModeAndEnumerationFrames) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 3);
    // The longest frame sent here is two bytes, so index 2 is the first byte that must keep its
    // value.
    bridge.m_CommandBuffer[2] = 0xC3;

    // The cast keeps the low 8 bits, so 0x1234 goes out as 0x34.
    EXPECT_EQ(bridge.SetUSBDelay(static_cast<std::uint8_t>(0x1234), 3), 1);
    EXPECT_EQ(bridge.SetUSBSpeedMode(0xA7, 3), 1);
    EXPECT_EQ(bridge.SetEnumDevice(3), 1);

    EXPECT_EQ(fake.Writes(), (std::vector<Bytes>{{0x15, 0x34}, {0x18, 0xA7}, {0x22}}));
    for (const auto& c : fake.calls) EXPECT_EQ(c.hDevice, SlotHandle(3));
    EXPECT_EQ(bridge.m_CommandBuffer[2], 0xC3);  // beyond the frame nothing is touched
}

// A settings frame counts only when it went out whole.
TEST(SettingsFrames, FrameThatDoesNotGoOutWholeGivesZero) {
    using Setter = std::int32_t (*)(CUSBBridge&, std::int32_t);
    // Lambdas without captures convert to one function pointer type, which lets setters with
    // different parameters share the loop. The polling value 5 lies in 0..9, so that call sends a
    // single mode frame to the named slot.
    const Setter setters[] = {
        [](CUSBBridge& b, std::int32_t i) { return b.SetUSBDelay(5, i); },
        [](CUSBBridge& b, std::int32_t i) { return b.SetUSBSpeedMode(5, i); },
        [](CUSBBridge& b, std::int32_t i) { return b.SetEnumDevice(i); },
        [](CUSBBridge& b, std::int32_t i) { return b.SetUSBPolling(5, i); },
    };
    // FreeSlot and InFlight are refused before the platform is reached; FailedWrite and ShortWrite
    // fail in the platform's write. The write count below tells the two groups apart.
    enum Trouble { FreeSlot, FailedWrite, ShortWrite, InFlight };
    for (const Setter set : setters) {
        for (Trouble trouble : {FreeSlot, FailedWrite, ShortWrite, InFlight}) {
            FakePlatform fake;
            CUSBBridge bridge(fake);
            OpenSlot(bridge, 0);
            if (trouble == FailedWrite) fake.writeAnswers = {FakePlatform::Fail()};
            if (trouble == ShortWrite) fake.writeAnswers = {FakePlatform::Count(0)};
            if (trouble == InFlight) bridge.m_bBusy = 1;

            // Only slot 0 is open, so naming slot 1 gives the free slot.
            EXPECT_EQ(set(bridge, trouble == FreeSlot ? 1 : 0), 0) << trouble;
            EXPECT_EQ(CountOf(fake, Kind::Write),
                      trouble == FailedWrite || trouble == ShortWrite ? 1u : 0u)
                << trouble;
        }
    }
    // A two-byte frame of which one byte went out.
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    // A partial count is above zero, so a setter that merely looked for a positive result would
    // pass the loop above and fail here.
    fake.writeAnswers = {FakePlatform::Count(1)};
    EXPECT_EQ(bridge.SetUSBDelay(5, 0), 0);
}

TEST(SettingsFrames, OutOfRangeSlotSendsNothingAndChangesNothing) {
    for (std::int32_t nIndex : {-1, 8, INT_MIN, INT_MAX}) {
        // One or more values from each range: 0 and 3 set the mode, 10, 49 and 99 the retry count,
        // 110 stops, 111 resumes, and 99's upper neighbours 105 and 200 do nothing. All give 0
        // here, even those that use no board with a valid slot, so the slot is checked before the
        // value.
        for (int v : {0, 3, 10, 49, 99, 105, 110, 111, 200}) {
            FakePlatform fake;
            CUSBBridge bridge(fake);
            for (int i = 0; i < MAX_BRIDGES; ++i) OpenSlot(bridge, i);
            // Resume clears both flags, so they must start set for 111; otherwise a resume that
            // slipped through would leave the state looking unchanged.
            bridge.m_bHalted = v == 111;
            bridge.m_bCancelRequest = v == 111;
            const SettingsState before = StateOf(bridge);

            EXPECT_EQ(bridge.SetUSBPolling(static_cast<std::uint8_t>(v), nIndex), 0) << v;
            EXPECT_EQ(StateOf(bridge), before) << v << " " << nIndex;
            EXPECT_TRUE(fake.calls.empty()) << v;
        }
        FakePlatform fake;
        CUSBBridge bridge(fake);
        for (int i = 0; i < MAX_BRIDGES; ++i) OpenSlot(bridge, i);
        EXPECT_EQ(bridge.SetUSBDelay(1, nIndex), 0);
        EXPECT_EQ(bridge.SetUSBSpeedMode(1, nIndex), 0);
        EXPECT_EQ(bridge.SetEnumDevice(nIndex), 0);
        EXPECT_TRUE(fake.calls.empty());
    }
}

TEST(SetUSBPolling, ValuesZeroToNineSetThePollingModeAndSendIt) {
    for (int v = 0; v <= 9; ++v) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 4);
        // The expected state is a copy with one field replaced, so the comparison also proves that
        // the retry count and both flags stay as they were.
        SettingsState expected = StateOf(bridge);
        expected.byPollingMode = static_cast<std::uint8_t>(v);

        EXPECT_EQ(bridge.SetUSBPolling(static_cast<std::uint8_t>(v), 4), 1) << v;

        EXPECT_EQ(StateOf(bridge), expected) << v;
        EXPECT_EQ(fake.Writes(), (std::vector<Bytes>{{0x17, static_cast<std::uint8_t>(v)}})) << v;
        EXPECT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].hDevice, SlotHandle(4));
    }
}

// The mode is stored before the frame is sent and is not rolled back: 2 stays although slot 3 is
// free, and 5 stays although the write fails.
TEST(SetUSBPolling, PollingModeIsKeptWhenItsFrameFails) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    bridge.m_byPollingMode = 7;

    EXPECT_EQ(bridge.SetUSBPolling(2, 3), 0);  // slot 3 free
    EXPECT_EQ(bridge.m_byPollingMode, 2);

    OpenSlot(bridge, 3);
    fake.writeAnswers = {FakePlatform::Fail()};
    EXPECT_EQ(bridge.SetUSBPolling(5, 3), 0);
    EXPECT_EQ(bridge.m_byPollingMode, 5);
}

// 10..99: the retry count, then the polling-time frame to slot 0 carrying the value
// less 9, then the driver option 1 on slot 0, whatever slot was named.
TEST(SetUSBPolling, ValuesTenToNinetyNineSetTheRetryCountAndTellSlotZero) {
    for (int v = 10; v <= 99; ++v) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        // Slot 5, named in the call below, stays free. The call can succeed only because it works
        // on slot 0.
        OpenSlot(bridge, 0);
        SettingsState expected = StateOf(bridge);
        // Steps of 25 from 25 at value 10 to 2250 at value 99.
        expected.nRetryCount = 25 * (v - 9);

        EXPECT_EQ(bridge.SetUSBPolling(static_cast<std::uint8_t>(v), 5), 1) << v;

        EXPECT_EQ(StateOf(bridge), expected) << v;
        // Must stop the test on a mismatch, since the lines below index both calls.
        ASSERT_EQ(fake.calls.size(), 2u) << v;
        EXPECT_EQ(fake.calls[0].kind, Kind::Write);
        EXPECT_EQ(fake.calls[0].hDevice, SlotHandle(0));
        EXPECT_EQ(fake.calls[0].data, (Bytes{0x26, static_cast<std::uint8_t>(v - 9)})) << v;
        EXPECT_EQ(fake.calls[1].kind, Kind::Control);
        EXPECT_EQ(fake.calls[1].dwCode, IOCTL_BRIDGE_SET_OPTION);
        EXPECT_EQ(fake.calls[1].hDevice, SlotHandle(0));
        EXPECT_EQ(fake.calls[1].data, Bytes{1});
    }
}

// Each attempt sends the read frame again, so the number of writes equals the retry count: value
// 49 gives 25 * 40 = 1000. When the attempts run out, the last status 8 comes back negated.
TEST(SetUSBPolling, RetryCountReachesTheRegisterCommands) {
    for (const auto& [v, nAttempts] :
         {std::pair{10, 25u}, std::pair{11, 50u}, std::pair{49, 1000u}}) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        ASSERT_EQ(bridge.SetUSBPolling(static_cast<std::uint8_t>(v), 0), 1);
        // Drops the frame and option request of the settings call, which would otherwise be
        // counted as attempts.
        fake.calls.clear();
        fake.onRead = [](const FakeCall&) { return Reply(8); };
        ExactBuffer buffer(4);

        EXPECT_EQ(bridge.DebugRead(0x4A, 0x10, buffer.get(), 4, 400, 1, 0), -8);
        EXPECT_EQ(CountOf(fake, Kind::Write), nAttempts) << v;
    }
}

// The retry count is stored first and survives the failure: 20 gives 25 * 11 = 275, and 99 gives
// 25 * 90 = 2250.
TEST(SetUSBPolling, PollingTimeFrameThatFailsStopsBeforeTheOptionRequest) {
    {  // slot 0 free, the named slot open
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 5);
        EXPECT_EQ(bridge.SetUSBPolling(20, 5), 0);
        EXPECT_EQ(bridge.m_nRetryCount, 275);
        EXPECT_TRUE(fake.calls.empty());
    }
    {  // slot 0 takes part of the frame
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        fake.writeAnswers = {FakePlatform::Count(1)};
        EXPECT_EQ(bridge.SetUSBPolling(99, 0), 0);
        EXPECT_EQ(bridge.m_nRetryCount, 2250);
        // Looks only for the option code, so other control requests after the short write do not
        // fail the test.
        for (const auto& c : fake.CallsOf(Kind::Control))
            EXPECT_NE(c.dwCode, IOCTL_BRIDGE_SET_OPTION);
    }
}

// The result depends on the polling-time frame alone. The request is made once and not repeated,
// and the count stays at 25 * 21 = 525.
TEST(SetUSBPolling, OptionRequestThatFailsOrIsRefusedStillCountsAsDone) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    fake.controlAnswers = {FakePlatform::Fail()};

    EXPECT_EQ(bridge.SetUSBPolling(30, 0), 1);
    EXPECT_EQ(bridge.m_nRetryCount, 525);
    EXPECT_EQ(fake.CallsOf(Kind::Control).size(), 1u);
}

TEST(SetUSBPolling, StopAndResumeStoreOnlyTheFlags) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    const SettingsState initial = StateOf(bridge);

    EXPECT_EQ(bridge.SetUSBPolling(110, 0), 1);
    EXPECT_EQ(StateOf(bridge), (SettingsState{initial.nRetryCount, 1, 1, initial.byPollingMode}));
    EXPECT_EQ(bridge.SetUSBPolling(111, 7), 1);  // no board is used, slot 7 free
    EXPECT_EQ(StateOf(bridge), initial);
    // 366 - 256 = 110. The cast stands for a caller whose wider argument is cut to its low 8 bits.
    EXPECT_EQ(bridge.SetUSBPolling(static_cast<std::uint8_t>(366), 0), 1);  // acts as 110
    EXPECT_EQ(StateOf(bridge), (SettingsState{initial.nRetryCount, 1, 1, initial.byPollingMode}));
    // Checked before the next call, which as value 10 does send a frame.
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(bridge.SetUSBPolling(static_cast<std::uint8_t>(266), 0), 1);  // acts as 10
    EXPECT_EQ(bridge.m_nRetryCount, 25);
}

TEST(SetUSBPolling, OtherValuesDoNothing) {
    for (int v = 100; v <= 255; ++v) {
        if (v == 110 || v == 111) continue;
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        // Odd values start with both flags set and even values with both clear, so a stray store
        // of either 0 or 1 shows up.
        bridge.m_bCancelRequest = v & 1;
        bridge.m_bHalted = v & 1;
        const SettingsState before = StateOf(bridge);

        EXPECT_EQ(bridge.SetUSBPolling(static_cast<std::uint8_t>(v), 0), 1) << v;
        EXPECT_EQ(StateOf(bridge), before) << v;
        EXPECT_TRUE(fake.calls.empty()) << v;
    }
}

// The halt stops register commands only. None of these calls may refuse because of the flags, nor
// clear them; value 12 sends 12 - 9 = 3 in its 0x26 frame.
TEST(SettingsFrames, GoOutWhileRegisterCommandsAreHalted) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    OpenSlot(bridge, 0);
    bridge.m_bHalted = 1;
    bridge.m_bCancelRequest = 1;

    EXPECT_EQ(bridge.SetUSBDelay(1, 0), 1);
    EXPECT_EQ(bridge.SetUSBSpeedMode(2, 0), 1);
    EXPECT_EQ(bridge.SetEnumDevice(0), 1);
    EXPECT_EQ(bridge.SetUSBPolling(3, 0), 1);
    EXPECT_EQ(bridge.SetUSBPolling(12, 0), 1);

    EXPECT_EQ(fake.Writes(),
              (std::vector<Bytes>{{0x15, 1}, {0x18, 2}, {0x22}, {0x17, 3}, {0x26, 3}}));
    EXPECT_EQ(bridge.m_bHalted.load(), 1);
    EXPECT_EQ(bridge.m_bCancelRequest.load(), 1);
}

TEST(SetPollingTime, SendsTheSettingLessNineToSlotZero) {
    // The subtraction is done in 8 bits and the range is not checked: 5 - 9 = -4 goes out as 0xFC.
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{13, 4}, {10, 1}, {99, 90}, {5, 0xFC}};
    for (const auto& [bySetting, byValue] : cases) {
        FakePlatform fake;
        CUSBBridge bridge(fake);
        OpenSlot(bridge, 0);
        EXPECT_EQ(bridge.SetPollingTime(bySetting), 1);
        EXPECT_EQ(fake.Writes(), (std::vector<Bytes>{{0x26, byValue}})) << int(bySetting);
        EXPECT_EQ(fake.calls[0].hDevice, SlotHandle(0));
    }
    FakePlatform fake;
    CUSBBridge bridge(fake);
    EXPECT_EQ(bridge.SetPollingTime(13), 0);  // slot 0 free
}

}  // namespace
}  // namespace usbbridge::testing
