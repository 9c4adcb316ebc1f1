// usbbridged's administrative words with i2c: selectors (Server::AdminCommand, without
// the socket), against a node system of the target's own: a few adapters that come
// and go, links to them, and files of every other kind (a terminal, a FIFO, a regular
// file, another device). No node is ever opened: an "open" is an eventfd.
//
// Rules checked: every reply begins with "ok" or "error", and shows no byte raw that
// is not printable; nothing but a character device of major 89 is opened, always
// with O_NOCTTY | O_NONBLOCK | O_CLOEXEC, and a descriptor that is not the file
// checked is closed; an adapter is open for one board at most; an add from a peer
// that is neither root nor the service's user opens nothing and adds nothing; a
// board's serial is letters, digits and '-' and its path fits a device path; once
// every board is removed no descriptor is left open, and every adapter can be added
// again.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "service/boards/i2c/node.h"
#include "service/server.h"

namespace usbbridge::fuzz {
namespace {

using service::Server;
namespace i2c = service::i2c;

constexpr int ADAPTERS = 4;  // i2c-0 .. i2c-3
constexpr int REQUIRED_FLAGS = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// A file of the fake system: its stat, and the adapter it is (-1: none).
struct File {
    mode_t mode;
    dev_t rdev;
    ino_t ino;
    int adapter;
};

class Nodes final : public i2c::NodeSystem {
public:
    // The adapters present (bit n: i2c-n), their names, and whether the next open
    // lands on another file than the one checked.
    unsigned present = 0xF;
    std::string names[ADAPTERS] = {"SMBus I801 adapter at efa0", "CP2112 SMBus Bridge",
                                   "CP2112 SMBus Bridge", "i2c-tiny-usb"};
    bool bSwapNext = false;
    std::map<int, int> open;  // descriptor -> adapter
    std::uint64_t nOpens = 0;

    // The file a path names, following links; false for none.
    bool Lookup(const std::string& path, File* pFile) const {
        static const std::map<std::string, File> others = {
            {"/dev/pts/3", {S_IFCHR | 0620, makedev(136, 3), 20, -1}},
            {"/dev/null", {S_IFCHR | 0666, makedev(1, 3), 21, -1}},
            {"/dev/watchdog", {S_IFCHR | 0600, makedev(10, 130), 22, -1}},
            {"/dev/sda", {S_IFBLK | 0660, makedev(8, 0), 23, -1}},
            {"/etc/passwd", {S_IFREG | 0644, 0, 24, -1}},
            {"/tmp/fifo", {S_IFIFO | 0600, 0, 25, -1}},
            {"/tmp", {S_IFDIR | 0777, 0, 26, -1}},
            {"/run/sock", {S_IFSOCK | 0777, 0, 27, -1}},
        };
        if (const auto it = others.find(path); it != others.end()) {
            *pFile = it->second;
            return true;
        }
        int n = -1;
        for (int i = 0; i < ADAPTERS; ++i) {
            const std::string num = std::to_string(i);
            if (path == "/dev/i2c-" + num || path == "/dev/i2c/by-name/bus" + num ||
                path == "/proc/self/fd/1" + num)
                n = i;
        }
        if (n < 0 || (present & (1u << n)) == 0) return false;
        *pFile = {S_IFCHR | 0660, makedev(89, static_cast<unsigned>(n)),
                  static_cast<ino_t>(100 + n), n};
        return true;
    }

