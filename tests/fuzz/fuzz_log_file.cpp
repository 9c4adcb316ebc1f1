// The Linux log file (device/linux/log_file.cpp): the input picks a sequence of opens,
// writes, lengths, seeks to the end and closes, as the transaction log makes them, on
// a few names in a private temporary folder: a file, a second file, the folder itself,
// a name in a missing folder, and the empty name.
//
// Rules checked: an open of a folder, a missing folder or the empty name fails; a
// second open of a file already open fails (the lock); the length seen is every byte
// the file holds; what it holds afterwards is exactly the bytes written, each where
// the file stood (an open starts at the front, a seek moves to the end); no run
// leaves a descriptor open.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "device/linux/linux_platform.h"
#include "fuzz_input.h"

namespace usbbridge::fuzz {
namespace {

using linux_platform::LinuxPlatform;

// The private folder, made on the first run and removed when the process ends.
struct TempFolder {
    std::string path;
    TempFolder() {
        char templ[] = "/tmp/usbbridge-fuzz-log-XXXXXX";
        const char* psz = mkdtemp(templ);
        FUZZ_CHECK(psz != nullptr, "no temporary folder");
        path = psz;
    }
    ~TempFolder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

const std::string& Folder() {
    static const TempFolder folder;
    return folder.path;
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct File {
    std::string path;
    std::string written;  // what the file should hold
    LogFileHandle h = nullptr;
    std::size_t nOffset = 0;  // where the next write goes: an open starts at 0
};

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    using usbbridge::LogFileHandle;
    LinuxPlatform platform;
    FuzzInput in(pData, nSize);
    const int nDescriptors = CountDescriptors();
    const std::string& folder = Folder();
    File files[2] = {{folder + "/a.log", {}, nullptr}, {folder + "/b.log", {}, nullptr}};
    for (File& f : files) std::filesystem::remove(f.path);
    const std::string kBad[] = {folder, folder + "/missing/c.log", ""};

    for (std::uint32_t nOps = 0; !in.Empty() && nOps < 64; ++nOps) {
        File& f = files[in.Below(2)];
        switch (in.Below(6)) {
            case 0: {  // open
                const LogFileHandle h = platform.OpenLogFile(f.path.c_str());
                if (f.h != nullptr) {
                    FUZZ_CHECK(h == nullptr, "a second open of %s while it is open",
                               f.path.c_str());
                } else {
                    FUZZ_CHECK(h != nullptr, "cannot open %s", f.path.c_str());
                    f.h = h;
                    f.nOffset = 0;
                }
                break;
            }
            case 1: {  // write
                const auto bytes = in.Block(in.Bool() ? 16 : 1);
                if (f.h == nullptr) break;
                FUZZ_CHECK(platform.WriteLogFile(f.h, bytes.data(), bytes.size()),
                           "a write failed");
                // Without a seek to the end first, a write lands over what is there: the
                // file is never opened to append, the log seeks before every record.
                const std::string text(bytes.begin(), bytes.end());
                if (f.written.size() < f.nOffset + text.size())
                    f.written.resize(f.nOffset + text.size());
                f.written.replace(f.nOffset, text.size(), text);
                f.nOffset += text.size();
                break;
            }
            case 2: {  // seek to the end, which gives the length
                if (f.h == nullptr) break;
                std::uint64_t n = 0;
                FUZZ_CHECK(platform.SeekLogFileEnd(f.h, &n) && n == f.written.size(),
                           "length %llu of %zu written", static_cast<unsigned long long>(n),
                           f.written.size());
                f.nOffset = f.written.size();
                break;
            }
            case 3:  // close
                if (f.h == nullptr) break;
                FUZZ_CHECK(platform.CloseLogFile(f.h), "a close failed");
                f.h = nullptr;
                break;
            case 4: {  // a name that is no file to write
                const std::string& bad = kBad[in.Below(3)];
                const LogFileHandle h = platform.OpenLogFile(bad.c_str());
                FUZZ_CHECK(h == nullptr, "opened '%s'", bad.c_str());
                break;
            }
            default: {  // a handle of nothing
                std::uint64_t n = 0;
                FUZZ_CHECK(!platform.SeekLogFileEnd(nullptr, &n) &&
                               !platform.WriteLogFile(nullptr, "x", 1) &&
                               !platform.CloseLogFile(nullptr),
                           "the null handle taken");
                break;
            }
        }
    }
    for (File& f : files) {
        if (f.h != nullptr) FUZZ_CHECK(platform.CloseLogFile(f.h), "a close failed");
        FUZZ_CHECK(Contents(f.path) == f.written, "%s holds other bytes than %zu written",
                   f.path.c_str(), f.written.size());
        std::filesystem::remove(f.path);
    }
    FUZZ_CHECK(CountDescriptors() == nDescriptors, "a descriptor left open");
    return 0;
}
