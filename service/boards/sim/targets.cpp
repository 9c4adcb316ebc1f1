// The simulated target devices: serial EEPROMs, a register file, an ISP target, a
// port expander and a temperature sensor.
#include "service/boards/sim/targets.h"

#include "service/firmware/bytes.h"

namespace {

constexpr uint32_t REGISTER_FILE_SIZE = 256;
constexpr uint32_t ISP_IMAGE_SIZE = 65536;
constexpr uint32_t ISP_IMAGE_MODE = 0x10000;  // flag in a position: reads address the image

// The port expander keeps its output latch and the levels the outside world drives on
// its pins (0xFF: nothing pulls a pin low); a pin reads high only where both are 1.
constexpr uint32_t EXPANDER_LATCH = 0;
constexpr uint32_t EXPANDER_INPUTS = 1;
constexpr uint32_t EXPANDER_SIZE = 2;

// The sensor's four registers, two bytes each at offset 2 * pointer, MSB first; the
// configuration register is one byte (the second of its pair is unused).
constexpr uint32_t SENSOR_SIZE = 8;
constexpr uint8_t SENSOR_TEMPERATURE = 0;
constexpr uint8_t SENSOR_CONFIGURATION = 1;
constexpr uint8_t SENSOR_POINTER_MASK = 3;
// THYST and TOS keep nine bits: the low seven of their second byte read 0.
constexpr uint8_t SENSOR_LIMIT_LOW_MASK = 0x80;
constexpr uint16_t SENSOR_POWER_ON[4] = {0x1900, 0x00, 0x4B00, 0x5000};  // 25, -, 75, 80 C

void sensor_write_data(ubsim_device* dev, uint8_t value) {
    const uint32_t index = dev->data_written++;
    const uint8_t reg = static_cast<uint8_t>(dev->pointer);
    if (reg == SENSOR_TEMPERATURE) return;  // read-only
    if (reg == SENSOR_CONFIGURATION) {
        if (index == 0) dev->memory[2 * reg] = value;
        return;
    }
    if (index == 0) dev->memory[2 * reg] = value;
    if (index == 1) dev->memory[2 * reg + 1] = value & SENSOR_LIMIT_LOW_MASK;
}

// A read repeats the register it points at: MSB, LSB, MSB... (the configuration
// register, its one byte).
uint8_t sensor_read(ubsim_device* dev) {
    const uint32_t index = dev->data_written++;
    const uint8_t reg = static_cast<uint8_t>(dev->pointer);
    if (reg == SENSOR_CONFIGURATION) return dev->memory[2 * reg];
    return dev->memory[2 * reg + (index & 1)];
}

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint8_t isp_status_register(const ubsim_device* dev, uint32_t index) {
    switch (index) {
        case 0:
            return static_cast<uint8_t>(dev->isp_lines >> 8);
        case 1:
            return static_cast<uint8_t>(dev->isp_lines);
        case 2:
            return static_cast<uint8_t>(dev->isp_dropped >> 8);
        case 3:
            return static_cast<uint8_t>(dev->isp_dropped);
        case 4:
            return dev->isp_last_sub;
        case 5:
            return static_cast<uint8_t>(dev->isp_last_aux >> 8);
        case 6:
            return static_cast<uint8_t>(dev->isp_last_aux);
        default:
            return 0;
    }
}

// An address byte: the part's counter takes the bytes received so far as its high
// bytes; the ones still missing count as 0.
void take_address_byte(ubsim_device* dev, uint8_t value) {
    const uint32_t width = dev->config.address_bytes;
    dev->address_value = (dev->address_value << 8) | value;
    ++dev->address_received;
    const uint32_t missing = width - dev->address_received;
    dev->pointer = (dev->address_value << (8 * missing)) & (dev->config.size - 1);
}

// A kind whose address width and memory are its own, with no page or write cycle.
int fixed_layout(ubsim_device_config* c, uint8_t address_bytes, uint32_t size) {
    c->address_bytes = address_bytes;
    c->size = size;
    c->page_size = 0;
    c->write_cycle_us = 0;
    return UBSIM_OK;
}

}  // namespace

