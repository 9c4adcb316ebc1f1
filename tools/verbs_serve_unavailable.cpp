// serve on Windows: there are no simulated boards of --simulate to keep running.
#include <cstdio>

#include "verbs.h"

namespace usbbridge::tool {

namespace {

// Refuses the verb while it is being prepared: the reason goes to stderr, the exit code out
// through pExit, and no board is touched.
Action PrepareServe(const ParsedStep& step, int* pExit) {
    std::fprintf(stderr,
                 "usbbridge %s: Linux-only: it serves the simulated boards of --simulate, "
                 "which run only on Linux\n",
                 step.strVerb.c_str());
    *pExit = EXIT_SIMULATE;
    // Value-initialised, so the outcome is carried by *pExit alone.
    return {};
}

}  // namespace

// Appends serve with PrepareServe as its handler, so the verb stays listed with help naming the
// Linux-only limit.
void AddServeVerb(std::vector<Verb>* pVerbs) {
    pVerbs->push_back({"serve",
                       "",
                       "keep the simulated boards of --simulate running (Linux only)",
                       "Linux only: with --simulate, serves the simulated boards until "
                       "interrupted.\nOn Windows the boards come from the bridge driver.",
                       {},
                       PrepareServe});
}

}  // namespace usbbridge::tool
