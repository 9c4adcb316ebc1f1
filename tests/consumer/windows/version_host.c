/* Reads usbbridge.dll's version resource back with GetFileVersionInfo, and loads the
 * library at run time through the header's function-pointer types. Prints one
 * "Name=value" line for each field. Given a file name, reads that file's resource
 * instead, and loads nothing. */
#include <stdio.h>
#include <usbbridge.h>
#include <windows.h>

static const char* const kStrings[] = {"FileVersion",     "ProductVersion",   "ProductName",
                                       "FileDescription", "OriginalFilename", "LegalCopyright"};

int main(int argc, char** argv) {
    const char* pszFile = argc > 1 ? argv[1] : "usbbridge.dll";
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeA(pszFile, &dwHandle);
    static char info[8192];
    VS_FIXEDFILEINFO* pFixed = NULL;
    UINT nLength = 0;
    unsigned i;
    if (dwSize == 0 || dwSize > sizeof info || !GetFileVersionInfoA(pszFile, 0, dwSize, info)) {
        printf("no version resource (error %lu)\n", GetLastError());
        return 1;
    }
    if (VerQueryValueA(info, "\\", (void**)&pFixed, &nLength) && nLength >= sizeof *pFixed) {
        printf("Fixed=%u.%u.%u.%u\n", (unsigned)HIWORD(pFixed->dwFileVersionMS),
               (unsigned)LOWORD(pFixed->dwFileVersionMS), (unsigned)HIWORD(pFixed->dwFileVersionLS),
               (unsigned)LOWORD(pFixed->dwFileVersionLS));
    }
    for (i = 0; i < sizeof kStrings / sizeof kStrings[0]; ++i) {
        char path[96];
        char* pValue = NULL;
        snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", kStrings[i]);
        if (VerQueryValueA(info, path, (void**)&pValue, &nLength))
            printf("%s=%s\n", kStrings[i], pValue);
    }
    if (argc <= 1) {
        HMODULE hDll = LoadLibraryA("usbbridge.dll");
        PFN_USBBRIDGE_GETINSTANCECOUNT pCount =
            hDll ? (PFN_USBBRIDGE_GETINSTANCECOUNT)(void*)GetProcAddress(hDll, "_GetInstanceCount")
                 : NULL;
        printf("GetInstanceCount=%ld\n", pCount ? (long)pCount() : -1L);
        if (hDll) FreeLibrary(hDll);
    }
    return 0;
}
