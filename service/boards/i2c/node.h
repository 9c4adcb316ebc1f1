// Kernel I2C adapters as i2c-dev shows them: finding one by its node or by the name
// sysfs gives it (/sys/class/i2c-dev/i2c-N/name), checking that a node is one before
// it is opened, opening it, and which board holds which adapter.
#ifndef USBBRIDGE_SERVICE_I2C_NODE_H
#define USBBRIDGE_SERVICE_I2C_NODE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace usbbridge::service::i2c {

// The character-device major of i2c-dev's nodes (Documentation/admin-guide/devices.txt).
inline constexpr unsigned I2C_DEV_MAJOR = 89;

// An adapter as the board list names it: a device node ("/dev/i2c-1", or a link to
// one) or a shell pattern for its sysfs name (/sys/class/i2c-dev/i2c-N/name).
struct AdapterInfo {
    std::string strNode;  // the node as named (/dev/i2c-N, a udev link); empty: none yet
    std::string strName;  // its sysfs name; empty when sysfs has none
    int nNumber = -1;     // N of i2c-N, from the node's minor; -1 when unknown
};

// What finding, checking and opening adapters asks of the system. The service uses
// the system's own; a fuzz target or a test puts its own in place (SetNodeSystem), so
// that no node is ever opened.
class NodeSystem {
public:
    virtual ~NodeSystem() = default;
    // The entries of /sys/class/i2c-dev ("i2c-1", ...); false when there is no such
    // directory (the i2c-dev module is not loaded).
    virtual bool ListClass(std::vector<std::string>* pEntries) = 0;
    // A file below /sys/class/i2c-dev/ ("i2c-1/name"), at most 4 KiB of it; empty
    // when there is none.
    virtual std::string ReadClassFile(const std::string& strRelative) = 0;
    // stat(2), following links: 0 or the errno.
    virtual int Stat(const std::string& strPath, struct stat* pStat) = 0;
    // open(2) with these flags: a descriptor, or -errno.
    virtual int Open(const std::string& strPath, int flags) = 0;
    // fstat(2): 0 or the errno.
    virtual int FileStat(int fd, struct stat* pStat) = 0;
    // The I2C_FUNCS bits of an open node: 0 or the errno.
    virtual int Functions(int fd, unsigned long* pFuncs) = 0;
    virtual void Close(int fd) = 0;
};

// The node system in use: the system's own unless one was set.
NodeSystem& Nodes();
// Puts pSystem in place for every later call (null: the system's own again). Set
// before any board exists.
void SetNodeSystem(NodeSystem* pSystem);

// The adapter that a selector names. A pattern must match exactly one adapter: when
// it matches none, *pbNone (when given) is set. A node is not checked here (see
// CheckNode); its number and name are filled in when it is an i2c-dev node. False
// with a message naming what was looked for.
bool FindAdapter(const std::string& strSelector, AdapterInfo* pInfo, std::string* pError,
                 bool* pbNone = nullptr);

// The bus clock sysfs or the device tree gives for a node's adapter, in Hz; 0 when
// nothing tells.
std::uint32_t AdapterClockHz(const std::string& strNode);

// Which file a node is: its device number and the file's own identity.
struct NodeId {
    dev_t rdev = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Checks, without opening it, that strNode (through any links) is a character device
// of i2c-dev's major: opening another device may act on its own (a terminal becomes
// the service's, a watchdog starts, a tape rewinds). False with words: a missing
// node names the module that makes them.
bool CheckNode(const std::string& strNode, NodeId* pId, std::string* pError);

// Opens a checked node for transfers: read-write, never as the controlling terminal,
// never waiting, not inherited; then holds the descriptor against the file checked.
// The descriptor, or -1 with words.
int OpenNode(const std::string& strNode, const NodeId& id, std::string* pError);

// "adapter 89:1": the key under which a board holds the adapter of a node.
std::string AdapterKey(const NodeId& id);

// The serial of an I2C board, stable for the same adapter from run to run: "I2C1-NAME"
// for a node (its number and sysfs name), "I2C-PATTERN" for a name pattern, each
// letters, digits and '-' only, short enough for a board path.
std::string BoardSerial(const std::string& strSelector, const AdapterInfo& info);

// Which board holds which adapter and which selector, so that one adapter is never
// served as two boards: a board holds its selector while it exists, and its adapter
// while it has it open. Thread-safe.
class Claims {
public:
    // Takes strKey for strOwner; false, with the owner that holds it, when another
    // one does.
    bool Claim(const std::string& strKey, const std::string& strOwner, std::string* pHolder);
    // Gives strKey up, when strOwner holds it.
    void Release(const std::string& strKey, const std::string& strOwner);

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_holders;
};

}  // namespace usbbridge::service::i2c

#endif
