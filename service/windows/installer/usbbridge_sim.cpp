// usbbridge-sim.exe: installs the simulated bridge driver into a Wine prefix (or a
// Windows test machine) without an INF, and looks after it.
//
//   usbbridge-sim install DRIVER.sys BOARDS   register BOARDS root devices, copy the
//                                             driver, create and start its service,
//                                             wait until every board is present
//   usbbridge-sim wait BOARDS [SECONDS]       wait until BOARDS boards are present
//   usbbridge-sim list                        print the present boards' device paths
//   usbbridge-sim reset                       power every board on afresh, with the
//                                             default target devices
//   usbbridge-sim devices BOARD LIST          give board BOARD (0, 1, ...) the target
//                                             devices of LIST, for instance
//                                             "eeprom16:0x50,regs:0x20", until the next
//                                             reset or the end of the Wine session
//   usbbridge-sim present MASK                only the boards of MASK (bit n: board n,
//                                             0x prefix for hexadecimal, else decimal)
//                                             are present, as if the others were
//                                             unplugged; handles open on them keep
//                                             working
//   usbbridge-sim fault BOARD NAME [VALUE]    arm one fault of board BOARD: fail-write,
//                                             short-write N, fail-read, short-read N,
//                                             empty-read, busy N, status S,
//                                             refuse-opens 0|1 (until the next reset)
//   usbbridge-sim clock real|frames           the boards' simulated time advances by
//                                             real time and by the frames (real, the
//                                             default, as on hardware), or by the frames
//                                             alone, so that every run is the same
//                                             (until the next reset)
//
// Exit status 0 on success, 1 on failure (with a message on stderr), 2 on bad usage.
#include <windows.h>

#include <setupapi.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../sim_control.h"
#include "text/number.h"

namespace {

const GUID kBridgeInterface = {
    0xD3A14581, 0xFDDA, 0x4402, {0xB5, 0xF9, 0x83, 0x73, 0xEB, 0xC5, 0x4D, 0xDB}};
// The "System" setup class: the boards are root-enumerated devices of no real bus.
const GUID kSystemClass = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

constexpr char kServiceName[] = "usbbridgesim";
constexpr char kHardwareId[] = "ROOT\\USBBRIDGESIM";
constexpr unsigned kMaxBoards = SIM_MAX_BOARDS;

int Fail(const char* what, DWORD dwError) {
    std::fprintf(stderr, "usbbridge-sim: %s failed (error %lu)\n", what,
                 static_cast<unsigned long>(dwError));
    return 1;
}

std::vector<std::string> PresentBoards() {
    std::vector<std::string> paths;
    HDEVINFO hSet = SetupDiGetClassDevsA(&kBridgeInterface, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hSet == INVALID_HANDLE_VALUE) return paths;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(hSet, nullptr, &kBridgeInterface, i, &data)) break;
        DWORD nSize = 0;
        SetupDiGetDeviceInterfaceDetailA(hSet, &data, nullptr, 0, &nSize, nullptr);
        if (nSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) break;
        std::vector<char> record(nSize);
        auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(record.data());
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(hSet, &data, pDetail, nSize, nullptr, nullptr)) break;
        paths.emplace_back(pDetail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(hSet);
    return paths;
}

