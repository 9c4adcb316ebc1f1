// One 65535-byte _DebugRead through usbbridge.dll and the simulated driver, timed: the
// median of ROUNDS reads (default 20) after one warm-up read, in microseconds, with the
// architecture. tests/windows/bench.sh runs the x86 and x64 builds side by side.
//
//   bench_debug_read.exe [ROUNDS]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "usbbridge.h"

namespace {

double Microseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) * 1e6 /
           static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
    const int nRounds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (nRounds < 1 || nRounds > 10000) {
        std::fprintf(stderr, "usage: bench_debug_read [ROUNDS 1..10000]\n");
        return 2;
    }
    if (_Initialize() != 1) {
        std::fprintf(stderr, "bench_debug_read: no board\n");
        return 1;
    }
    std::vector<uint8_t> buffer(65535);
    std::vector<double> samples;
    for (int i = 0; i <= nRounds; ++i) {
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        const int32_t n = _DebugRead(0x50, 0x00, buffer.data(), 65535, 400, 0, 0);
        QueryPerformanceCounter(&end);
        if (n != 65535) {
            std::fprintf(stderr, "bench_debug_read: _DebugRead returned %d\n", static_cast<int>(n));
            return 1;
        }
        if (i > 0) samples.push_back(Microseconds(start, end));  // the first one warms up
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t nMid = samples.size() / 2;
    const double dMedian =
        samples.size() % 2 ? samples[nMid] : (samples[nMid - 1] + samples[nMid]) / 2;
    std::printf("%s %d %.0f %.0f %.0f\n", sizeof(void*) == 8 ? "x64" : "x86", nRounds, dMedian,
                samples.front(), samples.back());
    _ReleaseDevice(0);
    return 0;
}
