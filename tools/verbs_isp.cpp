// isp: sends an in-system-programming image as consecutive lines of 258 bytes.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "output.h"
#include "progress.h"
#include "usbbridge.h"
#include "verbs.h"

namespace usbbridge::tool {

namespace {

// Turns an image into 258-byte lines and sends them one by one to an ISP target on the board.
// PrepareIsp reads the named file and passes its bytes to PrepareIspImage, which checks the
// options, pads the last line if asked and returns an action that holds the finished plan. When
// that action runs, SendImage asks for confirmation, erases if asked, sends the lines in order
// and, for a verify, has VerifyImage compare the target with the plan. The line count must be read
// after the erase and before the first line, since it tells where the sent lines begin.
constexpr std::size_t kLineSize = 258;

// Filled in once by PrepareIspImage and only read afterwards, so the sending code can rely on its
// rules: the image is not empty, its size is a multiple of 258, and with line numbers as auxiliary
// values it has at most 65536 lines.
struct IspPlan {
    std::string strFile;
    std::vector<std::uint8_t> image;  // whole lines
    std::uint8_t bySlave = 0x60;
    std::uint8_t bySubAddr = 0;
    bool bAuxIsLine = true;
    std::uint16_t wAux = 0;
    bool bVerify = false;
    bool bErase = false;
    std::size_t nPadded = 0;  // bytes of padding in the last line

