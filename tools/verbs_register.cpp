// read, write, dump, get, set: register accesses at a slave and sub-address.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "output.h"
#include "part.h"
#include "text/shown_text.h"
#include "usbbridge.h"
#include "verbs.h"

namespace usbbridge::tool {

namespace {

// Turns the arguments of five register commands into actions that read or write an I2C device
// through the bridge library. Work falls in two phases: a Prepare function checks the step and
// returns an empty Action on bad input, or a lambda that holds copies of the checked values and
// does the access when called with a Context. Target and Width carry the address form and the
// value width between the phases. Block accesses go through ReadBlock and WriteBlock, which cut
// the job into library calls; get and set without a sub-address go through RunTransfer instead.
// The lambdas return the first nonzero exit code a helper gives them.
enum class SubAddressForm { Byte, Word, Successive };

// Where an access goes and the values passed with it.
struct Target {
    // Seven-bit address without a read/write bit; PrepareTarget limits it to 0x7F.
    std::uint8_t bySlave = 0;
    SubAddressForm form = SubAddressForm::Byte;
    // The unit depends on the form: kHz for Byte and Word, 10 kHz for Successive, where the value
    // must also fit in one byte because ReadOnce narrows it. PrepareTarget replaces this default
    // with one that suits the form.
    std::uint16_t wAux = 400;
    std::uint8_t byExtra = 0;

