/* A host linked the way Microsoft's tools link it: compiled for the MSVC ABI (clang,
 * as an old Visual C++ without <stdint.h>, or a current one), linked by lld-link with
 * its default /SAFESEH against usbbridge.lib. No C runtime: kernel32 only. One
 * register round trip with the EEPROM at 0x50 of board 0. */
#include <usbbridge.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long nStdHandle);
__declspec(dllimport) int __stdcall WriteFile(void* hFile, const void* pBuffer,
                                              unsigned long nBytes, unsigned long* pWritten,
                                              void* pOverlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int uExitCode);

static void Say(const char* psz) {
    unsigned long nLength = 0, nWritten = 0;
    while (psz[nLength] != '\0') ++nLength;
    WriteFile(GetStdHandle((unsigned long)-11), psz, nLength, &nWritten, 0);
}

void __cdecl HostMain(void) {
    uint8_t data[3];
    uint8_t back[3];
    int i;
    for (i = 0; i < 3; ++i) {
        data[i] = (uint8_t)(0xa0 + i);
        back[i] = 0;
    }
    if (_Initialize() != 1) {
        Say("msvc host: no board\n");
        ExitProcess(3);
    }
    if (_DebugWrite(0x50, 0x40, data, 3, 400, 0, 0) != 3 ||
        _DebugRead(0x50, 0x40, back, 3, 400, 0, 0) != 3) {
        Say("msvc host: transfer failed\n");
        ExitProcess(1);
    }
    for (i = 0; i < 3; ++i) {
        if (back[i] != data[i]) {
            Say("msvc host: data differ\n");
            ExitProcess(1);
        }
    }
    _ReleaseDevice(0);
    Say("msvc host: round trip ok\n");
    ExitProcess(0);
}
