/*
 * Draws a one-line progress bar on stderr and redraws it in place. Update limits how often that
 * happens and works out the average rate since construction; the static Line turns the numbers
 * into text that fits the width. m_bDrawn records whether an unfinished line is on the terminal,
 * so that Interrupt knows if a newline is due.
 */
#include "progress.h"

#include <cstdio>
#include <vector>

#include "cli.h"
#include "system.h"

namespace usbbridge::tool {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(50);  // 20 a second
constexpr std::size_t kDefaultColumns = 80;
// Line is static and does not see m_nUnitBytes, so it uses this size for the time left; the
// estimate fits when the rate counts the same bytes per unit.
constexpr double kIspLineBytes = 258.0;

std::string Rate(double dBytesPerSecond) {
    if (dBytesPerSecond >= 1024.0 * 1024.0) {
        return Format("%.1f MiB/s", dBytesPerSecond / (1024.0 * 1024.0));
    }
    return Format("%.1f KiB/s", dBytesPerSecond / 1024.0);
}

std::string Duration(double dSeconds) {
    // Rounds to the nearest second first, so 59.6 gives "1:00" and not "0:60".
    const long n = static_cast<long>(dSeconds + 0.5);
    return n >= 3600 ? Format("%ld:%02ld:%02ld", n / 3600, n / 60 % 60, n % 60)
                     : Format("%ld:%02ld", n / 60, n % 60);
}

}  // namespace

// The last draw is dated one interval back, so the first Update draws at once.
Progress::Progress(bool bShown, std::size_t nTotal, std::size_t nUnitBytes)
    : m_bShown(bShown),
      m_nTotal(nTotal),
      m_nUnitBytes(nUnitBytes),
      m_start(std::chrono::steady_clock::now()),
      m_lastDraw(m_start - kRedrawInterval) {}

std::string Progress::Line(std::size_t nDone, std::size_t nTotal, double dBytesPerSecond,
                           std::size_t nColumns) {
    const std::size_t nRoom = nColumns > 1 ? nColumns - 1 : 0;
    // A narrow terminal loses the time left and the rate first, then the bar, then the
    // tool's name; the counts stay.
    const std::string counts = Format(" %zu/%zu lines", nDone, nTotal);
    // Ordered from longest to shortest; the search below relies on that.
    std::vector<std::string> tails;
    if (dBytesPerSecond > 0) {
        const std::string rate = "  " + Rate(dBytesPerSecond);
        if (nDone < nTotal) {
            const double dLeft =
                static_cast<double>(nTotal - nDone) * kIspLineBytes / dBytesPerSecond;
            tails.push_back(counts + rate + "  " + Duration(dLeft) + " left");
        }
        tails.push_back(counts + rate);
    }
    tails.push_back(counts);
    constexpr std::size_t kMinBar = 5;
    // The tail is shortened before the name is. With 40 columns nRoom is 39; at 50 of 100 and no
    // rate, the prefix takes 15 and the counts 13, which leaves 11: two brackets and a bar of 9,
    // with 50 * 9 / 100 = 4 filled.
    for (const char* pszPrefix : {"usbbridge isp: ", "isp: ", ""}) {
        const std::string prefix = pszPrefix;
        for (const std::string& tail : tails) {
            if (prefix.size() + tail.size() > nRoom) continue;
            const std::size_t nLeftOver = nRoom - prefix.size() - tail.size();
            if (nLeftOver < kMinBar + 2) {
                if (&tail != &tails.back() || prefix.empty()) continue;
                return prefix + tail.substr(1);  // no room for a bar
            }
            const std::size_t nBar = nLeftOver - 2;
            // A total of zero shows a full bar instead of dividing by zero. nDone must not exceed
            // nTotal, or nBar - nFilled would wrap around.
            const std::size_t nFilled = nTotal == 0 ? nBar : nDone * nBar / nTotal;
            return prefix + "[" + std::string(nFilled, '#') + std::string(nBar - nFilled, '.') +
                   "]" + tail;
        }
    }
    return counts.substr(1, nRoom);
}

void Progress::Update(std::size_t nDone) {
    if (!m_bShown) return;
    const auto now = std::chrono::steady_clock::now();
    if (nDone < m_nTotal && now - m_lastDraw < kRedrawInterval) return;
    m_lastDraw = now;
    const double dSeconds = std::chrono::duration<double>(now - m_start).count();
    // The rate settles after a moment; the last redraw always shows the whole run's.
    const bool bRate = dSeconds > 0.2 || (nDone >= m_nTotal && dSeconds > 0);
    // A rate of 0 makes Line leave out both the rate and the time left.
    const double dRate = bRate ? static_cast<double>(nDone * m_nUnitBytes) / dSeconds : 0.0;
    const int nColumns = StderrColumns();
    const std::string line =
        Line(nDone, m_nTotal, dRate,
             nColumns > 0 ? static_cast<std::size_t>(nColumns) : kDefaultColumns);
    // Back to the line's start and clear it: a narrower terminal leaves nothing behind.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    if (nDone >= m_nTotal) std::fputc('\n', stderr);
    std::fflush(stderr);
    m_bDrawn = nDone < m_nTotal;
}

void Progress::Interrupt() {
    if (m_bDrawn) std::fputc('\n', stderr);
    m_bDrawn = false;
}

}  // namespace usbbridge::tool
