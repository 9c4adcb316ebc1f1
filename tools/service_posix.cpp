// The service a run talks to on Linux, and why the library found no board there: the
// tool asks the service itself, as the library does (a versioned ENUMERATE under the
// same prefix), and reads what the library cannot report through its results: no
// service, a service of another user, a refusal and its reason, another protocol
// version, or a silent service.
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system.h"
#include "text/prefix_refusal.h"
#include "wire/abstract_socket.h"
#include "wire/driver_contract.h"
#include "wire/service_address.h"
#include "wire/service_protocol.h"

namespace usbbridge::tool {

namespace {

constexpr int kReplyTimeoutMs = 10000;  // the library's bound

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Empty when the uid has no account entry; RefusalWords then prints a placeholder for the name.
std::string UserName(uid_t uid) {
    char buffer[4096];
    passwd entry{};
    passwd* pEntry = nullptr;
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &pEntry) == 0 && pEntry != nullptr)
        return pEntry->pw_name;
    return std::string();
}

// True when the user's account is in the group (primary or listed) although this
// process does not have it: the membership is newer than the login session.
bool MemberNotInThisSession(uid_t uid, gid_t group) {
    // The first call just asks for the number of groups. The extra element keeps the size above
    // zero, since a size of zero would make the second call count again instead of filling the
    // list.
    std::vector<gid_t> mine(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
    const int nMine = getgroups(static_cast<int>(mine.size()), mine.data());
    // The effective group is compared separately, because getgroups need not include it. A process
    // that has the group is not the case looked for here.
    if (nMine < 0 || getegid() == group ||
        std::find(mine.begin(), mine.begin() + nMine, group) != mine.begin() + nMine)
        return false;
    char buffer[16384];
    passwd user{};
    passwd* pUser = nullptr;
    if (getpwuid_r(uid, &user, buffer, sizeof(buffer), &pUser) != 0 || pUser == nullptr)
        return false;
    if (pUser->pw_gid == group) return true;
    const std::string name = pUser->pw_name;
    // Has to hold the group's whole member list. If it does not fit, getgrgid_r fails and the
    // answer is false, which costs the user just the more precise hint.
    char groupBuffer[65536];
    struct group entry {};
    struct group* pEntry = nullptr;
    if (getgrgid_r(group, &entry, groupBuffer, sizeof(groupBuffer), &pEntry) != 0 ||
        pEntry == nullptr)
        return false;
    for (char** p = pEntry->gr_mem; *p != nullptr; ++p)
        if (name == *p) return true;
    return false;
}

std::string RefusalWords(const wire::Refusal& r) {
    if (r.reason == wire::REFUSED_FULL)
        return "the service refused this connection: it has no free connection or session "
               "(too many programs at once); try again when one has ended";
    const std::string who = "the service refused this user (uid " + std::to_string(r.peerUid) + ")";
    if (r.group != wire::NO_GROUP) {
        // The service's words: shown escaped, as any text from outside.
        const std::string group = r.szGroup[0] != '\0'
                                      ? wire::ShownText(r.szGroup, wire::kWholeText)
                                      : std::to_string(r.group);
        if (MemberNotInThisSession(r.peerUid, r.group))
            return who + ": it is in the group " + Quoted(group) +
                   " already, but this login session is not: log in again (or run 'newgrp " +
                   group + "')";
        const std::string name = UserName(r.peerUid);
        return who + ": add it to the group " + Quoted(group) + " (sudo adduser " +
               (name.empty() ? std::string("USER") : name) + " " + group + "), then log in again";
    }
    const std::string served =
        r.serviceUid == 0 ? std::string("root")
                          : "root and its own user (uid " + std::to_string(r.serviceUid) + ")";
    return who + ": it serves only " + served +
           " and no group; to let others in, start it with --allow-group GROUP "
           "(the packaged service serves the group 'usbbridge')";
}

// Connects to the service; -1 with errno set on failure.
int Connect(const char* pszAddress) {
    sockaddr_un addr{};
    socklen_t nAddr = 0;
    // No system call has failed at this point, so errno is set by hand to give the caller a reason
    // to print.
    if (!wire::MakeAbstractAddress(pszAddress, &addr, &nAddr)) {
        errno = EINVAL;
        return -1;
    }
    // SOCK_SEQPACKET keeps message boundaries: one send is one request, and one recv gives one
    // whole reply.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), nAddr) != 0) {
        // close may change errno, and the caller needs the one from connect.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

// Picks the prefix in the order option, simulation, environment, and writes it back to the
// environment variable, where ServicePrefix and the library read it. It must therefore run before
// the library is initialized. False with a message in pError when the prefix is refused or cannot
// be set.
bool SelectService(const std::string* pOption, bool bSimulate, std::string* pPrefix,
                   std::string* pError) {
    const char* pszVariable = wire::NAMESPACE_VARIABLE;
    if (pOption != nullptr) {
        *pError = wire::PrefixRefusal("--namespace ", pOption->c_str());
        // PrefixRefusal returns the reason, so an empty string means the prefix is accepted.
        if (!pError->empty()) return false;
        *pPrefix = *pOption;
    } else if (bSimulate) {
        // Boards of this process alone, beside any installed service and other runs.
        *pPrefix = "@usbbridge-run-" + std::to_string(getpid());
    } else {
        const char* pszValue = std::getenv(pszVariable);
        // A null result marks a value that cannot serve as a prefix; the message names the
        // variable, since the user gave no option to blame.
        if (wire::PrefixFromEnvironment(pszValue) == nullptr) {
            *pError = wire::PrefixRefusal(std::string(pszVariable) + "=", pszValue);
            return false;
        }
        *pPrefix = wire::PrefixFromEnvironment(pszValue);
    }
    // The library reads the variable at _Initialize.
    if (setenv(pszVariable, pPrefix->c_str(), 1) != 0) {
        *pError = std::string("cannot set ") + pszVariable + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// Reads what SelectService stored, so the diagnosis asks the same service as the library did.
std::string ServicePrefix() {
    const char* pszPrefix = wire::PrefixFromEnvironment(std::getenv(wire::NAMESPACE_VARIABLE));
    return pszPrefix != nullptr ? pszPrefix : wire::DEFAULT_PREFIX;
}

}  // namespace

NoBoardReason ExplainNoBoard() {
    const std::string prefix = ServicePrefix();
    char szAddress[wire::MAX_SERVICE_ADDRESS + 1];
    wire::ServiceAddressFor(prefix.c_str(), szAddress);
    const std::string at = "the service at " + std::string(szAddress);
    const bool bDefault = prefix == wire::DEFAULT_PREFIX;
    const int fd = Connect(szAddress);
    if (fd < 0) {
        if (errno != ECONNREFUSED && errno != ENOENT)
            return {"no board found: cannot reach " + at + ": " + std::strerror(errno), false};
        if (bDefault) return {"no board found: is usbbridged running? (or add --simulate)", false};
        return {"no board found: no service at " + prefix + " (" + wire::NAMESPACE_VARIABLE + "=" +
                    prefix + "): is 'usbbridged --namespace " + prefix + "' running?",
                false};
    }
    ucred cred{};
    socklen_t nCred = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nCred) == 0 && cred.uid != 0 &&
        cred.uid != geteuid()) {
        close(fd);
        return {at + " runs as uid " + std::to_string(cred.uid) +
                    ", and the library talks only to a service of root or of this user (uid " +
                    std::to_string(geteuid()) + ")",
                true};
    }
    std::uint8_t request[wire::ENUMERATE_REQUEST_SIZE + wire::VERSION_SIZE];
    request[0] = wire::OP_ENUMERATE;
    wire::PutGuid(request + 1, BRIDGE_INTERFACE_GUID.Data1, BRIDGE_INTERFACE_GUID.Data2,
                  BRIDGE_INTERFACE_GUID.Data3, BRIDGE_INTERFACE_GUID.Data4);
    wire::PutU16(request + wire::ENUMERATE_REQUEST_SIZE, wire::PROTOCOL_VERSION);
    // A refusing service has closed already; its reason is still there to be read.
    [[maybe_unused]] const ssize_t nSent =
        send(fd, request, sizeof(request), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::vector<std::uint8_t> reply(wire::MAX_MESSAGE);
    pollfd p{fd, POLLIN, 0};
    int nReady;
    while ((nReady = poll(&p, 1, kReplyTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (nReady == 0) {
        close(fd);
        return {at + " gave no reply within 10 s (is it stopped, or stuck?)", true};
    }
    ssize_t n = recv(fd, reply.data(), reply.size(), 0);
    // A service that closed with the request unread resets the connection; what it
    // said before closing is behind the reset.
    if (n < 0 && errno == ECONNRESET) n = recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
    close(fd);
    if (n <= 0)
        return {at + " closed the connection without a reply (an older usbbridged that refuses "
                     "this user says no more)",
                true};
    const auto nReply = static_cast<std::size_t>(n);
    wire::Refusal refusal;
    if (wire::GetRefusal(reply.data(), nReply, &refusal)) return {RefusalWords(refusal), true};
    if (nReply < wire::ENUMERATE_REPLY_HEADER || reply[0] != wire::OP_ENUMERATE ||
        reply[1] > wire::RESULT_FAILED)
        return {at + " gave a malformed reply: is it a usbbridged?", true};
    // The version follows the list; a reply without one is a service of no version.
    std::size_t end = wire::ENUMERATE_REPLY_HEADER;
    const std::uint32_t nCount = wire::GetU32(reply.data() + 2);
    for (std::uint32_t i = 0; i < nCount && end < nReply; ++i) {
        const void* pNul = std::memchr(reply.data() + end, 0, nReply - end);
        if (pNul == nullptr) break;
        end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pNul) - reply.data()) + 1;
    }
    if (nReply == end + wire::VERSION_SIZE) {
        const std::uint16_t version = wire::GetU16(reply.data() + end);
        if (version != wire::PROTOCOL_VERSION)
            return {at + " speaks protocol version " + std::to_string(version) +
                        ", this tool and its library speak version " +
                        std::to_string(wire::PROTOCOL_VERSION) +
                        ": install usbbridge and usbbridged of one release",
                    true};
    }
    if (reply[1] == wire::RESULT_FAILED)
        return {"no board found: " + at + " failed the request (is it stopping?)", false};
    if (nCount == 0) {
        const std::string admin = bDefault ? "usbbridged --admin add"
                                           : "usbbridged --namespace " + prefix + " --admin add";
        return {"no board found: " + at + " serves none (add one with '" + admin + "')", false};
    }
    return {"no board found: " + at + " lists " + std::to_string(nCount) +
                " board(s), but none could be opened (all of their sessions taken?)",
            false};
}

}  // namespace usbbridge::tool
