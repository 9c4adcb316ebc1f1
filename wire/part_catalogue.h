/*
 * part_catalogue.h - the parts a board's bus can carry, one table for every program
 * that names them: the simulated firmware (usbbridged, the simulated Windows driver)
 * builds its targets from it, and the usbbridge tool takes an EEPROM's size, page and
 * write cycle from it (write --part). EEPROM kinds are the real 24Cxx parts.
 *
 * Plain C, freestanding (only <stdint.h>), so that the firmware can include it.
 */
#ifndef USBBRIDGE_WIRE_PART_CATALOGUE_H
#define USBBRIDGE_WIRE_PART_CATALOGUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The EEPROM write cycle (tWR) where a part sets none. */
#define UBSIM_DEFAULT_WRITE_CYCLE_US 5000u

/* The device list of the default board (the syntax of ubsim_parse_devices). */
#define UBSIM_DEFAULT_DEVICES "eeprom8:0x50,eeprom16:0x54,regs:0x20,isp:0x60"

enum ubsim_device_kind {
    UBSIM_KIND_EEPROM = 1,
    UBSIM_KIND_REGISTERS = 2,
    UBSIM_KIND_ISP = 3,
    UBSIM_KIND_EXPANDER = 4, /* an 8-bit port expander without registers (PCF8574) */
    UBSIM_KIND_SENSOR = 5    /* a temperature sensor with a pointer register (LM75) */
};

/* The kinds a device list names. */
typedef struct ubsim_kind_info {
    const char* name;   /* as in device lists, lower case */
    const char* models; /* the part it stands for ("24c02" for eeprom8), or a description */
    uint8_t kind;       /* enum ubsim_device_kind */
    uint8_t address_bytes;
    uint32_t size;           /* bytes (EEPROM), registers, the ISP image, or the bytes
                                a port expander or sensor keeps (its poke layout) */
    uint32_t page_size;      /* EEPROM; 0 for the others */
    uint32_t write_cycle_us; /* EEPROM tWR; 0 for the others */
    uint32_t max_khz;        /* 0: no limit */
} ubsim_kind_info;

/* Entry index of the kind table; null past its end. */
const ubsim_kind_info* ubsim_kind(uint32_t index);
/* The entry named name (length bytes, any case); null when none. */
const ubsim_kind_info* ubsim_find_kind(const char* name, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
