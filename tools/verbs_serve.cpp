// serve: keeps the simulated boards of --simulate running until interrupted, so
// that other runs of the tool (without --simulate) can share them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "output.h"
#include "verbs.h"

namespace usbbridge::tool {

namespace {

// Carries the stop request from the signal handler to the waiting action: poll watches index 0,
// the read end, and the handler writes to index 1. It is global because a handler is passed only
// the signal number.
int g_stopPipe[2] = {-1, -1};

// Only writes a byte, since write is async-signal-safe and printf is not; the printing happens
// after poll returns.
void OnStopSignal(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(g_stopPipe[1], &byte, 1);
}

Action PrepareServe(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 0, 0, pExit)) return {};
    // Refused while preparing, so no action is returned and *pExit holds the usage error's code.
    if (!step.Has("simulate")) {
        *pExit = Usage(step.strVerb, "serve needs --simulate (it serves simulated boards)");
        return {};
    }
    return [](Context& ctx) {
        // The pipe must exist before the handlers are installed, or an early signal would write to
        // descriptor -1 and be lost.
        if (pipe2(g_stopPipe, O_CLOEXEC) != 0) {
            return Complain(ctx, EXIT_FAILED, "cannot make a pipe");
        }
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        if (ctx.bJson) {
            PrintResult({{"serving", true}, {"namespace", ctx.strNamespace}});
        } else {
            std::printf(
                "serving simulated boards at %s until interrupted (Ctrl-C); other shells "
                "reach them with: export USBBRIDGE_NAMESPACE=%s\n",
                ctx.strNamespace.c_str(), ctx.strNamespace.c_str());
        }
        // Redirected stdout is normally block-buffered, so without this a reader would not see the
        // ready line while poll blocks.
        std::fflush(stdout);
        pollfd waiter{g_stopPipe[0], POLLIN, 0};
        // A signal during the wait makes poll fail with EINTR; the retry finds the byte and
        // returns 1. A signal before poll leaves its byte in the pipe, so the first call returns
        // at once.
        while (poll(&waiter, 1, -1) < 0 && errno == EINTR) {
        }
        if (ctx.bJson) {
            PrintResult({{"serving", false}});
        } else {
            std::printf("stopped\n");
        }
        return static_cast<int>(EXIT_OK);
    };
}

}  // namespace

void AddServeVerb(std::vector<Verb>* pVerbs) {
    pVerbs->push_back(
        {"serve",
         "",
         "keep the simulated boards of --simulate running",
         "With --simulate: serves the simulated boards until SIGINT or SIGTERM, so that\n"
         "other runs of usbbridge (without --simulate) in other shells use them and keep\n"
         "the devices' contents between runs. They are served under a prefix of their\n"
         "own (--namespace @PREFIX chooses it), beside any installed usbbridged; other\n"
         "programs find them with USBBRIDGE_NAMESPACE=PREFIX. Prints one line when they\n"
         "are ready.",
         {},
         PrepareServe});
}

}  // namespace usbbridge::tool
