#include "service/i2c/adapter.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "wire/number.h"
#include "wire/shown_text.h"

namespace usbbridge::service::i2c {

namespace {

constexpr char SYSFS_CLASS[] = "/sys/class/i2c-dev";
// A part that refuses its address this soon after an acknowledged write to it is
// taken to be in its write cycle (the longest tWR of serial EEPROMs is well below).
constexpr std::uint64_t WRITE_CYCLE_WINDOW_NS = std::uint64_t{UBSIM_MAX_TWR_MS} * 1000000u;

std::uint64_t NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string ReadLine(const std::string& strPath) {
    std::ifstream in(strPath);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string BaseName(const std::string& s) { return s.substr(s.rfind('/') + 1); }

// The adapters sysfs lists: i2c-N entries with their names.
std::vector<AdapterInfo> ListAdapters() {
    std::vector<AdapterInfo> adapters;
    DIR* dir = ::opendir(SYSFS_CLASS);
    if (dir == nullptr) return adapters;
    while (const dirent* e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry.rfind("i2c-", 0) != 0) continue;
        adapters.push_back(
            {"/dev/" + entry, ReadLine(std::string(SYSFS_CLASS) + "/" + entry + "/name")});
    }
    ::closedir(dir);
    return adapters;
}

}  // namespace

bool FindAdapter(const std::string& strSelector, AdapterInfo* pInfo, std::string* pError) {
    if (strSelector.empty()) {
        *pError = "i2c: needs a device node (i2c:/dev/i2c-1) or an adapter name pattern";
        return false;
    }
    if (strSelector[0] == '/') {
        pInfo->strNode = strSelector;
        pInfo->strName = ReadLine(std::string(SYSFS_CLASS) + "/" + BaseName(strSelector) + "/name");
        return true;
    }
    std::vector<AdapterInfo> matches;
    for (const AdapterInfo& a : ListAdapters())
        if (::fnmatch(strSelector.c_str(), a.strName.c_str(), 0) == 0) matches.push_back(a);
    if (matches.size() == 1) {
        *pInfo = matches[0];
        return true;
    }
    if (matches.empty()) {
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
    const std::string base = std::string(SYSFS_CLASS) + "/" + BaseName(strNode) + "/device/";
    // The device tree's clock-frequency: one big-endian 32-bit cell.
    std::ifstream in(base + "of_node/clock-frequency", std::ios::binary);
    unsigned char cell[4];
    if (in.read(reinterpret_cast<char*>(cell), 4))
        return (std::uint32_t{cell[0]} << 24) | (std::uint32_t{cell[1]} << 16) |
               (std::uint32_t{cell[2]} << 8) | cell[3];
    const std::string text = ReadLine(base + "bus_clock_hz");
    // By the rule of every number from outside: anything but a clock in range is none.
    const number::Parsed parsed = number::Parse(text.data(), text.size(), 0, 0xFFFFFFFF);
    return parsed.result == number::ParseResult::Ok ? static_cast<std::uint32_t>(parsed.value) : 0;
}

Adapter::~Adapter() { Close(); }

void Adapter::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_bGone = false;
    m_lastWriteSlave = -1;
}

bool Adapter::Open(const AdapterInfo& info, std::string* pError) {
    Close();
    const std::string what =
        wire::ShownPath(info.strNode) +
        (info.strName.empty() ? ""
                              : " (\"" + wire::ShownText(info.strName, wire::kWholeText) + "\")");
    const int fd = ::open(info.strNode.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        *pError = "cannot open " + what + ": " + std::strerror(err);
        if (err == EACCES || err == EPERM)
            *pError += "; the i2c group may use it (add the service's user to the group i2c)";
        return false;
    }
    // Only an i2c-dev node answers I2C_FUNCS (anything else: ENOTTY or EINVAL).
    unsigned long funcs = 0;
    if (::ioctl(fd, I2C_FUNCS, &funcs) != 0) {
        const int err = errno;
        ::close(fd);
        *pError = wire::ShownPath(info.strNode) +
                  " is not an I2C adapter (I2C_FUNCS: " + std::strerror(err) + ")";
        return false;
    }
    if ((funcs & I2C_FUNC_I2C) == 0) {
        ::close(fd);
        *pError = "I2C adapter " + what +
                  " takes no plain I2C transfers (I2C_FUNC_I2C); SMBus-only adapters are not "
                  "served";
        return false;
    }
    m_fd = fd;
    return true;
}

int Adapter::OutcomeOf(int err) {
    switch (err) {
        case ENXIO:
        case EREMOTEIO:
            return UBSIM_BUS_NO_ACK;
        case ETIMEDOUT:
            return UBSIM_BUS_TIMEOUT;
        case EAGAIN:
            return UBSIM_BUS_ARBITRATION;
        case ENODEV:
        case ENOENT:
        case EBADF:
            return UBSIM_BUS_GONE;
        default:
            return UBSIM_BUS_ERROR;
    }
}

int Adapter::Transfer(std::uint8_t slave, std::uint32_t nWrite, std::uint8_t* pRead,
                      std::uint32_t nRead) {
    if (slave > 0x7F) return UBSIM_BUS_NO_ACK;  // no 7-bit address: nothing can answer
    if (m_fd < 0 || m_bGone) return UBSIM_BUS_GONE;
    i2c_msg msgs[2];
    std::uint32_t n = 0;
    if (nWrite > 0) msgs[n++] = {slave, 0, static_cast<__u16>(nWrite), m_message};
    if (nRead > 0 || nWrite == 0) msgs[n++] = {slave, I2C_M_RD, static_cast<__u16>(nRead), pRead};
    i2c_rdwr_ioctl_data data{msgs, n};
    if (::ioctl(m_fd, I2C_RDWR, &data) >= 0) {
        if (nWrite > 0 && nRead == 0) {
            m_lastWriteSlave = slave;
            m_lastWriteNs = NowNs();
        }
        return UBSIM_BUS_ACK;
    }
    int outcome = OutcomeOf(errno);
    if (outcome == UBSIM_BUS_GONE) m_bGone = true;
    if (outcome == UBSIM_BUS_NO_ACK && slave == m_lastWriteSlave &&
        NowNs() - m_lastWriteNs < WRITE_CYCLE_WINDOW_NS)
        outcome = UBSIM_BUS_BUSY;
    return outcome;
}

int Adapter::WriteMessage(std::uint8_t slave, const std::uint8_t* sub, std::uint32_t nSub,
                          const std::uint8_t* data, std::uint32_t n) {
    std::memcpy(m_message, sub, nSub);
    if (n > 0) std::memcpy(m_message + nSub, data, n);
    return Transfer(slave, nSub + n, nullptr, 0);
}

// A register read: the sub-address, a repeated start and the read, in one transfer.
int Adapter::Read(void* bus, ubsim_bus_transfer* t, std::uint8_t* data) {
    auto* self = static_cast<Adapter*>(bus);
    std::memcpy(self->m_message, t->sub, t->sub_length);
    return self->Transfer(t->slave, t->sub_length, data, t->length);
}

// A continued read: a current-address read, where the part's counter stands after
// the last chunk; addressed again at the next sub-address when another session used
// the bus meanwhile.
int Adapter::ReadOn(void* bus, ubsim_bus_transfer* t, std::uint8_t* data) {
    if (t->flags & UBSIM_XFER_RESUME) return Read(bus, t, data);
    auto* self = static_cast<Adapter*>(bus);
    if (t->length == 0) return UBSIM_BUS_ACK;  // the stop of a transaction already ended
    return self->Transfer(t->slave, 0, data, t->length);
}

// A register write: one message of the sub-address and the data.
int Adapter::Write(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data) {
    return static_cast<Adapter*>(bus)->WriteMessage(t->slave, t->sub, t->sub_length, data,
                                                    t->length);
}

// A continued write: a message of its own, addressed at the next sub-address. The
// empty chunk that ends a transaction of full chunks sends nothing: the last message
// had its stop condition.
int Adapter::WriteOn(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data) {
    if (t->length == 0) return UBSIM_BUS_ACK;
    return Write(bus, t, data);
}

int Adapter::IspLine(void* bus, std::uint8_t slave, std::uint8_t sub, std::uint16_t,
                     const std::uint8_t* line, std::uint32_t) {
    return static_cast<Adapter*>(bus)->WriteMessage(slave, &sub, 1, line, UBSIM_ISP_LINE);
}

// Every transfer ended with its stop condition already.
void Adapter::Stop(void*, std::uint32_t, std::uint32_t*) {}

std::uint64_t Adapter::Clock(void*) { return NowNs(); }

const ubsim_bus_ops* Adapter::BusOps() {
    static const ubsim_bus_ops OPS = {Read, ReadOn, Write, WriteOn, IspLine, Stop, Clock};
    return &OPS;
}

}  // namespace usbbridge::service::i2c
