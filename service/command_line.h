// usbbridged's command line read into what the program does next. Pure: it starts no
// service, opens no file and reads no environment; the caller passes the namespace
// variable's value and the group-name lookup, and resolves the board list itself (an
// i2c: board looks up its adapter).
#ifndef USBBRIDGE_SERVICE_COMMAND_LINE_H
#define USBBRIDGE_SERVICE_COMMAND_LINE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "service/server.h"

namespace usbbridge::service {

struct CommandLine {
    enum class Action { Serve, Help, Version, Admin, Refuse };
    Action action = Action::Serve;
    std::string strRefusal;  // Refuse: why, as usbbridged prints it before its hint
    // Prefix, group, clock and verbosity; the boards and the capture are the caller's.
    ServerOptions options;
    std::string strBoards;                // Serve: the boards' text, for ParseBoardList
    std::string strCapture;               // Serve: --capture's file, empty for none
    std::vector<std::string> adminWords;  // Admin: the command's words, never empty
};

// A group's number by its name; false for no such group.
using GroupLookup = bool (*)(const std::string& name, gid_t* pGroup);

// Reads argv[1..argc-1]. pszNamespace is the value of USBBRIDGE_NAMESPACE (null or
// empty when unset).
CommandLine ParseCommandLine(int argc, char** argv, const char* pszNamespace,
                             GroupLookup lookupGroup);

}  // namespace usbbridge::service

#endif
