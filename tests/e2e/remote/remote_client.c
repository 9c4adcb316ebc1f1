/* A C program of a user's own through libusbbridge.so: writes the bytes given in hex
 * to the 24C256 at 0x54 on board 0 (two-byte sub-address 0x0100), reads them back,
 * and prints what it read in hex; with "read N" it only reads N bytes. Whichever
 * service USBBRIDGE_NAMESPACE names: a remote one for the test. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "usbbridge.h"

enum { SLAVE = 0x54, KHZ = 400 };

int main(int argc, char** argv) {
    static uint8_t data[65535];
    static uint8_t back[65535];
    size_t n = 0;
    if (argc == 3 && strcmp(argv[1], "read") == 0) {
        n = (size_t)strtoul(argv[2], NULL, 10);
    } else if (argc == 2) {
        for (const char* p = argv[1]; p[0] && p[1] && n < sizeof(data); p += 2) {
            unsigned v = 0;
            if (sscanf(p, "%2x", &v) != 1) return 2;
            data[n++] = (uint8_t)v;
        }
    } else {
        fprintf(stderr, "usage: remote_client HEX | read N\n");
        return 2;
    }
    if (_Initialize() < 1) {
        fprintf(stderr, "remote_client: no board\n");
        return 3;
    }
    if (argc == 2) {
        const int32_t w = _DebugWriteWordSubAddr(SLAVE, 0x01, 0x00, data, (uint16_t)n, KHZ, 0, 0);
        if (w != (int32_t)n) {
            fprintf(stderr, "remote_client: write returned %d\n", w);
            return 1;
        }
    }
    const int32_t r = _DebugReadWordSubAddr(SLAVE, 0x01, 0x00, back, (uint16_t)n, KHZ, 0, 0);
    if (r != (int32_t)n) {
        fprintf(stderr, "remote_client: read returned %d\n", r);
        return 1;
    }
    for (size_t i = 0; i < n; ++i) printf("%02x", back[i]);
    printf("\n");
    return 0;
}
