// The log file: opened afresh for each record and held with an exclusive flock while
// it is open, so that a second opener (another process logging to the same file)
// fails and skips its record instead of mixing text into it. The descriptor travels
// in the handle itself, plus one so that descriptor 0 is not the null handle.
//
// The name's last component is never followed as a symbolic link, and only a regular
// file or a FIFO is written: a link planted in the log's folder by another user must
// not make a host (perhaps running as root) append to or create the file it names.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "device/linux/linux_platform.h"

namespace usbbridge::linux_platform {

namespace {

LogFileHandle HandleOf(int fd) {
    return reinterpret_cast<LogFileHandle>(static_cast<std::intptr_t>(fd) + 1);
}

int FdOf(LogFileHandle hFile) {
    const std::intptr_t n = reinterpret_cast<std::intptr_t>(hFile) - 1;
    return n >= 0 && n <= INT_MAX ? static_cast<int>(n) : -1;
}

}  // namespace

LogFileHandle LinuxPlatform::OpenLogFile(const char* pszPath) {
    if (pszPath == nullptr || pszPath[0] == '\0') return nullptr;
    // Created with 0666 less the umask; never truncated. O_NONBLOCK keeps the open of
    // a FIFO that has no reader from blocking the transfer; a regular file ignores it.
    int fd;
    do {
        fd = open(pszPath, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
                  0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        close(fd);
        return nullptr;
    }
    int n;
    do {
        n = flock(fd, LOCK_EX | LOCK_NB);
    } while (n != 0 && errno == EINTR);
    if (n != 0) {
        close(fd);
        return nullptr;
    }
    return HandleOf(fd);
}

// The offset of the end is the file's length: one lseek, no fstat. A FIFO cannot
// seek (ESPIPE) and is written where it stands, as a stream.
bool LinuxPlatform::SeekLogFileEnd(LogFileHandle hFile, std::uint64_t* pnLength) {
    const int fd = FdOf(hFile);
    if (fd < 0 || pnLength == nullptr) return false;
    const off_t nEnd = lseek(fd, 0, SEEK_END);
    if (nEnd >= 0) {
        *pnLength = static_cast<std::uint64_t>(nEnd);
        return true;
    }
    if (errno != ESPIPE) return false;
    *pnLength = LOG_STREAM_LENGTH;
    return true;
}

bool LinuxPlatform::WriteLogFile(LogFileHandle hFile, const void* pData, std::size_t nLength) {
    const int fd = FdOf(hFile);
    if (fd < 0 || (nLength != 0 && pData == nullptr)) return false;
    const auto* p = static_cast<const char*>(pData);
    while (nLength != 0) {
        const ssize_t n = write(fd, p, nLength);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a full disk, or a FIFO that stopped taking bytes
        p += n;
        nLength -= static_cast<std::size_t>(n);
    }
    return true;
}

bool LinuxPlatform::OverwriteLogFileEnd(LogFileHandle hFile, const void* pData,
                                        std::size_t nLength) {
    const int fd = FdOf(hFile);
    if (fd < 0 || nLength == 0 || pData == nullptr) return false;
    // A FIFO cannot seek (ESPIPE): what it took is gone already.
    if (lseek(fd, -static_cast<off_t>(nLength), SEEK_END) < 0) return false;
    return WriteLogFile(hFile, pData, nLength);
}

bool LinuxPlatform::CloseLogFile(LogFileHandle hFile) {
    const int fd = FdOf(hFile);
    if (fd < 0) return false;
    // Closing releases the lock. After EINTR the descriptor is closed all the same.
    return close(fd) == 0 || errno == EINTR;
}

}  // namespace usbbridge::linux_platform
