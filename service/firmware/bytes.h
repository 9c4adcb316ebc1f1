// Byte fills and copies of the simulated firmware. memset and memcpy are the routines
// that freestanding code may take from its host, and one call of them erases a 64 KiB
// image at once, where a loop of single bytes costs an instrumented build (coverage,
// sanitizers) a check per byte.
#ifndef USBBRIDGE_SERVICE_SIM_BYTES_H
#define USBBRIDGE_SERVICE_SIM_BYTES_H

#include <stdint.h>

inline void ubsim_fill_bytes(uint8_t* to, uint8_t value, uint32_t n) {
    if (n > 0) __builtin_memset(to, value, n);
}

// The ranges do not overlap.
inline void ubsim_copy_bytes(uint8_t* to, const uint8_t* from, uint32_t n) {
    if (n > 0) __builtin_memcpy(to, from, n);
}

#endif
