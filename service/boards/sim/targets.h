// The simulated target devices on a board's bus, as the firmware drives them: a
// start condition with the address acknowledged, bytes in and out, a stop condition.
// Internal to the firmware module.
#ifndef USBBRIDGE_SERVICE_SIM_TARGETS_H
#define USBBRIDGE_SERVICE_SIM_TARGETS_H

#include "service/firmware/firmware.h"

// Checks a configuration and fills in what its kind fixes (sizes, address width).
int ubsim_target_complete_config(ubsim_device_config* config);
void ubsim_target_power_on(ubsim_device* dev);

// The part acknowledged its address: a bus write (writing 1) or the address phase of
// a read (writing 0) begins.
void ubsim_target_begin(ubsim_device* dev, int writing);
// A byte of a read's address phase; bytes beyond the part's address width are ignored.
void ubsim_target_address_byte(ubsim_device* dev, uint8_t value);
// A byte of a bus write: the address bytes first, then data.
void ubsim_target_write_byte(ubsim_device* dev, uint8_t value);
// Repeated start and the read address: the data phase of a read begins.
void ubsim_target_begin_read(ubsim_device* dev);
uint8_t ubsim_target_read_byte(ubsim_device* dev);
// Where the next byte of a sequential access belongs, in the form ubsim_target_resume
// takes (the ISP target adds its read mode).
uint32_t ubsim_target_position(const ubsim_device* dev);
// Stop condition; 1 when it began an EEPROM write cycle.
int ubsim_target_stop(ubsim_device* dev, uint64_t now_ns);
// Addressed again at position (from ubsim_target_position), address phase complete.
void ubsim_target_resume(ubsim_device* dev, int writing, uint32_t position);

// The index of the device at address on the board; -1 when none.
int32_t ubsim_find_device(const ubsim_board* board, uint8_t address);

void ubsim_target_isp_erase(ubsim_device* dev);
void ubsim_target_isp_line(ubsim_device* dev, uint8_t sub, uint16_t aux, const uint8_t* line);

#endif
