// log --pcap: a log file read and its capture written, in place of OUT once whole.
#include "tools/log_pcap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli.h"
#include "output.h"
#include "system.h"
#include "text/shown_text.h"
#include "tools/log_pcap_writer.h"
#include "tools/log_reader.h"

namespace usbbridge::tool {

namespace {

using logread::LogRecord;

constexpr std::size_t kReadChunk = 1u << 16;
// Measured against what a parse leaves in pending, so it limits a single unfinished line. The
// error message below spells the limit out as 4 MiB and has to change with it.
constexpr std::size_t kMaxLine = 4u << 20;  // a longer line is not a log's

}  // namespace

// Reads the log chunk by chunk; parse hands the records of finished lines to the writer and keeps
// the unfinished rest for the next round.
int ConvertLogToPcap(Context& ctx, const std::string& logPath, const std::string& outPath) {
    std::FILE* pIn = OpenFile(logPath, "rb");
    if (pIn == nullptr) {
        return Complain(ctx, EXIT_USAGE,
                        "cannot open " + wire::QuotedPath(logPath) + ": " + std::strerror(errno));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> inCloser(pIn, std::fclose);
    FileId inputId;
    const bool bInputId = IdentityOf(pIn, &inputId);
    // The capture is opened once the file has shown itself to be a log, and written
    // beside its name until it is complete, so that a wrong file name, a refusal or a
    // failure leaves OUT as it was.
    OutputFile out;
    std::string outError;
    LogPcapWriter pcap;
    std::string pending;
    bool bAtStart = true;
    std::size_t nLine = 1;
    enum Parsed { On, NotALog, NoOutput };
    const auto open = [&] {
        return out.Open(
            outPath, bInputId ? &inputId : nullptr,
            [&](const std::string& words) {
                if (!ctx.bQuiet) std::fprintf(stderr, "usbbridge log: %s\n", words.c_str());
            },
            &outError);
    };
    // ParseLog takes only whole lines unless bFinal says the rest is the last one. What it did not
    // consume stays at the front of pending, and nLine stays that line's number, so a line split
    // across two chunks gives its record once.
    const auto parse = [&](bool bFinal) {
        const logread::ParseResult result = logread::ParseLog(pending, bAtStart, nLine, bFinal);
        if (result.bNotALog) return NotALog;
        // Nothing is consumed before the header's line is complete, so the output is opened once,
        // ahead of the first record.
        if (bAtStart && result.nConsumed > 0) {
            bAtStart = false;
            if (!open()) return NoOutput;
            pcap.Begin(out.File(), logPath);
        }
        for (const LogRecord& record : result.records) pcap.Add(record);
        pending.erase(0, result.nConsumed);
        nLine = result.nNextLine;
        return On;
    };
    const auto failed = [&](Parsed why) {
        if (why == NoOutput) {
            return Complain(
                ctx, EXIT_USAGE,
                "cannot write the capture " + wire::QuotedPath(outPath) + ": " + outError);
        }
        return Complain(ctx, EXIT_USAGE,
                        wire::QuotedPath(logPath) +
                            " is not a transaction log: it does not start with the "
                            "header line \"" +
                            std::string(logread::kHeader) + "\"");
    };
    std::vector<char> chunk(kReadChunk);
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pIn)) > 0;) {
        pending.append(chunk.data(), n);
        if (const Parsed why = parse(false); why != On) return failed(why);
        if (pending.size() > kMaxLine) {
            return Complain(ctx, EXIT_USAGE,
                            Format("%s: line %zu is longer than 4 MiB: not a transaction log",
                                   wire::QuotedPath(logPath).c_str(), nLine));
        }
    }
    // fread returns 0 at the end of the file and on an error alike. The error must be caught
    // before the final parse, which would take a half-read line for the log's last.
    if (std::ferror(pIn)) {
        return Complain(ctx, EXIT_USAGE,
                        "cannot read " + wire::QuotedPath(logPath) + ": " + std::strerror(errno));
    }
    // Takes a last line that has no newline; a log that is just the header without one opens its
    // output here.
    if (const Parsed why = parse(true); why != On) return failed(why);
    if (bAtStart) return failed(NotALog);  // empty: not even the header
    // End writes the records still held back, so it comes before the checks. A failed write leaves
    // Ok() false for good: one check covers every packet, and Commit is not reached after a
    // failure.
    pcap.End();
    if (!pcap.Ok()) outError = std::strerror(errno);
    if (!pcap.Ok() || !out.Commit(&outError)) return failed(NoOutput);
    // The two counts differ: a register read is 1 record but 2 messages, the write of the
    // sub-address and the read.
    std::printf("%s: %zu record(s) as %zu I2C message(s)", wire::ShownPath(outPath).c_str(),
                pcap.Records(), pcap.Packets());
    if (pcap.Skipped() > 0) {
        std::printf("; %zu line(s) left out (damaged, or reply data without its command)",
                    pcap.Skipped());
    }
    std::printf("\n");
    return EXIT_OK;
}

}  // namespace usbbridge::tool
