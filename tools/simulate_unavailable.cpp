// --simulate on Windows: the simulated boards are the code of usbbridged, a Linux
// service, so they cannot run inside the tool here. Boards come from the bridge
// driver (or the simulated driver under Wine).
#include "wire/part_catalogue.h"
#include "simulate.h"

namespace usbbridge::tool {

std::unique_ptr<Simulation> StartSimulation(const std::string&, bool, const std::string&,
                                            const std::string&, bool, std::string* pError) {
    *pError =
        "Linux-only: the simulated boards run the code of usbbridged inside the tool; on "
        "Windows the tool uses the boards of the bridge driver";
    return nullptr;
}

bool CheckSimulationSpec(const std::string&, std::string*) { return true; }

std::string DefaultSimulationSpec() { return UBSIM_DEFAULT_DEVICES; }

}  // namespace usbbridge::tool
