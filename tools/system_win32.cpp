// The tool's system seam on Windows: console detection, UTF-8 arguments and file
// names, binary standard streams, the device path of a board's handle, and the
// answers of what runs only on Linux (--simulate and serve).
#include "simulate.h"
#include "system.h"
#include "usbbridge.h"
#include "verbs.h"
#include "wire/driver_contract.h"
#include "wire/part_catalogue.h"

// After the library's own definitions, whose names windows.h has as macros.
#include <windows.h>

// These build on the types of windows.h.
#include <fcntl.h>
#include <io.h>
#include <setupapi.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

namespace usbbridge::tool {

namespace {

// A console answers GetConsoleMode; a pipe, a file or the NUL device does not
// (_isatty counts NUL as a terminal).
bool IsConsole(DWORD dwStream) {
    DWORD dwMode = 0;
    return GetConsoleMode(GetStdHandle(dwStream), &dwMode) != 0;
}

std::string ToUtf8(const wchar_t* pszText) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, pszText, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, pszText, -1, text.data(), n, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(n - 1));
    return text;
}

// False for text that is not UTF-8 (or holds a NUL).
bool ToWide(const std::string& text, std::wstring* pWide) {
    if (text.find('\0') != std::string::npos) return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return false;
    pWide->assign(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, pWide->data(), n);
    pWide->resize(static_cast<std::size_t>(n - 1));
    return true;
}

UINT g_nConsoleOutputCodePage = 0;

// Runs before the runtime flushes the streams at exit: what they still hold goes out
// in UTF-8 first.
void RestoreConsoleCodePage() {
    std::fflush(stdout);
    std::fflush(stderr);
    SetConsoleOutputCP(g_nConsoleOutputCodePage);
}

// Ctrl-C, Ctrl-Break or a closed console end the program without its exit handlers
// (log --follow ends only so): the console, which outlives the program, gets its code
// page back first. The default handling then ends the program.
BOOL WINAPI RestoreConsoleCodePageOnInterrupt(DWORD) {
    SetConsoleOutputCP(g_nConsoleOutputCodePage);
    return FALSE;
}

}  // namespace

std::vector<std::string> StartUp(int argc, char** argv) {
    // Data read from stdin (--file -, isp -) and written to stdout (--format raw) pass
    // unchanged through a pipe or a file; a console keeps stdin in text mode, so that
    // the confirmation prompt reads a plain line.
    if (!IsConsole(STD_INPUT_HANDLE)) _setmode(_fileno(stdin), _O_BINARY);
    // Text leaves as on Linux, lines ending in LF (a console starts a new line at LF),
    // and unconverted by the runtime: the tool's text is UTF-8 (file names as typed),
    // and a console shows it in that code page for the run, getting its own back at the
    // end. Written a buffer at a time, so that no character is split between writes.
    bool bConsole = false;
    for (const auto& [pStream, dwStream] :
         {std::pair{stdout, STD_OUTPUT_HANDLE}, std::pair{stderr, STD_ERROR_HANDLE}}) {
        _setmode(_fileno(pStream), _O_BINARY);
        if (!IsConsole(dwStream)) continue;
        std::setvbuf(pStream, nullptr, _IOFBF, 1u << 14);
        bConsole = true;
    }
    if (bConsole) {
        g_nConsoleOutputCodePage = GetConsoleOutputCP();
        if (g_nConsoleOutputCodePage != CP_UTF8) {
            SetConsoleCtrlHandler(RestoreConsoleCodePageOnInterrupt, TRUE);
            if (SetConsoleOutputCP(CP_UTF8)) std::atexit(RestoreConsoleCodePage);
        }
    }
    // argv is in the ANSI code page, which cannot hold every name: the wide command line
    // can.
    int nWide = 0;
    wchar_t** ppWide = CommandLineToArgvW(GetCommandLineW(), &nWide);
    if (ppWide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < nWide; ++i) args.push_back(ToUtf8(ppWide[i]));
    LocalFree(ppWide);
    return args;
}

bool StdinIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool StderrIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }
bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

int StderrColumns() {
    // The visible width of the console window, not of its scroll-back buffer.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!IsConsole(STD_ERROR_HANDLE) ||
        !GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return 0;
    }
    const int nColumns = info.srWindow.Right - info.srWindow.Left + 1;
    return nColumns > 0 ? nColumns : 0;
}

void SleepMilliseconds(int nMilliseconds) {
    if (nMilliseconds > 0) Sleep(static_cast<DWORD>(nMilliseconds));
}

