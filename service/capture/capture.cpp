#include "service/capture/capture.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "service/capture/fifo_wait.h"
#include "text/shown_text.h"

namespace usbbridge::capture {

namespace {

constexpr auto READER_POLL = std::chrono::milliseconds(100);
// A writer woken by a packet waits this long for more, so that a busy bus costs a
// few writes a second rather than one a packet.
constexpr auto BATCH = std::chrono::milliseconds(5);

// An overrun event with its comment, at most.
constexpr std::size_t MAX_EVENT_BLOCK = 160;
// Where an enhanced packet block holds its interface's number and the
// pseudo-header's bus byte.
constexpr std::size_t PACKET_INTERFACE_AT = 8;
// Where an enhanced packet block holds the pseudo-header's bus byte.
constexpr std::size_t PACKET_BUS_AT = 28;

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// O_NONBLOCK makes opening a FIFO that has no reader fail with ENXIO instead of waiting, and
// O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP.
int OpenNoFollow(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

const char* WhyNot(int err) {
    if (err == ELOOP)
        return "it is a symbolic link, and a capture is never written through one (name the "
               "file itself)";
    return std::strerror(err);
}

constexpr char NOT_A_FILE[] =
    "it is not a regular file or a FIFO, and a capture is written to no other kind";

}  // namespace

std::unique_ptr<Capture> Capture::Open(const std::string& strPath, std::string strApplication,
                                       std::function<void(const std::string&)> log,
                                       std::string* pError,
                                       std::chrono::milliseconds waitForReader) {
    std::unique_ptr<Capture> p(new Capture());
    p->m_strPath = strPath;
    p->m_strApplication = std::move(strApplication);
    p->m_log = std::move(log);
    const auto refuse = [&](const std::string& why) {
        if (pError) *pError = "cannot write the capture " + wire::QuotedPath(strPath) + ": " + why;
        return nullptr;
    };
    if (strPath.empty()) return refuse("no file name");
    struct stat st {};
    if (::lstat(strPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(WhyNot(ELOOP));
    int fd = -1;
    if (::lstat(strPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A FIFO that nobody reads yet is fine: the writer waits for its reader.
        fd = OpenNoFollow(strPath, O_WRONLY);
        if (fd < 0 && errno != ENXIO) return refuse(WhyNot(errno));
        if (fd < 0 && ::access(strPath.c_str(), W_OK) != 0) return refuse(WhyNot(errno));
        if (fd < 0 && waitForReader.count() > 0) {
            std::string why;
            fd = WaitForFifoReader(
                strPath, waitForReader,
                [&] { p->Report(WaitingForReader(strPath, waitForReader)); }, &why);
            if (fd < 0) return refuse(why);
        }
        p->m_bFifo = true;
    } else {
        fd = OpenNoFollow(strPath, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) return refuse(WhyNot(errno));
    }
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
            ::close(fd);
            return refuse(NOT_A_FILE);
        }
        p->m_bFifo = S_ISFIFO(st.st_mode);
        if (!p->m_bFifo) {
            // Blocking writes for a file: they hold up only the writer thread.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    p->m_fd = fd;
    p->m_counts.bReader = fd >= 0;
    p->m_ring.resize(RING_BYTES);
    p->m_staging.resize(STAGING_BYTES);
    p->m_writer = std::thread([raw = p.get()] { raw->Run(); });
    return p;
}

Capture::~Capture() { Finish(); }

void Capture::Finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The deadline is set before the flag, because WriteAll reads both without the mutex and
        // may use the deadline as soon as it sees the flag. Setting the flag under the mutex keeps
        // a writer that is about to wait from missing the wake-up.
        m_nStopDeadlineMs = NowMs() + FLUSH_MS;
        m_bStopping = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) m_writer.join();
}

std::uint32_t Capture::AddInterface(const std::string& strName, const std::string& strDescription,
                                    const std::string& strComment, std::uint8_t byBus) {
    Interface iface;
    iface.block.resize(64 + strName.size() + strDescription.size() + strComment.size());
    iface.block.resize(InterfaceBlock(iface.block.data(), iface.block.size(), strName,
                                      strDescription, strComment));
    iface.byBus = byBus & 0x7F;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint32_t nInterface = m_nNextInterface++;
    m_interfaces.emplace(nInterface, std::move(iface));
    return nInterface;
}

void Capture::RemoveInterface(std::uint32_t nInterface) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_interfaces.find(nInterface);
        if (it == m_interfaces.end()) return;
        it->second.bRemoved = true;
    }
    m_wake.notify_one();
}

void Capture::LetRemovedGo() {
    for (auto it = m_interfaces.begin(); it != m_interfaces.end();) {
        if (it->second.bRemoved && it->second.nQueuedTo <= m_nTail) {
            m_streamIds.erase(it->first);
            it = m_interfaces.erase(it);
        } else {
            ++it;
        }
    }
}

void Capture::Message(std::uint32_t nInterface, std::uint64_t nTimeNs, std::uint8_t byAddress,
                      std::uint32_t dwFlags, const std::uint8_t* pData, std::size_t nData,
                      std::string_view comment) {
    I2cPacket packet;
    packet.nInterface = nInterface;
    packet.nTimeNs = nTimeNs;
    packet.dwFlags = dwFlags;
    packet.byAddress = byAddress;
    packet.pData = pData;
    packet.nData = pData ? nData : 0;
    packet.comment = comment;
    Packets(&packet, 1);
}

void Capture::Event(std::uint32_t nInterface, std::uint64_t nTimeNs, std::uint32_t dwEvent,
                    std::string_view comment) {
    I2cPacket packet;
    packet.nInterface = nInterface;
    packet.nTimeNs = nTimeNs;
    packet.bEvent = true;
    packet.dwFlags = dwEvent;
    packet.comment = comment;
    Packets(&packet, 1);
}

void Capture::Packets(const I2cPacket* pPackets, std::size_t nCount) {
    if (nCount == 0 || nCount > MAX_BATCH) return;
    // Built before the lock is taken; the interface's bus number is filled in under it.
    std::uint8_t blocks[MAX_BATCH][MAX_PACKET_BLOCK];
    std::size_t lengths[MAX_BATCH];
    std::size_t nTotal = 0;
    for (std::size_t i = 0; i < nCount; ++i) {
        lengths[i] = PacketBlock(blocks[i], sizeof blocks[i], pPackets[i]);
        nTotal += lengths[i];
    }
    const std::uint32_t nInterface = pPackets[0].nInterface;
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto it = m_interfaces.find(nInterface);
    if (it == m_interfaces.end() || it->second.bRemoved) return;
    Interface& iface = it->second;
    m_counts.nPackets += nCount;
    if (m_bStopping || m_bBroken ||
        nTotal + (iface.nPendingDrops ? MAX_EVENT_BLOCK : 0) > RING_BYTES - Used()) {
        iface.nPendingDrops += nCount;
        m_counts.nDropped += nCount;
        return;
    }
    const std::size_t nBefore = Used();
    if (iface.nPendingDrops > 0) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "%llu packet(s) lost here: the capture's reader did not keep up",
                      static_cast<unsigned long long>(iface.nPendingDrops));
        I2cPacket overrun;
        overrun.nInterface = nInterface;
        overrun.nTimeNs = pPackets[0].nTimeNs;
        overrun.byBus = iface.byBus;
        overrun.bEvent = true;
        overrun.dwFlags = EVENT_OVERRUN;
        overrun.comment = text;
        std::uint8_t event[MAX_EVENT_BLOCK];
        Append(event, PacketBlock(event, sizeof event, overrun));
        iface.nPendingDrops = 0;
    }
    for (std::size_t i = 0; i < nCount; ++i) {
        std::uint8_t& bus = blocks[i][PACKET_BUS_AT];
        bus = static_cast<std::uint8_t>((bus & 0x80) | iface.byBus);
        Append(blocks[i], lengths[i]);
    }
    iface.nQueuedTo = m_nHead;
    const bool bWake = m_bIdle || (nBefore < RING_BYTES / 2 && Used() >= RING_BYTES / 2);
    m_bIdle = false;
    lock.unlock();
    if (bWake) m_wake.notify_one();
}

