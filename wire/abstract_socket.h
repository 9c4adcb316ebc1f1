// Abstract-namespace Unix socket addresses, written "@name" in this project.
#ifndef USBBRIDGE_WIRE_ABSTRACT_SOCKET_H
#define USBBRIDGE_WIRE_ABSTRACT_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace usbbridge::wire {

// Fills *pAddr for "@name" and sets *pLength to offsetof(sun_path) + 1 + strlen(name),
// with no trailing NUL. False for a path without '@' or one too long for sun_path.
inline bool MakeAbstractAddress(const char* pszPath, sockaddr_un* pAddr, socklen_t* pLength) {
    if (pszPath == nullptr || pszPath[0] != '@') return false;
    const std::size_t nName = std::strlen(pszPath + 1);
    if (nName == 0 || nName + 1 > sizeof(pAddr->sun_path)) return false;
    std::memset(pAddr, 0, sizeof(*pAddr));
    pAddr->sun_family = AF_UNIX;
    pAddr->sun_path[0] = '\0';
    std::memcpy(pAddr->sun_path + 1, pszPath + 1, nName);
    *pLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nName);
    return true;
}

}  // namespace usbbridge::wire

#endif
