// The library's core against a platform whose every answer comes from the input:
// discovery, every driver transfer and control request (their success, the counts
// they report, the bytes they return), the tick count and the log file. The input
// also picks the calls: any of the twenty exports with any arguments, the log on for
// part of the inputs.
//
// Rules checked beyond what the sanitizers see: every result lies in the documented
// set of its call; the busy flag is free after every call; no device set or log file
// stays open after a call; the device table holds exactly the handles that are open,
// and none is left open at the end; a read never writes past the bytes it reports.
#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "library/bridge.h"
#include "tests/unit/null_platform.h"

namespace usbbridge::fuzz {
namespace {

// Control fails the run on a request with a code outside this list, so a new code sent by the
// library has to be added here first.
constexpr std::uint32_t IOCTL_CODES[] = {IOCTL_BRIDGE_RESET, IOCTL_BRIDGE_GET_STATUS,
                                         IOCTL_BRIDGE_SET_OPTION};
// One mebibyte. WriteLogFile tests the size before it appends, so the text may pass this by the
// length of one write before it is dropped.
constexpr std::size_t MAX_LOG = 1 << 20;
constexpr std::uint8_t CANARY = 0xA5;
// A stray write to one of the 16 bytes behind a buffer still lands in owned memory, where
// UntouchedFrom finds it.
constexpr std::size_t GUARD = 16;

// Draws its answers from the same FuzzInput that CallOne takes its arguments from, so both are
// interleaved in one stream: adding, removing or reordering a draw changes what a saved input
// does. The open handles, sets and logs are booked here, and CheckState compares them with the
// bridge after each call.
class FuzzPlatform final : public usbbridge::testing::NullPlatform {
public:
    // Holds a reference, so the input must outlive the platform.
    explicit FuzzPlatform(FuzzInput& input) : m_In(input) {}
    ~FuzzPlatform() = default;

    DeviceSetHandle OpenDeviceSet(const BridgeGuid&, std::uint32_t* pdwError) override {
        if (m_In.Below(8) == 0) {
            *pdwError = m_In.Bool() ? 2 : 13;
            return nullptr;
        }
        *pdwError = 0;
        // 0 to 10 interfaces, while the bridge has slots for 8: discovery must also cope with more
        // boards than it can hold.
        m_nInterfaces = m_In.Below(11);
        ++nOpenSets;
        // The member's address is just a non-null token that the other two calls can recognise;
        // nothing is allocated, and closing only lowers the count.
        return &m_nInterfaces;
    }
    std::uint32_t GetInterfacePath(DeviceSetHandle hSet, std::uint32_t dwMemberIndex, char* pszPath,
                                   std::size_t cchPath) override {
        FUZZ_CHECK(hSet == &m_nInterfaces && nOpenSets == 1, "path asked of no open set");
        if (dwMemberIndex >= m_nInterfaces) return 259;
        // The same answer as for a path that does not fit, given although this one might, so that
        // listing also fails halfway through a set.
        if (m_In.Below(16) == 0) return 122;
        const std::string path = "@fuzz/board/" + std::to_string(dwMemberIndex);
        // The terminator counts: "@fuzz/board/3" has 13 characters and needs a cchPath of 14.
        if (path.size() + 1 > cchPath) return 122;
        std::memcpy(pszPath, path.c_str(), path.size() + 1);
        return 0;
    }
    void CloseDeviceSet(DeviceSetHandle hSet) override {
        FUZZ_CHECK(hSet == &m_nInterfaces && nOpenSets == 1, "closed a set that is not open");
        --nOpenSets;
    }

    BridgeHandle OpenDevice(const char* pszPath) override {
        FUZZ_CHECK(pszPath != nullptr && pszPath[0] == '@', "opened a path never listed");
        // A failed open is not entered in the open set, so closing its -1 would fail the check in
        // CloseDevice.
        if (m_In.Below(6) == 0) return -1;
        // Numbers are not reused within an input, so a handle kept after its close is caught
        // instead of passing for a newer device.
        const BridgeHandle h = m_nNextHandle++;
        open.insert(h);
        return h;
    }
    void CloseDevice(BridgeHandle hDevice) override {
        // erase gives 1 only for a handle that was in the set, so a second close of the same
        // handle fails here.
        FUZZ_CHECK(open.erase(hDevice) == 1, "closed handle %ld that is not open",
                   static_cast<long>(hDevice));
    }

