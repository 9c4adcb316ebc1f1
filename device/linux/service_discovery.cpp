// Discovery: one ENUMERATE exchange with the service is one snapshot of the boards
// present, kept as the reply's list of device paths. The service is the one under
// the prefix of USBBRIDGE_NAMESPACE, the contract's address when that is unset; the
// request carries the protocol version, and a service that knows no version is asked
// again with the contract's plain request.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "device/contract.h"
#include "device/linux/linux_platform.h"
#include "device/linux/service_connection.h"
#include "wire/service_address.h"
#include "wire/service_protocol.h"

namespace usbbridge::linux_platform {

namespace {

// The validated ENUMERATE reply; the paths follow one another from m_nFirst on.
struct DeviceSet {
    char* m_pReply = nullptr;
    std::size_t m_nLength = 0;
    std::size_t m_nFirst = wire::ENUMERATE_REPLY_HEADER;
    std::uint32_t m_nCount = 0;

    ~DeviceSet() { delete[] m_pReply; }
};

std::uint32_t ErrorOf(int err) {
    switch (err) {
        case ECONNREFUSED:
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
        case ENOBUFS:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case EPIPE:
        case ECONNRESET:
            return ERROR_BROKEN_PIPE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// A device path of the list: '@', then at least one and at most 99 more printable
// ASCII characters, then its NUL. Returns the length, or 0 when malformed.
std::size_t PathLengthAt(const char* p, std::size_t nLeft) {
    const void* pNul = std::memchr(p, '\0', nLeft);
    if (pNul == nullptr) return 0;
    const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(pNul) - p);
    if (n < 2 || n > wire::MAX_DEVICE_PATH || p[0] != '@') return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c > 0x7e) return 0;
    }
    return n;
}

// Checks the reply as a whole: opcode, result, and exactly `count` well-formed paths,
// then the service's version when the request carried ours (bVersioned) and the
// service knows one, then nothing. 0 when the list is good. *pbPlain is set when the
// reply is a failure without a version: the service may know no version.
std::uint32_t Validate(DeviceSet& set, bool bVersioned, bool* pbPlain) {
    *pbPlain = false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(set.m_pReply);
    if (set.m_nLength >= wire::REFUSAL_HEADER && p[0] == wire::OP_REFUSED) {
        wire::Refusal refusal;
        return wire::GetRefusal(p, set.m_nLength, &refusal) ? ERROR_ACCESS_DENIED
                                                            : ERROR_INVALID_DATA;
    }
    if (set.m_nLength < wire::ENUMERATE_REPLY_HEADER || p[0] != wire::OP_ENUMERATE)
        return ERROR_INVALID_DATA;
    const std::uint32_t nCount = wire::GetU32(p + 2);
    const std::size_t nVersioned = wire::ENUMERATE_REPLY_HEADER + wire::VERSION_SIZE;
    if (p[1] == wire::RESULT_FAILED) {
        if (nCount != 0) return ERROR_INVALID_DATA;
        if (set.m_nLength == wire::ENUMERATE_REPLY_HEADER) {
            *pbPlain = bVersioned;
            return ERROR_GEN_FAILURE;
        }
        if (!bVersioned || set.m_nLength != nVersioned) return ERROR_INVALID_DATA;
        return wire::GetU16(p + wire::ENUMERATE_REPLY_HEADER) != wire::PROTOCOL_VERSION
                   ? ERROR_REVISION_MISMATCH
                   : ERROR_GEN_FAILURE;
    }
    if (p[1] != wire::RESULT_OK) return ERROR_INVALID_DATA;
    std::size_t at = set.m_nFirst;
    for (std::uint32_t i = 0; i < nCount; ++i) {
        const std::size_t n = PathLengthAt(set.m_pReply + at, set.m_nLength - at);
        if (n == 0) return ERROR_INVALID_DATA;
        at += n + 1;
    }
    if (bVersioned && set.m_nLength == at + wire::VERSION_SIZE) {
        if (wire::GetU16(p + at) != wire::PROTOCOL_VERSION) return ERROR_REVISION_MISMATCH;
        at += wire::VERSION_SIZE;
    }
    if (at != set.m_nLength) return ERROR_INVALID_DATA;
    set.m_nCount = nCount;
    return 0;
}

// Connects, asks (with the version appended when bVersioned), and receives the one
// reply into set.
std::uint32_t Exchange(const char* pszAddress, const BridgeGuid& guid, bool bVersioned,
                       DeviceSet& set, bool* pbPlain) {
    *pbPlain = false;
    const Deadline deadline(SERVICE_TIMEOUT_MS);
    int fd = -1;
    if (const int err = ConnectToService(pszAddress, deadline, &fd)) return ErrorOf(err);

    std::uint8_t request[wire::ENUMERATE_REQUEST_SIZE + wire::VERSION_SIZE];
    request[0] = wire::OP_ENUMERATE;
    wire::PutGuid(request + 1, guid.Data1, guid.Data2, guid.Data3, guid.Data4);
    wire::PutU16(request + wire::ENUMERATE_REQUEST_SIZE, wire::PROTOCOL_VERSION);
    const std::size_t nRequest =
        wire::ENUMERATE_REQUEST_SIZE + (bVersioned ? wire::VERSION_SIZE : 0);
    iovec out{request, nRequest};
    std::uint32_t dwError = 0;
    std::size_t nLength = 0;
    // A peer that refused this process has closed already, but its reason waits to be
    // read: a broken pipe on the send does not end the exchange, and a reset (it closed
    // with the request unread) comes before the reason.
    int errReceive = 0;
    if (const int err = SendMessage(fd, &out, 1, nRequest, deadline); err != 0 && err != EPIPE) {
        dwError = ErrorOf(err);
    } else if ((errReceive = ReceiveMessage(fd, nullptr, 0, true, &nLength, deadline)) != 0 &&
               (errReceive != ECONNRESET ||
                (errReceive = ReceiveMessage(fd, nullptr, 0, true, &nLength, deadline)) != 0)) {
        dwError = ErrorOf(errReceive);
    } else if (nLength < wire::ENUMERATE_REPLY_HEADER) {
        dwError = ERROR_INVALID_DATA;  // also the end of the connection without a reply
    } else if ((set.m_pReply = new (std::nothrow) char[nLength]) == nullptr) {
        dwError = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        iovec in{set.m_pReply, nLength};
        std::size_t nTaken = 0;
        if (const int err3 = ReceiveMessage(fd, &in, 1, false, &nTaken, deadline))
            dwError = ErrorOf(err3);
        else if (nTaken != nLength)
            dwError = ERROR_INVALID_DATA;
        else
            set.m_nLength = nLength;
    }
    close(fd);
    // The end of the connection without a reply: a service that knows no version may
    // close on the longer request.
    if (dwError == ERROR_INVALID_DATA || dwError == ERROR_BROKEN_PIPE) *pbPlain = bVersioned;
    if (dwError != 0) return dwError;
    return Validate(set, bVersioned, pbPlain);
}

std::uint32_t Enumerate(const BridgeGuid& guid, DeviceSet& set) {
    const char* pszPrefix = wire::PrefixFromEnvironment(getenv(wire::NAMESPACE_VARIABLE));
    if (pszPrefix == nullptr) return ERROR_BAD_ENVIRONMENT;
    char szAddress[wire::MAX_SERVICE_ADDRESS + 1];
    wire::ServiceAddressFor(pszPrefix, szAddress);
    bool bPlain = false;
    const std::uint32_t dwError = Exchange(szAddress, guid, true, set, &bPlain);
    // A service that knows no version fails the longer request, with the contract's
    // failure or by closing without a reply; it is asked again as the contract asks.
    if (!bPlain || ServiceUnresponsive()) return dwError;
    delete[] set.m_pReply;
    set.m_pReply = nullptr;
    set.m_nLength = 0;
    return Exchange(szAddress, guid, false, set, &bPlain);
}

}  // namespace

