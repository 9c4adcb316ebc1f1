/*
 * Presents simulated I2C boards as i2c-dev adapters inside a umockdev testbed, so a client that
 * opens the device node has its ioctls answered in this process. Add publishes the node and
 * attaches the handler; each ioctl then goes from HandleIoctl to Serve, which decodes it, directly
 * or through Smbus, into messages that Served logs and Transfer plays against the board. Access,
 * Peek and Poke reach the board without an ioctl. Vanish and ComeBack take the node links away and
 * put them back, and a generation number keeps files opened earlier dead afterwards. Separate
 * mutexes guard the board, the links, and the record with its hook.
 */
#include "emulated_adapter.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <umockdev.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "service/boards/sim/targets.h"

namespace usbbridge::test {

namespace {

// Used when Add is given funcs of 0, so a caller cannot make an adapter that reports no
// functionality by passing 0.
constexpr unsigned long DEFAULT_FUNCS = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

// Steady clock, so that the stop times given to the board and the busy checks in Transfer share
// one time base that never steps back.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The buffer a pointer at offset inside data points to (n bytes), or null.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t n) {
    // Callers that accept empty messages therefore have to tell a null for zero length from a
    // failed resolve, as the I2C_RDWR loop does by testing len first.
    if (n == 0) return nullptr;  // umockdev cannot resolve an empty buffer
    return umockdev_ioctl_data_resolve(data, offset, n, nullptr);
}

}  // namespace

// One testbed serves every adapter in the process. It is made on the first call, where the
// static's initialisation is thread-safe, and is not released, so adapters and retired handlers
// can refer to it until exit.
UMockdevTestbed* EmulatedAdapter::Testbed() {
    static UMockdevTestbed* testbed = [] {
        // The ioctl sockets live under the testbed's directory: keep the path short.
        ::setenv("TMPDIR", "/tmp", 1);
        return umockdev_testbed_new();
    }();
    return testbed;
}

std::string EmulatedAdapter::Root() {
    gchar* root = umockdev_testbed_get_root_dir(Testbed());
    std::string s = root;
    // umockdev hands over ownership of the string, so it is copied and then freed with GLib's
    // allocator.
    g_free(root);
    return s;
}

EmulatedAdapter::EmulatedAdapter() {
    Testbed();
    m_handler = umockdev_ioctl_base_new();
    // Both callbacks are static and receive this as user data, which they cast back to reach the
    // adapter. Connecting before Add attaches the handler means the first client is already
    // stamped with a generation.
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(HandleIoctl), this);
    g_signal_connect(m_handler, "client-connected", G_CALLBACK(ClientConnected), this);
}

EmulatedAdapter::~EmulatedAdapter() {
    Remove();
    // umockdev's worker thread may still hold the handler's closure: the handler lives
    // on with the testbed (kept reachable here) rather than being freed under it.
    static std::vector<UMockdevIoctlBase*> retired;
    retired.push_back(m_handler);
}

// Gives the environment entries that make a child process see the testbed. The directory is read
// from this process's environment at the time of the call, and the entry is left empty if the
// variable is not set.
std::vector<std::string> EmulatedAdapter::PreloadEnvironment() {
    const char* dir = std::getenv("UMOCKDEV_DIR");
    return {"LD_PRELOAD=libumockdev-preload.so.0",
            std::string("UMOCKDEV_DIR=") + (dir != nullptr ? dir : "")};
}

