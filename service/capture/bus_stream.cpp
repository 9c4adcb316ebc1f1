/*
 * Streams bus traffic as text lines to connections that watch one board or all of them. A board's
 * sink passes each packet to the capture, if there is one, and to Publish, which copies it into
 * the queue of every watcher that wants that serial. Serve runs on the connection's side: it takes
 * records in batches, formats them and sends them, and sleeps on the watcher's eventfd while the
 * queue is empty. A slow connection never holds up the boards, because a full queue drops the
 * record and counts it.
 */
#include "service/capture/bus_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace usbbridge::capture {

namespace {

// A record in a watcher's queue: this head, then the serial, the data and the comment.
struct RecordHead {
    std::uint64_t nTimeNs;
    std::uint32_t dwFlags;
    // Keeps the full length even when the data is cut, so a reader of the line can tell that bytes
    // are missing.
    std::uint32_t nLength;  // of the message; nData of it are queued
    std::uint16_t nData;
    std::uint16_t nComment;
    std::uint8_t nSerial;
    std::uint8_t byAddress;
    bool bEvent;
};

// The largest length nSerial can hold in its 8 bits.
constexpr std::size_t MAX_SERIAL = 255;

// The order ranks the flags: a message with both FLAG_NO_ACK and FLAG_BUSY is shown as "nack".
const char* Outcome(std::uint32_t dwFlags) {
    if (dwFlags & FLAG_NO_ACK) return "nack";
    if (dwFlags & FLAG_BUSY) return "busy";
    if (dwFlags & FLAG_BUS_ERROR) return "error";
    return "ack";
}

// Anything that is neither attached nor detached is shown as "overrun".
const char* EventName(std::uint32_t dwEvent) {
    if (dwEvent & EVENT_ATTACHED) return "attached";
    if (dwEvent & EVENT_DETACHED) return "detached";
    return "overrun";
}

void AppendHex(std::string& s, const std::uint8_t* p, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // The dash keeps the data field present, so a comment after an empty message isn't taken for
    // data.
    if (n == 0) s += '-';
    for (std::size_t i = 0; i < n; ++i) {
        s += DIGITS[p[i] >> 4];
        s += DIGITS[p[i] & 15];
    }
}

// The line of the record at p (whole, as queued), newline included.
void AppendLine(std::string& s, const std::uint8_t* p) {
    RecordHead h;
    // Copied out rather than cast, since a record can start at any byte offset and need not be
    // aligned for RecordHead.
    std::memcpy(&h, p, sizeof(h));
    const auto* pSerial = reinterpret_cast<const char*>(p + sizeof(h));
    const std::uint8_t* pData = p + sizeof(h) + h.nSerial;
    const auto* pComment = reinterpret_cast<const char*>(pData + h.nData);
    s += h.bEvent ? "event " : "message ";
    s.append(pSerial, h.nSerial);
    s += ' ';
    s += std::to_string(h.nTimeNs);
    if (h.bEvent) {
        s += ' ';
        s += EventName(h.dwFlags);
    } else {
        static constexpr char DIGITS[] = "0123456789abcdef";
        s += " 0x";
        s += DIGITS[h.byAddress >> 4];
        s += DIGITS[h.byAddress & 15];
        s += (h.dwFlags & FLAG_READ) ? " r " : " w ";
        s += Outcome(h.dwFlags);
        s += ' ';
        s += std::to_string(h.nLength);
        s += ' ';
        AppendHex(s, pData, h.nData);
    }
    // The comment goes last because it may contain spaces; everything after the data field belongs
    // to it.
    if (h.nComment) {
        s += ' ';
        s.append(pComment, h.nComment);
    }
    s += '\n';
}

std::size_t RecordLength(const RecordHead& h) {
    return sizeof(h) + h.nSerial + h.nData + h.nComment;
}

}  // namespace