    // Serves both as the upper limit when a sub-address is parsed and as the wrap mask in the
    // block loops, which works because both values are a power of two less one. For Byte, 0xF0 +
    // 0x20 = 0x110 masks to 0x10.
    std::uint32_t MaxSubAddress() const { return form == SubAddressForm::Byte ? 0xFF : 0xFFFF; }
    // Word and Successive both show as 16 bits, since both send a high and a low byte.
    std::string SubAddress(std::uint32_t nSub) const {
        return form == SubAddressForm::Byte ? Hex8(nSub) : Hex16(nSub);
    }
    std::string Where(std::uint32_t nSub) const {
        return "slave " + Hex8(bySlave) + " at " + SubAddress(nSub);
    }
};

constexpr std::int64_t kDefaultAux = 400;           // the bus clock in kHz
// 40 times 10 kHz is the same 400 kHz as kDefaultAux, so the default bus speed does not change
// with --successive.
constexpr std::int64_t kDefaultSuccessiveAux = 40;  // the bus clock in 10 kHz

const OptionSpec kAddr16 = {"addr16", '2', nullptr,
                            "two-byte sub-address, high byte first (one byte otherwise)"};
// Offered by read and get, whose accesses end in ReadOnce; WriteOnce has no branch for this form.
const OptionSpec kSuccessive = {
    "successive", 0, nullptr,
    "read with the successive-address command: two-byte sub-address, --aux the bus "
    "clock in 10 kHz, 1..255 (default 40)"};
const OptionSpec kAux = {"aux", 'a', "N",
                         "auxiliary value for the board: the bus clock in kHz, 1..65535 "
                         "(default 400)"};
const OptionSpec kExtra = {"extra", 'e', "N", "extra byte for the board, 0..255 (default 0)"};

// Takes the first list by value, so a shared list passed in, such as kDataOptions, stays unchanged
// and the extended copy is returned.
std::vector<OptionSpec> With(std::vector<OptionSpec> options, const std::vector<OptionSpec>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// Slave from positionals[0], the form, --aux and --extra.
bool PrepareTarget(const ParsedStep& step, Target* pTarget, int* pExit) {
    // One scratch variable serves the slave, --aux and --extra in turn. The narrowing casts below
    // lose nothing because the range was checked just before each of them.
    std::int64_t value = 0;
    if (!NumberArgument(step, 0, "slave", 0, 0x7F, &value, pExit)) return false;
    pTarget->bySlave = static_cast<std::uint8_t>(value);
    // The form must be settled before --aux is read, as it decides that option's range and
    // default. Without either flag it stays Byte from the Target's initializer.
    if (step.Has("successive")) {
        if (step.Has("addr16")) {
            *pExit = Usage(step.strVerb,
                           "--successive already takes a two-byte sub-address; "
                           "give it or --addr16, not both");
            return false;
        }
        pTarget->form = SubAddressForm::Successive;
    } else if (step.Has("addr16")) {
        pTarget->form = SubAddressForm::Word;
    }
    const bool bSuccessive = pTarget->form == SubAddressForm::Successive;
    const std::string* pAux = step.Value("aux");
    if (pAux != nullptr) {
        std::int64_t aux = 0;
        std::string error;
        // Zero is picked out ahead of the general range check so that it gets its own explanation.
        // Text that does not parse falls through to NumberOption, which reads the option again and
        // reports it.
        if (ParseNumber(*pAux, 0, 0xFFFF, "--aux", &aux, &error) && aux == 0) {
            *pExit = Usage(step.strVerb,
                           "--aux 0 would make the library send nothing (a zero auxiliary "
                           "value reads and writes nothing); give the bus clock in kHz, e.g. "
                           "100 or 400");
            return false;
        }
    }
    // With --successive, --aux 400 is refused because the limit is 255, and 40 is used when the
    // option is absent. The other forms accept 400 and also default to it.
    if (!NumberOption(step, "aux", 1, bSuccessive ? 0xFF : 0xFFFF,
                      bSuccessive ? kDefaultSuccessiveAux : kDefaultAux, &value, pExit)) {
        return false;
    }
    pTarget->wAux = static_cast<std::uint16_t>(value);
    if (!NumberOption(step, "extra", 0, 0xFF, 0, &value, pExit)) return false;
    pTarget->byExtra = static_cast<std::uint8_t>(value);
    return true;
}

// Parses the positional at index against the limit of the target's form, so the form must be final
// by now; PrepareWrite therefore applies --part first. *pSub is written only on success.
bool PrepareSubAddress(const ParsedStep& step, std::size_t index, const Target& target,
                       std::uint32_t* pSub, int* pExit) {
    // at() throws when the index is out of range; the callers rule that out by checking the
    // argument count first.
    const std::string& text = step.positionals.at(index);
    std::int64_t value = 0;
    std::string error;
    if (!ParseNumber(text, 0, target.MaxSubAddress(), "sub-address", &value, &error)) {
        std::string unused;
        // A second parse with the two-byte limit tells a number that is merely too large for one
        // byte from other bad input: 0x1234 gets the --addr16 hint, 0x12345 does not. The function
        // fails either way.
        if (target.form == SubAddressForm::Byte &&
            ParseNumber(text, 0, 0xFFFF, "sub-address", &value, &unused)) {
            error += "; a two-byte sub-address needs --addr16";
        }
        *pExit = Usage(step.strVerb, error);
        return false;
    }
    *pSub = static_cast<std::uint32_t>(value);
    return true;
}

// One register read of up to 65535 bytes; the library's result.
std::int32_t ReadOnce(const Context& ctx, const Target& t, std::uint32_t nSub,
                      std::uint8_t* pBuffer, std::uint16_t wLength) {
    StartLibraryCall();
    // The high byte goes first: 0x1234 gives hi 0x12 and lo 0x34. The Byte form passes lo alone,
    // so nSub must already lie within MaxSubAddress, by the range check or by the mask in the
    // block loops.
    const auto hi = static_cast<std::uint8_t>(nSub >> 8);
    const auto lo = static_cast<std::uint8_t>(nSub);
    switch (t.form) {
        case SubAddressForm::Byte:
            return _DebugRead(t.bySlave, lo, pBuffer, wLength, t.wAux, t.byExtra, ctx.nBoard);
        case SubAddressForm::Word:
            return _DebugReadWordSubAddr(t.bySlave, hi, lo, pBuffer, wLength, t.wAux, t.byExtra,
                                         ctx.nBoard);
        // Narrowing wAux loses nothing here, because PrepareTarget caps --aux at 0xFF for this
        // form.
        case SubAddressForm::Successive:
            return _DebugReadSuccessiveAddr(t.bySlave, hi, lo, pBuffer, wLength,
                                            static_cast<std::uint8_t>(t.wAux), t.byExtra,
                                            ctx.nBoard);
    }
    // Reached just when form holds no enumerator's value. The switch has no default, which lets a
    // compiler warn when a new enumerator lacks a case.
    return USBBRIDGE_ERR_FAILED;
}

// One register write; returns the library's result, which the caller takes as a failure when
// negative. Whatever is not Byte goes out with the two-byte command. That means Word in practice,
// as the verbs that write do not offer --successive.
std::int32_t WriteOnce(const Context& ctx, const Target& t, std::uint32_t nSub,
                       const std::uint8_t* pData, std::uint16_t wLength) {
    StartLibraryCall();
    const auto hi = static_cast<std::uint8_t>(nSub >> 8);
    const auto lo = static_cast<std::uint8_t>(nSub);
    if (t.form == SubAddressForm::Byte) {
        return _DebugWrite(t.bySlave, lo, pData, wLength, t.wAux, t.byExtra, ctx.nBoard);
    }
    return _DebugWriteWordSubAddr(t.bySlave, hi, lo, pData, wLength, t.wAux, t.byExtra, ctx.nBoard);
}

// Reads nCount bytes (up to 65536) from nSub on: one access, or two for 65536 bytes.
// Stops at a short reply. EXIT_OK or EXIT_FAILED.
int ReadBlock(Context& ctx, const Target& t, std::uint32_t nSub, std::uint32_t nCount,
              std::vector<std::uint8_t>* pData) {
    // The most one register command reads; with a progress hook, pieces small enough
    // to show progress and to stop between.
    const std::uint32_t kPiece = ctx.progress ? 1024 : 0xFFFF;
    ctx.nSlave = t.bySlave;
    // Sized to the full request up front so that a piece can be read straight into its place; the
    // resize after the loop cuts it to what arrived. On an early return the vector keeps its full
    // size, filler included, so its contents must not be used then.
    pData->assign(nCount, 0);
    std::uint32_t nDone = 0;
    int nStopped = EXIT_OK;
    while (nDone < nCount) {
        // The place between pieces where a stop can take effect; nStopped then carries the exit
        // code to return.
        if (!ReportProgress(ctx, nDone, nCount, &nStopped)) return nStopped;
        // Without a progress hook, 65536 bytes take two passes: 65535, then 1. With one, 3000
        // bytes go as 1024, 1024 and 952. A piece is at most 0xFFFF, so the cast to 16 bits below
        // is lossless.
        const std::uint32_t nAsk = std::min(kPiece, nCount - nDone);
        // A later piece starts where the form's sub-address has wrapped to: for Byte, 0x80 plus
        // 1024 done is 0x480, which masks to 0x80 again.
        const std::uint32_t nAt = (nSub + nDone) & t.MaxSubAddress();
        const std::int32_t r =
            ReadOnce(ctx, t, nAt, pData->data() + nDone, static_cast<std::uint16_t>(nAsk));
        if (r < 0) {
            return ExplainFailure(ctx,
                                  Format("reading %s from %s on board %d", Bytes(nAsk).c_str(),
                                         t.Where(nAt).c_str(), ctx.nBoard),
                                  r);
        }
        nDone += static_cast<std::uint32_t>(r);
        // A short reply ends the read without an error; the size of *pData is then below nCount,
        // and callers compare the two. Stopping here also keeps a library result of 0 from looping
        // forever.
        if (static_cast<std::uint32_t>(r) < nAsk) break;
    }
    pData->resize(nDone);
    // The return value is dropped because the reading is over and a stop has nothing left to stop.
    ReportProgress(ctx, nDone, nCount, &nStopped);
    return EXIT_OK;
}

// How a block is written: in pieces that do not cross a page boundary (nPage), each
// page's write cycle (writeCycle) waited out by the library's busy retry, or, with
// bAckPoll, also by sending the next page again while the part does not acknowledge.
struct WritePlan {
    // 0 means no splitting at pages, which WriteAndVerify takes as the sign that the data went in
    // one write.
    std::uint32_t nPage = 0;
    // Passed to ctx.NoteWrite after a piece is written and, times kAckPollCycles, the limit on
    // polling.
    std::chrono::microseconds writeCycle = DefaultWriteCycle();
    // Turned on by --part alone; --page splits the data but leaves this off.
    bool bAckPoll = false;
};

// A part in its write cycle on a board that answers no acknowledge: the next page is
// sent again for up to this many write cycles.
constexpr int kAckPollCycles = 10;

// Writes the data at nSub on, as the plan says.
int WriteBlock(Context& ctx, const Target& t, std::uint32_t nSub,
               const std::vector<std::uint8_t>& data, const WritePlan& plan) {
    ctx.nSlave = t.bySlave;
    std::size_t nDone = 0;
    // Start of the polling window, renewed after a piece went through. This first value counts
    // just when data is empty, since resending needs nDone above 0.
    auto lastWrite = std::chrono::steady_clock::now();
    int nStopped = EXIT_OK;
    while (nDone < data.size()) {
        if (!ReportProgress(ctx, nDone, data.size(), &nStopped)) return nStopped;
        const std::uint32_t nAt = static_cast<std::uint32_t>((nSub + nDone) & t.MaxSubAddress());
        std::size_t nPiece = std::min<std::size_t>(data.size() - nDone, 0xFFFF);
        // Cuts at the next multiple of nPage, so the first piece can be shorter than a page. With
        // nPage 8, 20 bytes from 0x05 go as 3 at 0x05, 8 at 0x08, 8 at 0x10 and 1 at 0x18.
        if (plan.nPage != 0) nPiece = std::min<std::size_t>(nPiece, plan.nPage - nAt % plan.nPage);
        std::int32_t r = 0;
        // The body runs at least once. A missing acknowledge is retried just for pieces after the
        // first, where the part may still be busy storing the page before. On the first piece it
        // more likely means that no part has this address, so it is reported at once. The limit
        // counts from the last accepted piece: a 5 ms write cycle allows 50 ms.
        do {
            r = WriteOnce(ctx, t, nAt, data.data() + nDone, static_cast<std::uint16_t>(nPiece));
        } while (plan.bAckPoll && nDone > 0 && IsNotAcknowledged(r) &&
                 std::chrono::steady_clock::now() - lastWrite < kAckPollCycles * plan.writeCycle);
        if (r < 0) {
            return ExplainFailure(ctx,
                                  Format("writing %s to %s on board %d", Bytes(nPiece).c_str(),
                                         t.Where(nAt).c_str(), ctx.nBoard),
                                  r);
        }
        // Taken after the call has returned, because an EEPROM starts its write cycle once the
        // write on the bus has ended.
        lastWrite = std::chrono::steady_clock::now();
        ctx.NoteWrite(t.bySlave, plan.writeCycle);
        nDone += nPiece;
        // Set inside the loop, so that a failure at a later page still leaves the mark that data
        // were written.
        ctx.bWrote = true;
    }
    ReportProgress(ctx, nDone, data.size(), &nStopped);
    if (plan.bAckPoll) {
        // The last page's write cycle: wait until the part answers again, so that the
        // next access (a verify, the next step) finds it ready.
        std::uint8_t byUnused = 0;
        // A one-byte read serves as the probe and its data are thrown away. The loop ends on a
        // result other than a missing acknowledge, or when the time is up. Neither outcome changes
        // the exit code, since the write itself went through; a part that stays silent is left to
        // the next access to report.
        while (IsNotAcknowledged(ReadOnce(ctx, t, nSub, &byUnused, 1)) &&
               std::chrono::steady_clock::now() - lastWrite < kAckPollCycles * plan.writeCycle) {
        }
    }
    return EXIT_OK;
}

// The page sizes of common serial EEPROMs, largest first (24c512: 128; 24cm01/02: 256;
// 24c01/02: 8).
constexpr std::uint32_t kPageSizes[] = {256, 128, 64, 32, 16, 8};

// Where a write of n bytes from nSub runs past a page end, for the largest common page
// size it crosses (a multiple of it is a page end for every smaller size too); 0 when
// it stays within every page of 8 bytes.
std::uint64_t PageEndCrossed(std::uint32_t nSub, std::size_t n) {
    // The end tried is the first multiple of nPage above nSub. For 4 bytes from 0x06, which reach
    // 10, the ends 256 down to 16 are not passed, but with nPage 8 the end is 8, so 8 is returned.
    // A write that stops exactly at an end, such as 2 bytes from 0x06, does not cross it. An end
    // is at least 8, which leaves 0 free to mean no crossing.
    for (const std::uint32_t nPage : kPageSizes) {
        const std::uint64_t nEnd = (std::uint64_t{nSub} / nPage + 1) * nPage;
        if (nSub + n > nEnd) return nEnd;
    }
    return 0;
}

// Compares what a device holds with what was written to it. bWhole: the data went in
// one write, not page by page; when it crossed a page end, a page may have wrapped
// within itself (and overwritten its start, where the first difference then is), and
// the words say how to write page by page.
int Verify(Context& ctx, const Target& t, std::uint32_t nSub,
           const std::vector<std::uint8_t>& expected, bool bWhole) {
    // Read back with the same address form as the write. The comparison goes upward, so the first
    // difference is the one named, and a differing byte is reported ahead of a reply that ends
    // after it.
    std::vector<std::uint8_t> actual;
    const int nExit = ReadBlock(ctx, t, nSub, static_cast<std::uint32_t>(expected.size()), &actual);
    if (nExit != EXIT_OK) return nExit;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // ReadBlock accepts a short reply, so actual can be the shorter vector; this check has to
        // come before actual[i] is read.
        if (i >= actual.size()) {
            return Complain(ctx, EXIT_MISMATCH,
                            Format("verify: only %zu of %zu bytes could be read back",
                                   actual.size(), expected.size()));
        }
        if (actual[i] != expected[i]) {
            const std::uint32_t nAt = static_cast<std::uint32_t>((nSub + i) & t.MaxSubAddress());
            std::string hint;
            // A page-by-page write yields 0 here and gets no hint. The end is masked for display:
            // 16 bytes from 0xF8 cross the end at 256, which shows as 0x00 with a one-byte
            // sub-address.
            if (const std::uint64_t nEnd = bWhole ? PageEndCrossed(nSub, expected.size()) : 0) {
                hint = Format(
                    " (the write ran past 0x%0*x, where an EEPROM's page may end, and a "
                    "page wraps within itself: write page by page with --part KIND, "
                    "e.g. --part %s, or --page SIZE)",
                    t.form == SubAddressForm::Byte ? 2 : 4,
                    static_cast<unsigned>(nEnd & t.MaxSubAddress()),
                    t.form == SubAddressForm::Byte ? "24c02" : "24c256");
            }
            return Complain(
                ctx, EXIT_MISMATCH,
                Format("verify failed at %s: read %s, wrote %s%s", t.Where(nAt).c_str(),
                       Hex8(actual[i]).c_str(), Hex8(expected[i]).c_str(), hint.c_str()));
        }
    }
    return EXIT_OK;
}

// Writes the data as the plan says, then, with bVerify, reads it back and compares.
int WriteAndVerify(Context& ctx, const Target& t, std::uint32_t nSub,
                   const std::vector<std::uint8_t>& data, const WritePlan& plan, bool bVerify) {
    // Relies on EXIT_OK being zero. A failure or a stop returns here, so data written only in part
    // are not compared.
    if (int n = WriteBlock(ctx, t, nSub, data, plan)) return n;
    return bVerify ? Verify(ctx, t, nSub, data, plan.nPage == 0) : static_cast<int>(EXIT_OK);
}

// --- read -------------------------------------------------------------------------

Action PrepareRead(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 2, 3, pExit)) return {};
    Target t;
    std::uint32_t nSub = 0;
    // Stays 1 when COUNT is not given. It is 64 bits wide because NumberArgument writes through a
    // pointer of that type.
    std::int64_t nCount = 1;
    // The order matters: PrepareSubAddress needs the form that PrepareTarget sets.
    if (!PrepareTarget(step, &t, pExit) || !PrepareSubAddress(step, 1, t, &nSub, pExit)) return {};
    if (step.positionals.size() == 3 &&
        !NumberArgument(step, 2, "count", 1, 0xFFFF, &nCount, pExit)) {
        return {};
    }
    std::string format;
    if (!FormatOption(step, {"hex", "json", "raw"}, &format, pExit)) return {};
    const std::string* pOutput = step.Value("output");
    if (pOutput != nullptr && (step.Has("format") || step.Has("json"))) {
        *pExit = Usage(step.strVerb, "--output writes the raw bytes; it takes no --format");
        return {};
    }
    const std::string output = pOutput ? *pOutput : std::string();
    // Captures by value, because the action runs after this function has returned and its locals
    // are gone.
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        // Checked before the read, so that the device is not accessed for output that would be
        // refused.
        if (format == "raw" && output.empty() && StdoutIsTerminal()) {
            return Complain(ctx, EXIT_USAGE,
                            "not writing raw bytes to a terminal: redirect stdout or use "
                            "--output FILE");
        }
        std::vector<std::uint8_t> data;
        if (int n = ReadBlock(ctx, t, nSub, static_cast<std::uint32_t>(nCount), &data)) return n;
        if (!output.empty()) {
            // The file is opened after the read has succeeded, because opening with "wb" empties
            // an existing file; a failed read leaves the old contents alone.
            std::FILE* pFile = output == "-" ? stdout : OpenFile(output, "wb");
            if (pFile == nullptr) {
                return Complain(
                    ctx, EXIT_USAGE,
                    "cannot write " + wire::QuotedPath(output) + ": " + std::strerror(errno));
            }
            const bool bOk = std::fwrite(data.data(), 1, data.size(), pFile) == data.size();
            // The flush or close stands first in the condition so that it runs even when fwrite
            // came up short; otherwise the file would stay open. It also brings out write errors
            // that buffering had held back. stdout is flushed rather than closed, since later
            // output may still need it.
            if ((pFile == stdout ? std::fflush(pFile) : std::fclose(pFile)) != 0 || !bOk) {
                return Complain(ctx, EXIT_USAGE, "cannot write " + wire::QuotedPath(output));
            }
        } else if (format == "raw") {
            std::fwrite(data.data(), 1, data.size(), stdout);
        } else if (format == "json") {
            PrintResult({{"board", ctx.nBoard},
                         {"slave", t.bySlave},
                         {"subaddress", nSub},
                         {"requested", nCount},
                         {"count", data.size()},
                         {"data", data}});
        } else {
            std::fputs(HexDump(nSub, data).c_str(), stdout);
        }
        // Checked after the output, so the bytes that did arrive are shown or saved even though
        // the exit code is EXIT_MISMATCH.
        if (data.size() < static_cast<std::size_t>(nCount)) {
            return Complain(ctx, EXIT_MISMATCH,
                            Format("only %zu of %lld bytes arrived (the board's replies were "
                                   "short)",
                                   data.size(), static_cast<long long>(nCount)));
        }
        // The returns of a lambda must deduce one type; the cast makes this one int like the
        // others.
        return static_cast<int>(EXIT_OK);
    };
}