    bool Write(BridgeHandle hDevice, const void* pData, std::uint32_t nLength,
               std::uint32_t* pnWritten) override {
        CheckTransfer(hDevice, pData, nLength);
        *pnWritten = 0;
        if (m_In.Below(8) == 0) return false;
        *pnWritten = Count(nLength);
        return true;
    }
    bool Read(BridgeHandle hDevice, void* pData, std::uint32_t nLength,
              std::uint32_t* pnRead) override {
        CheckTransfer(hDevice, pData, nLength);
        *pnRead = 0;
        if (m_In.Below(8) == 0) return false;
        // The reported count may exceed the request, but the copy is cut to it: asked for 64 bytes
        // with a count of 70, at most 64 are stored and 70 is reported. Without the cut the
        // harness itself would overrun the caller's buffer.
        const std::uint32_t nCount = Count(nLength);
        const auto bytes = m_In.Bytes(nCount < nLength ? nCount : nLength);
        if (!bytes.empty()) std::memcpy(pData, bytes.data(), bytes.size());
        *pnRead = nCount;
        return true;
    }
    bool Control(BridgeHandle hDevice, std::uint32_t dwCode, const void* pIn, std::uint32_t nIn,
                 void* pOut, std::uint32_t nOut, std::uint32_t* pnReturned) override {
        // The firmware state query and the driver option go to slot 0, and the reset to
        // the slot named, open or not: a free slot's handle fails like a closed one.
        FUZZ_CHECK(open.count(hDevice) == 1 || hDevice == INVALID_HANDLE_VALUE,
                   "control request on handle %ld that is not open", static_cast<long>(hDevice));
        FUZZ_CHECK(std::find(std::begin(IOCTL_CODES), std::end(IOCTL_CODES), dwCode) !=
                       std::end(IOCTL_CODES),
                   "control code 0x%x", dwCode);
        FUZZ_CHECK(
            nIn <= 1 && (nIn == 0 || pIn != nullptr) && nOut <= 2 && (nOut == 0 || pOut != nullptr),
            "control request with %u bytes in, %u out", nIn, nOut);
        *pnReturned = 0;
        // The invalid handle fails before anything is drawn, so such a request takes no input.
        if (hDevice == INVALID_HANDLE_VALUE || m_In.Below(8) == 0) return false;
        // For nOut = 2 this gives 0 to 3. As in Read, the copy stops at nOut and only the reported
        // count goes over.
        const std::uint32_t nCount = m_In.Below(nOut + 2);  // one more than asked, at times
        const auto bytes = m_In.Bytes(nCount < nOut ? nCount : nOut);
        if (!bytes.empty()) std::memcpy(pOut, bytes.data(), bytes.size());
        *pnReturned = nCount;
        return true;
    }

    // Either any value, so time may leap forwards or backwards between two calls, or a counter
    // that rises by one per use and so lets a wait that counts ticks make progress.
    std::uint32_t TickCount() override { return m_In.Bool() ? m_In.U32() : m_dwTick++; }

    LogFileHandle OpenLogFile(const char* pszPath) override {
        FUZZ_CHECK(pszPath != nullptr && pszPath[0] != '\0', "opened a log file without a name");
        FUZZ_CHECK(nOpenLogs == 0, "a second log file open");
        // A failed open leaves nOpenLogs alone, so the caller must not close it.
        if (m_In.Below(8) == 0) return nullptr;
        ++nOpenLogs;
        return &log;
    }
    bool SeekLogFileEnd(LogFileHandle hFile, std::uint64_t* pnLength) override {
        CheckLog(hFile);
        // Now and then a stream, which has no length.
        *pnLength = m_In.Below(8) == 0 ? LOG_STREAM_LENGTH : log.size();
        // The length is set even when the call reports failure.
        return m_In.Below(16) != 0;
    }
    bool WriteLogFile(LogFileHandle hFile, const void* pData, std::size_t nLength) override {
        CheckLog(hFile);
        // Emptying the log also brings the length seen by SeekLogFileEnd back to zero, as if the
        // file had been truncated.
        if (log.size() > MAX_LOG) log.clear();
        log.append(static_cast<const char*>(pData), nLength);
        // The bytes are kept even when failure is reported.
        return m_In.Below(16) != 0;
    }
    bool CloseLogFile(LogFileHandle hFile) override {
        CheckLog(hFile);
        // The file counts as closed even if the result says the close failed; trying again would
        // trip CheckLog.
        --nOpenLogs;
        return m_In.Below(16) != 0;
    }

