// usbbridged's command line (service/command_line.h).
#include "service/command_line.h"

#include <cstdint>
#include <limits>

#include "text/number_text.h"
#include "text/prefix_refusal.h"
#include "text/shown_text.h"
#include "wire/service_address.h"

namespace usbbridge::service {

namespace {

// A group by name, or by number in the range of gid_t; (gid_t)-1 is no group (it means
// "unchanged" to the system), so the largest number is one below it. Text that is no
// number by the rule may still be a group's name ("1admins").
bool ParseGroup(const std::string& s, GroupLookup lookupGroup, gid_t* pGroup, std::string* pError) {
    // Computed in 64 bits: for a 32-bit unsigned gid_t the limit is 4294967294.
    constexpr auto kMaxGroup = static_cast<std::int64_t>(std::numeric_limits<gid_t>::max()) - 1;
    std::int64_t value = 0;
    const number::Parsed parsed = number::Parse(s.data(), s.size(), 0, kMaxGroup);
    // A number that is too large also comes in here, so it is refused by ParseChecked with its own
    // message and never looked up as a name.
    if (parsed.result == number::ParseResult::Ok ||
        parsed.result == number::ParseResult::OutOfRange) {
        if (!number::ParseChecked(s, 0, kMaxGroup, "--allow-group: the group number", &value,
                                  pError)) {
            return false;
        }
        *pGroup = static_cast<gid_t>(value);
        return true;
    }
    // A name with a NUL inside is turned away before the lookup, as a C string would end there and
    // name another group.
    if (!s.empty() && s.find('\0') == std::string::npos && lookupGroup(s, pGroup)) return true;
    *pError = "--allow-group needs a known group name or number";
    return false;
}

// Starts from a fresh CommandLine, so nothing read before the refusal reaches the caller.
CommandLine Refuse(std::string why) {
    CommandLine refused;
    refused.action = CommandLine::Action::Refuse;
    refused.strRefusal = std::move(why);
    return refused;
}

}  // namespace

// Reads the arguments once, left to right, and returns at the first refusal, help or version
// request. Checks that depend on several options together wait until the loop is done. A repeated
// option overrides the earlier one, except --board, which adds to the list.
CommandLine ParseCommandLine(int argc, char** argv, const char* pszNamespace,
                             GroupLookup lookupGroup) {
    CommandLine cl;
    cl.options.bRealTimeClock = true;
    bool bBoardGiven = false;
    bool bNoBoards = false;
    bool bAdmin = false;
    std::string strError;
    // USBBRIDGE_NAMESPACE names the prefix unless --namespace does; a malformed value
    // is an error, never the default in its place.
    if (pszNamespace != nullptr && pszNamespace[0] != '\0') {
        // This runs before the arguments are read, so a malformed variable is refused even when
        // --help or a valid --namespace follows.
        std::string refusal =
            wire::PrefixRefusal(std::string(wire::NAMESPACE_VARIABLE) + "=", pszNamespace);
        if (!refusal.empty()) return Refuse(std::move(refusal));
        cl.options.strPrefix = pszNamespace;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Fetches an option's value in either form: "--board=X" gives what follows the first '=',
        // possibly nothing, and "--board X" takes the next argument whatever it looks like. The
        // second form advances i, so the loop does not read the value again as an option. False
        // means that no argument was left.
        const auto value = [&](std::string* pValue) {
            const auto eq = arg.find('=');
            if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                *pValue = arg.substr(eq + 1);
                return true;
            }
            if (i + 1 >= argc) return false;
            *pValue = argv[++i];
            return true;
        };
        // Without an '=' find gives npos, and substr then keeps the whole argument.
        const std::string name = arg.substr(0, arg.find('='));
        std::string v;
        // This test must stay first in the chain: after --admin, words such as --help or --board
        // belong to the command and are passed on whole, '=' included. Only --namespace is still
        // read here.
        if (bAdmin && name != "--namespace") {
            cl.adminWords.push_back(arg);
        } else if (name == "--help" || name == "-h") {
            cl.action = CommandLine::Action::Help;
            return cl;
        } else if (name == "--version" || name == "-V") {
            cl.action = CommandLine::Action::Version;
            return cl;
        } else if (name == "--admin") {
            bAdmin = true;
        } else if (name == "--board") {
            if (!value(&v)) return Refuse("--board needs a device list");
            // An empty value becomes "none" so that the joined list has no empty entry: "--board a
            // --board=" gives "a;none".
            cl.strBoards += (bBoardGiven ? ";" : "") + (v.empty() ? std::string("none") : v);
            bBoardGiven = true;
        } else if (name == "--no-boards") {
            bNoBoards = true;
        } else if (name == "--allow-group") {
            if (!value(&v)) return Refuse("--allow-group needs a known group name or number");
            if (!ParseGroup(v, lookupGroup, &cl.options.group, &strError)) return Refuse(strError);
            cl.options.bAllowGroup = true;
        } else if (name == "--clock") {
            if (!value(&v) || (v != "frames" && v != "real"))
                return Refuse("--clock takes real or frames");
            cl.options.bRealTimeClock = v == "real";
        } else if (name == "--namespace") {
            if (!value(&v)) return Refuse("--namespace takes @PREFIX (at most 60 characters)");
            std::string refusal = wire::PrefixRefusal("--namespace ", v.c_str());
            if (!refusal.empty()) return Refuse(std::move(refusal));
            cl.options.strPrefix = v;
        } else if (name == "--capture") {
            // An empty name is refused because an empty strCapture tells the caller that there is
            // no capture.
            if (!value(&cl.strCapture) || cl.strCapture.empty())
                return Refuse("--capture needs a file name");
        } else if (name == "--verbose" || name == "-v") {
            cl.options.bVerbose = true;
        } else {
            return Refuse("unknown argument " + wire::ShownText(arg));
        }
    }
    if (bAdmin) {
        // Decided before the board checks, which do not apply to an admin command.
        if (cl.adminWords.empty()) return Refuse("--admin needs a command");
        cl.action = CommandLine::Action::Admin;
        return cl;
    }
    if (bNoBoards && bBoardGiven) return Refuse("--no-boards and --board exclude each other");
    // With --no-boards the text stays empty, which differs from "default", used when neither
    // option was given.
    if (!bBoardGiven && !bNoBoards) cl.strBoards = "default";
    return cl;
}

}  // namespace usbbridge::service
