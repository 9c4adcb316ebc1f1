/* Made tests/e2e/tool/data/written-by-the-dll.log: usbbridge.dll under Wine, on one
 * board of the simulated bridge driver (service/windows/make-prefix.sh):
 *   i686-w64-mingw32-gcc -o dll_log.exe dll_log.c    (usbbridge.dll beside it)
 *   WINEPREFIX=PREFIX wine dll_log.exe 'Z:\\path\\written-by-the-dll.log'
 */
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

/* Loads the DLL at run time, looks up its exports by name and runs a fixed series of transfers
   between two SetLog calls, printing each result. The empty parameter list lets this one C type
   serve exports with different arguments, so the compiler checks neither their number nor their
   types. */
typedef int32_t(__cdecl* Fn)();

int main(int argc, char** argv) {
    HMODULE h = LoadLibraryA("usbbridge.dll");
    if (!h) {
        printf("no dll\n");
        return 1;
    }
/* The export names carry a leading underscore: F(SetLog) declares SetLog and looks up "_SetLog". */
#define F(name) Fn name = (Fn)GetProcAddress(h, "_" #name)
    F(Initialize);
    F(SetLog);
    F(DebugWrite);
    F(DebugRead);
    F(DebugReadWordSubAddr);
    F(DebugWriteWordSubAddr);
    F(ISPWriteLine);
    F(ReleaseDevice);
    if (Initialize() == 0) {
        printf("no board\n");
        return 1;
    }
    SetLog(1, argv[1]);
    uint8_t data[3] = {1, 2, 3}, back[4] = {0}, line[258];
    /* The cast wraps at 256, so line[256] is 0 and line[257] is 1. */
    for (int i = 0; i < 258; ++i) line[i] = (uint8_t)i;
    printf("write %d\n", DebugWrite(0x50, 0x10, data, 3, 400, 0, 0));
    /* Same 0x50 and 0x10 as the write; back holds four bytes, enough for each read here. */
    printf("read %d\n", DebugRead(0x50, 0x10, back, 3, 400, 0, 0));
    printf("read16 %d\n", DebugReadWordSubAddr(0x54, 0x01, 0x02, back, 2, 400, 0, 0));
    printf("write16 %d\n", DebugWriteWordSubAddr(0x54, 0x02, 0x00, data, 1, 400, 0, 0));
    printf("isp %d\n", ISPWriteLine(0x60, 0, 7, line, 0));
    printf("get %d\n", DebugRead(0x20, 0x05, back, 1, 400, 0, 0));
    SetLog(0, "");
    ReleaseDevice(0);
    return 0;
}
