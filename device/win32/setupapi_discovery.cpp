#include "device/win32/setupapi_discovery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace usbbridge::win32 {
namespace {

constexpr DWORD DIGCF_FLAGS = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;  // 0x12
static_assert(DIGCF_FLAGS == 0x12);

// The record sizes the Setup API checks, which differ between the two layouts: the
// interface record (size, class GUID, flags, reserved pointer) and the fixed part of the
// detail record (its size field and the first character of the path, padded to the
// record's alignment on x64). Each is the size the system headers give for the target,
// held here against the layout that target's Setup API accepts.
constexpr DWORD INTERFACE_DATA_SIZE = sizeof(SP_DEVICE_INTERFACE_DATA);
constexpr DWORD DETAIL_FIXED_SIZE = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
#if defined(_WIN64)
static_assert(INTERFACE_DATA_SIZE == 32, "x64 interface record: 4 + 16 + 4, 8-byte pointer");
static_assert(DETAIL_FIXED_SIZE == 8, "x64 detail record: 4 + 1, padded to 8");
#else
static_assert(INTERFACE_DATA_SIZE == 28, "x86 interface record: 4 + 16 + 4 + 4");
static_assert(DETAIL_FIXED_SIZE == 5, "x86 detail record: 4 + 1, packed");
#endif
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);

}  // namespace

CDeviceInfoSet::CDeviceInfoSet(const GUID* pGuid, DWORD& dwError)
    : m_hDevInfo(INVALID_HANDLE_VALUE), m_InterfaceGuid() {
    dwError = ERROR_INVALID_PARAMETER;
    if (pGuid == nullptr) return;
    m_InterfaceGuid = *pGuid;
    m_hDevInfo = SetupDiGetClassDevsA(&m_InterfaceGuid, nullptr, nullptr, DIGCF_FLAGS);
    dwError = m_hDevInfo == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

CDeviceInfoSet::~CDeviceInfoSet() {
    if (m_hDevInfo != INVALID_HANDLE_VALUE) {
        SetupDiDestroyDeviceInfoList(m_hDevInfo);
        m_hDevInfo = INVALID_HANDLE_VALUE;
    }
}

// Nothing here can throw: the record comes from calloc, whose failure is the code 8.
CDeviceInterfaceDetail::CDeviceInterfaceDetail(CDeviceInfoSet* pSet, DWORD dwMemberIndex,
                                               DWORD& dwError)
    : m_pDeviceInfoSet(pSet), m_InterfaceData(), m_pDetail(nullptr) {
    m_InterfaceData.cbSize = INTERFACE_DATA_SIZE;
    dwError = ERROR_INVALID_PARAMETER;
    if (pSet == nullptr || pSet->m_hDevInfo == INVALID_HANDLE_VALUE) return;

    if (!SetupDiEnumDeviceInterfaces(pSet->m_hDevInfo, nullptr, &pSet->m_InterfaceGuid,
                                     dwMemberIndex, &m_InterfaceData)) {
        dwError = GetLastError();
        return;
    }

    // The size query fails by design; only its error code and the size count.
    DWORD dwRequired = 0;
    SetupDiGetDeviceInterfaceDetailA(pSet->m_hDevInfo, &m_InterfaceData, nullptr, 0, &dwRequired,
                                     nullptr);
    dwError = GetLastError();
    if (dwError != ERROR_INSUFFICIENT_BUFFER) return;

    // At least the whole fixed record, and one zero byte beyond what the system fills,
    // so that the path is terminated whatever the fill leaves in the record.
    std::size_t nAlloc = dwRequired < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
                             ? sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
                             : static_cast<std::size_t>(dwRequired);
    void* pRecord = nAlloc < SIZE_MAX ? std::calloc(nAlloc + 1, 1) : nullptr;
    if (pRecord == nullptr) {
        dwError = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    m_pDetail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(pRecord);
    m_pDetail->cbSize = DETAIL_FIXED_SIZE;
    if (!SetupDiGetDeviceInterfaceDetailA(pSet->m_hDevInfo, &m_InterfaceData, m_pDetail, dwRequired,
                                          &dwRequired, nullptr)) {
        dwError = GetLastError();
        std::free(m_pDetail);
        m_pDetail = nullptr;
        return;
    }
    dwError = ERROR_SUCCESS;
}

CDeviceInterfaceDetail::~CDeviceInterfaceDetail() {
    if (m_pDetail != nullptr) {
        std::free(m_pDetail);
        m_pDetail = nullptr;
    }
}

const char* CDeviceInterfaceDetail::GetDevicePath() const {
    return m_pDetail != nullptr ? m_pDetail->DevicePath : nullptr;
}

}  // namespace usbbridge::win32
