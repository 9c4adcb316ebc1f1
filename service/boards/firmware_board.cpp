/*
 * Passes each session call to the one firmware board under m_mutex, so calls from several threads
 * run one at a time. Write, Read and Control first ask BeforeRequest, through which a derived
 * board can refuse. The hooks run with the lock held, and the mutex is not recursive: a hook must
 * not call these methods or WithFirmware.
 */
#include "service/boards/firmware_board.h"

namespace usbbridge::service {

bool FirmwareBoard::OpenSession(std::uint32_t* pSession) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ubsim_open_session(&m_board, pSession) != 0;
}

void FirmwareBoard::CloseSession(std::uint32_t session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ubsim_close_session(&m_board, session);
}

// The answer can be outdated once the lock is released, so only OpenSession's result tells whether
// a session was obtained.
bool FirmwareBoard::HasFreeSession() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const ubsim_session& s : m_board.sessions)
        if (!s.open) return true;
    return false;
}

bool FirmwareBoard::Write(std::uint32_t session, const std::uint8_t* pData, std::uint32_t nLength,
                          std::uint32_t* pnTaken) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pnTaken = 0;
    if (!BeforeRequest(Request::Write)) return false;
    const bool bOk = ubsim_write(&m_board, session, pData, nLength, pnTaken) != 0;
    // Runs even when ubsim_write failed, before the lock is released; I2cBoard notices a vanished
    // adapter here.
    AfterWrite();
    return bOk;
}

bool FirmwareBoard::Read(std::uint32_t session, std::uint8_t* pData, std::uint32_t nMax,
                         std::uint32_t* pnRead) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pnRead = 0;
    if (!BeforeRequest(Request::Read)) return false;
    return ubsim_read(&m_board, session, pData, nMax, pnRead) != 0;
}

bool FirmwareBoard::Control(std::uint32_t session, std::uint32_t dwCode, const std::uint8_t* pIn,
                            std::uint32_t nIn, std::uint8_t* pOut, std::uint32_t nOut,
                            std::uint32_t* pnReturned) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pnReturned = 0;
    if (!BeforeRequest(Request::Control)) return false;
    return ubsim_control(&m_board, session, dwCode, pIn, nIn, pOut, nOut, pnReturned) != 0;
}

}  // namespace usbbridge::service
