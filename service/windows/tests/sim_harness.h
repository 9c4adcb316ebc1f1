// What the end-to-end tests stand on: usbbridge.dll loaded the way a host loads it
// (LoadLibraryA, GetProcAddress, one argument slot per argument), and the simulated
// driver's private requests, which set faults up and show what the driver received.
#ifndef USBBRIDGE_SERVICE_WINDOWS_TESTS_SIM_HARNESS_H
#define USBBRIDGE_SERVICE_WINDOWS_TESTS_SIM_HARNESS_H

#include <windows.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "dll_loader.h"
#include "sim_control.h"

namespace usbbridge::simtest {

using Bytes = std::vector<std::uint8_t>;

// One loaded copy of usbbridge.dll (the one beside this program), called the way a
// host calls it; shared with the tests of the DLL without a driver.
using wintest::Library;

// One request the driver received, from its journal.
struct Event {
    std::uint8_t kind;  // SIM_EVENT_...
    bool failed;
    std::uint32_t length;  // bytes asked, or the control code
    std::uint32_t moved;
    Bytes data;
};

// The simulated driver, through its control device; `board` is a board number.
class Driver {
public:
    // Opens the control device, waiting while the driver loads (hang guard 60 s).
    Driver();
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Open() const { return m_hControl != INVALID_HANDLE_VALUE; }

    // Power-on state for every board, then only the boards of mask present; waits
    // until the driver has enabled exactly their interfaces.
    void Restart(std::uint32_t nPresentMask);
    void SetPresent(std::uint32_t nPresentMask);
    // SIM_CLOCK_FRAMES (what Restart sets) or SIM_CLOCK_REAL, for every board.
    void SetClock(unsigned clock);

    SimBoardInfo Info(unsigned board) const;
    void Fault(unsigned board, unsigned fault, unsigned value = 0) const;
    // What get-status answers: mode 1 count bytes of {irp, state}; mode 2 failing.
    void StatusReply(unsigned board, unsigned mode, std::uint8_t irp = 0, std::uint8_t state = 0,
                     std::uint8_t count = 2) const;
    void OwnStatusReply(unsigned board) const { StatusReply(board, 0); }
    void Devices(unsigned board, const std::string& list) const;

    std::vector<Event> Journal(unsigned board) const;
    void ClearJournal(unsigned board) const;
    // The frames of the journal, in order.
    std::vector<Bytes> Frames(unsigned board) const;

    // A private request on any handle; false when the driver refused it.
    static bool Request(HANDLE h, std::uint32_t dwCode, const void* pIn, DWORD nIn, void* pOut,
                        DWORD nOut, DWORD* pnReturned = nullptr);

private:
    HANDLE m_hControl;
};

// The board number behind a handle of the library.
unsigned BoardOf(HANDLE hBoard);

// Every test begins with the driver at power-on and the boards of PresentMask() present,
// and loads the library afresh.
class SimTest : public testing::Test {
protected:
    virtual std::uint32_t PresentMask() const { return 0x1; }
    void SetUp() override;

    Driver m_Driver;
    Library m_Library;
};

// As SimTest, with the present boards opened by _Initialize and their journals empty.
class BoardTest : public SimTest {
protected:
    void SetUp() override;
};

// A folder of its own for each test, under the Windows temporary folder, removed after.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& Path() const { return m_path; }
    std::string File(const char* pszName) const { return m_path + "\\" + pszName; }

private:
    std::string m_path;
};

std::string ReadFileBytes(const std::string& path);

// Bytes of a hex text ("11 4A 10 ...").
Bytes Hex(const char* pszText);

// count bytes, each the low byte of seed + 7 * i + (i >> 8).
Bytes Pattern(std::size_t count, unsigned seed);

}  // namespace usbbridge::simtest

#endif
