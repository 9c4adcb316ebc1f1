// Command frame opcodes and reply status values of the bridge command protocol, by
// the names the library's code uses; the values are those of wire/frames.h.
#ifndef USBBRIDGE_PROTOCOL_FRAMES_H
#define USBBRIDGE_PROTOCOL_FRAMES_H

#include <cstdint>

#include "wire/frames.h"

namespace usbbridge {

inline constexpr std::uint8_t CMD_DEBUG_READ = USBBRIDGE_CMD_DEBUG_READ;
inline constexpr std::uint8_t CMD_DEBUG_WRITE = USBBRIDGE_CMD_DEBUG_WRITE;
inline constexpr std::uint8_t CMD_ISP_WRITE_LINE = USBBRIDGE_CMD_ISP_WRITE_LINE;
inline constexpr std::uint8_t CMD_SET_USB_DELAY = USBBRIDGE_CMD_SET_USB_DELAY;
inline constexpr std::uint8_t CMD_DEBUG_READ_SUCCESSIVE = USBBRIDGE_CMD_DEBUG_READ_SUCCESSIVE;
inline constexpr std::uint8_t CMD_SET_USB_POLLING = USBBRIDGE_CMD_SET_USB_POLLING;
inline constexpr std::uint8_t CMD_SET_USB_SPEED_MODE = USBBRIDGE_CMD_SET_USB_SPEED_MODE;
inline constexpr std::uint8_t CMD_SET_ENUM_DEVICE = USBBRIDGE_CMD_SET_ENUM_DEVICE;
inline constexpr std::uint8_t CMD_DEBUG_WRITE_WORD_SUBADDR = USBBRIDGE_CMD_DEBUG_WRITE_WORD_SUBADDR;
inline constexpr std::uint8_t CMD_DEBUG_READ_WORD_SUBADDR = USBBRIDGE_CMD_DEBUG_READ_WORD_SUBADDR;
inline constexpr std::uint8_t CMD_SET_POLLING_TIME = USBBRIDGE_CMD_SET_POLLING_TIME;

inline constexpr std::uint8_t STATUS_OK = USBBRIDGE_BOARD_STATUS_OK;
inline constexpr std::uint8_t STATUS_BUSY = USBBRIDGE_BOARD_STATUS_BUSY;

inline constexpr std::uint8_t POLLING_RETRY_BUSY = USBBRIDGE_POLLING_RETRY_BUSY;

inline constexpr int ISP_LINE_LENGTH = USBBRIDGE_ISP_LINE;
inline constexpr int ISP_HEADER_LENGTH = USBBRIDGE_ISP_HEADER;
inline constexpr int ISP_FRAME_LENGTH = USBBRIDGE_ISP_FRAME;

}  // namespace usbbridge

#endif
