// An emulated kernel I2C adapter for tests: a umockdev testbed with an i2c-dev node
// (/dev/i2c-N, a sysfs name) whose ioctls (I2C_FUNCS, I2C_SLAVE, I2C_RDWR, I2C_SMBUS)
// are answered by the simulator's own target devices (sim/targets.h): programs run
// with LD_PRELOAD=libumockdev-preload.so.0 (see PreloadEnvironment) reach it through
// the kernel's ABI as they would a real adapter.
#ifndef USBBRIDGE_TESTS_E2E_I2C_EMULATED_ADAPTER_H
#define USBBRIDGE_TESTS_E2E_I2C_EMULATED_ADAPTER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/firmware/firmware.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbbridge::test {

class EmulatedAdapter {
public:
    // An adapter not yet added (Add). All adapters of a process share one testbed,
    // made with the first: umockdev keeps its environment for the process's life.
    EmulatedAdapter();
    ~EmulatedAdapter();
    EmulatedAdapter(const EmulatedAdapter&) = delete;
    EmulatedAdapter& operator=(const EmulatedAdapter&) = delete;

    // Adds /dev/i2c-<number> named name, with the devices of a device list
    // ("24c02:0x50,regs:0x20", service/firmware/firmware.h) and these I2C_FUNCS bits (0: plain I2C
    // and SMBus emulation). Replaces the adapter's earlier devices. False on failure.
    bool Add(int number, const std::string& name, const std::string& devices,
             unsigned long funcs = 0);
    // The adapter goes: its node and sysfs entry disappear, ioctls on open files fail
    // with ENODEV. The devices keep their memory for a later Add with devices "" (at
    // another number: umockdev makes a node only once).
    void Remove();
    // The adapter is unplugged (every ioctl fails with ENODEV, opening it works but
    // I2C_FUNCS fails), or plugged in again at the same node.
    void Unplug(bool bUnplugged) { m_bRemoved = bUnplugged; }
    // The adapter is unplugged and plugged in again at the same number, as a USB
    // adapter that the kernel numbers alike: while it is away its nodes and its sysfs
    // entry are gone (open fails with ENOENT, no name matches it); files opened before
    // Vanish fail every ioctl with ENODEV, after ComeBack too. The devices keep their
    // memory. False when the adapter is not added, or already away (Vanish) or there.
    bool Vanish();
    bool ComeBack();
    // A second node for the same adapter (path under /dev, e.g. "/dev/i2c-eeprom"),
    // with the adapter's device number (89:N), as a udev rule's symlink gives it; it
    // goes with Vanish and Remove. False on failure.
    bool AddNode(const std::string& strPath);
    // Every transfer fails with this errno until 0 is set again (ETIMEDOUT, EAGAIN, EIO).
    void FailWith(int err) { m_failErrno = err; }

