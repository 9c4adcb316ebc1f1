// Built instead of simulate.cpp when the simulated service is not part of the build.
#include "simulate.h"

namespace usbbridge::tool {

std::unique_ptr<Simulation> StartSimulation(const std::string&, std::string* pError) {
    *pError = "this usbbridge was built without the simulated service";
    return nullptr;
}

std::string DefaultSimulationSpec() { return "(not available in this build)"; }

}  // namespace usbbridge::tool
