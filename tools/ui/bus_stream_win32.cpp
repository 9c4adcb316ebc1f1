// On Windows the boards are the kernel driver's, which has no bus stream.
#include "bus_stream.h"

namespace usbbridge::ui {

struct BusWatch::Thread {};

BusWatch::BusWatch(EventHub& hub) : m_hub(hub) {
    m_status = Json{{"state", "unavailable"},
                    {"text",
                     "no bus stream on Windows: the boards' driver gives none; the "
                     "live log shows this page's own calls"}};
}

BusWatch::~BusWatch() = default;

}  // namespace usbbridge::ui
