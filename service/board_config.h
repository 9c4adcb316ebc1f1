// Board lists in the syntax of usbbridged's --board arguments and of
// EmbeddedService::Start: boards separated by ';', each a device list
// "kind:address[,kind:address...]" ("default", "none"; see sim/firmware.h).
#ifndef USBBRIDGE_SERVICE_BOARD_CONFIG_H
#define USBBRIDGE_SERVICE_BOARD_CONFIG_H

#include <string>
#include <vector>

#include "service/sim/firmware.h"

namespace usbbridge::service {

struct BoardConfig {
    std::string strDevices;  // the device list as given ("default" expanded)
    std::vector<ubsim_device_config> devices;
};

// One board's device list. False with a message naming the fault.
bool ParseDevices(const std::string& text, BoardConfig* pBoard, std::string* pError);

// Boards separated by ';'; an empty text is no board.
bool ParseBoardList(const std::string& text, std::vector<BoardConfig>* pBoards,
                    std::string* pError);

}  // namespace usbbridge::service

#endif