// --- write ------------------------------------------------------------------------

Action PrepareWrite(const ParsedStep& step, int* pExit) {
    // The number of BYTE arguments is left open here; the total is limited once CollectData has
    // gathered the data.
    if (!ArgumentCount(step, 2, SIZE_MAX, pExit)) return {};
    Target t;
    std::uint32_t nSub = 0;
    std::int64_t nPage = 0;
    if (!PrepareTarget(step, &t, pExit)) return {};
    WritePlan plan;
    // Stays empty without --part, and the tests further down use that to choose between the part's
    // limits and --page.
    std::optional<Part> part;
    if (const std::string* pPart = step.Value("part")) {
        std::string error;
        // FindPart fills the object in place, so it has to exist before the call.
        part.emplace();
        if (!FindPart(*pPart, &*part, &error)) {
            *pExit = Usage(step.strVerb, error);
            return {};
        }
        if (step.Has("page")) {
            *pExit = Usage(step.strVerb, "--part sets the page size; give --part or --page");
            return {};
        }
        // Just this direction is a conflict. For a part with two address bytes --addr16 is
        // redundant and accepted.
        if (part->nAddressBytes == 1 && t.form != SubAddressForm::Byte) {
            *pExit = Usage(step.strVerb, "a " + part->strName +
                                             " takes a one-byte sub-address: "
                                             "leave out --addr16");
            return {};
        }
        // Must come before PrepareSubAddress: a part with two address bytes then accepts a
        // sub-address such as 0x1000 without --addr16.
        t.form = part->nAddressBytes == 2 ? SubAddressForm::Word : SubAddressForm::Byte;
        plan = {part->nPage, part->writeCycle, true};
    }
    if (!PrepareSubAddress(step, 1, t, &nSub, pExit)) return {};
    if (!NumberOption(step, "page", 1, 0x8000, 0, &nPage, pExit)) return {};
    // nPage is 0 without --page, which means no splitting. With a part, the page size it brought
    // must not be overwritten by that 0.
    if (!part) plan.nPage = static_cast<std::uint32_t>(nPage);
    std::vector<std::uint8_t> data;
    if (!CollectData(step, 2, &data, pExit)) return {};
    // Without pages the data go in one library call, whose length is 16 bits. The same limit holds
    // when pages split the data.
    if (data.size() > 0xFFFF) {
        *pExit = Usage(step.strVerb, Format("too much data: %zu bytes (at most 65535 in one write)",
                                            data.size()));
        return {};
    }
    // With a size of 256, 4 bytes from 0xFC reach exactly 256 and pass; from 0xFE they reach 258
    // and are refused, with 2 that fit. The message for a start at or past the end is chosen
    // first, which keeps the unsigned nSize - nSub of the other from wrapping.
    if (part && nSub + data.size() > part->nSize) {
        *pExit = Usage(step.strVerb,
                       nSub >= part->nSize
                           ? Format("sub-address %s is past the end of a %s (%u bytes)",
                                    t.SubAddress(nSub).c_str(), part->strName.c_str(), part->nSize)
                           : Format("%s from %s run past the end of a %s (%u bytes): %u fit",
                                    Bytes(data.size()).c_str(), t.SubAddress(nSub).c_str(),
                                    part->strName.c_str(), part->nSize, part->nSize - nSub));
        return {};
    }
    const bool bVerify = step.Has("verify");
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        const std::string where = t.Where(nSub);
        // Asked ahead of the first write; a nonzero answer ends the action with the device
        // unchanged.
        if (int n = Confirm(ctx, Format("write %s to %s on board %d", Bytes(data.size()).c_str(),
                                        where.c_str(), ctx.nBoard))) {
            return n;
        }
        if (int n = WriteAndVerify(ctx, t, nSub, data, plan, bVerify)) return n;
        if (ctx.bJson) {
            PrintResult({{"board", ctx.nBoard},
                         {"slave", t.bySlave},
                         {"subaddress", nSub},
                         {"count", data.size()},
                         {"verified", bVerify}});
        } else {
            std::printf("wrote %s to %s on board %d%s\n", Bytes(data.size()).c_str(), where.c_str(),
                        ctx.nBoard, bVerify ? ", verified" : "");
        }
        return static_cast<int>(EXIT_OK);
    };
}

