/*
 * Turns a board's selector into an adapter node that has been checked and opened, asking the
 * system only through the replaceable object behind Nodes(). FindAdapter resolves a selector to an
 * AdapterInfo, CheckNode looks at the node without opening it and yields its NodeId, and OpenNode
 * needs that NodeId to prove that it opened the same file. AdapterKey and BoardSerial derive a
 * board's claim key and its serial from these results, while Claims keeps, under its own mutex,
 * which owner holds which key. Failures come back as return values with a message for the caller.
 */
#include "service/boards/i2c/node.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/number.h"
#include "text/shown_text.h"

namespace usbbridge::service::i2c {

namespace {

constexpr char SYSFS_CLASS[] = "/sys/class/i2c-dev";
// The longest serial: with the longest prefix and "/board/" a board path stays
// within the 100 characters of a device path.
constexpr std::size_t MAX_SERIAL_TEXT = 20;

// Each call hands its errno back as the return value, so callers need not read errno after other
// calls may have changed it.
class SystemNodes final : public NodeSystem {
public:
    bool ListClass(std::vector<std::string>* pEntries) override {
        // Names are appended as readdir gives them, "." and ".." included; ListAdapters drops what
        // is no adapter.
        DIR* dir = ::opendir(SYSFS_CLASS);
        if (dir == nullptr) return false;
        while (const dirent* e = ::readdir(dir)) pEntries->push_back(e->d_name);
        ::closedir(dir);
        return true;
    }
    std::string ReadClassFile(const std::string& strRelative) override {
        const int fd = ::open((std::string(SYSFS_CLASS) + "/" + strRelative).c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return {};
        char buffer[4096];
        // One read only: longer content is cut at 4096 bytes, and a failed read looks the same as
        // an empty or missing file.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    int Stat(const std::string& strPath, struct stat* pStat) override {
        return ::stat(strPath.c_str(), pStat) == 0 ? 0 : errno;
    }
    int Open(const std::string& strPath, int flags) override {
        const int fd = ::open(strPath.c_str(), flags);
        // A negative errno keeps the failure apart from every valid descriptor, 0 included.
        return fd >= 0 ? fd : -errno;
    }
    int FileStat(int fd, struct stat* pStat) override {
        return ::fstat(fd, pStat) == 0 ? 0 : errno;
    }
    int Functions(int fd, unsigned long* pFuncs) override {
        return ::ioctl(fd, I2C_FUNCS, pFuncs) == 0 ? 0 : errno;
    }
    void Close(int fd) override { ::close(fd); }
};

SystemNodes g_systemNodes;
NodeSystem* g_pNodes = &g_systemNodes;

// The first line of a class file, without its line end and trailing blanks.
std::string ReadLine(const std::string& strRelative) {
    std::string line = Nodes().ReadClassFile(strRelative);
    // Without a line end, find gives npos and substr keeps the whole text.
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string BaseName(const std::string& s) { return s.substr(s.rfind('/') + 1); }

// The i2c-dev class entry of a node: i2c-N by the node's device number, so that a
// link to the node finds its adapter too; by its file name otherwise.
std::string ClassEntry(const std::string& strNode, int* pNumber) {
    // A link /dev/sensors to device 89:3 gives "i2c-3" and number 3. If the stat fails or finds
    // another kind of file, the entry is "sensors" and the number -1.
    struct stat st {};
    if (Nodes().Stat(strNode, &st) == 0 && S_ISCHR(st.st_mode) &&
        major(st.st_rdev) == I2C_DEV_MAJOR) {
        *pNumber = static_cast<int>(minor(st.st_rdev));
        return "i2c-" + std::to_string(*pNumber);
    }
    *pNumber = -1;
    return BaseName(strNode);
}

// The adapters sysfs lists: i2c-N entries with their names.
std::vector<AdapterInfo> ListAdapters() {
    std::vector<AdapterInfo> adapters;
    std::vector<std::string> entries;
    // The result can be ignored: a missing class directory leaves entries empty, which reads as no
    // adapters.
    Nodes().ListClass(&entries);
    for (const std::string& entry : entries) {
        if (entry.rfind("i2c-", 0) != 0) continue;
        // The number stays -1 here; FindAdapter fills it in for the one adapter it picks.
        adapters.push_back({"/dev/" + entry, ReadLine(entry + "/name"), -1});
    }
    return adapters;
}

// What a file is, for a refusal: "a regular file", "a character device 1:3".
std::string FileKind(const struct stat& st) {
    const std::string numbers =
        " " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    if (S_ISCHR(st.st_mode)) return "a character device" + numbers;
    if (S_ISBLK(st.st_mode)) return "a block device" + numbers;
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "no device";
}

bool IsI2cDevNode(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == I2C_DEV_MAJOR;
}

// Letters and digits of text, every other run as one '-', at most MAX_SERIAL_TEXT of
// them, cut after a whole word where one ends within.
std::string SerialText(const std::string& text) {
    // "bcm2835 (i2c@7e804000)" first becomes "bcm2835-i2c-7e804000-", 21 characters. The one
    // dropped is a '-', so all 20 before it stay. Had the last word been one letter longer, the
    // result would be "bcm2835-i2c".
    std::string s;
    for (const char c : text) {
        const bool bKept =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (bKept)
            s += c;
        else if (!s.empty() && s.back() != '-')
            s += '-';
    }
    if (s.size() > MAX_SERIAL_TEXT) {
        // The character at this index is the first one dropped; if it is no '-', the cut splits a
        // word, which then goes as a whole. A single word longer than the limit has no dash to go
        // back to and is simply cut.
        const bool bWordCut = s[MAX_SERIAL_TEXT] != '-';
        s.resize(MAX_SERIAL_TEXT);
        const auto dash = s.rfind('-');
        if (bWordCut && dash != std::string::npos) s.resize(dash);
    }
    while (!s.empty() && s.back() == '-') s.pop_back();
    return s;
}

}  // namespace

NodeSystem& Nodes() { return *g_pNodes; }

void SetNodeSystem(NodeSystem* pSystem) {
    // The pointer is borrowed, so pSystem must outlive its use, and it is swapped without a lock.
    g_pNodes = pSystem != nullptr ? pSystem : &g_systemNodes;
}

bool FindAdapter(const std::string& strSelector, AdapterInfo* pInfo, std::string* pError,
                 bool* pbNone) {
    // Cleared first, so that true means only "no match yet", which a caller may wait out, and not
    // an empty selector or an ambiguous pattern.
    if (pbNone != nullptr) *pbNone = false;
    if (strSelector.empty()) {
        *pError = "i2c: needs a device node (i2c:/dev/i2c-1) or an adapter name pattern";
        return false;
    }
    // A path succeeds even when nothing exists there, with number -1. The node is kept as named,
    // not as the link's target, so a later open follows the link anew.
    if (strSelector[0] == '/') {
        pInfo->strNode = strSelector;
        pInfo->strName = ReadLine(ClassEntry(strSelector, &pInfo->nNumber) + "/name");
        return true;
    }
    std::vector<AdapterInfo> matches;
    // The pattern must cover the whole name: "bcm2835" does not match "bcm2835 (i2c@7e804000)",
    // but "bcm2835*" does.
    for (const AdapterInfo& a : ListAdapters())
        if (::fnmatch(strSelector.c_str(), a.strName.c_str(), 0) == 0) matches.push_back(a);
    if (matches.size() == 1) {
        *pInfo = matches[0];
        // Called only for the number it stores; the entry name is already known.
        ClassEntry(pInfo->strNode, &pInfo->nNumber);
        return true;
    }
    if (matches.empty()) {
        if (pbNone != nullptr) *pbNone = true;
        *pError = "no I2C adapter's name matches \"" + wire::ShownText(strSelector) +
                  "\" (i2cdetect -l lists them)";
    } else {
        *pError = "the name pattern \"" + wire::ShownText(strSelector) +
                  "\" matches more than one I2C adapter:";
        for (const AdapterInfo& a : matches)
            *pError += " " + a.strNode + " (" + wire::ShownText(a.strName, wire::kWholeText) + ")";
    }
    return false;
}

std::uint32_t AdapterClockHz(const std::string& strNode) {
    int nNumber = -1;
    const std::string base = ClassEntry(strNode, &nNumber) + "/device/";
    // The device tree's clock-frequency: one big-endian 32-bit cell.
    const std::string cell = Nodes().ReadClassFile(base + "of_node/clock-frequency");
    if (cell.size() >= 4) {
        const auto byte = [&](std::size_t i) {
            // Through unsigned char, since a signed char of 0x86 would widen to 0xFFFFFF86 and
            // spoil the upper bytes. The bytes 00 01 86 A0 give 100000 Hz.
            return std::uint32_t{static_cast<unsigned char>(cell[i])};
        };
        return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    }
    const std::string text = ReadLine(base + "bus_clock_hz");
    // By the rule of every number from outside: anything but a clock in range is none.
    const number::Parsed parsed = number::Parse(text.data(), text.size(), 0, 0xFFFFFFFF);
    return parsed.result == number::ParseResult::Ok ? static_cast<std::uint32_t>(parsed.value) : 0;
}

bool CheckNode(const std::string& strNode, NodeId* pId, std::string* pError) {
    const std::string shown = wire::ShownPath(strNode);
    struct stat st {};
    // Stat follows links, so the checks and the identity stored in pId are those of the target;
    // pId is written only on success.
    if (const int err = Nodes().Stat(strNode, &st); err != 0) {
        *pError = "cannot open " + shown + ": " + std::strerror(err);
        if (err == ENOENT)
            *pError +=
                "; the kernel module i2c-dev makes the /dev/i2c-N nodes (modprobe i2c-dev; to "
                "load it at every boot, a line i2c-dev in a file of /etc/modules-load.d/)";
        return false;
    }
    if (!IsI2cDevNode(st)) {
        *pError = shown + " is not an I2C adapter: " + FileKind(st) +
                  ", where an i2c-dev node is a character device of major " +
                  std::to_string(I2C_DEV_MAJOR) + "; not opened";
        return false;
    }
    *pId = {st.st_rdev, st.st_dev, st.st_ino};
    return true;
}

int OpenNode(const std::string& strNode, const NodeId& id, std::string* pError) {
    const int fd = Nodes().Open(strNode, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *pError = std::strerror(-fd);
        if (-fd == EACCES || -fd == EPERM)
            *pError += "; the i2c group may use it (add the service's user to the group i2c)";
        return -1;
    }
    // The file opened must be the one checked: a link changed in between, or a node
    // made anew, is refused. The same file is the same device, whatever its number.
    struct stat st {};
    const int err = Nodes().FileStat(fd, &st);
    if (err != 0 || !S_ISCHR(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino) {
        // The descriptor is closed on refusal; on success the caller owns it. The message uses the
        // saved err, which Close cannot change.
        Nodes().Close(fd);
        *pError = err != 0 ? std::string("fstat: ") + std::strerror(err)
                           : "it changed while it was opened; not served";
        return -1;
    }
    return fd;
}

std::string AdapterKey(const NodeId& id) {
    // Built from the device number and not the path, so two links to one adapter give the same key
    // and collide in Claims.
    return "adapter " + std::to_string(major(id.rdev)) + ":" + std::to_string(minor(id.rdev));
}

std::string BoardSerial(const std::string& strSelector, const AdapterInfo& info) {
    // A pattern's serial ignores info, so it is the same before and after an adapter matches:
    // "bcm2835*" gives "I2C-bcm2835", and "*", with nothing left to keep, gives "I2C".
    if (strSelector.empty() || strSelector[0] != '/') {
        const std::string text = SerialText(strSelector);
        return text.empty() ? "I2C" : "I2C-" + text;
    }
    if (info.nNumber < 0) return "I2C-" + SerialText(BaseName(strSelector));
    const std::string name = SerialText(info.strName);
    // Number 1 with the name "bcm2835 (i2c@7e804000)" gives "I2C1-bcm2835-i2c-7e804000".
    return "I2C" + std::to_string(info.nNumber) + (name.empty() ? "" : "-" + name);
}

bool Claims::Claim(const std::string& strKey, const std::string& strOwner, std::string* pHolder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace leaves an existing entry as it is, so a holder is never displaced. Claiming again as
    // the same owner succeeds but is not counted: one Release frees the key.
    const auto [it, bTaken] = m_holders.emplace(strKey, strOwner);
    if (bTaken || it->second == strOwner) return true;
    *pHolder = it->second;
    return false;
}

void Claims::Release(const std::string& strKey, const std::string& strOwner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_holders.find(strKey);
    // The owner is compared so that a board whose claim was refused cannot free the key of the one
    // that holds it.
    if (it != m_holders.end() && it->second == strOwner) m_holders.erase(it);
}

}  // namespace usbbridge::service::i2c
