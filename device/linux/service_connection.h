// Connections to the driver service: connect with the peer check, and one message
// each way under a deadline. Every function returns 0 or an errno value (ETIMEDOUT
// when the deadline passed) and allocates nothing.
#ifndef USBBRIDGE_DEVICE_LINUX_SERVICE_CONNECTION_H
#define USBBRIDGE_DEVICE_LINUX_SERVICE_CONNECTION_H

#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace usbbridge::linux_platform {

// A point on the monotonic clock a fixed time from its construction.
class Deadline {
public:
    explicit Deadline(int nMilliseconds);
    // Milliseconds left, rounded up; 0 once the deadline has passed.
    int RemainingMs() const;

private:
    timespec m_End{};
};

// Once a wait for the service has run out (ETIMEDOUT), the service counts as
// unresponsive on this thread until the next host call begins: every connect, send
// and receive fails at once with ETIMEDOUT, so that one call waits out the bound at
// most once however many requests it would make.
void BeginServiceCall();
bool ServiceUnresponsive();

// Connects a SOCK_SEQPACKET socket to the abstract address "@name" and checks that
// the peer runs as root or as this process's effective user (EACCES otherwise).
// *pFd is the connected socket on success, -1 on failure.
int ConnectToService(const char* pszPath, const Deadline& deadline, int* pFd);

// Sends one message of nLength bytes (the sum of the iovecs), never raising SIGPIPE.
int SendMessage(int fd, iovec* pIov, std::size_t nIov, std::size_t nLength,
                const Deadline& deadline);

// Receives one message into the iovecs, which may be shorter than it; *pnLength is the
// message's full length (a zero-length message and the end of the connection both
// give 0). With bPeek the message stays queued.
int ReceiveMessage(int fd, iovec* pIov, std::size_t nIov, bool bPeek, std::size_t* pnLength,
                   const Deadline& deadline);

}  // namespace usbbridge::linux_platform

#endif
