#include "service/i2c/node.h"

#include <dirent.h>
#include <fnmatch.h>

#include <fstream>
#include <vector>

#include "wire/number.h"
#include "wire/shown_text.h"

namespace usbbridge::service::i2c {

namespace {

constexpr char SYSFS_CLASS[] = "/sys/class/i2c-dev";

std::string ReadLine(const std::string& strPath) {
    std::ifstream in(strPath);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string BaseName(const std::string& s) { return s.substr(s.rfind('/') + 1); }

// The adapters sysfs lists: i2c-N entries with their names.
std::vector<AdapterInfo> ListAdapters() {
    std::vector<AdapterInfo> adapters;
    DIR* dir = ::opendir(SYSFS_CLASS);
    if (dir == nullptr) return adapters;
    while (const dirent* e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry.rfind("i2c-", 0) != 0) continue;
        adapters.push_back(
            {"/dev/" + entry, ReadLine(std::string(SYSFS_CLASS) + "/" + entry + "/name")});
    }
    ::closedir(dir);
    return adapters;
}

}  // namespace

bool FindAdapter(const std::string& strSelector, AdapterInfo* pInfo, std::string* pError) {
    if (strSelector.empty()) {
        *pError = "i2c: needs a device node (i2c:/dev/i2c-1) or an adapter name pattern";
        return false;
    }
    if (strSelector[0] == '/') {
        pInfo->strNode = strSelector;
        pInfo->strName = ReadLine(std::string(SYSFS_CLASS) + "/" + BaseName(strSelector) + "/name");
        return true;
    }
    std::vector<AdapterInfo> matches;
    for (const AdapterInfo& a : ListAdapters())
        if (::fnmatch(strSelector.c_str(), a.strName.c_str(), 0) == 0) matches.push_back(a);
    if (matches.size() == 1) {
        *pInfo = matches[0];
        return true;
    }
    if (matches.empty()) {
        *pError = "no I2C adapter's name matches \"" + wire::ShownText(strSelector) +
                  "\" (i2cdetect -l lists them)";
    } else {
        *pError = "the name pattern \"" + wire::ShownText(strSelector) +
                  "\" matches more than one I2C adapter:";
        for (const AdapterInfo& a : matches)
            *pError += " " + a.strNode + " (" + wire::ShownText(a.strName, wire::kWholeText) + ")";
    }
    return false;
}

std::uint32_t AdapterClockHz(const std::string& strNode) {
    const std::string base = std::string(SYSFS_CLASS) + "/" + BaseName(strNode) + "/device/";
    // The device tree's clock-frequency: one big-endian 32-bit cell.
    std::ifstream in(base + "of_node/clock-frequency", std::ios::binary);
    unsigned char cell[4];
    if (in.read(reinterpret_cast<char*>(cell), 4))
        return (std::uint32_t{cell[0]} << 24) | (std::uint32_t{cell[1]} << 16) |
               (std::uint32_t{cell[2]} << 8) | cell[3];
    const std::string text = ReadLine(base + "bus_clock_hz");
    // By the rule of every number from outside: anything but a clock in range is none.
    const number::Parsed parsed = number::Parse(text.data(), text.size(), 0, 0xFFFFFFFF);
    return parsed.result == number::ParseResult::Ok ? static_cast<std::uint32_t>(parsed.value) : 0;
}

}  // namespace usbbridge::service::i2c
