/*
 * Turns the text of the service's bus stream into JSON for the pages and keeps the stream's
 * current state. The reader thread passes what it receives to ParseLines, which uses no object
 * state, and reports through SetStatus; Status hands out a copy, and m_mutex guards the state
 * between the two.
 */
#include "bus_stream.h"

#include <cstdlib>

namespace usbbridge::ui {

void BusWatch::SetStatus(const std::string& state, const std::string& text) {
    Json status{{"state", state}, {"text", text}};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The reader reports its state again at each failed try, so only a change is published.
        // The lock ends before Publish.
        if (m_status == status) return;
        m_status = status;
    }
    m_hub.Publish("bus-status", tool::JsonText(status));
}

Json BusWatch::Status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

namespace {

// The next word of s from *pAt, and *pAt behind its blank.
std::string_view Word(std::string_view s, std::size_t* pAt) {
    // The last word runs to the end of s; past it, words are empty and so read as "" or 0.
    const std::size_t end = std::min(s.find(' ', *pAt), s.size());
    const std::string_view w = s.substr(*pAt, end - *pAt);
    *pAt = end < s.size() ? end + 1 : end;
    return w;
}

std::uint64_t Number(std::string_view w, int base = 10) {
    return std::strtoull(std::string(w).c_str(), nullptr, base);
}

}  // namespace

Json BusWatch::ParseLines(std::string_view lines) {
    Json out = Json::array();
    for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string_view line = lines.substr(start, end - start);
        start = end + 1;
        std::size_t at = 0;
        const std::string_view kind = Word(line, &at);
        if (kind == "dropped") {
            out.push_back({{"dropped", Number(Word(line, &at))}});
            continue;
        }
        if (kind != "message" && kind != "event") continue;  // a kind of a later service
        // Braced values are evaluated left to right, which keeps the words in order. A time of
        // 1234567 becomes 1234.
        Json m{{"board", std::string(Word(line, &at))}, {"us", Number(Word(line, &at)) / 1000}};
        if (kind == "event") {
            m["event"] = std::string(Word(line, &at));
        } else {
            const std::string_view addr = Word(line, &at);
            // "0x50" loses two characters, and "50" in base 16 gives 80.
            m["addr"] = Number(addr.substr(std::min<std::size_t>(2, addr.size())), 16);
            m["dir"] = std::string(Word(line, &at));
            m["outcome"] = std::string(Word(line, &at));
            m["length"] = Number(Word(line, &at));
            const std::string_view hex = Word(line, &at);
            m["hex"] = hex == "-" ? std::string() : std::string(hex);
        }
        m["comment"] = std::string(line.substr(at));
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace usbbridge::ui