// A bounded ring of whole records between the publishing threads and one connection. m_nHead and
// m_nTail only grow; their difference is the number of bytes queued, and their remainder by the
// queue size is the place in the ring.
class BusStream::Watcher {
public:
    explicit Watcher(std::string strSerial)
        : m_strSerial(std::move(strSerial)),
          m_queue(QUEUE_BYTES),
          m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Watcher() {
        if (m_wakeFd >= 0) ::close(m_wakeFd);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool Wants(std::string_view strSerial) const {
        return m_strSerial.empty() || m_strSerial == strSerial;
    }
    // False when the eventfd could not be created; Watch then refuses the watcher, since nothing
    // could wake its connection.
    bool Ready() const { return m_wakeFd >= 0; }

    // The boards' side: the record queued whole, or counted as dropped.
    void Push(std::string_view strSerial, const I2cPacket& packet) {
        RecordHead h{};
        h.nTimeNs = packet.nTimeNs;
        h.dwFlags = packet.dwFlags;
        h.bEvent = packet.bEvent;
        h.byAddress = packet.byAddress;
        // The limit comes before the cast: a serial of 256 characters would otherwise get length
        // 0.
        h.nSerial = static_cast<std::uint8_t>(std::min(strSerial.size(), MAX_SERIAL));
        h.nLength = static_cast<std::uint32_t>(packet.bEvent ? 0 : packet.nData);
        h.nData = static_cast<std::uint16_t>(std::min<std::size_t>(h.nLength, MAX_MESSAGE_DATA));
        // A comment is the service's own words on one line.
        const std::string_view comment = packet.comment.substr(
            0, std::min({packet.comment.size(), MAX_COMMENT, packet.comment.find('\n')}));
        h.nComment = static_cast<std::uint16_t>(comment.size());
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked for the whole record before anything is written, so the ring never holds part of
        // one and Take can step from head to head.
        if (m_nHead - m_nTail + RecordLength(h) > m_queue.size()) {
            ++m_nDropped;
            return;
        }
        Put(&h, sizeof(h));
        Put(strSerial.data(), h.nSerial);
        Put(packet.pData, h.nData);
        Put(comment.data(), h.nComment);
        // Only a reader that found the queue empty needs waking. Clearing the flag means a burst
        // of records costs one write to the eventfd.
        if (m_bWaiting) {
            m_bWaiting = false;
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof(one));
        }
    }

    // The connection's side: whole records into *pOut (at most its capacity), and
    // the count dropped since the last take. False when there is nothing: the next
    // Push then wakes m_wakeFd.
    bool Take(std::vector<std::uint8_t>* pOut, std::uint64_t* pnDropped) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // clear() keeps the capacity, which is the limit for this batch.
        pOut->clear();
        *pnDropped = m_nDropped;
        m_nDropped = 0;
        std::size_t nAt = m_nTail;
        while (nAt < m_nHead) {
            RecordHead h;
            Get(nAt, &h, sizeof(h));
            const std::size_t n = RecordLength(h);
            // A record that doesn't fit stays queued for the next Take.
            if (pOut->size() + n > pOut->capacity()) break;
            const std::size_t nOld = pOut->size();
            pOut->resize(nOld + n);
            Get(nAt, pOut->data() + nOld, n);
            nAt += n;
        }
        m_nTail = nAt;
        // A drop count alone is worth returning, so that it gets reported. m_bWaiting is set under
        // the same lock as the empty check; otherwise a Push in between would wake nobody and its
        // record would wait for the next one.
        if (pOut->empty() && *pnDropped == 0) {
            m_bWaiting = true;
            return false;
        }
        return true;
    }
    int WakeFd() const { return m_wakeFd; }

