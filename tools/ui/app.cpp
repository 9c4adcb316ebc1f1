/*
 * Answers the HTTP requests of the tool's browser page: page files come from an in-memory table,
 * and paths under /api/ report state or run the same verbs as the command line. Handle first puts
 * a request through Admit (host, method, token, origin), then passes it to Api or Asset, and
 * Finished adds the security headers to what goes out. RunVerb turns a JSON body into the parsed
 * step a verb expects, lets the verb prepare an action and hands that to the worker, whose result
 * becomes the JSON answer. Events streams the hub's events for as long as the client stays
 * connected.
 */
#include "app.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "assets.h"
#include "bus_stream.h"
#include "tools/output.h"
#include "tools/part.h"
#include "usbbridge.h"
#include "usbbridge_version.h"

namespace usbbridge::ui {

using tool::Json;

namespace {

// Verbs that change a board, its settings or what it holds: refused by --read-only.
// 'raw' counts for its send; 'reset' and 'clear' change what the board holds.
const char* const kChangingVerbs[] = {"write", "set",  "raw",     "isp",   "delay",
                                      "speed", "enum", "polling", "reset", "clear"};

// Options that would read or write files on the server's machine: the API takes the
// data in the request instead.
const char* const kFileOptions[] = {"file", "output"};

// Bounds the job and owner names in RunVerb and the owner in a stop request. The refusal texts
// there spell out 64, so they have to change together with this value.
constexpr std::size_t kMaxJobId = 64;
// The longest wait for the next event in Events, in milliseconds.
constexpr int kKeepAliveMs = 15000;

// The list is taken by reference so that a plain array keeps its length and std::end works on it.
// The comparison is of whole strings and case-sensitive.
bool IsOneOf(const std::string& name, const auto& list) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* p) { return name == p; });
}

// The HTTP status of a failed verb, from its exit code.
int StatusOfExit(int nExit) {
    // Used both for a verb that refuses its arguments before any job exists and for a job that ran
    // and failed. An exit code not listed here becomes 500.
    switch (nExit) {
        case tool::EXIT_USAGE:
            return 400;
        case tool::EXIT_NO_BOARD:
            return 404;
        case tool::EXIT_NOT_CONFIRMED:
            return 409;
        case tool::EXIT_MISMATCH:
            return 422;
        case tool::EXIT_FAILED:
            return 502;
        default:
            return 500;
    }
}

// Compares without stopping at the first difference, so that timing tells nothing
// about how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool IsIPv4(const std::string& text) {
    int nParts = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t nDigits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            ++nDigits;
        }
        if (nDigits == 0 || nDigits > 3) return false;
        ++nParts;
        // The index moves past the dot inside the test, so the next round starts at a digit. The
        // line after refuses a dot that ends the text, which the loop would otherwise leave
        // without noticing.
        if (i < text.size() && text[i++] != '.') return false;
        if (i == text.size() && text.back() == '.') return false;
    }
    return nParts == 4;
}

