/* A C host of the installed library: one register round trip with the EEPROM at
 * 0x50 of board 0, the write through the direct call and the read through the
 * header's function-pointer type. Exit 0 and "c host: round trip ok" on success. */
#include <stdio.h>
#include <string.h>
#include <usbbridge.h>

int main(void) {
    static const uint8_t data[4] = {0xc0, 0xff, 0xee, 0x42};
    uint8_t back[4] = {0};
    PFN_USBBRIDGE_DEBUGREAD pRead = _DebugRead;
    int32_t n;

    if (_Initialize() != 1) {
        fprintf(stderr, "c host: no board (is usbbridged running?)\n");
        return 3;
    }
    n = _DebugWrite(0x50, 0x20, data, sizeof data, 400, 0, 0);
    if (n != (int32_t)sizeof data) {
        fprintf(stderr, "c host: write returned %d\n", (int)n);
        return 1;
    }
    n = pRead(0x50, 0x20, back, sizeof back, 400, 0, 0);
    if (n != (int32_t)sizeof back || memcmp(back, data, sizeof data) != 0) {
        fprintf(stderr, "c host: read returned %d, %02x %02x %02x %02x\n", (int)n, back[0], back[1],
                back[2], back[3]);
        return 1;
    }
    _ReleaseDevice(0);
    printf("c host: round trip ok\n");
    return 0;
}
