#include "library/app.h"

namespace usbbridge {

CUSBBridgeApp::CUSBBridgeApp() : m_Bridge(SystemPlatform()) {}

// Constructed by the runtime's start-up code when the library loads, before any
// export can be called; destroyed when it unloads.
CUSBBridgeApp theApp;

}  // namespace usbbridge
