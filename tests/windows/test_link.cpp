// usbbridge.dll as a host links it: the public header and the import library, from C
// and from C++. The library is loaded with the program and unloaded at its exit.
#include <gtest/gtest.h>
#include <windows.h>

#include "link_host.h"
#include "usbbridge.h"

namespace {

TEST(LinkedHost, CHostGetsTheNoBoardResultsThroughTheImportLibrary) {
    int32_t results[LINK_HOST_RESULTS] = {};
    link_host_run(results);
    const int32_t expected[LINK_HOST_RESULTS] = {0,                    // _Initialize: no board
                                                 0,                    // _GetInstanceCount
                                                 USBBRIDGE_NO_HANDLE,  // _GetDeviceHandle(0)
                                                 1,
                                                 -1,  // stop, then the firmware reset is refused
                                                 1,
                                                 1,   // resume, then it is made (to a free slot)
                                                 0,   // _ReleaseDevice(8)
                                                 0,   // _GetIRPStatus
                                                 1};  // _SetLog
    for (int i = 0; i < LINK_HOST_RESULTS; ++i) EXPECT_EQ(results[i], expected[i]) << "call " << i;
}

TEST(LinkedHost, CppHostCallsTheSameExportsTheLoaderResolved) {
    const HMODULE hModule = GetModuleHandleA("usbbridge.dll");
    ASSERT_NE(hModule, nullptr) << "the import library did not bind usbbridge.dll";
    EXPECT_EQ(_GetInstanceCount(), 0);
    EXPECT_EQ(_GetDeviceHandle(-1), USBBRIDGE_NO_HANDLE);
    uint8_t buffer[4] = {};
    EXPECT_EQ(_SendData(buffer, 4, 0), USBBRIDGE_ERR_FAILED);
    EXPECT_EQ(_DebugRead(0x50, 0x10, buffer, 4, 1, 0, 0), USBBRIDGE_ERR_FAILED);
}

}  // namespace
