// The ISP progress bar on stderr: as wide as the terminal is at each redraw, at most
// about 20 redraws a second, with the rate and the time left.
#ifndef USBBRIDGE_TOOLS_PROGRESS_H
#define USBBRIDGE_TOOLS_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>

namespace usbbridge::tool {

class Progress {
public:
    // Shows nothing unless bShown. nUnitBytes: bytes per unit, for the rate.
    Progress(bool bShown, std::size_t nTotal, std::size_t nUnitBytes);

    // nDone units of nTotal are done; redraws when the last redraw is old enough, and
    // always for the last unit.
    void Update(std::size_t nDone);
    // Ends the bar's line before a message is printed (after a failure).
    void Interrupt();

    // The bar's text for a terminal of nColumns, its length below nColumns (the last
    // column is left free, so a terminal never wraps it). Public for tests.
    static std::string Line(std::size_t nDone, std::size_t nTotal, double dBytesPerSecond,
                            std::size_t nColumns);

private:
    bool m_bShown;
    bool m_bDrawn = false;
    std::size_t m_nTotal;
    std::size_t m_nUnitBytes;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace usbbridge::tool

#endif
