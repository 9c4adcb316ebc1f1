// usbbridge.dll with boards present, reached through the real Setup API and kernel32
// calls: discovery into slots, the handles, frames and replies through WriteFile and
// ReadFile, the argument slots as the board sees them, the log file through
// the Windows file calls, bad input on an open board, and the closes at unload.
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dll_loader.h"
#include "pipe_board.h"

namespace usbbridge::wintest {
namespace {

using Frames = std::vector<Bytes>;

class BoardDll : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(lib.Module(), nullptr); }
    void TearDown() override { lib.Unload(); }

    Library lib;
};

TEST_F(BoardDll, DiscoveryOpensEachPresentBoardIntoTheSlotOfItsMemberIndex) {
    PipeBoards boards(2);
    EXPECT_EQ(lib.Call("_Initialize"), 1);
    EXPECT_EQ(lib.Call("_GetInstanceCount"), 2);
    EXPECT_TRUE(boards[0].Connected());
    EXPECT_TRUE(boards[1].Connected());

    // The handles are the library's own opens of the device paths.
    const std::int32_t h0 = lib.Call("_GetDeviceHandle", 0), h1 = lib.Call("_GetDeviceHandle", 1);
    EXPECT_NE(h0, -1);
    EXPECT_NE(h1, -1);
    EXPECT_NE(h0, h1);
    EXPECT_EQ(GetFileType(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h0))),
              FILE_TYPE_PIPE);
    EXPECT_EQ(lib.Call("_GetDeviceHandle", 2), -1);

    // Slot 1 is the board at member index 1.
    EXPECT_EQ(lib.Call("_SetEnumDevice", 1), 1);
    EXPECT_EQ(boards[1].Frames(), (Frames{{0x22}}));
    EXPECT_TRUE(boards[0].Frames().empty());

    // Both slots taken, member index 2 absent: nothing new.
    EXPECT_EQ(lib.Call("_Initialize"), 0);
    EXPECT_EQ(lib.Call("_GetInstanceCount"), 2);

    // A release closes that board at once, and only that one.
    EXPECT_EQ(lib.Call("_ReleaseDevice", 0), 1);
    EXPECT_TRUE(boards[0].ClosedByClient());
    EXPECT_FALSE(boards[1].ClosedByClient());
    EXPECT_EQ(lib.Call("_GetInstanceCount"), 1);
    EXPECT_EQ(lib.Call("_GetDeviceHandle", 0), -1);
}

// _GetDeviceHandle gives a signed 32-bit value on both targets. On x64 a handle is
// 64 bits wide but only its low 32 bits are significant: the value sign-extended back
// to a HANDLE is the library's own handle, usable for the host's own calls.
TEST_F(BoardDll, HandleSignExtendedToAHandleReachesTheSameBoard) {
    PipeBoards boards(2);
    ASSERT_EQ(lib.Call("_Initialize"), 1);
    for (int nSlot = 0; nSlot < 2; ++nSlot) {
        const std::int32_t nHandle = lib.Call("_GetDeviceHandle", nSlot);
        ASSERT_NE(nHandle, -1);
        const HANDLE hBoard = HandleFromResult(nHandle);
        static_assert(sizeof(HANDLE) == sizeof(std::intptr_t));
        EXPECT_EQ(static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(hBoard)), nHandle);
        EXPECT_EQ(GetFileType(hBoard), FILE_TYPE_PIPE) << "slot " << nSlot;

        // A frame written on the handle arrives at the board of that slot, and only there.
        const std::uint8_t frame[2] = {0x5a, static_cast<std::uint8_t>(nSlot)};
        DWORD dwWritten = 0;
        ASSERT_TRUE(WriteFile(hBoard, frame, sizeof frame, &dwWritten, nullptr));
        EXPECT_EQ(dwWritten, sizeof frame);
        EXPECT_EQ(boards[nSlot].Frames(), (Frames{{0x5a, static_cast<std::uint8_t>(nSlot)}}));
        EXPECT_TRUE(boards[1 - nSlot].Frames().empty());

        // The library still owns it: a duplicate lives on after the release, the original
        // does not.
        HANDLE hCopy = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hBoard, GetCurrentProcess(), &hCopy, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        EXPECT_EQ(lib.Call("_ReleaseDevice", nSlot), 1);
        EXPECT_EQ(GetFileType(hCopy), FILE_TYPE_PIPE);
        EXPECT_FALSE(boards[nSlot].ClosedByClient()) << "the copy keeps the pipe open";
        CloseHandle(hCopy);
        EXPECT_TRUE(boards[nSlot].ClosedByClient());
    }
}

