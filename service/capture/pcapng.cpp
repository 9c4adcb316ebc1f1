/*
 * Lays out pcapng blocks byte by byte in the caller's buffer, using nothing but the arguments.
 * Each public function makes a BlockBuilder, which starts with the block type and a blank length,
 * then appends the fixed fields in the format's order and the options after them. Finish closes
 * the option list and fills in both copies of the length. The functions do not test for overflow
 * on the way: the builder remembers it, and a result of 0 means the buffer holds a partial block
 * that must not be used.
 */
#include "service/capture/pcapng.h"

#include <cstring>

namespace usbbridge::capture {

namespace {

constexpr std::uint16_t OPT_END = 0;
constexpr std::uint16_t OPT_COMMENT = 1;
constexpr std::uint16_t SHB_USERAPPL = 4;
constexpr std::uint16_t IF_NAME = 2;
constexpr std::uint16_t IF_DESCRIPTION = 3;
constexpr std::uint16_t IF_TSRESOL = 9;
constexpr std::uint8_t TSRESOL_NANOSECONDS = 9;
constexpr std::size_t PSEUDO_HEADER = 5;
// 5 + 1 + 1024 = 1030, the largest captured length PacketBlock writes, so no packet exceeds what
// its interface declares.
constexpr std::uint32_t SNAP_LENGTH = PSEUDO_HEADER + 1 + MAX_MESSAGE_DATA;

// Appends little-endian fields, options and padding to a fixed buffer; once
// something does not fit, every later append is refused and Finish gives 0.
class BlockBuilder {
public:
    BlockBuilder(std::uint8_t* pOut, std::size_t nMax, std::uint32_t dwType)
        : m_p(pOut), m_nMax(nMax) {
        U32(dwType);
        U32(0);  // total length, set by Finish
    }
    void Bytes(const void* p, std::size_t n) {
        // m_n never passes m_nMax, so the subtraction cannot wrap, whereas m_n + n could. The flag
        // stays set so that a short field cannot slip in after a longer one was refused.
        if (m_bFull || n > m_nMax - m_n) {
            m_bFull = true;
            return;
        }
        // A message without data may come with a null pData, which memcpy must not be given even
        // for zero bytes.
        if (n) std::memcpy(m_p + m_n, p, n);
        m_n += n;
    }
    void U8(std::uint8_t v) { Bytes(&v, 1); }
    void U16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        Bytes(b, 2);
    }
    void U32(std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 24)};
        Bytes(b, 4);
    }
    void Pad() {
        static constexpr std::uint8_t ZEROS[3] = {};
        // Counts from the block's start: after 37 bytes it adds 3 zeros, after 40 none, which is
        // what the outer % 4 is for.
        Bytes(ZEROS, (4 - m_n % 4) % 4);
    }
    void Option(std::uint16_t code, std::string_view value) {
        if (value.empty()) return;
        U16(code);
        // The length leaves out the padding: a one-byte value records 1 but takes 4 bytes. Values
        // are cut to 1024 bytes at most by the callers, so 16 bits hold it.
        U16(static_cast<std::uint16_t>(value.size()));
        Bytes(value.data(), value.size());
        Pad();
    }
    std::size_t Finish() {
        U16(OPT_END);
        U16(0);
        // The + 4 counts this trailing field itself, so it equals m_n once appended, the same
        // number copied to offset 4 below.
        U32(static_cast<std::uint32_t>(m_n + 4));
        if (m_bFull) return 0;
        const auto n = static_cast<std::uint32_t>(m_n);
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 24)};
        std::memcpy(m_p + 4, b, 4);
        return m_n;
    }

private:
    std::uint8_t* m_p;
    std::size_t m_nMax;
    std::size_t m_n = 0;
    bool m_bFull = false;
};

