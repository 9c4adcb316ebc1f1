// A scripted stand-in for the operating system and the bridge driver. Every answer a
// driver or a file system can give is one line of a test:
//
//   fake.interfaces = {"A", "B", "C"};          // three boards present
//   fake.unopenable.insert("B");                // the open of B fails
//   fake.readAnswers.push_back(FakePlatform::Data({0x00, 0x3c}));  // one reply
//   fake.writeAnswers.push_back(FakePlatform::Fail());             // one failed write
//   fake.controlAnswers.push_back(FakePlatform::Data({5, 0}));     // a status reply
//   fake.files["log.txt"];                       // an empty file exists
//
// Every call is recorded in `calls`, in order, with the bytes it carried.
#ifndef USBBRIDGE_TESTS_UNIT_FAKE_PLATFORM_H
#define USBBRIDGE_TESTS_UNIT_FAKE_PLATFORM_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "null_platform.h"

namespace usbbridge::testing {

class FakePlatform final : public NullPlatform {
public:
    using Bytes = std::vector<std::uint8_t>;

    // One answer of the driver to a write, read or control request.
    struct Answer {
        bool bOk = true;
        Bytes data;                          // read: bytes returned; control: output bytes
        std::optional<std::uint32_t> count;  // count reported; default: all moved
    };
    static Answer Ok() { return {}; }
    static Answer Fail() { return {false, {}, std::nullopt}; }
    static Answer Data(Bytes data) { return {true, std::move(data), std::nullopt}; }
    static Answer Count(std::uint32_t n) { return {true, {}, n}; }

    enum class Kind { Write, Read, Control };
    struct Call {
        Kind kind;
        BridgeHandle hDevice;
        Bytes data;             // write: bytes written; control: input bytes
        std::uint32_t nLength;  // write/read: length asked; control: output size
        std::uint32_t dwCode;   // control only
    };

    // --- Discovery ---------------------------------------------------------------
    bool bFailSetCreation = false;
    std::uint32_t dwSetCreationError = 13;
    std::vector<std::string> interfaces;                // member index order
    std::map<std::uint32_t, std::uint32_t> pathErrors;  // member index -> error code
    std::set<std::string> unopenable;                   // paths whose open fails
    int nSetsOpened = 0;
    int nSetsClosed = 0;
    std::vector<std::uint32_t> enumerated;  // member indexes asked for
    std::vector<std::string> opened;        // paths opened, in order
    std::vector<BridgeHandle> closed;       // handles closed, in order
    // Handle of the n-th successful open (counting from 0).
    static BridgeHandle HandleOf(int n) { return 100 + n; }

    // --- Transfers ---------------------------------------------------------------
    // Scripted answers, taken in order; when a queue is empty the default applies:
    // writes take everything, reads find nothing waiting, control requests succeed
    // with no output. A hook, when set, answers instead of the queue.
    std::deque<Answer> writeAnswers, readAnswers, controlAnswers;
    std::function<Answer(const Call&)> onWrite, onRead, onControl;
    std::vector<Call> calls;
    bool bRecord = true;

    std::vector<Call> CallsOf(Kind kind) const {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.kind == kind) out.push_back(c);
        return out;
    }
    std::vector<Bytes> Writes() const {
        std::vector<Bytes> out;
        for (const Call& c : CallsOf(Kind::Write)) out.push_back(c.data);
        return out;
    }

    // --- Tick count --------------------------------------------------------------
    std::deque<std::uint32_t> ticks;  // values of successive TickCount calls
    std::uint32_t dwTick = 0;         // then this one

    // --- Log files (an in-memory file system) ------------------------------------
    std::map<std::string, std::string> files;
    std::set<std::string> unopenableFiles;  // open fails (missing folder, no right)
    std::set<std::string> heldFiles;        // another opener holds them unshared
    std::set<std::string> streamFiles;      // FIFOs: no length, written as a stream
    bool bFailFileWrite = false, bFailFileSeek = false, bFailFileClose = false;
    std::size_t nFileRoom = SIZE_MAX;  // bytes the disk takes still; a write past them is cut
    int nFileOpens = 0;
    int nFileCloses = 0;

    // --- IPlatform ---------------------------------------------------------------
    DeviceSetHandle OpenDeviceSet(const BridgeGuid& guid, std::uint32_t* pdwError) override {
        lastGuid = guid;
        if (bFailSetCreation) {
            *pdwError = dwSetCreationError;
            return nullptr;
        }
        ++nSetsOpened;
        *pdwError = 0;
        return &interfaces;
    }
    std::uint32_t GetInterfacePath(DeviceSetHandle, std::uint32_t dwMemberIndex, char* pszPath,
                                   std::size_t cchPath) override {
        enumerated.push_back(dwMemberIndex);
        if (auto it = pathErrors.find(dwMemberIndex); it != pathErrors.end()) return it->second;
        if (dwMemberIndex >= interfaces.size()) return 259;
        const std::string& path = interfaces[dwMemberIndex];
        if (path.size() + 1 > cchPath) return 122;
        std::memcpy(pszPath, path.c_str(), path.size() + 1);
        return 0;
    }
    void CloseDeviceSet(DeviceSetHandle) override { ++nSetsClosed; }

