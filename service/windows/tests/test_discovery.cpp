// Discovery through the Setup API of Wine and the simulated driver's interfaces: which
// board each slot gets, and when.
#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

const HANDLE kFree = INVALID_HANDLE_VALUE;

class Discovery : public SimTest {
protected:
    std::uint32_t PresentMask() const override { return 0x7; }

    // The board number in each slot, -1 for a free one.
    std::vector<int> Slots() const {
        std::vector<int> boards;
        for (int slot = 0; slot < 8; ++slot) {
            const HANDLE h = m_Library.Handle(slot);
            boards.push_back(h == kFree ? -1 : static_cast<int>(BoardOf(h)));
        }
        return boards;
    }
};

TEST_F(Discovery, ThreeBoardsFillSlotsZeroToTwoAndAreOpenedOnce) {
    EXPECT_EQ(m_Library.Call("_Initialize"), 1);
    EXPECT_EQ(m_Library.Call("_GetInstanceCount"), 3);
    EXPECT_EQ(Slots(), (std::vector<int>{0, 1, 2, -1, -1, -1, -1, -1}));

    // Open slots are skipped and member index 3 does not exist: nothing new opens.
    EXPECT_EQ(m_Library.Call("_Initialize"), 0);
    EXPECT_EQ(m_Library.Call("_GetInstanceCount"), 3);
    for (unsigned board = 0; board < 3; ++board) {
        EXPECT_EQ(m_Driver.Info(board).opens, 1u) << "board " << board;
        EXPECT_EQ(m_Driver.Info(board).closes, 0u) << "board " << board;
    }
}

TEST_F(Discovery, ReleasedSlotIsFilledAgainFromItsOwnMemberIndex) {
    ASSERT_EQ(m_Library.Call("_Initialize"), 1);
    EXPECT_EQ(m_Library.Call("_ReleaseDevice", 1), 1);
    EXPECT_EQ(m_Driver.Info(1).closes, 1u);
    EXPECT_EQ(m_Library.Handle(1), kFree);
    EXPECT_EQ(m_Library.Call("_GetInstanceCount"), 2);
    EXPECT_EQ(m_Library.Call("_ReleaseDevice", 1), 1) << "a free slot in range";
    EXPECT_EQ(m_Library.Call("_ReleaseDevice", 8), 0);
    EXPECT_EQ(m_Library.Call("_ReleaseDevice", -1), 0);

    EXPECT_EQ(m_Library.Call("_Initialize"), 1);
    EXPECT_EQ(Slots(), (std::vector<int>{0, 1, 2, -1, -1, -1, -1, -1}));
    EXPECT_EQ(m_Driver.Info(1).opens, 2u);
    EXPECT_EQ(m_Driver.Info(0).opens, 1u);
}

TEST_F(Discovery, SlotTakesWhateverBoardIsNowAtItsMemberIndex) {
    ASSERT_EQ(m_Library.Call("_Initialize"), 1);
    ASSERT_EQ(m_Library.Call("_ReleaseDevice", 0), 1);
    // Board 0 goes away: board 1 moves up to member index 0, and slot 0 opens it,
    // although slot 1 holds it already.
    m_Driver.SetPresent(0x6);
    EXPECT_EQ(m_Library.Call("_Initialize"), 1);
    EXPECT_EQ(Slots(), (std::vector<int>{1, 1, 2, -1, -1, -1, -1, -1}));
    EXPECT_EQ(m_Driver.Info(1).opens, 2u);
}

TEST_F(Discovery, OneBoard) {
    m_Driver.SetPresent(0x1);
    EXPECT_EQ(m_Library.Call("_Initialize"), 1);
    EXPECT_EQ(m_Library.Call("_GetInstanceCount"), 1);
    EXPECT_EQ(Slots(), (std::vector<int>{0, -1, -1, -1, -1, -1, -1, -1}));
}

TEST_F(Discovery, NoBoard) {
    m_Driver.SetPresent(0x0);
    EXPECT_EQ(m_Library.Call("_Initialize"), 0);
    EXPECT_EQ(m_Library.Call("_GetInstanceCount"), 0);
    for (int slot : {-1, 0, 7, 8}) EXPECT_EQ(m_Library.Handle(slot), kFree) << "slot " << slot;
    EXPECT_EQ(m_Driver.Info(0).opens, 0u);
}

TEST_F(Discovery, BoardThatCannotBeOpenedEndsTheSearch) {
    m_Driver.SetPresent(0x1F);
    m_Driver.Fault(2, SIM_FAULT_REFUSE_OPENS, 1);
    EXPECT_EQ(m_Library.Call("_Initialize"), 1);
    EXPECT_EQ(Slots(), (std::vector<int>{0, 1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(m_Driver.Info(2).opens + m_Driver.Info(3).opens + m_Driver.Info(4).opens, 0u);

    // Once the board opens again, the next call goes on from member index 2.
    m_Driver.Fault(2, SIM_FAULT_REFUSE_OPENS, 0);
    EXPECT_EQ(m_Library.Call("_Initialize"), 1);
    EXPECT_EQ(Slots(), (std::vector<int>{0, 1, 2, 3, 4, -1, -1, -1}));
}

TEST_F(Discovery, OnlyEightMemberIndexesAreLookedAt) {
    m_Driver.SetPresent(0x1FF);
    EXPECT_EQ(m_Library.Call("_Initialize"), 1);
    EXPECT_EQ(m_Library.Call("_GetInstanceCount"), 8);
    EXPECT_EQ(Slots(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(m_Driver.Info(8).opens, 0u);
    EXPECT_EQ(m_Library.Call("_Initialize"), 0) << "all eight slots open";
}

}  // namespace
}  // namespace usbbridge::simtest