TEST_F(BoardDll, ABoardThatCannotBeOpenedEndsTheSearch) {
    PipeBoards boards(3, {1});
    EXPECT_EQ(lib.Call("_Initialize"), 1);
    EXPECT_EQ(lib.Call("_GetInstanceCount"), 1);
    EXPECT_NE(lib.Call("_GetDeviceHandle", 0), -1);
    EXPECT_EQ(lib.Call("_GetDeviceHandle", 1), -1);
    EXPECT_EQ(lib.Call("_GetDeviceHandle", 2), -1);
    EXPECT_TRUE(boards[0].Connected());
    EXPECT_FALSE(boards[2].Connected()) << "member index 2 was opened after index 1 failed";
}

TEST_F(BoardDll, OnlyPresentInterfacesAreLookedAt) {
    PipeBoards boards(1, {}, 2);  // two unplugged boards registered before the present one
    EXPECT_EQ(lib.Call("_Initialize"), 1);
    EXPECT_EQ(lib.Call("_GetInstanceCount"), 1);
    EXPECT_TRUE(boards[0].Connected());
}

TEST_F(BoardDll, UnloadClosesEveryBoardStillOpen) {
    PipeBoards boards(3);
    ASSERT_EQ(lib.Call("_Initialize"), 1);
    ASSERT_EQ(lib.Call("_GetInstanceCount"), 3);
    EXPECT_EQ(lib.Call("_ReleaseDevice", 1), 1);
    EXPECT_TRUE(boards[1].ClosedByClient());
    EXPECT_FALSE(boards[0].ClosedByClient());
    EXPECT_FALSE(boards[2].ClosedByClient());

    lib.Unload();
    EXPECT_TRUE(boards[0].ClosedByClient());
    EXPECT_TRUE(boards[2].ClosedByClient());
}

TEST_F(BoardDll, RawTransfersMoveOneMessageEachWay) {
    PipeBoards boards(1);
    ASSERT_EQ(lib.Call("_Initialize"), 1);
    const std::uint8_t out[3] = {1, 2, 3};
    EXPECT_EQ(lib.Call("_SendData", out, 3, 0), 3);
    EXPECT_EQ(boards[0].Frames(), (Frames{{1, 2, 3}}));

    std::uint8_t in[8] = {};
    boards[0].Reply({9, 8, 7});
    EXPECT_EQ(lib.Call("_ReceiveData", in, 3, 0), 3);
    EXPECT_EQ(Bytes(in, in + 3), (Bytes{9, 8, 7}));
    // Short and empty reads count as done: the board flags no failed IRP (it answers
    // no status request at all).
    boards[0].Reply({4, 5});
    EXPECT_EQ(lib.Call("_ReceiveData", in, 8, 0), 2);
    boards[0].Reply({});
    EXPECT_EQ(lib.Call("_ReceiveData", in, 8, 0), 0);
    boards[0].Reply({});
    EXPECT_EQ(lib.Call("_ClearBuffer", 0, 0), 0);
    EXPECT_EQ(lib.Call("_GetIRPStatus", 0), 0);
    // Its status query and reset request are refused; the reset is done all the same.
    EXPECT_EQ(lib.Call("_ResetUSBFirmware", 0), 1);
    EXPECT_TRUE(boards[0].Frames().empty());
}

