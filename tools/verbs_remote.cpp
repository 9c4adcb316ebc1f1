// remote: the boards of another machine over SSH, under a local prefix; dial-stdio:
// the far end of each of its connections (tools/remote_link.h).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "remote_link.h"
#include "remote_stream.h"
#include "text/prefix_refusal.h"
#include "usbbridge_version.h"
#include "verbs.h"
#include "wire/abstract_socket.h"
#include "wire/service_address.h"

namespace usbbridge::tool {

namespace {

// Connects stdin and stdout to the address under the prefix: the greeting, then the
// messages both ways until either side ends.
int DialStdio(const std::string& prefix, const std::string& suffix) {
    // With SIGPIPE ignored, writing to a closed stdout or socket fails with EPIPE instead of
    // killing the process, so a lost reader shows up as a failed write and the function still
    // chooses the exit code.
    signal(SIGPIPE, SIG_IGN);
    // One greeting goes out whatever happens below: its text is the release on success and the
    // reason on failure, so the far reader learns why nothing was connected.
    remote::Greeting greeting;
    greeting.strPrefix = prefix;
    char szService[wire::MAX_SERVICE_ADDRESS + 1];
    wire::ServiceAddressFor(prefix.c_str(), szService);
    // With the prefix "@x", a suffix of "/admin" dials "@x/admin"; an empty suffix dials the
    // service address derived from the prefix.
    const std::string address = suffix.empty() ? std::string(szService) : prefix + suffix;
    sockaddr_un addr{};
    socklen_t nAddr = 0;
    // Stays -1 until a socket exists, which the cleanup after a failed greeting tests before it
    // closes.
    int fd = -1;
    // The order matters: the socket is made only once the address has been built, so a bad address
    // leaves no descriptor behind.
    if (!wire::MakeAbstractAddress(address.c_str(), &addr, &nAddr) ||
        (fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) < 0) {
        greeting.strText = "cannot make a socket for " + address + ": " + std::strerror(errno);
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), nAddr) != 0) {
        // Saved at once, because building the strings below may change errno.
        const int err = errno;
        // On Linux, connecting to an abstract name that nobody listens on gives ECONNREFUSED. That
        // case and ENOENT get a hint on what to check, while other errors keep the system's own
        // text.
        if (err != ECONNREFUSED && err != ENOENT)
            greeting.strText = "cannot reach " + address + ": " + std::strerror(err);
        else if (suffix.empty())
            greeting.strText = "no service at " + prefix + ": is usbbridged" +
                               (prefix == wire::DEFAULT_PREFIX ? "" : " --namespace " + prefix) +
                               " running there?";
        else
            greeting.strText = "nothing listens at " + address + " (the board is gone?)";
    } else {
        // As the library checks: a service of root or of this user only.
        ucred cred{};
        socklen_t nCred = sizeof(cred);
        // The kernel supplies these credentials, so the peer cannot choose them. A process of uid
        // 1000 accepts a service run by uid 0 or 1000 and refuses one run by 1001.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nCred) != 0 ||
            (cred.uid != 0 && cred.uid != ::geteuid())) {
            greeting.strText = "the service at " + address + " runs as uid " +
                               std::to_string(cred.uid) +
                               ", and the library talks only to a service of root or of this "
                               "user (uid " +
                               std::to_string(::geteuid()) + ")";
        } else {
            // The only place that marks the greeting as connected; every other branch leaves just
            // a reason in the text.
            greeting.bConnected = true;
            greeting.strText = std::string("usbbridge ") + USBBRIDGE_VERSION_STRING;
        }
    }
    // The greeting has to be the first bytes on stdout, ahead of any relayed message.
    const std::vector<std::uint8_t> frame = remote::PutGreeting(greeting);
    // Two cases end here: the greeting could not be written, or it was written but carried a
    // refusal. Neither may go on to the relay.
    if (!remote::WriteAll(STDOUT_FILENO, frame.data(), frame.size()) || !greeting.bConnected) {
        if (fd >= 0) ::close(fd);
        return EXIT_NO_BOARD;
    }
    remote::FrameReader reader;
    const remote::RelayResult result = remote::Relay(fd, STDIN_FILENO, STDOUT_FILENO, reader, -1);
    ::close(fd);
    // The complaint goes to stderr because stdout carries the framed stream. Any other end of the
    // relay counts as a normal one and exits with EXIT_OK.
    if (result.end == remote::RelayEnd::BadLength) {
        std::fprintf(stderr,
                     "usbbridge dial-stdio: a frame of %u bytes came in, which no message has "
                     "(at most %zu): connection closed\n",
                     result.nLength, wire::MAX_MESSAGE);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Checks the arguments now and returns the work to be run later. On a refusal it returns an empty
// Action, with the exit code in *pExit.
Action PrepareDialStdio(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 0, 1, pExit)) return {};
    const std::string suffix = step.positionals.empty() ? "" : step.positionals[0];
    // The first test catches an argument given as "": it would otherwise look like no argument and
    // dial the service address. The form without an argument relies on IsDialTarget accepting an
    // empty string.
    if (suffix.empty() != step.positionals.empty() || !remote::IsDialTarget(suffix)) {
        *pExit = Usage(step.strVerb,
                       "ADDRESS is /admin or /board/SERIAL, not '" + wire::ShownText(suffix) + "'");
        return {};
    }
    const bool bExplain = step.Has("explain");
    // Captures copies, so the action does not depend on step still being there when it runs.
    return [suffix, bExplain](Context& ctx) {
        // Nothing is dialled here: an ADDRESS given along with --explain is checked above but not
        // used.
        if (bExplain) {
            std::printf("%s\n", ExplainNoBoard().text.c_str());
            return static_cast<int>(EXIT_OK);
        }
        return DialStdio(ctx.strNamespace, suffix);
    };
}

