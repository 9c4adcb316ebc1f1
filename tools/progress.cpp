#include "progress.h"

#include <cstdio>

#include "cli.h"
#include "system.h"

namespace usbbridge::tool {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(50);  // 20 a second
constexpr std::size_t kDefaultColumns = 80;

std::string Rate(double dBytesPerSecond) {
    if (dBytesPerSecond >= 1024.0 * 1024.0) {
        return Format("%.1f MiB/s", dBytesPerSecond / (1024.0 * 1024.0));
    }
    return Format("%.1f KiB/s", dBytesPerSecond / 1024.0);
}

std::string Duration(double dSeconds) {
    const long n = static_cast<long>(dSeconds + 0.5);
    return n >= 3600 ? Format("%ld:%02ld:%02ld", n / 3600, n / 60 % 60, n % 60)
                     : Format("%ld:%02ld", n / 60, n % 60);
}

}  // namespace

Progress::Progress(bool bShown, std::size_t nTotal, std::size_t nUnitBytes)
    : m_bShown(bShown),
      m_nTotal(nTotal),
      m_nUnitBytes(nUnitBytes),
      m_start(std::chrono::steady_clock::now()),
      m_lastDraw(m_start - kRedrawInterval) {}

std::string Progress::Line(std::size_t nDone, std::size_t nTotal, double dBytesPerSecond,
                           std::size_t nColumns) {
    const std::string prefix = "usbbridge isp: ";
    std::string counts = Format(" %zu/%zu lines", nDone, nTotal);
    if (dBytesPerSecond > 0) {
        counts += "  " + Rate(dBytesPerSecond);
        if (nDone < nTotal) {
            const double dLeft = static_cast<double>(nTotal - nDone) * 258.0 / dBytesPerSecond;
            counts += "  " + Duration(dLeft) + " left";
        }
    }
    const std::size_t nRoom = nColumns > 1 ? nColumns - 1 : 0;
    // The bar takes what the words leave, and goes when fewer than 10 columns are left.
    std::string line = prefix;
    if (nRoom >= prefix.size() + counts.size() + 12) {
        const std::size_t nBar = nRoom - prefix.size() - counts.size() - 2;
        const std::size_t nFilled = nTotal == 0 ? nBar : nDone * nBar / nTotal;
        line += "[" + std::string(nFilled, '#') + std::string(nBar - nFilled, '.') + "]";
    }
    line += counts;
    if (line.size() > nRoom) line.resize(nRoom);
    return line;
}

void Progress::Update(std::size_t nDone) {
    if (!m_bShown) return;
    const auto now = std::chrono::steady_clock::now();
    if (nDone < m_nTotal && now - m_lastDraw < kRedrawInterval) return;
    m_lastDraw = now;
    const double dSeconds = std::chrono::duration<double>(now - m_start).count();
    // The rate settles after a moment; the last redraw always shows the whole run's.
    const bool bRate = dSeconds > 0.2 || (nDone >= m_nTotal && dSeconds > 0);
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
