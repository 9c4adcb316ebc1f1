// The limiter of usbbridged's refusal lines (service/diagnostics.h): refusals of uids
// from the input at times from the input, with flushes between them.
//
// Rules checked: every refusal is told exactly once, on its own line or counted in a
// later one; a uid gets at most one line of its own per second; once every second is
// over, a flush leaves nothing pending.
#include <map>

#include "fuzz_input.h"
#include "service/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    using Limiter = usbbridge::service::RefusalLimiter;
    FuzzInput in(pData, nSize);
    Limiter limiter;
    Limiter::Clock::time_point now{};
    std::uint64_t nRefused = 0;
    std::uint64_t nTold = 0;
    std::map<uid_t, Limiter::Clock::time_point> lastLine;
    const auto report = [&](uid_t, std::uint64_t n) {
        FUZZ_CHECK(n > 0, "a line that tells no refusal");
        nTold += n;
    };
    for (int nOp = 0; !in.Empty() && nOp < 4096; ++nOp) {
        switch (in.Below(4)) {
            case 0:
                now += std::chrono::microseconds(in.Bool() ? in.U16() : in.U32());
                break;
            case 1:
                limiter.Flush(now, report);
                break;
            default: {
                // Few uids mostly; many (past the limiter's table) at times.
                const uid_t uid = in.Below(4) == 0 ? in.U32() % 1024 : in.Below(4);
                ++nRefused;
                std::uint64_t nSuppressed = 0;
                if (limiter.Admit(uid, now, &nSuppressed)) {
                    nTold += 1 + nSuppressed;
                    // (Past the table's size uids share one line, of no uid of their own.)
                    const auto it = lastLine.find(uid);
                    FUZZ_CHECK(it == lastLine.end() || now - it->second >= Limiter::WINDOW ||
                                   lastLine.size() >= Limiter::MAX_UIDS,
                               "two lines for uid %u within a second", uid);
                    lastLine[uid] = now;
                }
                break;
            }
        }
        FUZZ_CHECK(nTold <= nRefused, "%llu told of %llu refusals",
                   static_cast<unsigned long long>(nTold),
                   static_cast<unsigned long long>(nRefused));
    }
    limiter.Flush(now + Limiter::WINDOW, report);
    FUZZ_CHECK(!limiter.Pending(), "refusals pending after every second is over");
    FUZZ_CHECK(nTold == nRefused, "%llu told of %llu refusals",
               static_cast<unsigned long long>(nTold), static_cast<unsigned long long>(nRefused));
    return 0;
}
