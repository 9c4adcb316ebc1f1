// The ui's seam to the system's sockets: a TCP listener and its connections, the
// same calls over BSD sockets (net_posix.cpp) and Winsock (net_win32.cpp).
#ifndef USBBRIDGE_TOOLS_UI_NET_H
#define USBBRIDGE_TOOLS_UI_NET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace usbbridge::ui {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Readies the socket layer (Winsock); false with the reason in *pError.
bool NetStartUp(std::string* pError);

// A listening TCP socket on the numeric address (IPv4 or IPv6) and port (0: a free
// one, whose number lands in *pPort). kNoSocket with the reason in *pError.
Socket Listen(const std::string& address, int* pPort, std::string* pError);

// The next connection; kNoSocket once the listener is closed. Each connection gives
// up a receive or send that stalls for nTimeoutMs.
Socket Accept(Socket listener, int nTimeoutMs);

// Bytes received (0: the peer closed, -1: failed or timed out).
long Receive(Socket s, char* pBuffer, std::size_t nSize);
// Waits until s has bytes to read (or its peer closed): 1, 0 after nTimeoutMs, -1
// when the socket failed.
int WaitReadable(Socket s, int nTimeoutMs);
// Sends all of the bytes; false when the peer is gone.
bool SendAll(Socket s, const char* pData, std::size_t nSize);
// Shuts both directions down (a blocked call on it returns), then closes.
void Close(Socket s);
// Shuts both directions down without closing: a thread blocked on it returns.
void ShutDown(Socket s);

// True when address is a loopback address (127.0.0.0/8, ::1).
bool IsLoopback(const std::string& address);

// A path for a new temporary file whose name holds tag.
std::string TemporaryPath(const std::string& tag);

// Creates the file at path for this user alone (mode 0600; it must not exist yet)
// holding text; false with the reason in *pError.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* pError);

// Starts the desktop's browser on target (a URL or a file's path); false when none
// could be started.
bool OpenBrowser(const std::string& target);

// Makes Ctrl-C (SIGINT) and SIGTERM end WaitForInterrupt instead of the process.
void CatchInterrupts();
// Blocks, without waking, until one of those signals has come.
void WaitForInterrupt();

}  // namespace usbbridge::ui

#endif
