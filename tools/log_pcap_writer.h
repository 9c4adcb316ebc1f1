// The records of a transaction log as the pcapng I2C capture that usbbridged
// --capture writes (docs/capture.md): no file of its own, so that the tool and a fuzz
// target feed it alike.
#ifndef USBBRIDGE_TOOLS_LOG_PCAP_WRITER_H
#define USBBRIDGE_TOOLS_LOG_PCAP_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/log_reader.h"

namespace usbbridge::tool {

class LogPcapWriter {
public:
    // The section header and the one interface, named after the log.
    bool Begin(std::FILE* pOut, const std::string& logPath);
    // Records are held back until the next ones show whether they were sent again.
    void Add(const logread::LogRecord& record);
    void End();

    bool Ok() const { return m_bOk; }
    std::size_t Packets() const { return m_nPackets; }
    std::size_t Records() const { return m_nRecords; }
    std::size_t Skipped() const { return m_nSkipped; }

private:
    bool Put(const std::uint8_t* p, std::size_t n);
    void Message(const logread::LogRecord& r, std::uint32_t dwFlags, const std::uint8_t* pData,
                 std::size_t nData, const std::string& comment);
    void EmitJudged();
    void Emit(const logread::LogRecord& r, bool bResent);

    std::FILE* m_pOut = nullptr;
    bool m_bOk = true;
    logread::ResendJudge m_judge;
    std::vector<logread::JudgedRecord> m_judged;
    bool m_bOpen = false;  // the last frame was a full chunk: the next of its header goes on
    logread::LogRecord m_last;
    std::uint64_t m_nTimeNs = 0;
    std::size_t m_nPackets = 0;
    std::size_t m_nRecords = 0;
    std::size_t m_nSkipped = 0;
};

}  // namespace usbbridge::tool

#endif
