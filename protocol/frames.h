// Command frame opcodes and reply status values of the bridge command protocol.
#ifndef USBBRIDGE_PROTOCOL_FRAMES_H
#define USBBRIDGE_PROTOCOL_FRAMES_H

#include <cstdint>

namespace usbbridge {

inline constexpr std::uint8_t CMD_DEBUG_READ = 0x11;
inline constexpr std::uint8_t CMD_DEBUG_WRITE = 0x12;
inline constexpr std::uint8_t CMD_ISP_WRITE_LINE = 0x14;
inline constexpr std::uint8_t CMD_SET_USB_DELAY = 0x15;
inline constexpr std::uint8_t CMD_DEBUG_READ_SUCCESSIVE = 0x16;
inline constexpr std::uint8_t CMD_SET_USB_POLLING = 0x17;
inline constexpr std::uint8_t CMD_SET_USB_SPEED_MODE = 0x18;
inline constexpr std::uint8_t CMD_SET_ENUM_DEVICE = 0x22;
inline constexpr std::uint8_t CMD_DEBUG_WRITE_WORD_SUBADDR = 0x23;
inline constexpr std::uint8_t CMD_DEBUG_READ_WORD_SUBADDR = 0x24;
inline constexpr std::uint8_t CMD_SET_POLLING_TIME = 0x26;

inline constexpr std::uint8_t STATUS_OK = 0;
inline constexpr std::uint8_t STATUS_BUSY = 8;

// Polling-mode bit: a busy reply is retried.
inline constexpr std::uint8_t POLLING_RETRY_BUSY = 0x02;

// ISP line: 258 line bytes behind a 5-byte header.
inline constexpr int ISP_LINE_LENGTH = 258;
inline constexpr int ISP_HEADER_LENGTH = 5;
inline constexpr int ISP_FRAME_LENGTH = ISP_HEADER_LENGTH + ISP_LINE_LENGTH;

}  // namespace usbbridge

#endif
