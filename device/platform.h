// The one seam between the bridge object and the operating system.
//
// CUSBBridge is handed an IPlatform at construction. The library's application
// object hands it the system's implementation (device/linux or device/win32, chosen
// by the build); tests hand it a scripted fake. Every call is synchronous.
#ifndef USBBRIDGE_DEVICE_PLATFORM_H
#define USBBRIDGE_DEVICE_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "wire/driver_contract.h"  // BridgeGuid

namespace usbbridge {

// A board handle as the system gives it (a HANDLE on Windows, a socket descriptor on
// Linux); -1 is the invalid handle.
using BridgeHandle = std::intptr_t;

// Opaque snapshot of the present interfaces of one class (a device information set).
using DeviceSetHandle = void*;

// Opaque open log file.
using LogFileHandle = void*;

class IPlatform {
public:
    // Discovery. OpenDeviceSet makes one snapshot of the present interfaces of the
    // class; it returns null on failure and stores a Win32-style error code in
    // *pdwError (0 on success). GetInterfacePath copies the device path of member
    // index dwMemberIndex, NUL-terminated, into pszPath of cchPath bytes and returns
    // 0, or a Win32-style error code: 259 (no more items) past the last interface.
    virtual DeviceSetHandle OpenDeviceSet(const BridgeGuid& guid, std::uint32_t* pdwError) = 0;
    virtual std::uint32_t GetInterfacePath(DeviceSetHandle hSet, std::uint32_t dwMemberIndex,
                                           char* pszPath, std::size_t cchPath) = 0;
    virtual void CloseDeviceSet(DeviceSetHandle hSet) = 0;

    // Boards. OpenDevice returns -1 on failure. Write, Read and Control report
    // success and set the count moved or returned (0 before the call).
    virtual BridgeHandle OpenDevice(const char* pszPath) = 0;
    virtual void CloseDevice(BridgeHandle hDevice) = 0;
    virtual bool Write(BridgeHandle hDevice, const void* pData, std::uint32_t nLength,
                       std::uint32_t* pnWritten) = 0;
    virtual bool Read(BridgeHandle hDevice, void* pData, std::uint32_t nLength,
                      std::uint32_t* pnRead) = 0;
    virtual bool Control(BridgeHandle hDevice, std::uint32_t dwCode, const void* pIn,
                         std::uint32_t nIn, void* pOut, std::uint32_t nOut,
                         std::uint32_t* pnReturned) = 0;

    // An exported call that may reach the driver begins. A platform that bounds its
    // waits for the driver forgets here that an earlier call found it unresponsive:
    // once a wait has run out, the rest of that call fails at once, so that one call
    // never waits out the bound more than once. Nothing to do where the driver is
    // never waited on.
    virtual void BeginCall() {}

    // Millisecond tick count; wraps at 2^32.
    virtual std::uint32_t TickCount() = 0;

    // Log file: open for writing only, created when missing, never truncated, not
    // shared with any other opener while open (null when it cannot be opened), and
    // positioned at its start. SeekLogFileEnd moves to the end and gives the length
    // there, in one step; a stream (a FIFO) has neither and gives LOG_STREAM_LENGTH.
    static constexpr std::uint64_t LOG_STREAM_LENGTH = UINT64_MAX;
    virtual LogFileHandle OpenLogFile(const char* pszPath) = 0;
    virtual bool SeekLogFileEnd(LogFileHandle hFile, std::uint64_t* pnLength) = 0;
    virtual bool WriteLogFile(LogFileHandle hFile, const void* pData, std::size_t nLength) = 0;
    virtual bool CloseLogFile(LogFileHandle hFile) = 0;
    // Writes the bytes over the last nLength bytes of a file (not a stream): after a
    // failed write they mark the record it cut, and bytes already in the file take no
    // new room on a full disk.
    virtual bool OverwriteLogFileEnd(LogFileHandle hFile, const void* pData,
                                     std::size_t nLength) = 0;

protected:
    ~IPlatform() = default;
};

// The system's implementation; defined by the platform folder the build selects.
IPlatform& SystemPlatform();

}  // namespace usbbridge

#endif
