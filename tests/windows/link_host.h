/* The C host of link_host.c, called from the C++ test. */
#ifndef USBBRIDGE_TESTS_WINDOWS_LINK_HOST_H
#define USBBRIDGE_TESTS_WINDOWS_LINK_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LINK_HOST_RESULTS 10

/* Calls the library in a fixed order and stores each result. */
void link_host_run(int32_t results[LINK_HOST_RESULTS]);

#ifdef __cplusplus
}
#endif

#endif