private:
    void Put(const void* p, std::size_t n) {
        const auto* pBytes = static_cast<const std::uint8_t*>(p);
        // With a queue of 100 bytes, m_nHead 290 and n 20, at is 90: the first 10 bytes go to the
        // end of the buffer and the other 10 to its start. The caller has checked that there is
        // room.
        const std::size_t at = m_nHead % m_queue.size();
        const std::size_t first = std::min(n, m_queue.size() - at);
        // first is 0 only when n is 0, and then p may be null, which memcpy doesn't allow even for
        // no bytes.
        if (first) std::memcpy(m_queue.data() + at, pBytes, first);
        if (n > first) std::memcpy(m_queue.data(), pBytes + first, n - first);
        m_nHead += n;
    }
    // Reads at any position without moving m_nTail, so Take can look at a head first and then copy
    // the whole record.
    void Get(std::size_t nAt, void* p, std::size_t n) const {
        auto* pBytes = static_cast<std::uint8_t*>(p);
        const std::size_t at = nAt % m_queue.size();
        const std::size_t first = std::min(n, m_queue.size() - at);
        std::memcpy(pBytes, m_queue.data() + at, first);
        if (n > first) std::memcpy(pBytes + first, m_queue.data(), n - first);
    }

    const std::string m_strSerial;  // empty: every board
    std::mutex m_mutex;
    std::vector<std::uint8_t> m_queue;
    std::size_t m_nHead = 0;  // bytes ever queued
    std::size_t m_nTail = 0;  // bytes ever taken
    std::uint64_t m_nDropped = 0;
    bool m_bWaiting = false;
    const int m_wakeFd;
};

namespace {

// The tap's sink of one board: the stream under its serial, and the capture.
class BoardSinkImpl final : public PacketSink {
public:
    BoardSinkImpl(std::shared_ptr<BusStream> pStream, std::string strSerial,
                  std::shared_ptr<PacketSink> pCapture)
        : m_pStream(std::move(pStream)),
          m_strSerial(std::move(strSerial)),
          m_pCapture(std::move(pCapture)) {}

    void Message(std::uint32_t nInterface, std::uint64_t nTimeNs, std::uint8_t byAddress,
                 std::uint32_t dwFlags, const std::uint8_t* pData, std::size_t nData,
                 std::string_view comment) override {
        if (m_pCapture)
            m_pCapture->Message(nInterface, nTimeNs, byAddress, dwFlags, pData, nData, comment);
        I2cPacket p;
        p.nTimeNs = nTimeNs;
        p.dwFlags = dwFlags;
        p.byAddress = byAddress;
        p.pData = pData;
        p.nData = nData;
        p.comment = comment;
        // p only borrows the data and the comment; Push copies them into the queues before Publish
        // returns.
        m_pStream->Publish(m_strSerial, p);
    }
    void Event(std::uint32_t nInterface, std::uint64_t nTimeNs, std::uint32_t dwEvent,
               std::string_view comment) override {
        if (m_pCapture) m_pCapture->Event(nInterface, nTimeNs, dwEvent, comment);
        I2cPacket p;
        // Tells readers that dwFlags holds event bits here, not message flags.
        p.bEvent = true;
        p.nTimeNs = nTimeNs;
        p.dwFlags = dwEvent;
        p.comment = comment;
        m_pStream->Publish(m_strSerial, p);
    }
    void Packets(const I2cPacket* pPackets, std::size_t nCount) override {
        if (m_pCapture) m_pCapture->Packets(pPackets, nCount);
        for (std::size_t i = 0; i < nCount; ++i) m_pStream->Publish(m_strSerial, pPackets[i]);
    }
    // Only the capture is told, as the stream goes by serial and keeps nothing for each interface.
    void RemoveInterface(std::uint32_t nInterface) override {
        if (m_pCapture) m_pCapture->RemoveInterface(nInterface);
    }

private:
    const std::shared_ptr<BusStream> m_pStream;
    const std::string m_strSerial;
    const std::shared_ptr<PacketSink> m_pCapture;
};

}  // namespace