bool EmulatedAdapter::Add(int number, const std::string& name, const std::string& devices,
                          unsigned long funcs) {
    // With an empty device list the board is left as it was and only the node is created. A list
    // that does not parse or initialise returns before anything is published in the testbed.
    if (!devices.empty()) {
        ubsim_device_config configs[UBSIM_MAX_DEVICES];
        std::uint32_t count = 0, offset = 0;
        if (ubsim_parse_devices(devices.data(), static_cast<std::uint32_t>(devices.size()), configs,
                                UBSIM_MAX_DEVICES, &count, &offset) != UBSIM_OK)
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The storage is sized from the parsed configuration and zeroed before ubsim_init receives
        // it. The mutex is held because Transfer, Peek and Poke use the same board.
        m_storage.assign(ubsim_storage_size(configs, count), 0);
        if (ubsim_init(&m_board, configs, count, m_storage.data(),
                       static_cast<std::uint32_t>(m_storage.size())) != UBSIM_OK)
            return false;
    }
    m_number = number;
    m_funcs = funcs != 0 ? funcs : DEFAULT_FUNCS;
    const std::string n = std::to_string(number);
    // A umockdev record: P is the sysfs path, N the node, E the uevent properties and A the sysfs
    // attributes. Number 7 gives /dev/i2c-7 with device number 89:7, 89 being the i2c-dev major on
    // Linux.
    const std::string record =
        "P: /devices/platform/i2c-emu." + n + "/i2c-" + n + "/i2c-dev/i2c-" + n + "\nN: i2c-" + n +
        "\nE: DEVNAME=/dev/i2c-" + n + "\nE: MAJOR=89\nE: MINOR=" + n +
        "\nE: SUBSYSTEM=i2c-dev\nA: name=" + name + "\nA: dev=89:" + n + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(Testbed(), record.c_str(), &error)) {
        g_clear_error(&error);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_linkMutex);
    // Set before the handler is attached, so that Remove still takes the device out of the testbed
    // if attaching fails. A non-empty path is also what Vanish, ComeBack and AddNode take to mean
    // that the adapter exists.
    m_syspath = "/sys/devices/platform/i2c-emu." + n + "/i2c-" + n + "/i2c-dev/i2c-" + n;
    m_bRemoved = false;
    const bool ok = umockdev_testbed_attach_ioctl(Testbed(), Node().c_str(), m_handler, &error);
    g_clear_error(&error);
    return ok;
}

// Does nothing if the adapter was not added or is already removed, so the destructor can call it
// after an explicit Remove. m_bRemoved goes up first, making Serve answer ENODEV while the nodes
// are being taken down.
void EmulatedAdapter::Remove() {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    if (m_syspath.empty()) return;
    m_bRemoved = true;
    Restore();  // the testbed removes what it made
    const std::string root = Root();
    for (const std::string& node : m_extraNodes) {
        // Extra nodes were linked by AddNode rather than by the testbed, so their link and their
        // device number entry are deleted here by hand. The substr(5) drops the leading "/dev/".
        umockdev_testbed_detach_ioctl(Testbed(), node.c_str(), nullptr);
        ::unlink((root + node).c_str());
        ::unlink((root + "/dev/.node/" + node.substr(5)).c_str());
    }
    m_extraNodes.clear();
    umockdev_testbed_detach_ioctl(Testbed(), Node().c_str(), nullptr);
    umockdev_testbed_remove_device(Testbed(), m_syspath.c_str());
    m_syspath.clear();
}

// Takes no lock itself: Vanish calls it with m_linkMutex held, and that mutex is not recursive.
std::vector<std::string> EmulatedAdapter::LinkPaths() const {
    const std::string root = Root();
    std::vector<std::string> paths = {root + Node(),
                                      root + "/sys/class/i2c-dev/i2c-" + std::to_string(m_number)};
    for (const std::string& node : m_extraNodes) paths.push_back(root + node);
    return paths;
}

// Hides the adapter by deleting its links, keeping each target so that Restore can make the same
// link again. The testbed device itself stays. Returns false if there is no adapter or it is
// already away.
bool EmulatedAdapter::Vanish() {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    if (m_syspath.empty() || m_bAway) return false;
    ++m_generation;  // open files are the old adapter's
    m_bAway = true;
    for (const std::string& path : LinkPaths()) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        // A path that is missing or is not a link is neither deleted nor stored, so Restore will
        // not create something that was not there.
        if (n <= 0) continue;
        m_links.push_back({path, std::string(target, static_cast<std::size_t>(n))});
        ::unlink(path.c_str());
    }
    return true;
}

// Expects m_linkMutex to be held by the caller. Without stored links it only clears m_bAway, which
// is why Remove can call it whether or not the adapter is away.
void EmulatedAdapter::Restore() {
    for (const Link& link : m_links) ::symlink(link.strTarget.c_str(), link.strPath.c_str());
    m_links.clear();
    m_bAway = false;
}

