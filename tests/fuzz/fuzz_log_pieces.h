// What the log targets share: a file handed to the log decoder whole or in pieces of
// the given sizes, as `usbbridge log` reads a file that grows.
#ifndef USBBRIDGE_TESTS_FUZZ_FUZZ_LOG_PIECES_H
#define USBBRIDGE_TESTS_FUZZ_FUZZ_LOG_PIECES_H

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tools/log_reader.h"

namespace usbbridge::fuzz {

// A log file from the input: up to 7 piece sizes (1 plus a byte times nScale), then
// mostly the header, then the rest of the input as the file's bytes. *pBytes: those.
inline std::string LogFileFromInput(FuzzInput& in, std::size_t nScale,
                                    std::vector<std::size_t>* pPieces, std::string* pBytes) {
    for (std::uint32_t n = in.Below(8); n > 0; --n) pPieces->push_back(1 + in.Byte() * nScale);
    std::string file = in.Below(8) != 0 ? std::string(logread::kHeader) : "";
    const auto bytes = in.Bytes(in.Left());
    pBytes->assign(bytes.begin(), bytes.end());
    return file + *pBytes;
}

// Decodes file, fed in the pieces (none: whole) and then the rest; begin() once the
// bytes show a log, take(record) for each record in order. False when it is no log.
template <class Begin, class Take>
bool DecodeInPieces(const std::string& file, const std::vector<std::size_t>& pieces, Begin begin,
                    Take take) {
    std::string pending;
    bool bAtStart = true;
    std::size_t nLine = 1;
    std::size_t at = 0;
    const auto parse = [&](bool bFinal) {
        logread::ParseResult r = logread::ParseLog(pending, bAtStart, nLine, bFinal);
        if (r.bNotALog) return false;
        if (bAtStart && r.nConsumed > 0) {
            bAtStart = false;
            begin();
        }
        for (logread::LogRecord& record : r.records) take(std::move(record));
        pending.erase(0, r.nConsumed);
        nLine = r.nNextLine;
        return true;
    };
    for (std::size_t n : pieces) {
        if (at >= file.size()) break;
        pending.append(file, at, n);
        at += n;
        if (!parse(false)) return false;
    }
    pending.append(file, std::min(at, file.size()));
    return parse(true) && !bAtStart;
}

}  // namespace usbbridge::fuzz

#endif
