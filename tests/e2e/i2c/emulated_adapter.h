// An emulated kernel I2C adapter for tests: a umockdev testbed with an i2c-dev node
// (/dev/i2c-N, a sysfs name) whose ioctls (I2C_FUNCS, I2C_SLAVE, I2C_RDWR, I2C_SMBUS)
// are answered by the simulator's own target devices (sim/targets.h): programs run
// with LD_PRELOAD=libumockdev-preload.so.0 (see PreloadEnvironment) reach it through
// the kernel's ABI as they would a real adapter.
#ifndef USBBRIDGE_TESTS_E2E_I2C_EMULATED_ADAPTER_H
#define USBBRIDGE_TESTS_E2E_I2C_EMULATED_ADAPTER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/sim/firmware.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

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
    // ("24c02:0x50,regs:0x20", sim/firmware.h) and these I2C_FUNCS bits (0: plain I2C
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
    // Every transfer fails with this errno until 0 is set again (ETIMEDOUT, EAGAIN, EIO).
    void FailWith(int err) { m_failErrno = err; }

    std::string Node() const { return "/dev/i2c-" + std::to_string(m_number); }
    // A device's memory (the ISP target's image), or empty.
    std::vector<std::uint8_t> Peek(std::uint8_t address, std::uint32_t offset, std::uint32_t n);
    void Poke(std::uint8_t address, std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
    // I2C_RDWR ioctls served so far.
    std::uint32_t Transfers() const { return m_transfers; }

    // The environment a child needs to see the testbed ("LD_PRELOAD=..." and
    // UMOCKDEV_DIR), for execve.
    static std::vector<std::string> PreloadEnvironment();

private:
    static int HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    // 0 with the ioctl's result in *pResult, or an errno.
    int Serve(UMockdevIoctlClient* client, long* pResult);
    struct Message {
        std::uint16_t addr;
        bool bRead;
        std::uint8_t* pData;
        std::uint32_t n;
    };
    // Carries out messages as one transfer with a stop at its end: 0 or an errno.
    int Transfer(const Message* msgs, std::uint32_t count);

    static UMockdevTestbed* Testbed();

    UMockdevIoctlBase* m_handler = nullptr;
    std::string m_syspath;
    int m_number = 0;
    unsigned long m_funcs = 0;
    std::atomic<int> m_failErrno{0};
    std::atomic<bool> m_bRemoved{false};
    std::atomic<std::uint32_t> m_transfers{0};
    std::mutex m_mutex;  // the devices
    ubsim_board m_board{};
    std::vector<std::uint8_t> m_storage;
};

}  // namespace usbbridge::test

#endif
