// The bridge object: its values after construction, what its destructor closes, and
// that refused calls leave every field alone but the ones they are meant to change.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "bridge_snapshot.h"
#include "fake_platform.h"
#include "library/bridge.h"

namespace usbbridge::testing {
namespace {

// Runs a CUSBBridge on a FakePlatform and checks it from both sides: the bridge's own fields, and
// the fake's record of closed handles, driver calls and file opens. Each test declares the fake
// before the bridge, because the destructor closes handles through the platform and the fake must
// still exist then. Refusals are table driven: a BadInputCase supplies the call, its result and
// the fields it may change, and the BadInput body compares a snapshot taken just before the call
// with one taken just after.
TEST(BridgeObject, ConstructionSetsEveryFieldEvenOverDirtyMemory) {
    // Tests and hosts may place the object anywhere, not only in zeroed static
    // storage: the constructor itself must give every field its value.
    FakePlatform fake;
    // Placement new needs storage aligned for the class; a plain char array promises no such
    // alignment.
    alignas(CUSBBridge) unsigned char storage[sizeof(CUSBBridge)];
    // With 0xAA in every byte, a field the constructor skips reads as a wrong value instead of a
    // zero that happened to be there.
    std::memset(storage, 0xAA, sizeof storage);
    auto* bridge = new (storage) CUSBBridge(fake);

    EXPECT_EQ(bridge->m_bHalted.load(), 0);
    EXPECT_EQ(bridge->m_bCancelRequest.load(), 0);
    for (int i = 0; i < MAX_BRIDGES; ++i) EXPECT_EQ(bridge->m_hDevice[i], -1) << "slot " << i;
    // ASSERT leaves the test at the first wrong byte, so a buffer left unset gives one failure
    // instead of one per byte.
    for (int i = 0; i < CUSBBridge::REPLY_BUFFER_SIZE; ++i)
        ASSERT_EQ(bridge->m_ReplyBuffer[i], 0) << "reply byte " << i;
    for (int i = 0; i < CUSBBridge::COMMAND_BUFFER_SIZE; ++i)
        ASSERT_EQ(bridge->m_CommandBuffer[i], 0) << "command byte " << i;
    EXPECT_EQ(bridge->m_nIRPStatus, 0);
    EXPECT_EQ(bridge->m_byLastError, 0);
    EXPECT_EQ(bridge->m_nLogIndex, 0);
    EXPECT_EQ(bridge->m_bLogEnabled.load(), 0);
    EXPECT_EQ(bridge->m_strLogFile, "");
    EXPECT_EQ(bridge->m_bBusy.load(), 0);
    // These two defaults work together: mode 2 has bit 0x02 set, which turns the busy retry on,
    // and 1000 limits the attempts for one chunk.
    EXPECT_EQ(bridge->m_nRetryCount, 1000);
    EXPECT_EQ(bridge->m_byPollingMode, 2);

    // An object made by placement new is not destroyed at the end of the scope, so the destructor
    // has to be called by hand.
    bridge->~CUSBBridge();
    // Every slot holds -1 here, so the destructor has to skip free slots; closing them blindly
    // would record a -1 for each.
    EXPECT_TRUE(fake.closed.empty());
    EXPECT_TRUE(fake.calls.empty()) << "construction and destruction talk to no board";
}

TEST(BridgeObject, FreshObjectHasNoBoards) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    EXPECT_EQ(bridge.GetInstanceCount(), 0);
    EXPECT_EQ(bridge.GetDeviceHandle(0), -1);
    // Buffer and length are valid, which leaves the free slot 0 as the only reason for the -1.
    std::uint8_t frame[8] = {0x11};
    EXPECT_EQ(bridge.SendData(frame, 8, 0), -1);
    EXPECT_TRUE(fake.calls.empty());
}

TEST(BridgeObject, DestructorClosesEachOpenHandleOnceInSlotOrder) {
    FakePlatform fake;
    fake.interfaces = {"A", "B", "C", "D"};
    // The optional lets the test end the bridge's life at a chosen point with reset() and inspect
    // the fake afterwards.
    std::optional<CUSBBridge> bridge(std::in_place, fake);
    ASSERT_EQ(bridge->Initialize(), 1);
    // Closes handle 101 and leaves a gap at slot 1, between slots that are still open.
    ASSERT_EQ(bridge->ReleaseDevice(1), 1);
    // Slots 4 and 5 stay free below this one, so a destructor that stopped at the first free slot,
    // or after the boards Initialize found, would miss 999.
    bridge->m_hDevice[6] = 999;
    // Neither a transfer in flight nor the log holds the destructor back or makes it
    // send or record anything.
    bridge->m_bBusy = 1;
    bridge->SetLog(1, "unload.log");
    const std::vector<BridgeHandle> closedBefore = fake.closed;
    ASSERT_EQ(closedBefore, (std::vector<BridgeHandle>{FakePlatform::HandleOf(1)}));

    bridge.reset();

    // The fake's handles count up from 100, so the list reads 101 from the release, then 100, 102,
    // 103 and 999. A second close of slot 1 would add another 101.
    EXPECT_EQ(fake.closed, (std::vector<BridgeHandle>{
                               FakePlatform::HandleOf(1), FakePlatform::HandleOf(0),
                               FakePlatform::HandleOf(2), FakePlatform::HandleOf(3), 999}));
    EXPECT_TRUE(fake.calls.empty());
    // The fake creates an entry in files on every successful open, so an empty map also shows that
    // SetLog itself opened nothing.
    EXPECT_TRUE(fake.files.empty());
    EXPECT_EQ(fake.nFileOpens, 0);
}

TEST(BridgeObject, DestructorOfObjectWithoutBoardsClosesNothing) {
    FakePlatform fake;
    { CUSBBridge bridge(fake); }
    EXPECT_TRUE(fake.closed.empty());
}

// Every refusal of bad input: its result, and no field changed but those named.
struct BadInputCase {
    const char* pszName;
    std::function<std::int32_t(CUSBBridge&, std::uint8_t*)> call;
    std::int32_t nExpected;
    // Compared as an ordered list with the result of ChangedFields; an empty list means that no
    // field may differ.
    std::vector<std::string> changed;
};
// GoogleTest finds this overload through the namespace of its argument and prints the case name in
// failures instead of the raw bytes of the struct.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.pszName; }

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GivesItsResultAndChangesOnlyNamedFields) {
    const BadInputCase& c = GetParam();
    FakePlatform fake;
    CUSBBridge bridge(fake);
    // A state far from the defaults, so that any stray write shows.
    bridge.m_hDevice[0] = 100;
    // Slots 0 and 2 are open and slot 1 is free. The null-buffer and negative-length cases use the
    // open slots, so the slot cannot be what refuses them; the free-slot cases use slot 1.
    bridge.m_hDevice[2] = 102;
    ASSERT_EQ(bridge.SetLog(1, "bad-input.log"), 1);
    bridge.m_nLogIndex = 5;
    // Must differ from the value a refused release leaves behind, or that change would not appear
    // in the comparison.
    bridge.m_nIRPStatus = 7;
    bridge.m_byLastError = 3;
    std::memset(bridge.m_ReplyBuffer, 0x5a, sizeof bridge.m_ReplyBuffer);
    std::memset(bridge.m_CommandBuffer, 0xa5, sizeof bridge.m_CommandBuffer);
    std::uint8_t buffer[16];
    std::memset(buffer, 0x12, sizeof buffer);  // a logged opcode, should it leak through
    // Taken after all the preparation above, which would otherwise count as changes made by the
    // call.
    const BridgeSnapshot before(bridge);

    EXPECT_EQ(c.call(bridge, buffer), c.nExpected);

    EXPECT_EQ(ChangedFields(before, BridgeSnapshot(bridge)), c.changed);
    EXPECT_TRUE(fake.calls.empty()) << "no driver call";
    EXPECT_TRUE(fake.closed.empty()) << "no handle closed";
    EXPECT_EQ(fake.nFileOpens, 0) << "no log record";
    for (std::uint8_t b : buffer) ASSERT_EQ(b, 0x12) << "caller's buffer untouched";
}

