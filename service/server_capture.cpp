// The bus capture of usbbridged --capture: a tap on each board's bus seam, one
// capture interface per board, and the service's status line.
#include "service/server.h"
#include "service/sim_board.h"

namespace usbbridge::service {

void Server::CaptureBoard(Board& board, std::uint8_t byBus) {
    if (!m_options.pCapture) return;
    SimulatedBoard* pSim = board.pBackend->Simulation();
    if (pSim == nullptr) return;
    const char* pszClock =
        m_options.bRealTimeClock
            ? "timestamps: the board's simulated clock (the frames' bus time and the real time "
              "between requests), counted from the wall-clock time the board's capture began"
            : "timestamps: the board's simulated clock (the frames' bus time only: every run "
              "the same), counted from the wall-clock time the board's capture began";
    const std::uint32_t nInterface =
        m_options.pCapture->AddInterface(board.strSerial, board.strDevices, pszClock, byBus);
    board.pTap = std::make_unique<capture::BusTap>(m_options.pCapture, nInterface);
    pSim->WithFirmware([&](ubsim_board& firmware) { board.pTap->Attach(firmware); });
}

std::string Server::ServiceStatus() const {
    std::string s = std::to_string(Boards().size()) + " board(s)";
    s += "\n" + (m_options.pCapture ? m_options.pCapture->Summary() : std::string("capture off"));
    return s;
}

}  // namespace usbbridge::service
