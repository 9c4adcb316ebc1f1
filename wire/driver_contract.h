// The bridge driver's contract, as every party to it spells it: the library's
// discovery and driver requests, usbbridged, the simulated Windows driver and the
// tool: the interface class and the control codes. Portable: no system header, and
// no name that a system header defines.
#ifndef USBBRIDGE_WIRE_DRIVER_CONTRACT_H
#define USBBRIDGE_WIRE_DRIVER_CONTRACT_H

#include <cstdint>

namespace usbbridge {

// Device interface class identifier, in the layout of a Windows GUID.
struct BridgeGuid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

// {D3A14581-FDDA-4402-B5F9-8373EBC54DDB}
inline constexpr BridgeGuid BRIDGE_INTERFACE_GUID = {
    0xD3A14581, 0xFDDA, 0x4402, {0xB5, 0xF9, 0x83, 0x73, 0xEB, 0xC5, 0x4D, 0xDB}};

// Buffered-method codes of device type 0x8000, any access, functions 0x801..0x803.
constexpr std::uint32_t BridgeControlCode(std::uint32_t dwFunction) {
    return (0x8000u << 16) | (dwFunction << 2);
}
inline constexpr std::uint32_t IOCTL_BRIDGE_RESET = BridgeControlCode(0x801);       // 0x80002004
inline constexpr std::uint32_t IOCTL_BRIDGE_GET_STATUS = BridgeControlCode(0x802);  // 0x80002008
inline constexpr std::uint32_t IOCTL_BRIDGE_SET_OPTION = BridgeControlCode(0x803);  // 0x8000200C
static_assert(IOCTL_BRIDGE_SET_OPTION == 0x8000200Cu);

}  // namespace usbbridge

#endif