bool EmulatedAdapter::ComeBack() {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    if (m_syspath.empty() || !m_bAway) return false;
    ++m_generation;  // files opened while away never reached it
    Restore();
    return true;
}

// The node is the main node's pty link under another name, with its device number
// for stat, and the same ioctl handler.
bool EmulatedAdapter::AddNode(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    // The "/dev/" prefix is required because substr(5) below relies on it: "/dev/alias" gets its
    // number entry at /dev/.node/alias. While the adapter is away there is no main link to copy.
    if (m_syspath.empty() || m_bAway || strPath.rfind("/dev/", 0) != 0) return false;
    const std::string root = Root();
    char target[PATH_MAX];
    const ssize_t n = ::readlink((root + Node()).c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    // readlink does not terminate its result; reading at most sizeof target - 1 bytes leaves room
    // for the terminator.
    target[n] = '\0';
    const std::string number = "89:" + std::to_string(m_number);
    if (::symlink(target, (root + strPath).c_str()) != 0) return false;
    ::symlink(number.c_str(), (root + "/dev/.node/" + strPath.substr(5)).c_str());
    GError* error = nullptr;
    const bool ok = umockdev_testbed_attach_ioctl(Testbed(), strPath.c_str(), m_handler, &error);
    g_clear_error(&error);
    // Only an attached node is listed, since the list decides what Vanish hides and what Remove
    // detaches and deletes.
    if (ok) m_extraNodes.push_back(strPath);
    return ok;
}

// Returns a copy made under the lock, so the caller can go through it while further ioctls are
// being recorded.
std::vector<EmulatedAdapter::RecordedIoctl> EmulatedAdapter::Record() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return m_record;
}

void EmulatedAdapter::ClearRecord() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_record.clear();
}

void EmulatedAdapter::BeforeTransfer(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_hook = std::move(hook);
}

// Runs a write, a read, or a write then read straight through Transfer, so the hook, the transfer
// count and the record are not touched. With nothing to write and nRead of 0 it sends an empty
// read, which only tests whether the address acknowledges. pRead is filled even on failure, with
// zeros where nothing was read.
int EmulatedAdapter::Access(std::uint16_t addr, const std::vector<std::uint8_t>& write,
                            std::uint32_t nRead, std::vector<std::uint8_t>* pRead) {
    std::vector<std::uint8_t> out(write), in(nRead);
    Message msgs[2];
    std::uint32_t count = 0, done = 0;
    if (!out.empty())
        msgs[count++] = {addr, false, out.data(), static_cast<std::uint32_t>(out.size())};
    if (nRead > 0 || out.empty()) msgs[count++] = {addr, true, in.data(), nRead};
    const int err = Transfer(msgs, count, &done);
    if (pRead != nullptr) *pRead = in;
    return err;
}

// Reads the device's memory without a bus transfer, so neither the busy time nor the read position
// matters. An unknown address or a range beyond the memory gives an empty vector, not a shortened
// one.
std::vector<std::uint8_t> EmulatedAdapter::Peek(std::uint8_t address, std::uint32_t offset,
                                                std::uint32_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::uint8_t* memory = nullptr;
    std::uint32_t size = 0;
    if (!ubsim_device_memory(&m_board, address, &memory, &size) || offset + n > size) return {};
    return {memory + offset, memory + offset + n};
}

void EmulatedAdapter::Poke(std::uint8_t address, std::uint32_t offset,
                           const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::uint8_t* memory = nullptr;
    std::uint32_t size = 0;
    if (!ubsim_device_memory(&m_board, address, &memory, &size)) return;
    // Bytes that would fall beyond the memory are dropped, unlike Peek, which refuses the whole
    // range.
    for (std::size_t i = 0; i < bytes.size() && offset + i < size; ++i)
        memory[offset + i] = bytes[i];
}

void EmulatedAdapter::ClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    const std::uint32_t generation = static_cast<EmulatedAdapter*>(self)->m_generation;
    // Stored plus one because a key that was never set reads back as 0; Serve can then tell
    // generation 0 from no stamp.
    g_object_set_data(G_OBJECT(client), "generation", GUINT_TO_POINTER(generation + 1));
}