bool ControlDeviceAnswers() {
    HANDLE h = CreateFileA(SIM_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// Waits, polling every 100 ms up to nSeconds, until nBoards boards are present.
bool WaitForBoards(unsigned nBoards, unsigned nSeconds) {
    const DWORD dwStart = GetTickCount();
    for (;;) {
        if (ControlDeviceAnswers() && PresentBoards().size() >= nBoards) return true;
        if (GetTickCount() - dwStart > nSeconds * 1000u) return false;
        Sleep(100);
    }
}

// Registers ROOT\USBBRIDGESIM\nnnn, served by the driver's service. An instance that
// exists already is kept.
int RegisterBoard(unsigned nNumber) {
    char szInstance[64];
    std::snprintf(szInstance, sizeof szInstance, "%s\\%04u", kHardwareId, nNumber);
    HDEVINFO hSet = SetupDiCreateDeviceInfoList(&kSystemClass, nullptr);
    if (hSet == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList", GetLastError());
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    int result = 0;
    if (!SetupDiCreateDeviceInfoA(hSet, szInstance, &kSystemClass, nullptr, nullptr, 0, &device)) {
        const DWORD dwError = GetLastError();
        if (dwError != ERROR_DEVINST_ALREADY_EXISTS)
            result = Fail("SetupDiCreateDeviceInfoA", dwError);
    } else {
        // Both properties are REG_MULTI_SZ / REG_SZ texts with their terminators.
        char hardwareIds[sizeof kHardwareId + 1] = {};
        std::memcpy(hardwareIds, kHardwareId, sizeof kHardwareId);
        if (!SetupDiSetDeviceRegistryPropertyA(hSet, &device, SPDRP_HARDWAREID,
                                               reinterpret_cast<const BYTE*>(hardwareIds),
                                               sizeof hardwareIds))
            result = Fail("setting the hardware ID", GetLastError());
        else if (!SetupDiSetDeviceRegistryPropertyA(hSet, &device, SPDRP_SERVICE,
                                                    reinterpret_cast<const BYTE*>(kServiceName),
                                                    sizeof kServiceName))
            result = Fail("setting the service name", GetLastError());
        else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, hSet, &device))
            result = Fail("DIF_REGISTERDEVICE", GetLastError());
    }
    SetupDiDestroyDeviceInfoList(hSet);
    return result;
}

int StartDriverService(const std::string& driverPath) {
    SC_HANDLE hManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (hManager == nullptr) return Fail("OpenSCManagerA", GetLastError());
    SC_HANDLE hService =
        CreateServiceA(hManager, kServiceName, "Simulated USB bridge boards", SERVICE_ALL_ACCESS,
                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       driverPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (hService == nullptr && GetLastError() == ERROR_SERVICE_EXISTS)
        hService = OpenServiceA(hManager, kServiceName, SERVICE_ALL_ACCESS);
    if (hService == nullptr) {
        const DWORD dwError = GetLastError();
        CloseServiceHandle(hManager);
        return Fail("creating the driver service", dwError);
    }
    int result = 0;
    if (!StartServiceA(hService, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        result = Fail("StartServiceA", GetLastError());
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return result;
}

// A number by the rule of every number from outside (text/number.h): decimal, or
// hexadecimal with 0x; a leading 0 is decimal (010 is ten).
bool ParseNumber(const char* psz, std::uint32_t nMax, std::uint32_t* pValue) {
    const usbbridge::number::Parsed parsed = usbbridge::number::Parse(psz, 0, nMax);
    if (parsed.result != usbbridge::number::ParseResult::Ok) return false;
    *pValue = static_cast<std::uint32_t>(parsed.value);
    return true;
}

bool ParseCount(const char* psz, unsigned nMax, unsigned* pValue) {
    std::uint32_t v = 0;
    if (!ParseNumber(psz, nMax, &v)) return false;
    *pValue = v;
    return true;
}

int Install(const char* pszDriver, unsigned nBoards) {
    char szSystem[MAX_PATH];
    const UINT n = GetSystemDirectoryA(szSystem, sizeof szSystem);
    if (n == 0 || n >= sizeof szSystem) return Fail("GetSystemDirectoryA", GetLastError());
    const std::string target = std::string(szSystem) + "\\drivers\\usbbridgesim.sys";
    if (!CopyFileA(pszDriver, target.c_str(), FALSE))
        return Fail("copying the driver", GetLastError());

    // Every device must exist before the driver loads: one added later is seen only
    // when the driver next loads.
    for (unsigned i = 0; i < nBoards; ++i)
        if (RegisterBoard(i) != 0) return 1;
    if (StartDriverService(target) != 0) return 1;
    if (!WaitForBoards(nBoards, 30)) {
        std::fprintf(stderr, "usbbridge-sim: the driver started but %u board(s) did not appear\n",
                     nBoards);
        return 1;
    }
    std::printf("usbbridge-sim: %u simulated board(s) present\n", nBoards);
    return 0;
}

// One private request on the control device, whose input begins with the board number.
int ControlRequest(const char* pszWhat, DWORD dwCode, unsigned nBoard, const std::string& rest) {
    HANDLE h = CreateFileA(SIM_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail("opening " SIM_CONTROL_PATH, GetLastError());
    std::string input(4, '\0');
    std::memcpy(input.data(), &nBoard, 4);
    input += rest;
    DWORD nReturned = 0;
    const BOOL ok = DeviceIoControl(h, dwCode, input.data(), static_cast<DWORD>(input.size()),
                                    nullptr, 0, &nReturned, nullptr);
    const DWORD dwError = GetLastError();
    CloseHandle(h);
    return ok ? 0 : Fail(pszWhat, dwError);
}

struct FaultName {
    const char* pszName;
    unsigned nFault;
    bool bValue;
};
const FaultName kFaults[] = {
    {"fail-write", SIM_FAULT_FAIL_NEXT_WRITE, false},
    {"short-write", SIM_FAULT_SHORT_NEXT_WRITE, true},
    {"fail-read", SIM_FAULT_FAIL_NEXT_READ, false},
    {"short-read", SIM_FAULT_SHORT_NEXT_READ, true},
    {"empty-read", SIM_FAULT_EMPTY_NEXT_READ, false},
    {"busy", SIM_FAULT_BUSY_FRAMES, true},
    {"status", SIM_FAULT_NEXT_STATUS, true},
    {"refuse-opens", SIM_FAULT_REFUSE_OPENS, true},
};

int Usage();

int ArmFault(unsigned nBoard, const std::string& name, const char* pszValue) {
    for (const FaultName& f : kFaults) {
        if (name != f.pszName || f.bValue != (pszValue != nullptr)) continue;
        unsigned nValue = 0;
        if (pszValue != nullptr && !ParseCount(pszValue, 0xFFFFFFu, &nValue)) return Usage();
        SimFaultRequest request = {nBoard, f.nFault, nValue};
        return ControlRequest(
            "arming the fault", SIM_IOCTL_SET_FAULT, nBoard,
            std::string(reinterpret_cast<const char*>(&request) + 4, sizeof request - 4));
    }
    return Usage();
}

int Usage() {
    std::fprintf(stderr,
                 "usage: usbbridge-sim install DRIVER.sys BOARDS\n"
                 "       usbbridge-sim wait BOARDS [SECONDS]\n"
                 "       usbbridge-sim list\n"
                 "       usbbridge-sim reset\n"
                 "       usbbridge-sim devices BOARD LIST\n"
                 "       usbbridge-sim present MASK\n"
                 "       usbbridge-sim fault BOARD NAME [VALUE]\n"
                 "       usbbridge-sim clock real|frames\n"
                 "BOARDS is 1 to %u.\n",
                 kMaxBoards);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string verb = argv[1];
    unsigned nBoards = 0;
    if (verb == "install" && argc == 4) {
        if (!ParseCount(argv[3], kMaxBoards, &nBoards) || nBoards == 0) return Usage();
        return Install(argv[2], nBoards);
    }
    if (verb == "wait" && (argc == 3 || argc == 4)) {
        unsigned nSeconds = 30;
        if (!ParseCount(argv[2], kMaxBoards, &nBoards)) return Usage();
        if (argc == 4 && !ParseCount(argv[3], 3600, &nSeconds)) return Usage();
        if (WaitForBoards(nBoards, nSeconds)) return 0;
        std::fprintf(stderr, "usbbridge-sim: %u board(s) not present after %u s\n", nBoards,
                     nSeconds);
        return 1;
    }
    if (verb == "list" && argc == 2) {
        for (const std::string& path : PresentBoards()) std::printf("%s\n", path.c_str());
        return 0;
    }
    if (verb == "reset" && argc == 2)
        return ControlRequest("the reset request", SIM_IOCTL_RESET_ALL, SIM_THIS_BOARD, "");
    if (verb == "devices" && argc == 4) {
        unsigned nBoard = 0;
        if (!ParseCount(argv[2], kMaxBoards - 1, &nBoard)) return Usage();
        return ControlRequest("setting the devices (is the list right?)", SIM_IOCTL_SET_DEVICES,
                              nBoard, argv[3]);
    }
    if (verb == "present" && argc == 3) {
        std::uint32_t dwMask = 0;
        if (!ParseNumber(argv[2], 0xFFFFFFFFu, &dwMask)) return Usage();
        return ControlRequest("setting the present boards", SIM_IOCTL_SET_PRESENT, SIM_THIS_BOARD,
                              std::string(reinterpret_cast<const char*>(&dwMask), 4));
    }
    if (verb == "clock" && argc == 3) {
        const std::string mode = argv[2];
        if (mode != "real" && mode != "frames") return Usage();
        const std::uint32_t dwClock = mode == "real" ? SIM_CLOCK_REAL : SIM_CLOCK_FRAMES;
        return ControlRequest("setting the clock", SIM_IOCTL_SET_CLOCK, SIM_THIS_BOARD,
                              std::string(reinterpret_cast<const char*>(&dwClock), 4));
    }
    if (verb == "fault" && (argc == 4 || argc == 5)) {
        unsigned nBoard = 0;
        if (!ParseCount(argv[2], kMaxBoards - 1, &nBoard)) return Usage();
        return ArmFault(nBoard, argv[3], argc == 5 ? argv[4] : nullptr);
    }
    return Usage();
}