// Follows the same pattern as PrepareDialStdio: each option is checked before any connection is
// tried, and the first bad one ends the call with a usage error.
Action PrepareRemote(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 1, 1, pExit)) return {};
    remote::LinkOptions options;
    std::string error;
    if (!remote::ParseSshUrl(step.positionals[0], &options.target, &error)) {
        *pExit = Usage(step.strVerb, error);
        return {};
    }
    if (step.Has("simulate")) {
        *pExit =
            Usage(step.strVerb, "remote serves the boards of another machine, not of --simulate");
        return {};
    }
    // --namespace names the far service's prefix; without it the far side's own.
    if (const std::string* pFar = step.Value("namespace")) options.farPrefix = *pFar;
    // Without --local the field keeps its default, and the prefix really in use is reported
    // through Served once the link is up.
    if (const std::string* pLocal = step.Value("local")) {
        const std::string refusal = wire::PrefixRefusal("--local ", pLocal->c_str());
        if (!refusal.empty()) {
            *pExit = Usage(step.strVerb, refusal);
            return {};
        }
        options.strLocalPrefix = *pLocal;
    }
    if (const std::string* pTool = step.Value("remote-tool")) {
        if (pTool->empty()) {
            *pExit = Usage(step.strVerb, "--remote-tool needs a program's name or path");
            return {};
        }
        options.strRemoteTool = *pTool;
    }
    for (const auto& [name, value] : step.repeated) {
        if (name != "ssh-option") continue;
        // The link's own control options stay the link's.
        const std::string key = value.substr(0, value.find_first_of("= "));
        for (const char* pszOwn : {"ControlMaster", "ControlPath", "ControlPersist"}) {
            // The case is ignored because ssh ignores it in option names: "controlpath=/tmp/x" is
            // refused too.
            if (strcasecmp(key.c_str(), pszOwn) == 0) {
                *pExit = Usage(step.strVerb, "-o " + key + " is the link's own; leave it out");
                return {};
            }
        }
        // The whole text is kept, not just the key, and in the order given; ssh uses the first
        // value it gets for most options.
        options.sshOptions.push_back(value);
    }
    return [options](Context& ctx) {
        const bool bJson = ctx.bJson;
        const bool bQuiet = ctx.bQuiet;
        // Serve blocks for the life of the link and calls back with the prefixes and the board
        // count, so the lambda may borrow options and bJson by reference.
        const int nExit = remote::Serve(options, [&](const remote::Served& served) {
            if (bJson) {
                PrintResult({{"serving", true},
                             {"namespace", served.strLocalPrefix},
                             {"remote", options.target.Shown()},
                             {"remote_namespace", served.strFarPrefix},
                             {"boards", served.nBoards}});
            } else {
                std::printf(
                    "serving the boards of %s (%zu now) at %s until the connection ends or "
                    "Ctrl-C; other shells reach them with: export USBBRIDGE_NAMESPACE=%s\n",
                    options.target.Shown().c_str(), served.nBoards, served.strLocalPrefix.c_str(),
                    served.strLocalPrefix.c_str());
            }
            // Into a pipe or file stdout is fully buffered, and Serve keeps running, so without
            // the flush a script waiting for the prefix would not see it.
            std::fflush(stdout);
        });
        // Only a requested stop is announced; other results are passed on through the exit code
        // alone. --quiet drops this line but not the ready message above or the JSON closing
        // record below.
        if (nExit == remote::LINK_STOPPED && !bQuiet && !bJson) std::printf("stopped\n");
        if (bJson && nExit == remote::LINK_STOPPED) PrintResult({{"serving", false}});
        return nExit;
    };
}

}  // namespace