int EmulatedAdapter::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    long result = 0;
    const int err = static_cast<EmulatedAdapter*>(self)->Serve(client, &result);
    // A failure is reported as a result of -1 with err as errno, so a result that Serve had
    // already stored is ignored.
    umockdev_ioctl_client_complete(client, err == 0 ? result : -1, err);
    return TRUE;
}

// A transfer as the kernel's i2c core runs it: each message addresses its slave (a
// part in its write cycle or an empty address does not acknowledge: ENXIO); a write
// followed by a read of the same part is a combined transaction (the write's first
// bytes set the counter the read goes on from); a read alone goes on from the
// part's counter; one stop at the end.
int EmulatedAdapter::Transfer(Message* msgs, std::uint32_t count, std::uint32_t* pDone) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pDone = 0;
    // The injected error comes before any message, so *pDone stays 0 and the board is not touched.
    if (m_failErrno != 0) return m_failErrno;
    ubsim_device* current = nullptr;
    int err = 0;
    // *pDone moves on only in the loop step, which a break skips. It therefore counts completed
    // messages: a failure in the second of two leaves it at 1.
    for (std::uint32_t i = 0; i < count && err == 0; ++i, *pDone = i) {
        Message& m = msgs[i];
        // Addresses of 0x80 and above are refused before the cast to eight bits, which would
        // otherwise turn 0x150 into 0x50 and reach the wrong part.
        const std::int32_t index =
            m.addr < 0x80 ? ubsim_find_device(&m_board, static_cast<std::uint8_t>(m.addr)) : -1;
        ubsim_device* dev = index >= 0 ? &m_board.devices[index] : nullptr;
        // Moving to another part ends the previous part's transaction first. Consecutive messages
        // to the same part get no stop between them, which is what keeps a combined transaction
        // whole.
        if (current != nullptr && current != dev) ubsim_target_stop(current, NowNs());
        current = nullptr;
        if (dev == nullptr || NowNs() < dev->busy_until_ns) {
            err = ENXIO;
            break;
        }
        current = dev;
        // Looks one message ahead, because a write is played differently when a read of the same
        // address follows it.
        const bool bCombined =
            !m.bRead && i + 1 < count && msgs[i + 1].bRead && msgs[i + 1].addr == m.addr;
        if (bCombined && m.n <= 2) {
            // A register frame's sub-address (one or two bytes) only addresses the
            // part, as the simulated board's register frames do: a part of one
            // address byte ignores a second.
            ubsim_target_begin(dev, 0);
            for (std::uint32_t k = 0; k < m.n; ++k) ubsim_target_address_byte(dev, m.pData[k]);
        } else if (bCombined) {
            // Longer: data after the part's address bytes, as in a process call.
            ubsim_target_begin(dev, 1);
            for (std::uint32_t k = 0; k < m.n; ++k) ubsim_target_write_byte(dev, m.pData[k]);
        } else if (!m.bRead) {
            // An ISP part takes whole frames rather than single bytes: one byte plus a full line
            // programs that line, any other non-empty write erases, and an empty write does
            // neither.
            if (dev->config.kind == UBSIM_KIND_ISP) {
                ubsim_target_begin(dev, 1);
                if (m.n == 1 + UBSIM_ISP_LINE)
                    ubsim_target_isp_line(dev, m.pData[0], 0, m.pData + 1);
                else if (m.n > 0)
                    ubsim_target_isp_erase(dev);
            } else {
                ubsim_target_begin(dev, 1);
                for (std::uint32_t k = 0; k < m.n; ++k) ubsim_target_write_byte(dev, m.pData[k]);
            }
        } else {
            // Only a read directly after a write to the same address uses the position that write
            // set. Otherwise the part resumes at its own current position.
            if (i > 0 && !msgs[i - 1].bRead && msgs[i - 1].addr == m.addr)
                ubsim_target_begin_read(dev);
            else
                ubsim_target_resume(dev, 0, ubsim_target_position(dev));
            if (m.bRecvLen) {
                // As an adapter driver: a count of 0 or above 32 fails the transfer.
                const std::uint8_t c = ubsim_target_read_byte(dev);
                if (c == 0 || c > I2C_SMBUS_BLOCK_MAX) {
                    err = EPROTO;
                    break;
                }
                m.pData[0] = c;
                // On entry m.n is the length without the data: 1 for the count alone, 2 with a
                // PEC. With n of 2 and a count of 4 the loop fills indexes 1 to 5, and n becomes
                // 6. Callers read the final length from the message.
                for (std::uint32_t k = 1; k < m.n + c; ++k)
                    m.pData[k] = ubsim_target_read_byte(dev);
                m.n += c;
                continue;
            }
            for (std::uint32_t k = 0; k < m.n; ++k) m.pData[k] = ubsim_target_read_byte(dev);
        }
    }
    if (current != nullptr) ubsim_target_stop(current, NowNs());
    return err;
}