int ubsim_target_complete_config(ubsim_device_config* c) {
    if (c->address > 0x7F) return UBSIM_E_ADDRESS;
    switch (c->kind) {
        case UBSIM_KIND_EEPROM:
            if (c->address_bytes != 1 && c->address_bytes != 2) return UBSIM_E_CONFIG;
            if (!power_of_two(c->size) || c->size < 16 ||
                c->size > (c->address_bytes == 1 ? 256u : 65536u))
                return UBSIM_E_CONFIG;
            if (!power_of_two(c->page_size) || c->page_size > c->size) return UBSIM_E_CONFIG;
            if (c->write_cycle_us == 0) c->write_cycle_us = UBSIM_DEFAULT_WRITE_CYCLE_US;
            return UBSIM_OK;
        case UBSIM_KIND_REGISTERS:
            return fixed_layout(c, 1, REGISTER_FILE_SIZE);
        case UBSIM_KIND_ISP:
            return fixed_layout(c, 2, ISP_IMAGE_SIZE);
        case UBSIM_KIND_EXPANDER:
            return fixed_layout(c, 0, EXPANDER_SIZE);
        case UBSIM_KIND_SENSOR:
            return fixed_layout(c, 1, SENSOR_SIZE);
        default:
            return UBSIM_E_KIND;
    }
}

void ubsim_target_power_on(ubsim_device* dev) {
    dev->pointer = 0;
    dev->address_received = 0;
    dev->address_value = 0;
    dev->data_written = 0;
    dev->writing = 0;
    dev->isp_image = 0;
    dev->busy_until_ns = 0;
    switch (dev->config.kind) {
        case UBSIM_KIND_EEPROM:
            ubsim_fill_bytes(dev->memory, 0xFF, dev->config.size);
            break;
        case UBSIM_KIND_REGISTERS:
            ubsim_fill_bytes(dev->memory, 0x00, dev->config.size);
            break;
        case UBSIM_KIND_EXPANDER:  // the pins high, as quasi-bidirectional inputs
            ubsim_fill_bytes(dev->memory, 0xFF, dev->config.size);
            break;
        case UBSIM_KIND_SENSOR:
            for (uint32_t i = 0; i < 4; ++i) {
                dev->memory[2 * i] = static_cast<uint8_t>(SENSOR_POWER_ON[i] >> 8);
                dev->memory[2 * i + 1] = static_cast<uint8_t>(SENSOR_POWER_ON[i]);
            }
            break;
        default:
            ubsim_target_isp_erase(dev);
            break;
    }
}

void ubsim_target_begin(ubsim_device* dev, int writing) {
    dev->writing = writing ? 1 : 0;
    dev->address_received = 0;
    dev->address_value = 0;
    dev->data_written = 0;
}

void ubsim_target_address_byte(ubsim_device* dev, uint8_t value) {
    // The expander has no address: a register read's sub-address goes out in the write
    // before its repeated start, and the expander latches it as it latches any byte.
    if (dev->config.kind == UBSIM_KIND_EXPANDER) {
        dev->memory[EXPANDER_LATCH] = value;
        return;
    }
    if (dev->config.kind == UBSIM_KIND_SENSOR) {
        if (dev->address_received == 0) dev->pointer = value & SENSOR_POINTER_MASK;
        dev->address_received = 1;
        return;
    }
    if (dev->address_received < dev->config.address_bytes) take_address_byte(dev, value);
}

void ubsim_target_write_byte(ubsim_device* dev, uint8_t value) {
    if (dev->config.kind == UBSIM_KIND_SENSOR) {
        if (dev->address_received == 0)
            ubsim_target_address_byte(dev, value);
        else
            sensor_write_data(dev, value);
        return;
    }
    if (dev->address_received < dev->config.address_bytes) {
        take_address_byte(dev, value);
        return;
    }
    ++dev->data_written;
    switch (dev->config.kind) {
        case UBSIM_KIND_EEPROM: {
            // The counter rolls over within the page, as on the real parts.
            const uint32_t page = dev->config.page_size;
            dev->memory[dev->pointer] = value;
            dev->pointer = (dev->pointer & ~(page - 1)) | ((dev->pointer + 1) & (page - 1));
            break;
        }
        case UBSIM_KIND_REGISTERS:
            dev->memory[dev->pointer] = value;
            dev->pointer = (dev->pointer + 1) & (REGISTER_FILE_SIZE - 1);
            break;
        case UBSIM_KIND_EXPANDER:  // each byte replaces the last
            dev->memory[EXPANDER_LATCH] = value;
            break;
        default:  // the ISP target takes no data by register writes
            break;
    }
}