// m_nHead only grows; the index alone is taken modulo RING_BYTES. With 10 bytes left before the
// end, a block of 30 is split into 10 there and 20 at the start. Call with m_mutex held.
bool Capture::Append(const std::uint8_t* p, std::size_t n) {
    if (n == 0 || n > RING_BYTES - Used()) return false;
    const std::size_t at = m_nHead % RING_BYTES;
    const std::size_t first = n < RING_BYTES - at ? n : RING_BYTES - at;
    std::memcpy(m_ring.data() + at, p, first);
    std::memcpy(m_ring.data(), p + first, n - first);
    m_nHead += n;
    return true;
}

void Capture::Peek(std::size_t nAt, std::uint8_t* pOut, std::size_t n) const {
    const std::size_t at = nAt % RING_BYTES;
    const std::size_t first = n < RING_BYTES - at ? n : RING_BYTES - at;
    std::memcpy(pOut, m_ring.data() + at, first);
    std::memcpy(pOut + first, m_ring.data(), n - first);
}

Capture::Counts Capture::GetCounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Counts counts = m_counts;
    counts.nInterfaces = m_interfaces.size();
    return counts;
}

std::string Capture::Summary() const {
    const Counts c = GetCounts();
    std::string s = "capture " + wire::ShownPath(m_strPath) + ": " + std::to_string(c.nWritten) +
                    " packet(s) written, " + std::to_string(c.nDropped) + " dropped";
    if (m_bFifo) s += c.bReader ? " (FIFO, reader connected)" : " (FIFO, no reader)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_strFailure.empty()) s += "; " + m_strFailure;
    return s;
}

