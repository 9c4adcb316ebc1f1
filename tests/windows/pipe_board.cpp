#include "pipe_board.h"

#include <setupapi.h>

#include <stdexcept>

namespace usbbridge::wintest {
namespace {

// The bridge interface class, and the device setup class the stand-in devices join.
const GUID kBridgeInterface = {
    0xD3A14581, 0xFDDA, 0x4402, {0xB5, 0xF9, 0x83, 0x73, 0xEB, 0xC5, 0x4D, 0xDB}};
// The device info set and the device added to it must name the same class, so both calls take this
// one.
const GUID kSystemClass = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Spells out kBridgeInterface as text; the two must change together, or the Linked mark and the
// cleanup would miss the registered interfaces.
const char kInterfaceKey[] =
    "System\\CurrentControlSet\\Control\\DeviceClasses\\{d3a14581-fdda-4402-b5f9-8373ebc54ddb}";
// Ends in the device name given to SetupDiCreateDeviceInfoA, which puts generated devices under
// ROOT.
const char kDeviceKey[] = "System\\CurrentControlSet\\Enum\\ROOT\\USBBRIDGE";

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + " failed, error " + std::to_string(GetLastError()));
}

// The object-namespace link call of ntdll, which kernel32 does not offer for links
// with names of this form.
struct UnicodeString {
    // Both lengths count bytes, not characters.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct ObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    UnicodeString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using CreateSymbolicLink = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*, UnicodeString*);
constexpr ULONG OBJ_CASE_INSENSITIVE_NAME = 0x40;
constexpr ACCESS_MASK SYMBOLIC_LINK_ALL = 0xF0001;

HANDLE LinkObject(const std::string& name, const std::string& target) {
    const auto create = reinterpret_cast<CreateSymbolicLink>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtCreateSymbolicLinkObject")));
    if (create == nullptr) Fail("NtCreateSymbolicLinkObject lookup");
    // Widens char by char, which suits the ASCII names used here. The strings must outlive the
    // call, because the structures only point into them.
    std::wstring wName(name.begin(), name.end()), wTarget(target.begin(), target.end());
    UnicodeString uName{static_cast<USHORT>(wName.size() * 2),
                        static_cast<USHORT>(wName.size() * 2), wName.data()};
    UnicodeString uTarget{static_cast<USHORT>(wTarget.size() * 2),
                          static_cast<USHORT>(wTarget.size() * 2), wTarget.data()};
    ObjectAttributes attributes{sizeof(ObjectAttributes),  nullptr, &uName,
                                OBJ_CASE_INSENSITIVE_NAME, nullptr, nullptr};
    HANDLE hLink = nullptr;
    // The native call returns its status directly and 0 is success, so the error text uses that
    // status instead of GetLastError.
    const LONG status = create(&hLink, SYMBOLIC_LINK_ALL, &attributes, &uTarget);
    if (status != 0)
        throw std::runtime_error("link " + name + " failed, status " +
                                 std::to_string(static_cast<unsigned long>(status)));
    // The link is not permanent: it lasts as long as a handle to it is open, so the caller must
    // keep this one.
    return hLink;
}

// Registers one device with one bridge interface, marked present or not.
void RegisterInterface(bool bPresent) {
    const HDEVINFO hSet = SetupDiCreateDeviceInfoList(&kSystemClass, nullptr);
    if (hSet == INVALID_HANDLE_VALUE) Fail("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    // Each step needs the one before, and the chain stops at the first failure. DICD_GENERATE_ID
    // gives each call a fresh instance number, so repeated calls add separate devices.
    const bool bOk =
        SetupDiCreateDeviceInfoA(hSet, "USBBRIDGE", &kSystemClass, nullptr, nullptr,
                                 DICD_GENERATE_ID, &device) &&
        SetupDiRegisterDeviceInfo(hSet, &device, 0, nullptr, nullptr, nullptr) &&
        SetupDiCreateDeviceInterfaceA(hSet, &device, &kBridgeInterface, nullptr, 0, &iface);
    std::string path;  // \\?\root#usbbridge#0000#{...}
    if (bOk) {
        char szBuffer[512] = {};
        auto* pDetail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(szBuffer);
        // The size of the fixed structure, not of the buffer; the Setup API rejects other values.
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(hSet, &iface, pDetail, sizeof szBuffer, nullptr,
                                             nullptr))
            path = pDetail->DevicePath;
    }
    // Frees only the in-memory set; the registration stays in the registry.
    SetupDiDestroyDeviceInfoList(hSet);
    // A failed detail query leaves path empty, so the length test catches it and also guards the
    // substr(4) below.
    if (!bOk || path.size() < 4) Fail("registering a bridge interface");
    if (!bPresent) return;

    // Present: the interface's Control key says it is linked.
    std::string key = std::string(kInterfaceKey) + "\\##?#" + path.substr(4) + "\\#\\Control";
    HKEY hKey = nullptr;
    // A key name cannot hold backslashes, so \\?\root#usbbridge#0000#{...} is stored as
    // ##?#root#usbbridge#0000#{...}.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS)
        Fail("creating " + key);
    const DWORD dwLinked = 1;
    const LONG nResult = RegSetValueExA(hKey, "Linked", 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&dwLinked), sizeof dwLinked);
    RegCloseKey(hKey);
    if (nResult != ERROR_SUCCESS) Fail("marking the interface present");
}

