// Board lists in the syntax of usbbridged's --board arguments and of
// EmbeddedService::Start: boards separated by ';', each a device list
// "kind:address[,kind:address...]" ("default", "none"; see service/firmware/firmware.h), or a
// kernel I2C adapter, "i2c:/dev/i2c-N" or "i2c:NAME-PATTERN" (see i2c/node.h).
#ifndef USBBRIDGE_SERVICE_BOARD_CONFIG_H
#define USBBRIDGE_SERVICE_BOARD_CONFIG_H

#include <string>
#include <vector>

#include "service/boards/i2c/adapter.h"
#include "service/firmware/firmware.h"

namespace usbbridge::service {

struct BoardConfig {
    std::string strDevices;  // the device list as given ("default" expanded)
    std::vector<ubsim_device_config> devices;
    // An I2C adapter board: what followed "i2c:", and the adapter it names.
    bool bI2c = false;
    std::string strI2cSelector;
    i2c::AdapterInfo adapter;
};

// One board's device list, or an I2C adapter: a name pattern must match one adapter or
// none yet (an adapter not found: no node), and "i2c:i2c-N" is the node /dev/i2c-N.
// False with a message naming the fault.
bool ParseDevices(const std::string& text, BoardConfig* pBoard, std::string* pError);

// True for an I2C adapter's board ("i2c:..."), before any lookup.
bool IsAdapterBoard(const std::string& text);

// Boards separated by ';'; an empty text is no board.
bool ParseBoardList(const std::string& text, std::vector<BoardConfig>* pBoards,
                    std::string* pError);

}  // namespace usbbridge::service

#endif