    std::set<BridgeHandle> open;
    int nOpenSets = 0;
    int nOpenLogs = 0;
    std::string log;

private:
    void CheckTransfer(BridgeHandle hDevice, const void* pData, std::uint32_t nLength) {
        FUZZ_CHECK(open.count(hDevice) == 1, "transfer on handle %ld that is not open",
                   static_cast<long>(hDevice));
        // Bounds the length to 1..65536, which also keeps nLength + 1 in Count from wrapping to
        // zero, where the modulo would divide by it.
        FUZZ_CHECK(pData != nullptr && nLength != 0 && nLength <= 65536,
                   "transfer of %u bytes from %p", nLength, pData);
    }
    void CheckLog(LogFileHandle hFile) const {
        FUZZ_CHECK(hFile == &log && nOpenLogs == 1, "log file call on no open file");
    }
    // The count a driver reports: mostly all of it, else fewer, none, or more.
    std::uint32_t Count(std::uint32_t nLength) {
        // For nLength = 64: case 0 reports 0, case 1 reports 65 to 320, cases 2 and 3 report 0 to
        // 64, and the other four report 64.
        switch (m_In.Below(8)) {
            case 0:
                return 0;
            case 1:
                return nLength + 1 + m_In.Byte();
            case 2:
            case 3:
                return m_In.U16() % (nLength + 1);
            default:
                return nLength;
        }
    }