std::FILE* OpenFile(const std::string& path, const char* pszMode) {
    std::wstring widePath;
    std::wstring wideMode;
    if (!ToWide(path, &widePath) || !ToWide(pszMode, &wideMode)) {
        errno = EINVAL;
        return nullptr;
    }
    if (wideMode.find(L'b') == std::wstring::npos) wideMode += L'b';
    return _wfopen(widePath.c_str(), wideMode.c_str());
}

namespace {

bool IdentityOfHandle(HANDLE hFile, FileId* pId) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (hFile == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(hFile, &info)) return false;
    *pId = {info.dwVolumeSerialNumber,
            static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return true;
}

}  // namespace

bool IdentityOf(std::FILE* pFile, FileId* pId) {
    return IdentityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pFile))), pId);
}

bool IdentityOf(const std::string& path, FileId* pId) {
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    // No access asked, and every sharing allowed: a writer is never kept out.
    const HANDLE hFile =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool bOk = IdentityOfHandle(hFile, pId);
    if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
    return bOk;
}

bool IsRegularFile(const std::string& path) {
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    const DWORD dwAttributes = GetFileAttributesW(wide.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::int64_t FileSize(std::FILE* pFile) {
    LARGE_INTEGER size = {};
    const HANDLE hFile = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pFile)));
    if (hFile == INVALID_HANDLE_VALUE || GetFileType(hFile) != FILE_TYPE_DISK ||
        !GetFileSizeEx(hFile, &size)) {
        return -1;
    }
    return size.QuadPart;
}

bool SeekTo(std::FILE* pFile, std::uint64_t nOffset) {
    return _fseeki64(pFile, static_cast<__int64>(nOffset), SEEK_SET) == 0;
}

bool CanAppendTo(const std::string& path, std::string* pError) {
    std::FILE* pFile = OpenFile(path, "ab");
    if (pFile == nullptr) {
        *pError = std::strerror(errno);
        return false;
    }
    std::fclose(pFile);
    return true;
}

OutputFile::~OutputFile() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
    std::wstring wide;
    if (!m_temp.empty() && ToWide(m_temp, &wide)) DeleteFileW(wide.c_str());
}

bool OutputFile::Open(const std::string& path, const FileId* pNotThis,
                      const std::function<void(const std::string&)>&, std::string* pError) {
    std::wstring wide;
    if (!ToWide(path, &wide)) {
        *pError = std::strerror(EINVAL);
        return false;
    }
    const DWORD dwAttributes = GetFileAttributesW(wide.c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *pError = std::strerror(EISDIR);
        return false;
    }
    FileId id;
    if (pNotThis != nullptr && IdentityOf(path, &id) && id == *pNotThis) {
        *pError = "it is the file being read";
        return false;
    }
    // A name of its own beside the file, created new: nobody else's file is written.
    for (unsigned n = 0; m_pFile == nullptr && n < 100; ++n) {
        m_temp =
            path + "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(n) + ".tmp";
        std::wstring wideTemp;
        if (!ToWide(m_temp, &wideTemp)) break;
        const int fd = _wopen(wideTemp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                              _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno != EEXIST) break;
            continue;
        }
        m_pFile = _fdopen(fd, "wb");
        if (m_pFile == nullptr) {
            _close(fd);
            DeleteFileW(wideTemp.c_str());
            break;
        }
    }
    if (m_pFile == nullptr) {
        *pError = std::strerror(errno);
        m_temp.clear();
        return false;
    }
    m_path = path;
    return true;
}

bool OutputFile::Commit(std::string* pError) {
    if (m_pFile == nullptr) return false;
    bool bOk = std::fflush(m_pFile) == 0;
    int err = errno;
    if (std::fclose(m_pFile) != 0 && bOk) {
        bOk = false;
        err = errno;
    }
    m_pFile = nullptr;
    std::wstring from, to;
    if (bOk && (!ToWide(m_temp, &from) || !ToWide(m_path, &to) ||
                !MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))) {
        *pError = "cannot put it in place (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    if (!bOk) {
        *pError = std::strerror(err);
        return false;
    }
    m_temp.clear();
    return true;
}

// The library opens the log with CreateFileA. A name the ANSI code page cannot hold
// goes by its short name, which exists once CanAppendTo has created the file.
std::string LibraryFileName(const std::string& path) {
    std::wstring wide;
    if (!ToWide(path, &wide)) return path;
    for (const bool bShort : {false, true}) {
        std::wstring name = wide;
        if (bShort) {
            const DWORD n = GetShortPathNameW(wide.c_str(), nullptr, 0);
            if (n == 0) break;
            name.assign(n, L'\0');
            if (GetShortPathNameW(wide.c_str(), name.data(), n) == 0) break;
            name.resize(wcslen(name.c_str()));
        }
        BOOL bLossy = FALSE;
        const int nAnsi = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1,
                                              nullptr, 0, nullptr, &bLossy);
        if (nAnsi <= 0 || bLossy) continue;
        std::string ansi(static_cast<std::size_t>(nAnsi), '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, ansi.data(), nAnsi,
                            nullptr, nullptr);
        ansi.resize(static_cast<std::size_t>(nAnsi - 1));
        return ansi;
    }
    return path;
}

