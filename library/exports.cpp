// The twenty exported entry points: each hands its arguments unchanged to the
// application object and returns its result unchanged.
#include "library/app.h"
#include "usbbridge.h"

// Linux exports these names from a library whose other symbols are hidden; the
// Windows build names them in usbbridge.def.
#if defined(_WIN32)
#define USBBRIDGE_EXPORT
#else
// A new entry point needs this marker too: without it the library still links, but a host's dlsym
// cannot find a hidden name.
#define USBBRIDGE_EXPORT __attribute__((visibility("default")))
#endif

using usbbridge::theApp;

extern "C" {

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _Initialize(void) { return theApp.Initialize(); }

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _ReleaseDevice(int32_t nIndex) {
    return theApp.ReleaseDevice(nIndex);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _GetInstanceCount(void) {
    return theApp.GetInstanceCount();
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _GetDeviceHandle(int32_t nIndex) {
    return theApp.GetDeviceHandle(nIndex);
}

// Register commands send their frames through the bridge method of the same name and take any
// result other than the full frame length as a failure.
USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _SendData(const uint8_t* pBuffer, int32_t nLength,
                                                  int32_t nIndex) {
    return theApp.SendData(pBuffer, nLength, nIndex);
}

// In a reply to a register command the first byte is the status, so a register read asks for one
// byte more than its chunk and drops that byte. A host that sends its own read frames has to leave
// room for it as well.
USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _ReceiveData(uint8_t* pBuffer, int32_t nLength,
                                                     int32_t nIndex) {
    return theApp.ReceiveData(pBuffer, nLength, nIndex);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _ResetUSBFirmware(int32_t nIndex) {
    return theApp.ResetUSBFirmware(nIndex);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _GetIRPStatus(int32_t nReserved) {
    return theApp.GetIRPStatus(nReserved);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _ClearBuffer(int32_t nReserved, int32_t nIndex) {
    return theApp.ClearBuffer(nReserved, nIndex);
}

// A zero wLength or wAux returns 0 and sends nothing. Longer reads go in chunks of 512, so 1000
// bytes take frames for 512 and 488, each repeating the same sub-address. The result is the number
// of data bytes stored; after a negative result, pBuffer may already hold earlier chunks.
USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _DebugRead(uint8_t bySlave, uint8_t bySubAddr,
                                                   uint8_t* pBuffer, uint16_t wLength,
                                                   uint16_t wAux, uint8_t byExtra, int32_t nIndex) {
    return theApp.DebugRead(bySlave, bySubAddr, pBuffer, wLength, wAux, byExtra, nIndex);
}

// The auxiliary value is one byte here, which keeps the header at 8 bytes despite the two-byte
// sub-address.
USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _DebugReadSuccessiveAddr(
    uint8_t bySlave, uint8_t bySubAddrHi, uint8_t bySubAddrLo, uint8_t* pBuffer, uint16_t wLength,
    uint8_t byAux, uint8_t byExtra, int32_t nIndex) {
    return theApp.DebugReadSuccessiveAddr(bySlave, bySubAddrHi, bySubAddrLo, pBuffer, wLength,
                                          byAux, byExtra, nIndex);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _DebugReadWordSubAddr(uint8_t bySlave, uint8_t bySubAddrHi,
                                                              uint8_t bySubAddrLo, uint8_t* pBuffer,
                                                              uint16_t wLength, uint16_t wAux,
                                                              uint8_t byExtra, int32_t nIndex) {
    return theApp.DebugReadWordSubAddr(bySlave, bySubAddrHi, bySubAddrLo, pBuffer, wLength, wAux,
                                       byExtra, nIndex);
}

// Data goes in chunks of 504, which with the 8-byte header fill the 512-byte command buffer: 1000
// bytes go as 504 and 496. Each chunk must be answered by an OK status before the next is sent,
// and the result counts data bytes without headers.
USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _DebugWrite(uint8_t bySlave, uint8_t bySubAddr,
                                                    const uint8_t* pData, uint16_t wLength,
                                                    uint16_t wAux, uint8_t byExtra,
                                                    int32_t nIndex) {
    return theApp.DebugWrite(bySlave, bySubAddr, pData, wLength, wAux, byExtra, nIndex);
}

// The second sub-address byte makes the header 9 bytes, so a chunk holds 503: 1000 bytes go as 503
// and 497.
USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _DebugWriteWordSubAddr(uint8_t bySlave, uint8_t bySubAddrHi,
                                                               uint8_t bySubAddrLo,
                                                               const uint8_t* pData,
                                                               uint16_t wLength, uint16_t wAux,
                                                               uint8_t byExtra, int32_t nIndex) {
    return theApp.DebugWriteWordSubAddr(bySlave, bySubAddrHi, bySubAddrLo, pData, wLength, wAux,
                                        byExtra, nIndex);
}

// There is no length argument because a line is fixed at 258 bytes, sent behind a 5-byte header;
// pLine must point to that many.
USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _ISPWriteLine(uint8_t bySlave, uint8_t bySubAddr,
                                                      uint16_t wAux, const uint8_t* pLine,
                                                      int32_t nIndex) {
    return theApp.ISPWriteLine(bySlave, bySubAddr, wAux, pLine, nIndex);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _SetUSBDelay(uint8_t byDelay, int32_t nIndex) {
    return theApp.SetUSBDelay(byDelay, nIndex);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _SetUSBPolling(uint8_t byPolling, int32_t nIndex) {
    return theApp.SetUSBPolling(byPolling, nIndex);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _SetUSBSpeedMode(uint8_t bySpeedMode, int32_t nIndex) {
    return theApp.SetUSBSpeedMode(bySpeedMode, nIndex);
}

USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _SetEnumDevice(int32_t nIndex) {
    return theApp.SetEnumDevice(nIndex);
}

// The result is 1 even for a name that cannot be opened, since the file is opened only when a
// record is written. Each call restarts the record numbers at 0.
USBBRIDGE_EXPORT int32_t USBBRIDGE_CALL _SetLog(uint8_t byEnable, const char* pszFileName) {
    return theApp.SetLog(byEnable, pszFileName);
}

}  // extern "C"
