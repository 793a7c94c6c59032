#include "testing/support/threads.h"

#include <dirent.h>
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

bool threadAlive(pid_t tid, pid_t pid) {
    return ::access(taskDir(tid, pid).c_str(), F_OK) == 0;
}

bool waitUntilBlockedIn(pid_t tid, const std::vector<long>& calls, std::chrono::milliseconds limit, pid_t pid) {
    return eventually(
        [&] {
            const auto nr = blockedIn(tid, pid);
            return nr && std::find(calls.begin(), calls.end(), *nr) != calls.end();
        },
        limit);
}

std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    for (int i = 0; i < 100000; ++i) {
        const dirent* e = ::readdir(d);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        std::string comm = readFile(taskDir(tid, 0) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) out.push_back(tid);
    }
    ::closedir(d);
    return out;
}

}  // namespace qor::testing::support