    std::size_t Lines() const { return image.size() / kLineSize; }
    // The cast loses nothing for line numbers, because PrepareIspImage refuses an image of more
    // than 65536 lines in that mode; the last possible line is 65535.
    std::uint16_t AuxOf(std::size_t nLine) const {
        return bAuxIsLine ? static_cast<std::uint16_t>(nLine) : wAux;
    }
};

constexpr std::uint16_t kClockKhz = 400;

// The ISP target's read-back: with a one-byte sub-address its registers (0x00-0x01
// the lines it keeps, 0x02-0x03 the lines it dropped, big-endian), with a two-byte
// sub-address its image, line i at byte 258 * i.
int ReadLineCount(Context& ctx, const IspPlan& plan, unsigned* pKept, unsigned* pDropped) {
    std::uint8_t regs[4] = {};
    StartLibraryCall();
    const std::int32_t r =
        _DebugRead(plan.bySlave, 0x00, regs, sizeof regs, kClockKhz, 0, ctx.nBoard);
    if (r < 0) {
        return ExplainFailure(ctx,
                              Format("reading the line count of the ISP target %s on "
                                     "board %d",
                                     Hex8(plan.bySlave).c_str(), ctx.nBoard),
                              r);
    }
    // A reply under four bytes would leave zeros from the initialisation in regs, and these would
    // pass for a real count, so the verify ends here.
    if (r < static_cast<std::int32_t>(sizeof regs)) {
        return Complain(ctx, EXIT_MISMATCH, "verify: the ISP target's line count did not arrive");
    }
    *pKept = (regs[0] << 8) | regs[1];
    *pDropped = (regs[2] << 8) | regs[3];
    return EXIT_OK;
}

// Checks the count first and the contents second: the kept count must have grown by exactly the
// number of lines sent, then each line is read back and compared byte by byte. Both earlier counts
// must come from before the first line was sent.
int VerifyImage(Context& ctx, const IspPlan& plan, unsigned nKeptBefore, unsigned nDroppedBefore) {
    unsigned nKept = 0;
    unsigned nDropped = 0;
    if (int n = ReadLineCount(ctx, plan, &nKept, &nDropped)) return n;
    const std::size_t nLines = plan.Lines();
    // With 10 lines held before and 5 sent, the target must now report 15; 14 would be reported as
    // 4 of 5 kept.
    if (nKept != nKeptBefore + nLines) {
        return Complain(
            ctx, EXIT_MISMATCH,
            Format("verify failed: the ISP target kept %u of the %s sent (%u "
                   "dropped; it held %s before)",
                   nKept >= nKeptBefore ? nKept - nKeptBefore : 0, Count(nLines, "line").c_str(),
                   nDropped - nDroppedBefore, Count(nKeptBefore, "line").c_str()));
    }
    std::vector<std::uint8_t> line(kLineSize);
    for (std::size_t n = 0; n < nLines; ++n) {
        const std::size_t nAt = (nKeptBefore + n) * kLineSize;
        // A two-byte sub-address reaches 65536 bytes, so 254 whole lines fit: the last ends at
        // 65532 and one more would end at 65790. The lines held before count towards this limit.
        if (nAt + kLineSize > 0x10000) {
            return Complain(ctx, EXIT_MISMATCH,
                            Format("verify: line %zu lies beyond the 64 KiB the target's "
                                   "image can be read back from",
                                   n));
        }
        StartLibraryCall();
        const std::int32_t r = _DebugReadWordSubAddr(
            plan.bySlave, static_cast<std::uint8_t>(nAt >> 8), static_cast<std::uint8_t>(nAt),
            line.data(), kLineSize, kClockKhz, 0, ctx.nBoard);
        if (r < 0) {
            return ExplainFailure(ctx,
                                  Format("reading back line %zu from slave %s on board %d", n,
                                         Hex8(plan.bySlave).c_str(), ctx.nBoard),
                                  r);
        }
        // The bytes that did arrive are compared before a short reply is reported. If 100 bytes
        // came back, a difference at byte 40 is named as such, and only when bytes 0 to 99 match
        // does byte 100 give the message about the length.
        for (std::size_t i = 0; i < kLineSize; ++i) {
            if (static_cast<std::size_t>(r) <= i) {
                return Complain(ctx, EXIT_MISMATCH,
                                Format("verify: line %zu: only %d of 258 bytes could be read "
                                       "back",
                                       n, static_cast<int>(r)));
            }
            if (line[i] != plan.image[n * kLineSize + i]) {
                return Complain(ctx, EXIT_MISMATCH,
                                Format("verify failed: line %zu, byte %zu (file offset %zu): "
                                       "read %s, sent %s",
                                       n, i, n * kLineSize + i, Hex8(line[i]).c_str(),
                                       Hex8(plan.image[n * kLineSize + i]).c_str()));
            }
        }
    }
    return EXIT_OK;
}

int SendImage(Context& ctx, const IspPlan& plan) {
    if (int n = RequireBoard(ctx)) return n;
    const std::size_t nLines = plan.Lines();
    if (int n =
            Confirm(ctx, Format("send %s from %s to slave %s on board %d",
                                Count(nLines, "ISP line").c_str(), FileName(plan.strFile).c_str(),
                                Hex8(plan.bySlave).c_str(), ctx.nBoard))) {
        return n;
    }
    if (plan.bErase) {
        ctx.bWrote = true;
        // A register write to the ISP target erases it; its data byte is not kept.
        const std::uint8_t byZero = 0;
        StartLibraryCall();
        const std::int32_t r =
            _DebugWrite(plan.bySlave, 0x00, &byZero, 1, kClockKhz, 0, ctx.nBoard);
        if (r < 0) {
            return ExplainFailure(ctx,
                                  Format("erasing the ISP target %s on board %d",
                                         Hex8(plan.bySlave).c_str(), ctx.nBoard),
                                  r);
        }
    }
    unsigned nKeptBefore = 0;
    unsigned nDroppedBefore = 0;
    if (plan.bVerify) {
        if (int n = ReadLineCount(ctx, plan, &nKeptBefore, &nDroppedBefore)) return n;
    }
    // The bar is for a person watching: not in scripts, nor with --quiet or --json.
    Progress progress(StderrIsTerminal() && StdoutIsTerminal() && !ctx.bQuiet && !ctx.bJson, nLines,
                      kLineSize);
    for (std::size_t n = 0; n < nLines; ++n) {
        StartLibraryCall();
        const std::int32_t r = _ISPWriteLine(plan.bySlave, plan.bySubAddr, plan.AuxOf(n),
                                             plan.image.data() + n * kLineSize, ctx.nBoard);
        if (r != static_cast<std::int32_t>(kLineSize)) {
            progress.Interrupt();
            const std::string line =
                Format("line %zu of %zu (file bytes %zu..%zu, wAux %u)", n, nLines, n * kLineSize,
                       n * kLineSize + kLineSize - 1, plan.AuxOf(n));
            const std::string silence = ServiceSilence(ctx.nBoard, r);
            if (r < 0 && !silence.empty()) {
                return Complain(ctx, EXIT_FAILED,
                                line + Format(" failed with code %d: %s; lines before it were sent",
                                              static_cast<int>(r), silence.c_str()),
                                r);
            }
            if (r < 0) {
                return Complain(ctx, EXIT_FAILED,
                                line + Format(" failed with code %d: the board did not take the "
                                              "frame (board removed, service stopped?); lines "
                                              "before it were sent",
                                              static_cast<int>(r)),
                                r);
            }
            return Complain(ctx, EXIT_FAILED,
                            line + Format(" went out short: %d of 258 bytes; lines before it "
                                          "were sent",
                                          static_cast<int>(r)));
        }
        ctx.bWrote = true;
        progress.Update(n + 1);
        int nStopped = EXIT_OK;
        if (!ReportProgress(ctx, n + 1, nLines, &nStopped)) return nStopped;
    }
    if (plan.bVerify) {
        if (int n = VerifyImage(ctx, plan, nKeptBefore, nDroppedBefore)) return n;
    }
    if (ctx.bJson) {
        PrintResult({{"board", ctx.nBoard},
                     {"slave", plan.bySlave},
                     {"lines", nLines},
                     {"bytes", plan.image.size()},
                     {"padding", plan.nPadded},
                     {"verified", plan.bVerify}});
        return EXIT_OK;
    }
    std::printf("sent %s (%zu bytes%s) to slave %s on board %d%s\n", Count(nLines, "line").c_str(),
                plan.image.size(),
                plan.nPadded ? Format(", %zu of them padding", plan.nPadded).c_str() : "",
                Hex8(plan.bySlave).c_str(), ctx.nBoard, plan.bVerify ? ", verified" : "");
    return EXIT_OK;
}

}  // namespace

// Checks the options and the image and fills the plan without touching the board, so a wrong
// option is found before anything is sent. On an error it returns an empty action. The name serves
// the messages only.
Action PrepareIspImage(const ParsedStep& step, const std::string& name,
                       std::vector<std::uint8_t> image, int* pExit) {
    // Shared, so that copies of the returned action refer to one plan and do not copy the image
    // with them.
    auto pPlan = std::make_shared<IspPlan>();
    IspPlan& plan = *pPlan;
    plan.strFile = name;
    plan.image = std::move(image);
    std::int64_t value = 0;
    if (!NumberOption(step, "slave", 0, 0x7F, 0x60, &value, pExit)) return {};
    plan.bySlave = static_cast<std::uint8_t>(value);
    if (!NumberOption(step, "sub", 0, 0xFF, 0, &value, pExit)) return {};
    plan.bySubAddr = static_cast<std::uint8_t>(value);
    const std::string* pAux = step.Value("aux");
    // The word line is handled here because NumberOption takes a number; leaving --aux out gives
    // the same as --aux line.
    if (pAux != nullptr && *pAux != "line") {
        if (!NumberOption(step, "aux", 0, 0xFFFF, 0, &value, pExit)) return {};
        plan.bAuxIsLine = false;
        plan.wAux = static_cast<std::uint16_t>(value);
    }
    // Optional, because 0 is a valid padding byte and must differ from no --pad at all.
    std::optional<std::uint8_t> pad;
    if (step.Has("pad")) {
        if (!NumberOption(step, "pad", 0, 0xFF, 0, &value, pExit)) return {};
        pad = static_cast<std::uint8_t>(value);
    }
    plan.bVerify = step.Has("verify");
    plan.bErase = step.Has("erase");
    if (plan.image.empty()) {
        *pExit = Usage(step.strVerb, FileName(plan.strFile) + " is empty: no line to send");
        return {};
    }
    // An image of 600 bytes is two lines and 84 bytes over; with --pad, 174 more make it 774, or
    // three lines. When nothing is left over, --pad adds nothing.
    const std::size_t nRest = plan.image.size() % kLineSize;
    if (nRest != 0) {
        if (!pad) {
            *pExit = Usage(step.strVerb,
                           Format("%s is %zu bytes, not a whole number of 258-byte lines: "
                                  "%s and %s left over (give --pad BYTE to fill the last "
                                  "line)",
                                  FileName(plan.strFile).c_str(), plan.image.size(),
                                  Count(plan.image.size() / kLineSize, "whole line").c_str(),
                                  Bytes(nRest).c_str()));
            return {};
        }
        plan.nPadded = kLineSize - nRest;
        plan.image.insert(plan.image.end(), plan.nPadded, *pad);
    }
    // Line numbers travel in 16 bits, so 65536 lines use up 0 to 65535. A fixed auxiliary value
    // has no such limit.
    if (plan.bAuxIsLine && plan.Lines() > 0x10000) {
        *pExit = Usage(step.strVerb,
                       Format("%s has %zu lines: more than the 65536 numbers of --aux line",
                              FileName(plan.strFile).c_str(), plan.Lines()));
        return {};
    }
    return [pPlan](Context& ctx) { return SendImage(ctx, *pPlan); };
}

namespace {

// Reads the whole file while the step is being prepared, so an unreadable file is reported before
// the board is used.
Action PrepareIsp(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 1, 1, pExit)) return {};
    std::vector<std::uint8_t> image;
    std::string error;
    if (!ReadWholeFile(step.positionals[0], &image, &error)) {
        *pExit = Usage(step.strVerb, error);
        return {};
    }
    return PrepareIspImage(step, step.positionals[0], std::move(image), pExit);
}

}  // namespace