const std::vector<std::string> kNothing;
// A release refused for its index still writes this field, unlike the other refusals in the table.
const std::vector<std::string> kIRPStatus{"m_nIRPStatus"};

// Valid slots are 0 to 7, so -1 and 8 are the nearest misses, and INT_MIN and INT_MAX the
// farthest. A null buffer is refused even with length 0. Negative lengths must stop before the
// platform, whose lengths are unsigned 32-bit: -1 would arrive there as 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BadInput,
    ::testing::Values(
        BadInputCase{"ReleaseBelowRange",
                     [](CUSBBridge& b, std::uint8_t*) { return b.ReleaseDevice(-1); }, 0,
                     kIRPStatus},
        BadInputCase{"ReleaseAboveRange",
                     [](CUSBBridge& b, std::uint8_t*) { return b.ReleaseDevice(8); }, 0,
                     kIRPStatus},
        BadInputCase{"ReleaseIntMin",
                     [](CUSBBridge& b, std::uint8_t*) { return b.ReleaseDevice(INT_MIN); }, 0,
                     kIRPStatus},
        BadInputCase{"ReleaseIntMax",
                     [](CUSBBridge& b, std::uint8_t*) { return b.ReleaseDevice(INT_MAX); }, 0,
                     kIRPStatus},
        BadInputCase{"HandleBelowRange",
                     [](CUSBBridge& b, std::uint8_t*) { return b.GetDeviceHandle(-1); }, -1,
                     kNothing},
        BadInputCase{"HandleAboveRange",
                     [](CUSBBridge& b, std::uint8_t*) { return b.GetDeviceHandle(8); }, -1,
                     kNothing},
        BadInputCase{"HandleOfFreeSlot",
                     [](CUSBBridge& b, std::uint8_t*) { return b.GetDeviceHandle(1); }, -1,
                     kNothing},
        BadInputCase{"SendBelowRange",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.SendData(p, 8, -1); }, -1,
                     kNothing},
        BadInputCase{"SendAboveRange",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.SendData(p, 8, 8); }, -1,
                     kNothing},
        BadInputCase{"SendIntMin",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.SendData(p, 8, INT_MIN); }, -1,
                     kNothing},
        BadInputCase{"SendFreeSlot",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.SendData(p, 8, 1); }, -1,
                     kNothing},
        BadInputCase{"SendNullBuffer",
                     [](CUSBBridge& b, std::uint8_t*) { return b.SendData(nullptr, 8, 0); }, -1,
                     kNothing},
        BadInputCase{"SendNullBufferZeroLength",
                     [](CUSBBridge& b, std::uint8_t*) { return b.SendData(nullptr, 0, 0); }, -1,
                     kNothing},
        BadInputCase{"SendNegativeLength",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.SendData(p, -1, 0); }, -1,
                     kNothing},
        BadInputCase{"SendMostNegativeLength",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.SendData(p, INT_MIN, 2); }, -1,
                     kNothing},
        BadInputCase{"ReceiveBelowRange",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.ReceiveData(p, 8, -1); }, -1,
                     kNothing},
        BadInputCase{"ReceiveAboveRange",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.ReceiveData(p, 8, 8); }, -1,
                     kNothing},
        BadInputCase{"ReceiveIntMax",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.ReceiveData(p, 8, INT_MAX); },
                     -1, kNothing},
        BadInputCase{"ReceiveFreeSlot",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.ReceiveData(p, 8, 1); }, -1,
                     kNothing},
        BadInputCase{"ReceiveNullBuffer",
                     [](CUSBBridge& b, std::uint8_t*) { return b.ReceiveData(nullptr, 8, 0); }, -1,
                     kNothing},
        BadInputCase{"ReceiveNullBufferZeroLength",
                     [](CUSBBridge& b, std::uint8_t*) { return b.ReceiveData(nullptr, 0, 0); }, -1,
                     kNothing},
        BadInputCase{"ReceiveNegativeLength",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.ReceiveData(p, -16, 0); }, -1,
                     kNothing},
        BadInputCase{"ReceiveMostNegativeLength",
                     [](CUSBBridge& b, std::uint8_t* p) { return b.ReceiveData(p, INT_MIN, 2); },
                     -1, kNothing}),
    [](const ::testing::TestParamInfo<BadInputCase>& param) {
        // GoogleTest accepts only letters, digits and underscores here and needs each name to be
        // unique within the suite.
        return std::string(param.param.pszName);
    });

}  // namespace
}  // namespace usbbridge::testing
