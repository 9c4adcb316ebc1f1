// Reading a child's stderr until it says something, bounded against hangs.
#ifndef USBBRIDGE_TESTS_E2E_SERVICE_READ_UNTIL_H
#define USBBRIDGE_TESTS_E2E_SERVICE_READ_UNTIL_H

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace usbbridge::test {

// Appends what fd gives to *pText until it holds text; false when fd ends first or
// 20 s pass.
inline bool ReadUntil(int fd, std::string* pText, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pText->find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        pText->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace usbbridge::test

#endif
