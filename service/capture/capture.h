// A live pcapng capture of the boards' buses (pcapng.h has the format), written to a
// file or a FIFO without ever holding up the service.
//
// Message and Event build the packet block on the stack and copy it into a ring of
// fixed size: no heap, no system call, no wait but for the ring's lock. One writer
// thread of its own drains the ring to the descriptor. When the ring is full (the
// reader is slow, stopped reading, or has not come yet) the packet is dropped and
// counted, and the interface's next packet is preceded by an overrun event that says
// how many were lost.
//
// A FIFO is opened without blocking: a FIFO with no reader yet is accepted, and the
// writer looks for a reader every 100 ms; packets wait in the ring meanwhile. When a
// reader goes away the writer waits for the next one, and starts each reader's stream
// with the section header and the interfaces held (numbered afresh), so that
// `wireshark -k -i FIFO` may be started, stopped and started again while the service
// runs. A program that runs
// once and exits (the tool) asks Open to wait for the FIFO's first reader instead, so
// that a reader that starts late still gets every packet. A regular file is created
// or truncated at start.
#ifndef USBBRIDGE_SERVICE_CAPTURE_CAPTURE_H
#define USBBRIDGE_SERVICE_CAPTURE_CAPTURE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/capture/packet_sink.h"
#include "service/capture/pcapng.h"

namespace usbbridge::capture {

class Capture final : public PacketSink {
public:
    static constexpr std::size_t RING_BYTES = 1u << 20;
    static constexpr int FLUSH_MS = 1000;  // what stopping waits for a slow reader at most

    // Opens path for the capture: a regular file (created, or truncated), or a FIFO.
    // Refused, with the reason in *pError: a symbolic link (never followed, as the
    // log file's name), anything else that is not a regular file or a FIFO, a path
    // that cannot be written. log gets the writer's messages (a reader gone, a write
    // failed); it must not wait. With waitForReader a FIFO that no reader has open yet
    // is waited for that long (saying so through log), and refused when none came.
    static std::unique_ptr<Capture> Open(const std::string& strPath, std::string strApplication,
                                         std::function<void(const std::string&)> log,
                                         std::string* pError,
                                         std::chrono::milliseconds waitForReader = {});
    // Writes what is queued (waiting FLUSH_MS at most for a FIFO's reader), then
    // stops: later packets are dropped and counted. The destructor finishes too.
    void Finish();
    ~Capture() override;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // A new interface (one per board); its number for Message and Event. byBus is the
    // number in each packet's pseudo-header (Wireshark shows it as I2C-N).
    std::uint32_t AddInterface(const std::string& strName, const std::string& strDescription,
                               const std::string& strComment, std::uint8_t byBus);
    // The interface's board is gone: later packets of it are ignored, and the capture
    // lets the interface go once its last queued packet is written (or dropped), so
    // that boards that come and go cost nothing lasting and a reader that comes later
    // is given only the interfaces of the boards there.
    void RemoveInterface(std::uint32_t nInterface) override;

    // One I2C message: its address byte and data (cut to MAX_MESSAGE_DATA), flags
    // (FLAG_READ and the outcome flags), an optional comment. Never blocks the caller.
    void Message(std::uint32_t nInterface, std::uint64_t nTimeNs, std::uint8_t byAddress,
                 std::uint32_t dwFlags, const std::uint8_t* pData, std::size_t nData,
                 std::string_view comment = {}) override;
    // A bus event (EVENT_ATTACHED, EVENT_DETACHED) with an optional comment.
    void Event(std::uint32_t nInterface, std::uint64_t nTimeNs, std::uint32_t dwEvent,
               std::string_view comment = {}) override;

    // Up to MAX_BATCH packets of one interface (packets[0]'s) at once, all or none
    // (a register read's two messages): one copy into the queue.
    void Packets(const I2cPacket* pPackets, std::size_t nCount) override;

    struct Counts {
        std::uint64_t nPackets = 0;   // handed to the capture
        std::uint64_t nWritten = 0;   // written whole to the file or a reader
        std::uint64_t nDropped = 0;   // lost: ring full, no reader, a write failed
        bool bReader = false;         // a FIFO's reader is there (a file: always)
        std::size_t nInterfaces = 0;  // held: not removed, or with packets queued
    };
    Counts GetCounts() const;
    const std::string& Path() const { return m_strPath; }
    // "capture FILE: N packets written, M dropped", for the service's status and exit,
    // and why writing stopped when a write failed for good.
    std::string Summary() const;

private:
    struct Interface {
        std::vector<std::uint8_t> block;  // its interface description
        std::uint8_t byBus = 0;
        std::uint64_t nPendingDrops = 0;  // dropped since its last packet went in
        bool bRemoved = false;
        std::size_t nQueuedTo = 0;  // m_nHead after its last packet went in
    };

    Capture() = default;
    bool Append(const std::uint8_t* p, std::size_t n);  // m_mutex held
    std::size_t Used() const { return m_nHead - m_nTail; }
    void Peek(std::size_t nAt, std::uint8_t* pOut, std::size_t n) const;
    void Run();
    int OpenReader();
    bool ReaderGone() const;                         // the FIFO has no reader any more
    std::size_t BlockLength(std::size_t nAt) const;  // of the queued block at nAt
    bool WriteBatch(std::size_t nFrom, std::size_t nTo, std::uint64_t* pnBlocks);
    bool WriteBlock(const std::uint8_t* p, std::size_t n);
    bool WriteAll(const std::uint8_t* p, std::size_t n, std::size_t* pnDone);
    void Report(const std::string& strText);
    void LetRemovedGo();  // the writer's, m_mutex held

    std::string m_strPath;
    std::string m_strApplication;
    std::function<void(const std::string&)> m_log;
    bool m_bFifo = false;

    alignas(64) mutable std::mutex m_mutex;
    alignas(64) std::condition_variable m_wake;
    std::vector<std::uint8_t> m_ring;
    std::size_t m_nHead = 0;  // bytes ever queued (the ring index is modulo its size)
    std::size_t m_nTail = 0;  // bytes ever taken by the writer
    std::map<std::uint32_t, Interface> m_interfaces;  // by their numbers, as added
    std::uint32_t m_nNextInterface = 0;
    Counts m_counts;
    bool m_bIdle = false;  // the writer waits for packets
    // Set under m_mutex, read by the writer without it while a reader is slow.
    std::atomic<bool> m_bStopping{false};
    std::atomic<std::uint64_t> m_nStopDeadlineMs{0};
    std::atomic<bool> m_bGivingUp{false};
    bool m_bBroken = false;  // a write failed for good: every packet is dropped

    std::string m_strFailure;  // m_mutex: why writing stopped for good, for Summary

    int m_fd = -1;              // the writer's; -1 while a FIFO has no reader
    int m_nSectionWritten = 0;  // the writer's: this stream has its section header
    // The writer's: the interfaces this stream has had, and their numbers in it (a
    // stream numbers its interfaces from 0, in the order it describes them).
    std::map<std::uint32_t, std::uint32_t> m_streamIds;
    std::uint32_t m_nNextStreamId = 0;
    // The writer's: the blocks are copied here from the ring and written in whole ones.
    static constexpr std::size_t STAGING_BYTES = 64 * 1024;
    std::vector<std::uint8_t> m_staging;
    std::uint64_t m_nWholeBytes = 0;  // the writer's: this stream's bytes up to a whole block
    bool m_bCut = false;              // the writer's: the last failed write cut a block
    std::thread m_writer;
};

}  // namespace usbbridge::capture

#endif
