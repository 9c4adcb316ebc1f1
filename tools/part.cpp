/*
 * Looks up an EEPROM by name in the simulated firmware's kind table and copies its geometry and
 * write time into a Part; an unknown name yields a message listing the table's EEPROMs.
 */
#include "part.h"

#include "text/shown_text.h"
#include "wire/part_catalogue.h"

namespace usbbridge::tool {

bool FindPart(const std::string& name, Part* pPart, std::string* pError) {
    const ubsim_kind_info* k =
        ubsim_find_kind(name.data(), static_cast<std::uint32_t>(name.size()));
    // A kind that is no EEPROM is refused like an unknown name, and *pPart then stays untouched.
    if (k != nullptr && k->kind == UBSIM_KIND_EEPROM) {
        pPart->strName = k->name;
        pPart->nSize = k->size;
        pPart->nPage = k->page_size;
        pPart->nAddressBytes = k->address_bytes;
        pPart->writeCycle = std::chrono::microseconds(k->write_cycle_us);
        return true;
    }
    std::string names;
    for (std::uint32_t i = 0; const ubsim_kind_info* p = ubsim_kind(i); ++i) {
        if (p->kind == UBSIM_KIND_EEPROM)
            names += (names.empty() ? "" : ", ") + std::string(p->name);
    }
    *pError = "--part: unknown EEPROM '" + wire::ShownText(name) + "' (one of: " + names + ")";
    return false;
}

std::chrono::microseconds DefaultWriteCycle() {
    return std::chrono::microseconds(UBSIM_DEFAULT_WRITE_CYCLE_US);
}

}  // namespace usbbridge::tool
