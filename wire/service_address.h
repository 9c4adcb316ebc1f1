// Where a service is: every address of usbbridged starts with a prefix, "@usbbridge"
// unless `usbbridged --namespace @PREFIX` says otherwise, and clients are pointed at
// another prefix with the environment variable USBBRIDGE_NAMESPACE. The rule for a
// prefix is here once, for the service, the library, the tool (the Python package
// spells the same rule in usbbridge/_service.py). Header-only and allocation-free.
#ifndef USBBRIDGE_WIRE_SERVICE_ADDRESS_H
#define USBBRIDGE_WIRE_SERVICE_ADDRESS_H

#include <cstddef>
#include <cstring>

#include "wire/service_protocol.h"

namespace usbbridge::wire {

inline constexpr char NAMESPACE_VARIABLE[] = "USBBRIDGE_NAMESPACE";
inline constexpr char DEFAULT_PREFIX[] = "@usbbridge";
// The service address is the prefix and this: the contract's address for the default.
inline constexpr char CLASS_SUFFIX[] = "/d3a14581-fdda-4402-b5f9-8373ebc54ddb";
// '@' and at most 59 more characters, so that every address under it (the service
// address, "/admin", "/board/SIMnnnn") stays within a device path's 100 characters.
inline constexpr std::size_t MAX_PREFIX = 60;
inline constexpr std::size_t MAX_SERVICE_ADDRESS = MAX_PREFIX + sizeof(CLASS_SUFFIX) - 1;

static_assert(sizeof(DEFAULT_PREFIX) - 1 + sizeof(CLASS_SUFFIX) == sizeof(SERVICE_ADDRESS));
static_assert(MAX_SERVICE_ADDRESS <= MAX_DEVICE_PATH);

// Null when pszPrefix is a good prefix, otherwise what is wrong with it, in words that
// follow the value ("USBBRIDGE_NAMESPACE=x: " + fault).
inline const char* PrefixFault(const char* pszPrefix) {
    if (pszPrefix[0] != '@') return "a service prefix starts with '@' (as in @usbbridge-test)";
    const std::size_t n = std::strlen(pszPrefix);
    if (n < 2) return "a service prefix has a name after its '@'";
    if (n > MAX_PREFIX) return "a service prefix is at most 60 characters long";
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(pszPrefix[i]);
        if (c <= 0x20 || c > 0x7e)
            return "a service prefix holds only printable ASCII characters, no spaces";
    }
    return nullptr;
}

// The prefix that USBBRIDGE_NAMESPACE's value names: the default when it is unset or
// empty. Null when the value is malformed (PrefixFault says why).
inline const char* PrefixFromEnvironment(const char* pszValue) {
    if (pszValue == nullptr || pszValue[0] == '\0') return DEFAULT_PREFIX;
    return PrefixFault(pszValue) == nullptr ? pszValue : nullptr;
}

// Writes the service address under a good prefix into psz (MAX_SERVICE_ADDRESS + 1
// characters at least).
inline void ServiceAddressFor(const char* pszPrefix, char* psz) {
    const std::size_t n = std::strlen(pszPrefix);
    std::memcpy(psz, pszPrefix, n);
    std::memcpy(psz + n, CLASS_SUFFIX, sizeof(CLASS_SUFFIX));
}

}  // namespace usbbridge::wire

#endif
