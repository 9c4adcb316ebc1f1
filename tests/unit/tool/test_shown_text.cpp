// Text from a file or a board, through each of the tool's printers: the same hostile
// strings, and nothing of them may act on a terminal, nor grow a message without bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "text/shown_text.h"
#include "tools/log_printer.h"
#include "tools/log_reader.h"
#include "tools/output.h"

namespace {

using namespace usbbridge;
using tool::LogFormat;

const std::string kHeader(logread::kHeader);
const std::string kWrite = "0        USB  16         W    0x50  0x10       0x01 0xab ";

const std::vector<std::string>& Hostile() {
    static const std::vector<std::string> strings = {
        "\x1b]0;title\x07",        // sets the window title
        "\x1b[2J\x1b[H",           // clears the screen
        std::string("ab\0cd", 5),  // a NUL, which must not end the text
        "\x9b"
        "31m",  // an 8-bit CSI
        "\xc2\x9b"
        "31m",                                 // the same as UTF-8
        "\x7f\x08\r",                          // DEL, backspace, a carriage return
        "\\x1b",                               // a backslash: shown so that it reads back
        std::string(3u << 20, ' '),            // 3 MiB of blanks
        std::string(100000, 'A') + "\x1b[5m",  // a long word, an escape at its end
    };
    return strings;
}

// Printable ASCII and line breaks only, and no line longer than nMaxLine.
void ExpectSafe(const std::string& out, std::size_t nMaxLine) {
    std::size_t nLine = 0;
    for (unsigned char c : out) {
        if (c == '\n') {
            nLine = 0;
            continue;
        }
        ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << static_cast<int>(c);
        ASSERT_LE(++nLine, nMaxLine);
    }
}

// The printer's output for a file's bytes, decoded as `usbbridge log` does.
std::string Printed(const std::string& file, LogFormat format) {
    std::FILE* pOut = std::tmpfile();
    EXPECT_NE(pOut, nullptr);
    {
        tool::LogPrinter printer(format, pOut);
        logread::ParseResult result = logread::ParseLog(file, true, 1, true);
        printer.Begin();
        for (logread::LogRecord& r : result.records) printer.Add(std::move(r));
        printer.Flush();
    }
    std::string out;
    std::rewind(pOut);
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pOut)) > 0;)
        out.append(buffer, n);
    std::fclose(pOut);
    return out;
}

// A log that holds the string where a file's text reaches a message: a line of its own,
// a data byte, the Type column, and the rest of the header line.
std::vector<std::string> LogsHolding(const std::string& s) {
    return {kHeader + "\r\n" + kWrite + "\r\n" + s + "\r\n" + kWrite,
            kHeader + "\r\n" + kWrite.substr(0, 47) + "0x01 " + s + " \r\n" + kWrite,
            kHeader + "\r\n" + "3        USB  0          " + s + " 0x50  0x10       \r\n",
            kHeader + s + "\r\n" + kWrite};
}

TEST(ShownText, EscapesAndBounds) {
    for (const std::string& s : Hostile()) {
        const std::string shown = wire::ShownText(s);
        ExpectSafe(shown, 4 * wire::kQuotedText + 32);
        if (s.size() > wire::kQuotedText) {
            EXPECT_NE(shown.find("... ("), std::string::npos);
        }
    }
    EXPECT_EQ(wire::ShownText("0x1g"), "0x1g");
    EXPECT_EQ(wire::ShownText(std::string("a\0\\", 3)), "a\\x00\\x5c");
    EXPECT_EQ(wire::ShownText("abcdef", 3), "abc... (3 more bytes)");
    EXPECT_EQ(wire::ShownText(std::string(50, 'x'), wire::kWholeText), std::string(50, 'x'));
}

