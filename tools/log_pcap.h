// log --pcap: a transaction log turned into the pcapng I2C capture that usbbridged
// --capture writes (docs/capture.md), each frame as the I2C messages it asked for.
#ifndef USBBRIDGE_TOOLS_LOG_PCAP_H
#define USBBRIDGE_TOOLS_LOG_PCAP_H

#include <string>

#include "verbs.h"

namespace usbbridge::tool {

// Converts the log at logPath into a capture at outPath; an exit code.
int ConvertLogToPcap(Context& ctx, const std::string& logPath, const std::string& outPath);

}  // namespace usbbridge::tool

#endif
