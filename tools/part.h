// The EEPROM parts that 'write --part' knows: the simulated firmware's kind table,
// which describes the real 24Cxx parts (size, page, address width, tWR).
#ifndef USBBRIDGE_TOOLS_PART_H
#define USBBRIDGE_TOOLS_PART_H

#include <chrono>
#include <cstdint>
#include <string>

namespace usbbridge::tool {

struct Part {
    std::string strName;
    std::uint32_t nSize = 0;
    std::uint32_t nPage = 0;
    std::uint32_t nAddressBytes = 1;
    std::chrono::microseconds writeCycle{0};
};

// The EEPROM kind named name (any case). False with a message listing the kinds.
bool FindPart(const std::string& name, Part* pPart, std::string* pError);

// The write cycle assumed for a slave written without --part.
std::chrono::microseconds DefaultWriteCycle();

}  // namespace usbbridge::tool

#endif