// Each entry joins a verb's help and options to its Prepare function. The option names must match
// the strings looked up there, such as "local" and "ssh-option".
void AddRemoteVerbs(std::vector<Verb>* pVerbs) {
    pVerbs->push_back(
        {"remote",
         "ssh://[USER@]HOST[:PORT]",
         "serve the boards of another machine's usbbridged here, over SSH",
         "Logs in to HOST with OpenSSH (your ssh, its config and keys) once, and serves\n"
         "the boards of the usbbridged there under a local prefix of this run, until the\n"
         "SSH connection ends or SIGINT/SIGTERM: every connection a program makes to it\n"
         "is one channel of that login, running 'usbbridge dial-stdio' on HOST, where\n"
         "the service's rules (its group, its sessions) apply to the login user. Prints\n"
         "the prefix when ready: programs reach the boards with\n"
         "USBBRIDGE_NAMESPACE=PREFIX, usbbridge --namespace PREFIX, or Python's\n"
         "usbbridge.open(namespace=PREFIX). --namespace @PREFIX names the far service's\n"
         "prefix (default: the far side's own). Each exchange costs one round trip on the\n"
         "link. Runs alone. Exit codes: 0 stopped by a signal; 1 no SSH connection\n"
         "(host not answering, key refused) or it ended; 2 bad arguments; 3 the far side\n"
         "has no service for this user (no usbbridge there, another release, no\n"
         "usbbridged running, a refusal, an answer that is not usbbridge's). Linux only.",
         {{"local", 0, "@PREFIX",
           "serve under this local prefix (default: "
           "@usbbridge-remote-HOST-PID)"},
          {"ssh-option", 'o', "OPTION",
           "hand -o OPTION to ssh (IdentityFile=..., ProxyJump=...); repeat for more"},
          {"remote-tool", 0, "PATH",
           "the usbbridge program on HOST (default: usbbridge, found on its PATH)"}},
         PrepareRemote});
    // The exit codes in this help mirror the returns of DialStdio and must change along with them.
    pVerbs->push_back(
        {"dial-stdio",
         "[ADDRESS]",
         "connect stdin and stdout to the service (the far end of 'remote')",
         "Connects standard input and output to the service under the prefix of\n"
         "--namespace (or USBBRIDGE_NAMESPACE), at its service address, or at ADDRESS\n"
         "under it (/admin, /board/SERIAL): a greeting first, then every message of the\n"
         "service's protocol as it is, each behind its length (u32, little-endian).\n"
         "'usbbridge remote' runs it on the far machine through SSH; the service sees\n"
         "the user who runs it. --explain prints why the service serves this user no\n"
         "board, in the words the other verbs use. Exit codes: 0 one side ended; 1 a\n"
         "malformed stream; 2 bad arguments; 3 nothing to connect to. Linux only.",
         {{"explain", 0, nullptr, "print why the service serves no board here, and exit"}},
         PrepareDialStdio});
}

}  // namespace usbbridge::tool
