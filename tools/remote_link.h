// usbbridge remote: the boards of a service on another machine, served under a local
// prefix of this process. One OpenSSH master connection (the user's ssh, config and
// keys) carries them; every connection a program makes to the local prefix becomes
// one channel of that master, running `usbbridge dial-stdio` on the far side, which
// connects to the far service as the login user. The far service's rules (its
// group, its sessions, its refusals) hold as for a program on its own machine.
#ifndef USBBRIDGE_TOOLS_REMOTE_LINK_H
#define USBBRIDGE_TOOLS_REMOTE_LINK_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote_stream.h"

namespace usbbridge::tool::remote {

struct LinkOptions {
    SshTarget target;
    std::optional<std::string> farPrefix;  // the far side's default when unset
    std::string strLocalPrefix;            // empty: @usbbridge-remote-HOST-PID
    std::vector<std::string> sshOptions;   // each handed to ssh as -o OPTION
    std::string strRemoteTool = "usbbridge";
    std::string strSsh = "ssh";
};

// What Serve tells its caller once the boards are served.
struct Served {
    std::string strLocalPrefix;
    std::string strFarPrefix;
    std::size_t nBoards;
};

// Exit codes of usbbridge remote, beside the tool's usage error (2).
inline constexpr int LINK_STOPPED = 0;     // SIGINT or SIGTERM
inline constexpr int LINK_FAILED = 1;      // no SSH connection, or it ended
inline constexpr int LINK_NO_SERVICE = 3;  // the far side has no service for this user

// Connects, checks the far side, serves until the SSH connection ends or a stop
// signal. ready is called once the local prefix serves; messages go to stderr as
// "usbbridge remote: ...". Everything it started is gone when it returns.
int Serve(const LinkOptions& options, const std::function<void(const Served&)>& ready);

}  // namespace usbbridge::tool::remote

#endif
