/*
 * The C side of the Python binding's benchmark, loaded into the benchmark's own
 * process: it calls _DebugRead from C on the same library, the same open board and the
 * same connection to usbbridged as the Python side, so the two differ only by the
 * binding.
 */
#include <stdint.h>
#include <time.h>

#include "usbbridge.h"

#define EXPORT __attribute__((visibility("default")))

/* Makes nIterations calls of _DebugRead(bySlave, 0x00, ..., wCount, 400, 0, nIndex).
 * The nanoseconds they took, or the negative result of the first call that failed. */
EXPORT int64_t bench_debugread(uint8_t bySlave, uint16_t wCount, int32_t nIterations,
                               int32_t nIndex) {
    static uint8_t buffer[65535];
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int32_t i = 0; i < nIterations; ++i) {
        const int32_t r = _DebugRead(bySlave, 0x00, buffer, wCount, 400, 0, nIndex);
        if (r < 0) return r;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    return (int64_t)(end.tv_sec - start.tv_sec) * 1000000000 + (end.tv_nsec - start.tv_nsec);
}
