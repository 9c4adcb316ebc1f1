// The HTTP request reader of `usbbridge ui` (tools/ui/http.cpp): any bytes as a
// request's head, then the query, cookie and header lookups the ui's checks make.
//
// Rules checked: a refusal is one of the reader's statuses with a JSON body that says
// ok false and why; a request taken has a method without blanks, a path that starts
// with '/' and holds no control character (it is echoed in a Location header), header
// names in lower case, and a body length that is its Content-Length, at most 8 MiB,
// with no Transfer-Encoding; a lookup of a query parameter or cookie ends.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.h"
#include "tools/ui/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::ui;
    const std::string input(reinterpret_cast<const char*>(pData), nSize);
    // The reader hands over the bytes before the blank line; a head may also hold none.
    const std::string head = input.substr(0, input.find("\r\n\r\n"));

    HttpRequest request;
    HttpResponse refusal;
    std::size_t nBody = 0;
    if (!ParseRequestHead(head, &request, &nBody, &refusal)) {
        const int n = refusal.nStatus;
        FUZZ_CHECK(n == 400 || n == 411 || n == 413, "a refusal with status %d", n);
        const auto body = nlohmann::json::parse(refusal.strBody, nullptr, false);
        FUZZ_CHECK(body.is_object() && body["ok"] == false && body["message"].is_string() &&
                       !body["message"].get<std::string>().empty(),
                   "a refusal's body: %s", refusal.strBody.c_str());
        return 0;
    }
    FUZZ_CHECK(!request.strMethod.empty() && request.strMethod.find(' ') == std::string::npos,
               "the method '%s'", request.strMethod.c_str());
    FUZZ_CHECK(!request.strPath.empty() && request.strPath[0] == '/', "a path not from the root");
    for (unsigned char c : request.strPath)
        FUZZ_CHECK(c >= 0x20 && c != 0x7F, "the path holds byte 0x%02x", c);
    for (const auto& [name, value] : request.headers) {
        FUZZ_CHECK(!name.empty(), "a header without a name");
        for (char c : name) FUZZ_CHECK(c < 'A' || c > 'Z', "header name '%s'", name.c_str());
    }
    FUZZ_CHECK(request.headers.count("transfer-encoding") == 0, "a Transfer-Encoding taken");
    FUZZ_CHECK(nBody <= HttpServer::kMaxBody, "a body of %zu bytes taken", nBody);
    const std::string length = request.Header("content-length");
    FUZZ_CHECK(length.empty()
                   ? nBody == 0
                   : std::to_string(nBody) ==
                         length.substr(std::min(length.find_first_not_of('0'), length.size() - 1)),
               "body length %zu for Content-Length '%s'", nBody, length.c_str());

    // The ui's checks look the token up in the query and the cookie: each lookup ends
    // (the fuzzer's timeout) and reads inside the request (the sanitizers).
    std::string value;
    for (const char* name : {"token", "", "a"}) {
        request.Query(name, &value);
        request.Cookie(name, &value);
    }
    return 0;
}
