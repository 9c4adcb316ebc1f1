// A stress run of usbbridged and libusbbridge.so together: many client processes on
// several boards, each writing patterns into its own region of a board's EEPROM and
// reading them back, while some clients are killed mid-transfer and boards are
// removed and added through the administrative address.
//
//   usbbridge-stress [--clients N] [--boards N] [--seconds N]
//
// Reports the operations, the mismatches (data read back unlike the data written
// just before on the same connection), the hangs (a call that outlives the library's
// 10-second bound, or a client that does not end) and the service's descriptors and
// threads before and after; fails unless mismatches and hangs are 0 and the counts
// are equal. As root it runs in a network namespace of its own.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "service/admin_client.h"
#include "usbbridge.h"

namespace {

using usbbridge::service::AdminClient;

constexpr std::uint8_t EEPROM = 0x54;  // 32 KiB, two-byte sub-address
constexpr std::uint32_t EEPROM_PAGE = 64;
constexpr std::uint32_t EEPROM_SIZE = 32768;
constexpr char BOARD[] = "eeprom16:0x54,regs:0x20";
constexpr std::uint16_t KHZ_400 = 400;
constexpr int MAX_CLIENTS = 64;
constexpr long HANG_MS = 15000;  // the library's bound is 10 s per call

long NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// One client's counters, in memory shared with the harness.
struct ClientStats {
    std::atomic<long> nOps;
    std::atomic<long> nMismatches;
    std::atomic<long> nFailures;
    std::atomic<long> opStartMs;  // 0 while no call is in progress
};

struct Shared {
    std::atomic<int> bStop;
    ClientStats clients[MAX_CLIENTS];
};

// Runs in a child process until the harness says stop.
[[noreturn]] void Client(Shared* pShared, int nClient, int nClients, unsigned seed) {
    ClientStats& stats = pShared->clients[nClient];
    std::mt19937 rng(seed);
    const std::uint32_t nRegion = EEPROM_SIZE / static_cast<std::uint32_t>(nClients);
    const std::uint32_t nBase = nRegion * static_cast<std::uint32_t>(nClient);
    std::vector<std::uint8_t> data(nRegion), back(nRegion);
    while (pShared->bStop.load() == 0) {
        if (_GetInstanceCount() == 0) {
            stats.opStartMs = NowMs();
            const int nOpened = _Initialize();
            stats.opStartMs = 0;
            if (nOpened == 0) {
                usleep(10000);
                continue;
            }
        }
        const int nSlot = static_cast<int>(rng() % static_cast<unsigned>(_GetInstanceCount()));
        if (_GetDeviceHandle(nSlot) == -1) {
            _Initialize();
            continue;
        }
        // One write stays within one page of the part: a real 24C256 keeps no more.
        const std::uint32_t nPages = nRegion / EEPROM_PAGE;
        const std::uint32_t nOffset = rng() % EEPROM_PAGE;
        const auto nLength = static_cast<std::uint16_t>(1 + rng() % (EEPROM_PAGE - nOffset));
        const auto nAt =
            static_cast<std::uint16_t>(nBase + (rng() % nPages) * EEPROM_PAGE + nOffset);
        for (std::uint16_t i = 0; i < nLength; ++i) data[i] = static_cast<std::uint8_t>(rng());
        const auto hi = static_cast<std::uint8_t>(nAt >> 8);
        const auto lo = static_cast<std::uint8_t>(nAt);
        stats.opStartMs = NowMs();
        int r = _DebugWriteWordSubAddr(EEPROM, hi, lo, data.data(), nLength, KHZ_400, 0, nSlot);
        if (r == nLength)
            r = _DebugReadWordSubAddr(EEPROM, hi, lo, back.data(), nLength, KHZ_400, 0, nSlot);
        stats.opStartMs = 0;
        if (r != nLength) {
            // The board went away (or its connection did): open the boards afresh.
            ++stats.nFailures;
            _ReleaseDevice(nSlot);
            continue;
        }
        if (std::memcmp(data.data(), back.data(), nLength) != 0) ++stats.nMismatches;
        ++stats.nOps;
    }
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    _exit(0);
}

pid_t StartClient(Shared* pShared, int nClient, int nClients, unsigned seed) {
    const pid_t pid = fork();
    if (pid == 0) Client(pShared, nClient, nClients, seed);
    return pid;
}

int CountDescriptors(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

int CountThreads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// Waits until the service's counts settle at the expected ones (its connection
// threads end a moment after their clients), or 10 s pass.
void Settle(pid_t service, int nFds, int nThreads, int* pnFds, int* pnThreads) {
    for (int i = 0; i < 1000; ++i) {
        *pnFds = CountDescriptors(service);
        *pnThreads = CountThreads(service);
        if (*pnFds == nFds && *pnThreads == nThreads) return;
        usleep(10000);
    }
}

int ArgValue(int argc, char** argv, const char* pszName, int nDefault) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], pszName) == 0) return std::atoi(argv[i + 1]);
    return nDefault;
}

}  // namespace