int EmulatedAdapter::Served(unsigned long request, Message* msgs, std::uint32_t count) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        // The hook is copied and then run without the lock, so it can itself call Record,
        // ClearRecord or BeforeTransfer without deadlocking.
        hook = m_hook;
    }
    if (hook) hook();
    ++m_transfers;
    std::uint32_t done = 0;
    const int err = Transfer(msgs, count, &done);
    if (!m_bKeepRecord) return err;
    RecordedIoctl record{request, err, {}};
    for (std::uint32_t i = 0; i < count; ++i) {
        const Message& m = msgs[i];
        RecordedMessage r{m.addr,
                          static_cast<std::uint16_t>(m.bRead ? I2C_M_RD : 0),
                          static_cast<std::uint16_t>(m.n),
                          {}};
        // Written bytes are kept even if the part did not acknowledge, as they show what the
        // caller tried to send. Read bytes are kept only for messages that completed; otherwise
        // the buffer holds nothing from the part.
        if (!m.bRead || i < done) r.bytes.assign(m.pData, m.pData + m.n);
        record.messages.push_back(std::move(r));
    }
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_record.push_back(std::move(record));
    return err;
}

int EmulatedAdapter::Serve(UMockdevIoctlClient* client, long* pResult) {
    if (m_bRemoved || m_bAway) return ENODEV;
    // A file opened before a Vanish stays gone.
    const auto generation = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(client), "generation"));
    // Vanish and ComeBack each raise the generation. A file opened at 0 carries 1; after both
    // calls the adapter is at 2 and expects 3, so the old file gets ENODEV while a new one works.
    // A client without a stamp is let through.
    if (generation != 0 && generation != m_generation + 1) return ENODEV;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The slave address and the PEC flag are kept on the client object, so two open files on the
    // same node do not disturb each other. Without an I2C_SLAVE call the address is 0.
    const auto slave =
        static_cast<std::uint16_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(client), "slave")));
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
            // The argument of this request is the address itself, not a pointer, so it is taken
            // from arg without resolving.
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
            // The upper limit also bounds the fixed msgs array below.
            if (count == 0 || count > I2C_RDWR_IOCTL_MAX_MSGS) return EINVAL;
            // The caller's structures are followed one pointer at a time: the header, the message
            // array it points to, then each message's buffer. Each step resolves from the data of
            // the one before.
            UMockdevIoctlData* array =
                Resolve(rdwr, offsetof(i2c_rdwr_ioctl_data, msgs), count * sizeof(i2c_msg));
            if (array == nullptr) return EFAULT;
            Message msgs[I2C_RDWR_IOCTL_MAX_MSGS];
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto* m = reinterpret_cast<const i2c_msg*>(array->data) + i;
                // Flags that Transfer does not model are refused rather than ignored, so a caller
                // relying on one gets an error and not a plain transfer.
                if (m->flags & ~(I2C_M_RD | I2C_M_RECV_LEN)) return EOPNOTSUPP;
                UMockdevIoctlData* buf =
                    Resolve(array, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), m->len);
                if (m->len > 0 && buf == nullptr) return EFAULT;
                msgs[i] = {m->addr, (m->flags & I2C_M_RD) != 0, buf ? buf->data : nullptr, m->len};
                if (m->flags & I2C_M_RECV_LEN) {
                    // As i2c-dev: buf[0] is the length before the count (1, or 2 with
                    // a PEC byte), with room for the largest block after it; the
                    // caller learns the count from the first byte, not from len.
                    if (!(m->flags & I2C_M_RD) || m->len < 1 || buf->data[0] < 1 ||
                        m->len < buf->data[0] + I2C_SMBUS_BLOCK_MAX)
                        return EINVAL;
                    // Transfer adds the count to this starting length. Since len was checked to
                    // hold it plus the largest block, the read stays inside the buffer.
                    msgs[i].n = buf->data[0];
                    msgs[i].bRecvLen = true;
                }
            }
            *pResult = count;  // as the kernel: the count of messages transferred
            return Served(I2C_RDWR, msgs, count);
        }
        case I2C_PEC: {
            unsigned long value = 0;
            std::memcpy(&value, arg->data, sizeof(value));
            g_object_set_data(G_OBJECT(client), "pec", GUINT_TO_POINTER(value != 0 ? 1u : 0u));
            return 0;
        }
        case I2C_SMBUS:
            return Smbus(arg, slave, g_object_get_data(G_OBJECT(client), "pec") != nullptr);
        default:
            return ENOTTY;
    }
}

