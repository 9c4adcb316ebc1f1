// The ui's socket seam over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <shellapi.h>
#include <windows.h>

#include <csignal>
#include <cstring>

#include "net.h"
#include "text/shown_text.h"

namespace usbbridge::ui {

// Must succeed before any other socket call here, IsLoopback included, since parsing an address
// goes through Winsock too.
bool NetStartUp(std::string* pError) {
    WSADATA data;
    // The error is the return value itself; WSAGetLastError cannot be used until start-up has
    // succeeded.
    const int r = WSAStartup(MAKEWORD(2, 2), &data);
    if (r != 0) {
        *pError = "Winsock did not start (error " + std::to_string(r) + ")";
        return false;
    }
    return true;
}

namespace {

// To be called before the next Winsock call, which may replace the error; Listen therefore builds
// its message before closesocket.
std::string LastError() { return "Winsock error " + std::to_string(WSAGetLastError()); }

// inet_pton of Windows Vista and later, which mingw's headers hide for older targets.
bool ParseAddress(const std::string& text, sockaddr_storage* pStorage, int* pLength) {
    *pLength = sizeof *pStorage;
    // The call takes a writable string, hence the copy. It also fills in the family, and *pLength
    // is the buffer's size going in and the address's size coming out, so it is set again before
    // the IPv6 attempt.
    std::string copy = text;
    if (WSAStringToAddressA(copy.data(), AF_INET, nullptr, reinterpret_cast<sockaddr*>(pStorage),
                            pLength) == 0) {
        return true;
    }
    *pLength = sizeof *pStorage;
    return WSAStringToAddressA(copy.data(), AF_INET6, nullptr,
                               reinterpret_cast<sockaddr*>(pStorage), pLength) == 0;
}

}  // namespace

Socket Listen(const std::string& address, int* pPort, std::string* pError) {
    sockaddr_storage storage{};
    int length = 0;
    if (!ParseAddress(address, &storage, &length)) {
        *pError = wire::QuotedText(address) + " is not a numeric IPv4 or IPv6 address";
        return kNoSocket;
    }
    auto* p4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* p6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // ParseAddress has set the family and the address; only the port is left to fill in.
    if (storage.ss_family == AF_INET) {
        p4->sin_port = htons(static_cast<u_short>(*pPort));
    } else {
        p6->sin6_port = htons(static_cast<u_short>(*pPort));
    }
    const SOCKET s = socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *pError = LastError();
        return kNoSocket;
    }
    // Another program cannot take the same port from under the server.
    const BOOL one = TRUE;
    // Must come before bind. SO_REUSEADDR, which the POSIX side sets, means something else on
    // Windows: it would let a second socket bind a port in use.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(s, 64) != 0) {
        *pError = LastError();
        closesocket(s);
        return kNoSocket;
    }
    int got = sizeof storage;
    // Reads back the port the system chose when *pPort was 0.
    getsockname(s, reinterpret_cast<sockaddr*>(&storage), &got);
    *pPort = ntohs(storage.ss_family == AF_INET ? p4->sin_port : p6->sin6_port);
    return static_cast<Socket>(s);
}

Socket Accept(Socket listener, int nTimeoutMs) {
    const SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kNoSocket;
    // Winsock takes these timeouts as a count of milliseconds, not as a timeval, so 10500 is
    // passed unchanged.
    const DWORD dwTimeout = static_cast<DWORD>(nTimeoutMs);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout),
               sizeof dwTimeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout),
               sizeof dwTimeout);
    const BOOL one = TRUE;
    // Sends small pieces of a streamed answer without waiting to gather more.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<Socket>(s);
}

long Receive(Socket s, char* pBuffer, std::size_t nSize) {
    const int n = recv(static_cast<SOCKET>(s), pBuffer, static_cast<int>(nSize), 0);
    // Any failure, a receive timeout among them, becomes -1; 0 still means that the peer closed.
    return n < 0 ? -1 : n;
}

int WaitReadable(Socket s, int nTimeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(s), &readable);
    timeval tv{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
    // Winsock ignores the first argument. Its fd_set is a list of handles, not a bit mask, so a
    // handle's numeric value does not matter. A closed peer counts as readable.
    const int n = select(0, &readable, nullptr, nullptr, &tv);
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
}

bool SendAll(Socket s, const char* pData, std::size_t nSize) {
    while (nSize > 0) {
        // No flag is needed as on POSIX, since Windows raises no SIGPIPE. A partial send moves the
        // pointer on and the loop offers the rest.
        const int n = send(static_cast<SOCKET>(s), pData, static_cast<int>(nSize), 0);
        if (n <= 0) return false;
        pData += n;
        nSize -= static_cast<std::size_t>(n);
    }
    return true;
}

// The handle stays valid for the thread that is still using it; Close is what gives it up.
void ShutDown(Socket s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }

void Close(Socket s) {
    ShutDown(s);
    closesocket(static_cast<SOCKET>(s));
}

bool IsLoopback(const std::string& address) {
    sockaddr_storage storage{};
    int length = 0;
    if (!ParseAddress(address, &storage, &length)) return false;
    if (storage.ss_family == AF_INET) {
        return (ntohl(reinterpret_cast<sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) == 127;
    }
    const auto& a = reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(&a, kLoopback, sizeof kLoopback) == 0;
}

std::string TemporaryPath(const std::string& tag) {
    char szDir[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof szDir, szDir);
    // GetTempPathA gives 0 on failure and the size it needs when the buffer is too small, hence
    // both bounds. Its path ends in a backslash, so none is added.
    return std::string(n > 0 && n <= MAX_PATH ? szDir : ".\\") + "usbbridge-" + tag;
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* pError) {
    // In the user's own temporary folder, whose access list admits that user alone.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    // CREATE_NEW makes an existing file at this path a failure instead of overwriting it.
    if (h == INVALID_HANDLE_VALUE) {
        *pError = "Windows error " + std::to_string(GetLastError());
        return false;
    }
    DWORD dwDone = 0;
    const BOOL bOk = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &dwDone, nullptr);
    // Closed before DeleteFileA below, which would fail while this handle, opened without sharing,
    // is still open.
    CloseHandle(h);
    if (!bOk || dwDone != text.size()) {
        *pError = "Windows error " + std::to_string(GetLastError());
        DeleteFileA(path.c_str());
        return false;
    }
    return true;
}

bool OpenBrowser(const std::string& target) {
    // ShellExecuteA returns a number dressed as a handle: above 32 is success, anything lower an
    // error code.
    return reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", target.c_str(), nullptr,
                                                   nullptr, SW_SHOWNORMAL)) > 32;
}

namespace {

HANDLE g_hInterrupted = nullptr;

// The C runtime runs this on a thread of its own for Ctrl-C.
extern "C" void OnInterrupt(int nSignal) {
    // The C runtime puts back the default action before it calls a handler; without setting it
    // again a second Ctrl-C would end the process.
    std::signal(nSignal, OnInterrupt);
    if (g_hInterrupted != nullptr) SetEvent(g_hInterrupted);
}

}  // namespace

void CatchInterrupts() {
    // Manual reset and initially unset: once signalled it stays so, and a Ctrl-C that comes before
    // WaitForInterrupt is not lost. It is made before the handlers, which skip a null event.
    if (g_hInterrupted == nullptr) g_hInterrupted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

void WaitForInterrupt() {
    // Without the event the signal ends the process itself.
    if (g_hInterrupted == nullptr) Sleep(INFINITE);
    // The wait does not reset the event, so later calls return at once.
    WaitForSingleObject(g_hInterrupted, INFINITE);
}

}  // namespace usbbridge::ui
