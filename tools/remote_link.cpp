// usbbridge remote (tools/remote_link.h): the SSH master, the local listeners, and one
// relay thread per local connection, each with an ssh channel of its own.
#include "remote_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "text/prefix_refusal.h"
#include "text/shown_text.h"
#include "usbbridge_version.h"
#include "wire/abstract_socket.h"
#include "wire/driver_contract.h"
#include "wire/service_address.h"
#include "wire/service_protocol.h"

extern char** environ;

namespace usbbridge::tool::remote {

namespace {

constexpr int kGreetingTimeoutMs = 30000;  // a far login shell and the tool's start
constexpr int kReplyTimeoutMs = 10000;     // the library's bound for one reply
constexpr int kChildExitMs = 5000;         // a channel's ssh after its stdin closed
// Counts relay threads, and so the channels opened for local programs; Accept refuses the next
// connection with REFUSED_FULL.
constexpr std::size_t kMaxConnections = 64;

// Written by the signal handler and never read empty, so one stop signal keeps the read end
// readable for whichever poll looks at it next.
int g_stopPipe[2] = {-1, -1};

// Does no more than a write, which is allowed in a signal handler. The pipe is non-blocking, so a
// full one cannot hang the handler; the byte that is lost then does not matter, as the pipe is
// readable already.
void OnStopSignal(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &byte, 1);
}

void Say(const std::string& text) { std::fprintf(stderr, "usbbridge remote: %s\n", text.c_str()); }

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no bound at all. A deadline already past
// gives 0, which makes poll look once and return.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Leaves -1 behind, so closing the same variable twice is harmless and cannot hit a number that
// another thread has been given since.
void CloseFd(int* pFd) {
    if (*pFd >= 0) ::close(*pFd);
    *pFd = -1;
}

// A process started with pipes for the descriptors asked for (-1: the one given).
struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int in = -1;   // its standard input, written here
    int out = -1;  // its standard output, read here
    int err = -1;  // its standard error, read here

    void CloseAll() {
        CloseFd(&pidfd);
        CloseFd(&in);
        CloseFd(&out);
        CloseFd(&err);
    }
};

// Starts argv with stdin and stdout as pipes (or /dev/null when !bStreams) and stderr
// as a pipe when bCaptureErr (else this process's stderr).
bool Spawn(const std::vector<std::string>& argv, bool bStreams, bool bCaptureErr, Child* pChild,
           std::string* pError) {
    // Ends that are never opened stay -1, which lets the failure path and the closes after the
    // spawn treat the cases with and without pipes alike.
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // The message is built before the closes, because those may change errno.
    const auto fail = [&](const char* what) {
        *pError = std::string(what) + ": " + std::strerror(errno);
        for (int* p : {inPipe, outPipe, errPipe}) {
            CloseFd(&p[0]);
            CloseFd(&p[1]);
        }
        return false;
    };
    // Close-on-exec matters with several relay threads spawning at once: an ssh that inherited
    // another channel's pipe end would hold it open, and the reader there would see no EOF. The
    // dup2 actions below give the child copies without that flag.
    if (bStreams && (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0))
        return fail("pipe");
    if (bCaptureErr && ::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (bStreams) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (bCaptureErr) posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The child starts with the signals this process ignores or blocks as the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    // The pointers lead into argv's strings, which must outlive the spawn call; it does not write
    // through them.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed here whether or not it started. If this process kept the write
    // end of the output pipe, reading the child's output would never reach EOF.
    CloseFd(&inPipe[0]);
    CloseFd(&outPipe[1]);
    CloseFd(&errPipe[1]);
    if (err != 0) {
        // posix_spawnp returns its error instead of setting errno, and the failure path reads
        // errno.
        errno = err;
        return fail(("cannot run " + wire::ShownText(argv[0])).c_str());
    }
    pChild->pid = pid;
    // Stays -1 where the kernel has no pidfd_open. StartMaster refuses to go on then, while Reap
    // falls back to killing at once.
    pChild->pidfd = static_cast<int>(::pidfd_open(pid, 0));
    pChild->in = inPipe[1];
    pChild->out = outPipe[0];
    pChild->err = errPipe[0];
    return true;
}

// Waits up to nMs for the child to end, then kills it; its exit status (as waitpid).
int Reap(Child* pChild, int nMs) {
    // Never started, or reaped before: the pid is set to -1 below so that a later call cannot
    // signal a process that has since got the same number.
    if (pChild->pid < 0) return 0;
    if (pChild->pidfd >= 0) {
        pollfd p{pChild->pidfd, POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::milliseconds(nMs);
        while (::poll(&p, 1, MillisecondsLeft(deadline)) < 0 && errno == EINTR) {
        }
        // No event means the time ran out with the child still running. A child that had ended
        // keeps its own status, even with a bound of 0.
        if (p.revents == 0) ::kill(pChild->pid, SIGKILL);
    } else {
        ::kill(pChild->pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pChild->pid, &status, 0) < 0 && errno == EINTR) {
    }
    pChild->pid = -1;
    // The pipes are closed only after the child is gone, so text still wanted from them must be
    // read before this call.
    pChild->CloseAll();
    return status;
}

// Appends what is readable on fd to *pText (kept to its last 4 KiB); false at EOF.
bool ReadSome(int fd, std::string* pText) {
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    pText->append(buffer, static_cast<std::size_t>(n));
    // Drops the oldest bytes: 4000 held and 1024 new make 5024, so the first 928 go. The end is
    // what LastLine needs.
    if (pText->size() > 4096) pText->erase(0, pText->size() - 4096);
    return true;
}

// The last non-empty line of a program's messages, shown safely.
std::string LastLine(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    // For "a\nb\r\n" the trimming leaves end at 3, the search from index 2 finds the newline at 1,
    // and the line is the one byte at index 2, "b".
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    const std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                         end - (start == std::string::npos ? 0 : start + 1));
    return wire::ShownText(line, 300);
}

// Returns a listening descriptor that the caller owns, or -1 with *pError set. SOCK_SEQPACKET
// keeps message boundaries, and an abstract address leaves no file to remove: it is free again
// once the socket is closed.
int ListenAt(const std::string& address, std::string* pError) {
    sockaddr_un addr{};
    socklen_t nAddr = 0;
    if (address.size() > wire::MAX_DEVICE_PATH ||
        !wire::MakeAbstractAddress(address.c_str(), &addr, &nAddr)) {
        *pError = address + " is no valid address";
        return -1;
    }
    // Non-blocking, so that accept in the main loop returns instead of hanging when the waiting
    // program has already gone.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *pError = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), nAddr) != 0 || ::listen(fd, 64) != 0) {
        // Kept because close may overwrite errno before the message is made.
        const int err = errno;
        ::close(fd);
        *pError = err == EADDRINUSE ? address + " is taken (another usbbridge remote or service?)"
                                    : "cannot listen at " + address + ": " + std::strerror(err);
        return -1;
    }
    return fd;
}

