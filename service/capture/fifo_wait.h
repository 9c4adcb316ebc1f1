// Waiting for a FIFO's reader, for a program that writes one stream and exits (the
// tool's --capture, usbbridge log --pcap): without a reader, a non-blocking open fails
// and a blocking one never returns, so what the program writes would be lost or it
// would hang. A long-running writer (usbbridged --capture) does not wait: it looks for
// readers as it goes (capture.h).
#ifndef USBBRIDGE_SERVICE_CAPTURE_FIFO_WAIT_H
#define USBBRIDGE_SERVICE_CAPTURE_FIFO_WAIT_H

#include <chrono>
#include <functional>
#include <string>

namespace usbbridge::capture {

// How long the tool waits for the reader of a FIFO it writes to.
inline constexpr std::chrono::seconds FIFO_READER_WAIT{60};

// Opens the FIFO strPath for writing once a reader has it open: at once when one has,
// otherwise trying again every 20 ms until bound has passed. waiting() is called once,
// before the first wait (not at all when a reader is there already), so that the
// caller can say what it waits for. A symbolic link is never followed.
// Returns the descriptor (O_WRONLY | O_NONBLOCK | O_CLOEXEC), or -1 with the reason
// in words in *pError: no reader within bound, not a FIFO, the open's error.
int WaitForFifoReader(const std::string& strPath, std::chrono::milliseconds bound,
                      const std::function<void()>& waiting, std::string* pError);

// "waiting at most 60 s for the FIFO's reader (start it: tshark -r 'PATH')", what a
// caller's waiting() may say.
std::string WaitingForReader(const std::string& strPath, std::chrono::milliseconds bound);

}  // namespace usbbridge::capture

#endif
