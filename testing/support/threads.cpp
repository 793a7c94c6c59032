#include "testing/support/threads.h"

#include <linux/futex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "testing/support/support.h"

namespace qor::testing::support {

namespace {

std::string taskDir(pid_t tid, pid_t pid) {
    return "/proc/" + std::to_string(pid ? pid : ::getpid()) + "/task/" + std::to_string(tid);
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
    if (blockedIn(tid, pid) != SYS_futex) return false;
    // "202 uaddr op ...": the operation without its private and clock flags.
    const std::string text = readFile(taskDir(tid, pid) + "/syscall");
    const size_t first = text.find(' ');
    const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) return false;
    const unsigned long op = std::strtoul(text.c_str() + second + 1, nullptr, 16);
    return (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && blockedIn(tid, pid) == SYS_futex;
}

bool threadAlive(pid_t tid, pid_t pid) {
    return ::access(taskDir(tid, pid).c_str(), F_OK) == 0;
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