// The device paths of the present bridge interfaces, by member index.
std::vector<std::string> PresentPaths() {
    std::vector<std::string> paths;
    const HDEVINFO hSet = SetupDiGetClassDevsA(&kBridgeInterface, nullptr, nullptr,
                                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hSet == INVALID_HANDLE_VALUE) Fail("SetupDiGetClassDevsA");
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    // The index counts present interfaces only, so a path's position in the result is its member
    // index.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(hSet, nullptr, &kBridgeInterface, i, &iface);
         ++i) {
        char szBuffer[512] = {};
        auto* pDetail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(szBuffer);
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(hSet, &iface, pDetail, sizeof szBuffer, nullptr,
                                              nullptr))
            Fail("SetupDiGetDeviceInterfaceDetailA");
        paths.emplace_back(pDetail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(hSet);
    return paths;
}

}  // namespace

PipeBoard::PipeBoard(const std::string& devicePath, int nNumber, bool bLinked)
    : m_DevicePath(devicePath) {
    const std::string name =
        "usbbridge-board-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(nNumber);
    // One instance, so one client at a time. The large buffers let either side write before the
    // other reads, which a single thread depends on.
    m_hPipe = CreateNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1 << 20,
                               1 << 20, 0, nullptr);
    if (m_hPipe == INVALID_HANDLE_VALUE) Fail("CreateNamedPipeA " + name);
    // \\?\root#... opens \??\root#..., which the link turns into the pipe.
    if (bLinked)
        m_hLink = LinkObject("\\??\\" + devicePath.substr(4), "\\Device\\NamedPipe\\" + name);
}

// The link goes first, so the device path never leads to a pipe that is already gone.
PipeBoard::~PipeBoard() {
    if (m_hLink != nullptr) CloseHandle(m_hLink);
    CloseHandle(m_hPipe);
}

// One write makes one message. It fails until a client has opened the pipe, so replies are queued
// after the library has opened the board.
void PipeBoard::Reply(const Bytes& reply) {
    DWORD dwWritten = 0;
    if (!WriteFile(m_hPipe, reply.data(), static_cast<DWORD>(reply.size()), &dwWritten, nullptr) ||
        dwWritten != reply.size())
        Fail("queueing a reply");
}

std::vector<Bytes> PipeBoard::Frames() {
    std::vector<Bytes> frames;
    DWORD dwAvailable = 0, dwMessage = 0;
    // Peeking first keeps ReadFile from waiting on an empty pipe. With frames of 2 and 8 bytes
    // queued, dwAvailable is 10 and dwMessage is 2, so each read takes exactly one frame.
    while (PeekNamedPipe(m_hPipe, nullptr, 0, nullptr, &dwAvailable, &dwMessage) &&
           dwAvailable > 0) {
        Bytes frame(dwMessage);
        DWORD dwRead = 0;
        if (!ReadFile(m_hPipe, frame.data(), dwMessage, &dwRead, nullptr)) Fail("reading a frame");
        frame.resize(dwRead);
        frames.push_back(std::move(frame));
    }
    return frames;
}

bool PipeBoard::Connected() {
    DWORD dwAvailable = 0;
    return PeekNamedPipe(m_hPipe, nullptr, 0, nullptr, &dwAvailable, nullptr) != 0;
}

// A pipe no client has opened yet also fails the peek, but with another error; only a broken pipe
// means opened and then closed.
bool PipeBoard::ClosedByClient() {
    DWORD dwAvailable = 0;
    return !PeekNamedPipe(m_hPipe, nullptr, 0, nullptr, &dwAvailable, nullptr) &&
           GetLastError() == ERROR_BROKEN_PIPE;
}

PipeBoards::PipeBoards(int nBoards, const std::set<int>& unopenable, int nAbsent) {
    // Clears what an interrupted run may have left, which would otherwise upset the count below.
    RemoveRegistrations();
    for (int i = 0; i < nAbsent; ++i) RegisterInterface(false);
    for (int i = 0; i < nBoards; ++i) RegisterInterface(true);
    const std::vector<std::string> paths = PresentPaths();
    // Also guarantees that paths[i] exists for every board created next.
    if (static_cast<int>(paths.size()) != nBoards)
        throw std::runtime_error(std::to_string(paths.size()) + " interfaces present, not " +
                                 std::to_string(nBoards));
    for (int i = 0; i < nBoards; ++i)
        m_Boards.push_back(std::make_unique<PipeBoard>(paths[i], i, unopenable.count(i) == 0));
}

PipeBoards::~PipeBoards() {
    m_Boards.clear();
    RemoveRegistrations();
}

// Results are ignored because a key that does not exist is already the wanted state.
void PipeBoards::RemoveRegistrations() {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kInterfaceKey);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kDeviceKey);
}

}  // namespace usbbridge::wintest
