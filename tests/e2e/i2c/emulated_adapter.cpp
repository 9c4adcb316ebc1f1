/*
 * Answers the ioctls of an emulated /dev/i2c-N node from simulated target devices. Add lays out
 * the devices in m_board and m_storage, registers the node with the shared umockdev testbed and
 * attaches the handler. An ioctl on that node then enters through HandleIoctl; Serve unpacks its
 * arguments into Message entries, and Transfer plays these against the devices. Transfer, Peek and
 * Poke take m_mutex, since ioctls arrive on umockdev's worker thread while the test looks at or
 * changes the same memory. Remove takes the node down but leaves the devices' memory in place.
 */
#include "emulated_adapter.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "service/sim/targets.h"

namespace usbbridge::test {

namespace {

constexpr unsigned long DEFAULT_FUNCS = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

// Transfer hands this clock to ubsim_target_stop and compares it with busy_until_ns, so both must
// come from the same monotonic source; a wall clock could jump and lengthen or cut a part's busy
// time.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The buffer a pointer at offset inside data points to (n bytes), or null.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t n) {
    if (n == 0) return nullptr;  // umockdev cannot resolve an empty buffer
    return umockdev_ioctl_data_resolve(data, offset, n, nullptr);
}

}  // namespace

// The static local is built once, on the first call, and is never released, so every adapter gets
// the same testbed.
UMockdevTestbed* EmulatedAdapter::Testbed() {
    static UMockdevTestbed* testbed = [] {
        // The ioctl sockets live under the testbed's directory: keep the path short.
        ::setenv("TMPDIR", "/tmp", 1);
        return umockdev_testbed_new();
    }();
    return testbed;
}

EmulatedAdapter::EmulatedAdapter() {
    Testbed();
    m_handler = umockdev_ioctl_base_new();
    // The handler keeps a bare pointer to this adapter as its user data, so the object must stay
    // at its address while ioctls can arrive.
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(HandleIoctl), this);
}

EmulatedAdapter::~EmulatedAdapter() {
    Remove();
    // umockdev's worker thread may still hold the handler's closure: the handler lives
    // on with the testbed (kept reachable here) rather than being freed under it.
    static std::vector<UMockdevIoctlBase*> retired;
    // The list keeps the adapter's reference and never drops it, so each destroyed adapter leaves
    // one handler alive until the process ends.
    retired.push_back(m_handler);
}

// UMOCKDEV_DIR is set in this process when the testbed is made, so call this after the first
// adapter has been constructed; before that the value handed to the child is empty.
std::vector<std::string> EmulatedAdapter::PreloadEnvironment() {
    const char* dir = std::getenv("UMOCKDEV_DIR");
    return {"LD_PRELOAD=libumockdev-preload.so.0",
            std::string("UMOCKDEV_DIR=") + (dir != nullptr ? dir : "")};
}

bool EmulatedAdapter::Add(int number, const std::string& name, const std::string& devices,
                          unsigned long funcs) {
    // An empty list skips this block, so devices from an earlier Add keep their configuration and
    // contents.
    if (!devices.empty()) {
        ubsim_device_config configs[UBSIM_MAX_DEVICES];
        std::uint32_t count = 0, offset = 0;
        // The list is parsed into a local array first, so a malformed one returns before the
        // present devices are touched.
        if (ubsim_parse_devices(devices.data(), static_cast<std::uint32_t>(devices.size()),
                                configs, UBSIM_MAX_DEVICES, &count, &offset) != UBSIM_OK)
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Assigning may move the buffer and zeroes it, so ubsim_init has to lay the board out on
        // the new storage under the same lock.
        m_storage.assign(ubsim_storage_size(configs, count), 0);
        if (ubsim_init(&m_board, configs, count, m_storage.data(),
                       static_cast<std::uint32_t>(m_storage.size())) != UBSIM_OK)
            return false;
    }
    m_number = number;
    m_funcs = funcs != 0 ? funcs : DEFAULT_FUNCS;
    const std::string n = std::to_string(number);
    // With number 7 the record describes /devices/platform/i2c-emu.7/i2c-7/i2c-dev/i2c-7, the node
    // /dev/i2c-7 and the device number 89:7.
    const std::string record = "P: /devices/platform/i2c-emu." + n + "/i2c-" + n + "/i2c-dev/i2c-" +
                               n + "\nN: i2c-" + n + "\nE: DEVNAME=/dev/i2c-" + n +
                               "\nE: MAJOR=89\nE: MINOR=" + n +
                               "\nE: SUBSYSTEM=i2c-dev\nA: name=" + name + "\nA: dev=89:" + n +
                               "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(Testbed(), record.c_str(), &error)) {
        g_clear_error(&error);
        return false;
    }
    // Set only once the testbed has taken the record: a non-empty path tells Remove there is a
    // device to take down, even if attaching the handler fails below.
    m_syspath = "/sys/devices/platform/i2c-emu." + n + "/i2c-" + n + "/i2c-dev/i2c-" + n;
    m_bRemoved = false;
    const bool ok = umockdev_testbed_attach_ioctl(Testbed(), Node().c_str(), m_handler, &error);
    g_clear_error(&error);
    return ok;
}