// Ended is EOF before a whole greeting, Garbage is bytes that cannot be one, and Stopped covers
// both the stop descriptor and the watched one; a caller that cares which it was has to look
// again.
enum class GreetingEnd { Ok, Ended, Garbage, Timeout, Stopped };

// Reads the greeting from fd, the bytes behind it into *pReader. *pSeen holds what
// arrived when that was no greeting.
// It gives up when stopFd turns readable or watchFd hangs up (watchEvents: POLLIN for a
// pidfd, 0 for a socket whose close alone counts).
GreetingEnd ReadGreeting(int fd, int stopFd, int watchFd, short watchEvents, Greeting* pGreeting,
                         FrameReader* pReader, std::string* pSeen) {
    std::vector<std::uint8_t> bytes;
    // One deadline for the whole greeting, so a far side that sends a byte now and then cannot
    // stretch it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGreetingTimeoutMs);
    while (true) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}, {watchFd, watchEvents, 0}};
        const int nReady = ::poll(fds, 3, MillisecondsLeft(deadline));
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady <= 0) return GreetingEnd::Timeout;
        // Looked at before the data, so a stop wins over a greeting that arrives together with it.
        // Neither descriptor is read here: a stop stays visible to others that poll it.
        if (fds[1].revents != 0 || fds[2].revents != 0) return GreetingEnd::Stopped;
        std::uint8_t buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof(buffer))) < 0 && errno == EINTR) {
        }
        if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        // The result is negative for bytes that are no greeting, 0 while more are needed, and
        // otherwise the greeting's length.
        const long nGreeting = GetGreeting(bytes.data(), bytes.size(), pGreeting);
        if (nGreeting < 0) {
            pSeen->assign(bytes.begin(), bytes.end());
            return GreetingEnd::Garbage;
        }
        if (nGreeting > 0) {
            // A read may take in the start of the first frame. With 100 bytes here and a greeting
            // of 60, the other 40 go to the reader; dropping them would put it out of step with
            // the stream.
            const std::size_t nRest = bytes.size() - static_cast<std::size_t>(nGreeting);
            std::memcpy(pReader->Space(), bytes.data() + nGreeting, nRest);
            pReader->Take(nRest);
            return GreetingEnd::Ok;
        }
        if (n <= 0) {
            pSeen->assign(bytes.begin(), bytes.end());
            return GreetingEnd::Ended;
        }
    }
}

// One run of the tool. Run, on the calling thread, owns the master and does the polling and
// accepting; ServeConnection runs on a detached thread per connection and comes back through
// Rewrite and DropBoard. The destructor waits for those threads, as they use this object.
class Link {
public:
    explicit Link(const LinkOptions& options) : m_options(options) {
        m_strHost = options.target.Shown();
    }
    ~Link() { Cleanup(); }

    int Run(const std::function<void(const Served&)>& ready);

private:
    std::vector<std::string> SshArgs(bool bMaster, const std::string& strCommand) const;
    std::string FarCommand(const std::string& strWords) const;
    bool StartMaster(int* pExit);
    int Probe();
    int Explain();
    bool StartChannel(const std::string& suffix, bool bCaptureErr, Child* pChild,
                      std::string* pError);
    std::string GreetingFault(const Greeting& g) const;
    bool Rewrite(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>* pOut);
    static bool RewriteThunk(void* pContext, const std::uint8_t* p, std::size_t n,
                             std::vector<std::uint8_t>* pOut) {
        return static_cast<Link*>(pContext)->Rewrite(p, n, pOut);
    }
    void Accept(int listenFd, const std::string& suffix);
    // masterPidfd: the thread's own copy of the master's pidfd, closed at its end.
    void ServeConnection(int localFd, std::string suffix, int masterPidfd);
    void DropBoard(const std::string& suffix);
    void Wake();
    void Cleanup();

