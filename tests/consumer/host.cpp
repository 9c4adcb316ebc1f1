// A C++ host of the installed library: a two-byte-address round trip with the EEPROM
// at 0x54 of board 0, and the header's function-pointer types held against the
// declarations of all twenty functions. Prints "c++ host: round trip ok" on success.
#include <usbbridge.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <type_traits>

// Compares the exact types at compile time, so a difference in a parameter or the return type
// stops the build with the pointer type's name as the message. The operand of decltype is not
// evaluated, so these lines call nothing.
#define USBBRIDGE_SAME_TYPE(fn, pfn) static_assert(std::is_same_v<decltype(&fn), pfn>, #pfn)
USBBRIDGE_SAME_TYPE(_Initialize, PFN_USBBRIDGE_INITIALIZE);
USBBRIDGE_SAME_TYPE(_ReleaseDevice, PFN_USBBRIDGE_RELEASEDEVICE);
USBBRIDGE_SAME_TYPE(_GetInstanceCount, PFN_USBBRIDGE_GETINSTANCECOUNT);
USBBRIDGE_SAME_TYPE(_GetDeviceHandle, PFN_USBBRIDGE_GETDEVICEHANDLE);
USBBRIDGE_SAME_TYPE(_SendData, PFN_USBBRIDGE_SENDDATA);
USBBRIDGE_SAME_TYPE(_ReceiveData, PFN_USBBRIDGE_RECEIVEDATA);
USBBRIDGE_SAME_TYPE(_ResetUSBFirmware, PFN_USBBRIDGE_RESETUSBFIRMWARE);
USBBRIDGE_SAME_TYPE(_GetIRPStatus, PFN_USBBRIDGE_GETIRPSTATUS);
USBBRIDGE_SAME_TYPE(_ClearBuffer, PFN_USBBRIDGE_CLEARBUFFER);
USBBRIDGE_SAME_TYPE(_DebugRead, PFN_USBBRIDGE_DEBUGREAD);
USBBRIDGE_SAME_TYPE(_DebugReadSuccessiveAddr, PFN_USBBRIDGE_DEBUGREADSUCCESSIVEADDR);
USBBRIDGE_SAME_TYPE(_DebugReadWordSubAddr, PFN_USBBRIDGE_DEBUGREADWORDSUBADDR);
USBBRIDGE_SAME_TYPE(_DebugWrite, PFN_USBBRIDGE_DEBUGWRITE);
USBBRIDGE_SAME_TYPE(_DebugWriteWordSubAddr, PFN_USBBRIDGE_DEBUGWRITEWORDSUBADDR);
USBBRIDGE_SAME_TYPE(_ISPWriteLine, PFN_USBBRIDGE_ISPWRITELINE);
USBBRIDGE_SAME_TYPE(_SetUSBDelay, PFN_USBBRIDGE_SETUSBDELAY);
USBBRIDGE_SAME_TYPE(_SetUSBPolling, PFN_USBBRIDGE_SETUSBPOLLING);
USBBRIDGE_SAME_TYPE(_SetUSBSpeedMode, PFN_USBBRIDGE_SETUSBSPEEDMODE);
USBBRIDGE_SAME_TYPE(_SetEnumDevice, PFN_USBBRIDGE_SETENUMDEVICE);
USBBRIDGE_SAME_TYPE(_SetLog, PFN_USBBRIDGE_SETLOG);

int main() {
    // Exit status 3 keeps a missing board apart from a failed round trip, which exits with 1.
    if (_Initialize() != 1) {
        std::cerr << "c++ host: no board (is usbbridged running?)\n";
        return 3;
    }
    const std::array<std::uint8_t, 3> data{0x12, 0x34, 0x56};
    // Starts as zeros, which differ from data, so a read that stores nothing cannot pass the
    // comparison.
    std::array<std::uint8_t, 3> back{};
    const int32_t nWritten =
        _DebugWriteWordSubAddr(0x54, 0x01, 0x00, data.data(), data.size(), 400, 0, 0);
    // Runs even after a failed write, so that the error line below can show both counts.
    const int32_t nRead =
        _DebugReadWordSubAddr(0x54, 0x01, 0x00, back.data(), back.size(), 400, 0, 0);
    // Comes before the check so that board 0 is released on the failing path too.
    _ReleaseDevice(0);
    // Both counts cover data bytes only: 3, without the two address bytes.
    if (nWritten != 3 || nRead != 3 || back != data) {
        std::cerr << "c++ host: write " << nWritten << ", read " << nRead
                  << ", data differ: " << (back != data) << "\n";
        return 1;
    }
    std::cout << "c++ host: round trip ok\n";
    return 0;
}
