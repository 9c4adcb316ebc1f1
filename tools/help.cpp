#include "help.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "simulate.h"

namespace usbbridge::tool {

namespace {

constexpr std::size_t kWidth = 80;

// One to three examples per verb: the command line, then what it does.
struct Example {
    // Must match the verb's name letter for letter. PrintExamples compares the two with strcmp,
    // and an example under another spelling does not appear on that verb's page.
    const char* pszVerb;
    const char* pszCommand;
    const char* pszWhat;
};

const Example kExamples[] = {
    {"list", "usbbridge list", "the open boards with their device paths"},
    {"list", "usbbridge list --json", "the same as a JSON array"},
    {"scan", "usbbridge scan", "the devices on board 0's bus, 0x08-0x77, as i2cdetect"},
    {"scan", "usbbridge -b1 scan --all", "every address 0x00-0x7f on board 1"},
    {"scan", "usbbridge scan --mode register --sub 0x10",
     "the register probe: writes 0x10 to every slave, then reads one byte"},
    {"reset", "usbbridge reset", "reset board 0's firmware"},
    {"clear", "usbbridge -b2 clear", "drop a reply left pending on board 2"},
    {"irp-status", "usbbridge get 0x50 0 + irp-status", "a read, then the IRP status it left"},
    {"delay", "usbbridge delay 5", "send board 0 the delay byte 5"},
    {"speed", "usbbridge speed 1", "send board 0 the speed-mode byte 1"},
    {"enum", "usbbridge enum", "ask board 0 to enumerate its devices"},
    {"polling", "usbbridge polling 20 + read 0x50 0 16", "275 attempts per chunk for this read"},
    {"polling", "usbbridge polling 0 + get 0x50 0", "a busy reply fails at once"},
    {"raw", "usbbridge raw send --hex '11 20 00 00 04 01 90 00' + raw recv",
     "a register read frame by hand, and its reply"},
    {"read", "usbbridge read 0x50 0x10 16", "16 bytes from sub-address 0x10, as a hex dump"},
    {"read", "usbbridge read -2 0x54 0x1000 512 -o page.bin",
     "512 bytes of a two-byte-address EEPROM into a file"},
    {"read", "usbbridge read 0x50 0 4 --json", "the bytes as one JSON object"},
    {"write", "usbbridge write -y 0x50 0x10 0xde 0xad", "two bytes from sub-address 0x10 on"},
    {"write", "usbbridge write -y 0x50 0x10 --part 24c02 --text 'Hello, world' --verify",
     "text across two pages of a 24C02, read back and compared"},
    {"write", "usbbridge write -y 0x54 0 -f image.bin --part 24c256",
     "a file, page by page, into a 24C256"},
    {"dump", "usbbridge dump 0x20", "registers 0x00-0xff as a table, as i2cdump"},
    {"dump", "usbbridge dump -2 0x54 -r 0x0ff0-0x100f", "a range of a two-byte-address EEPROM"},
    {"get", "usbbridge get 0x20 0x05", "the byte at 0x05, as 0xab"},
    {"get", "usbbridge get 0x20 0x10 w", "the SMBus word at 0x10 (low byte first)"},
    {"set", "usbbridge set -y 0x20 0x05 0xab --verify", "write 0xab, read it back"},
    {"set", "usbbridge set -y 0x20 0x05 0x80 -m 0xf0", "change the high nibble only"},
    {"set", "usbbridge set -y 0x20 0x10 0x1234 w", "write the word 0x1234 (0x34 first)"},
    {"isp", "usbbridge isp -y firmware.bin --verify", "send an image, then check it"},
    {"isp", "usbbridge isp -y --pad 0xff --erase part.bin", "erase, fill the last line with 0xff"},
    {"serve", "usbbridge --simulate serve", "keep simulated boards for other shells"},
    {"log", "usbbridge log bridge.log", "the records of a log, decoded"},
    {"log", "usbbridge log --follow bridge.log", "as records are appended (tail -f)"},
    {"log", "usbbridge log --json bridge.log", "one JSON object per record"},
};

const char kExitCodes[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the board, the device or the library failed (explained on stderr), or\n"
    "     the --log file lost records of the run (a write to it failed)\n"
    "  2  bad option or argument, or a file that cannot be read or written\n"
    "  3  no board: no driver service (Linux) or driver (Windows), a service that\n"
    "     refused this user or speaks another protocol version, or no board in the\n"
    "     chosen slot\n"
    "  4  not confirmed: a write was declined, or --yes is missing off a terminal\n"
    "  5  read-back differs (--verify), or fewer bytes arrived than asked\n"
    "  6  --simulate could not start the simulated service\n";

// Prints text from column nIndent on, wrapped to 80 columns; the first line goes on
// from where the cursor is (at column nColumn).
void PrintWrapped(const std::string& text, std::size_t nIndent, std::size_t nColumn) {
    // i is where the next output line starts in text. For an empty text the loop does not run, and
    // not even a line break is printed.
    std::size_t i = 0;
    while (i < text.size()) {
        // From column 28 there is room for 80 - 28 = 52 characters. The fallback of 20 keeps the
        // subtraction from wrapping around when the start is at or past the right edge.
        const std::size_t nRoom = kWidth > nColumn ? kWidth - nColumn : 20;
        std::size_t nEnd = text.size();
        if (nEnd - i > nRoom) {
            // The search may hit the blank just after the last column, since that blank is not
            // printed; a line can thus fill its room exactly. If the word at i is longer than the
            // room, the next line breaks at the blank after it, so a long word overhangs and is
            // not cut.
            nEnd = text.rfind(' ', i + nRoom);
            if (nEnd == std::string::npos || nEnd <= i) nEnd = text.find(' ', i + nRoom);
            if (nEnd == std::string::npos) nEnd = text.size();
        }
        std::printf("%s\n", text.substr(i, nEnd - i).c_str());
        // Steps over the blank at the break, so the next line does not begin with it.
        i = nEnd < text.size() ? nEnd + 1 : nEnd;
        if (i < text.size()) std::printf("%*s", static_cast<int>(nIndent), "");
        // Only the first line starts where the caller left the cursor; the ones after it start at
        // the indent.
        nColumn = nIndent;
    }
}

void PrintOptions(const std::vector<OptionSpec>& options) {
    constexpr std::size_t kIndent = 28;
    for (const OptionSpec& o : options) {
        // An entry without help text is accepted in the table but not shown.
        if (o.pszHelp == nullptr) continue;
        // Without a short form, six blanks take the place of "  -x, ", which keeps the long names
        // in one column.
        std::string left =
            o.cShort ? Format("  -%c, --%s", o.cShort, o.pszLong) : Format("      --%s", o.pszLong);
        // The brackets show that the value may be left out and that it needs the "=" form. A
        // required value is shown after a blank.
        if (o.pszValue != nullptr) left += Format(o.bOptionalValue ? "[=%s]" : " %s", o.pszValue);
        // At least two blanks must separate the option from its description. "  -f, --file FILE"
        // has 17 characters and is padded to 28; from 27 characters on, the description moves to a
        // line of its own.
        if (left.size() + 2 <= kIndent) {
            std::printf("%-*s", static_cast<int>(kIndent), left.c_str());
        } else {
            std::printf("%s\n%*s", left.c_str(), static_cast<int>(kIndent), "");
        }
        PrintWrapped(o.pszHelp, kIndent, kIndent);
    }
}

// The heading is printed together with the first match, so a verb without examples gets no empty
// section.
void PrintExamples(const char* pszVerb) {
    bool bAny = false;
    for (const Example& e : kExamples) {
        if (std::strcmp(e.pszVerb, pszVerb) != 0) continue;
        std::printf("%s  %s\n      %s\n", bAny ? "" : "\nExamples:\n", e.pszCommand, e.pszWhat);
        bAny = true;
    }
}

}  // namespace

void PrintTopHelp(const std::vector<Verb>& verbs, const std::vector<OptionSpec>& globals) {
    std::printf(
        "Usage: usbbridge [GLOBAL OPTIONS] VERB [OPTIONS] [ARGS] [+ VERB ...]\n"
        "\n"
        "Drives USB debug-bridge boards and the devices on their I2C-like bus.\n"
        "\n"
        "Verbs:\n");
    for (const Verb& verb : verbs) std::printf("  %-11s %s\n", verb.pszName, verb.pszSummary);
    std::printf("\nGlobal options (also accepted after a verb, for that step):\n");
    PrintOptions(globals);
    std::printf(
        "\n"
        "Steps joined by a '+' word run one after another in one process, on the same\n"
        "boards and library settings; the first that fails ends the run. With\n"
        "--simulate the boards live as long as the run: join the steps with '+', or\n"
        "keep them with 'usbbridge --simulate serve' in another shell.\n"
        "\n"
        "--simulate[=SPEC] runs the simulated driver service (the code of usbbridged)\n"
        "inside this process. SPEC lists boards separated by ';', each a list of devices\n"
        "KIND:ADDRESS separated by ','; kinds: eeprom8 (256 bytes, one-byte sub-address),\n"
        "eeprom16 (32 KiB, two-byte sub-address), 24c01 .. 24c512, regs (256 registers),\n"
        "isp (an ISP target); 'none' is a board without devices; settings as for\n"
        "usbbridged (KIND:ADDRESS:twr=MS, :max_khz=KHZ, write_cycle=no_ack; see\n"
        "'usbbridged --help'). The default, one board:\n"
        "  %s\n"
        "A board of SPEC may also be i2c:NODE or i2c:NAME, a kernel I2C adapter, as\n"
        "usbbridged serves it: the run then drives the real bus without a usbbridged,\n"
        "with this user's rights on the node (the i2c group).\n"
        "\n"
        "Numbers are decimal, or hexadecimal with 0x; a leading 0 is decimal (010 is\n"
        "ten), here and in 'usbbridged --admin'. Slave addresses are 7-bit\n"
        "(0x00..0x7f). Options take getopt's forms: -2y, -b1, --board=1, a unique prefix\n"
        "(--veri for --verify); '--' ends the options, so '-- -1' is an argument.\n"
        "Writes ask for confirmation on a terminal unless --yes, and are refused without\n"
        "--yes when stdin is not a terminal; writes to boards of --simulate need no\n"
        "confirmation.\n"
        "\n"
        "With --json every step prints one JSON object on stdout; a failure prints\n"
        "{\"ok\":false,...} with the verb of its step, its exit code, library code, board\n"
        "status and message.\n",
        DefaultSimulationSpec().c_str());
    std::printf("\nExamples:\n");
    std::printf(
        "  usbbridge --simulate scan + write 0x50 0 1 2 3 + read 0x50 0 3\n"
        "      one run on a simulated board: scan, write, read back\n"
        "  usbbridge --log bridge.log get 0x20 5 + log bridge.log\n"
        "      a read with the transaction log on, then the log decoded\n"
        "  usbbridge help read\n"
        "      the options and examples of one verb\n");
    std::printf("\n%s\n'usbbridge VERB --help' or 'usbbridge help VERB' describes a verb.\n",
                kExitCodes);
}

void PrintVerbHelp(const Verb& verb, const std::vector<OptionSpec>& globals) {
    std::string summary = verb.pszSummary;
    if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(summary[0]));
    std::printf("Usage: usbbridge [GLOBAL OPTIONS] %s [OPTIONS]%s%s\n\n%s.\n\n%s\n", verb.pszName,
                verb.pszArgs[0] ? " " : "", verb.pszArgs, summary.c_str(), verb.pszDetails);
    if (!verb.options.empty()) {
        std::printf("\nOptions:\n");
        PrintOptions(verb.options);
    }
    PrintExamples(verb.pszName);
    // Every global option by its short name where it has one, as 'usbbridge --help'
    // lists them.
    std::string names;
    for (const OptionSpec& o : globals) {
        names += names.empty() ? "" : ", ";
        names += o.cShort ? Format("-%c", o.cShort) : Format("--%s", o.pszLong);
    }
    std::printf("\n");
    PrintWrapped("Global options (" + names + ") and exit codes:", 0, 0);
    std::printf("see 'usbbridge --help'.\n");
}

}  // namespace usbbridge::tool