// --- dump -------------------------------------------------------------------------

// "FIRST-LAST" within 0..nMax.
bool ParseRange(const ParsedStep& step, std::uint32_t nMax, std::uint32_t nDefaultLast,
                std::uint32_t* pFirst, std::uint32_t* pLast, int* pExit) {
    *pFirst = 0;
    *pLast = nDefaultLast;
    // Both outputs hold their defaults by now, so a missing --range is already a complete result.
    const std::string* pRange = step.Value("range");
    if (pRange == nullptr) return true;
    // Splits at the first dash: 0x10-0x1f gives 0x10 and 0x1f, both ends included, which makes 16
    // bytes.
    const std::size_t dash = pRange->find('-');
    if (dash == std::string::npos) {
        *pExit = Usage(step.strVerb, "--range: write FIRST-LAST, e.g. 0x00-0x3f");
        return false;
    }
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::string error;
    if (!ParseNumber(pRange->substr(0, dash), 0, nMax, "--range", &first, &error) ||
        !ParseNumber(pRange->substr(dash + 1), 0, nMax, "--range", &last, &error)) {
        *pExit = Usage(step.strVerb, error);
        return false;
    }
    // Equal ends are allowed and mean one byte. PrepareDump computes LAST - FIRST + 1 in unsigned
    // arithmetic, which would wrap if the order were not enforced here.
    if (first > last) {
        *pExit = Usage(step.strVerb, "--range: FIRST is above LAST");
        return false;
    }
    *pFirst = static_cast<std::uint32_t>(first);
    *pLast = static_cast<std::uint32_t>(last);
    return true;
}

