/* A host written in C that links usbbridge.dll through its import library and the
 * public header, with no board present. */
#include "link_host.h"

#include "usbbridge.h"

void link_host_run(int32_t results[LINK_HOST_RESULTS]) {
    int n = 0;
    results[n++] = _Initialize();
    results[n++] = _GetInstanceCount();
    results[n++] = _GetDeviceHandle(0);
    results[n++] = _SetUSBPolling(USBBRIDGE_POLL_STOP, 0);
    results[n++] = _ResetUSBFirmware(0);
    results[n++] = _SetUSBPolling(USBBRIDGE_POLL_RESUME, 0);
    results[n++] = _ResetUSBFirmware(0);
    results[n++] = _ReleaseDevice(USBBRIDGE_MAX_BOARDS);
    results[n++] = _GetIRPStatus(0);
    results[n++] = _SetLog(0, 0);
}
