// usbbridged: the Linux driver service of the USB debug bridge, with simulated boards.
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/admin_client.h"
#include "service/diagnostics.h"
#include "service/server.h"

using namespace usbbridge::service;

namespace {

constexpr int EXIT_RUNTIME = 1;
constexpr int EXIT_USAGE = 2;

constexpr char USAGE[] =
    "usage: usbbridged [--board DEVICES]... [--no-boards] [--allow-group GROUP]\n"
    "                  [--clock frames|real] [--namespace @PREFIX] [--verbose]\n"
    "       usbbridged --admin [--namespace @PREFIX] COMMAND [ARG]...\n"
    "\n"
    "Serves simulated USB debug-bridge boards to libusbbridge at\n"
    "@usbbridge/d3a14581-fdda-4402-b5f9-8373ebc54ddb, in the foreground, until SIGTERM\n"
    "or SIGINT. Messages go to stderr.\n"
    "\n"
    "  --board DEVICES      one board (repeat for more; ';' also separates boards) with\n"
    "                       the devices kind:address[,kind:address...]; kinds eeprom8\n"
    "                       (24c02), eeprom16 (24c256), 24c01, 24c02, 24c32, 24c64, 24c128,\n"
    "                       24c256, 24c512, regs, isp; 'default' = " UBSIM_DEFAULT_DEVICES
    "\n"
    "                       'none' = a board with no devices. Without --board: one\n"
    "                       default board.\n"
    "  --no-boards          start with no board (add some with --admin add)\n"
    "  --allow-group GROUP  also serve members of GROUP (name or number); otherwise only\n"
    "                       root and this service's own user\n"
    "  --clock frames|real  simulated time advances by the frames only (default; every\n"
    "                       run the same) or also by real time\n"
    "  --namespace @PREFIX  addresses under PREFIX instead of @usbbridge (the library\n"
    "                       finds only the default; for testing the service alone)\n"
    "  --verbose            report every connection\n"
    "  --admin COMMAND...   send one command to the running service's administrative\n"
    "                       address and print the reply; 'help' lists the commands\n";

// Messages go through a queue with a writer thread of its own: a stderr that stops
// taking them (a pipe nobody drains) holds up neither the service nor its stopping.
Diagnostics* g_pDiagnostics = nullptr;

void LogLine(const std::string& s) {
    if (g_pDiagnostics != nullptr) g_pDiagnostics->Post(s);
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "usbbridged: %s (see usbbridged --help)\n", why.c_str());
    return EXIT_USAGE;
}

bool ParseGroup(const std::string& s, gid_t* pGroup) {
    if (s.empty()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (*end == '\0' && s[0] != '-') {
        *pGroup = static_cast<gid_t>(v);
        return true;
    }
    if (const group* g = ::getgrnam(s.c_str())) {
        *pGroup = g->gr_gid;
        return true;
    }
    return false;
}

int RunAdmin(const std::string& strPrefix, const std::vector<std::string>& words) {
    if (words.empty()) return Usage("--admin needs a command");
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    std::string reply;
    const bool ok = AdminClient(AdminClient::AddressFor(strPrefix)).Command(line, &reply);
    if (!ok) {
        std::fprintf(stderr, "usbbridged: %s\n", reply.c_str());
        return EXIT_RUNTIME;
    }
    if (!reply.empty()) std::printf("%s\n", reply.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    options.log = LogLine;
    std::string strBoards;
    bool bBoardGiven = false;
    bool bNoBoards = false;
    bool bAdmin = false;
    std::vector<std::string> adminWords;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        const std::string name = arg.substr(0, arg.find('='));
        std::string v;
        if (bAdmin && name != "--namespace") {
            adminWords.push_back(arg);
        } else if (name == "--help" || name == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (name == "--version") {
            std::puts("usbbridged 0.1.0");
            return 0;
        } else if (name == "--admin") {
            bAdmin = true;
        } else if (name == "--board") {
            if (!value(&v)) return Usage("--board needs a device list");
            strBoards += (bBoardGiven ? ";" : "") + (v.empty() ? std::string("none") : v);
            bBoardGiven = true;
        } else if (name == "--no-boards") {
            bNoBoards = true;
        } else if (name == "--allow-group") {
            if (!value(&v) || !ParseGroup(v, &options.group))
                return Usage("--allow-group needs a known group name or number");
            options.bAllowGroup = true;
        } else if (name == "--clock") {
            if (!value(&v) || (v != "frames" && v != "real"))
                return Usage("--clock takes frames or real");
            options.bRealTimeClock = v == "real";
        } else if (name == "--namespace") {
            if (!value(&v) || v.size() < 2 || v[0] != '@' || v.size() > 60)
                return Usage("--namespace takes @PREFIX (at most 60 characters)");
            options.strPrefix = v;
        } else if (name == "--verbose" || name == "-v") {
            options.bVerbose = true;
        } else {
            return Usage("unknown argument " + arg);
        }
    }
    if (bAdmin) return RunAdmin(options.strPrefix, adminWords);
    if (bNoBoards && bBoardGiven) return Usage("--no-boards and --board exclude each other");
    if (!bBoardGiven && !bNoBoards) strBoards = "default";
    std::string strError;
    if (!ParseBoardList(strBoards, &options.boards, &strError)) return Usage(strError);

    // Signals are taken by sigwait below, on this thread only; a vanished client
    // never raises SIGPIPE (every send uses MSG_NOSIGNAL, and it is ignored too).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Diagnostics diagnostics(STDERR_FILENO, "usbbridged: ");
    g_pDiagnostics = &diagnostics;
    auto pServer = Server::Start(options, &strError);
    if (!pServer) {
        LogLine(strError);
        return EXIT_RUNTIME;
    }
    LogLine("serving " + std::to_string(options.boards.size()) + " board(s) at " +
            pServer->ServiceAddress() + "; administration at " + pServer->AdminAddress());
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    LogLine(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    pServer.reset();
    return 0;
}