Action PrepareDump(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 1, 1, pExit)) return {};
    Target t;
    if (!PrepareTarget(step, &t, pExit)) return {};
    std::uint32_t nFirst = 0;
    std::uint32_t nLast = 0;
    // Without --range the table ends at 0xFF for a two-byte sub-address too; --range can then
    // reach up to 0xFFFF.
    if (!ParseRange(step, t.MaxSubAddress(), 0xFF, &nFirst, &nLast, pExit)) return {};
    std::string format;
    if (!FormatOption(step, {"table", "json"}, &format, pExit)) return {};
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        std::vector<std::uint8_t> data;
        // The full two-byte range is 65536 bytes, one more than a 16-bit length holds, which is
        // why ReadBlock takes a 32-bit count and splits the request.
        if (int n = ReadBlock(ctx, t, nFirst, nLast - nFirst + 1, &data)) return n;
        if (format == "json") {
            PrintResult({{"board", ctx.nBoard},
                         {"slave", t.bySlave},
                         {"first", nFirst},
                         {"last", nLast},
                         {"data", data}});
        } else {
            // The table gets the range as well as the data, so that it can mark the places for
            // which no byte arrived.
            std::fputs(RegisterTable(nFirst, nLast, data, t.form != SubAddressForm::Byte).c_str(),
                       stdout);
        }
        if (data.size() < nLast - nFirst + 1) {
            return Complain(ctx, EXIT_MISMATCH,
                            Format("only %zu of %u bytes arrived (shown as XX)", data.size(),
                                   nLast - nFirst + 1));
        }
        return static_cast<int>(EXIT_OK);
    };
}

