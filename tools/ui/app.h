// The ui's web application: the checks every request passes (Host, token, Origin),
// the page's files, and the JSON API under /api, whose verbs run on the worker.
#ifndef USBBRIDGE_TOOLS_UI_APP_H
#define USBBRIDGE_TOOLS_UI_APP_H

#include <string>
#include <vector>

#include "events.h"
#include "http.h"
#include "tools/verbs.h"
#include "worker.h"

namespace usbbridge::ui {

class BusWatch;

struct AppOptions {
    std::string strBind = "127.0.0.1";
    int nPort = 0;  // the bound port
    bool bReadOnly = false;
    bool bSimulated = false;
    std::string strToken;    // required on every request
    std::string strLogPath;  // the live log's file
    // The Bus traffic view's source, when there is one.
    const BusWatch* pBus = nullptr;
};

class App {
public:
    App(AppOptions options, EventHub& hub, Worker& worker, const LiveLog& log);

    // The checks on a request's head (Host, method, token, Origin): false with the
    // refusal in *pRefusal. The server makes them before it reads a body.
    bool Admit(const HttpRequest& request, HttpResponse* pRefusal) const;
    // Answers an admitted request (and refuses any other).
    HttpResponse Handle(const HttpRequest& request);

    // Name of the cookie that carries the token for the page's files (one per port,
    // although cookies do not tell ports apart: any server on this host may be sent
    // it, so it opens no API call).
    std::string CookieName() const;
    // The request header that carries the token on API calls.
    static constexpr const char* kTokenHeader = "X-Usbbridge-Token";

private:
    bool HostAllowed(const std::string& host) const;
    bool TokenGiven(const HttpRequest& request, bool* pFromQuery) const;
    // The answer with the headers every answer carries.
    HttpResponse Finished(HttpResponse r, const HttpRequest& request) const;
    HttpResponse Api(const HttpRequest& request, const std::string& name);
    HttpResponse RunVerb(const tool::Verb& verb, const std::string& body);
    HttpResponse Events();
    HttpResponse Asset(const std::string& path) const;

    AppOptions m_options;
    EventHub& m_hub;
    Worker& m_worker;
    const LiveLog& m_log;
    std::vector<tool::Verb> m_verbs;
};

// Standard base64 (RFC 4648, with padding); false for anything else.
bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>* pBytes);

}  // namespace usbbridge::ui

#endif
