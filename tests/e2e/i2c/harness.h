// What the tests of I2C boards share: test patterns, programs run under the
// emulated adapter's testbed (the tool, i2c-tools, usbbridged itself), and
// usbbridged as a child. Header only: the paths of the built programs come from
// the test's compile definitions (USBBRIDGED_PATH).
#ifndef USBBRIDGE_TESTS_E2E_I2C_HARNESS_H
#define USBBRIDGE_TESTS_E2E_I2C_HARNESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "emulated_adapter.h"
#include "tests/e2e/service/read_until.h"

namespace usbbridge::test {

using Bytes = std::vector<std::uint8_t>;

constexpr char ADAPTER_NAME[] = "usbbridge emulated adapter";
constexpr int I2C = 0;  // the slot of the I2C board, where a test has two boards
constexpr int SIM = 1;  // the slot of the simulated board
constexpr std::uint16_t KHZ = 100;

inline Bytes Pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

struct Result {
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

// Starts a program with the testbed's preload, its standard input, output and error
// on these descriptors (-1: the test's own); the child's pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err) {
    std::vector<std::string> env = EmulatedAdapter::PreloadEnvironment();
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    // A sanitized child keeps the sanitizers' settings, and is told that the preload
    // library comes before the sanitizer's runtime.
    for (const char* name : {"TSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) ::dup2(out, 1);
        if (err >= 0) ::dup2(err, 2);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// A program that the test talks to: its standard input in *pIn, its output in *pOut
// (read them with ReadUntil); its pid, or -1.
inline pid_t StartProgram(const std::vector<std::string>& args, int* pIn, int* pOut) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    const pid_t pid = Spawn(args, in[0], out[1], -1);
    ::close(in[0]);
    ::close(out[1]);
    *pIn = in[1];
    *pOut = out[0];
    return pid;
}

// Closes what StartProgram left open (once its input is closed the program is to end)
// and waits for it: its exit status, or -1.
inline int WaitProgram(pid_t pid, int fdIn, int fdOut) {
    ::close(fdIn);
    ::close(fdOut);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with the testbed's preload; with bWait false, returns at once with
// the child's pid in nExit and its stderr pipe kept in *pErrFd.
inline Result RunProgram(const std::vector<std::string>& args, bool bWait = true,
                         int* pErrFd = nullptr, pid_t* pPid = nullptr) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = Spawn(args, -1, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    Result r;
    if (!bWait) {
        ::close(out[0]);
        *pErrFd = err[0];
        *pPid = pid;
        return r;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? r.strOut : r.strErr).append(buffer, static_cast<std::size_t>(n));
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) {
            ::kill(pid, SIGKILL);
            ::close(f.fd);
        }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// usbbridged under the testbed, on the fixed address, until destroyed.
class Daemon {
public:
    explicit Daemon(std::vector<std::string> boards, std::vector<std::string> options = {}) {
        std::vector<std::string> args{USBBRIDGED_PATH, "--verbose"};
        args.insert(args.end(), options.begin(), options.end());
        for (auto& b : boards) {
            args.push_back("--board");
            args.push_back(b);
        }
        RunProgram(args, false, &m_errFd, &m_pid);
    }
    ~Daemon() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_errFd >= 0) ::close(m_errFd);
    }
    // Reads its stderr until it holds text (or 20 s pass).
    bool WaitFor(const std::string& text) { return ReadUntil(m_errFd, &m_strErr, text); }
    const std::string& Err() const { return m_strErr; }

private:
    pid_t m_pid = -1;
    int m_errFd = -1;
    std::string m_strErr;
};

}  // namespace usbbridge::test

#endif
