// usbbridged: the Linux driver service of the USB debug bridge: simulated boards and
// kernel I2C adapters.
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
#include "service/capture/capture.h"
#include "service/command_line.h"
#include "service/diagnostics.h"
#include "service/server.h"
#include "usbbridge_version.h"
#include "wire/service_address.h"

using namespace usbbridge::service;

namespace {

// Covers failures after the command line was accepted: a server that did not start and a failed
// admin command. A bad option, board list or capture file ends with EXIT_USAGE instead.
constexpr int EXIT_RUNTIME = 1;
constexpr int EXIT_USAGE = 2;

constexpr char USAGE[] =
    "Usage: usbbridged [--board DEVICES]... [--no-boards] [--allow-group GROUP]\n"
    "                  [--clock real|frames] [--namespace @PREFIX] [--verbose]\n"
    "                  [--capture FILE]\n"
    "       usbbridged --admin [--namespace @PREFIX] COMMAND [ARG]...\n"
    "\n"
    "Serves USB debug-bridge boards to libusbbridge at\n"
    "@usbbridge/d3a14581-fdda-4402-b5f9-8373ebc54ddb, in the foreground,\n"
    "until SIGTERM or SIGINT. Messages go to stderr.\n"
    "\n"
    "  --board DEVICES      one board (repeat for more; ';' also separates\n"
    "                       boards) with the devices kind:address[:key=value...],\n"
    "                       separated by ',' (kinds below); keys twr=MS (EEPROM\n"
    "                       write cycle, 1..100) and max_khz=KHZ (fastest bus\n"
    "                       clock, 1..65535). The item write_cycle=no_ack makes\n"
    "                       the board answer no acknowledge (status 3) instead of\n"
    "                       busy (status 8, write_cycle=busy, the default) while a\n"
    "                       part is in its write cycle.\n"
    "                       'default' = " UBSIM_DEFAULT_DEVICES
    "\n"
    "                       'none' = a board with no devices. Without --board:\n"
    "                       one default board.\n"
    "  --board i2c:NODE     a kernel I2C adapter as a board (i2c-dev, e.g.\n"
    "                       i2c:/dev/i2c-1 or i2c:i2c-1, or a udev link to the\n"
    "                       node), its frames carried out on the real bus; only\n"
    "                       a character device of i2c-dev (major 89) is opened;\n"
    "                       the node needs the i2c group's rights\n"
    "  --board i2c:NAME     the one adapter whose sysfs name matches the shell\n"
    "                       pattern NAME (i2c:'CP2112*'), found again by name\n"
    "                       when it is unplugged and comes back, and served once\n"
    "                       it appears when none matches at start. One adapter\n"
    "                       is one board: a second board on it is refused\n"
    "  --no-boards          start with no board (add some with --admin add)\n"
    "  --allow-group GROUP  also serve members of GROUP (name or number);\n"
    "                       otherwise only root and this service's own user\n"
    "  --clock real|frames  simulated time advances by real time and by the\n"
    "                       frames' own time (real, the default: a host that\n"
    "                       waits finds a part ready, as on hardware), or by the\n"
    "                       frames only (frames: every run the same, for tests\n"
    "                       that count polls)\n"
    "  --namespace @PREFIX  addresses under PREFIX instead of @usbbridge (default:\n"
    "                       $USBBRIDGE_NAMESPACE, which points the library and the\n"
    "                       tool at the same service)\n"
    "  --verbose            report every connection, and every access a part did not\n"
    "                       acknowledge for a bus clock above its maximum\n"
    "  --capture FILE       write every board's bus as pcapng (I2C, for Wireshark) to\n"
    "                       FILE, a file or a FIFO (mkfifo F; wireshark -k -i F);\n"
    "                       never a symbolic link. A slow or absent reader costs\n"
    "                       packets (counted), never the service's time\n"
    "  --admin COMMAND...   send one command to the running service's administrative\n"
    "                       address and print the reply; 'help' lists the commands\n"
    "                       (numbers decimal, or hex with 0x; a leading 0 is\n"
    "                       decimal); 'add i2c:...' only from root and the\n"
    "                       service's own user\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        print the version and exit\n"
    "\n"
    "Examples:\n"
    "  usbbridged --board default --board regs:0x21\n"
    "      two simulated boards, the second with a register file at 0x21\n"
    "  usbbridged --board i2c:/dev/i2c-1 --board default\n"
    "      the adapter /dev/i2c-1 as board 0, a simulated board as board 1\n"
    "  usbbridged --admin busy 0 40\n"
    "      the first board answers busy to its next 40 frames\n"
    "\n"
    "Exit codes:\n"
    "  0  stopped by SIGTERM or SIGINT; --help, --version; --admin: command done\n"
    "  1  the service could not start (address taken, an I2C node that is missing,\n"
    "     cannot be opened, is no I2C adapter or is served already), or --admin:\n"
    "     the command failed or no service answered\n"
    "  2  bad option or argument (an i2c: name pattern that matches more than one\n"
    "     adapter)\n";

// "256 B", "32 KiB".
std::string Size(std::uint32_t n) {
    // The division drops the remainder, so 1536 shows as "1 KiB" while 1023 still shows as "1023
    // B".
    return n >= 1024 ? std::to_string(n / 1024) + " KiB" : std::to_string(n) + " B";
}

// The firmware's kind table, as --help shows it.
void PrintKinds() {
    std::printf("\nDevice kinds:\n  %-9s %-14s %-8s %-6s %-8s %-6s %s\n", "kind", "models", "size",
                "page", "address", "tWR", "max clock");
    for (std::uint32_t i = 0; const ubsim_kind_info* k = ubsim_kind(i); ++i) {
        const bool bEeprom = k->kind == UBSIM_KIND_EEPROM;
        std::string size = Size(k->size);
        if (k->kind == UBSIM_KIND_REGISTERS) size = std::to_string(k->size) + " regs";
        if (k->kind == UBSIM_KIND_EXPANDER) size = "8 pins";
        if (k->kind == UBSIM_KIND_SENSOR) size = "4 regs";
        const char* address = k->address_bytes == 0   ? "none"
                              : k->address_bytes == 1 ? "1 byte"
                                                      : "2 bytes";
        const std::string page = bEeprom ? Size(k->page_size) : "-";
        const std::string twr = bEeprom ? std::to_string(k->write_cycle_us / 1000) + " ms" : "-";
        const std::string clock = k->max_khz ? std::to_string(k->max_khz) + " kHz" : "any";
        std::printf("  %-9s %-14s %-8s %-6s %-8s %-6s %s\n", k->name, k->models, size.c_str(),
                    page.c_str(), address, twr.c_str(), clock.c_str());
    }
    std::printf(
        "EEPROM writes roll over within their page (a write of more than a page keeps\n"
        "its last page-size bytes); reads roll over at the end of the part; address\n"
        "bits above its size are ignored. A frame above a part's max clock is not\n"
        "acknowledged. pcf8574: a write sets its pins, a read returns them (no\n"
        "sub-address). lm75: a write's first byte is the pointer (0 temperature, 1\n"
        "configuration, 2 THYST, 3 TOS), reads repeat the register pointed at.\n");
}

// Messages go through a queue with a writer thread of its own: a stderr that stops
// taking them (a pipe nobody drains) holds up neither the service nor its stopping.
Diagnostics* g_pDiagnostics = nullptr;

void LogLine(const std::string& s) {
    // Before main has set the pointer there is no queue, and a message posted then is dropped.
    if (g_pDiagnostics != nullptr) g_pDiagnostics->Post(s);
}

int Usage(const std::string& why) {
    // Goes straight to stderr because most refusals come before the Diagnostics queue exists.
    // Returning the exit code lets main end with a single return statement.
    std::fprintf(stderr, "usbbridged: %s (see usbbridged --help)\n", why.c_str());
    return EXIT_USAGE;
}

// A group's number by its name, from the system's group database.
bool LookupGroup(const std::string& name, gid_t* pGroup) {
    // getgrnam returns storage shared by the whole process, so this suits the single-threaded
    // start only; the number is copied out at once. The server, which looks up the name of a
    // group, uses the reentrant call.
    const group* g = ::getgrnam(name.c_str());
    // Null means an unknown name or a failed lookup alike, and *pGroup is left as it was.
    if (g == nullptr) return false;
    *pGroup = g->gr_gid;
    return true;
}

int RunAdmin(const std::string& strPrefix, const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    std::string reply;
    const AdminClient client(AdminClient::AddressFor(strPrefix));
    if (!words.empty() && words[0] == "watch") {
        // The stream to stdout until the service or the reader closes it.
        if (words.size() <= 2 && client.Watch(
                                     words.size() == 2 ? words[1] : std::string(),
                                     [](std::string_view lines) {
                                         return std::fwrite(lines.data(), 1, lines.size(),
                                                            stdout) == lines.size() &&
                                                std::fflush(stdout) == 0;
                                     },
                                     &reply))
            return 0;
        if (words.size() > 2) reply = "usage: watch [BOARD]";
        std::fprintf(stderr, "usbbridged: %s\n", reply.c_str());
        return EXIT_RUNTIME;
    }
    const bool ok = client.Command(line, &reply);
    if (!ok) {
        std::fprintf(stderr, "usbbridged: %s\n", reply.c_str());
        return EXIT_RUNTIME;
    }
    if (!reply.empty()) std::printf("%s\n", reply.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl =
        ParseCommandLine(argc, argv, std::getenv(usbbridge::wire::NAMESPACE_VARIABLE), LookupGroup);
    switch (cl.action) {
        case CommandLine::Action::Refuse:
            return Usage(cl.strRefusal);
        case CommandLine::Action::Help:
            std::fputs(USAGE, stdout);
            PrintKinds();
            return 0;
        case CommandLine::Action::Version:
            std::printf("usbbridged %s\n", USBBRIDGE_VERSION_STRING);
            return 0;
        case CommandLine::Action::Admin:
            return RunAdmin(cl.options.strPrefix, cl.adminWords);
        case CommandLine::Action::Serve:
            break;
    }
    ServerOptions options = std::move(cl.options);
    options.log = LogLine;
    const std::string strCapture = cl.strCapture;
    std::string strError;
    if (!ParseBoardList(cl.strBoards, &options.boards, &strError)) return Usage(strError);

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
    if (!strCapture.empty()) {
        options.pCapture = usbbridge::capture::Capture::Open(
            strCapture, std::string("usbbridged ") + USBBRIDGE_VERSION_STRING, LogLine, &strError);
        if (!options.pCapture) return Usage(strError);
    }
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
    if (options.pCapture) {
        options.pCapture->Finish();
        LogLine(options.pCapture->Summary());
    }
    return 0;
}
