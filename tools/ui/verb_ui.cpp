// ui: serves the web application (app.h) until interrupted.
#include <cstdio>
#include <memory>
#include <optional>
#include <random>

#include "app.h"
#include "bus_stream.h"
#include "text/shown_text.h"
#include "tools/output.h"
#include "usbbridge.h"

namespace usbbridge::tool {

namespace {

// Unpredictable bytes as hex digits: the system's random source (the kernel's on
// Linux, rand_s with mingw-w64), 128 bits for a token.
std::string RandomHex(std::size_t nBytes) {
    std::random_device source;
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < nBytes; ++i) {
        const unsigned byte = source() & 0xFFu;
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// A page that sends the browser on to url (a file the browser opens: the URL, with
// its token, stays off every command line).
std::string ForwardingPage(const std::string& url) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           url +
           "\">\n"
           "<title>usbbridge</title></head>\n<body><p><a href=\"" +
           url + "\">Open usbbridge ui</a></p></body></html>\n";
}

struct UiPlan {
    std::string strBind;
    int nPort = 8765;
    bool bReadOnly = false;
    bool bOpen = false;
    std::optional<std::string> log;  // --log: the live log reads that file
};

int Serve(Context& ctx, const UiPlan& plan) {
    // Once the worker runs, ctx is the worker's alone (its jobs set these for
    // themselves); the step's own values are kept here, and given back at the end.
    const bool bJson = ctx.bJson;
    const bool bQuiet = ctx.bQuiet;
    std::string error;
    if (!ui::NetStartUp(&error)) return Complain(ctx, EXIT_FAILED, error);
    const bool bLoopback = ui::IsLoopback(plan.strBind);
    ui::AppOptions options;
    options.strBind = plan.strBind;
    options.nPort = plan.nPort;
    options.bReadOnly = plan.bReadOnly;
    options.bSimulated = ctx.bSimulated;
    options.strToken = RandomHex(16);
    ui::HttpServer server;
    if (!server.Listen(plan.strBind, &options.nPort, &error)) {
        return Complain(ctx, EXIT_USAGE,
                        Format("cannot listen on %s port %d: %s",
                               wire::ShownText(plan.strBind).c_str(), plan.nPort, error.c_str()));
    }
    // The live log: the file of --log, else one of the server's own.
    bool bOwnLog = !plan.log;
    // Its name is random too, and no part of the token: other users can list the
    // temporary folder.
    options.strLogPath = plan.log ? *plan.log : ui::TemporaryPath(RandomHex(8) + ".log");
    ui::EventHub hub;
    ui::LiveLog log(hub, options.strLogPath);
    log.SkipExisting();
    ui::Worker worker(ctx, hub, &log);
    if (bOwnLog) {
        worker.Run(0, "", [&](Context&) {
            _SetLog(1, LibraryFileName(options.strLogPath).c_str());
            return static_cast<int>(EXIT_OK);
        });
    }
    ui::BusWatch bus(hub);
    options.pBus = &bus;
    ui::App app(options, hub, worker, log);
    server.Start([&app](const ui::HttpRequest& request) { return app.Handle(request); },
                 [&app](const ui::HttpRequest& request, ui::HttpResponse* pRefusal) {
                     return app.Admit(request, pRefusal);
                 });
    ui::CatchInterrupts();

    const std::string host = plan.strBind.find(':') != std::string::npos
                                 ? "[" + plan.strBind + "]"
                                 : (plan.strBind == "0.0.0.0" ? "127.0.0.1" : plan.strBind);
    const std::string url =
        Format("http://%s:%d/?token=%s", host.c_str(), options.nPort, options.strToken.c_str());
    if (!bLoopback) {
        std::fprintf(stderr,
                     "usbbridge ui: warning: listening on %s, not on loopback: anyone who can "
                     "reach this address and learns the token can drive the boards%s\n",
                     plan.strBind.c_str(), plan.bReadOnly ? " (read-only)" : "");
    }
    if (bJson) {
        PrintJson({{"url", url}, {"port", options.nPort}, {"read_only", plan.bReadOnly}});
    } else {
        std::printf("%s\n", url.c_str());
    }
    std::fflush(stdout);
    // The browser is started on a page of this user's alone that forwards to the URL:
    // a command line is open to every user of the machine, the file is not.
    std::string openPath;
    if (plan.bOpen) {
        openPath = ui::TemporaryPath(RandomHex(8) + "-open.html");
        if (!ui::WritePrivateFile(openPath, ForwardingPage(url), &error)) {
            std::fprintf(stderr, "usbbridge ui: could not write %s (%s); open the URL above\n",
                         wire::ShownText(openPath).c_str(), error.c_str());
            openPath.clear();
        } else if (!ui::OpenBrowser(openPath)) {
            std::fprintf(stderr, "usbbridge ui: could not start a browser; open the URL above\n");
        }
    }
    ui::WaitForInterrupt();
    // A long operation ends now rather than holding the server up; its request and
    // every event stream end with it.
    worker.Stop();
    hub.Close();
    server.Stop();
    worker.Run(0, "", [&](Context&) {
        if (bOwnLog) _SetLog(0, "");
        return static_cast<int>(EXIT_OK);
    });
    worker.Finish();
    ctx.bJson = bJson;
    ctx.bQuiet = bQuiet;
    ctx.strVerb = "ui";
    if (bOwnLog) std::remove(options.strLogPath.c_str());
    if (!openPath.empty()) std::remove(openPath.c_str());
    if (!bQuiet) std::fprintf(stderr, "usbbridge ui: stopped\n");
    return EXIT_OK;
}

Action PrepareUi(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 0, 0, pExit)) return {};
    UiPlan plan;
    std::int64_t nPort = 0;
    if (!NumberOption(step, "port", 0, 65535, 8765, &nPort, pExit)) return {};
    plan.nPort = static_cast<int>(nPort);
    plan.strBind = step.Has("bind") ? *step.Value("bind") : "127.0.0.1";
    if (plan.strBind == "localhost") plan.strBind = "127.0.0.1";
    plan.bReadOnly = step.Has("read-only");
    plan.bOpen = step.Has("open");
    if (const std::string* pLog = step.Value("log")) plan.log = *pLog;
    return [plan](Context& ctx) { return Serve(ctx, plan); };
}

}  // namespace

void AddUiVerb(std::vector<Verb>* pVerbs) {
    pVerbs->push_back(
        {"ui",
         "",
         "serve the boards as a web application in the browser",
         "Serves a web application on http://127.0.0.1:PORT/ and prints its URL with a\n"
         "random token; every request needs the token (the page's script keeps it and\n"
         "sends it on each call; the cookie it sets opens only the page's own files).\n"
         "The page shows the boards, the bus grid, an EEPROM programmer, a register\n"
         "table with a plotted watch, ISP and the live decoded log. Runs until\n"
         "interrupted (Ctrl-C). docs/ui.md describes its JSON API.",
         {{"port", 'p', "N", "TCP port, 0 for a free one (default 8765)"},
          {"bind", 0, "ADDR",
           "numeric address to listen on (default 127.0.0.1; another one is reachable from "
           "other machines: a warning is shown)"},
          {"read-only", 0, nullptr, "refuse writes, ISP and settings"},
          {"open", 0, nullptr,
           "start the desktop's browser on the URL (through a file only this user can read)"},
          {"json", 0, nullptr, "print the URL as one JSON object"}},
         PrepareUi});
}

}  // namespace usbbridge::tool
