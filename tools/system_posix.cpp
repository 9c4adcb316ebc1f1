// The tool's system seam on Linux.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "system.h"

namespace usbbridge::tool {

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::FILE* OpenFile(const std::string& path, const char* pszMode) {
    return std::fopen(path.c_str(), pszMode);
}

bool CanAppendTo(const std::string& path, std::string* pError) {
    // The library's own rule for the log: the name itself is never followed as a
    // symbolic link, and only a regular file or a FIFO (with a reader) is written.
    const int fd =
        open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP)
            *pError =
                "it is a symbolic link, and the log is never written through one "
                "(name the file itself)";
        else if (err == ENXIO)
            *pError = "it is a FIFO with no reader";
        else
            *pError = std::strerror(err);
        return false;
    }
    struct stat st {};
    const bool bOk = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode));
    close(fd);
    if (!bOk)
        *pError = "it is not a regular file or a FIFO, and the log is written to no other kind";
    return bOk;
}

std::string BoardPath(std::int32_t nHandle) {
    // A board handle is the connected socket of the board's path.
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (nHandle < 0 || getpeername(nHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
        return "?";
    }
    const std::size_t nPath = length - offsetof(sockaddr_un, sun_path);
    if (address.sun_path[0] == '\0') {
        return "@" + std::string(address.sun_path + 1, nPath - 1);
    }
    return std::string(address.sun_path, strnlen(address.sun_path, nPath));
}

}  // namespace usbbridge::tool
