// Unloading the library closes every board it holds open, each exactly once.
#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

class Unload : public BoardTest {
protected:
    std::uint32_t PresentMask() const override { return 0x7; }
};

TEST_F(Unload, FreeLibraryClosesEachOpenBoardOnce) {
    ASSERT_EQ(m_Library.Call("_ReleaseDevice", 1), 1);
    ASSERT_EQ(m_Driver.Info(1).closes, 1u);
    for (unsigned board : {0u, 2u}) ASSERT_EQ(m_Driver.Info(board).closes, 0u);

    m_Library.Unload();
    for (unsigned board = 0; board < 3; ++board) {
        const SimBoardInfo info = m_Driver.Info(board);
        EXPECT_EQ(info.opens, 1u) << "board " << board;
        EXPECT_EQ(info.closes, 1u) << "board " << board;
    }
}

}  // namespace
}  // namespace usbbridge::simtest
