// The platform seam on Windows: the Setup API for discovery, kernel32 for the boards,
// the tick count and the log file. Every call is synchronous; nothing is overlapped.
#include <windows.h>

#include <cstring>
#include <new>

#include "device/platform.h"
#include "device/win32/setupapi_discovery.h"

namespace usbbridge {
namespace {

using win32::CDeviceInfoSet;
using win32::CDeviceInterfaceDetail;

static_assert(sizeof(BridgeGuid) == sizeof(GUID));
static_assert(sizeof(BridgeHandle) == sizeof(HANDLE));

GUID ToGuid(const BridgeGuid& guid) {
    GUID out;
    out.Data1 = guid.Data1;
    out.Data2 = guid.Data2;
    out.Data3 = guid.Data3;
    std::memcpy(out.Data4, guid.Data4, sizeof out.Data4);
    return out;
}

HANDLE ToHandle(BridgeHandle hDevice) { return reinterpret_cast<HANDLE>(hDevice); }

// The invalid handle never reaches the system: as a handle value it names the
// calling process itself.
bool IsValid(BridgeHandle hDevice) { return ToHandle(hDevice) != INVALID_HANDLE_VALUE; }

class Win32Platform final : public IPlatform {
public:
    // A device set is a CDeviceInfoSet; its destructor destroys the Setup API's set.
    DeviceSetHandle OpenDeviceSet(const BridgeGuid& guid, std::uint32_t* pdwError) override {
        std::uint32_t dwIgnored = 0;
        std::uint32_t& dwResult = pdwError != nullptr ? *pdwError : dwIgnored;
        const GUID interfaceGuid = ToGuid(guid);
        DWORD dwError = ERROR_INVALID_PARAMETER;
        auto* pSet = new (std::nothrow) CDeviceInfoSet(&interfaceGuid, dwError);
        if (pSet == nullptr) {
            dwResult = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        if (dwError != ERROR_SUCCESS) {
            delete pSet;
            dwResult = dwError;
            return nullptr;
        }
        dwResult = ERROR_SUCCESS;
        return pSet;
    }

    // The detail record lives only for this call: the path is copied out of it.
    std::uint32_t GetInterfacePath(DeviceSetHandle hSet, std::uint32_t dwMemberIndex, char* pszPath,
                                   std::size_t cchPath) override {
        if (hSet == nullptr || pszPath == nullptr) return ERROR_INVALID_PARAMETER;
        DWORD dwError = ERROR_INVALID_PARAMETER;
        const CDeviceInterfaceDetail detail(static_cast<CDeviceInfoSet*>(hSet), dwMemberIndex,
                                            dwError);
        if (dwError != ERROR_SUCCESS) return dwError;
        const char* pszDevicePath = detail.GetDevicePath();
        if (pszDevicePath == nullptr) return ERROR_INVALID_PARAMETER;
        const std::size_t nLength = std::strlen(pszDevicePath);
        if (nLength >= cchPath) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(pszPath, pszDevicePath, nLength + 1);
        return ERROR_SUCCESS;
    }

    void CloseDeviceSet(DeviceSetHandle hSet) override {
        delete static_cast<CDeviceInfoSet*>(hSet);
    }

    BridgeHandle OpenDevice(const char* pszPath) override {
        if (pszPath == nullptr) return reinterpret_cast<BridgeHandle>(INVALID_HANDLE_VALUE);
        const HANDLE hDevice =
            CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return reinterpret_cast<BridgeHandle>(hDevice);
    }

    void CloseDevice(BridgeHandle hDevice) override {
        if (IsValid(hDevice)) CloseHandle(ToHandle(hDevice));
    }

    bool Write(BridgeHandle hDevice, const void* pData, std::uint32_t nLength,
               std::uint32_t* pnWritten) override {
        DWORD dwWritten = 0;
        const bool bOk = IsValid(hDevice) && (pData != nullptr || nLength == 0) &&
                         WriteFile(ToHandle(hDevice), pData, nLength, &dwWritten, nullptr);
        if (pnWritten != nullptr) *pnWritten = bOk ? dwWritten : 0;
        return bOk;
    }

    bool Read(BridgeHandle hDevice, void* pData, std::uint32_t nLength,
              std::uint32_t* pnRead) override {
        DWORD dwRead = 0;
        const bool bOk = IsValid(hDevice) && (pData != nullptr || nLength == 0) &&
                         ReadFile(ToHandle(hDevice), pData, nLength, &dwRead, nullptr);
        if (pnRead != nullptr) *pnRead = bOk ? dwRead : 0;
        return bOk;
    }

    bool Control(BridgeHandle hDevice, std::uint32_t dwCode, const void* pIn, std::uint32_t nIn,
                 void* pOut, std::uint32_t nOut, std::uint32_t* pnReturned) override {
        DWORD dwReturned = 0;
        const bool bOk =
            IsValid(hDevice) && DeviceIoControl(ToHandle(hDevice), dwCode, const_cast<void*>(pIn),
                                                nIn, pOut, nOut, &dwReturned, nullptr);
        if (pnReturned != nullptr) *pnReturned = bOk ? dwReturned : 0;
        return bOk;
    }

    std::uint32_t TickCount() override { return GetTickCount(); }

    // Write only, created when missing, never truncated, and shared with nobody while
    // a record is being written: a second writer fails to open and skips its record.
    LogFileHandle OpenLogFile(const char* pszPath) override {
        if (pszPath == nullptr || *pszPath == '\0') return nullptr;
        const HANDLE hFile = CreateFileA(pszPath, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
        return hFile == INVALID_HANDLE_VALUE ? nullptr : hFile;
    }

    // The new position at the end is the file's length: one call, no GetFileSizeEx.
    bool SeekLogFileEnd(LogFileHandle hFile, std::uint64_t* pnLength) override {
        LARGE_INTEGER zero, end;
        zero.QuadPart = 0;
        if (hFile == nullptr || pnLength == nullptr ||
            !SetFilePointerEx(hFile, zero, &end, FILE_END))
            return false;
        *pnLength = static_cast<std::uint64_t>(end.QuadPart);
        return true;
    }

    bool WriteLogFile(LogFileHandle hFile, const void* pData, std::size_t nLength) override {
        if (hFile == nullptr || (pData == nullptr && nLength != 0)) return false;
        const char* p = static_cast<const char*>(pData);
        while (nLength > 0) {
            const DWORD dwChunk = nLength > 0x10000000u ? 0x10000000u : static_cast<DWORD>(nLength);
            DWORD dwWritten = 0;
            if (!WriteFile(hFile, p, dwChunk, &dwWritten, nullptr) || dwWritten == 0) return false;
            p += dwWritten;
            nLength -= dwWritten;
        }
        return true;
    }

    bool CloseLogFile(LogFileHandle hFile) override {
        return hFile != nullptr && CloseHandle(hFile);
    }

    bool OverwriteLogFileEnd(LogFileHandle hFile, const void* pData, std::size_t nLength) override {
        if (hFile == nullptr || pData == nullptr || nLength == 0 ||
            GetFileType(hFile) != FILE_TYPE_DISK)
            return false;
        LARGE_INTEGER back = {};
        back.QuadPart = -static_cast<LONGLONG>(nLength);
        if (!SetFilePointerEx(hFile, back, nullptr, FILE_END)) return false;
        return WriteLogFile(hFile, pData, nLength);
    }
};

}  // namespace

IPlatform& SystemPlatform() {
    // Made on first use, which is the construction of the application object while
    // the library loads, so it outlives the bridge object that uses it.
    static Win32Platform platform;
    return platform;
}

}  // namespace usbbridge