    LinkOptions m_options;
    std::string m_strHost;  // ssh://... as shown in messages
    std::string m_strDir;   // private directory of the control socket
    std::string m_strControl;
    // Both prefixes are set before the first relay thread starts and not changed afterwards, so
    // the threads read them without the lock.
    std::string m_strLocalPrefix;
    std::string m_strFarPrefix;
    Child m_master;
    // Collected while the master runs, since its last line is the reason given when the connection
    // fails or ends.
    std::string m_masterErr;
    int m_serviceFd = -1;
    int m_adminFd = -1;
    int m_wakeFd = -1;  // the main loop looks at its listeners again
    // Written once, in Cleanup, and never read by ReadGreeting, so that single write reaches every
    // thread still waiting for a greeting.
    int m_stopFd = -1;  // every relay ends
    std::size_t m_nBoards = 0;

    // Guards m_boards, m_listenersToClose and m_nActive, which the main loop and the relay threads
    // share.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, int> m_boards;  // suffix "/board/X" -> listener
    // Listeners taken out of m_boards but still open. A relay thread must not close them itself:
    // the main loop may be polling them, and the number could be reused under it.
    std::vector<int> m_listenersToClose;
    // Stands in for joining the detached threads: Cleanup waits on m_changed until it is 0.
    std::size_t m_nActive = 0;
    std::atomic<bool> m_bToldChannelRefused{false};
};

std::vector<std::string> Link::SshArgs(bool bMaster, const std::string& strCommand) const {
    // The master and its channels name the same ControlPath, which is how a channel finds the
    // connection to ride on.
    std::vector<std::string> a = {m_options.strSsh, "-o", "ControlPath=" + m_strControl};
    if (bMaster) {
        // ControlPersist=no keeps the master in the foreground, so the process spawned here is the
        // one whose pidfd tells of the link's end. These come ahead of the user's options and
        // therefore cannot be overridden by them.
        a.insert(a.end(), {"-o", "ControlMaster=yes", "-o", "ControlPersist=no", "-N"});
        // The user's options before the defaults below: the first value of an option wins.
        for (const std::string& o : m_options.sshOptions) a.insert(a.end(), {"-o", o});
        // Three unanswered probes 5 s apart end the master, so a dead network is noticed after
        // about 15 s.
        a.insert(a.end(), {"-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=5", "-o",
                           "ServerAliveCountMax=3"});
    } else {
        // A channel of the master only: with the master gone, no connection of its own
        // (the proxy command that would make it fails at once) and no question asked.
        a.insert(a.end(), {"-o", "ControlMaster=no", "-o", "ProxyCommand=false", "-o",
                           "BatchMode=yes", "-T"});
    }
    // Port 0 and an empty user mean not given, which leaves both to ssh's own configuration.
    if (m_options.target.nPort != 0)
        a.insert(a.end(), {"-p", std::to_string(m_options.target.nPort)});
    if (!m_options.target.strUser.empty()) a.insert(a.end(), {"-l", m_options.target.strUser});
    // The "--" keeps a host that begins with a dash from being read as an option.
    a.insert(a.end(), {"--", m_options.target.strHost});
    if (!strCommand.empty()) a.push_back(strCommand);
    return a;
}

// ssh hands this text to the far login shell, hence the quoting. strWords is appended as it is, so
// the caller supplies the leading space and quotes what needs it.
std::string Link::FarCommand(const std::string& strWords) const {
    std::string s = ShellQuoted(m_options.strRemoteTool);
    if (m_options.farPrefix) s += " --namespace " + ShellQuoted(*m_options.farPrefix);
    return s + " dial-stdio" + strWords;
}

// An empty suffix dials the far service address itself; "/admin" or "/board/X" is passed on as one
// quoted word.
bool Link::StartChannel(const std::string& suffix, bool bCaptureErr, Child* pChild,
                        std::string* pError) {
    return Spawn(SshArgs(false, FarCommand(suffix.empty() ? "" : " " + ShellQuoted(suffix))), true,
                 bCaptureErr, pChild, pError);
}

// The eventfd adds the writes up, so several wakes before the main loop looks cost it one round.
void Link::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof(one));
}

