// The bus capture of usbbridged --capture: a tap on the bus seam of each board that
// runs the firmware (simulated and I2C boards alike), one capture interface per board,
// and the service's status line.
#include "service/boards/firmware_board.h"
#include "service/server.h"

namespace usbbridge::service {

void Server::CaptureBoard(Board& board, std::uint8_t byBus) {
    FirmwareBoard* pFirmware = board.pBackend->Firmware();
    if (pFirmware == nullptr) return;
    // Every board's bus is tapped for the bus stream; the capture's interface is
    // there with --capture only.
    std::uint32_t nInterface = 0;
    if (m_options.pCapture) {
        const char* pszClock =
            board.pBackend->Simulation() == nullptr
                ? "timestamps: the service's clock (real time), counted from the wall-clock time "
                  "the board's capture began"
            : m_options.bRealTimeClock
                ? "timestamps: the board's simulated clock (the frames' bus time and the real time "
                  "between requests), counted from the wall-clock time the board's capture began"
                : "timestamps: the board's simulated clock (the frames' bus time only: every run "
                  "the same), counted from the wall-clock time the board's capture began";
        // Named by its serial; described by what it carries (for an I2C board, its adapter).
        nInterface =
            m_options.pCapture->AddInterface(board.strSerial, board.strDevices, pszClock, byBus);
    }
    board.pTap = std::make_unique<capture::BusTap>(
        capture::BusStream::BoardSink(m_pBusStream, board.strSerial, m_options.pCapture),
        nInterface);
    pFirmware->WithFirmware([&](ubsim_board& firmware) { board.pTap->Attach(firmware); });
}

void Server::CaptureRemoved(Board& board) {
    if (!board.pTap) return;
    board.pBackend->Firmware()->WithFirmware([&](ubsim_board&) { board.pTap->Removed(); });
}

std::string Server::ServiceStatus() const {
    std::string s = std::to_string(Boards().size()) + " board(s)";
    s += "\n" + (m_options.pCapture ? m_options.pCapture->Summary() : std::string("capture off"));
    return s;
}

}  // namespace usbbridge::service
