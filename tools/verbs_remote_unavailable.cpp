// remote and dial-stdio on Windows: the boards come from the bridge driver, and the
// far end of a remote is a Linux service.
#include <cstdio>

#include "verbs.h"

namespace usbbridge::tool {

namespace {

Action PrepareLinuxOnly(const ParsedStep& step, int* pExit) {
    std::fprintf(stderr, "usbbridge %s: Linux-only: it reaches a usbbridged over SSH\n",
                 step.strVerb.c_str());
    *pExit = EXIT_USAGE;
    return {};
}

}  // namespace

void AddRemoteVerbs(std::vector<Verb>* pVerbs) {
    pVerbs->push_back({"remote",
                       "ssh://[USER@]HOST[:PORT]",
                       "serve another machine's boards over SSH (Linux only)",
                       "Linux only: serves the boards of a usbbridged on another machine.",
                       {},
                       PrepareLinuxOnly});
    pVerbs->push_back({"dial-stdio",
                       "[ADDRESS]",
                       "connect stdin and stdout to the service (Linux only)",
                       "Linux only: the far end of 'usbbridge remote'.",
                       {},
                       PrepareLinuxOnly});
}

}  // namespace usbbridge::tool
