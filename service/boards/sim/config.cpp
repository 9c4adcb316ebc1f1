// Device lists of a simulated board: their text form and the storage they need. The
// kinds they name are in wire/part_catalogue.cpp.
#include "service/boards/sim/targets.h"
#include "service/firmware/firmware.h"
#include "text/number.h"

namespace {

// Folds ASCII letters only; other bytes, including those above 0x7F, pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Line breaks don't count as blanks, so a newline inside a list stays part of the word it touches.
bool is_space(char c) { return c == ' ' || c == '\t'; }

// True when text[begin, end) is word, ignoring case.
bool equals(const char* text, uint32_t begin, uint32_t end, const char* word) {
    // Only the text is folded, so word has to be given in lower case or it never matches a letter.
    uint32_t i = begin;
    for (; i < end && *word != '\0'; ++i, ++word)
        if (lower(text[i]) != *word) return false;
    // Both must run out together: neither "tw" nor "twrx" passes for "twr".
    return i == end && *word == '\0';
}

// Each loop stops at the other bound, so a blank range ends up empty with *begin == *end, never
// crossed.
void trim(const char* text, uint32_t* begin, uint32_t* end) {
    while (*begin < *end && is_space(text[*begin])) ++*begin;
    while (*end > *begin && is_space(text[*end - 1])) --*end;
}

// A number 0..max by the rule of every number from outside (text/number.h).
bool parse_number(const char* text, uint32_t begin, uint32_t end, uint32_t max, uint32_t* out) {
    // Parse gets a pointer and a length because the range is not NUL-terminated. On failure *out
    // keeps its old value.
    const usbbridge::number::Parsed parsed =
        usbbridge::number::Parse(text + begin, end - begin, 0, max);
    if (parsed.result != usbbridge::number::ParseResult::Ok) return false;
    *out = static_cast<uint32_t>(parsed.value);
    return true;
}

// Finds c in text[begin, end); end when absent.
uint32_t find(const char* text, uint32_t begin, uint32_t end, char c) {
    while (begin < end && text[begin] != c) ++begin;
    // Returning end rather than a special value lets callers use the result directly as the end of
    // a field, whether or not a separator follows.
    return begin;
}

// A key=value setting in text[begin, end): its trimmed key and value.
struct Setting {
    uint32_t key_begin, key_end, value_begin, value_end;
};

// Splits at the first '=', so a later one belongs to the value. An empty key or value is not
// refused here: the key comparison or the value's own check does that. Without '=' *out is left
// unset.
bool split_setting(const char* text, uint32_t begin, uint32_t end, Setting* out) {
    const uint32_t eq = find(text, begin, end, '=');
    if (eq == end) return false;
    *out = {begin, eq, eq + 1, end};
    trim(text, &out->key_begin, &out->key_end);
    trim(text, &out->value_begin, &out->value_end);
    return true;
}

// One key=value of a device; bit in *seen marks the keys given.
int apply_device_setting(const char* text, const Setting& s, ubsim_device_config* config,
                         uint32_t* seen) {
    uint32_t value = 0;
    uint32_t bit = 0;
    if (equals(text, s.key_begin, s.key_end, "twr")) {
        bit = 1;
        // The kind is checked before the number, so "regs:0x20:twr=5" fails with
        // UBSIM_E_NOT_EEPROM whatever the value is.
        if (config->kind != UBSIM_KIND_EEPROM) return UBSIM_E_NOT_EEPROM;
        // Zero has to be refused because ubsim_target_complete_config reads a write_cycle_us of 0
        // as "not given" and would put the default there.
        if (!parse_number(text, s.value_begin, s.value_end, UBSIM_MAX_TWR_MS, &value) || value == 0)
            return UBSIM_E_TWR;
        // Milliseconds to microseconds: twr=5 is stored as 5000, replacing the kind's own time.
        config->write_cycle_us = value * 1000u;
    } else if (equals(text, s.key_begin, s.key_end, "max_khz")) {
        bit = 2;
        if (!parse_number(text, s.value_begin, s.value_end, 0xFFFF, &value) || value == 0)
            return UBSIM_E_MAX_KHZ;
        config->max_khz = value;
    } else {
        return UBSIM_E_KEY;
    }
    // Tested after the value, so a repeated key with a bad value reports the value. By now config
    // holds the second value, which is harmless only because the caller gives up on any error.
    if (*seen & bit) return UBSIM_E_REPEATED;
    *seen |= bit;
    return UBSIM_OK;
}

// kind:address[:key=value...] in text[b, e); *error_offset where a fault is, or at
// the address.
int parse_device(const char* text, uint32_t b, uint32_t e, ubsim_device_config* config,
                 uint32_t* error_offset) {
    const uint32_t colon = find(text, b, e, ':');
    // *error_offset is not touched for these two errors, so it stays at the start of the item,
    // where ubsim_parse_devices put it.
    if (b == e || colon == e) return UBSIM_E_SYNTAX;
    uint32_t kind_end = colon;
    trim(text, &b, &kind_end);
    const ubsim_kind_info* kind = ubsim_find_kind(text + b, kind_end - b);
    if (kind == nullptr) return UBSIM_E_KIND;
    *config = {};
    config->kind = kind->kind;
    config->address_bytes = kind->address_bytes;
    config->size = kind->size;
    config->page_size = kind->page_size;
    // The kind's write cycle and clock limit are starting values that the settings below may
    // replace, so they must be copied before the loop.
    config->write_cycle_us = kind->write_cycle_us;
    config->max_khz = kind->max_khz;
    uint32_t at = colon + 1;
    uint32_t field_end = find(text, at, e, ':');
    uint32_t address_begin = at;
    uint32_t address_end = field_end;
    trim(text, &address_begin, &address_end);
    *error_offset = address_begin;
    uint32_t address = 0;
    if (!parse_number(text, address_begin, address_end, 0x7F, &address)) return UBSIM_E_ADDRESS;
    config->address = static_cast<uint8_t>(address);
    uint32_t seen = 0;
    // field_end == e means that no colon is left. A trailing colon still opens one more field: in
    // "24c02:0x50:" it is empty, has no '=' and gives UBSIM_E_SYNTAX.
    while (field_end < e) {
        at = field_end + 1;
        field_end = find(text, at, e, ':');
        uint32_t fb = at;
        uint32_t fe = field_end;
        trim(text, &fb, &fe);
        *error_offset = fb;
        Setting s;
        if (!split_setting(text, fb, fe, &s)) return UBSIM_E_SYNTAX;
        const int applied = apply_device_setting(text, s, config, &seen);
        if (applied != UBSIM_OK) return applied;
    }
    *error_offset = address_begin;  // what follows concerns the device at its address
    // Runs last because it checks the finished configuration and sets the layout of kinds whose
    // layout is fixed.
    return ubsim_target_complete_config(config);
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
    // Blank text and "none" both succeed with *count 0, a board without devices.
    if (begin == end || equals(text, begin, end, "none")) return UBSIM_OK;
    if (equals(text, begin, end, "default")) {
        static constexpr char DEFAULTS[] = UBSIM_DEFAULT_DEVICES;
        // The size less one leaves out the terminating NUL, which is not part of the list. An
        // error offset from this call counts within DEFAULTS, not within the caller's text.
        return ubsim_parse_devices(DEFAULTS, sizeof(DEFAULTS) - 1, out, max, count, error_offset);
    }
    uint32_t n = 0;
    uint8_t cycle_reply = UBSIM_CYCLE_BUSY;
    bool cycle_given = false;
    uint32_t at = 0;
    // With <= a comma at the very end still yields an item: "regs:0x20," has length 10, its comma
    // at 9 sets at to 10, and the empty item there is a syntax error. After the last item at is
    // length + 1, which ends the loop.
    while (at <= length) {
        const uint32_t item_end = find(text, at, length, ',');
        uint32_t b = at;
        uint32_t e = item_end;
        trim(text, &b, &e);
        *error_offset = b;
        at = item_end + 1;
        Setting s;
        // The colon decides, not the '=': "24c02:0x50:twr=5" has both and is a device, while
        // "write_cycle=busy" has no colon and concerns the whole board.
        if (find(text, b, e, ':') == e && split_setting(text, b, e, &s)) {
            // A setting of the board rather than a device.
            if (!equals(text, s.key_begin, s.key_end, "write_cycle")) return UBSIM_E_KEY;
            if (cycle_given) return UBSIM_E_REPEATED;
            cycle_given = true;
            if (equals(text, s.value_begin, s.value_end, "busy"))
                cycle_reply = UBSIM_CYCLE_BUSY;
            else if (equals(text, s.value_begin, s.value_end, "no_ack"))
                cycle_reply = UBSIM_CYCLE_NO_ACK;
            else
                return UBSIM_E_WRITE_CYCLE;
            continue;
        }
        ubsim_device_config config;
        const int parsed = parse_device(text, b, e, &config, error_offset);
        if (parsed != UBSIM_OK) return parsed;
        // Compares with the devices accepted so far. This comes before the limit check, so a
        // repeated address on a full board is reported as a duplicate.
        for (uint32_t i = 0; i < n; ++i)
            if (out[i].address == config.address) return UBSIM_E_DUPLICATE;
        // max is the room in out, so this has to precede the store. On any error out may already
        // hold some devices while *count is still 0.
        if (n >= max || n >= UBSIM_MAX_DEVICES) return UBSIM_E_TOO_MANY;
        out[n++] = config;
    }
    // Applied after the loop so that write_cycle also reaches devices listed before it; its place
    // in the list doesn't matter.
    for (uint32_t i = 0; i < n; ++i) out[i].cycle_reply = cycle_reply;
    *count = n;
    *error_offset = 0;
    return UBSIM_OK;
}

// The texts are string literals, so the caller must not free them. A code without a case of its
// own gets the general text, never null.
const char* ubsim_error_text(int code) {
    switch (code) {
        case UBSIM_OK:
            return "no error";
        case UBSIM_E_SYNTAX:
            return "expected kind:address[:key=value...] or write_cycle=busy|no_ack";
        case UBSIM_E_KIND:
            return "unknown device kind (eeprom8, eeprom16, 24c01, 24c02, 24c32, 24c64, 24c128, "
                   "24c256, 24c512, regs, isp, pcf8574, lm75)";
        case UBSIM_E_KEY:
            return "unknown setting (devices take twr=MS and max_khz=KHZ, a board "
                   "write_cycle=busy|no_ack)";
        case UBSIM_E_TWR:
            return "twr takes whole milliseconds 1..100";
        case UBSIM_E_MAX_KHZ:
            return "max_khz takes a bus clock in kHz 1..65535";
        case UBSIM_E_WRITE_CYCLE:
            return "write_cycle takes busy or no_ack";
        case UBSIM_E_NOT_EEPROM:
            return "twr is for EEPROM kinds only";
        case UBSIM_E_REPEATED:
            return "setting given twice";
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

// Adds up the memory of the devices; a register file (256) and a sensor (8) need 264 bytes. A
// device with an invalid configuration adds nothing and is not reported, so the total alone
// doesn't show that the list is valid.
uint32_t ubsim_storage_size(const ubsim_device_config* devices, uint32_t count) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A copy, because completing a configuration writes to it and the caller's list is const.
        // The completed size counts, not the one passed in.
        ubsim_device_config config = devices[i];
        if (ubsim_target_complete_config(&config) == UBSIM_OK) total += config.size;
    }
    return total;
}

}  // extern "C"
