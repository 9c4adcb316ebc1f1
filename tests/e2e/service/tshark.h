// Reads a capture back with Debian's tshark: one row per packet, the fields asked for.
#ifndef USBBRIDGE_TESTS_E2E_SERVICE_TSHARK_H
#define USBBRIDGE_TESTS_E2E_SERVICE_TSHARK_H

#include <cstdio>
#include <string>
#include <vector>

namespace tshark_test {

using TsharkRow = std::vector<std::string>;

// tshark -r path -T fields -e FIELD..., split at '|'; *pOk false when tshark failed
// (a file it cannot read, or no tshark).
inline std::vector<TsharkRow> Tshark(const std::string& path,
                                     const std::vector<std::string>& fields, bool* pOk = nullptr) {
    std::string command = "tshark -r '" + path + "' -T fields -E separator='|'";
    for (const std::string& f : fields) command += " -e " + f;
    command += " 2>/dev/null";
    std::vector<TsharkRow> rows;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        if (pOk) *pOk = false;
        return rows;
    }
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        TsharkRow row(1);
        for (char ch : line) {
            if (ch == '|')
                row.emplace_back();
            else
                row.back() += ch;
        }
        rows.push_back(row);
        line.clear();
    }
    const int status = ::pclose(p);
    if (pOk) *pOk = status == 0;
    return rows;
}

}  // namespace tshark_test

#endif
