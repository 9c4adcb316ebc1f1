// The transfer verb: I2C messages written as i2ctransfer takes them, run by the board
// as one transfer frame (wire/frames.h) through the raw transfers.
#include <cstdio>
#include <string>
#include <vector>

#include "output.h"
#include "usbbridge.h"
#include "verbs.h"
#include "wire/board_status.h"
#include "wire/frames.h"

namespace usbbridge::tool {

namespace {

// Applies when --aux is not given. The help text of the aux option spells out the same 100 by
// hand, so the two change together.
constexpr std::int64_t kDefaultClockKhz = 100;

using Message = I2cMessage;

// One data byte of a write, and its suffix: = the same to the end of the message,
// + counting up, - counting down.
bool ParseDataByte(const std::string& word, std::uint8_t* pValue, char* pSuffix,
                   std::string* pError) {
    // A copy, so that the suffix can be cut off while the error messages still quote the word as
    // it was typed.
    std::string number = word;
    *pSuffix = 0;
    // None of the four suffix characters is a hex digit, so a suffix can't be confused with the
    // end of a number: 0xff- splits into 0xff and '-'.
    if (!number.empty() && (number.back() == '=' || number.back() == '+' || number.back() == '-' ||
                            number.back() == 'p')) {
        *pSuffix = number.back();
        number.pop_back();
    }
    // The p suffix is recognised above only so that it gets this explanation instead of a
    // complaint about a bad number.
    if (*pSuffix == 'p') {
        *pError = "'" + word +
                  "': the p suffix (pseudo-random bytes) is not supported; give "
                  "the bytes, or a suffix =, + or -";
        return false;
    }
    std::int64_t value = 0;
    std::string error;
    if (!ParseNumber(number, 0, 0xFF, "a data byte", &value, &error)) {
        *pError = "'" + word + "': " + error;
        return false;
    }
    *pValue = static_cast<std::uint8_t>(value);
    return true;
}

// "{r|w}LENGTH[@ADDRESS]": a read of r? takes its length from the part.
bool ParseDescription(const std::string& word, bool bAllAddresses, int nLastAddress,
                      Message* pMessage, std::string* pError) {
    // Sets the error and returns false in one step, so each check below is a single return.
    // *pMessage is written only at the very end, so a refused word leaves it as it was.
    const auto refuse = [&](const std::string& why) {
        *pError = "'" + word + "' " + why;
        return false;
    };
    if (word.empty() || (word[0] != 'r' && word[0] != 'w'))
        return refuse(
            "is no message: a message is r or w, its length and @address "
            "(r16@0x50, w2@0x50), then a write's bytes");
    Message m;
    m.bRead = word[0] == 'r';
    const std::size_t at = word.find('@');
    // The length lies between the first character and the '@'. In r16@0x50 the '@' is at index 3,
    // so this takes 2 characters from index 1: "16". Without an '@' it is the rest of the word.
    const std::string length = word.substr(1, at == std::string::npos ? std::string::npos : at - 1);
    std::string error;
    if (length == "?") {
        if (!m.bRead) return refuse("has no length: ? is for a read only");
        // Only the count byte is sure to be read, so len is 1. The bytes that the count announces
        // are allowed for separately, in the reply size that ParseMessages works out.
        m.bReceiveLength = true;
        m.len = 1;
    } else {
        std::int64_t n = 0;
        if (length.empty() || !ParseNumber(length, 0, 0xFFFF, "the length", &n, &error))
            return refuse(length.empty() ? "has no length" : "has a bad length: " + error);
        // A write of length 0 passes: it takes no data words and its message goes out as a header
        // alone.
        if (m.bRead && n == 0) return refuse("reads nothing: a read takes 1 byte or more");
        m.len = static_cast<std::uint16_t>(n);
    }
    // An omitted address is the one of the message before, which went through the checks below
    // when it was first given. The caller passes -1 while there is none.
    if (at == std::string::npos) {
        if (nLastAddress < 0) return refuse("has no address, and no message before gives one");
        m.addr = static_cast<std::uint16_t>(nLastAddress);
    } else {
        std::int64_t addr = 0;
        // The range is wider than an address can be, so that a value such as 0x100 reaches the
        // next check and gets the message about 7-bit addresses.
        if (!ParseNumber(word.substr(at + 1), 0, 0xFFFF, "the address", &addr, &error))
            return refuse("has a bad address: " + error);
        if (addr > 0x7F) return refuse("has an address above 0x7f (7-bit addresses only)");
        if (!bAllAddresses && (addr < 0x08 || addr > 0x77))
            return refuse("has a reserved address (0x08-0x77 unless -a)");
        m.addr = static_cast<std::uint16_t>(addr);
    }
    *pMessage = m;
    return true;
}

// The messages of the positionals; false with the argument named.
bool ParseMessages(const ParsedStep& step, std::vector<Message>* pMessages, int* pExit) {
    const bool bAll = step.Has("all") || step.Has("force");
    const std::vector<std::string>& words = step.positionals;
    if (words.empty()) {
        *pExit = Usage(step.strVerb, "give at least one message (r16@0x50, w2@0x50 0x00 0x10)");
        return false;
    }
    // Negative means that no message has given an address yet, so the first description must carry
    // one.
    int nLastAddress = -1;
    std::string error;
    // The loop header doesn't advance i: one pass consumes a description and, for a write, as many
    // data words as it needs.
    for (std::size_t i = 0; i < words.size();) {
        Message m;
        if (!ParseDescription(words[i], bAll, nLastAddress, &m, &error)) {
            *pExit = Usage(step.strVerb, error);
            return false;
        }
        const std::string desc = words[i++];
        nLastAddress = m.addr;
        // A write goes on taking words until it has len bytes, so a description that comes too
        // early is read as a data byte. Reads, and writes of length 0, take none.
        while (!m.bRead && m.data.size() < m.len) {
            if (i == words.size()) {
                *pExit = Usage(step.strVerb, Format("'%s' has %zu of its %u data bytes",
                                                    desc.c_str(), m.data.size(), unsigned{m.len}));
                return false;
            }
            std::uint8_t value = 0;
            char suffix = 0;
            if (!ParseDataByte(words[i++], &value, &suffix, &error)) {
                *pExit = Usage(step.strVerb, error);
                return false;
            }
            m.data.push_back(value);
            // A suffix fills the message up to its length and has no effect on the last byte. With
            // w9@0x50 0x10 0xff-, the first word gives one byte and the second the other eight,
            // 0xff down to 0xf8. The cast wraps at the ends of a byte: 0xff counts up to 0x00, and
            // 0x00 down to 0xff.
            while (suffix != 0 && m.data.size() < m.len) {
                value = static_cast<std::uint8_t>(suffix == '+'   ? value + 1
                                                  : suffix == '-' ? value - 1
                                                                  : value);
                m.data.push_back(value);
            }
        }
        pMessages->push_back(std::move(m));
    }
    // This limit also keeps the message count within the single byte that TransferFrame gives it.
    const std::size_t n = pMessages->size();
    if (n > USBBRIDGE_I2C_TRANSFER_MAX_MESSAGES) {
        *pExit = Usage(step.strVerb, Format("%zu messages: a transfer takes %d at most", n,
                                            USBBRIDGE_I2C_TRANSFER_MAX_MESSAGES));
        return false;
    }
    // Both sizes are worked out before anything is sent. For w1@0x50 0x00 r16 the frame is 4 + (6
    // + 1) + 6 = 17 bytes and the reply 2 + 2 + (2 + 16) = 22. A lone write can therefore carry
    // 502 bytes and a lone read 509.
    std::size_t nFrame = USBBRIDGE_I2C_TRANSFER_HEADER,
                nReply = USBBRIDGE_I2C_TRANSFER_REPLY_HEADER;
    for (const Message& m : *pMessages) {
        nFrame += USBBRIDGE_I2C_MESSAGE_HEADER + (m.bRead ? 0 : m.len);
        // A read with a received length counts at its largest, the count byte and 32 more, because
        // the real count is known only once the part has answered.
        nReply += 2 + (m.bRead ? m.len + (m.bReceiveLength ? USBBRIDGE_I2C_BLOCK_MAX : 0) : 0);
    }
    if (nFrame > USBBRIDGE_FRAME_MAX) {
        *pExit =
            Usage(step.strVerb, Format("the messages make a frame of %zu bytes: a transfer's frame "
                                       "holds %d (4 bytes, 6 per message, and the bytes written)",
                                       nFrame, USBBRIDGE_FRAME_MAX));
        return false;
    }
    if (nReply > USBBRIDGE_REPLY_MAX) {
        *pExit = Usage(step.strVerb,
                       Format("the reads need a reply of %zu bytes: a transfer's reply holds "
                              "%d (2 bytes, 2 per message, and the bytes read; r? takes 33)",
                              nReply, USBBRIDGE_REPLY_MAX));
        return false;
    }
    return true;
}

// Lays out the request described in wire/frames.h, high byte first. At 100 kHz, w1@0x50 0x00 r16
// becomes 30 02 00 64, then 00 50 00 00 00 01 with its data byte 00, then 00 50 00 01 00 10. A
// write's data must hold exactly len bytes, or the board would take the next header from the wrong
// place; ParseMessages sees to that for the verb.
std::vector<std::uint8_t> TransferFrame(const std::vector<Message>& msgs, std::uint16_t nKhz) {
    std::vector<std::uint8_t> f = {
        USBBRIDGE_CMD_I2C_TRANSFER, static_cast<std::uint8_t>(msgs.size()),
        static_cast<std::uint8_t>(nKhz >> 8), static_cast<std::uint8_t>(nKhz)};
    for (const Message& m : msgs) {
        const unsigned flags =
            (m.bRead ? USBBRIDGE_I2C_M_RD : 0) | (m.bReceiveLength ? USBBRIDGE_I2C_M_RECV_LEN : 0);
        for (const unsigned v : {unsigned{m.addr}, flags, unsigned{m.len}}) {
            f.push_back(static_cast<std::uint8_t>(v >> 8));
            f.push_back(static_cast<std::uint8_t>(v));
        }
        if (!m.bRead) f.insert(f.end(), m.data.begin(), m.data.end());
    }
    return f;
}

// Bytes are separated by single spaces, as in "0x00 0x1f"; no bytes give an empty string.
std::string Bytes0x(const std::vector<std::uint8_t>& bytes) {
    std::string line;
    for (const std::uint8_t b : bytes) line += Format("%s0x%02x", line.empty() ? "" : " ", b);
    return line;
}

// All parsing happens here, so a usage error is reported before the returned action can touch a
// board. The action checks the board, asks for confirmation if something is written, runs the
// transfer, and prints only when all of it succeeded.
Action PrepareTransfer(const ParsedStep& step, int* pExit) {
    std::vector<Message> msgs;
    if (!ParseMessages(step, &msgs, pExit)) return {};
    std::int64_t nKhz = 0;
    if (!NumberOption(step, "aux", 1, 0xFFFF, kDefaultClockKhz, &nKhz, pExit)) return {};
    const bool bVerbose = step.Has("verbose");
    // The messages are captured by value because the action outlives this call, and the lambda is
    // mutable because RunTransfer stores the received bytes in them.
    return [=](Context& ctx) mutable {
        if (int n = RequireBoard(ctx)) return n;
        std::size_t nWritten = 0, nWrites = 0;
        for (const Message& m : msgs) {
            if (!m.bRead) {
                nWritten += m.len;
                ++nWrites;
            }
        }
        // Tests the number of writes and not the bytes, so that a write of length 0 asks for
        // confirmation too.
        if (nWrites > 0) {
            if (int n = Confirm(ctx, Format("send %s (%s written) to board %d",
                                            Count(msgs.size(), "message").c_str(),
                                            Bytes(nWritten).c_str(), ctx.nBoard)))
                return n;
        }
        if (int n = RunTransfer(ctx, &msgs, static_cast<std::uint16_t>(nKhz))) return n;
        if (ctx.bJson) {
            Json messages = Json::array();
            for (const Message& m : msgs) {
                // The length shown is the number of bytes held, not the one requested, so an r?
                // read reports what really came back.
                messages.push_back({{"address", m.addr},
                                    {"direction", m.bRead ? "read" : "write"},
                                    {"length", m.data.size()},
                                    {"data", m.data}});
            }
            PrintResult({{"board", ctx.nBoard}, {"messages", messages}});
        } else {
            for (std::size_t i = 0; i < msgs.size(); ++i) {
                const Message& m = msgs[i];
                if (bVerbose) {
                    std::printf("msg %zu: addr 0x%02x, %s, len %zu%s%s\n", i, m.addr,
                                m.bRead ? "read" : "write", m.data.size(),
                                m.data.empty() ? "" : ", buf ", Bytes0x(m.data).c_str());
                } else if (m.bRead) {
                    // Without --verbose a write prints nothing, which leaves one line for each
                    // read.
                    std::printf("%s\n", Bytes0x(m.data).c_str());
                }
            }
        }
        return static_cast<int>(EXIT_OK);
    };
}

}  // namespace

// Sends the messages as one frame, fetches the reply and replaces each read message's data with
// the bytes received. Returns EXIT_OK, or the exit code of the failure it reported. The messages
// must already fit the frame and reply limits, since nothing here checks them.
int RunTransfer(Context& ctx, std::vector<I2cMessage>* pMsgs, std::uint16_t nKhz) {
    std::vector<Message>& msgs = *pMsgs;
    const std::vector<std::uint8_t> frame = TransferFrame(msgs, nKhz);
    StartLibraryCall();
    std::int32_t r = _SendData(frame.data(), static_cast<std::int32_t>(frame.size()), ctx.nBoard);
    if (r < 0) return ExplainFailure(ctx, "sending the transfer", r, true);
    std::vector<std::uint8_t> reply(USBBRIDGE_REPLY_MAX);
    StartLibraryCall();
    r = _ReceiveData(reply.data(), static_cast<std::int32_t>(reply.size()), ctx.nBoard);
    if (r < 0) return ExplainFailure(ctx, "receiving the transfer's reply", r);
    reply.resize(static_cast<std::size_t>(r));
    // Set before the status is examined, because a transfer that failed partway may already have
    // carried out some of its writes.
    for (const Message& m : msgs)
        if (!m.bRead) ctx.bWrote = true;
    // Such a board answers with the status byte alone. This has to come before the length check
    // below, which would report the same reply as no transfer reply.
    if (reply.size() == 1 && reply[0] == USBBRIDGE_BOARD_STATUS_UNKNOWN_COMMAND)
        return Complain(ctx, EXIT_FAILED, "the board does not know the transfer frame", -reply[0]);
    // Where the read data begins: status and k, then a two-byte count for every message, writes
    // included. Two messages give 2 + 2 * 2 = 6.
    const std::size_t nHead = USBBRIDGE_I2C_TRANSFER_REPLY_HEADER + 2 * msgs.size();
    if (reply.size() < USBBRIDGE_I2C_TRANSFER_REPLY_HEADER)
        return Complain(
            ctx, EXIT_FAILED,
            Format("the board answered %s, no transfer reply", Bytes(reply.size()).c_str()));
    const int status = reply[0];
    const int k = reply[1];
    if (status != USBBRIDGE_BOARD_STATUS_OK) {
        // Null for a status without words. Busy is absent from that table, so its wording is
        // supplied below.
        const char* pszWords = wire::BoardStatusMeaning(status);
        return Complain(
            ctx, EXIT_FAILED,
            Format("the transfer failed after %d of %s (board status %d: %s)", k,
                   Count(msgs.size(), "message").c_str(), status,
                   pszWords                                ? pszWords
                   : status == USBBRIDGE_BOARD_STATUS_BUSY ? "the part is in its write cycle"
                                                           : "unknown"),
            -status);
    }
    // The read bytes follow the counts, in order.
    std::size_t at = nHead;
    // The counts are read only if the reply is long enough to hold them all; otherwise the loop is
    // skipped and the check after it refuses the reply.
    for (std::size_t i = 0; i < msgs.size() && reply.size() >= nHead; ++i) {
        Message& m = msgs[i];
        // For a one-byte write and a 16-byte read the counts are 00 01 and 00 10. The write has no
        // bytes in the reply, so its count is passed over; the read takes bytes 6 to 21, which
        // leaves at equal to the reply's 22 bytes.
        const std::size_t moved = (std::size_t{reply[2 + 2 * i]} << 8) | reply[3 + 2 * i];
        if (!m.bRead) continue;
        if (at + moved > reply.size()) break;
        m.data.assign(reply.begin() + static_cast<std::ptrdiff_t>(at),
                      reply.begin() + static_cast<std::ptrdiff_t>(at + moved));
        at += moved;
    }
    // Refuses a reply with bytes left over, one too short for its counts, and one that reports
    // success with a k other than the number of messages.
    if (reply.size() < nHead || at != reply.size() || k != static_cast<int>(msgs.size()))
        return Complain(ctx, EXIT_FAILED,
                        Format("the board's reply of %s does not fit the transfer",
                               Bytes(reply.size()).c_str()));
    return static_cast<int>(EXIT_OK);
}

// The option names here are the keys that ParseMessages and PrepareTransfer look up. The limits
// 42, 512 and 513 in the help text are copies of the constants in wire/frames.h and have to follow
// them.
void AddTransferVerb(std::vector<Verb>* pVerbs) {
    pVerbs->push_back(
        {"transfer",
         "DESC [DATA...] [DESC [DATA...]]...",
         "send I2C messages as one transfer, as i2ctransfer",
         "Sends the messages as one transfer: a start, each message after a repeated\n"
         "start, one stop at the end, with no other program's message between them.\n"
         "Prints the bytes of each read message on a line of its own, as i2ctransfer.\n"
         "A message DESC is r or w, its length, and @ADDRESS (reused from the message\n"
         "before when left out): r16@0x50 reads 16 bytes, w2@0x50 writes the 2 DATA\n"
         "bytes that follow it, r?@0x50 reads a count byte and that many bytes (an\n"
         "SMBus block). A data byte may end in = (the same to the end of the message),\n"
         "+ (counting up) or - (counting down). At most 42 messages; the bytes\n"
         "written, 4 and 6 per message fit in 512, the bytes read, 2 and 2 per message\n"
         "in 513. Numbers are decimal or 0x hex (a leading zero is decimal). Asks for\n"
         "confirmation when a message writes, unless --yes.\n"
         "  usbbridge transfer w1@0x50 0x00 r16      read 16 bytes from 0x00\n"
         "  usbbridge transfer -y w9@0x50 0x10 0xff-  write 0xff 0xfe ... at 0x10",
         {{"verbose", 'v', nullptr, "print every message with its bytes, as i2ctransfer -v"},
          {"all", 'a', nullptr, "allow the addresses 0x00-0x07 and 0x78-0x7f"},
          {"force", 'f', nullptr, "as i2ctransfer -f: here the same as --all"},
          {"aux", 0, "N", "bus clock in kHz (default 100)"},
          {"json", 0, nullptr, "the messages and their bytes as one JSON object"}},
         PrepareTransfer});
}

}  // namespace usbbridge::tool