// Returns true with the master running and logged in. On false the master is already reaped, a
// message has been given unless the user stopped it, and *pExit holds the run's result.
bool Link::StartMaster(int* pExit) {
    std::string error;
    // Standard input is /dev/null here; ssh asks for a passphrase on the terminal itself. Its
    // standard error is captured to explain a failed login.
    if (!Spawn(SshArgs(true, ""), false, true, &m_master, &error)) {
        Say(error + " (Debian: apt install openssh-client)");
        *pExit = LINK_FAILED;
        return false;
    }
    // The link ends when its master does, which a pidfd tells (Linux 5.3 and later).
    if (m_master.pidfd < 0) {
        Say(std::string("cannot watch ssh (pidfd_open: ") + std::strerror(errno) +
            "): this system's kernel is too old for usbbridge remote");
        Reap(&m_master, 0);
        *pExit = LINK_FAILED;
        return false;
    }
    // Ready once the control socket is there: ssh makes it after the login. No
    // bound while ssh runs: it may be asking for a passphrase; ConnectTimeout bounds
    // a host that does not answer.
    bool bErrOpen = true;
    while (true) {
        struct stat st {};
        if (::stat(m_strControl.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        pollfd fds[3] = {{m_master.pidfd, POLLIN, 0},
                         {g_stopPipe[0], POLLIN, 0},
                         {bErrOpen ? m_master.err : -1, POLLIN, 0}};
        // Nothing signals that the control socket has appeared, so the wait is cut to 50 ms and
        // the path is looked at again on each turn.
        const int nReady = ::poll(fds, 3, 50);
        if (nReady < 0 && errno != EINTR) break;
        // After EOF the descriptor is passed as -1, which poll skips. A closed pipe would
        // otherwise report a hang-up on each turn and make this loop spin.
        if (fds[2].revents != 0) bErrOpen = ReadSome(m_master.err, &m_masterErr);
        if (fds[1].revents != 0) {
            Reap(&m_master, 0);
            *pExit = LINK_STOPPED;
            return false;
        }
        if (fds[0].revents != 0) break;
    }
    // ssh has ended, but its last words may still be in the pipe; they are the reason shown below.
    while (bErrOpen && ReadSome(m_master.err, &m_masterErr)) {
    }
    const int status = Reap(&m_master, kChildExitMs);
    const std::string words = LastLine(m_masterErr);
    Say("cannot connect to " + m_strHost + ": " +
        (words.empty() ? "ssh ended with exit code " + std::to_string(WEXITSTATUS(status))
                       : words));
    *pExit = LINK_FAILED;
    return false;
}

// Returns an empty string for a greeting that can be used. The versions come first, because the
// rest means little if the two sides speak differently. The prefix is checked because Rewrite
// compares board paths with it.
std::string Link::GreetingFault(const Greeting& g) const {
    const auto versions = [&](const char* what, unsigned far, unsigned mine) {
        return m_strHost + "'s usbbridge speaks " + what + " version " + std::to_string(far) +
               ", this one version " + std::to_string(mine) + " (" + USBBRIDGE_VERSION_STRING +
               "): install one release on both machines";
    };
    if (g.nStreamVersion != STREAM_VERSION)
        return versions("stream", g.nStreamVersion, STREAM_VERSION);
    if (g.nProtocolVersion != wire::PROTOCOL_VERSION)
        return versions("protocol", g.nProtocolVersion, wire::PROTOCOL_VERSION);
    if (g.strPrefix.size() > wire::MAX_PREFIX || wire::PrefixFault(g.strPrefix.c_str()) != nullptr)
        return m_strHost + " named a malformed service prefix '" + wire::ShownText(g.strPrefix) +
               "'";
    return {};
}

// Asks the far side why its service does not serve this user, in its own words.
int Link::Explain() {
    Child child;
    std::string error;
    if (!Spawn(SshArgs(false, FarCommand(" --explain")), true, true, &child, &error)) {
        Say(error);
        return LINK_FAILED;
    }
    // No request goes to this child, so its input is at EOF from the start.
    CloseFd(&child.in);
    std::string text;
    std::string errText;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGreetingTimeoutMs);
    bool bOut = true;
    bool bErr = true;
    // Both pipes are drained together: reading one to its end first could leave the child blocked
    // on the other when that one is full.
    while ((bOut || bErr) && MillisecondsLeft(deadline) > 0) {
        pollfd fds[2] = {{bOut ? child.out : -1, POLLIN, 0}, {bErr ? child.err : -1, POLLIN, 0}};
        if (::poll(fds, 2, MillisecondsLeft(deadline)) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) bOut = ReadSome(child.out, &text);
        if (fds[1].revents != 0) bErr = ReadSome(child.err, &errText);
    }
    Reap(&child, kChildExitMs);
    // The answer is expected on standard output; standard error serves when that stayed empty, for
    // instance when ssh itself failed.
    const std::string words = LastLine(text.empty() ? errText : text);
    Say(m_strHost + ": " + (words.empty() ? "its service does not serve this user" : words));
    return LINK_NO_SERVICE;
}

// One channel to the far service address, as a program's discovery: the greeting,
// then a versioned ENUMERATE, whose boards the local prefix then serves.
int Link::Probe() {
    Child child;
    std::string error;
    if (!StartChannel("", true, &child, &error)) {
        Say(error);
        return LINK_FAILED;
    }
    Greeting greeting;
    FrameReader reader;
    std::string seen;
    const GreetingEnd end =
        ReadGreeting(child.out, g_stopPipe[0], m_master.pidfd, POLLIN, &greeting, &reader, &seen);
    if (end != GreetingEnd::Ok) {
        CloseFd(&child.in);
        std::string errText;
        // Reading to EOF is done only when the output has ended, as the program is then on its way
        // out. In the other cases it may still run, and the read would block.
        if (end == GreetingEnd::Ended)
            while (ReadSome(child.err, &errText)) {
            }
        // A program that ended by itself gets time to deliver its exit code, which the switch
        // below needs; otherwise the child is killed at once.
        const int status = Reap(&child, end == GreetingEnd::Ended ? kChildExitMs : 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::string words = LastLine(errText);
        const std::string tool = "'" + wire::ShownText(m_options.strRemoteTool) + "'";
        switch (end) {
            case GreetingEnd::Stopped: {
                // Stopped stands for the user's signal or the master's end. The signal's byte is
                // still in the pipe, so a second look without waiting tells them apart.
                pollfd stop{g_stopPipe[0], POLLIN, 0};
                if (::poll(&stop, 1, 0) > 0) return LINK_STOPPED;
                Say("the SSH connection to " + m_strHost + " ended: " + LastLine(m_masterErr));
                return LINK_FAILED;
            }
            case GreetingEnd::Timeout:
                Say(m_strHost + " sent no greeting within " +
                    std::to_string(kGreetingTimeoutMs / 1000) + " s (is " + tool +
                    " dial-stdio stuck there?)");
                return LINK_NO_SERVICE;
            case GreetingEnd::Garbage:
                Say(m_strHost + " answered with something other than usbbridge's greeting: \"" +
                    wire::ShownText(seen) +
                    "\" (a login script that writes to standard output, or another program named " +
                    tool + "?)");
                return LINK_NO_SERVICE;
            default:
                // ssh exits with 255 for its own errors and otherwise with the far command's
                // status.
                if (code == 255) {
                    Say("the SSH connection to " + m_strHost + " failed: " + words);
                    return LINK_FAILED;
                }
                // The exit status a shell gives for a command it did not find.
                if (code == 127) {
                    Say(m_strHost + " has no " + tool + " (its shell says: " + words +
                        "): install usbbridge there, or name it with --remote-tool PATH");
                } else {
                    Say(m_strHost + ": " + tool +
                        " dial-stdio ended without a greeting (exit code " + std::to_string(code) +
                        (words.empty() ? "" : ": " + words) +
                        "): is it a usbbridge of this release?");
                }
                return LINK_NO_SERVICE;
        }
    }
    // The far messages of the channel, read only until the greeting; later ones are the
    // far tool's own, which the relay does not carry.
    if (const std::string fault = GreetingFault(greeting); !fault.empty()) {
        Say(fault);
        Reap(&child, 0);
        return LINK_NO_SERVICE;
    }
    // Needed before Rewrite runs, which strips this prefix from the far paths.
    m_strFarPrefix = greeting.strPrefix;
    // The far tool started and greeted, but did not reach its service; the greeting's text carries
    // the reason.
    if (!greeting.bConnected) {
        Say(m_strHost + ": " + wire::ShownText(greeting.strText, 300));
        Reap(&child, 0);
        return LINK_NO_SERVICE;
    }
    // An opcode, the interface GUID and then the protocol version, which makes it the versioned
    // form of the request.
    std::uint8_t request[wire::ENUMERATE_REQUEST_SIZE + wire::VERSION_SIZE];
    request[0] = wire::OP_ENUMERATE;
    wire::PutGuid(request + 1, BRIDGE_INTERFACE_GUID.Data1, BRIDGE_INTERFACE_GUID.Data2,
                  BRIDGE_INTERFACE_GUID.Data3, BRIDGE_INTERFACE_GUID.Data4);
    wire::PutU16(request + wire::ENUMERATE_REQUEST_SIZE, wire::PROTOCOL_VERSION);
    bool bListed = false;
    std::uint32_t nBad = 0;
    if (WriteFrame(child.in, request, sizeof(request))) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
        const std::uint8_t* p = nullptr;
        std::size_t n = 0;
        // The reader is asked before the first poll, since a frame may have come in along with the
        // greeting. The loop ends with a whole frame in p and n, or with nBad set to a length that
        // no message has.
        while (!reader.Next(&p, &n, &nBad) && nBad == 0) {
            pollfd fd{child.out, POLLIN, 0};
            if (::poll(&fd, 1, MillisecondsLeft(deadline)) <= 0) break;
            const ssize_t got = ::read(child.out, reader.Space(), reader.SpaceSize());
            if (got <= 0) break;
            reader.Take(static_cast<std::size_t>(got));
        }
        // The rewritten reply goes to nobody here. Rewrite is called for its other effect: it
        // opens the local listeners for the boards, so they are there before ready is called.
        std::vector<std::uint8_t> rewritten;
        if (p != nullptr && n >= wire::ENUMERATE_REPLY_HEADER && p[0] == wire::OP_ENUMERATE &&
            p[1] == wire::RESULT_OK) {
            // A list that cannot be served here is told by Rewrite.
            if (!Rewrite(p, n, &rewritten)) {
                Reap(&child, 0);
                return LINK_NO_SERVICE;
            }
            bListed = true;
            // The count sits behind the opcode and the result byte.
            m_nBoards = wire::GetU32(p + 2);
        }
    }
    // This channel served one question; a program that connects later gets its own.
    Reap(&child, 0);
    if (nBad != 0) {
        Say(m_strHost + " sent a frame of " + std::to_string(nBad == 0xffffffffu ? 0 : nBad) +
            " bytes, which no message has (at most " + std::to_string(wire::MAX_MESSAGE) + ")");
        return LINK_NO_SERVICE;
    }
    // No usable list, whether through a refusal, silence or EOF: a second channel is asked for the
    // reason.
    return bListed ? LINK_STOPPED : Explain();
}

// A far ENUMERATE reply names far board paths; the program is handed the local ones,
// each served here from now on. Every other message passes unchanged.
bool Link::Rewrite(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>* pOut) {
    // *pOut is left untouched for messages that are no board list.
    if (n < wire::ENUMERATE_REPLY_HEADER || p[0] != wire::OP_ENUMERATE) return true;
    const std::uint32_t nCount = wire::GetU32(p + 2);
    std::vector<std::uint8_t> out(p, p + wire::ENUMERATE_REPLY_HEADER);
    std::vector<std::string> suffixes;
    std::size_t at = wire::ENUMERATE_REPLY_HEADER;
    const std::string farBoards = m_strFarPrefix + "/";
    const auto malformed = [&](const std::string& why) {
        Say(m_strHost + " sent a malformed board list (" + why + "): connection closed");
        return false;
    };
    for (std::uint32_t i = 0; i < nCount; ++i) {
        // The count comes from the far side, so it is not relied on: each path must have its NUL
        // inside the message, and a count that is too large ends here instead of reading past n.
        const void* pNul = at < n ? std::memchr(p + at, 0, n - at) : nullptr;
        if (pNul == nullptr) return malformed("fewer paths than its count");
        const std::string path(reinterpret_cast<const char*>(p + at),
                               static_cast<const char*>(pNul));
        at += path.size() + 1;
        // With the far prefix "@far", "@far/board/3" gives "/board/3". The slash at the end of
        // farBoards keeps "@far2/board/3" from matching.
        const std::string suffix =
            path.rfind(farBoards, 0) == 0 ? path.substr(m_strFarPrefix.size()) : "";
        if (suffix.rfind("/board/", 0) != 0 || !IsDialTarget(suffix))
            return malformed("'" + wire::ShownText(path) + "' is no board of " + m_strFarPrefix);
        const std::string local = m_strLocalPrefix + suffix;
        // The local prefix may be longer than the far one, so a path that fitted there can be too
        // long here; the whole message is checked for the same reason below.
        if (local.size() > wire::MAX_DEVICE_PATH) return malformed("a path too long here");
        out.insert(out.end(), local.begin(), local.end());
        out.push_back(0);
        suffixes.push_back(suffix);
    }
    out.insert(out.end(), p + at, p + n);  // the version, when there is one
    if (out.size() > wire::MAX_MESSAGE) return malformed("too long with the local paths");
    {
        // Each listed board is listened for before the program sees its path; a board
        // the far list no longer holds is dropped, as its path would refuse there.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_boards.begin(); it != m_boards.end();) {
            if (std::find(suffixes.begin(), suffixes.end(), it->first) == suffixes.end()) {
                // Handed to the main loop to close. Connections already accepted on this board
                // have sockets of their own and go on.
                m_listenersToClose.push_back(it->second);
                it = m_boards.erase(it);
            } else {
                ++it;
            }
        }
        for (const std::string& suffix : suffixes) {
            // A board listed before keeps its listener, so programs waiting in its queue are not
            // cut off by another discovery.
            if (m_boards.count(suffix) != 0) continue;
            std::string error;
            const int fd = ListenAt(m_strLocalPrefix + suffix, &error);
            if (fd < 0) {
                Say(error);
                return false;
            }
            m_boards[suffix] = fd;
        }
    }
    // The main loop may be asleep in poll with the old set of listeners and would not notice the
    // new ones. A wake during Probe stays in the counter until the loop starts.
    Wake();
    *pOut = std::move(out);
    return true;
}

