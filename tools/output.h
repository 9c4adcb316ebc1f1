// The text forms the tool prints: hex dumps, the scan grid, the register table, JSON.
#ifndef USBBRIDGE_TOOLS_OUTPUT_H
#define USBBRIDGE_TOOLS_OUTPUT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace usbbridge::tool {

// Lines of 16 bytes: "0010: 48 65 6c 6c 6f 00 ...  Hello.", the address counting
// from nStart, four hex digits (five past 0xffff).
std::string HexDump(std::uint32_t nStart, const std::vector<std::uint8_t>& bytes);

// The scan grid, one row per 16 addresses from 0x00 to 0x7f: cells[i] is the
// two-character cell of address i; an empty cell leaves the address out.
std::string ScanGrid(const std::vector<std::string>& cells);

// A register table of the addresses nFirst..nLast: the byte of address a is
// bytes[a - nFirst] when a - nFirst < bytes.size(), else "XX" (not read).
// Row labels have two hex digits, or four when bWide.
std::string RegisterTable(std::uint32_t nFirst, std::uint32_t nLast,
                          const std::vector<std::uint8_t>& bytes, bool bWide);

// JSON output keeps its keys in the order they were set.
using Json = nlohmann::ordered_json;

// One JSON object (or array) on one line of stdout. Text that is not UTF-8 has its
// bad bytes replaced by U+FFFD rather than failing.
void PrintJson(const Json& value);
// A step's successful result: the object with "ok": true first, as a failure's object
// carries "ok": false.
void PrintResult(const Json& object);

// While a JsonCapture lives, what its thread's PrintJson and failures would print
// goes into it instead (the ui answers its API with the verbs' own JSON).
class JsonCapture {
public:
    JsonCapture();
    ~JsonCapture();
    JsonCapture(const JsonCapture&) = delete;
    JsonCapture& operator=(const JsonCapture&) = delete;

    std::vector<Json> values;
    static JsonCapture* Current();

private:
    JsonCapture* m_pOuter;
};
std::string JsonText(const Json& value);

}  // namespace usbbridge::tool

#endif
