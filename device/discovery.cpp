// Discovery and the device table: slot i is only ever filled from member index i of
// the enumeration of the bridge interface class.
#include <cstdint>

#include "library/bridge.h"

namespace usbbridge {

namespace {

// Owns the device information set of one Initialize call and destroys it on every
// way out of the call.
class DeviceSet {
public:
    DeviceSet(IPlatform& platform, const BridgeGuid& guid, std::uint32_t* pdwError)
        : m_Platform(platform) {
        *pdwError = ERROR_INVALID_PARAMETER;
        m_hSet = m_Platform.OpenDeviceSet(guid, pdwError);
        if (m_hSet == nullptr && *pdwError == 0) *pdwError = ERROR_INVALID_PARAMETER;
    }
    ~DeviceSet() {
        if (m_hSet != nullptr) m_Platform.CloseDeviceSet(m_hSet);
    }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;

    DeviceSetHandle Get() const { return m_hSet; }

private:
    IPlatform& m_Platform;
    DeviceSetHandle m_hSet = nullptr;
};

// The buffer discovery reads a device path into, on any system (a Linux service path
// is shorter still: wire::MAX_DEVICE_PATH).
constexpr std::size_t PATH_BUFFER_SIZE = 1024;

}  // namespace

std::int32_t CUSBBridge::Initialize() {
    const BridgeGuid guid = BRIDGE_INTERFACE_GUID;
    std::uint32_t dwError = 0;
    DeviceSet set(m_Platform, guid, &dwError);
    if (dwError != 0) return 0;

    std::int32_t nOpened = 0;
    for (int i = 0; i < MAX_BRIDGES; ++i) {
        if (m_hDevice[i] != INVALID_HANDLE_VALUE) continue;
        char szPath[PATH_BUFFER_SIZE];
        dwError = m_Platform.GetInterfacePath(set.Get(), static_cast<std::uint32_t>(i), szPath,
                                              sizeof szPath);
        if (dwError != 0) break;
        m_hDevice[i] = m_Platform.OpenDevice(szPath);
        if (m_hDevice[i] == INVALID_HANDLE_VALUE) break;
        ++nOpened;
    }
    return nOpened > 0 ? 1 : 0;
}

std::int32_t CUSBBridge::ReleaseDevice(std::int32_t nIndex) {
    m_nIRPStatus = 0;
    if (nIndex < 0 || nIndex >= MAX_BRIDGES) return 0;
    if (m_hDevice[nIndex] != INVALID_HANDLE_VALUE) {
        m_Platform.CloseDevice(m_hDevice[nIndex]);
        m_hDevice[nIndex] = INVALID_HANDLE_VALUE;
    }
    return 1;
}

std::int32_t CUSBBridge::GetInstanceCount() {
    std::int32_t nCount = 0;
    for (BridgeHandle h : m_hDevice)
        if (h != INVALID_HANDLE_VALUE) ++nCount;
    return nCount;
}

std::int32_t CUSBBridge::GetDeviceHandle(std::int32_t nIndex) {
    if (nIndex < 0 || nIndex >= MAX_BRIDGES) return static_cast<std::int32_t>(INVALID_HANDLE_VALUE);
    return static_cast<std::int32_t>(m_hDevice[nIndex]);
}

}  // namespace usbbridge