void Capture::Report(const std::string& strText) {
    if (m_log) m_log("capture " + wire::ShownPath(m_strPath) + ": " + strText);
}

// A zero timeout makes this a look, not a wait. The write end of a FIFO shows POLLERR once no
// reader is left.
bool Capture::ReaderGone() const {
    pollfd pfd{m_fd, POLLOUT, 0};
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP)) != 0;
}

// Without O_CREAT, a FIFO that was deleted is not replaced by a regular file. -1 also means that
// there is no reader yet, and Run tries again.
int Capture::OpenReader() {
    const int fd = OpenNoFollow(m_strPath, O_WRONLY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes p whole. A FIFO that takes nothing is waited for in steps, until the
// service stops and FLUSH_MS have passed; false on a failure (errno set). *pnDone:
// the bytes written, on a failure too.
bool Capture::WriteAll(const std::uint8_t* p, std::size_t n, std::size_t* pnDone) {
    *pnDone = 0;
    while (n > 0) {
        const ssize_t k = ::write(m_fd, p, n);
        if (k > 0) {
            p += k;
            n -= static_cast<std::size_t>(k);
            *pnDone += static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) {
            if (m_bGivingUp.load(std::memory_order_relaxed) ||
                (m_bStopping && NowMs() >= m_nStopDeadlineMs)) {
                m_bGivingUp = true;
                errno = ETIMEDOUT;
                return false;
            }
            pollfd pfd{m_fd, POLLOUT, 0};
            ::poll(&pfd, 1, 50);
            continue;
        }
        if (k == 0) errno = EIO;
        return false;
    }
    return true;
}

std::size_t Capture::BlockLength(std::size_t nAt) const {
    std::uint8_t head[8];
    Peek(nAt, head, sizeof head);
    return Le32(head + 4);
}

// Writes one block built elsewhere (the section header, an interface) whole.
bool Capture::WriteBlock(const std::uint8_t* p, std::size_t n) {
    std::size_t nDone = 0;
    const bool bOk = WriteAll(p, n, &nDone);
    if (bOk) m_nWholeBytes += n;
    m_bCut = !bOk && nDone > 0;
    return bOk;
}

// Writes the section header and the interfaces this stream has not had yet, then the
// queued blocks from nFrom to nTo, each with its interface's number in this stream,
// in writes of whole blocks: to a FIFO at most PIPE_BUF bytes each, which the kernel
// takes whole or not at all, so that a reader never gets part of a block.
// *pnBlocks: the queued blocks written whole, on a failure too. False on a failure
// (errno set).
bool Capture::WriteBatch(std::size_t nFrom, std::size_t nTo, std::uint64_t* pnBlocks) {
    *pnBlocks = 0;
    if (m_nSectionWritten == 0) {
        std::uint8_t header[512];
        const std::size_t k = SectionHeaderBlock(header, sizeof header, m_strApplication);
        if (!WriteBlock(header, k)) return false;
        m_nSectionWritten = 1;
    }
    // Every interface held: those of the boards there, and of removed ones whose
    // packets are still queued.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> fresh;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [nInterface, iface] : m_interfaces)
            if (m_streamIds.count(nInterface) == 0) fresh.emplace_back(nInterface, iface.block);
    }
    for (const auto& [nInterface, block] : fresh) {
        if (!WriteBlock(block.data(), block.size())) return false;
        m_streamIds[nInterface] = m_nNextStreamId++;
    }
    const std::size_t nGroup = m_bFifo ? PIPE_BUF : m_staging.size();
    for (std::size_t at = nFrom; at < nTo;) {
        std::size_t end = at;
        std::uint64_t nIn = 0;
        while (end < nTo) {
            const std::size_t n = BlockLength(end);
            if (end > at && end + n - at > nGroup) break;
            end += n;
            ++nIn;
        }
        Peek(at, m_staging.data(), end - at);
        for (std::size_t b = 0; b < end - at; b += Le32(m_staging.data() + b + 4)) {
            std::uint8_t* pId = m_staging.data() + b + PACKET_INTERFACE_AT;
            const auto id = m_streamIds.find(Le32(pId));
            if (id == m_streamIds.end()) continue;  // cannot be: its interface is held
            for (int k = 0; k < 4; ++k) pId[k] = static_cast<std::uint8_t>(id->second >> (8 * k));
        }
        std::size_t nDone = 0;
        if (WriteAll(m_staging.data(), end - at, &nDone)) {
            *pnBlocks += nIn;
            m_nWholeBytes += end - at;
            at = end;
            continue;
        }
        const int err = errno;
        std::size_t nWhole = 0;
        for (std::size_t n; nWhole < nDone && nWhole + (n = BlockLength(at + nWhole)) <= nDone;) {
            nWhole += n;
            ++*pnBlocks;
        }
        m_nWholeBytes += nWhole;
        m_bCut = nWhole < nDone;
        errno = err;
        return false;
    }
    return true;
}

void Capture::Run() {
    // A FIFO whose reader went away answers EPIPE, and must not raise SIGPIPE in a
    // host that does not ignore it (the tool, a Python program).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const timespec zero{0, 0};

    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        LetRemovedGo();
        if (m_fd < 0) {
            // Stopping, a FIFO's reader that has not come yet is given FLUSH_MS to come
            // for what is queued.
            if (m_bBroken) break;
            if (m_bStopping && (Used() == 0 || NowMs() >= m_nStopDeadlineMs)) break;
            lock.unlock();
            const int fd = OpenReader();
            lock.lock();
            if (fd < 0) {
                if (m_bStopping)
                    m_wake.wait_for(lock, READER_POLL);
                else
                    m_wake.wait_for(lock, READER_POLL, [&] { return m_bStopping.load(); });
                continue;
            }
            m_fd = fd;
            m_counts.bReader = true;
            m_nSectionWritten = 0;
            m_streamIds.clear();
            m_nNextStreamId = 0;
            m_nWholeBytes = 0;
        }
        if (Used() == 0) {
            if (m_bStopping) break;
            m_bIdle = true;
            const auto ready = [&] { return m_bStopping || Used() > 0; };
            if (!m_bFifo) {
                m_wake.wait(lock, ready);
            } else {
                // A reader that leaves while the bus is quiet is noticed all the same,
                // so that the next one does not join the stream in its middle.
                while (!ready() && !ReaderGone()) m_wake.wait_for(lock, READER_POLL, ready);
            }
            m_bIdle = false;
            if (!ready()) {
                ::close(m_fd);
                m_fd = -1;
                m_counts.bReader = false;
                lock.unlock();
                Report("the reader went away; waiting for another");
                lock.lock();
                continue;
            }
            if (!m_bStopping)
                m_wake.wait_for(lock, BATCH,
                                [&] { return m_bStopping || Used() >= RING_BYTES / 2; });
            continue;
        }
        // Producers only append behind m_nHead and never pass m_nTail, so the queued
        // bytes stay as they are while the writer writes them from the ring itself.
        const std::size_t nFrom = m_nTail, nTo = m_nHead;
        lock.unlock();
        std::uint64_t nBlocks = 0;
        for (std::size_t at = nFrom; at < nTo; ++nBlocks) at += BlockLength(at);
        std::uint64_t nWritten = 0;
        const bool bOk = WriteBatch(nFrom, nTo, &nWritten);
        const int err = errno;
        if (!bOk && err == EPIPE) sigtimedwait(&pipe, nullptr, &zero);
        lock.lock();
        m_nTail = nTo;
        // What reached the file or the reader whole counts as written, the rest lost.
        m_counts.nWritten += nWritten;
        m_counts.nDropped += nBlocks - nWritten;
        if (bOk) continue;
        if (m_bFifo && err == EPIPE) {
            ::close(m_fd);
            m_fd = -1;
            m_counts.bReader = false;
            lock.unlock();
            Report(
                "the reader went away; waiting for another (packets are dropped and counted "
                "meanwhile)");
            lock.lock();
        } else if (err != ETIMEDOUT) {
            m_bBroken = true;
            // A file cut in a block's middle is cut back to its last whole block, so
            // that a reader reads it to its end without a fault.
            const bool bWhole =
                !m_bCut || (!m_bFifo && ::ftruncate(m_fd, static_cast<off_t>(m_nWholeBytes)) == 0);
            m_strFailure =
                std::string("writing failed (") + std::strerror(err) +
                "): " + (m_bFifo ? "the stream" : "the file") +
                (bWhole ? " ends with its last whole packet" : " ends in the middle of a packet") +
                ", and no more packets are written";
            ::close(m_fd);
            m_fd = -1;
            const std::string strFailure = m_strFailure;
            lock.unlock();
            Report(strFailure);
            lock.lock();
        }
    }
    // What no reader took is lost.
    while (Used() > 0) {
        std::uint8_t head[8];
        Peek(m_nTail, head, sizeof head);
        m_nTail += Le32(head + 4);
        ++m_counts.nDropped;
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

}  // namespace usbbridge::capture
