// The Linux implementation of the platform seam: a client of the driver service
// usbbridged (wire/service_protocol.h) and a log file held with flock.
#ifndef USBBRIDGE_DEVICE_LINUX_LINUX_PLATFORM_H
#define USBBRIDGE_DEVICE_LINUX_LINUX_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "device/platform.h"

namespace usbbridge::linux_platform {

// Win32-style error codes that OpenDeviceSet reports beside those of device/contract.h.
// The bridge only tests them against 0; they tell a reader why discovery failed.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;        // no service listening
inline constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;   // no descriptor left
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;         // peer of another user, refusal
inline constexpr std::uint32_t ERROR_BAD_ENVIRONMENT = 10;      // USBBRIDGE_NAMESPACE malformed
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;         // malformed reply
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;          // the service failed it
inline constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;         // connection broke
inline constexpr std::uint32_t ERROR_REVISION_MISMATCH = 1306;  // another protocol version
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;            // no reply in time

// Every call waits this long at most for the service: connect, send and reply.
inline constexpr int SERVICE_TIMEOUT_MS = 10000;

class LinuxPlatform final : public IPlatform {
public:
    constexpr LinuxPlatform() = default;

    // Discovery (service_discovery.cpp).
    DeviceSetHandle OpenDeviceSet(const BridgeGuid& guid, std::uint32_t* pdwError) override;
    std::uint32_t GetInterfacePath(DeviceSetHandle hSet, std::uint32_t dwMemberIndex, char* pszPath,
                                   std::size_t cchPath) override;
    void CloseDeviceSet(DeviceSetHandle hSet) override;

    // Board connections (service_board.cpp).
    void BeginCall() override;
    BridgeHandle OpenDevice(const char* pszPath) override;
    void CloseDevice(BridgeHandle hDevice) override;
    bool Write(BridgeHandle hDevice, const void* pData, std::uint32_t nLength,
               std::uint32_t* pnWritten) override;
    bool Read(BridgeHandle hDevice, void* pData, std::uint32_t nLength,
              std::uint32_t* pnRead) override;
    bool Control(BridgeHandle hDevice, std::uint32_t dwCode, const void* pIn, std::uint32_t nIn,
                 void* pOut, std::uint32_t nOut, std::uint32_t* pnReturned) override;

    // linux_platform.cpp.
    std::uint32_t TickCount() override;

    // Log file (log_file.cpp).
    LogFileHandle OpenLogFile(const char* pszPath) override;
    bool SeekLogFileEnd(LogFileHandle hFile, std::uint64_t* pnLength) override;
    bool WriteLogFile(LogFileHandle hFile, const void* pData, std::size_t nLength) override;
    bool CloseLogFile(LogFileHandle hFile) override;
    bool OverwriteLogFileEnd(LogFileHandle hFile, const void* pData, std::size_t nLength) override;
};

}  // namespace usbbridge::linux_platform

#endif
