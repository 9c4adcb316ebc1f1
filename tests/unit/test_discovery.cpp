// Discovery and the device table: which member indexes are looked at, which slots
// fill, what the result is, and that the snapshot of present boards is always freed.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "library/bridge.h"

namespace usbbridge::testing {
namespace {

using Handles = std::vector<BridgeHandle>;
using Indexes = std::vector<std::uint32_t>;
using Paths = std::vector<std::string>;
constexpr BridgeHandle kFree = -1;

// The n-th successful open on the fake, counted from 0. It is neither a slot nor a member index: a
// board opened again gets a new number.
BridgeHandle H(int n) { return FakePlatform::HandleOf(n); }

Handles Table(const CUSBBridge& bridge) {
    return Handles(std::begin(bridge.m_hDevice), std::end(bridge.m_hDevice));
}

// The position in the list is the member index, so board3 is what a search finds at index 3.
Paths Boards(int n) {
    Paths out;
    for (int i = 0; i < n; ++i) out.push_back("board" + std::to_string(i));
    return out;
}

// One Initialize call from a prepared table against a prepared set of boards.
struct InitializeCase {
    const char* pszName;
    Paths present;
    Handles tableBefore;
    // Paths whose open fails. Such a path is looked up but does not show in opened.
    std::set<std::string> unopenable;
    // Keyed by member index: looking up the path of that member fails with the given error.
    std::map<std::uint32_t, std::uint32_t> pathErrors;
    // 1 if this call filled at least one slot, otherwise 0. Boards opened earlier do not count, so
    // a second call that finds nothing new gives 0.
    std::int32_t nExpected;
    // Includes the index at which the search ended: three boards in an empty table give 0, 1, 2
    // and the failing 3.
    Indexes enumerated;
    Paths opened;
    Handles tableAfter;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the struct.
void PrintTo(const InitializeCase& c, std::ostream* os) { *os << c.pszName; }

class InitializeFrom : public ::testing::TestWithParam<InitializeCase> {};

TEST_P(InitializeFrom, OpensFreeSlotsFromTheirOwnMemberIndex) {
    const InitializeCase& c = GetParam();
    FakePlatform fake;
    fake.interfaces = c.present;
    fake.unopenable = c.unopenable;
    fake.pathErrors = c.pathErrors;
    CUSBBridge bridge(fake);
    // Copies straight into the fixed array, so tableBefore must hold exactly MAX_BRIDGES entries;
    // a longer list would write past the end.
    std::copy(c.tableBefore.begin(), c.tableBefore.end(), bridge.m_hDevice);

    EXPECT_EQ(bridge.Initialize(), c.nExpected);

    EXPECT_EQ(fake.enumerated, c.enumerated);
    EXPECT_EQ(fake.opened, c.opened);
    EXPECT_EQ(Table(bridge), c.tableAfter);
    EXPECT_EQ(fake.nSetsOpened, 1);
    EXPECT_EQ(fake.nSetsClosed, 1) << "the set is destroyed on every way out";
    // A search that ends on a failure keeps the boards it has already opened.
    EXPECT_TRUE(fake.closed.empty());
    EXPECT_TRUE(fake.calls.empty()) << "discovery sends nothing to the boards";
}

// The parentheses matter: they make eight free slots, while braces would make a list of the two
// values 8 and -1.
const Handles kEmpty(8, kFree);
const Handles kAllOpen{900, 901, 902, 903, 904, 905, 906, 907};

INSTANTIATE_TEST_SUITE_P(
    Discovery, InitializeFrom,
    ::testing::Values(
        InitializeCase{"NoBoardPresent", {}, kEmpty, {}, {}, 0, {0}, {}, kEmpty},
        InitializeCase{"ThreeBoardsIntoEmptyTable",
                       Boards(3),
                       kEmpty,
                       {},
                       {},
                       1,
                       {0, 1, 2, 3},
                       Boards(3),
                       {H(0), H(1), H(2), kFree, kFree, kFree, kFree, kFree}},
        InitializeCase{"SecondCallWithThreeOpenFindsNoFourth",
                       Boards(3),
                       {H(0), H(1), H(2), kFree, kFree, kFree, kFree, kFree},
                       {},
                       {},
                       0,
                       {3},
                       {},
                       {H(0), H(1), H(2), kFree, kFree, kFree, kFree, kFree}},
        InitializeCase{
            "AllEightOpenEnumeratesNothing", Boards(8), kAllOpen, {}, {}, 0, {}, {}, kAllOpen},
        InitializeCase{"SlotZeroOpenOneBoardPresent",
                       Boards(1),
                       {900, kFree, kFree, kFree, kFree, kFree, kFree, kFree},
                       {},
                       {},
                       0,
                       {1},
                       {},
                       {900, kFree, kFree, kFree, kFree, kFree, kFree, kFree}},
        InitializeCase{"OpenFailureAtIndexTwoEndsTheSearch",
                       Boards(5),
                       kEmpty,
                       {"board2"},
                       {},
                       1,
                       {0, 1, 2},
                       {"board0", "board1"},
                       {H(0), H(1), kFree, kFree, kFree, kFree, kFree, kFree}},
        InitializeCase{
            "OpenFailureOfFirstBoard", Boards(3), kEmpty, {"board0"}, {}, 0, {0}, {}, kEmpty},
        InitializeCase{"PathFailureEndsTheSearch",
                       Boards(4),
                       kEmpty,
                       {},
                       {{1, 8}},
                       1,
                       {0, 1},
                       {"board0"},
                       {H(0), kFree, kFree, kFree, kFree, kFree, kFree, kFree}},
        InitializeCase{"TenPresentOnlyEightLookedAt",
                       Boards(10),
                       kEmpty,
                       {},
                       {},
                       1,
                       {0, 1, 2, 3, 4, 5, 6, 7},
                       Boards(8),
                       {H(0), H(1), H(2), H(3), H(4), H(5), H(6), H(7)}},
        InitializeCase{"GapsFilledFromTheirOwnIndex",
                       Boards(5),
                       {900, kFree, 902, kFree, kFree, kFree, kFree, kFree},
                       {},
                       {},
                       1,
                       {1, 3, 4, 5},
                       {"board1", "board3", "board4"},
                       {900, H(0), 902, H(1), H(2), kFree, kFree, kFree}}),
    [](const ::testing::TestParamInfo<InitializeCase>& param) {
        return std::string(param.param.pszName);
    });

TEST(Discovery, SetCreationFailureReturnsZeroAndDestroysNothing) {
    FakePlatform fake;
    fake.interfaces = Boards(3);
    fake.bFailSetCreation = true;
    CUSBBridge bridge(fake);
    EXPECT_EQ(bridge.Initialize(), 0);
    EXPECT_TRUE(fake.enumerated.empty());
    // With no set created there is nothing to destroy, so the count stays at 0 here, unlike on the
    // other failure paths.
    EXPECT_EQ(fake.nSetsClosed, 0);
    EXPECT_EQ(Table(bridge), kEmpty);
}

TEST(Discovery, AsksForTheBridgeInterfaceClass) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    bridge.Initialize();
    const BridgeGuid expected = {
        0xD3A14581, 0xFDDA, 0x4402, {0xB5, 0xF9, 0x83, 0x73, 0xEB, 0xC5, 0x4D, 0xDB}};
    EXPECT_EQ(std::memcmp(&fake.lastGuid, &expected, sizeof expected), 0);
}

// Unlike the register commands, which a halt stops with -10, opening, counting and releasing go on
// working, so a halted bridge can still give up its handles.
TEST(Discovery, IgnoresHaltAndBusyFlags) {
    FakePlatform fake;
    fake.interfaces = Boards(2);
    CUSBBridge bridge(fake);
    bridge.m_bHalted = 1;
    bridge.m_bBusy = 1;
    EXPECT_EQ(bridge.Initialize(), 1);
    EXPECT_EQ(bridge.GetInstanceCount(), 2);
    EXPECT_EQ(bridge.GetDeviceHandle(1), H(1));
    EXPECT_EQ(bridge.ReleaseDevice(0), 1);
    EXPECT_EQ(fake.closed, Handles{H(0)});
    EXPECT_EQ(bridge.GetInstanceCount(), 1);
}

// After the release the free slots are 1 and 3 to 7. The second search opens board1 as the fourth
// open, H(3), and board3 as the fifth, H(4), then ends at the missing index 4.
TEST(Discovery, ReleasedSlotIsRefilledFromItsIndexAndNextFreeSlotFromItsOwn) {
    FakePlatform fake;
    fake.interfaces = Boards(3);
    CUSBBridge bridge(fake);
    ASSERT_EQ(bridge.Initialize(), 1);
    ASSERT_EQ(bridge.ReleaseDevice(1), 1);
    EXPECT_EQ(bridge.GetInstanceCount(), 2);
    EXPECT_EQ(bridge.GetDeviceHandle(1), kFree);

    fake.interfaces = Boards(4);
    // Only the enumeration record is cleared; the opened list keeps running, which is why it holds
    // five paths below.
    fake.enumerated.clear();
    EXPECT_EQ(bridge.Initialize(), 1);
    EXPECT_EQ(fake.enumerated, (Indexes{1, 3, 4}));
    EXPECT_EQ(fake.opened, (Paths{"board0", "board1", "board2", "board1", "board3"}));
    EXPECT_EQ(Table(bridge), (Handles{H(0), H(3), H(2), H(4), kFree, kFree, kFree, kFree}));
    EXPECT_EQ(fake.nSetsClosed, 2);
}

// Slots follow the index, not the path. Once B is gone, index 1 names C, so slot 1 opens C a
// second time while slot 2 still holds the first handle to it. Callers that need one slot per
// board must not rely on Initialize for that.
TEST(Discovery, DoesNotComparePathsWhenTheOrderChanged) {
    FakePlatform fake;
    fake.interfaces = {"A", "B", "C"};
    CUSBBridge bridge(fake);
    ASSERT_EQ(bridge.Initialize(), 1);
    ASSERT_EQ(bridge.ReleaseDevice(1), 1);
    fake.interfaces = {"A", "C"};  // B was removed: C is now member index 1
    EXPECT_EQ(bridge.Initialize(), 1);
    EXPECT_EQ(fake.opened, (Paths{"A", "B", "C", "C"}));
    EXPECT_EQ(bridge.GetDeviceHandle(1), H(3));
    EXPECT_EQ(bridge.GetDeviceHandle(2), H(2));
}

TEST(Discovery, ReleaseClearsIrpStatusFirstAndClosesOnlyAnOpenSlot) {
    struct Case {
        std::int32_t nIndex;
        std::int32_t nExpected;
        Handles closed;
    };
    const Case cases[] = {
        {-1, 0, {}},      {8, 0, {}}, {INT_MIN, 0, {}},
        {INT_MAX, 0, {}}, {1, 1, {}},  // free slot in range: nothing to close
        {0, 1, {H(0)}},                // open slot
        {7, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nIndex);
        FakePlatform fake;
        fake.interfaces = Boards(1);
        CUSBBridge bridge(fake);
        ASSERT_EQ(bridge.Initialize(), 1);
        bridge.m_nIRPStatus = 7;
        EXPECT_EQ(bridge.ReleaseDevice(c.nIndex), c.nExpected);
        EXPECT_EQ(bridge.m_nIRPStatus, 0);
        EXPECT_EQ(fake.closed, c.closed);
        EXPECT_EQ(bridge.GetInstanceCount(), c.closed.empty() ? 1 : 0);
    }
}

// The first release has to mark the slot free, or the second would close the same handle again.
// The second still returns 1 because a free slot in range counts as released.
TEST(Discovery, ReleaseTwiceClosesOnce) {
    FakePlatform fake;
    fake.interfaces = Boards(2);
    CUSBBridge bridge(fake);
    ASSERT_EQ(bridge.Initialize(), 1);
    EXPECT_EQ(bridge.ReleaseDevice(1), 1);
    EXPECT_EQ(bridge.ReleaseDevice(1), 1);
    EXPECT_EQ(fake.closed, Handles{H(1)});
    EXPECT_EQ(bridge.GetDeviceHandle(1), kFree);
    EXPECT_EQ(bridge.GetDeviceHandle(0), H(0));
}

TEST(Discovery, HandleAndCountReadTheTable) {
    FakePlatform fake;
    CUSBBridge bridge(fake);
    bridge.m_hDevice[2] = 42;
    bridge.m_hDevice[7] = 0;  // any value but -1 is an open slot
    EXPECT_EQ(bridge.GetInstanceCount(), 2);
    const std::pair<std::int32_t, BridgeHandle> cases[] = {
        {-1, kFree}, {8, kFree}, {INT_MIN, kFree}, {INT_MAX, kFree}, {0, kFree}, {2, 42}, {7, 0},
    };
    for (const auto& [nIndex, expected] : cases)
        EXPECT_EQ(bridge.GetDeviceHandle(nIndex), expected) << "slot " << nIndex;
}

TEST(Discovery, CountGoesFromZeroToEight) {
    FakePlatform fake;
    fake.interfaces = Boards(8);
    CUSBBridge bridge(fake);
    EXPECT_EQ(bridge.GetInstanceCount(), 0);
    ASSERT_EQ(bridge.Initialize(), 1);
    EXPECT_EQ(bridge.GetInstanceCount(), 8);
}

}  // namespace
}  // namespace usbbridge::testing
