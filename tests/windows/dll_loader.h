// Loads usbbridge.dll the way a host in another language does: LoadLibraryA, then
// GetProcAddress, then calls through pointers whose every parameter is one whole
// argument slot: a 32-bit stack slot on x86, a 64-bit register or stack slot on x64.
#ifndef USBBRIDGE_TESTS_WINDOWS_DLL_LOADER_H
#define USBBRIDGE_TESTS_WINDOWS_DLL_LOADER_H

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace usbbridge::wintest {

// The exports in ordinal order: ordinal i + 1 is kExportNames[i].
inline constexpr const char* kExportNames[] = {
    "_ClearBuffer",          "_DebugRead",        "_DebugReadSuccessiveAddr",
    "_DebugReadWordSubAddr", "_DebugWrite",       "_DebugWriteWordSubAddr",
    "_GetDeviceHandle",      "_GetIRPStatus",     "_GetInstanceCount",
    "_ISPWriteLine",         "_Initialize",       "_ReceiveData",
    "_ReleaseDevice",        "_ResetUSBFirmware", "_SendData",
    "_SetEnumDevice",        "_SetLog",           "_SetUSBDelay",
    "_SetUSBPolling",        "_SetUSBSpeedMode"};
inline constexpr int kExportCount = sizeof kExportNames / sizeof kExportNames[0];

// The folder of this program, with a trailing backslash.
inline std::string ProgramFolder() {
    char szPath[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string path(szPath, n);
    return path.substr(0, path.find_last_of("\\/") + 1);
}

// The copy of the library that the build puts beside the test programs.
inline std::string LibraryPath() { return ProgramFolder() + "usbbridge.dll"; }

// What a host passes in one argument slot: a number (sign-extended to the slot, as
// hosts of both targets pass an int) or a pointer; the slot is as wide as a pointer.
using ArgumentSlot = std::intptr_t;
inline ArgumentSlot Slot(std::int32_t v) { return v; }
inline ArgumentSlot Slot(std::uint32_t v) { return static_cast<std::int32_t>(v); }
inline ArgumentSlot Slot(const void* p) { return reinterpret_cast<std::intptr_t>(p); }
static_assert(sizeof(ArgumentSlot) == sizeof(void*));

// A handle as _GetDeviceHandle's signed 32-bit result gives it: sign-extended to the
// width of a handle, which keeps the low 32 bits that identify it.
inline HANDLE HandleFromResult(std::int32_t nHandle) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(nHandle));
}

// One loaded copy of the library, unloaded when the object goes.
class Library {
public:
    Library() : m_hModule(LoadLibraryA(LibraryPath().c_str())) {}
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE Module() const { return m_hModule; }
    bool Loaded() const { return m_hModule != nullptr; }
    void Unload() {
        if (m_hModule != nullptr) FreeLibrary(m_hModule);
        m_hModule = nullptr;
    }

    // Calls export `name` with one argument slot per argument. A missing export is a
    // failed test and the result INT32_MIN.
    template <class... Args>
    std::int32_t Call(const char* name, Args... args) const;

    // The handle in a slot, as _GetDeviceHandle hands it out.
    HANDLE Handle(int nSlot) const { return HandleFromResult(Call("_GetDeviceHandle", nSlot)); }

private:
    HMODULE m_hModule;
};

template <class... Args>
std::int32_t Library::Call(const char* name, Args... args) const {
    using Fn = std::int32_t(__cdecl*)(std::conditional_t<true, ArgumentSlot, Args>...);
    const FARPROC p = m_hModule != nullptr ? GetProcAddress(m_hModule, name) : nullptr;
    if (p == nullptr) {
        ADD_FAILURE() << "no export " << name;
        return INT32_MIN;
    }
    // Through void(*)(), the one pointer type every function pointer converts to quietly.
    const Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
    return fn(Slot(args)...);
}

}  // namespace usbbridge::wintest

#endif