// --- get / set --------------------------------------------------------------------

// The access width of get and set, i2cget's and i2cset's MODE argument: b (a byte,
// the default) or w (a word of two bytes from SUBADDR on). A word is little-endian
// by default, as an SMBus word of i2c-tools (low byte at SUBADDR), big-endian with
// --be.
struct Width {
    bool bWord = false;
    // Has an effect in word mode only; Value and Data ignore it for a byte.
    bool bBigEndian = false;

    std::size_t Bytes() const { return bWord ? 2 : 1; }
    std::uint32_t Max() const { return bWord ? 0xFFFF : 0xFF; }
    const char* Mode() const { return bWord ? "w" : "b"; }
    std::string Hex(std::uint32_t value) const { return bWord ? Hex16(value) : Hex8(value); }
    // Needs at least Bytes() elements, which ReadValue checks first. The bytes 0x12, 0x34 give
    // 0x3412 little-endian and 0x1234 big-endian.
    std::uint32_t Value(const std::vector<std::uint8_t>& data) const {
        if (!bWord) return data[0];
        return bBigEndian ? (data[0] << 8) | data[1] : data[0] | (data[1] << 8);
    }
    // The inverse of Value, in the order the bytes go out from the sub-address on: 0x1234 gives
    // 0x34, 0x12 little-endian and 0x12, 0x34 big-endian. In byte mode the upper bits are dropped,
    // so the value must be within Max().
    std::vector<std::uint8_t> Data(std::uint32_t value) const {
        const auto lo = static_cast<std::uint8_t>(value);
        const auto hi = static_cast<std::uint8_t>(value >> 8);
        if (!bWord) return {lo};
        return bBigEndian ? std::vector<std::uint8_t>{hi, lo} : std::vector<std::uint8_t>{lo, hi};
    }
};

// Reads the optional MODE at index; when it is absent the width stays a byte. *pWidth must come in
// default-constructed, because mode b does not reset bWord.
bool PrepareWidth(const ParsedStep& step, std::size_t index, Width* pWidth, int* pExit) {
    if (step.Has("le") && step.Has("be")) {
        *pExit = Usage(step.strVerb, "give --le or --be, not both");
        return false;
    }
    // --le needs nothing beyond the conflict check above, as little-endian is what a false
    // bBigEndian means.
    pWidth->bBigEndian = step.Has("be");
    if (step.positionals.size() <= index) return true;
    const std::string& mode = step.positionals[index];
    if (mode == "w") {
        pWidth->bWord = true;
    } else if (mode != "b") {
        *pExit = Usage(step.strVerb,
                       "mode '" + wire::ShownText(mode) + "': b (byte, the default) or w (word)");
        return false;
    }
    return true;
}

// Reads the byte or word at nSub; EXIT_MISMATCH when it did not arrive whole.
int ReadValue(Context& ctx, const Target& t, std::uint32_t nSub, const Width& w,
              std::uint32_t* pValue) {
    std::vector<std::uint8_t> data;
    // A word is two bytes, well below ReadBlock's smallest piece of 1024, so both come from a
    // single access.
    if (int n = ReadBlock(ctx, t, nSub, static_cast<std::uint32_t>(w.Bytes()), &data)) return n;
    // Half a word would give a wrong value, so a short reply prints no value at all, unlike read
    // and dump, which show what arrived. *pValue is left as it was.
    if (data.size() < w.Bytes()) {
        return Complain(ctx, EXIT_MISMATCH,
                        Format("only %zu of %zu bytes arrived from %s (the board's reply was "
                               "short)",
                               data.size(), w.Bytes(), t.Where(nSub).c_str()));
    }
    *pValue = w.Value(data);
    return EXIT_OK;
}

// get SLAVE and set SLAVE BYTE: one plain message (receive byte, send byte) through
// the transfer frame. The options of a sub-address have nothing to act on.
bool PreparePlainByte(const ParsedStep& step, Target* pTarget, int* pExit) {
    // The list serves both get and set, so it holds names that just one of them takes. --aux is
    // not in it, because PlainByte hands the bus clock to RunTransfer.
    for (const char* name : {"addr16", "successive", "extra", "mask", "verify", "le", "be"}) {
        if (step.Has(name)) {
            *pExit = Usage(step.strVerb,
                           std::string("--") + name +
                               " needs a sub-address; without one the part gets a plain byte");
            return false;
        }
    }
    // With the options that change the form refused above, the form stays Byte and --aux is taken
    // in kHz.
    return PrepareTarget(step, pTarget, pExit);
}

// Moves one byte without a sub-address. *pValue is the input when bRead is false and the output
// when it is true; on a failed transfer it is unchanged.
int PlainByte(Context& ctx, const Target& t, bool bRead, std::uint8_t* pValue) {
    std::vector<I2cMessage> msgs(1);
    msgs[0].addr = t.bySlave;
    msgs[0].bRead = bRead;
    msgs[0].len = 1;
    if (!bRead) msgs[0].data = {*pValue};
    ctx.nSlave = t.bySlave;
    if (int n = RunTransfer(ctx, &msgs, t.wAux)) return n;
    // The received byte is taken from the message that was passed by pointer; at() throws if its
    // data are empty.
    if (bRead) *pValue = msgs[0].data.at(0);
    return EXIT_OK;
}

// get SLAVE: a receive byte, as i2cget without a data address.
Action PrepareReceiveByte(const ParsedStep& step, int* pExit) {
    Target t;
    if (!PreparePlainByte(step, &t, pExit)) return {};
    std::string format;
    if (!FormatOption(step, {"hex", "dec", "json"}, &format, pExit)) return {};
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        std::uint8_t value = 0;
        if (int n = PlainByte(ctx, t, true, &value)) return n;
        if (format == "json") {
            // The same keys as get prints with a sub-address, with an empty Json where there is
            // none, so that a script can read both alike.
            PrintResult({{"board", ctx.nBoard},
                         {"slave", t.bySlave},
                         {"subaddress", Json()},
                         {"mode", "b"},
                         {"value", value}});
        } else if (format == "dec") {
            std::printf("%u\n", value);
        } else {
            std::printf("%s\n", Hex8(value).c_str());
        }
        return static_cast<int>(EXIT_OK);
    };
}