bool SelectService(const std::string* pOption, bool, std::string* pPrefix, std::string* pError) {
    pPrefix->clear();
    if (pOption == nullptr) return true;
    *pError = "--namespace names usbbridged's addresses, which only Linux has";
    return false;
}

NoBoardReason ExplainNoBoard() {
    return {"no board found: is a board plugged in, with its driver installed?", false};
}

// The driver's handles tell nothing of the kind.
bool BoardConnectionShut(std::int32_t) { return false; }

// Slot i holds the board the library opened from member index i of the bridge
// interface class, so the path is the one the Setup API lists at that index: the
// board's device path, as long as no board came or went since the library found it.
std::string BoardPath(std::int32_t nHandle) {
    int nSlot = -1;
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS && nSlot < 0; ++i) {
        if (nHandle != USBBRIDGE_NO_HANDLE && _GetDeviceHandle(i) == nHandle) nSlot = i;
    }
    if (nSlot < 0) return "?";
    const GUID guid = {BRIDGE_INTERFACE_GUID.Data1,
                       BRIDGE_INTERFACE_GUID.Data2,
                       BRIDGE_INTERFACE_GUID.Data3,
                       {BRIDGE_INTERFACE_GUID.Data4[0], BRIDGE_INTERFACE_GUID.Data4[1],
                        BRIDGE_INTERFACE_GUID.Data4[2], BRIDGE_INTERFACE_GUID.Data4[3],
                        BRIDGE_INTERFACE_GUID.Data4[4], BRIDGE_INTERFACE_GUID.Data4[5],
                        BRIDGE_INTERFACE_GUID.Data4[6], BRIDGE_INTERFACE_GUID.Data4[7]}};
    const HDEVINFO hSet =
        SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hSet == INVALID_HANDLE_VALUE) return "?";
    std::string path = "?";
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    DWORD dwSize = 0;
    if (SetupDiEnumDeviceInterfaces(hSet, nullptr, &guid, static_cast<DWORD>(nSlot), &data)) {
        SetupDiGetDeviceInterfaceDetailW(hSet, &data, nullptr, 0, &dwSize, nullptr);
    }
    if (dwSize >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        // Zeroed, with room for a terminator beyond what the system fills.
        std::vector<wchar_t> record(dwSize / sizeof(wchar_t) + 2, L'\0');
        auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(record.data());
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(hSet, &data, pDetail, dwSize, nullptr, nullptr)) {
            path = ToUtf8(pDetail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(hSet);
    return path;
}

bool BoardAdapter(const std::string&, std::string*, std::string*) { return false; }

// --simulate: the simulated boards are the code of usbbridged, a Linux service, so
// they cannot run inside the tool here. Boards come from the bridge driver (or the
// simulated driver under Wine).
std::unique_ptr<Simulation> StartSimulation(const std::string&, bool, const std::string&,
                                            const std::string&, bool, std::string* pError) {
    *pError =
        "Linux-only: the simulated boards run the code of usbbridged inside the tool; on "
        "Windows the tool uses the boards of the bridge driver";
    return nullptr;
}

bool CheckSimulationSpec(const std::string&, std::string*) { return true; }

std::string DefaultSimulationSpec() { return UBSIM_DEFAULT_DEVICES; }

// serve: there are no simulated boards of --simulate to keep running.
namespace {

Action PrepareServe(const ParsedStep& step, int* pExit) {
    std::fprintf(stderr,
                 "usbbridge %s: Linux-only: it serves the simulated boards of --simulate, "
                 "which run only on Linux\n",
                 step.strVerb.c_str());
    *pExit = EXIT_SIMULATE;
    return {};
}

}  // namespace

void AddServeVerb(std::vector<Verb>* pVerbs) {
    pVerbs->push_back({"serve",
                       "",
                       "keep the simulated boards of --simulate running (Linux only)",
                       "Linux only: with --simulate, serves the simulated boards until "
                       "interrupted.\nOn Windows the boards come from the bridge driver.",
                       {},
                       PrepareServe});
}

}  // namespace usbbridge::tool
