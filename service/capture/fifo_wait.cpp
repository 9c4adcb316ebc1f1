/*
 * Opens a FIFO for writing once a reader has it open, by repeating a non-blocking open until one
 * succeeds, a different error comes up or the bound has passed. The descriptor returned stays
 * non-blocking and is the caller's to close. The companion text function words the same bound for
 * the caller's waiting callback.
 */
#include "service/capture/fifo_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "text/shown_text.h"

namespace usbbridge::capture {

namespace {

constexpr auto RETRY = std::chrono::milliseconds(20);

std::string Seconds(std::chrono::milliseconds t) {
    const auto ms = t.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

std::string WaitingForReader(const std::string& strPath, std::chrono::milliseconds bound) {
    return "waiting at most " + Seconds(bound) + " for the FIFO's reader (start it: tshark -r " +
           wire::QuotedPath(strPath) + ")";
}

int WaitForFifoReader(const std::string& strPath, std::chrono::milliseconds bound,
                      const std::function<void()>& waiting, std::string* pError) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool bWaited = false;
    for (;;) {
        int fd;
        do {
            fd = ::open(strPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            // The check is made on the open descriptor, not the path, so the path cannot be
            // swapped in between.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) return fd;
            ::close(fd);
            if (pError) *pError = "it is not a FIFO any more";
            return -1;
        }
        // ENXIO: a FIFO that no reader has open.
        if (errno != ENXIO) {
            if (pError) *pError = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
            return -1;
        }
        // Tested after the open, so even a bound of zero gets one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (pError) *pError = "no reader opened the FIFO within " + Seconds(bound);
            return -1;
        }
        // An empty callback is allowed and skipped.
        if (!bWaited && waiting) waiting();
        bWaited = true;
        std::this_thread::sleep_for(RETRY);
    }
}

}  // namespace usbbridge::capture
