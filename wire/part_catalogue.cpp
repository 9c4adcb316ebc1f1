// The kind table: every kind of device a device list names, as the real parts.
// Freestanding, and apart from the firmware, so that programs which only describe
// the parts (the usbbridge tool) can take it alone.
#include "wire/part_catalogue.h"

namespace {

// The kinds of device a list names. EEPROMs as the real 24Cxx parts of each name
// (Microchip 24LC/24AA, Atmel AT24C, ST M24C, onsemi CAT24C): size, page, address
// width, tWR (5 ms for all of them), the fastest bus clock of the common parts. The
// port expander is the 400 kHz PCA8574 flavour of the PCF8574 (whose original is rated
// 100 kHz: max_khz=100), so that the tool's default clock reaches it; the sensor is an
// LM75A.
constexpr ubsim_kind_info KINDS[] = {
    {"eeprom8", "24c02", UBSIM_KIND_EEPROM, 1, 256, 8, 5000, 400},
    {"eeprom16", "24c256", UBSIM_KIND_EEPROM, 2, 32768, 64, 5000, 400},
    {"24c01", "24c01", UBSIM_KIND_EEPROM, 1, 128, 8, 5000, 400},
    {"24c02", "24c02", UBSIM_KIND_EEPROM, 1, 256, 8, 5000, 400},
    {"24c32", "24c32", UBSIM_KIND_EEPROM, 2, 4096, 32, 5000, 400},
    {"24c64", "24c64", UBSIM_KIND_EEPROM, 2, 8192, 32, 5000, 400},
    {"24c128", "24c128", UBSIM_KIND_EEPROM, 2, 16384, 64, 5000, 400},
    {"24c256", "24c256", UBSIM_KIND_EEPROM, 2, 32768, 64, 5000, 400},
    {"24c512", "24c512", UBSIM_KIND_EEPROM, 2, 65536, 128, 5000, 1000},
    {"regs", "register file", UBSIM_KIND_REGISTERS, 1, 256, 0, 0, 0},
    {"isp", "ISP target", UBSIM_KIND_ISP, 2, 65536, 0, 0, 0},
    {"pcf8574", "port expander", UBSIM_KIND_EXPANDER, 0, 2, 0, 0, 400},
    {"lm75", "temp. sensor", UBSIM_KIND_SENSOR, 1, 8, 0, 0, 400},
};
constexpr uint32_t KIND_COUNT = sizeof(KINDS) / sizeof(KINDS[0]);

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" {

const ubsim_kind_info* ubsim_kind(uint32_t index) {
    return index < KIND_COUNT ? &KINDS[index] : nullptr;
}

const ubsim_kind_info* ubsim_find_kind(const char* name, uint32_t length) {
    for (const ubsim_kind_info& k : KINDS) {
        uint32_t i = 0;
        while (i < length && k.name[i] != '\0' && lower(name[i]) == k.name[i]) ++i;
        if (i == length && k.name[i] == '\0') return &k;
    }
    return nullptr;
}

}  // extern "C"
