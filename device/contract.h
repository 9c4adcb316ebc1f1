// What the library relies on beside the driver contract (wire/driver_contract.h):
// the number of bridge slots, the invalid handle and the Win32 error codes that
// discovery tells apart.
#ifndef USBBRIDGE_DEVICE_CONTRACT_H
#define USBBRIDGE_DEVICE_CONTRACT_H

#include <cstdint>

#include "device/platform.h"
#include "wire/driver_contract.h"

namespace usbbridge {

inline constexpr int MAX_BRIDGES = 8;

inline constexpr BridgeHandle INVALID_HANDLE_VALUE = -1;

// Win32 error codes that discovery tells apart.
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;

}  // namespace usbbridge

#endif
