// A kernel I2C adapter through i2c-dev (/dev/i2c-N): opening it, and the bus of the
// firmware's seam (service/firmware/firmware.h) over it. See docs/service.md for how frames map
// onto i2c-dev.
#ifndef USBBRIDGE_SERVICE_I2C_ADAPTER_H
#define USBBRIDGE_SERVICE_I2C_ADAPTER_H

#include <cstdint>
#include <memory>
#include <string>

#include "service/boards/i2c/node.h"
#include "service/firmware/firmware.h"

namespace usbbridge::service::i2c {

// One open adapter, and the firmware's bus over it. Not thread-safe: the board's lock
// serialises every call.
class Adapter {
public:
    Adapter() = default;
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // Where Open claims the adapter, and for whom: an adapter another owner holds is
    // refused. Without claims every adapter is taken.
    void SetClaims(std::shared_ptr<Claims> pClaims, std::string strOwner);
    // Checks the node (CheckNode), claims its adapter, opens it and checks that it
    // takes plain I2C transfers. False with a message (permissions name the i2c group;
    // an adapter without I2C_FUNC_I2C is refused by name; a claimed one names its
    // holder).
    bool Open(const AdapterInfo& info, std::string* pError);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // True once a transfer found the adapter gone (ENODEV); Close or Open clears it.
    bool Gone() const { return m_bGone; }

    // The seam's operations; the context is the Adapter.
    static const ubsim_bus_ops* BusOps();

    // The outcome of a failed i2c-dev transfer's errno.
    static int OutcomeOf(int err);

private:
    // One I2C_RDWR: a write message of nWrite bytes of m_message (none when 0), then a
    // read message of nRead bytes into pRead (none when 0), with a stop at the end.
    int Transfer(std::uint8_t slave, std::uint32_t nWrite, std::uint8_t* pRead,
                 std::uint32_t nRead);
    // The sub-address bytes and n data bytes as one write message.
    int WriteMessage(std::uint8_t slave, const std::uint8_t* sub, std::uint32_t nSub,
                     const std::uint8_t* data, std::uint32_t n);
    static int Read(void* bus, ubsim_bus_transfer* t, std::uint8_t* data);
    static int ReadOn(void* bus, ubsim_bus_transfer* t, std::uint8_t* data);
    static int Write(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data);
    static int WriteOn(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data);
    static int IspLine(void* bus, std::uint8_t slave, std::uint8_t sub, std::uint16_t aux,
                       const std::uint8_t* line, std::uint32_t clock_khz);
    static void Stop(void* bus, std::uint32_t clock_khz, std::uint32_t* cursor);
    static std::uint64_t Clock(void* bus);
    // A transfer frame's messages as one I2C_RDWR.
    static int Messages(void* bus, ubsim_i2c_msg* msgs, std::uint32_t count,
                        std::uint32_t clock_khz, std::uint32_t* done);
    // Outcome of a NACK: busy when the part was written just before.
    int NackOutcome(std::uint16_t slave) const;

    int m_fd = -1;
    unsigned long m_funcs = 0;  // I2C_FUNCS
    bool m_bGone = false;
    std::shared_ptr<Claims> m_pClaims;
    std::string m_strOwner;
    std::string m_strClaim;  // the key of the adapter held open, empty when none
    // Per 7-bit slave address, when it last acknowledged a write (0: not since the
    // adapter was opened): a part that stops acknowledging right after a write is in
    // its write cycle, not absent, whatever other parts were written meanwhile.
    std::uint64_t m_writeNs[0x80] = {};
    std::uint8_t m_message[2 + UBSIM_MAX_FRAME];  // the write message being sent
};

}  // namespace usbbridge::service::i2c

#endif