TEST_F(BoardDll, NarrowParametersReachTheBoardAsTheLowBitsOfTheirSlots) {
    PipeBoards boards(1);
    ASSERT_EQ(lib.Call("_Initialize"), 1);
    EXPECT_EQ(lib.Call("_SetUSBDelay", 0x1234, 0), 1);
    EXPECT_EQ(lib.Call("_SetUSBSpeedMode", 0x7F01, 0), 1);
    EXPECT_EQ(lib.Call("_SetUSBPolling", 0x103, 0), 1);
    EXPECT_EQ(boards[0].Frames(), (Frames{{0x15, 0x34}, {0x18, 0x01}, {0x17, 0x03}}));

    // A 16-bit gate whose slot holds 0x10000 is 0: nothing is sent.
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(lib.Call("_DebugRead", 0x50, 0x10, buffer, 2, 0x10000, 0, 0), 0);
    EXPECT_TRUE(boards[0].Frames().empty());

    boards[0].Reply({0x00, 0x3c, 0x05});
    EXPECT_EQ(lib.Call("_DebugRead", 0xA50, 0xF10, buffer, 0x30002, 0x40001, 0x5EE, 0), 2);
    EXPECT_EQ(boards[0].Frames(), (Frames{{0x11, 0x50, 0x10, 0x00, 0x02, 0x00, 0x01, 0xEE}}));
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x3c, 0x05}));

    // The log flag: 256 is off, 257 on.
    const std::string log =
        ProgramFolder() + "narrow-" + std::to_string(GetCurrentProcessId()) + ".log";
    DeleteFileA(log.c_str());
    const std::uint8_t data[2] = {0x01, 0xab};
    EXPECT_EQ(lib.Call("_SetLog", 256, log.c_str()), 1);
    boards[0].Reply({0x00});
    EXPECT_EQ(lib.Call("_DebugWrite", 0x50, 0x10, data, 2, 1, 0, 0), 2);
    EXPECT_EQ(GetFileAttributesA(log.c_str()), INVALID_FILE_ATTRIBUTES) << "logged while off";
    EXPECT_EQ(lib.Call("_SetLog", 257, log.c_str()), 1);
    boards[0].Reply({0x00});
    EXPECT_EQ(lib.Call("_DebugWrite", 0x50, 0x10, data, 2, 1, 0, 0), 2);
    EXPECT_NE(GetFileAttributesA(log.c_str()), INVALID_FILE_ATTRIBUTES) << "not logged while on";
    DeleteFileA(log.c_str());
}

// --- The log file ---------------------------------------------------------------

