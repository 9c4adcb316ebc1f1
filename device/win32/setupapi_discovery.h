// The two owners of the Setup API resources of one discovery: the device information
// set of the bridge interface class, and the detail record of one interface in it.
// Their destructors free what they own on every way out of the discovery.
#ifndef USBBRIDGE_DEVICE_WIN32_SETUPAPI_DISCOVERY_H
#define USBBRIDGE_DEVICE_WIN32_SETUPAPI_DISCOVERY_H

#include <windows.h>

// setupapi.h builds on the types of windows.h.
#include <setupapi.h>

namespace usbbridge::win32 {

// One device information set: the present interfaces of one class.
class CDeviceInfoSet {
public:
    // Makes the set. dwError: 87 when pGuid is null, 0 on success, else the reason
    // SetupDiGetClassDevsA gave.
    CDeviceInfoSet(const GUID* pGuid, DWORD& dwError);
    ~CDeviceInfoSet();
    CDeviceInfoSet(const CDeviceInfoSet&) = delete;
    CDeviceInfoSet& operator=(const CDeviceInfoSet&) = delete;

    HDEVINFO m_hDevInfo;   // INVALID_HANDLE_VALUE when there is none
    GUID m_InterfaceGuid;  // the enumeration passes this copy
};

// One interface of a set, by member index, with its allocated detail record.
class CDeviceInterfaceDetail {
public:
    // Enumerates member index dwMemberIndex of pSet and fetches its detail record.
    // dwError: 0 on success; 87 when there is no set; the Setup API's reason
    // (259 past the last interface); 8 when the record cannot be allocated.
    CDeviceInterfaceDetail(CDeviceInfoSet* pSet, DWORD dwMemberIndex, DWORD& dwError);
    ~CDeviceInterfaceDetail();
    CDeviceInterfaceDetail(const CDeviceInterfaceDetail&) = delete;
    CDeviceInterfaceDetail& operator=(const CDeviceInterfaceDetail&) = delete;

    // The device path in the detail record, or null when there is no record.
    const char* GetDevicePath() const;

    CDeviceInfoSet* m_pDeviceInfoSet;  // not owned
    SP_DEVICE_INTERFACE_DATA m_InterfaceData;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A m_pDetail;  // owned; null when none
};

}  // namespace usbbridge::win32

#endif