void EmulatedAdapter::Remove() {
    if (m_syspath.empty()) return;
    // Raised before detaching, so an ioctl that still reaches Serve meanwhile gets ENODEV.
    m_bRemoved = true;
    umockdev_testbed_detach_ioctl(Testbed(), Node().c_str(), nullptr);
    umockdev_testbed_remove_device(Testbed(), m_syspath.c_str());
    m_syspath.clear();
}

std::vector<std::uint8_t> EmulatedAdapter::Peek(std::uint8_t address, std::uint32_t offset,
                                                std::uint32_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::uint8_t* memory = nullptr;
    std::uint32_t size = 0;
    // A range that runs past the end gives nothing rather than a shortened result: with 256 bytes,
    // offset 250 and n 6 succeed, n 7 returns empty.
    if (!ubsim_device_memory(&m_board, address, &memory, &size) || offset + n > size) return {};
    return {memory + offset, memory + offset + n};
}

void EmulatedAdapter::Poke(std::uint8_t address, std::uint32_t offset,
                           const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::uint8_t* memory = nullptr;
    std::uint32_t size = 0;
    if (!ubsim_device_memory(&m_board, address, &memory, &size)) return;
    // Bytes past the end are dropped: with 256 bytes, four bytes at offset 254 change only the
    // last two.
    for (std::size_t i = 0; i < bytes.size() && offset + i < size; ++i)
        memory[offset + i] = bytes[i];
}

int EmulatedAdapter::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    long result = 0;
    const int err = static_cast<EmulatedAdapter*>(self)->Serve(client, &result);
    // Completes the call as ioctl reports it: the result on success, otherwise -1 with the errno.
    umockdev_ioctl_client_complete(client, err == 0 ? result : -1, err);
    return TRUE;
}

