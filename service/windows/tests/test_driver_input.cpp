// The driver's own input: malformed requests on a board handle and on the control device
// are refused (or answered within the buffer given), and the board goes on working.
#include <cstring>

#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

// Sends raw requests past the library's own functions, straight to the driver, and checks how each
// is answered. BoardTest has already opened the board through _Initialize, so the tests borrow the
// library's handle for slot 0, or open the control device themselves. Three of the tests end with
// a register read through the library, which shows that the requests before it left the board able
// to answer.
class DriverInput : public BoardTest {
protected:
    // PresentMask() is 0x1 here, so slot 0 holds board 0 and m_Driver.Info(0) describes the board
    // behind this handle.
    HANDLE Board() const { return m_Library.Handle(0); }

    bool Control(HANDLE h, std::uint32_t dwCode, const void* pIn, DWORD nIn, void* pOut, DWORD nOut,
                 DWORD* pnReturned = nullptr) const {
        return Driver::Request(h, dwCode, pIn, nIn, pOut, nOut, pnReturned);
    }

    // The board still answers a register read of the register file.
    void ExpectBoardWorks() const {
        // Starts at a value other than the expected 0, so the check below passes only if the read
        // stored a byte.
        std::uint8_t value = 0xEE;
        EXPECT_EQ(m_Library.Call("_DebugRead", 0x20, 0x00, &value, 1, 400, 0, 0), 1);
        EXPECT_EQ(value, 0);
    }
};

TEST_F(DriverInput, MalformedControlRequestsAreRefused) {
    const HANDLE h = Board();
    std::uint8_t out[128] = {};
    const std::uint8_t none = 0;
    const unsigned int unknownBoard = 99;
    const SimFaultRequest badFault = {SIM_THIS_BOARD, 77, 0};
    // 256 is one more than a status byte can hold.
    const SimFaultRequest badStatus = {SIM_THIS_BOARD, SIM_FAULT_NEXT_STATUS, 256};
    const SimStatusRequest badCount = {SIM_THIS_BOARD, 1, 0, 0, 3, 0};
    // The literal is split because "e" is a hex digit: joined, the last \xff would run on into
    // "eeprom8". The request is sent with sizeof minus 1, which leaves out the terminating zero.
    const char badDevices[] =
        "\xff\xff\xff\xff"
        "eeprom8:0x50,eeprom8:0x50";
    const unsigned int badClock[2] = {SIM_THIS_BOARD, 2};
    struct Case {
        const char* what;
        std::uint32_t code;
        const void* in;
        DWORD inLength;
        DWORD outLength;
    } cases[] = {
        {"a code of neither kind", 0x80002010u, nullptr, 0, 0},
        {"a code of another device type", 0x00222004u, nullptr, 0, 0},
        {"set option without its byte", 0x8000200Cu, nullptr, 0, 0},
        {"info of a board that does not exist", SIM_IOCTL_GET_INFO, &unknownBoard, 4,
         sizeof(SimBoardInfo)},
        {"info into too small a buffer", SIM_IOCTL_GET_INFO, nullptr, 0, 8},
        {"a fault cut short", SIM_IOCTL_SET_FAULT, &badFault, 8, 0},
        {"an unknown fault", SIM_IOCTL_SET_FAULT, &badFault, sizeof badFault, 0},
        {"a status byte above 255", SIM_IOCTL_SET_FAULT, &badStatus, sizeof badStatus, 0},
        {"a status reply of three bytes", SIM_IOCTL_SET_STATUS_REPLY, &badCount, sizeof badCount,
         0},
        {"a journal into too small a buffer", SIM_IOCTL_GET_JOURNAL, nullptr, 0, 4},
        {"two devices at one address", SIM_IOCTL_SET_DEVICES, badDevices, sizeof badDevices - 1, 0},
        {"a present mask cut short", SIM_IOCTL_SET_PRESENT, &none, 1, 0},
        {"a clock cut short", SIM_IOCTL_SET_CLOCK, badClock, 4, 0},
        {"an unknown clock", SIM_IOCTL_SET_CLOCK, badClock, sizeof badClock, 0},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(Control(h, c.code, c.in, c.inLength, out, c.outLength)) << c.what;
    ExpectBoardWorks();
    // The cut mask was a single zero byte; taken as a mask of 0, it would have removed board 0.
    EXPECT_EQ(m_Driver.Info(0).enabledMask, 0x1u) << "the present boards stayed";
    EXPECT_EQ(m_Driver.Info(0).clock, SIM_CLOCK_FRAMES) << "the clock stayed";
}

TEST_F(DriverInput, GetStatusFillsOnlyTheBufferGiven) {
    // The 0xAA fill shows how far the driver wrote: with a length of 1, out[0] becomes 0 and
    // out[1] must keep 0xAA.
    std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    DWORD nReturned = 9;
    EXPECT_TRUE(Control(Board(), 0x80002008u, nullptr, 0, out, 1, &nReturned));
    EXPECT_EQ(nReturned, 1u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0xAA);
    // A length of zero with no buffer still succeeds and reports 0 bytes.
    EXPECT_TRUE(Control(Board(), 0x80002008u, nullptr, 0, nullptr, 0, &nReturned));
    EXPECT_EQ(nReturned, 0u);
}

TEST_F(DriverInput, OddTransfersAreAnsweredAndChangeNothing) {
    const HANDLE h = Board();
    DWORD n = 7;
    std::uint8_t byte = 0;
    EXPECT_TRUE(WriteFile(h, &byte, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ReadFile(h, &byte, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);

    // A frame of 64 KiB is refused whole; an unknown opcode is answered with a status.
    const Bytes big(65536, 0x12);
    EXPECT_FALSE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &n, nullptr));
    // The write itself succeeds and takes all 3 bytes; the failure shows only in the one-byte
    // reply. Reading that reply here also keeps it from waiting in front of the reply
    // ExpectBoardWorks needs.
    const Bytes unknown = Hex("7F 00 00");
    EXPECT_TRUE(WriteFile(h, unknown.data(), 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    std::uint8_t reply[8] = {};
    EXPECT_TRUE(ReadFile(h, reply, sizeof reply, &n, nullptr));
    EXPECT_EQ(n, 1u);
    EXPECT_NE(reply[0], 0) << "a failure status";
    ExpectBoardWorks();
}

TEST_F(DriverInput, ControlDeviceServesNoTransfers) {
    HANDLE h = CreateFileA(SIM_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A well-formed frame, one register of 0x20 at 400 kHz (01 90 is 400), so the refusal comes
    // from the device it is sent to and not from its bytes.
    const Bytes frame = Hex("11 20 00 00 01 01 90 00");
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(h, frame.data(), 8, &n, nullptr));
    EXPECT_FALSE(ReadFile(h, nullptr, 0, &n, nullptr));
    EXPECT_FALSE(Control(h, 0x80002004u, nullptr, 0, nullptr, 0)) << "the reset of no board";
    const unsigned int thisBoard = SIM_THIS_BOARD;
    SimBoardInfo info;
    EXPECT_FALSE(Control(h, SIM_IOCTL_GET_INFO, &thisBoard, 4, &info, sizeof info))
        << "the control device is no board";
    CloseHandle(h);
    ExpectBoardWorks();
}

}  // namespace
}  // namespace usbbridge::simtest