namespace {

// CRC-8 with polynomial 0x07, high bit first, continuing from crc so that several pieces can be
// chained. From 0, the byte 0x01 reaches 0x80 after seven shifts; the eighth drops the top bit and
// leaves 0x07.
std::uint8_t Crc8(std::uint8_t crc, const std::uint8_t* p, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The PEC of a message: its address byte, then its bytes.
std::uint8_t MessagePec(std::uint8_t crc, std::uint16_t addr, bool bRead, const std::uint8_t* p,
                        std::uint32_t n) {
    // The address as it appears on the wire, with the direction in the low bit: 0x50 gives 0xA0
    // for a write and 0xA1 for a read.
    const std::uint8_t address = static_cast<std::uint8_t>(addr << 1 | (bRead ? 1 : 0));
    return Crc8(Crc8(crc, &address, 1), p, n);
}

}  // namespace

// Turns one SMBus call into one or two messages, the way the kernel emulates SMBus on a plain I2C
// adapter, runs them through Served and copies what was read into the caller's data. Returns 0 or
// an errno value.
int EmulatedAdapter::Smbus(UMockdevIoctlData* arg, std::uint16_t slave, bool bPec) {
    UMockdevIoctlData* s = Resolve(arg, 0, sizeof(i2c_smbus_ioctl_data));
    if (s == nullptr) return EFAULT;
    const auto* call = reinterpret_cast<const i2c_smbus_ioctl_data*>(s->data);
    const bool bRead = call->read_write == I2C_SMBUS_READ;
    std::uint8_t* data = nullptr;
    if (call->size != I2C_SMBUS_QUICK) {
        UMockdevIoctlData* d =
            Resolve(s, offsetof(i2c_smbus_ioctl_data, data), sizeof(i2c_smbus_data));
        if (d == nullptr) return EFAULT;
        data = d->data;
    }
    // The command, a block's count, its bytes and a PEC; what is read, likewise.
    std::uint8_t out[3 + I2C_SMBUS_BLOCK_MAX];
    // Sized for the longest reply: the count, 32 data bytes and a PEC.
    std::uint8_t in[2 + I2C_SMBUS_BLOCK_MAX];
    out[0] = call->command;
    Message m[2] = {{slave, false, out, 1}, {slave, true, in, 0}};
    std::uint32_t count = 1;
    const bool bBlock =
        call->size == I2C_SMBUS_BLOCK_DATA || call->size == I2C_SMBUS_BLOCK_PROC_CALL ||
        call->size == I2C_SMBUS_I2C_BLOCK_DATA || call->size == I2C_SMBUS_I2C_BLOCK_BROKEN;
    // Where the caller supplies the length in data[0], it is checked before it sizes any copy into
    // out or any read into in. A plain block read is exempt, because there the part supplies the
    // count.
    if (bBlock &&
        (!bRead || call->size == I2C_SMBUS_I2C_BLOCK_DATA ||
         call->size == I2C_SMBUS_I2C_BLOCK_BROKEN || call->size == I2C_SMBUS_BLOCK_PROC_CALL) &&
        data[0] > I2C_SMBUS_BLOCK_MAX)
        return EINVAL;
    switch (call->size) {
        case I2C_SMBUS_QUICK:
            m[0] = {slave, bRead, nullptr, 0};
            break;
        case I2C_SMBUS_BYTE:
            if (bRead) m[0] = {slave, true, in, 1};
            break;
        case I2C_SMBUS_BYTE_DATA:
        case I2C_SMBUS_WORD_DATA: {
            const std::uint32_t n = call->size == I2C_SMBUS_BYTE_DATA ? 1 : 2;
            if (bRead) {
                m[1].n = n;
                count = 2;
            } else {
                // The value follows the command in memory order, so a word goes out low byte first
                // on a little-endian host.
                std::memcpy(out + 1, data, n);
                m[0].n = 1 + n;
            }
            break;
        }
        case I2C_SMBUS_PROC_CALL:
            std::memcpy(out + 1, data, 2);
            m[0].n = 3;
            m[1].n = 2;
            count = 2;
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            if (!bRead || call->size == I2C_SMBUS_BLOCK_PROC_CALL) {
                // An SMBus block carries its count on the wire. With data[0] of 3, four bytes are
                // copied and the message is five long: command, count and three data bytes.
                std::memcpy(out + 1, data, data[0] + 1u);
                m[0].n = data[0] + 2u;
            }
            // A block process call reads whatever read_write says, as the kernel's.
            if (bRead || call->size == I2C_SMBUS_BLOCK_PROC_CALL) {
                m[1].n = 1;
                m[1].bRecvLen = true;
                count = 2;
            }
            break;
        case I2C_SMBUS_I2C_BLOCK_BROKEN:
        case I2C_SMBUS_I2C_BLOCK_DATA:
            if (bRead) {
                m[1].n = data[0];
                count = 2;
            } else {
                // An I2C block has the same layout in data but sends no count: with data[0] of 3
                // the message is four bytes, the command and the data.
                std::memcpy(out + 1, data + 1, data[0]);
                m[0].n = 1u + data[0];
            }
            break;
        default:
            return EOPNOTSUPP;
    }
    if (count == 1 && m[0].bRead) m[0].pData = in;
    // As the kernel: no PEC for a quick command or an I2C block.
    const bool bWantsPec = bPec && call->size != I2C_SMBUS_QUICK &&
                           call->size != I2C_SMBUS_I2C_BLOCK_DATA &&
                           call->size != I2C_SMBUS_I2C_BLOCK_BROKEN;
    std::uint8_t partial = 0;
    Message& last = m[count - 1];
    if (bWantsPec) {
        // A single write carries its PEC as its last byte. In a write followed by a read, one PEC
        // at the end covers both, so the write's CRC is kept in partial and continued over the
        // repeated address and the bytes read.
        if (!m[0].bRead) {
            if (count == 1) {
                out[m[0].n] = MessagePec(0, slave, false, out, m[0].n);
                ++m[0].n;
            } else {
                partial = MessagePec(0, slave, false, out, m[0].n);
            }
        }
        // Room for the part's PEC. For a block read this makes the starting length 2, so Transfer
        // reads the PEC after the data.
        if (last.bRead) ++last.n;
    }
    const int err = Served(I2C_SMBUS, m, count);
    if (err != 0) return err;
    // last refers to the message Transfer updated, so last.n is the final length even for a block
    // whose count came from the part. The last byte is compared with the CRC of those before it.
    if (bWantsPec && last.bRead &&
        MessagePec(partial, slave, true, last.pData, last.n - 1) != last.pData[last.n - 1])
        return EBADMSG;
    if (!last.bRead || call->size == I2C_SMBUS_QUICK) return 0;
    switch (call->size) {
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // Transfer has already limited in[0] to 1 to 32, so the count and data fit the
            // caller's block. A PEC after them is not copied.
            std::memcpy(data, in, in[0] + 1u);
            break;
        case I2C_SMBUS_I2C_BLOCK_BROKEN:
        case I2C_SMBUS_I2C_BLOCK_DATA:
            // The caller's data[0] stays as the length it asked for, and the bytes go after it.
            std::memcpy(data + 1, in, data[0]);
            break;
        default:
            std::memcpy(data, in,
                        call->size == I2C_SMBUS_BYTE || call->size == I2C_SMBUS_BYTE_DATA ? 1 : 2);
    }
    return 0;
}

}  // namespace usbbridge::test