std::string ReadWholeFile(const std::string& path) {
    const HANDLE hFile = CreateFileA(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return "<missing>";
    std::string text;
    char chunk[4096];
    DWORD dwRead = 0;
    while (ReadFile(hFile, chunk, sizeof chunk, &dwRead, nullptr) && dwRead > 0)
        text.append(chunk, dwRead);
    CloseHandle(hFile);
    return text;
}

// The Delta Time column of every record (after each CR LF, 14 characters in, 11
// wide) holds digits then blanks; they become "<t>" so the text can be compared.
std::string MaskTimes(std::string text) {
    for (std::size_t at = text.find("\r\n"); at != std::string::npos;
         at = text.find("\r\n", at + 2)) {
        const std::size_t column = at + 2 + 14;
        if (column + 11 > text.size()) return text + " <short record>";
        const std::string field = text.substr(column, 11);
        const std::size_t nDigits = field.find_first_not_of("0123456789");
        if (nDigits == 0 || nDigits == std::string::npos ||
            field.find_first_not_of(' ', nDigits) != std::string::npos)
            return text + " <bad time field>";
        text.replace(column, 11, "<t>");
    }
    return text;
}

const char kHeader[] = "Index    Com. Delta Time Type Slave SubAddress Data";

TEST_F(BoardDll, LogFileIsCreatedAppendedNeverTruncatedAndSharedWithNobody) {
    PipeBoards boards(1);
    ASSERT_EQ(lib.Call("_Initialize"), 1);
    const std::string log =
        ProgramFolder() + "board-" + std::to_string(GetCurrentProcessId()) + ".log";
    DeleteFileA(log.c_str());
    const std::uint8_t data[2] = {0x01, 0xab};
    std::uint8_t buffer[2] = {};
    auto write = [&] {
        boards[0].Reply({0x00});
        return lib.Call("_DebugWrite", 0x50, 0x10, data, 2, 1, 0, 0);
    };

    EXPECT_EQ(lib.Call("_SetLog", 1, log.c_str()), 1);
    EXPECT_EQ(write(), 2);
    boards[0].Reply({0x00, 0x3c, 0x05});
    EXPECT_EQ(lib.Call("_DebugRead", 0x50, 0x20, buffer, 2, 1, 0, 0), 2);
    const std::string first = std::string(kHeader) +
                              "\r\n0        USB  <t>W    0x50  0x10       0x01 0xab "
                              "\r\n1        USB  <t>R    0x50  0x20       0x3c 0x05 ";
    EXPECT_EQ(MaskTimes(ReadWholeFile(log)), first);

    // Another opener, even one that shares everything, keeps the next record out; the
    // transfer itself is not affected.
    const HANDLE hHeld = CreateFileA(log.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    EXPECT_EQ(write(), 2);
    CloseHandle(hHeld);
    EXPECT_EQ(MaskTimes(ReadWholeFile(log)), first);

    // Then the next record goes in behind, with the number the skipped one did not take.
    EXPECT_EQ(write(), 2);
    const std::string second = first + "\r\n2        USB  <t>W    0x50  0x10       0x01 0xab ";
    EXPECT_EQ(MaskTimes(ReadWholeFile(log)), second);

    // The same file again: kept whole, no second header, numbers from 0.
    EXPECT_EQ(lib.Call("_SetLog", 1, log.c_str()), 1);
    EXPECT_EQ(write(), 2);
    EXPECT_EQ(MaskTimes(ReadWholeFile(log)),
              second + "\r\n0        USB  <t>W    0x50  0x10       0x01 0xab ");

    // Off: nothing more.
    EXPECT_EQ(lib.Call("_SetLog", 0, nullptr), 1);
    EXPECT_EQ(write(), 2);
    EXPECT_EQ(MaskTimes(ReadWholeFile(log)),
              second + "\r\n0        USB  <t>W    0x50  0x10       0x01 0xab ");
    DeleteFileA(log.c_str());
}

TEST_F(BoardDll, LogFileInAFolderThatDoesNotExistIsSkippedUntilItDoes) {
    PipeBoards boards(1);
    ASSERT_EQ(lib.Call("_Initialize"), 1);
    const std::string folder = ProgramFolder() + "logs-" + std::to_string(GetCurrentProcessId());
    const std::string log = folder + "\\bridge.log";
    const std::uint8_t data[1] = {0x7f};
    EXPECT_EQ(lib.Call("_SetLog", 1, log.c_str()), 1);
    boards[0].Reply({0x00});
    EXPECT_EQ(lib.Call("_DebugWrite", 0x50, 0x10, data, 1, 1, 0, 0), 1);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    boards[0].Reply({0x00});
    EXPECT_EQ(lib.Call("_DebugWrite", 0x50, 0x10, data, 1, 1, 0, 0), 1);
    EXPECT_EQ(MaskTimes(ReadWholeFile(log)),
              std::string(kHeader) + "\r\n0        USB  <t>W    0x50  0x10       0x7f ");
    DeleteFileA(log.c_str());
    RemoveDirectoryA(folder.c_str());
}

// --- Bad input on an open board -------------------------------------------------

TEST_F(BoardDll, BadInputOnAnOpenBoardSendsNothing) {
    PipeBoards boards(1);
    ASSERT_EQ(lib.Call("_Initialize"), 1);
    std::uint8_t buffer[16] = {};
    struct Case {
        const char* pszWhat;
        std::int32_t nResult;
        std::int32_t nExpected;
    };
    const Case cases[] = {
        {"_SendData length 0", lib.Call("_SendData", buffer, 0, 0), 0},
        {"_SendData length -1", lib.Call("_SendData", buffer, -1, 0), -1},
        {"_SendData length INT_MIN", lib.Call("_SendData", buffer, INT_MIN, 0), -1},
        {"_SendData null", lib.Call("_SendData", nullptr, 4, 0), -1},
        {"_SendData free slot", lib.Call("_SendData", buffer, 4, 1), -1},
        {"_SendData slot 8", lib.Call("_SendData", buffer, 4, 8), -1},
        {"_SendData slot -1", lib.Call("_SendData", buffer, 4, -1), -1},
        {"_ReceiveData length 0", lib.Call("_ReceiveData", buffer, 0, 0), 0},
        {"_ReceiveData length -5", lib.Call("_ReceiveData", buffer, -5, 0), -1},
        {"_ReceiveData null", lib.Call("_ReceiveData", nullptr, 4, 0), -1},
        {"_DebugRead null", lib.Call("_DebugRead", 0x50, 1, nullptr, 4, 1, 0, 0), -1},
        {"_DebugRead length 0", lib.Call("_DebugRead", 0x50, 1, buffer, 0, 1, 0, 0), 0},
        {"_DebugWrite length 0x10000", lib.Call("_DebugWrite", 0x50, 1, buffer, 0x10000, 1, 0, 0),
         0},
        {"_DebugWriteWordSubAddr gate 0",
         lib.Call("_DebugWriteWordSubAddr", 0x50, 0, 1, buffer, 4, 0, 0, 0), 0},
        {"_DebugReadSuccessiveAddr gate 0x100",
         lib.Call("_DebugReadSuccessiveAddr", 0x50, 0, 1, buffer, 4, 0x100, 0, 0), 0},
        {"_ISPWriteLine null", lib.Call("_ISPWriteLine", 0x50, 0, 0, nullptr, 0), -1},
        {"_SetUSBDelay slot 8", lib.Call("_SetUSBDelay", 1, 8), 0},
        {"_SetUSBPolling stop, slot -1", lib.Call("_SetUSBPolling", 110, -1), 0},
        {"_SetLog on, null name", lib.Call("_SetLog", 1, nullptr), 1},
        {"_ResetUSBFirmware slot 8", lib.Call("_ResetUSBFirmware", 8), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.nResult, c.nExpected) << c.pszWhat;
    EXPECT_TRUE(boards[0].Frames().empty());

    // The board is as usable as before, and the commands were never stopped.
    EXPECT_EQ(lib.Call("_SendData", buffer, 2, 0), 2);
    EXPECT_EQ(boards[0].Frames(), (Frames{{0, 0}}));
    boards[0].Reply({0x00});
    EXPECT_EQ(lib.Call("_DebugWrite", 0x50, 1, buffer, 1, 1, 0, 0), 1);
    EXPECT_EQ(boards[0].Frames().size(), 1u);
}

// --- Garbage replies into exact-size buffers -------------------------------------

// nSize bytes that end where an inaccessible page begins: a write one byte too far
// faults at once.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t nSize) : m_nSize(nSize) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        m_nPage = info.dwPageSize;
        m_pBase = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, 2 * m_nPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD dwOld = 0;
        if (m_pBase == nullptr ||
            !VirtualProtect(m_pBase + m_nPage, m_nPage, PAGE_NOACCESS, &dwOld))
            throw std::runtime_error("no guarded buffer");
        std::memset(m_pBase, 0xEE, m_nPage);
    }
    ~GuardedBuffer() { VirtualFree(m_pBase, 0, MEM_RELEASE); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::uint8_t* Data() const { return m_pBase + m_nPage - m_nSize; }
    // The bytes of the page in front of the buffer are untouched.
    bool FrontIntact() const {
        for (std::uint8_t* p = m_pBase; p < Data(); ++p)
            if (*p != 0xEE) return false;
        return true;
    }

private:
    std::size_t m_nSize;
    std::size_t m_nPage = 0;
    std::uint8_t* m_pBase = nullptr;
};

// Whatever the board answers, a read fills at most the buffer it was given and
// returns a byte count within it or a code.
TEST_F(BoardDll, GarbageRepliesStayInsideExactSizeBuffers) {
    Bytes longReply(700);
    for (std::size_t i = 0; i < longReply.size(); ++i)
        longReply[i] = static_cast<std::uint8_t>(i * 13);
    const std::vector<std::pair<const char*, Bytes>> replies = {
        {"empty", {}},
        {"status only", {0x00}},
        {"failure status", {0xFF}},
        {"short data", {0x00, 1, 2}},
        {"exact", {0x00, 1, 2, 3, 4, 5}},
        {"longer than asked", Bytes(40, 0x00)},
        {"longer than a chunk", longReply},
    };
    constexpr std::int32_t kLength = 5;
    struct Read {
        const char* pszWhat;
        std::function<std::int32_t(const Library&, std::uint8_t*)> call;
    };
    const std::vector<Read> reads = {
        {"_DebugRead",
         [](auto& l, std::uint8_t* p) {
             return l.Call("_DebugRead", 0x50, 0, p, kLength, 1, 0, 0);
         }},
        {"_DebugReadWordSubAddr",
         [](auto& l, std::uint8_t* p) {
             return l.Call("_DebugReadWordSubAddr", 0x50, 0, 1, p, kLength, 1, 0, 0);
         }},
        {"_DebugReadSuccessiveAddr",
         [](auto& l, std::uint8_t* p) {
             return l.Call("_DebugReadSuccessiveAddr", 0x50, 0, 1, p, kLength, 1, 0, 0);
         }},
        {"_ReceiveData",
         [](auto& l, std::uint8_t* p) { return l.Call("_ReceiveData", p, kLength, 0); }},
    };
    for (const Read& read : reads) {
        for (const auto& [pszReply, reply] : replies) {
            // A board of its own each time: a reply longer than a read stays in its pipe.
            PipeBoards boards(1);
            ASSERT_EQ(lib.Call("_Initialize"), 1);
            GuardedBuffer buffer(kLength);
            boards[0].Reply(reply);
            const std::int32_t n = read.call(lib, buffer.Data());
            EXPECT_TRUE(n >= -255 && n <= kLength) << read.pszWhat << ", " << pszReply << ": " << n;
            EXPECT_TRUE(buffer.FrontIntact()) << read.pszWhat << ", " << pszReply;
            if (std::string(pszReply) == "exact") {
                EXPECT_EQ(n, kLength) << read.pszWhat;
            }
            EXPECT_EQ(lib.Call("_ReleaseDevice", 0), 1);
        }
    }
}

}  // namespace
}  // namespace usbbridge::wintest