// set SLAVE BYTE: a send byte, as i2cset with a data address and no value.
Action PrepareSendByte(const ParsedStep& step, int* pExit) {
    Target t;
    std::int64_t value = 0;
    if (!PreparePlainByte(step, &t, pExit) ||
        !NumberArgument(step, 1, "byte", 0, 0xFF, &value, pExit)) {
        return {};
    }
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        // A local copy is needed: PlainByte takes a pointer to non-const, while values captured by
        // a lambda that is not mutable are const. The range check to 0xFF makes the cast lossless.
        std::uint8_t byte = static_cast<std::uint8_t>(value);
        const std::string where = "slave " + Hex8(t.bySlave);
        if (int n = Confirm(ctx, Format("send %s to %s on board %d", Hex8(byte).c_str(),
                                        where.c_str(), ctx.nBoard))) {
            return n;
        }
        if (int n = PlainByte(ctx, t, false, &byte)) return n;
        if (ctx.bJson) {
            // The same keys as set prints with a VALUE. verified is fixed at false because
            // --verify is refused without a sub-address.
            PrintResult({{"board", ctx.nBoard},
                         {"slave", t.bySlave},
                         {"subaddress", Json()},
                         {"mode", "b"},
                         {"value", byte},
                         {"previous", Json()},
                         {"mask", Json()},
                         {"verified", false}});
        } else {
            std::printf("sent %s to %s on board %d\n", Hex8(byte).c_str(), where.c_str(),
                        ctx.nBoard);
        }
        return static_cast<int>(EXIT_OK);
    };
}

// The number of positionals picks the kind of access: SLAVE alone is a plain receive byte, while a
// SUBADDR makes it a register read whose width MODE sets.
Action PrepareGet(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 1, 3, pExit)) return {};
    if (step.positionals.size() == 1) return PrepareReceiveByte(step, pExit);
    Target t;
    Width w;
    std::uint32_t nSub = 0;
    if (!PrepareTarget(step, &t, pExit) || !PrepareSubAddress(step, 1, t, &nSub, pExit) ||
        !PrepareWidth(step, 2, &w, pExit)) {
        return {};
    }
    std::string format;
    if (!FormatOption(step, {"hex", "dec", "json"}, &format, pExit)) return {};
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        std::uint32_t value = 0;
        if (int n = ReadValue(ctx, t, nSub, w, &value)) return n;
        if (format == "json") {
            PrintResult({{"board", ctx.nBoard},
                         {"slave", t.bySlave},
                         {"subaddress", nSub},
                         {"mode", w.Mode()},
                         {"value", value}});
        } else if (format == "dec") {
            std::printf("%u\n", value);
        } else {
            std::printf("%s\n", w.Hex(value).c_str());
        }
        return static_cast<int>(EXIT_OK);
    };
}

// The count decides what the second argument means: with two arguments it is the byte to send,
// with three or four it is the sub-address and VALUE follows.
Action PrepareSet(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 2, 4, pExit)) return {};
    if (step.positionals.size() == 2) return PrepareSendByte(step, pExit);
    Target t;
    Width w;
    std::uint32_t nSub = 0;
    std::int64_t value = 0;
    // MODE is parsed before VALUE, although it stands after it on the command line, because the
    // limit of VALUE comes from the width: 0x1234 passes with w and is refused with b.
    if (!PrepareTarget(step, &t, pExit) || !PrepareSubAddress(step, 1, t, &nSub, pExit) ||
        !PrepareWidth(step, 3, &w, pExit) ||
        !NumberArgument(step, 2, "value", 0, w.Max(), &value, pExit)) {
        return {};
    }
    // Kept optional so that a missing --mask differs from --mask 0, which still reads the register
    // and writes the old value back.
    std::optional<std::uint32_t> mask;
    if (step.Has("mask")) {
        std::int64_t m = 0;
        if (!NumberOption(step, "mask", 0, w.Max(), 0, &m, pExit)) return {};
        mask = static_cast<std::uint32_t>(m);
    }
    const bool bVerify = step.Has("verify");
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        // -m: read, merge the masked bits of VALUE into the value read, write.
        std::uint32_t nWrite = static_cast<std::uint32_t>(value);
        std::optional<std::uint32_t> previous;
        // The read comes before the confirmation, so that the question can name the old value and
        // the merged one that will be written.
        if (mask) {
            std::uint32_t old = 0;
            if (int n = ReadValue(ctx, t, nSub, w, &old)) return n;
            previous = old;
            // Bits outside the mask come from the old value, bits inside it from VALUE. Old 0xA5,
            // mask 0x0F and VALUE 0x3C give 0xA0 | 0x0C = 0xAC.
            nWrite = (old & ~*mask) | (nWrite & *mask);
        }
        const std::string change = previous ? Format(" (%s before, mask %s)",
                                                     w.Hex(*previous).c_str(), w.Hex(*mask).c_str())
                                            : std::string();
        if (int n = Confirm(ctx, Format("write %s to %s on board %d%s", w.Hex(nWrite).c_str(),
                                        t.Where(nSub).c_str(), ctx.nBoard, change.c_str()))) {
            return n;
        }
        const std::vector<std::uint8_t> data = w.Data(nWrite);
        // The default plan has no page size and no polling, so a word goes out in one access. If
        // the readback differs and the word straddles a page end, as one from 0x07 does, Verify
        // adds its hint.
        if (int n = WriteAndVerify(ctx, t, nSub, data, WritePlan{}, bVerify)) return n;
        if (ctx.bJson) {
            PrintResult({{"board", ctx.nBoard},
                         {"slave", t.bySlave},
                         {"subaddress", nSub},
                         {"mode", w.Mode()},
                         {"value", nWrite},
                         {"previous", previous ? Json(*previous) : Json()},
                         {"mask", mask ? Json(*mask) : Json()},
                         {"verified", bVerify}});
        } else {
            std::printf("wrote %s to %s on board %d%s%s\n", w.Hex(nWrite).c_str(),
                        t.Where(nSub).c_str(), ctx.nBoard, change.c_str(),
                        bVerify ? ", readback matched" : "");
        }
        return static_cast<int>(EXIT_OK);
    };
}

