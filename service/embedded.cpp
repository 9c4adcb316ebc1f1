#include "service/embedded.h"

#include <unistd.h>

#include <vector>

#include "service/board_config.h"
#include "service/capture/capture.h"
#include "service/capture/fifo_wait.h"
#include "service/diagnostics.h"
#include "service/server.h"
#include "usbbridge_version.h"

namespace usbbridge::service {

namespace {

class EmbeddedServer final : public EmbeddedService {
public:
    EmbeddedServer(std::unique_ptr<Diagnostics> pDiagnostics,
                   std::shared_ptr<capture::Capture> pCapture, std::unique_ptr<Server> pServer)
        : m_pDiagnostics(std::move(pDiagnostics)),
          m_pCapture(std::move(pCapture)),
          m_pServer(std::move(pServer)) {}
    ~EmbeddedServer() override {
        // The server goes first, so the capture is finished and summed up only after it. Start
        // creates diagnostics and capture together, so the one null check covers both.
        m_pServer.reset();
        if (m_pCapture) {
            m_pCapture->Finish();
            m_pDiagnostics->Post(m_pCapture->Summary());
        }
    }

private:
    // Declared first and so destroyed last: the capture's callback holds a bare pointer to it.
    std::unique_ptr<Diagnostics> m_pDiagnostics;  // the capture's messages
    std::shared_ptr<capture::Capture> m_pCapture;
    std::unique_ptr<Server> m_pServer;
};

}  // namespace

std::unique_ptr<EmbeddedService> EmbeddedService::Start(
    const std::string& spec, std::string* pError, bool bRealTimeClock, const std::string& strPrefix,
    const std::string& strCapture, const std::string& strProgram, bool bCaptureWaitsForReader) {
    ServerOptions options;
    options.bRealTimeClock = bRealTimeClock;
    options.strPrefix = strPrefix;
    if (!ParseBoardList(spec, &options.boards, pError)) return nullptr;
    std::unique_ptr<Diagnostics> pDiagnostics;
    if (!strCapture.empty()) {
        pDiagnostics = std::make_unique<Diagnostics>(STDERR_FILENO, strProgram + ": ");
        Diagnostics* pPost = pDiagnostics.get();
        options.pCapture = capture::Capture::Open(
            strCapture, strProgram + " " + USBBRIDGE_VERSION_STRING,
            [pPost](const std::string& s) { pPost->Post(s); }, pError,
            bCaptureWaitsForReader ? capture::FIFO_READER_WAIT : std::chrono::milliseconds{});
        if (!options.pCapture) return nullptr;
    }
    auto pServer = Server::Start(options, pError);
    if (!pServer) return nullptr;
    return std::make_unique<EmbeddedServer>(std::move(pDiagnostics), options.pCapture,
                                            std::move(pServer));
}

bool EmbeddedService::CheckSpec(const std::string& spec, std::string* pError) {
    std::vector<BoardConfig> boards;
    return ParseBoardList(spec, &boards, pError);
}

const char* EmbeddedService::DefaultSpec() { return UBSIM_DEFAULT_DEVICES; }

}  // namespace usbbridge::service
