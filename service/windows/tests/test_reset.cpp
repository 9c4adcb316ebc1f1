// _ResetUSBFirmware: the state query on slot 0 decides between draining the named board
// and sending it the reset request.
#include <cstdio>

#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

constexpr std::uint32_t kGetStatus = 0x80002008u;

// The journal in short: "R512:5" a read asking 512 bytes that got 5, "C8" a control
// request by the last byte of its code (C4 reset, C8 get status), "W8" a frame of 8 bytes.
std::vector<std::string> Digest(const std::vector<Event>& events) {
    std::vector<std::string> lines;
    char sz[32];
    for (const Event& e : events) {
        if (e.kind == SIM_EVENT_READ)
            std::snprintf(sz, sizeof sz, "R%u:%u", static_cast<unsigned>(e.length),
                          static_cast<unsigned>(e.moved));
        else if (e.kind == SIM_EVENT_CONTROL)
            std::snprintf(sz, sizeof sz, "C%X", static_cast<unsigned>(e.length & 0xFF));
        else
            std::snprintf(sz, sizeof sz, "W%u", static_cast<unsigned>(e.length));
        lines.emplace_back(sz);
    }
    return lines;
}

using Reset = BoardTest;

TEST_F(Reset, WaitingRepliesAreDrainedInsteadOfReset) {
    // Two read frames whose replies (status and four bytes each) nobody read.
    const Bytes read4 = Hex("11 20 00 00 04 01 90 00");
    ASSERT_EQ(m_Library.Call("_SendData", read4.data(), 8, 0), 8);
    ASSERT_EQ(m_Library.Call("_SendData", read4.data(), 8, 0), 8);
    m_Driver.ClearJournal(0);

    // Firmware state 3: the library drains in 512-byte reads until one is empty; each
    // short read is followed by the status probe.
    EXPECT_EQ(m_Library.Call("_ResetUSBFirmware", 0), 1);
    EXPECT_EQ(Digest(m_Driver.Journal(0)),
              (std::vector<std::string>{"C8", "R512:5", "C8", "R512:5", "C8", "R512:0", "C8"}));
    EXPECT_EQ(m_Driver.Info(0).resets, 0u);

    // Nothing waits now: the reset request goes out.
    m_Driver.ClearJournal(0);
    EXPECT_EQ(m_Library.Call("_ResetUSBFirmware", 0), 1);
    EXPECT_EQ(Digest(m_Driver.Journal(0)), (std::vector<std::string>{"C8", "C4"}));
    EXPECT_EQ(m_Driver.Info(0).resets, 1u);
}

class ResetThreeBoards : public BoardTest {
protected:
    std::uint32_t PresentMask() const override { return 0x7; }
};

TEST_F(ResetThreeBoards, StateOfSlotZeroDecidesWhatTheNamedBoardGets) {
    struct Case {
        unsigned mode;
        std::uint8_t state;
        bool drained;
    };
    const Case cases[] = {
        {1, 3, true}, {1, 157, false}, {1, 203, false}, {1, 0, false}, {2, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " state " << int(c.state));
        m_Driver.StatusReply(0, c.mode, 0, c.state, 2);
        m_Driver.ClearJournal(0);
        m_Driver.ClearJournal(2);
        EXPECT_EQ(m_Library.Call("_ResetUSBFirmware", 2), 1);
        const std::vector<Event> slot0 = m_Driver.Journal(0);
        ASSERT_EQ(slot0.size(), 1u) << "slot 0 gets the state query alone";
        EXPECT_EQ(slot0[0].length, kGetStatus);
        const std::vector<std::string> slot2 = Digest(m_Driver.Journal(2));
        if (c.drained)
            EXPECT_EQ(slot2, (std::vector<std::string>{"R512:0", "C8"}));
        else
            EXPECT_EQ(slot2, (std::vector<std::string>{"C4"}));
    }
    EXPECT_EQ(m_Driver.Info(2).resets, 4u);
    EXPECT_EQ(m_Driver.Info(0).resets + m_Driver.Info(1).resets, 0u);
}

}  // namespace
}  // namespace usbbridge::simtest