// Shared by the verbs that have --format. set has none and lists its own --json with a different
// description.
const OptionSpec kJson = {"json", 0, nullptr, "the same as --format json"};
const OptionSpec kLittleEndian = {"le", 0, nullptr,
                                  "word mode: low byte at SUBADDR (the default, as i2c-tools)"};
const OptionSpec kBigEndian = {"be", 0, nullptr, "word mode: high byte at SUBADDR"};
const OptionSpec kVerify = {"verify", 0, nullptr, "read the data back and compare"};

}  // namespace

// Appends five entries and leaves those already in the list alone. An entry ties the help text and
// the option list to a Prepare function, so an option that function asks for has to be listed here
// too.
void AddRegisterVerbs(std::vector<Verb>* pVerbs) {
    const std::vector<OptionSpec> address = {kAddr16, kAux, kExtra};
    // Differs from address by kSuccessive alone. It goes to read and get; write, set and dump take
    // address, which keeps the Successive form out of WriteOnce.
    const std::vector<OptionSpec> readAddress = {kAddr16, kSuccessive, kAux, kExtra};
    // The limits in this text repeat checks made elsewhere: COUNT's range is enforced in
    // PrepareRead and SLAVE's in PrepareTarget, so a change to either belongs in both places.
    pVerbs->push_back(
        {"read", "SLAVE SUBADDR [COUNT]", "read a block of bytes (default 1) from a device",
         "Reads COUNT bytes (1..65535) from the device at SLAVE (0x00..0x7f), starting at\n"
         "the sub-address SUBADDR, as one access. Prints a hex dump, the address column\n"
         "counting from SUBADDR; --format json prints one JSON object, --format raw or\n"
         "--output the bytes themselves. Fewer bytes than asked are printed and reported\n"
         "(exit code 5). The board reads 512 bytes at a time; on an I2C board each piece\n"
         "of an --addr16 read is addressed anew, while a read with a one-byte sub-address\n"
         "goes on past its first 512 bytes from the part's address counter, which another\n"
         "user of the same part (a program, a kernel driver) may move meanwhile.",
         With(readAddress, {{"format", 0, "NAME", "output: hex (default), json or raw"},
                            kJson,
                            {"output", 'o', "FILE", "write the raw bytes to FILE (- for stdout)"}}),
         PrepareRead});
    // The limit of 65535 bytes and the refusal past a part's end are enforced in PrepareWrite; the
    // waiting for a write cycle is done in WriteBlock.
    pVerbs->push_back(
        {"write", "SLAVE SUBADDR [BYTE...]", "write a block of bytes to a device",
         "Writes the data to the device at SLAVE from the sub-address SUBADDR on, as one\n"
         "access, or one per page with --part or --page. The data are the BYTEs\n"
         "(0x00..0xff or decimal), or come from --hex, --text or --file (a file, or stdin\n"
         "for -), at most 65535 bytes. An EEPROM takes at most a page per write (the rest\n"
         "wraps to the start of the page): --part 24c02 (or another kind) writes page by\n"
         "page, waits out each write cycle, and refuses data past the part's end. Asks for\n"
         "confirmation unless --yes (data from stdin leaves no terminal to answer on: give\n"
         "--yes).",
         With(With(address, kDataOptions),
              {{"part", 0, "KIND",
                "an EEPROM: 24c01, 24c02, 24c32, 24c64, 24c128, 24c256 or 24c512; sets the "
                "sub-address width, page size and size from it"},
               {"page", 0, "SIZE", "split the data at multiples of SIZE (a device's page size)"},
               kVerify}),
         PrepareWrite});
    pVerbs->push_back(
        {"dump", "SLAVE", "show a device's registers as a table",
         "Reads the sub-addresses of --range (default 0x00-0xff) in one access and shows\n"
         "them as a table of 16 columns with their characters, i2cdump-style. Bytes that\n"
         "did not arrive show as XX (exit code 5).",
         With(address, {{"range", 'r', "FIRST-LAST", "the sub-addresses to show"},
                        {"format", 0, "NAME", "output: table (default) or json"},
                        kJson}),
         PrepareDump});
    // The nested brackets match PrepareGet: MODE can be given only after SUBADDR, because the
    // arguments are told apart by position.
    pVerbs->push_back(
        {"get", "SLAVE [SUBADDR [MODE]]", "read one register, or a byte of a part without any",
         "Reads the register at SUBADDR of the device at SLAVE and prints it, as i2cget.\n"
         "MODE b (the default) reads a byte, w a word of two bytes: by default\n"
         "little-endian as an SMBus word of i2cget (the byte at SUBADDR is the low byte),\n"
         "big-endian with --be. Without SUBADDR it reads one byte and sends no\n"
         "sub-address (an SMBus receive byte, as i2cget with no data address), for parts\n"
         "without registers such as a port expander, or where a pointer stands.",
         With(readAddress, {kLittleEndian,
                            kBigEndian,
                            {"format", 0, "NAME", "output: hex (default), dec or json"},
                            kJson}),
         PrepareGet});
    pVerbs->push_back(
        {"set", "SLAVE SUBADDR [VALUE [MODE]]",
         "write one register, or a byte to a part without any",
         "Writes VALUE to the register at SUBADDR of the device at SLAVE, as i2cset, and\n"
         "reports the value written. MODE b (the default) writes a byte, w a word\n"
         "(little-endian unless --be, as get). With --mask the register is read first\n"
         "and only the bits set in MASK take VALUE's bits. Without VALUE, SUBADDR is\n"
         "the one byte written and nothing follows it (an SMBus send byte, as i2cset\n"
         "with a data address and no value): a port expander's pins, a sensor's\n"
         "pointer. Asks for confirmation unless --yes.",
         With(address, {{"mask", 'm', "MASK",
                         "change only the bits set in MASK (read, merge, "
                         "write)"},
                        kLittleEndian,
                        kBigEndian,
                        {"verify", 0, nullptr, "read the value back: \"readback matched\""},
                        {"json", 0, nullptr, "the result as one JSON object"}}),
         PrepareSet});
}

}  // namespace usbbridge::tool