DeviceSetHandle LinuxPlatform::OpenDeviceSet(const BridgeGuid& guid, std::uint32_t* pdwError) {
    std::uint32_t dwIgnored = 0;
    if (pdwError == nullptr) pdwError = &dwIgnored;
    auto* pSet = new (std::nothrow) DeviceSet;
    if (pSet == nullptr) {
        *pdwError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    *pdwError = Enumerate(guid, *pSet);
    if (*pdwError != 0) {
        delete pSet;
        return nullptr;
    }
    return pSet;
}

std::uint32_t LinuxPlatform::GetInterfacePath(DeviceSetHandle hSet, std::uint32_t dwMemberIndex,
                                              char* pszPath, std::size_t cchPath) {
    if (hSet == nullptr) return ERROR_INVALID_PARAMETER;
    const auto& set = *static_cast<const DeviceSet*>(hSet);
    if (dwMemberIndex >= set.m_nCount) return ERROR_NO_MORE_ITEMS;
    if (pszPath == nullptr) return ERROR_INVALID_PARAMETER;
    // The list was validated whole: every path is NUL-terminated within it.
    const char* p = set.m_pReply + set.m_nFirst;
    for (std::uint32_t i = 0; i < dwMemberIndex; ++i) p += std::strlen(p) + 1;
    const std::size_t n = std::strlen(p);
    if (n + 1 > cchPath) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(pszPath, p, n + 1);
    return 0;
}

void LinuxPlatform::CloseDeviceSet(DeviceSetHandle hSet) { delete static_cast<DeviceSet*>(hSet); }

}  // namespace usbbridge::linux_platform
