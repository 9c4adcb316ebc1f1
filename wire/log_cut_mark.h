// The words the library's log writer puts behind a record that a failed write cut
// short (a full disk, a FIFO that stopped taking bytes), once it can write again: the
// log reader and the tool tell a cut record by them. A log whose writes all succeed
// never holds them.
#ifndef USBBRIDGE_WIRE_LOG_CUT_MARK_H
#define USBBRIDGE_WIRE_LOG_CUT_MARK_H

namespace usbbridge::wire {

inline constexpr char LOG_CUT_MARK[] = " !cut: a write to this log failed";

}  // namespace usbbridge::wire

#endif
