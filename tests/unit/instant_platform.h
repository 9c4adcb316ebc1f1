// A platform that answers every driver call at once and allocates nothing: writes
// take the whole block, reads fill the block asked for with a status byte 0 in front,
// control requests succeed with zeroed output. For allocation counts and benchmarks.
#ifndef USBBRIDGE_TESTS_UNIT_INSTANT_PLATFORM_H
#define USBBRIDGE_TESTS_UNIT_INSTANT_PLATFORM_H

#include <cstring>

#include "null_platform.h"

namespace usbbridge::testing {

class InstantPlatform : public NullPlatform {
public:
    DeviceSetHandle OpenDeviceSet(const BridgeGuid&, std::uint32_t* pdwError) override {
        *pdwError = 0;
        return this;
    }
    // No boards to discover (GetInterfacePath): the tests put handles into the slots.
    bool Write(BridgeHandle, const void*, std::uint32_t n, std::uint32_t* pn) override {
        *pn = bFail ? 0 : n;
        return !bFail;
    }
    bool Read(BridgeHandle, void* p, std::uint32_t n, std::uint32_t* pn) override {
        *pn = 0;
        if (bFail) return false;
        if (n) static_cast<std::uint8_t*>(p)[0] = byStatus;
        *pn = n;
        return true;
    }
    bool Control(BridgeHandle, std::uint32_t, const void*, std::uint32_t, void* pOut,
                 std::uint32_t nOut, std::uint32_t* pnReturned) override {
        *pnReturned = 0;
        if (bFail) return false;
        if (pOut && nOut) std::memset(pOut, 0, nOut);
        *pnReturned = nOut;
        return true;
    }

    std::uint8_t byStatus = 0;  // status byte put in front of every read
    bool bFail = false;         // every driver call fails instead
};

}  // namespace usbbridge::testing

#endif
