// Board connections: the connected socket is the board handle, and each transfer is
// one request message and one reply message, gathered from and scattered into the
// caller's buffer with no copy and no allocation.
//
// Once a reply is late, missing or malformed, the connection is shut down: what the
// service sends next could be the answer to the request that timed out, so nothing
// more is read from it. Every later call on the handle then fails at its send.
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "device/linux/linux_platform.h"
#include "device/linux/service_connection.h"
#include "wire/service_protocol.h"

namespace usbbridge::linux_platform {

namespace {

int FdOf(BridgeHandle hDevice) {
    return hDevice >= 0 && hDevice <= INT_MAX ? static_cast<int>(hDevice) : -1;
}

bool Abandon(int fd) {
    shutdown(fd, SHUT_RDWR);
    return false;
}

// Sends the request and receives the reply into pReply: the reply's opcode and result
// byte land in replyHead, the rest in pReply. *pnData is the count of bytes after the
// header. False, with the connection shut down, when the exchange itself failed or the
// header is not the request's opcode followed by 0 or 1.
bool Exchange(int fd, iovec* pRequest, std::size_t nRequest, std::size_t nRequestLength,
              std::uint8_t opcode, std::uint8_t (&replyHead)[2], iovec reply, std::size_t* pnData) {
    // Nothing is sent once this call found the service unresponsive; the connection
    // itself has done nothing wrong and stays up for later calls.
    if (ServiceUnresponsive()) return false;
    const Deadline deadline(SERVICE_TIMEOUT_MS);
    if (SendMessage(fd, pRequest, nRequest, nRequestLength, deadline) != 0) return Abandon(fd);
    iovec in[2] = {{replyHead, sizeof(replyHead)}, reply};
    std::size_t nLength = 0;
    if (ReceiveMessage(fd, in, 2, false, &nLength, deadline) != 0) return Abandon(fd);
    if (nLength < sizeof(replyHead) || replyHead[0] != opcode ||
        (replyHead[1] != wire::RESULT_OK && replyHead[1] != wire::RESULT_FAILED))
        return Abandon(fd);
    *pnData = nLength - sizeof(replyHead);
    return true;
}

// READ and IOCTL replies: the header, then at most nMax bytes, none on failure.
bool FinishDataReply(int fd, const std::uint8_t (&replyHead)[2], std::size_t nData,
                     std::uint32_t nMax, std::uint32_t* pnCount) {
    if (nData > nMax) return Abandon(fd);
    if (replyHead[1] == wire::RESULT_FAILED) return nData == 0 ? false : Abandon(fd);
    if (pnCount != nullptr) *pnCount = static_cast<std::uint32_t>(nData);
    return true;
}

}  // namespace

BridgeHandle LinuxPlatform::OpenDevice(const char* pszPath) {
    if (pszPath == nullptr || strnlen(pszPath, wire::MAX_DEVICE_PATH + 1) > wire::MAX_DEVICE_PATH)
        return -1;
    int fd = -1;
    if (ConnectToService(pszPath, Deadline(SERVICE_TIMEOUT_MS), &fd) != 0) return -1;
    return fd;
}

void LinuxPlatform::BeginCall() { BeginServiceCall(); }

void LinuxPlatform::CloseDevice(BridgeHandle hDevice) {
    const int fd = FdOf(hDevice);
    if (fd >= 0) close(fd);
}

bool LinuxPlatform::Write(BridgeHandle hDevice, const void* pData, std::uint32_t nLength,
                          std::uint32_t* pnWritten) {
    if (pnWritten != nullptr) *pnWritten = 0;
    const int fd = FdOf(hDevice);
    if (fd < 0 || nLength > wire::MAX_TRANSFER || (nLength != 0 && pData == nullptr)) return false;

    std::uint8_t opcode = wire::OP_WRITE;
    iovec out[2] = {{&opcode, wire::WRITE_REQUEST_HEADER}, {const_cast<void*>(pData), nLength}};
    std::uint8_t head[2];
    std::uint8_t count[wire::WRITE_REPLY_SIZE - sizeof(head)];
    std::size_t nData = 0;
    if (!Exchange(fd, out, 2, wire::WRITE_REQUEST_HEADER + nLength, wire::OP_WRITE, head,
                  {count, sizeof(count)}, &nData))
        return false;
    if (nData != sizeof(count)) return Abandon(fd);
    const std::uint32_t nTaken = wire::GetU32(count);
    if (head[1] == wire::RESULT_FAILED) return nTaken == 0 ? false : Abandon(fd);
    if (nTaken > nLength) return Abandon(fd);
    if (pnWritten != nullptr) *pnWritten = nTaken;
    return true;
}

bool LinuxPlatform::Read(BridgeHandle hDevice, void* pData, std::uint32_t nLength,
                         std::uint32_t* pnRead) {
    if (pnRead != nullptr) *pnRead = 0;
    const int fd = FdOf(hDevice);
    if (fd < 0 || nLength > wire::MAX_TRANSFER || (nLength != 0 && pData == nullptr)) return false;

    std::uint8_t request[wire::READ_REQUEST_SIZE];
    request[0] = wire::OP_READ;
    wire::PutU32(request + 1, nLength);
    iovec out{request, sizeof(request)};
    std::uint8_t head[2];
    std::size_t nData = 0;
    if (!Exchange(fd, &out, 1, sizeof(request), wire::OP_READ, head, {pData, nLength}, &nData))
        return false;
    return FinishDataReply(fd, head, nData, nLength, pnRead);
}

bool LinuxPlatform::Control(BridgeHandle hDevice, std::uint32_t dwCode, const void* pIn,
                            std::uint32_t nIn, void* pOut, std::uint32_t nOut,
                            std::uint32_t* pnReturned) {
    if (pnReturned != nullptr) *pnReturned = 0;
    const int fd = FdOf(hDevice);
    if (fd < 0 || nOut > wire::MAX_IOCTL_OUTPUT || (nOut != 0 && pOut == nullptr) ||
        nIn > wire::MAX_MESSAGE - wire::IOCTL_REQUEST_HEADER || (nIn != 0 && pIn == nullptr))
        return false;

    std::uint8_t request[wire::IOCTL_REQUEST_HEADER];
    request[0] = wire::OP_IOCTL;
    wire::PutU32(request + 1, dwCode);
    wire::PutU32(request + 5, nOut);
    iovec out[2] = {{request, sizeof(request)}, {const_cast<void*>(pIn), nIn}};
    std::uint8_t head[2];
    std::size_t nData = 0;
    if (!Exchange(fd, out, 2, sizeof(request) + nIn, wire::OP_IOCTL, head, {pOut, nOut}, &nData))
        return false;
    return FinishDataReply(fd, head, nData, nOut, pnReturned);
}

}  // namespace usbbridge::linux_platform