// A transfer as the kernel's i2c core runs it: each message addresses its slave (a
// part in its write cycle or an empty address does not acknowledge: ENXIO); a write
// followed by a read of the same part is a combined transaction (its bytes are the
// read's address); a read alone goes on from the part's counter; one stop at the end.
int EmulatedAdapter::Transfer(const Message* msgs, std::uint32_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before the injected error is looked at, so transfers that FailWith makes fail are
    // included, as are those built from I2C_SMBUS calls.
    ++m_transfers;
    if (m_failErrno != 0) return m_failErrno;
    ubsim_device* current = nullptr;
    int err = 0;
    for (std::uint32_t i = 0; i < count && err == 0; ++i) {
        const Message& m = msgs[i];
        // The range check comes before the narrowing cast; without it 0x150 would be cut to 0x50
        // and reach the wrong part.
        const std::int32_t index = m.addr < 0x80 ? ubsim_find_device(&m_board, static_cast<std::uint8_t>(m.addr)) : -1;
        ubsim_device* dev = index >= 0 ? &m_board.devices[index] : nullptr;
        // Only a change of part ends the previous one's transaction here; consecutive messages to
        // the same part run on without a stop between them.
        if (current != nullptr && current != dev) ubsim_target_stop(current, NowNs());
        current = nullptr;
        if (dev == nullptr || NowNs() < dev->busy_until_ns) {
            err = ENXIO;
            break;
        }
        current = dev;
        // Looks one message ahead: a write of {0x10} to 0x50 followed by a read from 0x50 only
        // sets the address, while {0x10, 0xab} with no such read after it goes through the write
        // path.
        const bool bAddressOnly = !m.bRead && i + 1 < count && msgs[i + 1].bRead &&
                                  msgs[i + 1].addr == m.addr;
        if (bAddressOnly) {
            ubsim_target_begin(dev, 0);
            for (std::uint32_t k = 0; k < m.n; ++k) ubsim_target_address_byte(dev, m.pData[k]);
        } else if (!m.bRead) {
            if (dev->config.kind == UBSIM_KIND_ISP) {
                ubsim_target_begin(dev, 1);
                // The length selects the operation: one leading byte plus a full line is a line
                // write, any other non-empty length is an erase, and an empty message does
                // neither.
                if (m.n == 1 + UBSIM_ISP_LINE)
                    ubsim_target_isp_line(dev, m.pData[0], 0, m.pData + 1);
                else if (m.n > 0)
                    ubsim_target_isp_erase(dev);
            } else {
                ubsim_target_begin(dev, 1);
                for (std::uint32_t k = 0; k < m.n; ++k) ubsim_target_write_byte(dev, m.pData[k]);
            }
        } else {
            // Mirrors bAddressOnly: if the message before was a write to this part, its bytes were
            // taken as the address and the read starts there.
            if (i > 0 && !msgs[i - 1].bRead && msgs[i - 1].addr == m.addr)
                ubsim_target_begin_read(dev);
            else
                ubsim_target_resume(dev, 0, ubsim_target_position(dev));
            for (std::uint32_t k = 0; k < m.n; ++k) m.pData[k] = ubsim_target_read_byte(dev);
        }
    }
    if (current != nullptr) ubsim_target_stop(current, NowNs());
    return err;
}

