// The log-to-pcap conversion of `usbbridge log --pcap` (tools/log_pcap_writer.cpp)
// over any bytes as a log, decoded whole or in pieces as the tool reads a file.
//
// Rules checked: the output is a well-formed pcapng file (a section header, one
// interface, then packet blocks, each block's two lengths equal, a multiple of 4 and
// inside the file, a packet's captured length within its block and its original
// length), the form tshark reads; timestamps never run backwards; every packet is a
// message of a record of the log, in the log's order (a read's sub-address write and
// its read with the record's data, a write with its data, a busy frame's address
// alone), and every record the writer counts has its messages.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_log_pieces.h"
#include "service/capture/pcapng.h"
#include "tools/log_pcap_writer.h"
#include "tools/log_reader.h"

namespace usbbridge::fuzz {
namespace {

using logread::LogRecord;
using logread::RecordKind;

struct Packet {
    std::uint64_t nTimeNs;
    std::uint32_t dwFlags;
    std::uint8_t bySlave;
    std::vector<std::uint8_t> payload;  // the bytes behind the address byte
    std::size_t nOriginal;              // the message's length before a cut
};

std::uint32_t Be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The packets of a capture, its blocks checked on the way.
std::vector<Packet> ReadCapture(const std::string& file) {
    std::vector<Packet> packets;
    const auto* p = reinterpret_cast<const std::uint8_t*>(file.data());
    std::size_t at = 0;
    for (int nBlock = 0; at < file.size(); ++nBlock) {
        FUZZ_CHECK(file.size() - at >= 12, "a block cut at byte %zu", at);
        const std::uint32_t dwType = capture::Le32(p + at);
        const std::uint32_t nLength = capture::Le32(p + at + 4);
        FUZZ_CHECK(nLength >= 12 && nLength % 4 == 0 && nLength <= file.size() - at,
                   "block %d: length %u at byte %zu", nBlock, nLength, at);
        FUZZ_CHECK(capture::Le32(p + at + nLength - 4) == nLength, "block %d: lengths differ",
                   nBlock);
        const std::uint32_t dwExpected = nBlock == 0   ? capture::BLOCK_SECTION_HEADER
                                         : nBlock == 1 ? capture::BLOCK_INTERFACE
                                                       : capture::BLOCK_PACKET;
        FUZZ_CHECK(dwType == dwExpected, "block %d: type 0x%08x", nBlock, dwType);
        if (dwType == capture::BLOCK_PACKET) {
            FUZZ_CHECK(nLength >= 32 + 6, "a packet block of %u bytes", nLength);
            const std::uint8_t* b = p + at;
            FUZZ_CHECK(capture::Le32(b + 8) == 0, "a packet of interface %u", capture::Le32(b + 8));
            const std::uint32_t nCaptured = capture::Le32(b + 20);
            const std::uint32_t nOriginal = capture::Le32(b + 24);
            FUZZ_CHECK(nCaptured >= 6 && nCaptured <= nOriginal && 28 + nCaptured + 4 <= nLength,
                       "packet lengths %u of %u in a block of %u", nCaptured, nOriginal, nLength);
            FUZZ_CHECK(b[28] == 1, "a packet on bus %u", b[28]);
            Packet packet;
            packet.nTimeNs =
                static_cast<std::uint64_t>(capture::Le32(b + 12)) << 32 | capture::Le32(b + 16);
            packet.dwFlags = Be32(b + 29);
            FUZZ_CHECK(((b[33] & 1) != 0) == ((packet.dwFlags & capture::FLAG_READ) != 0),
                       "the address byte's R/W bit against the flags");
            packet.bySlave = static_cast<std::uint8_t>(b[33] >> 1);
            packet.payload.assign(b + 34, b + 28 + nCaptured);
            packet.nOriginal = nOriginal - 6;
            packets.push_back(std::move(packet));
        }
        at += nLength;
    }
    return packets;
}

std::vector<std::uint8_t> SubAddress(const LogRecord& r) {
    std::vector<std::uint8_t> bytes;
    if (r.nSubAddressBytes == 2) bytes.push_back(static_cast<std::uint8_t>(r.wSubAddress >> 8));
    bytes.push_back(static_cast<std::uint8_t>(r.wSubAddress));
    return bytes;
}

// A message's bytes as a packet keeps them: cut at its largest, its length kept.
bool Holds(const Packet& packet, const std::vector<std::uint8_t>& message) {
    const std::size_t nKept = std::min(message.size(), capture::MAX_MESSAGE_DATA);
    return packet.nOriginal == message.size() && packet.payload.size() == nKept &&
           std::equal(packet.payload.begin(), packet.payload.end(), message.begin());
}

// Walks the packets along the records they come from, in order.
void CheckPackets(const std::vector<Packet>& packets, const std::vector<LogRecord>& records) {
    std::size_t j = 0;  // the record the packet must come from
    bool bSubAddressSent = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& packet = packets[i];
        if (i > 0) {
            FUZZ_CHECK(packet.nTimeNs >= packets[i - 1].nTimeNs, "packet %zu: time runs back", i);
        }
        // Damaged lines and reply data without their command make no packet.
        while (j < records.size() &&
               (records[j].kind != RecordKind::Command || records[j].bySlave > 0x7F)) {
            ++j;
        }
        FUZZ_CHECK(j < records.size(), "packet %zu comes from no record", i);
        const LogRecord& r = records[j];
        FUZZ_CHECK(packet.bySlave == r.bySlave, "packet %zu: slave 0x%02x, record line %zu 0x%02x",
                   i, packet.bySlave, r.nLine, r.bySlave);
        if (packet.dwFlags == capture::FLAG_BUSY) {
            FUZZ_CHECK(packet.payload.empty() && !bSubAddressSent, "packet %zu: a busy frame", i);
            ++j;
        } else if (packet.dwFlags == capture::FLAG_READ) {
            FUZZ_CHECK(r.cType == 'R' && Holds(packet, r.data),
                       "packet %zu: a read that line %zu does not hold", i, r.nLine);
            bSubAddressSent = false;
            ++j;
        } else {
            FUZZ_CHECK(packet.dwFlags == 0, "packet %zu: flags 0x%08x", i, packet.dwFlags);
            FUZZ_CHECK(!bSubAddressSent, "packet %zu: two writes for one read", i);
            if (r.cType == 'R') {
                FUZZ_CHECK(Holds(packet, SubAddress(r)), "packet %zu: not line %zu's sub-address",
                           i, r.nLine);
                bSubAddressSent = true;
            } else {
                // The sub-address and the data (an ISP line's without its two aux bytes),
                // or the data alone where a full chunk goes on.
                std::vector<std::uint8_t> whole = SubAddress(r);
                const bool bIsp = r.nSubAddressBytes == 1 && r.data.size() == 260;
                whole.insert(whole.end(), r.data.begin() + (bIsp ? 2 : 0), r.data.end());
                FUZZ_CHECK(Holds(packet, whole) || Holds(packet, r.data),
                           "packet %zu: a write that line %zu does not hold", i, r.nLine);
                ++j;
            }
        }
    }
    FUZZ_CHECK(!bSubAddressSent, "a read's sub-address without its read");
    for (; j < records.size(); ++j) {
        FUZZ_CHECK(records[j].kind != RecordKind::Command || records[j].bySlave > 0x7F,
                   "line %zu made no packet", records[j].nLine);
    }
}

// The capture of the bytes, read in pieces of the given sizes (none: whole), and the
// records the pieces decode to.
std::string Converted(const std::string& file, const std::vector<std::size_t>& pieces,
                      std::vector<LogRecord>* pRecords, std::size_t* pnPackets) {
    char* pText = nullptr;
    std::size_t nText = 0;
    std::FILE* pOut = open_memstream(&pText, &nText);
    FUZZ_CHECK(pOut != nullptr, "open_memstream");
    tool::LogPcapWriter writer;
    bool bBegun = false;
    DecodeInPieces(
        file, pieces,
        [&] {
            bBegun = true;
            writer.Begin(pOut, "fuzz.log");
        },
        [&](LogRecord record) {
            writer.Add(record);
            pRecords->push_back(std::move(record));
        });
    if (bBegun) writer.End();
    std::fclose(pOut);
    std::string out(pText, nText);
    std::free(pText);
    FUZZ_CHECK(writer.Ok(), "the writer failed on memory");
    *pnPackets = writer.Packets();
    if (!bBegun) pRecords->clear();  // not a log: nothing written
    return out;
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    FuzzInput in(pData, nSize);
    std::vector<std::size_t> pieces;
    std::string bytes;
    const std::string file = LogFileFromInput(in, 16, &pieces, &bytes);

    std::vector<usbbridge::logread::LogRecord> records;
    std::size_t nPackets = 0;
    const std::string capture = Converted(file, {}, &records, &nPackets);
    if (records.empty() && capture.empty()) return 0;
    const std::vector<Packet> packets = ReadCapture(capture);
    FUZZ_CHECK(packets.size() == nPackets, "%zu packets, the writer counted %zu", packets.size(),
               nPackets);
    CheckPackets(packets, records);

    std::vector<usbbridge::logread::LogRecord> pieceRecords;
    std::size_t nPiecePackets = 0;
    FUZZ_CHECK(Converted(file, pieces, &pieceRecords, &nPiecePackets) == capture,
               "pieces convert to another capture");
    return 0;
}