void AddIspVerbs(std::vector<Verb>* pVerbs) {
    pVerbs->push_back(
        {"isp",
         "FILE",
         "send an ISP image as lines of 258 bytes",
         "Sends FILE (or stdin for -) to the ISP target as consecutive lines of 258\n"
         "bytes, one frame each. A file that is not a whole number of lines is refused\n"
         "unless --pad fills its last line. Each line carries its line number (from 0)\n"
         "as its auxiliary value, or a fixed --aux. Shows a progress bar with the rate\n"
         "and the time left when stdout and stderr are a terminal (not with --quiet or\n"
         "--json); a line that fails is reported with its number and place in the file,\n"
         "and the lines after it are not sent. Asks for confirmation unless --yes.",
         {{"slave", 0, "N", "the ISP target's slave address (default 0x60)"},
          {"sub", 0, "N", "the sub-address byte of each line (default 0)"},
          {"aux", 'a', "N|line", "each line's auxiliary value: N, or its line number (default)"},
          {"pad", 0, "BYTE", "fill a partial last line with BYTE"},
          {"erase", 0, nullptr, "erase the target first (a register write to it)"},
          {"verify", 0, nullptr,
           "read the target back: its line count (registers 0x00-0x03, one-byte "
           "sub-address) before and after, and the lines sent from their place in its "
           "image (258 * line, two-byte sub-address)"}},
         PrepareIsp});
}

}  // namespace usbbridge::tool