int EmulatedAdapter::Serve(UMockdevIoctlClient* client, long* pResult) {
    if (m_bRemoved) return ENODEV;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The address is kept on the client object, not on the adapter, so one client's I2C_SLAVE does
    // not change another's; it reads as 0 until set.
    const auto slave = static_cast<std::uint16_t>(
        GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(client), "slave")));
    switch (request) {
        case I2C_FUNCS: {
            UMockdevIoctlData* out = Resolve(arg, 0, sizeof(unsigned long));
            if (out == nullptr) return EFAULT;
            std::memcpy(out->data, &m_funcs, sizeof(unsigned long));
            return 0;
        }
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            unsigned long value = 0;
            // The argument is the address itself rather than a pointer to it, so nothing is
            // resolved.
            std::memcpy(&value, arg->data, sizeof(value));
            if (value > 0x7F) return EINVAL;
            g_object_set_data(G_OBJECT(client), "slave", GUINT_TO_POINTER(value));
            return 0;
        }
        case I2C_RDWR: {
            UMockdevIoctlData* rdwr = Resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data));
            if (rdwr == nullptr) return EFAULT;
            const auto* header = reinterpret_cast<const i2c_rdwr_ioctl_data*>(rdwr->data);
            const std::uint32_t count = header->nmsgs;
            // The upper bound also keeps the loop below within the fixed msgs array.
            if (count == 0 || count > I2C_RDWR_IOCTL_MAX_MSGS) return EINVAL;
            UMockdevIoctlData* array =
                Resolve(rdwr, offsetof(i2c_rdwr_ioctl_data, msgs), count * sizeof(i2c_msg));
            if (array == nullptr) return EFAULT;
            Message msgs[I2C_RDWR_IOCTL_MAX_MSGS];
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto* m = reinterpret_cast<const i2c_msg*>(array->data) + i;
                // Flags other than the read bit are refused while unpacking, before a message has
                // reached a device.
                if (m->flags & ~I2C_M_RD) return EOPNOTSUPP;
                UMockdevIoctlData* buf =
                    Resolve(array, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), m->len);
                // Resolve returns null for an empty buffer too, so null is an error only when the
                // message has a length.
                if (m->len > 0 && buf == nullptr) return EFAULT;
                // pData points into the resolved buffer, so a read fills the caller's data in
                // place.
                msgs[i] = {m->addr, (m->flags & I2C_M_RD) != 0, buf ? buf->data : nullptr,
                           m->len};
            }
            *pResult = count;  // as the kernel: the count of messages transferred
            return Transfer(msgs, count);
        }
        case I2C_SMBUS: {
            // Each SMBus size built from plain I2C messages, as the kernel emulates it.
            UMockdevIoctlData* s = Resolve(arg, 0, sizeof(i2c_smbus_ioctl_data));
            if (s == nullptr) return EFAULT;
            const auto* call = reinterpret_cast<const i2c_smbus_ioctl_data*>(s->data);
            const bool bRead = call->read_write == I2C_SMBUS_READ;
            std::uint8_t* data = nullptr;
            if (call->size != I2C_SMBUS_QUICK) {
                UMockdevIoctlData* d = Resolve(s, offsetof(i2c_smbus_ioctl_data, data),
                                               sizeof(i2c_smbus_data));
                if (d == nullptr) return EFAULT;
                data = d->data;
            }
            // Sized for the longest case, a block write: command, count and I2C_SMBUS_BLOCK_MAX
            // data bytes.
            std::uint8_t out[2 + I2C_SMBUS_BLOCK_MAX];
            out[0] = call->command;
            switch (call->size) {
                case I2C_SMBUS_QUICK: {
                    const Message m = {slave, bRead, nullptr, 0};
                    return Transfer(&m, 1);
                }
                case I2C_SMBUS_BYTE: {
                    // A byte write carries its value in the command field, so out[0] is the whole
                    // message.
                    const Message m = bRead ? Message{slave, true, data, 1}
                                            : Message{slave, false, out, 1};
                    return Transfer(&m, 1);
                }
                case I2C_SMBUS_BYTE_DATA:
                case I2C_SMBUS_WORD_DATA: {
                    const std::uint32_t n = call->size == I2C_SMBUS_BYTE_DATA ? 1 : 2;
                    if (bRead) {
                        const Message m[2] = {{slave, false, out, 1}, {slave, true, data, n}};
                        return Transfer(m, 2);
                    }
                    // The word goes out in host byte order: on a little-endian machine 0x1234 is
                    // sent as 0x34, 0x12.
                    std::memcpy(out + 1, data, n);
                    const Message m = {slave, false, out, 1 + n};
                    return Transfer(&m, 1);
                }
                case I2C_SMBUS_I2C_BLOCK_BROKEN:
                case I2C_SMBUS_I2C_BLOCK_DATA: {
                    // The caller gives the length in data[0] for reads as well; 40 is cut to 32.
                    // The count itself is not sent, so the payload starts at data + 1.
                    const std::uint32_t n = data[0] > I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_BLOCK_MAX : data[0];
                    if (bRead) {
                        const Message m[2] = {{slave, false, out, 1}, {slave, true, data + 1, n}};
                        return Transfer(m, 2);
                    }
                    std::memcpy(out + 1, data + 1, n);
                    const Message m = {slave, false, out, 1 + n};
                    return Transfer(&m, 1);
                }
                case I2C_SMBUS_BLOCK_DATA: {
                    if (bRead) return EOPNOTSUPP;
                    const std::uint32_t n = data[0] > I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_BLOCK_MAX : data[0];
                    // Unlike the I2C block above, the count travels too: three data bytes make a
                    // five-byte message of command, 3 and the data.
                    std::memcpy(out + 1, data, n + 1);
                    const Message m = {slave, false, out, 2 + n};
                    return Transfer(&m, 1);
                }
                default:
                    return EOPNOTSUPP;
            }
        }
        default:
            return ENOTTY;
    }
}

}  // namespace usbbridge::test
