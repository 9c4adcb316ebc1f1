// main() of the test programs that bind usbbridged's fixed service address: as root the
// program first moves into a network namespace of its own, where abstract sockets are
// its alone, so that its tests run beside each other, beside other test runs and beside
// a usbbridged serving this machine. Without root it runs where it is, and ctest runs
// such tests one at a time (the resource lock usbbridge_service_address).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) std::perror("unshare");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
