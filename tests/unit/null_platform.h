// The platform with nothing behind it, from which every test platform derives and
// overrides only what its test needs: no board is present, every driver call fails
// and moves nothing, the clock stands at 0, and no log file opens.
#ifndef USBBRIDGE_TESTS_UNIT_NULL_PLATFORM_H
#define USBBRIDGE_TESTS_UNIT_NULL_PLATFORM_H

#include "device/platform.h"

namespace usbbridge::testing {

class NullPlatform : public IPlatform {
public:
    virtual ~NullPlatform() = default;

    DeviceSetHandle OpenDeviceSet(const BridgeGuid&, std::uint32_t* pdwError) override {
        *pdwError = 2;  // no service, no driver
        return nullptr;
    }
    std::uint32_t GetInterfacePath(DeviceSetHandle, std::uint32_t, char*, std::size_t) override {
        return 259;  // no more items
    }
    void CloseDeviceSet(DeviceSetHandle) override {}
    BridgeHandle OpenDevice(const char*) override { return -1; }
    void CloseDevice(BridgeHandle) override {}
    bool Write(BridgeHandle, const void*, std::uint32_t, std::uint32_t* pn) override {
        *pn = 0;
        return false;
    }
    bool Read(BridgeHandle, void*, std::uint32_t, std::uint32_t* pn) override {
        *pn = 0;
        return false;
    }
    bool Control(BridgeHandle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                 std::uint32_t* pn) override {
        *pn = 0;
        return false;
    }
    std::uint32_t TickCount() override { return 0; }
    LogFileHandle OpenLogFile(const char*) override { return nullptr; }
    bool SeekLogFileEnd(LogFileHandle, std::uint64_t*) override { return false; }
    bool WriteLogFile(LogFileHandle, const void*, std::size_t) override { return false; }
    bool CloseLogFile(LogFileHandle) override { return false; }
    bool OverwriteLogFileEnd(LogFileHandle, const void*, std::size_t) override { return false; }
};

}  // namespace usbbridge::testing

#endif
