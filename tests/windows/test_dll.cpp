// usbbridge.dll under a real Windows loader, with no board present: the export and
// import tables, the state of a fresh load, the results without a board, bad input,
// and the argument slots of hosts written in other languages.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dll_loader.h"

namespace usbbridge::wintest {
namespace {

// --- Reading the loaded image ---------------------------------------------------

template <class T>
const T* At(HMODULE hModule, DWORD dwRva) {
    // An HMODULE is the address at which the loader mapped the image, so adding an RVA gives a
    // pointer that can be read directly. Nothing checks the RVA, and the pointer dies with
    // FreeLibrary.
    return reinterpret_cast<const T*>(reinterpret_cast<const BYTE*>(hModule) + dwRva);
}

// The headers in the layout of this program's target (PE32 on x86, PE32+ on x64).
const IMAGE_NT_HEADERS& NtHeaders(HMODULE hModule) {
    // The DOS header sits at RVA 0, and its e_lfanew field holds the offset of the NT headers.
    const auto* pDos = At<IMAGE_DOS_HEADER>(hModule, 0);
    return *At<IMAGE_NT_HEADERS>(hModule, static_cast<DWORD>(pDos->e_lfanew));
}

// The result refers into the mapped image. A VirtualAddress of 0 means that the image has no such
// table, so callers test it before they pass it to At, which would otherwise hand back the start
// of the image.
const IMAGE_DATA_DIRECTORY& Directory(HMODULE hModule, int nEntry) {
    return NtHeaders(hModule).OptionalHeader.DataDirectory[nEntry];
}

// Import names keep whatever case the linker wrote, such as KERNEL32.dll, while the loader ignores
// case. Comparing them therefore needs one common form.
std::string Lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Names of the DLLs the image imports from, at load time or delayed.
std::vector<std::string> ImportedDlls(HMODULE hModule) {
    std::vector<std::string> dlls;
    const IMAGE_DATA_DIRECTORY& imports = Directory(hModule, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (imports.VirtualAddress != 0) {
        // The descriptor array carries no count: an entry with a zero Name ends it.
        for (const auto* p = At<IMAGE_IMPORT_DESCRIPTOR>(hModule, imports.VirtualAddress);
             p->Name != 0; ++p)
            dlls.emplace_back(At<char>(hModule, p->Name));
    }
    // A delayed DLL is not looked for until its first use, so a successful load says nothing about
    // it. Reading this table too brings such a dependency to light.
    const IMAGE_DATA_DIRECTORY& delayed = Directory(hModule, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    if (delayed.VirtualAddress != 0) {
        for (const auto* p = At<IMAGE_DELAYLOAD_DESCRIPTOR>(hModule, delayed.VirtualAddress);
             p->DllNameRVA != 0; ++p)
            dlls.emplace_back(At<char>(hModule, p->DllNameRVA));
    }
    return dlls;
}

// A fresh load of the library for every test; after it the library must be gone from
// the process, so that the next load starts again from the defaults.
class Dll : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test body but still run TearDown, so no test
    // calls into a library that did not load.
    void SetUp() override {
        ASSERT_NE(lib.Module(), nullptr) << "LoadLibraryA(" << LibraryPath() << ") failed";
    }
    void TearDown() override {
        // The unload is explicit because the member lib is destroyed only after TearDown, too late
        // for the check below. One test has already unloaded lib by then, so Unload has to accept
        // a second call.
        lib.Unload();
        // GetModuleHandleA finds a loaded module without adding a reference, so the check itself
        // cannot keep the library in the process.
        EXPECT_EQ(GetModuleHandleA(LibraryPath().c_str()), nullptr) << "still loaded";
    }
    bool Halted() const {  // the firmware reset is refused only while halted
        // With the commands running, the same call on free slot 0 gives 1, so -1 tells the two
        // states apart even without a board.
        return lib.Call("_ResetUSBFirmware", 0) == -1;
    }

    // googletest builds a new fixture object for each test, so each test gets a Library of its
    // own.
    Library lib;
};

// --- Export and import tables ---------------------------------------------------

TEST_F(Dll, ExportTableHoldsExactlyTheTwentyNamesWithOrdinalsInByteOrder) {
    const HMODULE h = lib.Module();
    const IMAGE_DATA_DIRECTORY& dir = Directory(h, IMAGE_DIRECTORY_ENTRY_EXPORT);
    // This has to be an ASSERT: with an RVA of 0, the lines below would read the DOS header as an
    // export directory.
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto* pExports = At<IMAGE_EXPORT_DIRECTORY>(h, dir.VirtualAddress);
    EXPECT_STREQ(At<char>(h, pExports->Name), "usbbridge.dll");
    EXPECT_EQ(pExports->Base, 1u);
    // Both counts are ASSERTs because the loop below indexes the image's arrays up to
    // kExportCount, and a shorter table would be read past its end.
    ASSERT_EQ(pExports->NumberOfFunctions, static_cast<DWORD>(kExportCount));
    ASSERT_EQ(pExports->NumberOfNames, static_cast<DWORD>(kExportCount));

    // Names and name ordinals run in parallel: entry i of one belongs to entry i of the other. The
    // value in pOrdinals is an index into pFunctions, not yet the public ordinal.
    const DWORD* pNames = At<DWORD>(h, pExports->AddressOfNames);
    const WORD* pOrdinals = At<WORD>(h, pExports->AddressOfNameOrdinals);
    const DWORD* pFunctions = At<DWORD>(h, pExports->AddressOfFunctions);
    for (int i = 0; i < kExportCount; ++i) {
        const char* pszName = At<char>(h, pNames[i]);
        EXPECT_STREQ(pszName, kExportNames[i]);
        // The public ordinal is the index plus Base. For the first name that is 0 + 1 = 1, so
        // hosts that bind by number depend on this order.
        EXPECT_EQ(pOrdinals[i] + pExports->Base, static_cast<DWORD>(i + 1)) << pszName;
        if (i > 0) {
            // GetProcAddress searches the name table by halves, which works only if the names rise
            // strictly in byte order. strcmp compares in that same order.
            EXPECT_LT(std::strcmp(At<char>(h, pNames[i - 1]), pszName), 0);
        }
        // Code, not a forwarder into another DLL.
        const DWORD dwRva = pFunctions[pOrdinals[i]];
        EXPECT_FALSE(dwRva >= dir.VirtualAddress && dwRva < dir.VirtualAddress + dir.Size)
            << pszName;
    }
}

TEST_F(Dll, EveryExportResolvesToOneFunctionByNameAndByOrdinal) {
    // A set keeps equal addresses once, so its size falls below kExportCount if two names lead to
    // the same function.
    std::set<FARPROC> functions;
    for (int i = 0; i < kExportCount; ++i) {
        const FARPROC byName = GetProcAddress(lib.Module(), kExportNames[i]);
        // MAKEINTRESOURCEA puts the ordinal into the low word of the pointer, which is how
        // GetProcAddress tells a number from a name.
        const FARPROC byOrdinal = GetProcAddress(lib.Module(), MAKEINTRESOURCEA(i + 1));
        ASSERT_NE(byName, nullptr) << kExportNames[i];
        EXPECT_EQ(byName, byOrdinal) << kExportNames[i] << " is not ordinal " << i + 1;
        functions.insert(byName);
    }
    EXPECT_EQ(functions.size(), static_cast<std::size_t>(kExportCount));
    // The names are the plain ones: no decorated or undecorated variants.
    for (const char* pszOther : {"Initialize", "__Initialize", "_Initialize@0", "SetLog"})
        EXPECT_EQ(GetProcAddress(lib.Module(), pszOther), nullptr) << pszOther;
    // One past the last ordinal must be free, so that no function is exported by number alone
    // right behind the named ones.
    EXPECT_EQ(GetProcAddress(lib.Module(), MAKEINTRESOURCEA(kExportCount + 1)), nullptr);
}

TEST_F(Dll, IsBuiltForTheMachineOfItsHost) {
#if defined(_WIN64)
    // The expected values follow the build of this test program, since a process can load only
    // DLLs of its own architecture.
    const WORD wMachine = IMAGE_FILE_MACHINE_AMD64, wMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
    const WORD wMachine = IMAGE_FILE_MACHINE_I386, wMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif
    // Machine and Magic lie at the same offsets in the 32-bit and 64-bit header layouts, so both
    // can be read even if the image were of the other kind.
    EXPECT_EQ(NtHeaders(lib.Module()).FileHeader.Machine, wMachine);
    EXPECT_EQ(NtHeaders(lib.Module()).OptionalHeader.Magic, wMagic);
    EXPECT_TRUE(NtHeaders(lib.Module()).FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST_F(Dll, ImportsOnlyDllsOfTheSystem) {
    // The names are in lower case because each import goes through Lower before the lookup. A
    // compiler runtime DLL is not in the set, so linking one dynamically fails the test.
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "setupapi.dll",
                                          "advapi32.dll", "ntdll.dll",  "user32.dll"};
    const std::vector<std::string> dlls = ImportedDlls(lib.Module());
    // Without this check an empty list would let the loop below pass without comparing anything.
    EXPECT_FALSE(dlls.empty());
    for (const std::string& dll : dlls) EXPECT_EQ(system.count(Lower(dll)), 1u) << dll;
}

// --- A fresh load, no board -----------------------------------------------------

TEST_F(Dll, StartsWithAnEmptyTableNoStatusAndTheCommandsRunning) {
    // _Initialize has not been called here, so these results come from the state of the load
    // alone.
    EXPECT_EQ(lib.Call("_GetInstanceCount"), 0);
    // The table has eight slots, 0 to 7.
    for (std::int32_t nSlot = 0; nSlot < 8; ++nSlot) {
        EXPECT_EQ(lib.Call("_GetDeviceHandle", nSlot), -1) << nSlot;
        std::uint8_t buffer[4] = {};
        EXPECT_EQ(lib.Call("_DebugRead", 0x50, 0x10, buffer, 4, 1, 0, nSlot), -1) << nSlot;
        EXPECT_EQ(lib.Call("_DebugWrite", 0x50, 0x10, buffer, 4, 1, 0, nSlot), -1) << nSlot;
    }
    EXPECT_EQ(lib.Call("_GetIRPStatus", 0), 0);
    // Halted() makes a reset call of its own, so it comes after the status has been read.
    EXPECT_FALSE(Halted());
}

// One call with its label and expected result. The call is stored and made later, so whatever its
// lambda captures by reference must live until ExpectRows has run.
struct Row {
    const char* pszWhat;
    std::function<std::int32_t(const Library&)> call;
    std::int32_t nExpected;
};

void ExpectRows(const Library& lib, const std::vector<Row>& rows) {
    // Rows run in table order on one loaded library, so state set by one row is seen by the next.
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which one failed.
    for (const Row& row : rows) EXPECT_EQ(row.call(lib), row.nExpected) << row.pszWhat;
}

// Buffers large enough for every call of the tables below.
struct Buffers {
    // The calls read from or write into this array, with the length passed as a separate argument.
    std::uint8_t data[600] = {};
    // _ISPWriteLine is given no length, so this array must cover a whole line by itself.
    std::uint8_t line[258] = {};
};

TEST_F(Dll, WithoutABoardDiscoveryFindsNothingAndEveryCommandFails) {
    Buffers b;
    const std::string log = ProgramFolder() + "no-board.log";
    // A file left by an earlier run would make the check at the end fail, so it is removed first.
    DeleteFileA(log.c_str());
    const std::vector<Row> rows = {
        {"_Initialize", [](auto& l) { return l.Call("_Initialize"); }, 0},
        {"_Initialize again", [](auto& l) { return l.Call("_Initialize"); }, 0},
        {"_GetInstanceCount", [](auto& l) { return l.Call("_GetInstanceCount"); }, 0},
        {"_GetDeviceHandle 0", [](auto& l) { return l.Call("_GetDeviceHandle", 0); }, -1},
        {"_ReleaseDevice 0", [](auto& l) { return l.Call("_ReleaseDevice", 0); }, 1},
        {"_ReleaseDevice 7", [](auto& l) { return l.Call("_ReleaseDevice", 7); }, 1},
        {"_SetLog on", [&](auto& l) { return l.Call("_SetLog", 1, log.c_str()); }, 1},
        {"_SendData", [&](auto& l) { return l.Call("_SendData", b.data, 8, 0); }, -1},
        {"_ReceiveData", [&](auto& l) { return l.Call("_ReceiveData", b.data, 8, 0); }, -1},
        {"_ClearBuffer", [](auto& l) { return l.Call("_ClearBuffer", 0, 0); }, -1},
        {"_DebugRead",
         [&](auto& l) { return l.Call("_DebugRead", 0x50, 0x10, b.data, 2, 1, 0, 0); }, -1},
        {"_DebugReadSuccessiveAddr",
         [&](auto& l) {
             return l.Call("_DebugReadSuccessiveAddr", 0x50, 0, 1, b.data, 2, 1, 0, 0);
         },
         -1},
        {"_DebugReadWordSubAddr",
         [&](auto& l) { return l.Call("_DebugReadWordSubAddr", 0x50, 0, 1, b.data, 2, 1, 0, 0); },
         -1},
        {"_DebugWrite",
         [&](auto& l) { return l.Call("_DebugWrite", 0x50, 0x10, b.data, 2, 1, 0, 0); }, -1},
        {"_DebugWriteWordSubAddr",
         [&](auto& l) { return l.Call("_DebugWriteWordSubAddr", 0x50, 0, 1, b.data, 2, 1, 0, 0); },
         -1},
        {"_ISPWriteLine", [&](auto& l) { return l.Call("_ISPWriteLine", 0x50, 0, 0, b.line, 0); },
         -1},
        {"_SetUSBDelay", [](auto& l) { return l.Call("_SetUSBDelay", 1, 0); }, 0},
        {"_SetUSBSpeedMode", [](auto& l) { return l.Call("_SetUSBSpeedMode", 1, 0); }, 0},
        {"_SetEnumDevice", [](auto& l) { return l.Call("_SetEnumDevice", 0); }, 0},
        {"_SetUSBPolling mode 2", [](auto& l) { return l.Call("_SetUSBPolling", 2, 0); }, 0},
        {"_SetUSBPolling retries", [](auto& l) { return l.Call("_SetUSBPolling", 49, 3); }, 0},
        {"_SetUSBPolling 105", [](auto& l) { return l.Call("_SetUSBPolling", 105, 0); }, 1},
        // The state query on free slot 0 fails; the reset request's outcome is not looked at.
        {"_ResetUSBFirmware", [](auto& l) { return l.Call("_ResetUSBFirmware", 0); }, 1},
        {"_GetIRPStatus", [](auto& l) { return l.Call("_GetIRPStatus", 0); }, 0},
        {"_SetLog off", [](auto& l) { return l.Call("_SetLog", 0, nullptr); }, 1},
        {"_GetInstanceCount after", [](auto& l) { return l.Call("_GetInstanceCount"); }, 0},
    };
    // The order of the table counts: logging is on before the first transfer call and off again
    // after the last, so the missing file below really speaks for those calls.
    ExpectRows(lib, rows);
    // Nothing counted as a transfer, so the log file was never made.
    EXPECT_EQ(GetFileAttributesA(log.c_str()), INVALID_FILE_ATTRIBUTES);
}

// --- Bad input ------------------------------------------------------------------

TEST_F(Dll, BadSlotsNullBuffersAndBadLengthsGiveTheirResultsAndChangeNothing) {
    // Declared before rows because the stored lambdas refer to b and run only at the end of the
    // test.
    Buffers b;
    std::vector<Row> rows;
    // -1 and 8 lie just outside the range 0 to 7. 0x100 has a low byte of 0, so a slot cut to one
    // byte would pass as slot 0, and _ReleaseDevice would answer 1 instead of 0.
    for (const std::int32_t nSlot : {-1, 8, INT_MIN, INT_MAX, 0x100, 3}) {
        const bool bInRange = nSlot >= 0 && nSlot < 8;  // in range, but free
        auto add = [&](const char* pszWhat, std::function<std::int32_t(const Library&)> call,
                       std::int32_t nExpected) {
            // The label is kept as a bare pointer, which works because each one is a string
            // literal.
            rows.push_back({pszWhat, std::move(call), nExpected});
        };
        // The bool becomes the expected number: releasing a free slot in range gives 1, a slot out
        // of range gives 0.
        add(
            "_ReleaseDevice", [=](auto& l) { return l.Call("_ReleaseDevice", nSlot); }, bInRange);
        add(
            "_GetDeviceHandle", [=](auto& l) { return l.Call("_GetDeviceHandle", nSlot); }, -1);
        // nSlot is captured by value because the loop variable is gone when the row runs, while b
        // outlives the rows and is captured by reference.
        add(
            "_SendData", [&, nSlot](auto& l) { return l.Call("_SendData", b.data, 4, nSlot); }, -1);
        add(
            "_ReceiveData",
            [&, nSlot](auto& l) { return l.Call("_ReceiveData", b.data, 4, nSlot); }, -1);
        add(
            "_ClearBuffer", [=](auto& l) { return l.Call("_ClearBuffer", 7, nSlot); }, -1);
        // An index out of range gives 0 and a free slot gives 1. The -1 of a refused reset must
        // not appear, as nothing here stops the commands.
        add(
            "_ResetUSBFirmware", [=](auto& l) { return l.Call("_ResetUSBFirmware", nSlot); },
            bInRange ? 1 : 0);
        add(
            "_DebugRead",
            [&, nSlot](auto& l) { return l.Call("_DebugRead", 0x50, 1, b.data, 4, 1, 0, nSlot); },
            -1);
        add(
            "_DebugReadSuccessiveAddr",
            [&, nSlot](auto& l) {
                return l.Call("_DebugReadSuccessiveAddr", 0x50, 0, 1, b.data, 4, 1, 0, nSlot);
            },
            -1);
        add(
            "_DebugReadWordSubAddr",
            [&, nSlot](auto& l) {
                return l.Call("_DebugReadWordSubAddr", 0x50, 0, 1, b.data, 4, 1, 0, nSlot);
            },
            -1);
        add(
            "_DebugWrite",
            [&, nSlot](auto& l) { return l.Call("_DebugWrite", 0x50, 1, b.data, 4, 1, 0, nSlot); },
            -1);
        add(
            "_DebugWriteWordSubAddr",
            [&, nSlot](auto& l) {
                return l.Call("_DebugWriteWordSubAddr", 0x50, 0, 1, b.data, 4, 1, 0, nSlot);
            },
            -1);
        add(
            "_ISPWriteLine",
            [&, nSlot](auto& l) { return l.Call("_ISPWriteLine", 0x50, 0, 0, b.line, nSlot); }, -1);
        // From here on the setting calls answer 0 where the transfers answer -1, whether the slot
        // is free or out of range.
        add(
            "_SetUSBDelay", [=](auto& l) { return l.Call("_SetUSBDelay", 1, nSlot); }, 0);
        add(
            "_SetUSBSpeedMode", [=](auto& l) { return l.Call("_SetUSBSpeedMode", 1, nSlot); }, 0);
        add(
            "_SetEnumDevice", [=](auto& l) { return l.Call("_SetEnumDevice", nSlot); }, 0);
        add(
            "_SetUSBPolling", [=](auto& l) { return l.Call("_SetUSBPolling", 2, nSlot); }, 0);
    }
    // In a 16-bit parameter 0x10000 and INT_MIN both become 0, and -1 becomes 65535. In the 32-bit
    // parameters they stay as written.
    for (const std::int32_t nLength : {0, -1, INT_MIN, 0x10000}) {
        rows.push_back({"_SendData length",
                        [&, nLength](auto& l) { return l.Call("_SendData", b.data, nLength, 0); },
                        -1});
        rows.push_back(
            {"_ReceiveData length",
             [&, nLength](auto& l) { return l.Call("_ReceiveData", b.data, nLength, 0); }, -1});
        // A 16-bit length whose slot carries more: the slot check comes first all the same.
        rows.push_back({"_DebugRead length",
                        [&, nLength](auto& l) {
                            return l.Call("_DebugRead", 0x50, 1, b.data, nLength, 1, 0, 0);
                        },
                        -1});
    }
    const std::vector<Row> nulls = {
        {"_SendData null", [](auto& l) { return l.Call("_SendData", nullptr, 4, 0); }, -1},
        {"_ReceiveData null", [](auto& l) { return l.Call("_ReceiveData", nullptr, 4, 0); }, -1},
        {"_DebugRead null",
         [](auto& l) { return l.Call("_DebugRead", 0x50, 1, nullptr, 4, 1, 0, 0); }, -1},
        {"_DebugWriteWordSubAddr null",
         [](auto& l) { return l.Call("_DebugWriteWordSubAddr", 0x50, 0, 1, nullptr, 4, 1, 0, 0); },
         -1},
        {"_ISPWriteLine null",
         [](auto& l) { return l.Call("_ISPWriteLine", 0x50, 0, 0, nullptr, 0); }, -1},
        {"_SetLog on, null name", [](auto& l) { return l.Call("_SetLog", 1, nullptr); }, 1},
        {"_SetLog on, empty name", [](auto& l) { return l.Call("_SetLog", 1, ""); }, 1},
        {"_SetLog off", [](auto& l) { return l.Call("_SetLog", 0, nullptr); }, 1},
    };
    // Appended in their own order, so logging is switched on twice with no usable name and then
    // off before the closing checks.
    rows.insert(rows.end(), nulls.begin(), nulls.end());
    // The stop value with a bad slot changes nothing.
    rows.push_back({"_SetUSBPolling stop, slot 8",
                    [](auto& l) { return l.Call("_SetUSBPolling", 110, 8); }, 0});
    ExpectRows(lib, rows);

    // After all the rows the library must look as it did after loading: empty table, status 0,
    // commands running.
    EXPECT_EQ(lib.Call("_GetInstanceCount"), 0);
    EXPECT_EQ(lib.Call("_GetIRPStatus", 0), 0);
    // This shows that the stop value sent with slot 8 had no effect. With slot 0 the same value
    // does halt the commands.
    EXPECT_FALSE(Halted());
}

// --- Argument slots --------------------------------------------------------------

TEST_F(Dll, NarrowParametersTakeOnlyTheLowBitsOfTheirSlot) {
    // 366 carries 110 in its low byte: the register commands stop, which shows without
    // a board as a refused firmware reset. 367 (111) lets them run again.
    EXPECT_EQ(lib.Call("_SetUSBPolling", 366, 0), 1);
    // 366 is 0x16E, and its low byte 0x6E is 110. If the whole slot were compared with 110, the
    // commands would still be running here.
    EXPECT_TRUE(Halted());
    EXPECT_EQ(lib.Call("_SetUSBPolling", 367, 0), 1);
    EXPECT_FALSE(Halted());
    // 110 in the second byte only is polling mode 0, whose frame finds no board; the
    // whole slot as a value (28160) would have been "do nothing", answered with 1.
    EXPECT_EQ(lib.Call("_SetUSBPolling", 0x6E00, 0), 0);
    // 0x6E00 has a low byte of 0, so the 110 in its second byte must not have stopped anything.
    EXPECT_FALSE(Halted());
    // 266 is the retry setting 10, whose frame to slot 0 finds no board.
    EXPECT_EQ(lib.Call("_SetUSBPolling", 266, 0), 0);
    // Delay 0x34 and the log flags 0 and 1: accepted, nothing to send them to.
    EXPECT_EQ(lib.Call("_SetUSBDelay", 0x1234, 0), 0);
    // 257 is 0x101 with a low byte of 1, which means on; 256 is 0x100 with a low byte of 0, which
    // means off. Both calls return 1.
    const std::string log = ProgramFolder() + "narrow.log";
    EXPECT_EQ(lib.Call("_SetLog", 257, log.c_str()), 1);
    EXPECT_EQ(lib.Call("_SetLog", 256, log.c_str()), 1);
}

// --- Unload and load again ------------------------------------------------------

TEST_F(Dll, FreeLibraryAndASecondLoadStartAgainFromTheDefaults) {
    // Puts the library into a state that differs from the defaults, so that the second load has
    // something to lose.
    EXPECT_EQ(lib.Call("_SetUSBPolling", 110, 0), 1);
    EXPECT_EQ(lib.Call("_SetUSBPolling", 5, 0), 0);  // polling mode 5, no busy retry
    // An ASSERT, because without a stop in force before the unload, the check after the second
    // load would prove nothing.
    ASSERT_TRUE(Halted());
    lib.Unload();
    // If the module were still in the process, the next load would only add a reference and find
    // the old state again.
    ASSERT_EQ(GetModuleHandleA(LibraryPath().c_str()), nullptr) << "FreeLibrary left it loaded";

    // This object is destroyed when the test body ends, before TearDown looks for the module, so
    // its destructor has to release the library.
    Library second;
    ASSERT_NE(second.Module(), nullptr);
    // A reset on a fresh load gives 1 for the free slot 0, and only the halted state gives -1.
    EXPECT_NE(second.Call("_ResetUSBFirmware", 0), -1) << "the stop survived the unload";
    EXPECT_EQ(second.Call("_GetInstanceCount"), 0);
    EXPECT_EQ(second.Call("_GetIRPStatus", 0), 0);
}

}  // namespace
}  // namespace usbbridge::wintest
