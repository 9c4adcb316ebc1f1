// usbbridged's command line (service/command_line.h): words from the input, mostly
// the program's own options and values, some raw, read as argv with an input-chosen
// namespace variable. Group names resolve against a fixed table here, never the
// system's database; the board list is the caller's to resolve, so no adapter is
// looked up and nothing is opened.
//
// Rules checked: a refusal comes with a message, which shows no byte raw that is not
// printable; an admin command has words; a group
// number lies below (gid_t)-1; a prefix taken passes the prefix rule; a service run
// has a board text unless --no-boards was given.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "service/command_line.h"
#include "wire/service_address.h"

namespace usbbridge::fuzz {
namespace {

bool LookupGroup(const std::string& name, gid_t* pGroup) {
    if (name != "wheel" && name != "1admins") return false;
    *pGroup = name == "wheel" ? 10 : 4242;
    return true;
}

std::string Word(FuzzInput& in) {
    static const char* const kWords[] = {"--board",
                                         "--board=default",
                                         "--board=",
                                         "--no-boards",
                                         "--allow-group",
                                         "--allow-group=0x10",
                                         "wheel",
                                         "1admins",
                                         "4294967294",
                                         "4294967295",
                                         "--clock",
                                         "--clock=frames",
                                         "real",
                                         "--namespace",
                                         "--namespace=@t",
                                         "@x",
                                         "--capture",
                                         "--capture=",
                                         "--verbose",
                                         "-v",
                                         "--admin",
                                         "busy",
                                         "0",
                                         "-h",
                                         "--version",
                                         "--",
                                         "regs:0x21",
                                         "i2c:/dev/i2c-1",
                                         "=",
                                         "--help=x"};
    if (in.Below(3) != 0) return kWords[in.Below(sizeof kWords / sizeof kWords[0])];
    // A word of argv ends at its first NUL, as the parser sees it.
    const auto bytes = in.Block();
    std::string word(bytes.begin(), bytes.end());
    word.resize(std::strlen(word.c_str()));
    return word;
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    using usbbridge::service::CommandLine;
    FuzzInput in(pData, nSize);
    std::string strNamespace;
    if (in.Below(4) == 0) strNamespace = in.Bool() ? "@fuzz" : Word(in);
    std::vector<std::string> words = {"usbbridged"};
    for (std::uint32_t n = in.Below(12); n > 0; --n) words.push_back(Word(in));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const CommandLine cl = usbbridge::service::ParseCommandLine(
        static_cast<int>(words.size()), argv.data(), strNamespace.c_str(), LookupGroup);
    if (cl.action == CommandLine::Action::Refuse) {
        FUZZ_CHECK(!cl.strRefusal.empty(), "refused without a message");
        FUZZ_CHECK(RawByteIn(cl.strRefusal) < 0, "a raw byte 0x%02x in '%s'",
                   RawByteIn(cl.strRefusal), cl.strRefusal.c_str());
        return 0;
    }
    FUZZ_CHECK(cl.strRefusal.empty(), "a message without a refusal: %s", cl.strRefusal.c_str());
    if (cl.action == CommandLine::Action::Admin)
        FUZZ_CHECK(!cl.adminWords.empty(), "an admin command of no words");
    if (cl.action == CommandLine::Action::Serve && cl.strBoards.empty())
        FUZZ_CHECK(std::any_of(words.begin() + 1, words.end(),
                               [](const std::string& w) {
                                   return w.substr(0, w.find('=')) == "--no-boards";
                               }),
                   "a service run with no board and no --no-boards");
    if (cl.options.bAllowGroup)
        FUZZ_CHECK(cl.options.group < std::numeric_limits<gid_t>::max(), "group %u taken",
                   static_cast<unsigned>(cl.options.group));
    FUZZ_CHECK(usbbridge::wire::PrefixFault(cl.options.strPrefix.c_str()) == nullptr,
               "the prefix '%s' taken", cl.options.strPrefix.c_str());
    return 0;
}
