// What the library relies on beside the driver contract (wire/driver_contract.h):
// the number of bridge slots and the invalid handle of discovery.
#ifndef USBBRIDGE_DEVICE_CONTRACT_H
#define USBBRIDGE_DEVICE_CONTRACT_H

#include "device/platform.h"
#include "wire/driver_contract.h"

namespace usbbridge {

inline constexpr int MAX_BRIDGES = 8;

inline constexpr BridgeHandle INVALID_HANDLE_VALUE = -1;

}  // namespace usbbridge

#endif
