#include "service/boards/i2c/i2c_board.h"

#include "text/shown_text.h"

namespace usbbridge::service::i2c {

namespace {

// While the adapter is away, a request looks for it again at most this often.
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(100);

}  // namespace

std::unique_ptr<I2cBoard> I2cBoard::Open(const std::string& strSelector, const AdapterInfo& info,
                                         std::shared_ptr<Claims> pClaims,
                                         const std::string& strOwner, std::string* pError) {
    std::unique_ptr<I2cBoard> pBoard(new I2cBoard());
    std::string holder;
    if (!pClaims->Claim("selector " + strSelector, strOwner, &holder)) {
        *pError = "i2c:" + wire::ShownPath(strSelector) + " is served already, by board " + holder;
        return nullptr;
    }
    pBoard->m_pClaims = pClaims;
    pBoard->m_strOwner = strOwner;
    pBoard->m_adapter.SetClaims(std::move(pClaims), strOwner);
    pBoard->m_strSelector = strSelector;
    if (info.strNode.empty()) {
        pBoard->m_bAway = true;  // BeforeRequest looks for it at once
    } else {
        if (!pBoard->m_adapter.Open(info, pError)) return nullptr;
        pBoard->m_info = info;
        pBoard->m_nClockHz = AdapterClockHz(info.strNode);
    }
    ubsim_init(&pBoard->m_board, nullptr, 0, nullptr, 0);
    ubsim_set_bus(&pBoard->m_board, Adapter::BusOps(), &pBoard->m_adapter);
    return pBoard;
}

I2cBoard::~I2cBoard() {
    m_adapter.Close();
    if (m_pClaims) m_pClaims->Release("selector " + m_strSelector, m_strOwner);
}

// The selector and node come from a command line or an administrative command, the
// name from sysfs (a driver may build it from what the device reports): all shown as
// file names are, so that no byte of them acts on the terminal of whoever lists the
// boards, and the description stays one line.
std::string I2cBoard::Describe() const {
    std::lock_guard<std::mutex> lock(m_infoMutex);
    std::string s = "i2c:" + wire::ShownPath(m_strSelector);
    if (!m_info.strNode.empty()) s += " node=" + wire::ShownPath(m_info.strNode);
    if (m_nClockHz != 0) s += " bus_khz=" + std::to_string(m_nClockHz / 1000);
    if (const std::uint32_t asked = m_nAskedKhz) s += " asked_khz=" + std::to_string(asked);
    if (m_bAway) s += " away";
    if (!m_info.strName.empty()) s += " name=" + wire::ShownPath(m_info.strName);
    return s;
}

void I2cBoard::SetLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log = std::move(log);
}

// Records the bus clock the frames ask for (the adapter keeps the clock the system
// gave it, and a frame never fails for it), and notices an adapter that went away.
void I2cBoard::AfterWrite() {
    if (m_board.stats.register_frames > 0 && m_board.bus_khz != m_nAskedKhz) {
        m_nAskedKhz = m_board.bus_khz;
        if (m_log) {
            std::string text = "frames ask for a bus clock of " + std::to_string(m_nAskedKhz) +
                               " kHz; the adapter runs at the clock the system gave it";
            if (m_nClockHz != 0) text += " (" + std::to_string(m_nClockHz / 1000) + " kHz)";
            m_log(text);
        }
    }
    if (!m_adapter.Gone()) return;
    m_adapter.Close();
    m_bAway = true;
    m_lastLook = std::chrono::steady_clock::now();
    if (m_log)
        m_log("adapter " + wire::ShownPath(m_info.strNode) +
              " is gone; waiting for it to come back");
}

// A board whose adapter is away fails every frame; now and then a frame looks whether
// an adapter of the same node or name is back, and the board serves again when one
// is. Reads and control requests need no bus and are answered while it is away: the
// reply of the frame that found the adapter gone (status 13) reaches its caller, and
// no session's replies fall out of step with its requests.
bool I2cBoard::BeforeRequest(Request request) {
    if (m_adapter.IsOpen() || request != Request::Write) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastLook < LOOK_AGAIN) return false;
    m_lastLook = now;
    AdapterInfo info;
    std::string strError;
    if (!FindAdapter(m_strSelector, &info, &strError)) return false;
    if (m_strSelector[0] == '/' && info.strName != m_info.strName) return false;
    if (!m_adapter.Open(info, &strError)) return false;
    {
        std::lock_guard<std::mutex> infoLock(m_infoMutex);
        m_info = info;
        m_nClockHz = AdapterClockHz(info.strNode);
    }
    m_bAway = false;
    // A new adapter: no reply or transaction of the old one is left over.
    ubsim_bus_replaced(&m_board);
    if (m_log) m_log("adapter back at " + wire::ShownPath(info.strNode) + "; serving again");
    return true;
}

}  // namespace usbbridge::service::i2c