void ubsim_target_begin_read(ubsim_device* dev) {
    dev->writing = 0;
    dev->data_written = 0;  // the sensor counts its read bytes here
    if (dev->config.kind != UBSIM_KIND_ISP) return;
    dev->isp_image = dev->address_received >= 2 ? 1 : 0;
    dev->pointer = dev->isp_image ? (dev->address_value & 0xFFFF) : (dev->address_value & 0xFF);
}

uint8_t ubsim_target_read_byte(ubsim_device* dev) {
    if (dev->config.kind == UBSIM_KIND_EXPANDER)
        return dev->memory[EXPANDER_LATCH] & dev->memory[EXPANDER_INPUTS];
    if (dev->config.kind == UBSIM_KIND_SENSOR) return sensor_read(dev);
    if (dev->config.kind == UBSIM_KIND_ISP && !dev->isp_image) {
        const uint8_t value = isp_status_register(dev, dev->pointer);
        dev->pointer = (dev->pointer + 1) & 0xFF;
        return value;
    }
    const uint8_t value = dev->memory[dev->pointer];
    dev->pointer = (dev->pointer + 1) & (dev->config.size - 1);
    return value;
}

uint32_t ubsim_target_position(const ubsim_device* dev) {
    if (dev->config.kind == UBSIM_KIND_ISP && dev->isp_image) return dev->pointer | ISP_IMAGE_MODE;
    return dev->pointer;
}

int ubsim_target_stop(ubsim_device* dev, uint64_t now_ns) {
    const int cycle =
        dev->config.kind == UBSIM_KIND_EEPROM && dev->writing && dev->data_written > 0;
    if (cycle)
        dev->busy_until_ns =
            ubsim_time_after(now_ns, static_cast<uint64_t>(dev->config.write_cycle_us) * 1000u);
    dev->writing = 0;
    dev->data_written = 0;
    return cycle;
}

void ubsim_target_resume(ubsim_device* dev, int writing, uint32_t position) {
    dev->writing = writing ? 1 : 0;
    dev->address_received = dev->config.address_bytes;
    dev->data_written = 0;
    if (dev->config.kind == UBSIM_KIND_ISP) {
        dev->isp_image = (position & ISP_IMAGE_MODE) ? 1 : 0;
        position &= 0xFFFF;
    }
    if (dev->config.kind == UBSIM_KIND_SENSOR) {
        dev->pointer = position & SENSOR_POINTER_MASK;  // the pointer stays; so does a read's
        return;                                         // phase (chunks are even)
    }
    dev->pointer = position & (dev->config.size - 1);
}

void ubsim_target_isp_erase(ubsim_device* dev) {
    ubsim_fill_bytes(dev->memory, 0xFF, ISP_IMAGE_SIZE);
    dev->isp_lines = 0;
    dev->isp_dropped = 0;
    dev->isp_last_sub = 0;
    dev->isp_last_aux = 0;
}

void ubsim_target_isp_line(ubsim_device* dev, uint8_t sub, uint16_t aux, const uint8_t* line) {
    if (dev->isp_lines >= UBSIM_ISP_MAX_LINES) {
        if (dev->isp_dropped < 0xFFFF) ++dev->isp_dropped;
        return;
    }
    uint8_t* to = dev->memory + static_cast<uint32_t>(dev->isp_lines) * UBSIM_ISP_LINE;
    ubsim_copy_bytes(to, line, UBSIM_ISP_LINE);
    ++dev->isp_lines;
    dev->isp_last_sub = sub;
    dev->isp_last_aux = aux;
}
