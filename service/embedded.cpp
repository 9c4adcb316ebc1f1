#include "service/embedded.h"

#include <vector>

#include "service/board_config.h"
#include "service/server.h"

namespace usbbridge::service {

namespace {

class EmbeddedServer final : public EmbeddedService {
public:
    explicit EmbeddedServer(std::unique_ptr<Server> pServer) : m_pServer(std::move(pServer)) {}

private:
    std::unique_ptr<Server> m_pServer;
};

}  // namespace

std::unique_ptr<EmbeddedService> EmbeddedService::Start(const std::string& spec,
                                                        std::string* pError, bool bRealTimeClock,
                                                        const std::string& strPrefix) {
    ServerOptions options;
    options.bRealTimeClock = bRealTimeClock;
    options.strPrefix = strPrefix;
    if (!ParseBoardList(spec, &options.boards, pError)) return nullptr;
    auto pServer = Server::Start(options, pError);
    if (!pServer) return nullptr;
    return std::make_unique<EmbeddedServer>(std::move(pServer));
}

bool EmbeddedService::CheckSpec(const std::string& spec, std::string* pError) {
    std::vector<BoardConfig> boards;
    return ParseBoardList(spec, &boards, pError);
}

const char* EmbeddedService::DefaultSpec() { return UBSIM_DEFAULT_DEVICES; }

}  // namespace usbbridge::service
