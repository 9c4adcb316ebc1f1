// CUSBBridgeApp: the library's one application object. It exists, in static storage,
// from the library's load to its unload; its member m_Bridge holds all state, and its
// operations only forward to it. Each host call that may reach the driver is marked as
// one call first (Call()), so that the platform bounds the call's waits as a whole.
#ifndef USBBRIDGE_LIBRARY_APP_H
#define USBBRIDGE_LIBRARY_APP_H

#include <cstdint>

#include "library/bridge.h"

namespace usbbridge {

class CUSBBridgeApp {
public:
    CUSBBridgeApp();
    ~CUSBBridgeApp() = default;  // destroys m_Bridge, which closes every open board

    std::int32_t Initialize() { return Call().Initialize(); }
    std::int32_t ReleaseDevice(std::int32_t nIndex) { return m_Bridge.ReleaseDevice(nIndex); }
    std::int32_t GetInstanceCount() { return m_Bridge.GetInstanceCount(); }
    std::int32_t GetDeviceHandle(std::int32_t nIndex) { return m_Bridge.GetDeviceHandle(nIndex); }
    std::int32_t SendData(const std::uint8_t* p, std::int32_t n, std::int32_t i) {
        return Call().SendData(p, n, i);
    }
    std::int32_t ReceiveData(std::uint8_t* p, std::int32_t n, std::int32_t i) {
        return Call().ReceiveData(p, n, i);
    }
    std::int32_t ResetUSBFirmware(std::int32_t i) { return Call().ResetUSBFirmware(i); }
    std::int32_t GetIRPStatus(std::int32_t r) { return m_Bridge.GetIRPStatus(r); }
    std::int32_t ClearBuffer(std::int32_t r, std::int32_t i) { return Call().ClearBuffer(r, i); }
    std::int32_t DebugRead(std::uint8_t s, std::uint8_t a, std::uint8_t* p, std::uint16_t n,
                           std::uint16_t x, std::uint8_t e, std::int32_t i) {
        return Call().DebugRead(s, a, p, n, x, e, i);
    }
    std::int32_t DebugReadSuccessiveAddr(std::uint8_t s, std::uint8_t h, std::uint8_t l,
                                         std::uint8_t* p, std::uint16_t n, std::uint8_t x,
                                         std::uint8_t e, std::int32_t i) {
        return Call().DebugReadSuccessiveAddr(s, h, l, p, n, x, e, i);
    }
    std::int32_t DebugReadWordSubAddr(std::uint8_t s, std::uint8_t h, std::uint8_t l,
                                      std::uint8_t* p, std::uint16_t n, std::uint16_t x,
                                      std::uint8_t e, std::int32_t i) {
        return Call().DebugReadWordSubAddr(s, h, l, p, n, x, e, i);
    }
    std::int32_t DebugWrite(std::uint8_t s, std::uint8_t a, const std::uint8_t* p, std::uint16_t n,
                            std::uint16_t x, std::uint8_t e, std::int32_t i) {
        return Call().DebugWrite(s, a, p, n, x, e, i);
    }
    std::int32_t DebugWriteWordSubAddr(std::uint8_t s, std::uint8_t h, std::uint8_t l,
                                       const std::uint8_t* p, std::uint16_t n, std::uint16_t x,
                                       std::uint8_t e, std::int32_t i) {
        return Call().DebugWriteWordSubAddr(s, h, l, p, n, x, e, i);
    }
    std::int32_t ISPWriteLine(std::uint8_t s, std::uint8_t a, std::uint16_t x,
                              const std::uint8_t* p, std::int32_t i) {
        return Call().ISPWriteLine(s, a, x, p, i);
    }
    std::int32_t SetUSBDelay(std::uint8_t v, std::int32_t i) { return Call().SetUSBDelay(v, i); }
    std::int32_t SetUSBPolling(std::uint8_t v, std::int32_t i) {
        return Call().SetUSBPolling(v, i);
    }
    std::int32_t SetUSBSpeedMode(std::uint8_t v, std::int32_t i) {
        return Call().SetUSBSpeedMode(v, i);
    }
    std::int32_t SetEnumDevice(std::int32_t i) { return Call().SetEnumDevice(i); }
    std::int32_t SetLog(std::uint8_t e, const char* f) { return m_Bridge.SetLog(e, f); }

    CUSBBridge m_Bridge;

private:
    CUSBBridge& Call() {
        m_Bridge.BeginCall();
        return m_Bridge;
    }
};

// The one application object.
extern CUSBBridgeApp theApp;

}  // namespace usbbridge

#endif