bool IsBracketedIPv6(const std::string& text) {
    // The shortest address that fits is "[::]", four characters.
    if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
    return std::all_of(text.begin() + 1, text.end() - 1, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
}

std::string Lowered(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7f can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Goes by the end of the path. Finished sends nosniff, so the browser takes this type as it
// stands: a page file of a new kind needs its own line here, or it goes out as plain bytes.
const char* ContentType(const std::string& path) {
    const auto ends = [&](const char* p) { return path.ends_with(p); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

constexpr int kMaxDepth = 16;  // of arrays and objects in a request

// The deepest nesting of arrays and objects in JSON text (strings skipped), so that
// a request nested a million deep is refused before a recursive walk of it.
int NestingDepth(const std::string& text) {
    // For [{"a":"]"}] the count goes 1, 2, skips the bracket inside the string, then falls back to
    // 0, and the answer is 2.
    int nDepth = 0;
    int nMost = 0;
    bool bInString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (bInString) {
            // The character after a backslash is skipped, so that an escaped quote does not end
            // the string early.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                bInString = false;
            }
        } else if (c == '"') {
            bInString = true;
        } else if (c == '[' || c == '{') {
            nMost = std::max(nMost, ++nDepth);
        } else if (c == ']' || c == '}') {
            --nDepth;
        }
    }
    return nMost;
}

// A value as a message shows it: its JSON, cut short.
std::string Shown(const Json& value) {
    // With the replace handler, text that is not valid UTF-8 still gives a message; the default
    // handler would throw.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The result never exceeds 40 bytes: a text of 41 becomes its first 37 and three dots.
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

// An argument or option value of the API as the command line would give it.
bool WordOf(const Json& value, std::string* pWord) {
    if (value.is_string()) {
        *pWord = value.get<std::string>();
        return true;
    }
    // Unsigned values are read as such, so that 18446744073709551615 keeps its digits instead of
    // turning into -1.
    if (value.is_number_integer()) {
        *pWord = value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                            : std::to_string(value.get<std::int64_t>());
        return true;
    }
    // Fractions, booleans, null, arrays and objects have no single spelling as a word, so the
    // caller refuses them.
    return false;
}

}  // namespace

// Strict decoding: the length must be a multiple of four, padding included, and line breaks or
// other characters outside the alphabet fail. Empty text succeeds with no bytes. After a failure
// *pBytes may hold the part decoded so far, so callers must not use it.
bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>* pBytes) {
    if (text.size() % 4 != 0) return false;
    pBytes->clear();
    pBytes->reserve(text.size() / 4 * 3);
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool bLast = i + 4 == text.size();
        // Padding counts in the last group alone. In an earlier group '=' goes through the lookup
        // like any other character and is refused there.
        const int nPad = bLast ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // One pad found in the third place means the fourth is a real character, as in "QQ=A",
        // which no encoder produces.
        if (nPad == 1 && text[i + 2] == '=') return false;
        int v[4];
        for (int k = 0; k < 4 - nPad; ++k) {
            if ((v[k] = value(text[i + k])) < 0) return false;
        }
        for (int k = 4 - nPad; k < 4; ++k) v[k] = 0;
        // Four 6-bit values make 24 bits, and each pad takes one byte off the end. "QQ==" gives
        // 16, 16, 0, 0, so n is 0x410000 and the single byte 0x41 is stored.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        pBytes->push_back(static_cast<std::uint8_t>(n >> 16));
        if (nPad < 2) pBytes->push_back(static_cast<std::uint8_t>(n >> 8));
        if (nPad < 1) pBytes->push_back(static_cast<std::uint8_t>(n));
    }
    return true;
}

App::App(AppOptions options, EventHub& hub, Worker& worker, const LiveLog& log)
    : m_options(std::move(options)), m_hub(hub), m_worker(worker), m_log(log) {
    // The verb names become API endpoints. Api looks for its fixed names first (events, info,
    // bus-status, parts, stop), so a verb with one of those names would not be reached. A new verb
    // that changes a board must also go into kChangingVerbs, or --read-only lets it run.
    tool::AddBoardVerbs(&m_verbs);
    tool::AddRegisterVerbs(&m_verbs);
    tool::AddIspVerbs(&m_verbs);
}

// Browsers do not separate cookies by port, so the port is part of the name: two servers on one
// host, say on 8080 and 8081, would otherwise overwrite each other's token.
std::string App::CookieName() const { return "usbbridge_token_" + std::to_string(m_options.nPort); }

bool App::HostAllowed(const std::string& host) const {
    // name:port with this server's port. The name is a numeric address or localhost: a
    // page that rebinds its own domain name to this machine sends that name, and is
    // refused. A server on loopback answers loopback names only.
    const std::string port = ":" + std::to_string(m_options.nPort);
    if (!host.ends_with(port)) return false;
    const std::string name = Lowered(host.substr(0, host.size() - port.size()));
    if (name == "localhost") return true;
    const bool bV6 = IsBracketedIPv6(name);
    if (!bV6 && !IsIPv4(name)) return false;
    // The brackets belong to the URL form of the address; the loopback test gets it without them.
    const std::string bare = bV6 ? name.substr(1, name.size() - 2) : name;
    if (IsLoopback(m_options.strBind)) return IsLoopback(bare);
    return true;
}