// A comment cut to MAX_COMMENT bytes, not inside a UTF-8 sequence.
std::string_view Cut(std::string_view s, std::size_t nMax) {
    if (s.size() <= nMax) return s;
    // s[n] is the first byte dropped. While it is a continuation byte the cut moves back, so a
    // three-byte character at 159..161 with a limit of 160 is dropped whole and 159 bytes stay.
    std::size_t n = nMax;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

std::size_t SectionHeaderBlock(std::uint8_t* pOut, std::size_t nMax, std::string_view application) {
    BlockBuilder b(pOut, nMax, BLOCK_SECTION_HEADER);
    b.U32(0x1A2B3C4D);  // byte-order magic
    b.U16(1);           // version 1.0
    b.U16(0);
    b.U32(0xFFFFFFFF);  // section length unknown (-1, 64 bits)
    b.U32(0xFFFFFFFF);
    b.Option(SHB_USERAPPL, Cut(application, 255));
    return b.Finish();
}

std::size_t InterfaceBlock(std::uint8_t* pOut, std::size_t nMax, std::string_view name,
                           std::string_view description, std::string_view comment) {
    BlockBuilder b(pOut, nMax, BLOCK_INTERFACE);
    b.U16(LINKTYPE_I2C_LINUX);
    b.U16(0);
    b.U32(SNAP_LENGTH);
    b.Option(IF_NAME, Cut(name, 255));
    b.Option(IF_DESCRIPTION, Cut(description, 255));
    const char resolution = static_cast<char>(TSRESOL_NANOSECONDS);
    b.Option(IF_TSRESOL, std::string_view(&resolution, 1));
    b.Option(OPT_COMMENT, Cut(comment, 1024));
    return b.Finish();
}

std::size_t PacketBlock(std::uint8_t* pOut, std::size_t nMax, const I2cPacket& packet) {
    const std::size_t nData = packet.bEvent ? 0 : packet.nData;
    const std::size_t nKept = nData < MAX_MESSAGE_DATA ? nData : MAX_MESSAGE_DATA;
    const std::size_t nBody = PSEUDO_HEADER + (packet.bEvent ? 0 : 1);
    BlockBuilder b(pOut, nMax, BLOCK_PACKET);
    b.U32(packet.nInterface);
    b.U32(static_cast<std::uint32_t>(packet.nTimeNs >> 32));
    b.U32(static_cast<std::uint32_t>(packet.nTimeNs));
    // Captured length first, then the original: 2000 data bytes give 1030 and 2006, which is how a
    // reader sees that the message was cut.
    b.U32(static_cast<std::uint32_t>(nBody + nKept));
    b.U32(static_cast<std::uint32_t>(nBody + nData));
    b.U8(static_cast<std::uint8_t>((packet.bEvent ? 0x80 : 0) | (packet.byBus & 0x7F)));
    const std::uint32_t f = packet.dwFlags;
    // Big-endian, unlike the block's own fields, so U32 cannot be used: FLAG_NO_ACK goes out as 00
    // 01 00 00.
    const std::uint8_t flags[4] = {static_cast<std::uint8_t>(f >> 24),
                                   static_cast<std::uint8_t>(f >> 16),
                                   static_cast<std::uint8_t>(f >> 8), static_cast<std::uint8_t>(f)};
    b.Bytes(flags, 4);
    if (!packet.bEvent) {
        // Address 0x50 becomes 0xA1 for a read and 0xA0 for a write.
        b.U8(static_cast<std::uint8_t>((packet.byAddress & 0x7F) << 1 |
                                       ((packet.dwFlags & FLAG_READ) ? 1 : 0)));
        b.Bytes(packet.pData, nKept);
    }
    // Three data bytes make a 9-byte body, padded to 12; with the 28 bytes before it and the 8
    // from Finish, a block without a comment is 48 bytes long.
    b.Pad();
    b.Option(OPT_COMMENT, Cut(packet.comment, MAX_COMMENT));
    return b.Finish();
}

}  // namespace usbbridge::capture
