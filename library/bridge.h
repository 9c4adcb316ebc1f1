// CUSBBridge: the one bridge object that holds all the library's state, and whose
// methods stand behind the twenty exports. Its methods are defined in the folder of
// their subsystem: device/ (discovery, raw transfers, driver requests), protocol/
// (register commands, ISP line, settings) and log/ (the transaction log).
#ifndef USBBRIDGE_LIBRARY_BRIDGE_H
#define USBBRIDGE_LIBRARY_BRIDGE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "device/contract.h"
#include "device/platform.h"
#include "library/lock.h"
#include "wire/frames.h"

namespace usbbridge {

struct RegisterCommand;
struct RegisterAddress;

class CUSBBridge {
public:
    explicit CUSBBridge(IPlatform& platform);
    ~CUSBBridge();
    CUSBBridge(const CUSBBridge&) = delete;
    CUSBBridge& operator=(const CUSBBridge&) = delete;

    // The host's call that may reach the driver begins (IPlatform::BeginCall).
    void BeginCall() { m_Platform.BeginCall(); }

    // Discovery and the device table (device/discovery.cpp).
    std::int32_t Initialize();
    std::int32_t ReleaseDevice(std::int32_t nIndex);
    std::int32_t GetInstanceCount();
    std::int32_t GetDeviceHandle(std::int32_t nIndex);

    // Raw transfers (device/raw.cpp).
    std::int32_t SendData(const std::uint8_t* pBuffer, std::int32_t nLength, std::int32_t nIndex);
    std::int32_t ReceiveData(std::uint8_t* pBuffer, std::int32_t nLength, std::int32_t nIndex);
    std::int32_t QueryIRPStatus(std::int32_t nIndex);

    // Driver control requests (device/control.cpp).
    std::int32_t ResetUSBFirmware(std::int32_t nIndex);
    std::int32_t GetIRPStatus(std::int32_t nReserved);
    std::int32_t ClearBuffer(std::int32_t nReserved, std::int32_t nIndex);
    std::int32_t QueryFirmwareState(std::int32_t nIndex);
    std::int32_t SetDriverOption(std::int32_t nOption);

    // Register reads (protocol/register_read.cpp).
    std::int32_t DebugRead(std::uint8_t bySlave, std::uint8_t bySubAddr, std::uint8_t* pBuffer,
                           std::uint16_t wLength, std::uint16_t wAux, std::uint8_t byExtra,
                           std::int32_t nIndex);
    std::int32_t DebugReadSuccessiveAddr(std::uint8_t bySlave, std::uint8_t bySubAddrHi,
                                         std::uint8_t bySubAddrLo, std::uint8_t* pBuffer,
                                         std::uint16_t wLength, std::uint8_t byAux,
                                         std::uint8_t byExtra, std::int32_t nIndex);
    std::int32_t DebugReadWordSubAddr(std::uint8_t bySlave, std::uint8_t bySubAddrHi,
                                      std::uint8_t bySubAddrLo, std::uint8_t* pBuffer,
                                      std::uint16_t wLength, std::uint16_t wAux,
                                      std::uint8_t byExtra, std::int32_t nIndex);

    // Register writes and the ISP line (protocol/register_write.cpp).
    std::int32_t DebugWrite(std::uint8_t bySlave, std::uint8_t bySubAddr, const std::uint8_t* pData,
                            std::uint16_t wLength, std::uint16_t wAux, std::uint8_t byExtra,
                            std::int32_t nIndex);
    std::int32_t DebugWriteWordSubAddr(std::uint8_t bySlave, std::uint8_t bySubAddrHi,
                                       std::uint8_t bySubAddrLo, const std::uint8_t* pData,
                                       std::uint16_t wLength, std::uint16_t wAux,
                                       std::uint8_t byExtra, std::int32_t nIndex);
    std::int32_t ISPWriteLine(std::uint8_t bySlave, std::uint8_t bySubAddr, std::uint16_t wAux,
                              const std::uint8_t* pLine, std::int32_t nIndex);

    // Board settings (protocol/settings.cpp).
    std::int32_t SetUSBDelay(std::uint8_t byDelay, std::int32_t nIndex);
    std::int32_t SetUSBPolling(std::uint8_t byPolling, std::int32_t nIndex);
    std::int32_t SetUSBSpeedMode(std::uint8_t bySpeedMode, std::int32_t nIndex);
    std::int32_t SetEnumDevice(std::int32_t nIndex);
    std::int32_t SetPollingTime(std::uint8_t bySetting);

    // Transaction log (log/transaction_log.cpp).
    std::int32_t SetLog(std::uint8_t byEnable, const char* pszFileName);
    void LogTransfer(std::uint32_t nElapsedMs, std::int32_t nDirection, const std::uint8_t* pBuffer,
                     std::int32_t nLength);

    // Sizes of the two shared transfer buffers.
    static constexpr int REPLY_BUFFER_SIZE = USBBRIDGE_REPLY_MAX;
    static constexpr int COMMAND_BUFFER_SIZE = USBBRIDGE_FRAME_MAX;

    // Fields, public so that tests can observe and prepare every state the library
    // can be in. Nothing outside the bridge's own methods writes them.
    std::atomic<std::int32_t> m_bHalted;
    std::atomic<std::int32_t> m_bCancelRequest;
    BridgeHandle m_hDevice[MAX_BRIDGES];
    std::uint8_t m_ReplyBuffer[REPLY_BUFFER_SIZE];
    std::uint8_t m_CommandBuffer[COMMAND_BUFFER_SIZE];
    std::int32_t m_nIRPStatus;
    std::uint8_t m_byLastError;
    std::int32_t m_nLogIndex;
    std::atomic<std::int32_t> m_bLogEnabled;
    std::string m_strLogFile;
    std::atomic<std::int32_t> m_bBusy;
    std::int32_t m_nRetryCount;
    std::uint8_t m_byPollingMode;

private:
    // The chunked transfer procedure that the five register commands share.
    std::int32_t TransferChunked(const RegisterCommand& command, const RegisterAddress& address,
                                 std::uint8_t* pReadBuffer, const std::uint8_t* pWriteData,
                                 std::uint16_t wLength, std::int32_t nIndex);
    // Sends one settings frame of nLength bytes from m_CommandBuffer; 1 when whole.
    std::int32_t SendSettingsFrame(std::int32_t nLength, std::int32_t nIndex);
    // Sends or receives one raw block: the shared body of SendData and ReceiveData.
    std::int32_t Transfer(bool bSend, std::uint8_t* pBuffer, std::int32_t nLength,
                          std::int32_t nIndex);
    bool IsOpenSlot(std::int32_t nIndex) const;

    IPlatform& m_Platform;
    // Guards m_strLogFile between SetLog and a record being written on another thread.
    CLock m_LogFileLock;
    // A stream log (a FIFO) has had its header since SetLog; guarded by m_LogFileLock.
    bool m_bLogHeaderSent = false;
    // A write failed inside the last record and its mark is still to be written: the
    // next record begins with it (wire/log_cut_mark.h); guarded by m_LogFileLock.
    bool m_bLogRecordCut = false;
    void MarkCutRecord(LogFileHandle hFile, std::uint64_t nRecordStart, bool bStream);
};

}  // namespace usbbridge

#endif