std::shared_ptr<PacketSink> BusStream::BoardSink(std::shared_ptr<BusStream> pStream,
                                                 std::string strSerial,
                                                 std::shared_ptr<PacketSink> pCapture) {
    return std::make_shared<BoardSinkImpl>(std::move(pStream), std::move(strSerial),
                                           std::move(pCapture));
}

// Null when MAX_WATCHERS are already registered or the eventfd could not be made. From the
// push_back on, records collect even before Serve runs.
std::shared_ptr<BusStream::Watcher> BusStream::Watch(const std::string& strSerial) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_watchers.size() >= MAX_WATCHERS) return nullptr;
    auto pWatcher = std::make_shared<Watcher>(strSerial);
    if (!pWatcher->Ready()) return nullptr;
    m_watchers.push_back(pWatcher);
    m_nWatchers.store(m_watchers.size(), std::memory_order_release);
    return pWatcher;
}

void BusStream::Unwatch(const std::shared_ptr<Watcher>& pWatcher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removes only the list's reference; a caller that still holds the pointer can go on using the
    // watcher. One that isn't listed changes nothing.
    std::erase(m_watchers, pWatcher);
    m_nWatchers.store(m_watchers.size(), std::memory_order_release);
}

void BusStream::Publish(std::string_view strSerial, const I2cPacket& packet) {
    // Spares the boards the lock while nobody watches. A watcher added at this very moment may
    // miss the packet.
    if (m_nWatchers.load(std::memory_order_acquire) == 0) return;
    // Held while Push takes the watcher's own lock, so the order is stream first, then watcher.
    // Code holding a watcher's lock must not call into the stream.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& pWatcher : m_watchers)
        if (pWatcher->Wants(strSerial)) pWatcher->Push(strSerial, packet);
}

// Runs until the connection hangs up or poll or send fails. It doesn't take the watcher off the
// list; until Unwatch does, Push goes on filling its queue.
void BusStream::Serve(Watcher& watcher, int fd) {
    std::vector<std::uint8_t> records;
    // Without this the capacity would be 0 and Take could never hand over a record.
    records.reserve(64 * 1024);
    std::string text;
    std::string message;
    const auto send = [fd](const std::string& s) {
        while (true) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the process. A short send counts as failure, because going on would leave
            // a cut line in the stream.
            const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n >= 0) return static_cast<std::size_t>(n) == s.size();
            if (errno != EINTR) return false;
        }
    };
    while (true) {
        std::uint64_t nDropped = 0;
        if (!watcher.Take(&records, &nDropped)) {
            pollfd fds[2] = {{fd, POLLRDHUP, 0}, {watcher.WakeFd(), POLLIN, 0}};
            // After EINTR revents are still 0, so the code falls through to the read, which
            // returns at once on the non-blocking eventfd, and Take is tried again.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;  // hung up, shut down
            std::uint64_t n = 0;
            // Resets the eventfd's counter; left set, it would make every later poll return at
            // once.
            [[maybe_unused]] const ssize_t r = ::read(watcher.WakeFd(), &n, sizeof(n));
            continue;
        }
        message.clear();
        // Sent ahead of the records from the same Take; it tells how many were lost, not where
        // among them.
        if (nDropped) message = "dropped " + std::to_string(nDropped) + "\n";
        for (std::size_t at = 0; at < records.size();) {
            RecordHead h;
            std::memcpy(&h, records.data() + at, sizeof(h));
            text.clear();
            AppendLine(text, records.data() + at);
            at += RecordLength(h);
            // Sends what has been gathered before a line that would pass SEND_BYTES, so lines are
            // never split between two sends.
            if (message.size() + text.size() > SEND_BYTES) {
                if (!send(message)) return;
                message.clear();
            }
            message += text;
        }
        // The rest goes out now rather than waiting for a full message, so a quiet bus still shows
        // its traffic promptly.
        if (!message.empty() && !send(message)) return;
    }
}

}  // namespace usbbridge::capture
