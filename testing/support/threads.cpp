#include "testing/support/threads.h"

#include <linux/futex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/support/support.h"

namespace qor::testing::support {

namespace {

std::string procDir(pid_t pid) {
    return "/proc/" + std::to_string(pid ? pid : ::getpid());
}

std::string taskDir(pid_t tid, pid_t pid) {
    return procDir(pid) + "/task/" + std::to_string(tid);
}

// The arguments of the system call thread `tid` sleeps in ("NR arg1 arg2
// ..." in /proc, hexadecimal); empty when it is not in `nr`.
std::vector<unsigned long> sleepingCallArgs(pid_t tid, pid_t pid, long nr) {
    if (blockedIn(tid, pid) != nr) return {};
    std::istringstream in(readFile(taskDir(tid, pid) + "/syscall"));
    std::string word;
    std::vector<unsigned long> args;
    if (!(in >> word) || std::strtol(word.c_str(), nullptr, 10) != nr) return {};
    for (int i = 0; i < 6 && in >> word; ++i)
        args.push_back(std::strtoul(word.c_str(), nullptr, 16));
    // Still asleep in the same call once read: the arguments are its own.
    if (args.size() != 6 || blockedIn(tid, pid) != nr) return {};
    return args;
}

}  // namespace

pid_t currentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::optional<long> blockedIn(pid_t tid, pid_t pid) {
    // "running" while it runs; else the call's number first ("-1" when it
    // sleeps outside a system call).
    const std::string text = readFile(taskDir(tid, pid) + "/syscall");
    if (text.empty() || text.compare(0, 7, "running") == 0) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long nr = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || nr < 0) return std::nullopt;
    // Read after the call: a thread being woken may still show the call it
    // slept in, but its state is no longer a sleep by then.
    const std::string stat = readFile(taskDir(tid, pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    const char state = stat[close + 2];
    if (state != 'S' && state != 'D') return std::nullopt;
    return nr;
}

bool waitsOnCondition(pid_t tid, pid_t pid) {
    // futex(uaddr, op, ...): the operation without its private and clock flags.
    const auto args = sleepingCallArgs(tid, pid, SYS_futex);
    return !args.empty() && (args[1] & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

bool waitsWithoutTimeout(pid_t tid, pid_t pid) {
    // futex(uaddr, op, val, timeout, ...): a wait whose time-out pointer is null.
    const auto args = sleepingCallArgs(tid, pid, SYS_futex);
    if (args.empty()) return false;
    const unsigned long cmd = args[1] & FUTEX_CMD_MASK;
    return (cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET) && args[3] == 0;
}

std::vector<pid_t> threadsNamed(const std::string& name, pid_t pid) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(procDir(pid) + "/task", ec)) {
        std::string comm = readFile(e.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) found.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    return found;
}

bool threadAlive(pid_t tid, pid_t pid) {
    return ::access(taskDir(tid, pid).c_str(), F_OK) == 0;
}

bool everyThreadStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    int seen = 0;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        const std::string stat = readFile((t.path() / "stat").string());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
        ++seen;
    }
    return !ec && seen > 0;
}

bool waitUntilBlockedIn(pid_t tid, const std::vector<long>& calls, std::chrono::milliseconds limit,
                        pid_t pid) {
    return eventually(
        [&] {
            const auto nr = blockedIn(tid, pid);
            return nr && std::find(calls.begin(), calls.end(), *nr) != calls.end();
        },
        limit);
}

}  // namespace qor::testing::support
