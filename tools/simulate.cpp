// --simulate runs the same service code as usbbridged, as a library in this process.
#include "simulate.h"

#include "service/embedded.h"

namespace usbbridge::tool {

namespace {

// Ties the life of an embedded service to a Simulation object. StartSimulation moves a started
// service into it, and destroying the returned object through the base's virtual destructor
// releases that service. The spec check and the default spec are forwarded to the same service
// class.
class EmbeddedSimulation : public Simulation {
public:
    explicit EmbeddedSimulation(std::unique_ptr<service::EmbeddedService> pService)
        : m_pService(std::move(pService)) {}

private:
    std::unique_ptr<service::EmbeddedService> m_pService;
};

}  // namespace

std::unique_ptr<Simulation> StartSimulation(const std::string& spec, bool bRealTime,
                                            const std::string& prefix, const std::string& capture,
                                            bool bOneRun, std::string* pError) {
    auto pService = service::EmbeddedService::Start(spec, pError, bRealTime, prefix, capture,
                                                    "usbbridge", bOneRun);
    if (!pService) return nullptr;
    return std::make_unique<EmbeddedSimulation>(std::move(pService));
}

bool CheckSimulationSpec(const std::string& spec, std::string* pError) {
    return service::EmbeddedService::CheckSpec(spec, pError);
}

std::string DefaultSimulationSpec() { return service::EmbeddedService::DefaultSpec(); }

}  // namespace usbbridge::tool