int main(int argc, char** argv) {
    const int nClients = std::min(ArgValue(argc, argv, "--clients", 16), MAX_CLIENTS);
    const int nBoards = ArgValue(argc, argv, "--boards", 4);
    const int nSeconds = ArgValue(argc, argv, "--seconds", 20);
    if (geteuid() == 0 && unshare(CLONE_NEWNET) != 0) std::perror("unshare");
    signal(SIGPIPE, SIG_IGN);

    // The service's messages go to a file, shown when the run fails.
    char szLog[] = "/tmp/usbbridge-stress-XXXXXX";
    const int logFd = mkstemp(szLog);
    const pid_t service = fork();
    if (service == 0) {
        if (logFd >= 0) dup2(logFd, 2);
        std::vector<std::string> args = {"usbbridged"};
        for (int i = 0; i < nBoards; ++i) args.insert(args.end(), {"--board", BOARD});
        std::vector<char*> argvService;
        for (auto& a : args) argvService.push_back(a.data());
        argvService.push_back(nullptr);
        execv(USBBRIDGED_PATH, argvService.data());
        _exit(127);
    }
    const AdminClient admin(AdminClient::AddressFor());
    std::vector<AdminClient::Board> boards;
    for (int i = 0; i < 500 && !admin.List(&boards); ++i) usleep(10000);
    if (boards.size() != static_cast<std::size_t>(nBoards)) {
        std::fprintf(stderr, "stress: usbbridged did not start with %d boards\n", nBoards);
        kill(service, SIGKILL);
        return 1;
    }
    usleep(100000);
    const int nFdsBefore = CountDescriptors(service);
    const int nThreadsBefore = CountThreads(service);

    auto* pShared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (pShared) Shared{};
    std::vector<pid_t> pids(nClients);
    unsigned nGeneration = 0;
    for (int i = 0; i < nClients; ++i) pids[i] = StartClient(pShared, i, nClients, nGeneration++);

    std::mt19937 rng(12345);
    int nKilled = 0;
    int nReplaced = 0;
    long nHangs = 0;
    std::vector<bool> hung(nClients, false);
    const long endMs = NowMs() + nSeconds * 1000L;
    while (NowMs() < endMs) {
        usleep(200000);
        if (rng() % 2 == 0) {
            // A client killed wherever it is, and a fresh one in its place.
            const int i = static_cast<int>(rng() % static_cast<unsigned>(nClients));
            kill(pids[i], SIGKILL);
            waitpid(pids[i], nullptr, 0);
            pShared->clients[i].opStartMs = 0;
            pids[i] = StartClient(pShared, i, nClients, nGeneration++);
            ++nKilled;
        } else if (admin.List(&boards) && !boards.empty()) {
            // A board removed mid-command, and a new one added at the end.
            const auto& victim = boards[rng() % boards.size()];
            if (admin.RemoveBoard(victim.strSerial) && admin.AddBoard(BOARD)) ++nReplaced;
        }
        for (int i = 0; i < nClients; ++i) {
            const long start = pShared->clients[i].opStartMs.load();
            if (start != 0 && NowMs() - start > HANG_MS && !hung[i]) {
                hung[i] = true;
                ++nHangs;
            }
        }
    }

    pShared->bStop = 1;
    const long stopDeadline = NowMs() + HANG_MS;
    for (int i = 0; i < nClients; ++i) {
        int status = 0;
        while (waitpid(pids[i], &status, WNOHANG) == 0) {
            if (NowMs() > stopDeadline) {
                ++nHangs;
                kill(pids[i], SIGKILL);
                waitpid(pids[i], &status, 0);
                break;
            }
            usleep(10000);
        }
    }
    long nOps = 0, nMismatches = 0, nFailures = 0;
    for (int i = 0; i < nClients; ++i) {
        nOps += pShared->clients[i].nOps;
        nMismatches += pShared->clients[i].nMismatches;
        nFailures += pShared->clients[i].nFailures;
    }
    int nFdsAfter = 0, nThreadsAfter = 0;
    Settle(service, nFdsBefore, nThreadsBefore, &nFdsAfter, &nThreadsAfter);
    kill(service, SIGTERM);
    int status = 0;
    waitpid(service, &status, 0);

    std::printf(
        "stress: %d clients, %d boards, %d s: %ld operations, %ld mismatches, %ld hangs, "
        "%ld failed calls (boards removed, clients killed), %d clients killed, %d boards replaced\n"
        "stress: usbbridged descriptors %d before, %d after; threads %d before, %d after\n",
        nClients, nBoards, nSeconds, nOps, nMismatches, nHangs, nFailures, nKilled, nReplaced,
        nFdsBefore, nFdsAfter, nThreadsBefore, nThreadsAfter);
    const bool bOk = nOps > 0 && nMismatches == 0 && nHangs == 0 && nFdsAfter == nFdsBefore &&
                     nThreadsAfter == nThreadsBefore && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0;
    if (!bOk && logFd >= 0) {
        std::fflush(stdout);
        std::printf("stress: the service's messages:\n");
        std::fflush(stdout);
        char buffer[4096];
        lseek(logFd, 0, SEEK_SET);
        for (ssize_t n; (n = read(logFd, buffer, sizeof buffer)) > 0;) fwrite(buffer, 1, n, stdout);
    }
    if (logFd >= 0) {
        close(logFd);
        unlink(szLog);
    }
    return bOk ? 0 : 1;
}
