/*
 * Drives the simulated bridge boards for the tests through private requests on the control device.
 * A test's SetUp restarts the driver into a known state, then checks that the library loaded.
 * BoardTest also initializes the library and empties the journals. After that a test arms faults,
 * sets devices and reads back what each board recorded, all through Driver::Request. Failures are
 * reported as googletest assertions, so a helper that returns a value still returns one after a
 * failure.
 */
#include "sim_harness.h"

#include <cstdio>
#include <cstring>

namespace usbbridge::simtest {

namespace {

// Polls until done() holds, at most nSeconds; the bound only guards against a hang.
template <class Done>
bool Await(Done done, unsigned nSeconds) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms. The condition is tested before the time, so it runs at least once.
    const DWORD dwStart = GetTickCount();
    while (!done()) {
        if (GetTickCount() - dwStart > nSeconds * 1000u) return false;
        Sleep(20);
    }
    return true;
}

HANDLE OpenControlDevice() {
    return CreateFileA(SIM_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// A timeout is not reported here; it leaves INVALID_HANDLE_VALUE in m_hControl, which the
// destructor checks for.
Driver::Driver() : m_hControl(INVALID_HANDLE_VALUE) {
    // A new Wine server session loads the driver as it starts; wait for it.
    Await([this] { return (m_hControl = OpenControlDevice()) != INVALID_HANDLE_VALUE; }, 60);
}

Driver::~Driver() {
    if (m_hControl != INVALID_HANDLE_VALUE) CloseHandle(m_hControl);
}

bool Driver::Request(HANDLE h, std::uint32_t dwCode, const void* pIn, DWORD nIn, void* pOut,
                     DWORD nOut, DWORD* pnReturned) {
    DWORD nReturned = 0;
    const BOOL ok =
        DeviceIoControl(h, dwCode, const_cast<void*>(pIn), nIn, pOut, nOut, &nReturned, nullptr);
    // A failed request reports 0 bytes, so callers never take a stale count for output.
    if (pnReturned != nullptr) *pnReturned = ok ? nReturned : 0;
    return ok != FALSE;
}

void Driver::Restart(std::uint32_t nPresentMask) {
    ASSERT_TRUE(Open()) << "the simulated driver's control device did not appear";
    const unsigned int board = SIM_THIS_BOARD;
    ASSERT_TRUE(Request(m_hControl, SIM_IOCTL_RESET_ALL, &board, sizeof board, nullptr, 0));
    // Tests count polls and frames: every run the same, whatever the machine's speed.
    SetClock(SIM_CLOCK_FRAMES);
    // Must follow the reset, which makes every board present again and would undo the mask.
    SetPresent(nPresentMask);
}

void Driver::SetClock(unsigned clock) {
    const unsigned int input[2] = {SIM_THIS_BOARD, clock};
    ASSERT_TRUE(Request(m_hControl, SIM_IOCTL_SET_CLOCK, input, sizeof input, nullptr, 0));
    ASSERT_EQ(Info(0).clock, clock);
}

void Driver::SetPresent(std::uint32_t nPresentMask) {
    const unsigned int input[2] = {SIM_THIS_BOARD, nPresentMask};
    ASSERT_TRUE(Request(m_hControl, SIM_IOCTL_SET_PRESENT, input, sizeof input, nullptr, 0));
    // With 4 boards nServed is 0xF, so mask 0x12 leaves 0x10 and fails at once instead of waiting
    // 30 seconds for a board that cannot appear.
    const std::uint32_t nServed = (1u << Info(0).boardCount) - 1;
    ASSERT_EQ(nPresentMask & ~nServed, 0u)
        << "the prefix has only " << Info(0).boardCount << " boards";
    // A successful request is not enough: the test goes on only once the enabled interfaces equal
    // the mask, since the library may look for boards right after.
    ASSERT_TRUE(Await([&] { return Info(0).enabledMask == nPresentMask; }, 30))
        << "the driver did not enable the interfaces of mask " << nPresentMask;
}

SimBoardInfo Driver::Info(unsigned board) const {
    SimBoardInfo info = {};
    const unsigned int input = board;
    EXPECT_TRUE(Request(m_hControl, SIM_IOCTL_GET_INFO, &input, sizeof input, &info, sizeof info))
        << "no board " << board;
    return info;
}

void Driver::Fault(unsigned board, unsigned fault, unsigned value) const {
    const SimFaultRequest r = {board, fault, value};
    ASSERT_TRUE(Request(m_hControl, SIM_IOCTL_SET_FAULT, &r, sizeof r, nullptr, 0));
}

void Driver::StatusReply(unsigned board, unsigned mode, std::uint8_t irp, std::uint8_t state,
                         std::uint8_t count) const {
    const SimStatusRequest r = {board, mode, irp, state, count, 0};
    ASSERT_TRUE(Request(m_hControl, SIM_IOCTL_SET_STATUS_REPLY, &r, sizeof r, nullptr, 0));
}

void Driver::Devices(unsigned board, const std::string& list) const {
    // Four bytes of board number, then the list without its terminator: "regs:0x20" makes 13
    // bytes.
    std::string input(4, '\0');
    std::memcpy(input.data(), &board, 4);
    input += list;
    ASSERT_TRUE(Request(m_hControl, SIM_IOCTL_SET_DEVICES, input.data(),
                        static_cast<DWORD>(input.size()), nullptr, 0))
        << "devices " << list;
}

std::vector<Event> Driver::Journal(unsigned board) const {
    // Room for a full journal with every event at its longest: 8 + 256 * (12 + 520) = 136200
    // bytes, so no kept event is left out for lack of space.
    std::vector<std::uint8_t> out(sizeof(SimJournalHeader) +
                                  SIM_JOURNAL_EVENTS * (sizeof(SimEvent) + SIM_EVENT_DATA_MAX));
    const unsigned int input = board;
    DWORD nReturned = 0;
    std::vector<Event> events;
    if (!Request(m_hControl, SIM_IOCTL_GET_JOURNAL, &input, sizeof input, out.data(),
                 static_cast<DWORD>(out.size()), &nReturned) ||
        nReturned < sizeof(SimJournalHeader)) {
        ADD_FAILURE() << "no journal of board " << board;
        return events;
    }
    SimJournalHeader header;
    std::memcpy(&header, out.data(), sizeof header);
    // More events than the journal keeps means the oldest are gone. This fails the test but still
    // returns the rest.
    EXPECT_LE(header.total, SIM_JOURNAL_EVENTS)
        << "the journal of board " << board << " overflowed; the test sees only its end";
    std::size_t at = sizeof header;
    for (unsigned i = 0; i < header.count && at + sizeof(SimEvent) <= nReturned; ++i) {
        SimEvent raw;
        // Copied out rather than cast, because events follow each other unpadded: after 3 data
        // bytes the first event, at 8, is followed by one at 23.
        std::memcpy(&raw, out.data() + at, sizeof raw);
        at += sizeof raw;
        Event e{raw.kind, raw.failed != 0, raw.length, raw.moved,
                Bytes(out.begin() + at, out.begin() + at + raw.stored)};
        at += raw.stored;
        events.push_back(std::move(e));
    }
    return events;
}

void Driver::ClearJournal(unsigned board) const {
    const unsigned int input = board;
    ASSERT_TRUE(Request(m_hControl, SIM_IOCTL_CLEAR_JOURNAL, &input, sizeof input, nullptr, 0));
}

std::vector<Bytes> Driver::Frames(unsigned board) const {
    std::vector<Bytes> frames;
    // Writes that failed or were cut short by a fault are included too.
    for (const Event& e : Journal(board))
        if (e.kind == SIM_EVENT_WRITE) frames.push_back(e.data);
    return frames;
}

unsigned BoardOf(HANDLE hBoard) {
    SimBoardInfo info = {};
    // The request goes to the board's own handle, so SIM_THIS_BOARD resolves to the board behind
    // it.
    const unsigned int input = SIM_THIS_BOARD;
    EXPECT_TRUE(
        Driver::Request(hBoard, SIM_IOCTL_GET_INFO, &input, sizeof input, &info, sizeof info));
    return info.number;
}

void SimTest::SetUp() {
    // A fatal assertion only leaves the function it is in, so SetUp must check for one here to
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(m_Driver.Restart(PresentMask()));
    ASSERT_TRUE(m_Library.Loaded()) << "usbbridge.dll did not load";
}

void BoardTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(SimTest::SetUp());
    ASSERT_EQ(m_Library.Call("_Initialize"), PresentMask() != 0 ? 1 : 0);
    // Cleared after initialization, so that a test's journal holds only what the test itself
    // causes.
    for (unsigned board = 0; board < 32; ++board)
        if (PresentMask() & (1u << board)) m_Driver.ClearJournal(board);
}

TempFolder::TempFolder() {
    char szTemp[MAX_PATH];
    const DWORD n = GetTempPathA(MAX_PATH, szTemp);
    char szName[64];
    std::snprintf(szName, sizeof szName, "usbbridge-sim-%lu-%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long>(GetTickCount()));
    // GetTempPathA ends its path with a backslash, so none is added.
    m_path = std::string(szTemp, n) + szName;
    EXPECT_TRUE(CreateDirectoryA(m_path.c_str(), nullptr)) << m_path;
}

TempFolder::~TempFolder() {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((m_path + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((m_path + "\\" + found.cFileName).c_str());
        } while (FindNextFileA(h, &found));
        // The search handle is closed first, since an open one can keep the folder from being
        // removed. Only plain files are deleted; a subfolder would make the removal fail.
        FindClose(h);
    }
    RemoveDirectoryA(m_path.c_str());
}

std::string ReadFileBytes(const std::string& path) {
    std::string bytes;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that cannot be opened gives the same empty result as an empty file.
    if (h == INVALID_HANDLE_VALUE) return bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    CloseHandle(h);
    return bytes;
}

Bytes Hex(const char* pszText) {
    Bytes bytes;
    unsigned value = 0;
    int n = 0;
    for (const char* p = pszText; *p != '\0'; ++p) {
        if (*p == ' ') continue;
        const char c = *p;
        // Setting bit 0x20 folds upper case to lower: "4A" gives 4, then 10, so 4 * 16 + 10 = 74.
        // Input is not checked, and an odd last digit is dropped.
        const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + digit;
        if (++n == 2) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            value = 0;
            n = 0;
        }
    }
    return bytes;
}

Bytes Pattern(std::size_t count, unsigned seed) {
    Bytes bytes(count);
    // 7 * i alone repeats every 256 bytes; adding i >> 8 shifts each block, so byte 256 is seed +
    // 1 where byte 0 is seed, and data from the wrong page shows up.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + 7 * i + (i >> 8));
    return bytes;
}

}  // namespace usbbridge::simtest