void Link::DropBoard(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_boards.find(suffix);
    // Several connections to one board may fail together, or a new list may have removed it
    // already; the first one does the work.
    if (it == m_boards.end()) return;
    m_listenersToClose.push_back(it->second);
    m_boards.erase(it);
    Wake();
}

// Runs on the main loop's thread, so nothing here may wait for the peer. The suffix belongs to the
// listener and decides what the far side is asked to dial.
void Link::Accept(int listenFd, const std::string& suffix) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The prefix is this user's: a program of another user (root aside) gets the
    // service's refusal, and never this user's SSH login.
    ucred cred{};
    socklen_t nCred = sizeof(cred);
    const bool bKnown = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nCred) == 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool bUser = bKnown && (cred.uid == 0 || cred.uid == ::geteuid());
    // The refusal names the user first: a stranger is told REFUSED_USER even when the link is full
    // as well.
    if (!bUser || m_nActive >= kMaxConnections) {
        wire::Refusal refusal;
        refusal.reason = bUser ? wire::REFUSED_FULL : wire::REFUSED_USER;
        refusal.peerUid = bKnown ? cred.uid : 0xffffffffu;
        refusal.serviceUid = ::geteuid();
        std::uint8_t message[wire::MAX_REFUSAL];
        const std::size_t nMessage = wire::PutRefusal(message, refusal);
        // MSG_DONTWAIT keeps a peer that does not read from stopping the main loop.
        [[maybe_unused]] const ssize_t n =
            ::send(fd, message, nMessage, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    // The main loop closes the master's pidfd when it reaps ssh, which can happen while this
    // connection's thread still runs. A duplicate stays valid for that thread.
    const int masterPidfd = ::fcntl(m_master.pidfd, F_DUPFD_CLOEXEC, 0);
    if (masterPidfd < 0) {
        ::close(fd);
        return;
    }
    // Counted before the thread exists and under the lock, so its own decrement cannot come first
    // and Cleanup cannot miss it.
    ++m_nActive;
    try {
        std::thread(&Link::ServeConnection, this, fd, suffix, masterPidfd).detach();
    } catch (const std::system_error&) {
        // The thread did not start, so nothing else will take the count back or close the two
        // descriptors.
        --m_nActive;
        ::close(fd);
        ::close(masterPidfd);
    }
}

// Owns localFd and masterPidfd and closes both. Every path runs down to the decrement at the end;
// an early return would leave Cleanup waiting forever.
void Link::ServeConnection(int localFd, std::string suffix, int masterPidfd) {
    Child child;
    std::string error;
    GreetingEnd end = GreetingEnd::Stopped;
    if (StartChannel(suffix, false, &child, &error)) {
        Greeting greeting;
        FrameReader reader;
        std::string seen;
        // The local socket is watched with no events asked for, so poll reports only its hang-up
        // or error. A request the program has already sent stays queued for Relay.
        end = ReadGreeting(child.out, m_stopFd, localFd, 0, &greeting, &reader, &seen);
        if (end == GreetingEnd::Ok && GreetingFault(greeting).empty() && greeting.bConnected) {
            // The reader goes along because it may hold frames that followed the greeting. Only
            // the service address carries board lists, so only its connections get the rewriting.
            const RelayResult result = Relay(localFd, child.out, child.in, reader, m_stopFd,
                                             suffix.empty() ? &Link::RewriteThunk : nullptr, this);
            if (result.end == RelayEnd::BadLength)
                Say(m_strHost + " sent a frame of " + std::to_string(result.nLength) +
                    " bytes, which no message has (at most " + std::to_string(wire::MAX_MESSAGE) +
                    "): connection closed");
        } else if (end == GreetingEnd::Ok && !greeting.bConnected && !suffix.empty() &&
                   suffix != "/admin") {
            DropBoard(suffix);  // gone there: its local path refuses from now on
        } else if (end == GreetingEnd::Garbage) {
            Say(m_strHost +
                " answered a connection with something other than usbbridge's "
                "greeting: \"" +
                wire::ShownText(seen) + "\"");
        }
    } else {
        Say(error);
    }
    ::shutdown(localFd, SHUT_RDWR);
    ::close(localFd);
    // Closing its input lets the channel's ssh finish by itself, and Reap then returns its real
    // exit status, which the test below depends on.
    CloseFd(&child.in);
    const int status = Reap(&child, kChildExitMs);
    // ssh ends with 255 when the far sshd refuses a channel of a master that still runs:
    // more channels at once than its MaxSessions allows one login.
    pollfd master{masterPidfd, POLLIN, 0};
    // The master must still run half a second later, since its death makes channels fail with 255
    // too. The flag is tested last, so it is set only when the message is really due, and the
    // message appears once per run.
    if (end == GreetingEnd::Ended && WIFEXITED(status) && WEXITSTATUS(status) == 255 &&
        ::poll(&master, 1, 500) == 0 && !m_bToldChannelRefused.exchange(true))
        Say(m_strHost +
            " refused a channel of this login: its sshd allows a login MaxSessions "
            "channels at once (10 by default), and each open board and each "
            "discovery is one; raise MaxSessions in its sshd_config");
    ::close(masterPidfd);
    // The notification is sent with the lock held: Cleanup cannot leave its wait, and this object
    // cannot be destroyed, until notify_all has returned.
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nActive;
    m_changed.notify_all();
}

// Serves each way out of Run, so it copes with members that were never set up. The order matters:
// relays end first, since they may still change m_boards, then the listeners close, then the
// master goes, and its directory last.
void Link::Cleanup() {
    // Without the eventfd Run failed at its start, and no relay thread can exist.
    if (m_stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stopFd, &one, sizeof(one));
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_nActive == 0; });
    }
    for (auto& [suffix, fd] : m_boards) ::close(fd);
    m_boards.clear();
    for (int fd : m_listenersToClose) ::close(fd);
    m_listenersToClose.clear();
    CloseFd(&m_serviceFd);
    CloseFd(&m_adminFd);
    // The pid is -1 if the master never started or was reaped already. SIGTERM gives ssh the
    // chance to end in order before Reap kills it.
    if (m_master.pid >= 0) {
        ::kill(m_master.pid, SIGTERM);
        Reap(&m_master, kChildExitMs);
    }
    CloseFd(&m_wakeFd);
    CloseFd(&m_stopFd);
    if (!m_strDir.empty()) {
        ::unlink(m_strControl.c_str());
        ::rmdir(m_strDir.c_str());
        m_strDir.clear();
    }
}