    FuzzInput& m_In;
    std::uint32_t m_nInterfaces = 0;
    BridgeHandle m_nNextHandle = 100;
    std::uint32_t m_dwTick = 0;
};

// A caller's buffer of n bytes with a guard behind it, or null at times.
struct Buffer {
    // The bytes are allocated even when get() will give null, so UntouchedFrom works in both
    // cases.
    Buffer(FuzzInput& in, std::size_t n) : bytes(n + GUARD, CANARY), bNull(in.Below(16) == 0) {}
    std::uint8_t* get() { return bNull ? nullptr : bytes.data(); }
    // Nothing changed from byte n on.
    bool UntouchedFrom(std::size_t n) const {
        // Runs to the end of the guard, so one call covers both the unused tail of the buffer and
        // the bytes behind it.
        for (std::size_t i = n; i < bytes.size(); ++i)
            if (bytes[i] != CANARY) return false;
        return true;
    }
    std::vector<std::uint8_t> bytes;
    bool bNull;
};

// Failures reach down to -255 and successes count up to the length asked. wLength is promoted to
// int, so a negative n compares correctly.
bool IsCommandResult(std::int32_t n, std::uint16_t wLength) { return n >= -255 && n <= wLength; }

// Runs after failed calls too: an early return in the bridge must still clear the flag and close
// what it opened.
void CheckState(const CUSBBridge& bridge, const FuzzPlatform& platform, int nCall) {
    FUZZ_CHECK(bridge.m_bBusy.load() == 0, "busy flag left set by call %d", nCall);
    FUZZ_CHECK(platform.nOpenSets == 0, "device set left open by call %d", nCall);
    FUZZ_CHECK(platform.nOpenLogs == 0, "log file left open by call %d", nCall);
    std::size_t nInTable = 0;
    for (BridgeHandle h : bridge.m_hDevice) {
        if (h == INVALID_HANDLE_VALUE) continue;
        ++nInTable;
        FUZZ_CHECK(platform.open.count(h) == 1, "slot holds handle %ld that is closed",
                   static_cast<long>(h));
    }
    // The loop proves that each handle in the table is open; equal counts then expose one that was
    // opened but not stored. A handle stored in two slots also shows, as 2 in the table against 1
    // open.
    FUZZ_CHECK(nInTable == platform.open.size(), "%zu handles open, %zu in the table",
               platform.open.size(), nInTable);
}

// One call of one export, chosen by the input, with its result checked.
void CallOne(CUSBBridge& bridge, FuzzInput& in) {
    // Values 0 to 18 have a case of their own and 19 falls to the default, SetLog. A new export
    // needs a higher bound here as well as a case.
    const std::uint32_t nOp = in.Below(20);
    // -1 to 8: the eight valid slots and one index beyond each end. The arguments below are drawn
    // for each call, used or not, so the start of a call has the same layout whatever the
    // operation.
    const std::int32_t nIndex = static_cast<std::int32_t>(in.Below(10)) - 1;
    const std::uint8_t bySlave = in.Byte();
    const std::uint8_t bySub = in.Byte();
    const std::uint16_t wLength = in.Bool() ? in.U16() : in.Byte();
    const std::uint16_t wAux = in.Bool() ? 400 : in.U16();
    const std::uint8_t byExtra = in.Byte();
    std::int32_t r = 0;
    switch (nOp) {
        case 0:
            r = bridge.Initialize();
            FUZZ_CHECK(r == 0 || r == 1, "_Initialize gave %d", r);
            break;
        case 1:
            r = bridge.ReleaseDevice(nIndex);
            // Releasing a valid slot must give 1 even if no device is open in it.
            FUZZ_CHECK(r == (nIndex >= 0 && nIndex < 8 ? 1 : 0), "_ReleaseDevice gave %d", r);
            FUZZ_CHECK(bridge.m_nIRPStatus == 0, "IRP status kept by _ReleaseDevice");
            break;
        case 2:
            r = bridge.GetInstanceCount();
            FUZZ_CHECK(r >= 0 && r <= 8, "_GetInstanceCount gave %d", r);
            break;
        case 3:
            r = bridge.GetDeviceHandle(nIndex);
            // The range test comes before the table access and keeps -1 and 8 from indexing
            // m_hDevice. A result of -1 is accepted for any index.
            FUZZ_CHECK(r == -1 || (nIndex >= 0 && nIndex < 8 && r == bridge.m_hDevice[nIndex]),
                       "_GetDeviceHandle gave %d", r);
            break;
        case 4:
        case 5: {
            // One choice in eight gives a length of -255 to 0, the rest 0 to 1099. For zero or
            // less the buffer is only its guard, so any byte stored by a receive shows.
            const std::int32_t nLength =
                in.Below(8) == 0 ? -static_cast<std::int32_t>(in.Byte()) : in.U16() % 1100;
            Buffer buffer(in, nLength > 0 ? static_cast<std::size_t>(nLength) : 0);
            if (nOp == 4 && !buffer.bNull)
                for (auto& b : buffer.bytes) b = in.Byte();
            r = nOp == 4 ? bridge.SendData(buffer.get(), nLength, nIndex)
                         : bridge.ReceiveData(buffer.get(), nLength, nIndex);
            // The upper bound holds although Count may report more than was asked: the bridge must
            // not pass such a count on. Only a send may give -2.
            FUZZ_CHECK(r >= (nOp == 4 ? -2 : -1) && r <= (nLength > 0 ? nLength : 0),
                       "raw transfer of %d bytes gave %d", nLength, r);
            // Checked from the full length, not from r, so bytes between r and nLength may have
            // changed.
            if (nOp == 5)
                FUZZ_CHECK(buffer.UntouchedFrom(nLength > 0 ? nLength : 0),
                           "_ReceiveData wrote past the buffer");
            break;
        }
        case 6:
            r = bridge.ResetUSBFirmware(nIndex);
            FUZZ_CHECK(r == 0 || r == 1 || r == -1, "_ResetUSBFirmware gave %d", r);
            break;
        case 7:
            r = bridge.GetIRPStatus(nIndex);
            FUZZ_CHECK(r >= 0 && r <= 255 && bridge.m_nIRPStatus == 0, "_GetIRPStatus gave %d", r);
            break;
        case 8:
            r = bridge.ClearBuffer(in.Byte(), nIndex);
            FUZZ_CHECK(r >= -1 && r <= 512, "_ClearBuffer gave %d", r);
            break;
        case 9:
        case 10:
        case 11: {
            Buffer buffer(in, wLength);
            const std::uint8_t byLo = in.Byte();
            // DebugReadSuccessiveAddr takes wAux as a single byte, so 400 arrives there as 144.
            if (nOp == 9)
                r = bridge.DebugRead(bySlave, bySub, buffer.get(), wLength, wAux, byExtra, nIndex);
            else if (nOp == 10)
                r = bridge.DebugReadSuccessiveAddr(bySlave, bySub, byLo, buffer.get(), wLength,
                                                   static_cast<std::uint8_t>(wAux), byExtra,
                                                   nIndex);
            else
                r = bridge.DebugReadWordSubAddr(bySlave, bySub, byLo, buffer.get(), wLength, wAux,
                                                byExtra, nIndex);
            FUZZ_CHECK(IsCommandResult(r, wLength), "register read of %u bytes gave %d", wLength,
                       r);
            // After a success nothing from byte r on may have changed. After a failure part of the
            // data may already be stored, so only the next check, from wLength on, applies.
            if (r >= 0) FUZZ_CHECK(buffer.UntouchedFrom(r), "read wrote past its %d bytes", r);
            FUZZ_CHECK(buffer.UntouchedFrom(wLength), "read wrote past the buffer");
            break;
        }
        case 12:
        case 13: {
            Buffer buffer(in, wLength);
            if (nOp == 12)
                r = bridge.DebugWrite(bySlave, bySub, buffer.get(), wLength, wAux, byExtra, nIndex);
            else
                r = bridge.DebugWriteWordSubAddr(bySlave, bySub, in.Byte(), buffer.get(), wLength,
                                                 wAux, byExtra, nIndex);
            // A write is all or nothing: a positive result short of wLength fails, as with 10 for
            // a length of 16.
            FUZZ_CHECK(r < 0 || r == 0 || r == wLength, "register write of %u bytes gave %d",
                       wLength, r);
            FUZZ_CHECK(IsCommandResult(r, wLength), "register write gave %d", r);
            break;
        }
        case 14: {
            Buffer line(in, 258);
            r = bridge.ISPWriteLine(bySlave, bySub, wAux, line.get(), nIndex);
            FUZZ_CHECK(r >= -1 && r <= 258, "_ISPWriteLine gave %d", r);
            break;
        }
        case 15:
            r = bridge.SetUSBDelay(in.Byte(), nIndex);
            FUZZ_CHECK(r == 0 || r == 1, "_SetUSBDelay gave %d", r);
            break;
        case 16: {
            // Mostly the meaningful values: modes, retry counts, stop and resume.
            const std::uint8_t byValue = in.Bool() ? in.Byte() : 108 + in.Below(4);
            r = bridge.SetUSBPolling(byValue, nIndex);
            FUZZ_CHECK(r == 0 || r == 1, "_SetUSBPolling gave %d", r);
            break;
        }
        case 17:
            r = bridge.SetUSBSpeedMode(in.Byte(), nIndex);
            FUZZ_CHECK(r == 0 || r == 1, "_SetUSBSpeedMode gave %d", r);
            break;
        case 18:
            r = bridge.SetEnumDevice(nIndex);
            FUZZ_CHECK(r == 0 || r == 1, "_SetEnumDevice gave %d", r);
            break;
        default: {
            // The name may be empty or start with a zero byte, which c_str() makes empty too.
            // SetLog must still give 1, while OpenLogFile fails the run if it is asked to open
            // such a name.
            const auto name = in.Block();
            const std::string strName(name.begin(), name.end());
            r = bridge.SetLog(in.Byte(), in.Below(8) == 0 ? nullptr : strName.c_str());
            FUZZ_CHECK(r == 1, "_SetLog gave %d", r);
            break;
        }
    }
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    FuzzInput in(pData, nSize);
    FuzzPlatform platform(in);
    {
        // Declared after the platform, in a block of its own: the bridge is destroyed while the
        // platform still lives, and its destructor has to close the remaining devices before the
        // check below the block.
        usbbridge::CUSBBridge bridge(platform);
        if (in.Bool()) bridge.SetLog(1, "bridge.log");
        // Stops when the input is used up; the cap of 256 bounds the time a long input can take.
        for (int nCall = 0; !in.Empty() && nCall < 256; ++nCall) {
            CallOne(bridge, in);
            CheckState(bridge, platform, nCall);
        }
    }
    FUZZ_CHECK(platform.open.empty(), "%zu handles left open", platform.open.size());
    return 0;
}