    bool ListClass(std::vector<std::string>* pEntries) override {
        pEntries->push_back(".");
        for (int i = 0; i < ADAPTERS; ++i)
            if (present & (1u << i)) pEntries->push_back("i2c-" + std::to_string(i));
        return true;
    }
    std::string ReadClassFile(const std::string& strRelative) override {
        for (int i = 0; i < ADAPTERS; ++i)
            if ((present & (1u << i)) && strRelative == "i2c-" + std::to_string(i) + "/name")
                return names[i] + "\n";
        return {};
    }
    int Stat(const std::string& strPath, struct stat* pStat) override {
        File f{};
        if (!Lookup(strPath, &f)) return ENOENT;
        *pStat = {};
        pStat->st_mode = f.mode;
        pStat->st_rdev = f.rdev;
        pStat->st_dev = 5;
        pStat->st_ino = f.ino;
        return 0;
    }
    int Open(const std::string& strPath, int flags) override {
        File f{};
        FUZZ_CHECK(Lookup(strPath, &f), "opened '%s', which is not there", strPath.c_str());
        FUZZ_CHECK(S_ISCHR(f.mode) && major(f.rdev) == 89, "opened '%s', no i2c-dev node",
                   strPath.c_str());
        FUZZ_CHECK((flags & REQUIRED_FLAGS) == REQUIRED_FLAGS && (flags & O_ACCMODE) == O_RDWR,
                   "'%s' opened with flags 0x%x", strPath.c_str(), flags);
        for (const auto& [fd, adapter] : open)
            FUZZ_CHECK(adapter != f.adapter, "i2c-%d opened twice", adapter);
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        FUZZ_CHECK(fd >= 0, "eventfd");
        ++nOpens;
        open[fd] = bSwapNext ? -1 - f.adapter : f.adapter;
        return fd;
    }
    int FileStat(int fd, struct stat* pStat) override {
        const auto it = open.find(fd);
        FUZZ_CHECK(it != open.end(), "fstat of a descriptor never opened: %d", fd);
        const int adapter = it->second < 0 ? -1 - it->second : it->second;
        *pStat = {};
        pStat->st_mode = S_IFCHR | 0660;
        pStat->st_rdev = makedev(89, static_cast<unsigned>(adapter));
        pStat->st_dev = 5;
        pStat->st_ino = static_cast<ino_t>(it->second < 0 ? 999 : 100 + adapter);
        return 0;
    }
    int Functions(int fd, unsigned long* pFuncs) override {
        FUZZ_CHECK(open.count(fd) == 1, "I2C_FUNCS on descriptor %d never opened", fd);
        FUZZ_CHECK(open[fd] >= 0, "I2C_FUNCS on a descriptor that is not the file checked");
        *pFuncs = open[fd] == 3 ? 0x08000000 /* SMBus only */ : 0x00000001 /* I2C */;
        return 0;
    }
    void Close(int fd) override {
        FUZZ_CHECK(open.erase(fd) == 1, "closed descriptor %d never opened", fd);
        ::close(fd);
    }
};

Nodes g_nodes;

std::string Selector(FuzzInput& in) {
    static const char* const kSelectors[] = {"/dev/i2c-0",
                                             "/dev/i2c-1",
                                             "/dev/i2c-2",
                                             "i2c-1",
                                             "i2c-3",
                                             "i2c-9",
                                             "/dev/i2c/by-name/bus1",
                                             "/proc/self/fd/12",
                                             "CP2112*",
                                             "CP2112 SMBus ?ridge",
                                             "SMBus*",
                                             "*",
                                             "nothing*",
                                             "i2c-tiny*",
                                             "/dev/pts/3",
                                             "/dev/null",
                                             "/dev/watchdog",
                                             "/dev/sda",
                                             "/etc/passwd",
                                             "/tmp/fifo",
                                             "/tmp",
                                             "/run/sock",
                                             "",
                                             "/dev/i2c-0 ",
                                             "[CS]*",
                                             "i2c-",
                                             "i2c-00",
                                             "/dev/i2c-7"};
    if (in.Below(8) == 0) {
        const auto bytes = in.Block();
        return std::string(bytes.begin(), bytes.end());
    }
    return kSelectors[in.Below(sizeof kSelectors / sizeof kSelectors[0])];
}

// Every I2C board's serial and path are fit for a device path; an adapter is held
// by one board at most (also checked at each open).
void CheckBoards(Server& server) {
    for (const auto& b : server.Boards()) {
        FUZZ_CHECK(b.strPath.size() <= 100, "path '%s' longer than a device path",
                   b.strPath.c_str());
        for (const char c : b.strSerial)
            FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-',
                       "serial '%s'", b.strSerial.c_str());
    }
    std::set<int> adapters;
    for (const auto& [fd, adapter] : g_nodes.open)
        FUZZ_CHECK(adapters.insert(adapter).second, "i2c-%d open twice", adapter);
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    static Server* pServer = [] {
        i2c::SetNodeSystem(&g_nodes);
        usbbridge::service::ServerOptions options;
        options.strPrefix = "@ubfuzz-admin-i2c-" + std::to_string(getpid());
        std::string error;
        Server* p = Server::Start(options, &error).release();
        FUZZ_CHECK(p != nullptr, "the service does not start: %s", error.c_str());
        return p;
    }();
    FuzzInput in(pData, nSize);
    g_nodes.present = 0xF;
    for (int nLine = 0; !in.Empty() && nLine < 24; ++nLine) {
        std::string line;
        bool bPrivileged = true;
        switch (in.Below(8)) {
            case 0:
                g_nodes.present = in.Byte() & 0xF;  // adapters come and go
                continue;
            case 1:
                g_nodes.bSwapNext = in.Bool();  // the next open finds another file
                continue;
            case 2:
                line = in.Bool() ? "list" : "status";
                break;
            case 3: {
                const auto boards = pServer->Boards();
                line =
                    "remove " +
                    (boards.empty() || in.Bool()
                         ? std::to_string(in.Below(4))
                         : boards[in.Below(static_cast<std::uint32_t>(boards.size()))].strSerial);
                break;
            }
            case 4: {
                const auto bytes = in.Block();
                line.assign(bytes.begin(), bytes.end());
                break;
            }
            default:
                line = "add i2c:" + Selector(in);
                bPrivileged = in.Below(4) != 0;
                break;
        }
        const std::size_t nBoards = pServer->Boards().size();
        const std::uint64_t nOpens = g_nodes.nOpens;
        const std::string reply = pServer->AdminCommand(line, bPrivileged);
        g_nodes.bSwapNext = false;
        FUZZ_CHECK(reply.rfind("ok", 0) == 0 || reply.rfind("error", 0) == 0, "'%s' -> '%s'",
                   line.c_str(), reply.c_str());
        if (reply.rfind("error", 0) == 0)
            FUZZ_CHECK(UnsafeByteIn(reply) < 0, "a raw byte 0x%02x in '%s'", UnsafeByteIn(reply),
                       reply.c_str());
        if (!bPrivileged && line.rfind("add i2c:", 0) == 0) {
            FUZZ_CHECK(reply.rfind("error", 0) == 0, "'%s' from a group member -> '%s'",
                       line.c_str(), reply.c_str());
            FUZZ_CHECK(g_nodes.nOpens == nOpens && pServer->Boards().size() == nBoards,
                       "'%s' from a group member opened or added", line.c_str());
        }
        CheckBoards(*pServer);
    }
    // Each input ends with no board and nothing open; every adapter is free again.
    for (const auto& b : pServer->Boards()) pServer->AdminCommand("remove " + b.strSerial);
    FUZZ_CHECK(g_nodes.open.empty(), "%zu descriptors left open", g_nodes.open.size());
    g_nodes.present = 0xF;
    g_nodes.bSwapNext = false;
    for (int i = 0; i < 3; ++i) {
        const std::string reply = pServer->AdminCommand("add i2c:/dev/i2c-" + std::to_string(i));
        FUZZ_CHECK(reply.rfind("ok", 0) == 0, "i2c-%d not free again: '%s'", i, reply.c_str());
    }
    for (const auto& b : pServer->Boards()) pServer->AdminCommand("remove " + b.strSerial);
    FUZZ_CHECK(g_nodes.open.empty(), "%zu descriptors left open", g_nodes.open.size());
    return 0;
}
