// A copy of every field of a bridge object, so that a test can name exactly which
// fields a call changed.
#ifndef USBBRIDGE_TESTS_UNIT_BRIDGE_SNAPSHOT_H
#define USBBRIDGE_TESTS_UNIT_BRIDGE_SNAPSHOT_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "library/bridge.h"

namespace usbbridge::testing {

// Copies a bridge's state into plain values that later calls on the bridge cannot alter. A
// snapshot taken before a call and one taken after it go to ChangedFields, which compares them
// member by member and returns the names of those that differ. A new bridge field needs a member,
// a copy in the constructor and a check in ChangedFields; without the check its changes go
// unreported.
struct BridgeSnapshot {
    std::int32_t bHalted, bCancelRequest;
    std::array<BridgeHandle, MAX_BRIDGES> hDevice;
    std::array<std::uint8_t, CUSBBridge::REPLY_BUFFER_SIZE> replyBuffer;
    std::array<std::uint8_t, CUSBBridge::COMMAND_BUFFER_SIZE> commandBuffer;
    std::int32_t nIRPStatus;
    std::uint8_t byLastError;
    std::int32_t nLogIndex, bLogEnabled;
    std::string strLogFile;
    std::int32_t bBusy, nRetryCount;
    std::uint8_t byPollingMode;

    // The fields are read one after another, with no lock taken here, so the copy is one
    // consistent state only while no other thread is changing the bridge.
    explicit BridgeSnapshot(const CUSBBridge& b)
        : bHalted(b.m_bHalted.load()),
          bCancelRequest(b.m_bCancelRequest.load()),
          nIRPStatus(b.m_nIRPStatus),
          byLastError(b.m_byLastError),
          nLogIndex(b.m_nLogIndex),
          bLogEnabled(b.m_bLogEnabled.load()),
          strLogFile(b.m_strLogFile),
          bBusy(b.m_bBusy.load()),
          nRetryCount(b.m_nRetryCount),
          byPollingMode(b.m_byPollingMode) {
        // The arrays have no initializer and hold indeterminate values until these copies fill
        // them. std::copy checks no bounds, so each array must be at least as long as its source.
        std::copy(std::begin(b.m_hDevice), std::end(b.m_hDevice), hDevice.begin());
        std::copy(std::begin(b.m_ReplyBuffer), std::end(b.m_ReplyBuffer), replyBuffer.begin());
        std::copy(std::begin(b.m_CommandBuffer), std::end(b.m_CommandBuffer),
                  commandBuffer.begin());
    }
};

// Names of the fields that differ between two snapshots, in field order.
inline std::vector<std::string> ChangedFields(const BridgeSnapshot& a, const BridgeSnapshot& b) {
    std::vector<std::string> out;
    // Appends on a difference only, so the order of the checks is the order of the result: if just
    // bBusy and nIRPStatus differ, it is m_nIRPStatus, then m_bBusy.
    auto check = [&](bool bSame, const char* pszName) {
        if (!bSame) out.emplace_back(pszName);
    };
    check(a.bHalted == b.bHalted, "m_bHalted");
    check(a.bCancelRequest == b.bCancelRequest, "m_bCancelRequest");
    check(a.hDevice == b.hDevice, "m_hDevice");
    // Buffers are compared whole: one changed byte or many give the name once, without the
    // position.
    check(a.replyBuffer == b.replyBuffer, "m_ReplyBuffer");
    check(a.commandBuffer == b.commandBuffer, "m_CommandBuffer");
    check(a.nIRPStatus == b.nIRPStatus, "m_nIRPStatus");
    check(a.byLastError == b.byLastError, "m_byLastError");
    check(a.nLogIndex == b.nLogIndex, "m_nLogIndex");
    check(a.bLogEnabled == b.bLogEnabled, "m_bLogEnabled");
    check(a.strLogFile == b.strLogFile, "m_strLogFile");
    check(a.bBusy == b.bBusy, "m_bBusy");
    check(a.nRetryCount == b.nRetryCount, "m_nRetryCount");
    check(a.byPollingMode == b.byPollingMode, "m_byPollingMode");
    return out;
}

}  // namespace usbbridge::testing

#endif
