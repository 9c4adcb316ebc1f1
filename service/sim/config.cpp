// Device lists of a simulated board: their text form and the storage they need.
#include "service/sim/firmware.h"
#include "service/sim/targets.h"

namespace {

struct KindName {
    const char* name;
    uint8_t kind;
    uint8_t address_bytes;
    uint32_t size;
    uint32_t page_size;
};

// Serial EEPROMs as the real parts of each name: size, page size, address width.
constexpr KindName KIND_NAMES[] = {
    {"eeprom8", UBSIM_KIND_EEPROM, 1, 256, 8},
    {"eeprom16", UBSIM_KIND_EEPROM, 2, 32768, 64},
    {"24c01", UBSIM_KIND_EEPROM, 1, 128, 8},
    {"24c02", UBSIM_KIND_EEPROM, 1, 256, 8},
    {"24c32", UBSIM_KIND_EEPROM, 2, 4096, 32},
    {"24c64", UBSIM_KIND_EEPROM, 2, 8192, 32},
    {"24c128", UBSIM_KIND_EEPROM, 2, 16384, 64},
    {"24c256", UBSIM_KIND_EEPROM, 2, 32768, 64},
    {"24c512", UBSIM_KIND_EEPROM, 2, 65536, 128},
    {"regs", UBSIM_KIND_REGISTERS, 1, 0, 0},
    {"isp", UBSIM_KIND_ISP, 2, 0, 0},
};

// Turns the text form of a board's device list into an array of device configurations, and adds up
// the memory those devices need. The text is not copied or cut: the helpers pass offset ranges
// [begin, end) into it, so a fault can be reported as a position in the caller's own string.
// ubsim_parse_devices splits the list at commas and hands each device item to parse_device, which
// starts from the defaults of the kind, overlays the settings given and lets
// ubsim_target_complete_config have the last word. The count is zeroed first and filled in only on
// success.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

// True when text[begin, end) is word, ignoring case.
bool equals(const char* text, uint32_t begin, uint32_t end, const char* word) {
    // Letters of the text are lowered but those of word are not, so word must be given in lower
    // case.
    uint32_t i = begin;
    for (; i < end && *word != '\0'; ++i, ++word)
        if (lower(text[i]) != *word) return false;
    // Both must run out together: neither "tw" nor "twrx" matches "twr".
    return i == end && *word == '\0';
}

// Moves both ends inward; a range of nothing but blanks ends up empty, the ends meeting without
// crossing.
void trim(const char* text, uint32_t* begin, uint32_t* end) {
    while (*begin < *end && is_space(text[*begin])) ++*begin;
    while (*end > *begin && is_space(text[*end - 1])) --*end;
}

// A number 0..0x7F, "0x" hexadecimal or decimal.
bool parse_address(const char* text, uint32_t begin, uint32_t end, uint8_t* out) {
    uint32_t base = 10;
    if (end - begin > 2 && text[begin] == '0' && lower(text[begin + 1]) == 'x') {
        base = 16;
        begin += 2;
    }
    if (begin == end) return false;
    uint32_t value = 0;
    for (uint32_t i = begin; i < end; ++i) {
        const char c = lower(text[i]);
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        value = value * base + digit;
        if (value > 0x7F) return false;
    }
    *out = static_cast<uint8_t>(value);
    return true;
}

}  // namespace

extern "C" {

int ubsim_parse_devices(const char* text, uint32_t length, ubsim_device_config* out, uint32_t max,
                        uint32_t* count, uint32_t* error_offset) {
    *count = 0;
    *error_offset = 0;
    uint32_t begin = 0;
    uint32_t end = length;
    trim(text, &begin, &end);
    if (begin == end || equals(text, begin, end, "none")) return UBSIM_OK;
    if (equals(text, begin, end, "default")) {
        static constexpr char DEFAULTS[] = UBSIM_DEFAULT_DEVICES;
        return ubsim_parse_devices(DEFAULTS, sizeof(DEFAULTS) - 1, out, max, count, error_offset);
    }
    uint32_t n = 0;
    uint32_t at = 0;
    while (at <= length) {
        uint32_t item_end = at;
        while (item_end < length && text[item_end] != ',') ++item_end;
        uint32_t b = at;
        uint32_t e = item_end;
        trim(text, &b, &e);
        *error_offset = b;
        uint32_t colon = b;
        while (colon < e && text[colon] != ':') ++colon;
        if (b == e || colon == e) return UBSIM_E_SYNTAX;
        uint32_t kind_end = colon;
        uint32_t address_begin = colon + 1;
        trim(text, &b, &kind_end);
        trim(text, &address_begin, &e);
        const KindName* kind = nullptr;
        for (const KindName& k : KIND_NAMES)
            if (equals(text, b, kind_end, k.name)) kind = &k;
        if (kind == nullptr) return UBSIM_E_KIND;
        ubsim_device_config config{};
        *error_offset = address_begin;
        if (!parse_address(text, address_begin, e, &config.address)) return UBSIM_E_ADDRESS;
        for (uint32_t i = 0; i < n; ++i)
            if (out[i].address == config.address) return UBSIM_E_DUPLICATE;
        if (n >= max || n >= UBSIM_MAX_DEVICES) return UBSIM_E_TOO_MANY;
        config.kind = kind->kind;
        config.address_bytes = kind->address_bytes;
        config.size = kind->size;
        config.page_size = kind->page_size;
        const int checked = ubsim_target_complete_config(&config);
        if (checked != UBSIM_OK) return checked;
        out[n++] = config;
        at = item_end + 1;
    }
    *count = n;
    *error_offset = 0;
    return UBSIM_OK;
}

const char* ubsim_error_text(int code) {
    switch (code) {
        case UBSIM_OK:
            return "no error";
        case UBSIM_E_SYNTAX:
            return "expected kind:address";
        case UBSIM_E_KIND:
            return "unknown device kind (eeprom8, eeprom16, 24c01, 24c02, 24c32, 24c64, 24c128, "
                   "24c256, 24c512, regs, isp)";
        case UBSIM_E_ADDRESS:
            return "address must be 0x00..0x7f";
        case UBSIM_E_DUPLICATE:
            return "two devices at one address";
        case UBSIM_E_TOO_MANY:
            return "too many devices on one board (at most 16)";
        case UBSIM_E_STORAGE:
            return "storage too small for the devices";
        default:
            return "device configuration not valid";
    }
}

uint32_t ubsim_storage_size(const ubsim_device_config* devices, uint32_t count) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Completed on a copy, so the caller's list stays as it is. An entry that cannot be
        // completed adds nothing to the total; ubsim_init reports it when it completes the same
        // entry itself.
        ubsim_device_config config = devices[i];
        if (ubsim_target_complete_config(&config) == UBSIM_OK) total += config.size;
    }
    return total;
}

}  // extern "C"
