// Kernel I2C adapters as i2c-dev shows them: finding one by its node or by the name
// sysfs gives it (/sys/class/i2c-dev/i2c-N/name), and its bus clock.
#ifndef USBBRIDGE_SERVICE_I2C_NODE_H
#define USBBRIDGE_SERVICE_I2C_NODE_H

#include <cstdint>
#include <string>

namespace usbbridge::service::i2c {

// An adapter as the board list names it: a device node ("/dev/i2c-1") or a shell
// pattern for its sysfs name (/sys/class/i2c-dev/i2c-N/name).
struct AdapterInfo {
    std::string strNode;  // /dev/i2c-N
    std::string strName;  // its sysfs name; empty when sysfs has none
};

// The adapter that a selector names. A pattern must match exactly one adapter. False with
// a message naming what was looked for.
bool FindAdapter(const std::string& strSelector, AdapterInfo* pInfo, std::string* pError);

// The bus clock sysfs or the device tree gives for a node's adapter, in Hz; 0 when
// nothing tells.
std::uint32_t AdapterClockHz(const std::string& strNode);

}  // namespace usbbridge::service::i2c

#endif