    std::string Node() const { return "/dev/i2c-" + std::to_string(m_number); }
    // A device's memory (the ISP target's image), or empty.
    std::vector<std::uint8_t> Peek(std::uint8_t address, std::uint32_t offset, std::uint32_t n);
    void Poke(std::uint8_t address, std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
    // I2C_RDWR ioctls served so far.
    std::uint32_t Transfers() const { return m_transfers; }

    // One message of a transfer: its address and flags (I2C_M_RD) as the ioctl gave
    // them, its length, and its bytes: those written, or those read (empty when the
    // transfer failed before the message was carried out).
    struct RecordedMessage {
        std::uint16_t addr;
        std::uint16_t flags;
        std::uint16_t len;
        std::vector<std::uint8_t> bytes;
    };
    // One transfer ioctl: I2C_RDWR with its messages, or I2C_SMBUS with the plain
    // messages the kernel builds for it (a quick write: one empty write message); its
    // errno (0 on success).
    struct RecordedIoctl {
        unsigned long request;
        int err;
        std::vector<RecordedMessage> messages;
    };
    // The transfers served since the last ClearRecord (I2C_SLAVE and I2C_FUNCS, which
    // put nothing on the bus, are left out; so are Access's).
    std::vector<RecordedIoctl> Record();
    void ClearRecord();
    // Whether transfers are recorded (on at first). A benchmark turns it off: the
    // record allocates on every transfer, which a real adapter does not.
    void KeepRecord(bool bKeep) { m_bKeepRecord = bKeep; }

    // Called on umockdev's worker thread before each transfer ioctl is carried out
    // (an empty function: none). It may call Access, Peek and Poke, not Add or Remove.
    void BeforeTransfer(std::function<void()> hook);
    // A transfer of another program on the same bus: a write message of write's bytes
    // (none when empty) and then a read of nRead bytes into *pRead (none when 0), one
    // stop at the end. Access(0x54, {0x12, 0x34}, 0) sets a 24C256's address counter
    // to 0x1234. Not counted and not recorded. 0 or an errno.
    int Access(std::uint16_t addr, const std::vector<std::uint8_t>& write, std::uint32_t nRead,
               std::vector<std::uint8_t>* pRead = nullptr);

    // The environment a child needs to see the testbed ("LD_PRELOAD=..." and
    // UMOCKDEV_DIR), for execve.
    static std::vector<std::string> PreloadEnvironment();

private:
    static int HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    static void ClientConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    // 0 with the ioctl's result in *pResult, or an errno.
    int Serve(UMockdevIoctlClient* client, long* pResult);
    struct Message {
        std::uint16_t addr;
        bool bRead;
        std::uint8_t* pData;
        std::uint32_t n;        // a RECV_LEN read: n grows by the count it reads
        bool bRecvLen = false;  // the first byte read counts the bytes after it
    };
    // Carries out messages as one transfer with a stop at its end: 0 or an errno;
    // *pDone messages were carried out.
    int Transfer(Message* msgs, std::uint32_t count, std::uint32_t* pDone);
    // A transfer ioctl: the hook, the transfer, its record.
    int Served(unsigned long request, Message* msgs, std::uint32_t count);
    // An I2C_SMBUS call built from plain messages as the kernel's emulation builds
    // it, PEC added and checked when the file asked for it (I2C_PEC): 0 or an errno.
    int Smbus(UMockdevIoctlData* arg, std::uint16_t slave, bool bPec);
    // A symbolic link of the testbed's root that makes the adapter visible (a node,
    // its sysfs class entry), and where it points.
    struct Link {
        std::string strPath;
        std::string strTarget;
    };

    static UMockdevTestbed* Testbed();
    static std::string Root();
    // The links of the adapter's nodes and sysfs entry in the testbed's root; with
    // m_linkMutex held, as Restore.
    std::vector<std::string> LinkPaths() const;
    void Restore();

    UMockdevIoctlBase* m_handler = nullptr;
    std::string m_syspath;
    int m_number = 0;
    unsigned long m_funcs = 0;
    std::atomic<int> m_failErrno{0};
    std::atomic<bool> m_bRemoved{false};
    std::atomic<std::uint32_t> m_transfers{0};
    // Files opened before the last Vanish belong to an older generation: gone for good.
    std::atomic<std::uint32_t> m_generation{0};
    std::atomic<bool> m_bAway{false};
    // m_syspath, m_extraNodes, m_links: Vanish may run on umockdev's thread (a hook).
    std::mutex m_linkMutex;
    std::vector<std::string> m_extraNodes;
    std::vector<Link> m_links;  // while away: what ComeBack restores
    std::mutex m_recordMutex;   // m_record, m_hook
    std::vector<RecordedIoctl> m_record;
    std::atomic<bool> m_bKeepRecord{true};
    std::function<void()> m_hook;
    std::mutex m_mutex;  // the devices
    ubsim_board m_board{};
    std::vector<std::uint8_t> m_storage;
};

}  // namespace usbbridge::test

#endif
