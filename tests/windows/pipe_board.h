// Bridge boards stood in for by named pipes, reached by the library through the real
// Setup API and kernel32 calls.
//
// Each board is an interface of the bridge class registered with the Setup API of the
// Wine prefix and marked present; its device path is an object-namespace link to a
// message-mode pipe whose server end the test holds. The test is the board's firmware:
// it queues the replies before the library asks for them and reads the frames the
// library wrote afterwards. Nothing runs on another thread. A read that finds no reply
// queued would wait, so every test queues one for each read it causes.
//
// The registrations are shared by every program in the prefix: tests that use them,
// or that count on no board being present, hold the ctest resource lock
// usbbridge_wine_bridge_interfaces.
#ifndef USBBRIDGE_TESTS_WINDOWS_PIPE_BOARD_H
#define USBBRIDGE_TESTS_WINDOWS_PIPE_BOARD_H

#include <windows.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace usbbridge::wintest {

using Bytes = std::vector<std::uint8_t>;

class PipeBoard {
public:
    // The pipe for devicePath; when bLinked is false the path leads nowhere, so that
    // opening the board fails.
    PipeBoard(const std::string& devicePath, int nNumber, bool bLinked);
    ~PipeBoard();
    PipeBoard(const PipeBoard&) = delete;
    PipeBoard& operator=(const PipeBoard&) = delete;

    const std::string& DevicePath() const { return m_DevicePath; }

    // Queues one reply message; an empty one reads as "nothing waiting".
    void Reply(const Bytes& reply);
    // The frames the library has written since the last call, in order.
    std::vector<Bytes> Frames();
    // Whether a client has the board open; whether the client has closed it again.
    bool Connected();
    bool ClosedByClient();

private:
    std::string m_DevicePath;
    HANDLE m_hPipe = INVALID_HANDLE_VALUE;
    HANDLE m_hLink = nullptr;
};

// nBoards present interfaces of the bridge class, member index i served by board i;
// the indexes in unopenable have paths that lead nowhere. Before them come nAbsent
// interfaces registered but not present, as of boards unplugged. The destructor
// removes the registrations again.
class PipeBoards {
public:
    explicit PipeBoards(int nBoards, const std::set<int>& unopenable = {}, int nAbsent = 0);
    ~PipeBoards();
    PipeBoards(const PipeBoards&) = delete;
    PipeBoards& operator=(const PipeBoards&) = delete;

    PipeBoard& operator[](int nMemberIndex) { return *m_Boards.at(nMemberIndex); }
    int Count() const { return static_cast<int>(m_Boards.size()); }

    // Removes every bridge interface registered in the prefix.
    static void RemoveRegistrations();

private:
    std::vector<std::unique_ptr<PipeBoard>> m_Boards;
};

}  // namespace usbbridge::wintest

#endif
