// The simulated driver service that --simulate runs inside the tool's process.
#ifndef USBBRIDGE_TOOLS_SIMULATE_H
#define USBBRIDGE_TOOLS_SIMULATE_H

#include <memory>
#include <string>

namespace usbbridge::tool {

// Serves simulated boards while it exists.
class Simulation {
public:
    virtual ~Simulation() = default;
};

// Starts serving the boards that spec describes (empty: no board), their clock real
// time plus frame time, or frame time only (bRealTime false), at the addresses under
// prefix. Null, with the reason in *pError, when the spec is wrong or an address is
// taken. With capture the boards' buses are captured to that file or FIFO (pcapng);
// with bOneRun (the steps of one run, not serve or ui) a FIFO's reader is waited for
// first, so that a reader that starts late misses nothing.
std::unique_ptr<Simulation> StartSimulation(const std::string& spec, bool bRealTime,
                                            const std::string& prefix, const std::string& capture,
                                            bool bOneRun, std::string* pError);

// True when spec is a board list that StartSimulation takes; otherwise false, with the
// fault in *pError. Where the simulation cannot run at all, any spec passes here.
bool CheckSimulationSpec(const std::string& spec, std::string* pError);

// The boards --simulate serves when no SPEC is given.
std::string DefaultSimulationSpec();

}  // namespace usbbridge::tool

#endif
