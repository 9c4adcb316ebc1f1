// The log printer of `usbbridge log` (text and --json) over any bytes as a log file,
// decoded whole or in pieces as --follow reads it.
//
// Rules checked: the text form holds printable ASCII and line breaks only, each line
// 512 bytes at most whatever the file holds; the JSON form is one well-formed object
// per record, with no control character raw; the records of the pieces print as those
// of the whole. The same bytes as a file name, as messages name one: valid UTF-8 with
// no control character (C0, DEL, C1) and no invisible format character.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.h"
#include "fuzz_log_pieces.h"
#include "text/shown_text.h"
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
        DecodeInPieces(
            file, pieces, [&] { printer.Begin(); },
            [&](logread::LogRecord record) { printer.Add(std::move(record)); });
        printer.Flush();
    }
    std::fclose(pOut);
    std::string out(pText, nText);
    std::free(pText);
    return out;
}

// The bytes as a file name: the shown name must be valid UTF-8 (told by the JSON
// library, which refuses anything else) and hold none of the characters that act on a
// terminal or change how the text around them reads.
void CheckShownPath(const std::string& path) {
    const std::string shown = wire::ShownPath(path);
    try {
        (void)nlohmann::json(shown).dump();
    } catch (const nlohmann::json::exception&) {
        FUZZ_CHECK(false, "a shown file name that is no UTF-8");
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F, "a file name shows byte 0x%02x", c);
        if (i + 1 >= shown.size()) continue;
        const unsigned char c1 = static_cast<unsigned char>(shown[i + 1]);
        FUZZ_CHECK(!(c == 0xC2 && c1 < 0xA0), "a file name shows a C1 control");
        FUZZ_CHECK(!(c == 0xEF && c1 == 0xBB && i + 2 < shown.size() &&
                     static_cast<unsigned char>(shown[i + 2]) == 0xBF),
                   "a file name shows the byte order mark");
        if (c != 0xE2 || i + 2 >= shown.size()) continue;
        // U+2000 to U+207F: the zero widths and direction marks, the separators, the
        // embeddings and overrides, the word joiner's block and the isolates.
        const unsigned c2 = static_cast<unsigned char>(shown[i + 2]);
        const unsigned nPoint = 0x2000 + ((c1 & 0x3F) << 6) + (c2 & 0x3F);
        FUZZ_CHECK(
            !(c1 >= 0x80 && c1 <= 0x81 &&
              ((nPoint >= 0x200B && nPoint <= 0x200F) || (nPoint >= 0x2028 && nPoint <= 0x202E) ||
               (nPoint >= 0x2060 && nPoint <= 0x206F))),
            "a file name shows the format character U+%04X", nPoint);
    }
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    FuzzInput in(pData, nSize);
    std::vector<std::size_t> pieces;
    std::string bytes;
    const std::string file = LogFileFromInput(in, 1, &pieces, &bytes);

    CheckShownPath(bytes);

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