bool App::TokenGiven(const HttpRequest& request, bool* pFromQuery) const {
    // The first place that holds a token decides: a wrong one in the query is refused even if the
    // header carries the right one.
    std::string value;
    *pFromQuery = false;
    if (request.Query("token", &value)) {
        *pFromQuery = true;
        return SameSecret(value, m_options.strToken);
    }
    // Header names are looked up in lower case, here as for "host" and "origin".
    if (const std::string header = request.Header(Lowered(kTokenHeader)); !header.empty()) {
        return SameSecret(header, m_options.strToken);
    }
    // The cookie reaches every server on this host, whatever its port: it opens the
    // page's files (nothing secret), never the API.
    return !request.strPath.starts_with("/api/") && request.Cookie(CookieName(), &value) &&
           SameSecret(value, m_options.strToken);
}

// The gate in front of everything Handle does. On false, *pRefusal is a complete answer that has
// already been through Finished, so the caller returns it unchanged; on true it is untouched.
bool App::Admit(const HttpRequest& request, HttpResponse* pRefusal) const {
    const auto refuse = [&](HttpResponse r) {
        *pRefusal = Finished(std::move(r), request);
        return false;
    };
    const std::string host = request.Header("host");
    if (!HostAllowed(host)) {
        return refuse(Refusal(403, "Host '" + host +
                                       "' is not this server's name (only localhost or a numeric "
                                       "address with port " +
                                       std::to_string(m_options.nPort) + " are answered)"));
    }
    const std::string& method = request.strMethod;
    if (method != "GET" && method != "HEAD" && method != "POST") {
        return refuse(Refusal(405, "method '" + method + "' is not answered (GET, HEAD, POST)"));
    }
    bool bFromQuery = false;
    if (!TokenGiven(request, &bFromQuery)) {
        return refuse(Refusal(
            403, request.strPath.starts_with("/api/")
                     ? "no valid token: the API takes it in the " + std::string(kTokenHeader) +
                           " header or ?token= (the page's script sends it)"
                     : "no valid token: open the URL that 'usbbridge ui' printed"));
    }
    if (method == "POST") {
        // A page of another origin can send a POST here; its Origin names it.
        const std::string origin = request.Header("origin");
        if (origin != "http://" + host) {
            return refuse(Refusal(
                403, origin.empty() ? "a request that changes anything needs an Origin header"
                                    : "Origin '" + origin + "' is not this server's"));
        }
    }
    return true;
}