// A file name: whole, its backslashes and printable UTF-8 as they are, anything else
// that could act on a terminal escaped.
TEST(ShownText, PathsKeepBackslashesAndPrintableUtf8) {
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {"C:\\dir\\\xc3\xafmage.bin", "C:\\dir\\\xc3\xafmage.bin"},
        {"/tmp/\xe2\x82\xac\xf0\x9f\x98\x80", "/tmp/\xe2\x82\xac\xf0\x9f\x98\x80"},
        {std::string(300, 'x'), std::string(300, 'x')},
        {"a\x1b]0;x\x07", "a\\x1b]0;x\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\xc2\x9b[31m", "\\xc2\\x9b[31m"},            // U+009B, the 8-bit CSI
        {"\xff\xc0\xaf", "\\xff\\xc0\\xaf"},           // no UTF-8; an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},                    // cut short
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        // Invisible format characters: a right-to-left override (behind it, "txt.exe"
        // shows as "exe.txt"), a zero width space, a byte order mark.
        {"a\xe2\x80\xaetxt.exe", "a\\xe2\\x80\\xaetxt.exe"},
        {"a\xe2\x80\x8b"
         "b",
         "a\\xe2\\x80\\x8bb"},
        {"\xef\xbb\xbf"
         "a",
         "\\xef\\xbb\\xbfa"},
        {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},  // the line separator
        {"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},  // pop directional isolate
    };
    for (const auto& c : cases) EXPECT_EQ(wire::ShownPath(c.path), c.shown) << c.path;
    for (const std::string& s : Hostile()) {
        for (unsigned char c : wire::ShownPath(s)) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << s;
    }
}

TEST(LogPrinter, TextAndRawShowNothingThatActs) {
    for (const std::string& s : Hostile()) {
        for (const std::string& file : LogsHolding(s)) {
            // A decoded line quotes at most twice kQuotedText bytes, each up to 4 wide.
            ExpectSafe(Printed(file, LogFormat::Text), 512);
            const std::string raw = Printed(file, LogFormat::Raw);
            ExpectSafe(raw, std::string::npos);
            // The lines as stored, none cut; only each CR LF is one line break.
            std::size_t nBreaks = 0;
            for (std::size_t at = 0; (at = file.find("\r\n", at)) != std::string::npos; at += 2)
                ++nBreaks;
            EXPECT_GE(raw.size() + nBreaks, file.size());
        }
    }
}

TEST(LogPrinter, JsonKeepsTheTextAndEscapesControls) {
    for (const std::string& s : Hostile()) {
        for (const std::string& file : LogsHolding(s)) {
            const std::string out = Printed(file, LogFormat::Json);
            std::istringstream lines(out);
            std::size_t nRecords = 0;
            for (std::string line; std::getline(lines, line);) {
                for (std::size_t i = 0; i < line.size(); ++i) {
                    const unsigned char c = static_cast<unsigned char>(line[i]);
                    ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << static_cast<int>(c);
                    if (c == 0xC2 && i + 1 < line.size()) {
                        const unsigned char next = static_cast<unsigned char>(line[i + 1]);
                        ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << "a C1 control";
                    }
                }
                const nlohmann::json object = nlohmann::json::parse(line);
                ++nRecords;
                if (object["kind"] != "damaged") continue;
                // The line's own text, unchanged where it is UTF-8 (the rest as U+FFFD).
                const std::string text = object["text"];
                if (s[0] != '\x9b') {
                    EXPECT_NE(text.find(s.substr(0, 4)), std::string::npos);
                }
                EXPECT_LE(object["problem"].get<std::string>().size(), 400u);
            }
            EXPECT_GE(nRecords, 1u);
        }
    }
}

TEST(LogPrinter, BusyRunsAreCounted) {
    const auto line = [](int nIndex) {
        std::string index = std::to_string(nIndex);
        index.resize(9, ' ');
        return "\r\n" + index + "USB  1          R    0x50  0x10       0x00 ";
    };
    // (records sent, what the run shows as): one resend is one busy line of its own.
    const std::vector<std::pair<int, std::string>> cases = {
        {2, "21        "}, {3, "21-22     "}, {200000, "21-200019 "}};
    for (const auto& [nSent, shown] : cases) {
        std::string file = kHeader;
        for (int i = 0; i < nSent; ++i) file += line(21 + i);
        const std::string out = Printed(file, LogFormat::Text);
        std::istringstream lines(out);
        std::vector<std::string> got;
        for (std::string l; std::getline(lines, l);) got.push_back(l);
        ASSERT_EQ(got.size(), 3u) << out.substr(0, 400);
        EXPECT_EQ(got[1].substr(0, shown.size()), shown);
        EXPECT_NE(got[1].find(" x" + std::to_string(nSent - 1) + " busy"), std::string::npos);
        EXPECT_NE(got[1].find(std::to_string(nSent - 1) + "ms"), std::string::npos);
        const std::string last = std::to_string(20 + nSent) + " ";
        EXPECT_EQ(got[2].substr(0, last.size()), last);
    }
}

}  // namespace
