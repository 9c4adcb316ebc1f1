// The tool's system seam on Linux.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "system.h"

#include "service/admin_client.h"
#include "service/capture/fifo_wait.h"

namespace usbbridge::tool {

// The arguments arrive as the user's bytes, UTF-8 in any usual locale.
std::vector<std::string> StartUp(int argc, char** argv) {
    // With argc 0 the range starts at argv itself and is empty, instead of starting one past its
    // end.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int StderrColumns() {
    winsize size{};
    // The request fails when stderr is no terminal; a terminal that does not know its size reports
    // 0 columns, so both cases reach the caller as 0.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void SleepMilliseconds(int nMilliseconds) {
    // 1500 ms becomes 1 s and 500000000 ns; the split keeps the nanoseconds below one second, as
    // nanosleep requires.
    timespec wait{nMilliseconds / 1000, (nMilliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the time still left in wait, so a signal neither shortens
    // nor restarts the pause. Any other error ends the loop.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

std::FILE* OpenFile(const std::string& path, const char* pszMode) {
    return std::fopen(path.c_str(), pszMode);
}

bool IdentityOf(std::FILE* pFile, FileId* pId) {
    struct stat st {};
    if (fstat(fileno(pFile), &st) != 0) return false;
    *pId = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

bool IdentityOf(const std::string& path, FileId* pId) {
    struct stat st {};
    // stat follows symbolic links, so a name that leads to the open file through a link gives the
    // same identity as its stream.
    if (stat(path.c_str(), &st) != 0) return false;
    *pId = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t FileSize(std::FILE* pFile) {
    struct stat st {};
    // st_size counts the readable bytes only for a regular file, so a pipe or a terminal gives -1.
    if (fstat(fileno(pFile), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

bool SeekTo(std::FILE* pFile, std::uint64_t nOffset) {
    return fseeko(pFile, static_cast<off_t>(nOffset), SEEK_SET) == 0;
}

bool CanAppendTo(const std::string& path, std::string* pError) {
    // The library's own rule for the log: the name itself is never followed as a
    // symbolic link, and only a regular file or a FIFO (with a reader) is written.
    const int fd =
        open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666);
    // O_NONBLOCK makes a FIFO without a reader fail here with ENXIO instead of waiting for one,
    // and O_NOFOLLOW turns a link in the last path component into ELOOP.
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
    // Checks the opened descriptor, not the name again, so the answer is about the very file that
    // was opened.
    const bool bOk = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode));
    close(fd);
    if (!bOk)
        *pError = "it is not a regular file or a FIFO, and the log is written to no other kind";
    return bOk;
}

OutputFile::~OutputFile() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
    if (!m_temp.empty()) unlink(m_temp.c_str());
}

bool OutputFile::Open(const std::string& path, const FileId* pNotThis,
                      const std::function<void(const std::string&)>& waiting, std::string* pError) {
    struct stat st {};
    const bool bExists = lstat(path.c_str(), &st) == 0;
    if (!bExists && errno != ENOENT) {
        *pError = std::strerror(errno);
        return false;
    }
    if (bExists && S_ISLNK(st.st_mode)) {
        *pError =
            "it is a symbolic link, and it is never written through one (name the file "
            "itself)";
        return false;
    }
    if (bExists && S_ISDIR(st.st_mode)) {
        *pError = std::strerror(EISDIR);
        return false;
    }
    if (bExists && !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        *pError = "it is not a regular file or a FIFO";
        return false;
    }
    if (bExists && pNotThis != nullptr &&
        FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} ==
            *pNotThis) {
        *pError = "it is the file being read";
        return false;
    }
    int fd = -1;
    std::string temp;
    if (bExists && S_ISFIFO(st.st_mode)) {
        fd = capture::WaitForFifoReader(
            path, capture::FIFO_READER_WAIT,
            [&] { waiting(capture::WaitingForReader(path, capture::FIFO_READER_WAIT)); }, pError);
        if (fd < 0) return false;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else {
        // A name of its own beside the file, created new: nobody else's file is written.
        const std::size_t nSlash = path.rfind('/');
        const std::string folder = nSlash == std::string::npos ? "" : path.substr(0, nSlash + 1);
        const std::string base = nSlash == std::string::npos ? path : path.substr(nSlash + 1);
        for (unsigned n = 0; fd < 0 && n < 100; ++n) {
            temp = folder + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(n) +
                   ".tmp";
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                      0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        // The file that is replaced keeps its permissions.
        if (fd >= 0 && bExists) (void)fchmod(fd, st.st_mode & 07777);
    }
    if (fd < 0) {
        *pError = std::strerror(errno);
        return false;
    }
    m_pFile = fdopen(fd, "wb");
    if (m_pFile == nullptr) {
        *pError = std::strerror(errno);
        close(fd);
        if (!temp.empty()) unlink(temp.c_str());
        return false;
    }
    m_path = path;
    m_temp = std::move(temp);
    return true;
}

bool OutputFile::Commit(std::string* pError) {
    if (m_pFile == nullptr) return false;
    bool bOk = std::fflush(m_pFile) == 0 && (m_temp.empty() || fsync(fileno(m_pFile)) == 0);
    int err = errno;
    if (std::fclose(m_pFile) != 0 && bOk) {
        bOk = false;
        err = errno;
    }
    m_pFile = nullptr;
    if (bOk && !m_temp.empty() && rename(m_temp.c_str(), m_path.c_str()) != 0) {
        bOk = false;
        err = errno;
    }
    if (!bOk) {
        *pError = std::strerror(err);
        return false;
    }
    m_temp.clear();
    return true;
}

std::string LibraryFileName(const std::string& path) { return path; }

bool BoardConnectionShut(std::int32_t nHandle) {
    // A board handle is the connected socket: shut both ways, it polls as hung up.
    if (nHandle < 0) return false;
    pollfd p{nHandle, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

std::string BoardPath(std::int32_t nHandle) {
    // A board handle is the connected socket of the board's path.
    sockaddr_un address{};
    socklen_t length = sizeof address;
    // An unnamed peer returns no bytes past the family field. Rejecting that length keeps nPath at
    // 1 or more, so nPath - 1 below cannot wrap.
    if (nHandle < 0 || getpeername(nHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
        return "?";
    }
    const std::size_t nPath = length - offsetof(sockaddr_un, sun_path);
    // A leading NUL marks an abstract address, whose name is delimited by length, not by a
    // terminator: NUL, 'a', 'b' has nPath 3 and gives "@ab".
    if (address.sun_path[0] == '\0') {
        return "@" + std::string(address.sun_path + 1, nPath - 1);
    }
    // The returned length may include the terminator, so the text stops at the first NUL or at
    // nPath.
    return std::string(address.sun_path, strnlen(address.sun_path, nPath));
}

bool BoardAdapter(const std::string& path, std::string* pNode, std::string* pName) {
    // The service that serves path describes its boards at its administrative address;
    // it is asked once per run and prefix, however many of its boards are shown.
    const auto slash = path.find("/board/");
    if (slash == std::string::npos) return false;
    struct Listing {
        bool bListed = false;
        std::vector<service::AdminClient::Board> boards;
    };
    static std::map<std::string, Listing> listings;
    const std::string prefix = path.substr(0, slash);
    Listing& listing = listings[prefix];
    if (!listing.bListed) {
        listing.bListed = true;
        if (!service::AdminClient(service::AdminClient::AddressFor(prefix)).List(&listing.boards))
            listing.boards.clear();
    }
    for (const auto& b : listing.boards) {
        if (b.strPath != path || b.strDevices.rfind("i2c:", 0) != 0) continue;
        const auto node = b.strDevices.find(" node=");
        const auto name = b.strDevices.find(" name=");
        if (node == std::string::npos) return false;
        *pNode = b.strDevices.substr(node + 6, b.strDevices.find(' ', node + 6) - node - 6);
        *pName = name == std::string::npos ? "" : b.strDevices.substr(name + 6);
        return true;
    }
    return false;
}

}  // namespace usbbridge::tool
