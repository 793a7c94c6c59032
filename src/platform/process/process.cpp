/*
 * Starts programs and tells whether a process still runs. A caller takes the current runner from
 * commandRunner: the one set with setCommandRunner, else the shared DefaultRunner. That one logs
 * the command, hands it to a handler registered under the program's name if there is one, and
 * otherwise lets SpawnRunner start a real process. The handler list and the runner slot each have
 * their own mutex, and neither is held while a command runs.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>

#include "platform/appdirs/appdirs.h"
#include "platform/kernel/calllog.h"
#include "platform/kernel/kernel.h"

extern char** environ;

namespace qor::platform::process {

namespace {

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// The pointers borrow the strings' own storage, so items must outlive the result and stay
// unchanged. The closing null is the end mark posix_spawn needs.
std::vector<char*> cVector(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& s : items)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string programName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // With both separators cut and the case lowered, "C:\\Windows\\System32\\NETSH.EXE" and
    // "netsh" give the same key. A name that is just ".exe" is kept whole.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

RunResult SpawnRunner::run(const RunRequest& req) {
    RunResult r;
    if (req.argv.empty() || req.argv[0].empty()) {
        r.error = EINVAL;
        return r;
    }
    auto argv = cVector(req.argv);
    std::vector<char*> envp;
    if (req.env) envp = cVector(*req.env);
    char** env = req.env ? envp.data() : environ;
    pid_t pid = -1;
    // A name with a slash is used as a path; a bare one is searched for in PATH. Either call
    // returns its error number instead of setting errno.
    const bool hasSlash = req.argv[0].find('/') != std::string::npos;
    int rc = hasSlash ? ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env)
                      : ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env);
    if (rc != 0) {
        r.error = rc;
        return r;
    }
    r.started = true;
    if (!req.wait) {
        // Nobody waits for it: a short-lived reaper thread keeps it from
        // staying a zombie.
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
        // This 0 says only that the program started; its real exit status goes to the reaper
        // thread and is dropped.
        r.exitCode = 0;
        return r;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            r.error = errno;
            r.exitCode = -1;
            return r;
        }
    }
    // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    else
        r.exitCode = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return r;
}

void DefaultRunner::setHandler(const std::string& program, ProgramHandler handler) {
    std::lock_guard lock(m_);
    const std::string name = programName(program);
    // Dropping the old entry first keeps at most one handler per name, and makes an empty handler
    // the way to unregister.
    handlers_.erase(
        std::remove_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.first == name; }),
        handlers_.end());
    if (handler) handlers_.emplace_back(name, std::move(handler));
}

RunResult DefaultRunner::run(const RunRequest& req) {
    if (req.argv.empty()) return RunResult{false, -1, EINVAL};
    const std::string name = programName(req.argv[0]);
    kernel::callLog().record("process", "run " + joined(req.argv));
    // The handler is copied under the lock and called after it is released, so it may call
    // setHandler itself, and a slow one does not hold up other threads.
    ProgramHandler handler;
    {
        std::lock_guard lock(m_);
        for (const auto& [prog, h] : handlers_)
            if (prog == name) handler = h;
    }
    if (handler) return handler(req);
    // "C:\\Windows\\system32\\netsh.exe" names nothing on this system.
    if (req.argv[0].find('\\') != std::string::npos) return RunResult{false, -1, ENOENT};
    return spawner_.run(req);
}

namespace {
struct Slot {
    std::mutex m;
    std::shared_ptr<ICommandRunner> runner;
};
Slot& slot() {
    static Slot s;
    return s;
}
std::shared_ptr<DefaultRunner>& defaultPtr() {
    static auto d = std::make_shared<DefaultRunner>();
    return d;
}
}  // namespace

// The same object commandRunner falls back to, so handlers set here take effect there as long as
// no other runner is installed.
DefaultRunner& defaultRunner() {
    return *defaultPtr();
}

std::shared_ptr<ICommandRunner> commandRunner() {
    Slot& s = slot();
    std::lock_guard lock(s.m);
    // The caller gets a shared_ptr of its own, so a runner replaced in the middle of a command
    // lives until that command is done.
    if (s.runner) return s.runner;
    return defaultPtr();
}

void setCommandRunner(std::shared_ptr<ICommandRunner> runner) {
    Slot& s = slot();
    std::lock_guard lock(s.m);
    s.runner = std::move(runner);
}

std::string executablePath() {
    return appdirs::executablePath();
}

namespace {
// The state letter /proc gives pid ('R', 'S', 'Z', ...); 0 when it cannot be read.
char procState(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 0;
    // "pid (name) S ...": the name may hold anything, so the last ')'.
    const std::string text(buf, static_cast<size_t>(n));
    // For "12 (a) b) S 1" the last ')' is at 8 and the state at 10, past the space; the first ')'
    // would give 'b'.
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}
}  // namespace

bool processRuns(pid_t pid) {
    if (pid <= 0) return false;
    // A pidfd reads as ready once the process has ended, reaped or not, for
    // a process of any account and without being its parent.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int n;
        do {
            // A timeout of 0 only asks and never waits: no event means the process is still
            // running.
            n = ::poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        ::close(fd);
        return n <= 0;  // an error counts as running: nothing of a live copy's is taken
    }
    if (errno == ESRCH) return false;
    // No pidfd here (an older kernel, no descriptor left): kill's answer,
    // then the state /proc gives.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // An unreadable state comes back as 0 and counts as running. The check for 'Z' is needed
    // because kill also succeeds on a zombie, which has ended but is not yet reaped.
    const char state = procState(pid);
    return state != 'Z' && state != 'X';
}

}  // namespace qor::platform::process