int Link::Run(const std::function<void(const Served&)>& ready) {
    m_strLocalPrefix = m_options.strLocalPrefix;
    if (m_strLocalPrefix.empty()) {
        const std::string pid = "-" + std::to_string(::getpid());
        std::string host = m_options.target.strHost;
        // The host gives way, not the pid, which keeps two runs to one host apart. The fixed part
        // has 18 characters and a pid such as 4242 adds 5 with its dash, leaving MAX_PREFIX - 23
        // for the host.
        const std::size_t room = wire::MAX_PREFIX - (sizeof("@usbbridge-remote-") - 1) - pid.size();
        if (host.size() > room) host.resize(room);
        m_strLocalPrefix = "@usbbridge-remote-" + host + pid;
    }
    std::string error;
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0 || m_stopFd < 0) {
        Say(std::string("eventfd: ") + std::strerror(errno));
        return LINK_FAILED;
    }
    // The local addresses first: a prefix that is taken ends the run before any login.
    char szService[wire::MAX_SERVICE_ADDRESS + 1];
    wire::ServiceAddressFor(m_strLocalPrefix.c_str(), szService);
    m_serviceFd = ListenAt(szService, &error);
    if (m_serviceFd >= 0) m_adminFd = ListenAt(m_strLocalPrefix + "/admin", &error);
    if (m_serviceFd < 0 || m_adminFd < 0) {
        Say(error);
        return LINK_FAILED;
    }
    // The control socket lives in a directory of this user alone.
    const char* pszRuntime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = pszRuntime != nullptr && pszRuntime[0] == '/' ? pszRuntime : "/tmp";
    // ssh expands % in ControlPath and splits an option's value at blanks. The length keeps the
    // socket path within the 108 bytes of sun_path on Linux: 60 for the base, 24 for the directory
    // and 7 for "/master" make 91.
    if (base.find_first_of(" %\t\n") != std::string::npos || base.size() > 60) base = "/tmp";
    std::string dir = base + "/usbbridge-remote-XXXXXX";
    // mkdtemp fills in the X's in place and makes the directory with mode 0700.
    if (::mkdtemp(dir.data()) == nullptr) {
        Say("cannot make a directory in " + base + ": " + std::strerror(errno));
        return LINK_FAILED;
    }
    // Set only once the directory exists, so Cleanup removes nothing it did not make.
    m_strDir = dir;
    m_strControl = dir + "/master";

    // Made before the handlers are installed, because OnStopSignal writes to it.
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Say(std::string("pipe: ") + std::strerror(errno));
        return LINK_FAILED;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to an ssh that has ended then fails with EPIPE instead of killing the whole process.
    signal(SIGPIPE, SIG_IGN);

    int nExit = LINK_FAILED;
    if (!StartMaster(&nExit)) return nExit;
    nExit = Probe();
    if (nExit != LINK_STOPPED) return nExit;
    // By now the service, admin and board listeners are open, so a program told of them can
    // connect at once.
    ready({m_strLocalPrefix, m_strFarPrefix, m_nBoards});

    bool bErrOpen = true;
    while (true) {
        // Rebuilt on each round because the boards change. The four control entries come first;
        // from index 4 on, fds[i] belongs to suffixes[i - 4], so index 6 is the first board and
        // pairs with suffixes[2]. Both lists must grow together.
        std::vector<pollfd> fds = {{g_stopPipe[0], POLLIN, 0},
                                   {m_master.pidfd, POLLIN, 0},
                                   {bErrOpen ? m_master.err : -1, POLLIN, 0},
                                   {m_wakeFd, POLLIN, 0},
                                   {m_serviceFd, POLLIN, 0},
                                   {m_adminFd, POLLIN, 0}};
        std::vector<std::string> suffixes = {"", "/admin"};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Closed between two polls, on the thread that polls, so no descriptor in use is
            // pulled away.
            for (int fd : m_listenersToClose) ::close(fd);
            m_listenersToClose.clear();
            for (const auto& [suffix, fd] : m_boards) {
                fds.push_back({fd, POLLIN, 0});
                suffixes.push_back(suffix);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            Say(std::string("poll: ") + std::strerror(errno));
            return LINK_FAILED;
        }
        if (fds[0].revents != 0) return LINK_STOPPED;
        // Handled before the master's end, so that words arriving together with it still reach the
        // message below.
        if (fds[2].revents != 0) {
            // ssh's own words while it runs (a host key warning) go on to the user.
            std::string text;
            bErrOpen = ReadSome(m_master.err, &text);
            std::fputs(text.c_str(), stderr);
            m_masterErr += text;
        }
        if (fds[1].revents != 0) {
            // Reaping sets the master's pid to -1, and Cleanup then does not signal it again.
            const int status = Reap(&m_master, kChildExitMs);
            const std::string words = LastLine(m_masterErr);
            Say("the SSH connection to " + m_strHost + " ended (" +
                (words.empty() ? "ssh exit code " + std::to_string(WEXITSTATUS(status)) : words) +
                "); its boards are no longer served at " + m_strLocalPrefix);
            return LINK_FAILED;
        }
        if (fds[3].revents != 0) {
            std::uint64_t count = 0;
            // Resets the counter; left unread, it would make the next poll return at once, again
            // and again.
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof(count));
        }
        // A relay may have dropped a board since the poll, but its listener stays open until the
        // next round, so the descriptor here is still the one that was polled.
        for (std::size_t i = 4; i < fds.size(); ++i)
            if (fds[i].revents != 0) Accept(fds[i].fd, suffixes[i - 4]);
    }
}

}  // namespace

// Blocks for the whole life of the link and returns its LINK_ result. The Link lives on this
// stack, so Cleanup has finished, relays included, before the caller goes on.
int Serve(const LinkOptions& options, const std::function<void(const Served&)>& ready) {
    Link link(options);
    return link.Run(ready);
}

}  // namespace usbbridge::tool::remote
