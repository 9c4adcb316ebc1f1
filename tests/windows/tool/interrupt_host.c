/* Interrupts a program on this console as Ctrl-C does, and reports the console's output
 * code page before it ran, while it ran and after it ended:
 *   interrupt_host PROGRAM [ARGS...]
 * prints "before=N during=N after=N". "During" is the first code page other than the
 * one before, seen within 60 s of the start; the interrupt is sent then (or at 60 s). */
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* This program stays: only the other one is interrupted. Not inherited, unlike the
 * null handler. */
static BOOL WINAPI Ignore(DWORD dwType) {
    (void)dwType;
    return TRUE;
}

int main(int argc, char** argv) {
    char command[4096] = "";
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    UINT nBefore, nDuring;
    int i;
    for (i = 1; i < argc; ++i) {
        if (strlen(command) + strlen(argv[i]) + 4 > sizeof command) return 2;
        strcat(command, "\"");
        strcat(command, argv[i]);
        strcat(command, i + 1 < argc ? "\" " : "\"");
    }
    SetConsoleCtrlHandler(Ignore, TRUE);
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    nBefore = GetConsoleOutputCP();
    if (argc < 2 || !CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        printf("cannot start the program (error %lu)\n", GetLastError());
        return 2;
    }
    nDuring = nBefore;
    for (i = 0; i < 600 && nDuring == nBefore; ++i) {
        Sleep(100);
        nDuring = GetConsoleOutputCP();
    }
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 9);
        printf("the program did not end on Ctrl-C\n");
        return 1;
    }
    printf("before=%u during=%u after=%u\n", nBefore, nDuring, GetConsoleOutputCP());
    return 0;
}
