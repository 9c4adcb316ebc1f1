// The log printer of `usbbridge log` (text and --json) over any bytes as a log file,
// decoded whole or in pieces as --follow reads it.
//
// Rules checked: the text form holds printable ASCII and line breaks only, each line
// 512 bytes at most whatever the file holds; the JSON form is one well-formed object
// per record, with no control character raw; the records of the pieces print as those
// of the whole.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.h"
#include "tools/log_printer.h"
#include "tools/log_reader.h"

namespace usbbridge::fuzz {
namespace {

using tool::LogFormat;

// What the printer prints for the bytes, read in pieces of the given sizes (none: whole).
std::string Printed(const std::string& file, LogFormat format,
                    const std::vector<std::size_t>& pieces) {
    char* pText = nullptr;
    std::size_t nText = 0;
    std::FILE* pOut = open_memstream(&pText, &nText);
    FUZZ_CHECK(pOut != nullptr, "open_memstream");
    {
        tool::LogPrinter printer(format, pOut);
        std::string pending;
        bool bAtStart = true;
        std::size_t nLine = 1;
        std::size_t at = 0;
        const auto parse = [&](bool bFinal) {
            logread::ParseResult r = logread::ParseLog(pending, bAtStart, nLine, bFinal);
            if (r.bNotALog) return false;
            if (bAtStart && r.nConsumed > 0) {
                bAtStart = false;
                printer.Begin();
            }
            for (logread::LogRecord& record : r.records) printer.Add(std::move(record));
            pending.erase(0, r.nConsumed);
            nLine = r.nNextLine;
            return true;
        };
        bool bLog = true;
        for (std::size_t n : pieces) {
            if (!bLog || at >= file.size()) break;
            pending.append(file, at, n);
            at += n;
            bLog = parse(false);
        }
        if (bLog) {
            pending.append(file, std::min(at, file.size()));
            parse(true);
        }
        printer.Flush();
    }
    std::fclose(pOut);
    std::string out(pText, nText);
    std::free(pText);
    return out;
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    FuzzInput in(pData, nSize);
    std::vector<std::size_t> pieces;
    for (std::uint32_t n = in.Below(8); n > 0; --n) pieces.push_back(1 + in.Byte());
    // Mostly a log: the header first, then the input's bytes.
    std::string file = in.Below(8) != 0 ? std::string(usbbridge::logread::kHeader) : "";
    const auto bytes = in.Bytes(in.Left());
    file.append(bytes.begin(), bytes.end());

    const std::string text = Printed(file, LogFormat::Text, {});
    std::size_t nColumn = 0;
    for (unsigned char c : text) {
        FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7F), "text shows byte 0x%02x", c);
        nColumn = c == '\n' ? 0 : nColumn + 1;
        FUZZ_CHECK(nColumn <= 512, "a text line longer than 512");
    }
    FUZZ_CHECK(Printed(file, LogFormat::Text, pieces) == text, "pieces print other text");

    const std::string json = Printed(file, LogFormat::Json, {});
    std::size_t nRecords = 0;
    for (std::size_t begin = 0; begin < json.size();) {
        const std::size_t end = json.find('\n', begin);
        FUZZ_CHECK(end != std::string::npos, "a JSON line without its line break");
        const std::string line = json.substr(begin, end - begin);
        for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7F, "JSON byte 0x%02x raw", c);
        const auto object = nlohmann::json::parse(line, nullptr, false);
        FUZZ_CHECK(object.is_object() && object.contains("kind") && object.contains("line"),
                   "not a record: %s", line.c_str());
        ++nRecords;
        begin = end + 1;
    }
    const auto whole = usbbridge::logread::ParseLog(file, true, 1, true);
    FUZZ_CHECK(nRecords == whole.records.size(), "%zu objects for %zu records", nRecords,
               whole.records.size());
    // Pieces print the same JSON, also when the printer is handed them one by one.
    FUZZ_CHECK(Printed(file, LogFormat::Json, pieces) == json, "pieces print other JSON");
    return 0;
}