    BridgeHandle OpenDevice(const char* pszPath) override {
        if (unopenable.count(pszPath)) return -1;
        opened.push_back(pszPath);
        return HandleOf(static_cast<int>(opened.size()) - 1);
    }
    void CloseDevice(BridgeHandle hDevice) override { closed.push_back(hDevice); }

    bool Write(BridgeHandle h, const void* p, std::uint32_t n, std::uint32_t* pn) override {
        Call call{Kind::Write, h, {}, n, 0};
        if (bRecord)
            call.data.assign(static_cast<const std::uint8_t*>(p),
                             static_cast<const std::uint8_t*>(p) + n);
        Answer a = Take(onWrite, writeAnswers, call, Ok());
        if (bRecord) calls.push_back(std::move(call));
        *pn = a.bOk ? a.count.value_or(n) : 0;
        return a.bOk;
    }
    bool Read(BridgeHandle h, void* p, std::uint32_t n, std::uint32_t* pn) override {
        Call call{Kind::Read, h, {}, n, 0};
        Answer a = Take(onRead, readAnswers, call, Ok());
        if (bRecord) calls.push_back(std::move(call));
        if (!a.bOk) {
            *pn = 0;
            return false;
        }
        const std::size_t nCopy = std::min<std::size_t>(a.data.size(), n);
        if (nCopy) std::memcpy(p, a.data.data(), nCopy);
        *pn = a.count.value_or(static_cast<std::uint32_t>(nCopy));
        return true;
    }
    bool Control(BridgeHandle h, std::uint32_t dwCode, const void* pIn, std::uint32_t nIn,
                 void* pOut, std::uint32_t nOut, std::uint32_t* pnReturned) override {
        Call call{Kind::Control, h, {}, nOut, dwCode};
        if (nIn)
            call.data.assign(static_cast<const std::uint8_t*>(pIn),
                             static_cast<const std::uint8_t*>(pIn) + nIn);
        Answer a = Take(onControl, controlAnswers, call, Ok());
        if (bRecord) calls.push_back(std::move(call));
        if (!a.bOk) {
            *pnReturned = 0;
            return false;
        }
        const std::size_t nCopy = std::min<std::size_t>(a.data.size(), nOut);
        if (nCopy) std::memcpy(pOut, a.data.data(), nCopy);
        *pnReturned = a.count.value_or(static_cast<std::uint32_t>(nCopy));
        return true;
    }

    std::uint32_t TickCount() override {
        if (ticks.empty()) return dwTick;
        const std::uint32_t t = ticks.front();
        ticks.pop_front();
        return t;
    }

    LogFileHandle OpenLogFile(const char* pszPath) override {
        if (unopenableFiles.count(pszPath) || heldFiles.count(pszPath)) return nullptr;
        ++nFileOpens;
        openFile = pszPath;
        files[openFile];  // created when missing, never truncated
        position = std::string::npos;
        return &openFile;
    }
    bool SeekLogFileEnd(LogFileHandle, std::uint64_t* pn) override {
        if (bFailFileSeek) return false;
        position = files[openFile].size();
        *pn = streamFiles.count(openFile) ? LOG_STREAM_LENGTH : position;
        return true;
    }
    bool WriteLogFile(LogFileHandle, const void* p, std::size_t n) override {
        if (bFailFileWrite) return false;
        const bool bCut = n > nFileRoom;
        if (bCut) n = nFileRoom;
        nFileRoom -= n;
        std::string& f = files[openFile];
        const std::size_t at = position == std::string::npos ? 0 : position;
        std::string text(static_cast<const char*>(p), n);
        if (at >= f.size())
            f += text;
        else
            f.replace(at, n, text);
        position = at + n;
        return !bCut;
    }
    bool OverwriteLogFileEnd(LogFileHandle, const void* p, std::size_t n) override {
        std::string& f = files[openFile];
        if (streamFiles.count(openFile) || n > f.size()) return false;
        f.replace(f.size() - n, n, static_cast<const char*>(p), n);
        return true;
    }
    bool CloseLogFile(LogFileHandle) override {
        ++nFileCloses;
        openFile.clear();
        return !bFailFileClose;
    }

    BridgeGuid lastGuid{};

private:
    static Answer Take(const std::function<Answer(const Call&)>& hook, std::deque<Answer>& queue,
                       const Call& call, Answer fallback) {
        if (hook) return hook(call);
        if (queue.empty()) return fallback;
        Answer a = std::move(queue.front());
        queue.pop_front();
        return a;
    }

    std::string openFile;
    std::size_t position = std::string::npos;
};

}  // namespace usbbridge::testing

#endif