// Each answer goes through here once, refusals included; a new return path in Handle must do the
// same or it leaves without these headers.
HttpResponse App::Finished(HttpResponse r, const HttpRequest& request) const {
    r.headers.push_back({"Cache-Control", "no-store"});
    r.headers.push_back({"X-Content-Type-Options", "nosniff"});
    r.headers.push_back({"Referrer-Policy", "no-referrer"});
    r.headers.push_back({"X-Frame-Options", "DENY"});
    r.headers.push_back({"Content-Security-Policy",
                         "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; "
                         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
    // HEAD is processed like GET up to this point, then loses its body. Dropping the stream also
    // means that a HEAD on events never registers a listener.
    if (request.strMethod == "HEAD") {
        r.strBody.clear();
        r.stream = nullptr;
    }
    return r;
}

HttpResponse App::Handle(const HttpRequest& request) {
    HttpResponse refusal;
    if (!Admit(request, &refusal)) return refusal;
    bool bFromQuery = false;
    // Admit has already accepted the token. This second call is only for where it came from, which
    // decides about the cookie below.
    TokenGiven(request, &bFromQuery);
    const bool bGet = request.strMethod == "GET" || request.strMethod == "HEAD";
    if (request.strPath.starts_with("/api/")) {
        // The first five characters are "/api/", so "/api/info" is passed on as "info".
        return Finished(Api(request, request.strPath.substr(5)), request);
    }
    if (!bGet) return Finished(Refusal(405, "only GET for the page's files"), request);
    HttpResponse r = Asset(request.strPath == "/" ? "/index.html" : request.strPath);
    // Only a file that was found sets the cookie, and only when the token came in the address.
    if (bFromQuery && r.nStatus == 200) {
        // The page's files that the browser fetches on its own (styles, modules) carry
        // no header: the cookie opens them. The page's script takes the token from the
        // address, keeps it for this tab and sends it in a header on every API call.
        r.headers.push_back({"Set-Cookie", CookieName() + "=" + m_options.strToken +
                                               "; Path=/; HttpOnly; SameSite=Strict"});
    }
    return Finished(std::move(r), request);
}

HttpResponse App::Asset(const std::string& path) const {
    // A path must equal a table entry exactly. No file system is involved, so a path with ".." in
    // it is just an unknown name.
    for (std::size_t i = 0; i < kAssetCount; ++i) {
        if (path == kAssets[i].pszPath) {
            HttpResponse r;
            r.strContentType = ContentType(path);
            r.strBody.assign(reinterpret_cast<const char*>(kAssets[i].pData), kAssets[i].nSize);
            return r;
        }
    }
    return Refusal(404, "no page file '" + path + "'");
}

// The fixed endpoints come first, each with its own method check; whatever is left must be a POST
// naming a verb. The answers still lack the common headers, which Handle adds.
HttpResponse App::Api(const HttpRequest& request, const std::string& name) {
    const bool bGet = request.strMethod == "GET" || request.strMethod == "HEAD";
    if (name == "events") {
        if (!bGet) return Refusal(405, "events: use GET");
        return Events();
    }
    if (name == "info") {
        if (!bGet) return Refusal(405, "info: use GET");
        HttpResponse r;
        r.strBody = tool::JsonText(Json{{"version", USBBRIDGE_VERSION_STRING},
                                        {"read_only", m_options.bReadOnly},
                                        {"simulated", m_options.bSimulated},
                                        {"log", m_options.strLogPath},
                                        {"log_records", m_log.Published()},
                                        {"dropped_events", m_hub.Dropped()},
                                        {"jobs_waiting", m_worker.Waiting()}});
        return r;
    }
    if (name == "bus-status") {
        if (!bGet) return Refusal(405, "bus-status: use GET");
        HttpResponse r;
        // Without a bus object the answer is a JSON null rather than an error.
        r.strBody = tool::JsonText(m_options.pBus ? m_options.pBus->Status() : Json(nullptr));
        return r;
    }
    if (name == "parts") {
        if (!bGet) return Refusal(405, "parts: use GET");
        Json parts = Json::array();
        for (const char* pszName :
             {"24c01", "24c02", "24c32", "24c64", "24c128", "24c256", "24c512"}) {
            tool::Part part;
            std::string error;
            // A name that the part table does not know is left out of the answer instead of
            // failing it.
            if (!tool::FindPart(pszName, &part, &error)) continue;
            parts.push_back({{"name", part.strName},
                             {"size", part.nSize},
                             {"page", part.nPage},
                             {"address_bytes", part.nAddressBytes},
                             {"write_cycle_us", part.writeCycle.count()}});
        }
        // What usually answers at an address: the scan grid's guesses.
        const Json guesses = Json::array({
            {{"first", 0x50}, {"last", 0x57}, {"guess", "EEPROM (24c01 .. 24c512)"}},
            {{"first", 0x20}, {"last", 0x27}, {"guess", "register device or I/O expander"}},
            {{"first", 0x48}, {"last", 0x4f}, {"guess", "temperature sensor or ADC"}},
            {{"first", 0x60}, {"last", 0x60}, {"guess", "ISP target (the isp verb's default)"}},
            {{"first", 0x68}, {"last", 0x68}, {"guess", "real-time clock"}},
        });
        HttpResponse r;
        r.strBody = tool::JsonText(Json{{"parts", parts}, {"guesses", guesses}});
        return r;
    }
    // Only POST runs a verb: no other method, however a browser or a tool sends it.
    if (request.strMethod != "POST") {
        return Refusal(405, "'" + name + "': use POST with a JSON body");
    }
    // Handled ahead of the verbs, so it neither goes through the worker's Run nor is held back by
    // --read-only.
    if (name == "stop") {
        // {"owner": PAGE} stops that page's jobs alone; {} whatever runs.
        std::string owner;
        // An empty body means the same as {}: no owner is named.
        if (!request.strBody.empty()) {
            const Json body = Json::parse(request.strBody, nullptr, false);
            if (!body.is_object())
                return Refusal(400, "stop: the request body must be a JSON object", "stop");
            // Unknown keys are refused rather than ignored: a misspelled "owner" would otherwise
            // leave the name empty and stop another page's job.
            for (const auto& [key, value] : body.items()) {
                if (key != "owner" || !value.is_string() ||
                    value.get<std::string>().size() > kMaxJobId) {
                    return Refusal(
                        400, "stop: takes only \"owner\", a name of at most 64 characters", "stop");
                }
                owner = value.get<std::string>();
            }
        }
        const Worker::StopResult result = m_worker.Stop(owner);
        HttpResponse r;
        Json answer{{"stopped", result == Worker::StopResult::kStopped}};
        // Another page's job runs, and goes on.
        if (result == Worker::StopResult::kOthers) answer["others_run"] = true;
        r.strBody = tool::JsonText(answer);
        return r;
    }
    for (const tool::Verb& verb : m_verbs) {
        if (name == verb.pszName) {
            // The check comes before the body is even parsed, so a read-only server never prepares
            // a changing verb.
            if (m_options.bReadOnly && IsOneOf(name, kChangingVerbs)) {
                return Refusal(403, "read-only server: '" + name + "' changes the board", name);
            }
            return RunVerb(verb, request.strBody);
        }
    }
    return Refusal(404, "no API endpoint '/api/" + name + "'");
}

// Checks the request from the outside in (nesting, syntax, keys, board, names, arguments, options)
// and answers 400 at the first problem. Nothing is queued on the worker until the verb has also
// accepted its step.
HttpResponse App::RunVerb(const tool::Verb& verb, const std::string& body) {
    const std::string name = verb.pszName;
    const auto bad = [&](const std::string& text) {
        return Refusal(400, name + ": " + text, name);
    };
    Json request = Json::object();
    if (!body.empty()) {
        // Sixteen levels pass and seventeen are refused. The count runs on the raw text because it
        // has to come before the parse.
        if (NestingDepth(body) > kMaxDepth) {
            return bad(
                tool::Format("the request nests arrays and objects deeper than %d", kMaxDepth));
        }
        // With exceptions turned off, a syntax error gives a discarded value, which must be tested
        // before the value is used.
        request = Json::parse(body, nullptr, false);
        if (request.is_discarded()) return bad("malformed JSON in the request body");
        if (!request.is_object()) return bad("the request body must be a JSON object");
    }
    static const char* const kKeys[] = {"board", "args",  "options", "job",
                                        "owner", "image", "name"};
    for (const auto& [key, value] : request.items()) {
        // Lets "image" and "name" through for every verb; those other than isp refuse them further
        // down.
        if (!IsOneOf(key, kKeys)) return bad("unknown key '" + key + "' in the request");
    }
    tool::ParsedStep step;
    step.strVerb = name;
    step.strArgs = verb.pszArgs;
    int nBoard = 0;
    std::string strSerial;  // a board named by its serial: its slot is found when the job runs
    if (request.contains("board")) {
        const Json& b = request["board"];
        if (b.is_string() && tool::IsBoardSerial(b.get<std::string>())) {
            // The range is checked on 64 bits before the value is narrowed to int, so 4294967296
            // is refused instead of becoming slot 0.
            strSerial = b.get<std::string>();
        } else if (!b.is_number_integer() || b.get<std::int64_t>() < 0 ||
                   b.get<std::int64_t>() >= USBBRIDGE_MAX_BOARDS) {
            return bad("board: " + Shown(b) + " is neither a slot (0 to 7) nor a board's serial");
        } else {
            nBoard = b.get<int>();
        }
    }
    std::string names[2];  // the job's, its owner's
    for (int i = 0; i < 2; ++i) {
        const char* pszKey = i == 0 ? "job" : "owner";
        if (!request.contains(pszKey)) continue;
        if (!request[pszKey].is_string() || request[pszKey].get<std::string>().size() > kMaxJobId)
            return bad(std::string(pszKey) + ": a name of at most 64 characters");
        names[i] = request[pszKey].get<std::string>();
    }
    const std::string& jobId = names[0];
    if (request.contains("args")) {
        if (!request["args"].is_array()) return bad("args: an array of words or whole numbers");
        for (std::size_t i = 0; i < request["args"].size(); ++i) {
            std::string word;
            if (!WordOf(request["args"][i], &word)) {
                return bad("args[" + std::to_string(i) + "]: " + Shown(request["args"][i]) +
                           " is not a word or a whole number");
            }
            step.positionals.push_back(word);
        }
    }
    // The pointer returned points into the verb's own option table, and is null for a name the
    // verb does not have.
    const auto findOption = [&](const std::string& key) -> const tool::OptionSpec* {
        for (const tool::OptionSpec& spec : verb.options) {
            if (key == spec.pszLong) return &spec;
        }
        return nullptr;
    };
    if (request.contains("options")) {
        if (!request["options"].is_object()) return bad("options: an object of option names");
        for (const auto& [key, value] : request["options"].items()) {
            const tool::OptionSpec* pSpec = findOption(key);
            // The output format is not the caller's choice: it is set to JSON after this loop, and
            // the answer depends on that.
            if (pSpec == nullptr || key == "format" || key == "json") {
                return bad("unknown option '" + key + "'");
            }
            // Comes after the unknown-option test, so only a verb that really has such an option
            // gives this advice.
            if (IsOneOf(key, kFileOptions)) {
                return bad("option '" + key +
                           "' names a file on the server: send the data in "
                           "the request instead (--hex, or the image)");
            }
            // An option without a value name is a flag. True stores it with an empty value; false
            // stores nothing, just as if the flag had been left off the command line.
            if (pSpec->pszValue == nullptr) {
                if (!value.is_boolean())
                    return bad("option '" + key + "' is a flag: true or false");
                if (value.get<bool>()) step.values[key] = "";
                continue;
            }
            std::string word;
            if (!WordOf(value, &word)) {
                return bad("option '" + key + "' takes a word or a whole number, not " +
                           Shown(value));
            }
            step.values[key] = word;
        }
    }
    // The verb prints JSON, as with --json.
    if (findOption("format") != nullptr) step.values["format"] = "json";
    tool::Action action;
    // Has to exist before the verb prepares its action: if the verb refuses, the last value held
    // here becomes the body of the answer.
    tool::JsonCapture capture;
    // Starts as a usage error, so that a refusal which sets no code of its own still answers 400.
    int nExit = tool::EXIT_USAGE;
    if (name == "isp") {
        if (!request.contains("image") || !request["image"].is_string()) {
            return bad("the image is missing: 'image', the file's bytes in base64");
        }
        std::vector<std::uint8_t> image;
        if (!DecodeBase64(request["image"].get<std::string>(), &image)) {
            return bad("image: not base64");
        }
        // Stands in when the request gives no name, an empty one, one that is not a string, or
        // "-". The name is only a label for the uploaded bytes and is cut at 200.
        std::string file = "upload";
        if (request.contains("name") && request["name"].is_string() &&
            !request["name"].get<std::string>().empty() && request["name"] != "-") {
            file = request["name"].get<std::string>().substr(0, 200);
        }
        // The name becomes the only positional, so any sent by the caller would shift it out of
        // its place.
        if (!step.positionals.empty()) return bad("isp takes its image, not arguments");
        step.positionals.push_back(file);
        action = tool::PrepareIspImage(step, file, std::move(image), &nExit);
    } else {
        if (request.contains("image") || request.contains("name")) {
            return bad("only isp takes an image");
        }
        action = verb.pfnPrepare(step, &nExit);
    }
    // An empty action is how a verb refuses its step. The status comes from the exit code; the
    // Refusal below only lends its body when nothing was captured.
    if (!action) {
        HttpResponse r;
        r.nStatus = StatusOfExit(nExit);
        r.strBody = capture.values.empty() ? Refusal(400, name + ": refused", name).strBody
                                           : tool::JsonText(capture.values.back());
        return r;
    }
    // The request waits here for its job's result. The action captures the name, the prepared
    // action and the serial by value, so it does not depend on this function's locals.
    JobResult result = m_worker.Run(
        nBoard, jobId,
        [name, action, strSerial](tool::Context& ctx) {
            ctx.strBoardSerial = strSerial;
            if (name == "list") {
                // Boards plugged in or removed since the last look: every slot is let go
                // and the library enumerates afresh, so that the list is what is there now.
                for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
                _Initialize();
                ctx.bInitialized = true;
            }
            ctx.strVerb = name;
            ctx.bJson = true;
            ctx.bYes = true;  // the page asks before it writes
            ctx.bQuiet = true;
            return action(ctx);
        },
        names[1]);
    HttpResponse r;
    // A verb that succeeds without printing a value still answers with an object, {"ok": true}, so
    // the page can always parse the body.
    if (result.nExit == tool::EXIT_OK) {
        r.strBody = result.value.is_null() ? tool::JsonText(Json{{"ok", true}})
                                           : tool::JsonText(result.value);
        return r;
    }
    r.nStatus = StatusOfExit(result.nExit);
    Json failure = result.failure.is_null() ? Json{{"ok", false},
                                                   {"verb", name},
                                                   {"exit_code", result.nExit},
                                                   {"code", nullptr},
                                                   {"board_status", nullptr},
                                                   {"message", "failed"}}
                                            : result.failure;
    if (failure.value("verb", Json()).is_null()) failure["verb"] = name;
    if (result.bStopped) {
        failure["stopped"] = true;
        // The library's own word for a stopped command is "halted".
        const std::string message = failure.value("message", "");
        // A message that already says so is left alone; "halted" becomes "stopped (Stop was
        // pressed): halted".
        if (!message.starts_with("stopped")) {
            failure["message"] = "stopped (Stop was pressed): " + message;
        }
    }
    // What arrived before a short read or a failed verify is still shown.
    if (!result.value.is_null()) failure["result"] = result.value;
    r.strBody = tool::JsonText(failure);
    return r;
}

HttpResponse App::Events() {
    HttpResponse r;
    r.strContentType = "text/event-stream";
    // Nothing is registered until the stream function runs. It captures this, so the App must
    // outlive each open stream.
    r.stream = [this](const StreamSend& send) {
        // Listening starts before the worker's state is read, so that an event published between
        // the two is not missed; at worst the page learns of it twice.
        const auto pListener = m_hub.Listen();
        // What runs now, for a page that connects while another's job runs.
        std::string text =
            "retry: 1000\nevent: hello\ndata: {}\n\nevent: worker\ndata: " + m_worker.State() +
            "\n\n";
        // The first round sends the greeting, later ones what Next put into the text. An empty
        // text goes out as a comment line, which event-stream clients ignore but which shows
        // whether the connection still lives.
        while (send(text.empty() ? std::string(": keep-alive\n\n") : text)) {
            if (!m_hub.Next(*pListener, kKeepAliveMs, &text)) break;
        }
        // Reached both when sending fails and when Next ends the loop, so the listener is taken
        // off the hub in either case.
        m_hub.Leave(pListener);
    };
    return r;
}

}  // namespace usbbridge::ui
