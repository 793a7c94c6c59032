#include "platform/resolvconf/resolvguard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/resolvconf/resolvconf.h"

namespace qor::platform::resolvconf {
namespace {

// How long a dismissed guard may take to end before it is killed, and how
// long a killed one may take to be reaped.
constexpr int kDismissBoundMs = 3000;
constexpr int kKillBoundMs = 1000;
// A guard that keeps ending is given up after this many new starts.
constexpr int kMaxRestarts = 100;
// At most this many descriptors are handed to a guard to hold.
constexpr size_t kMaxHeld = 16;

std::mutex gHoldsMutex;
std::function<std::vector<int>()>& holdsSource() {
    static auto* f = new std::function<std::vector<int>()>();  // used until exit
    return *f;
}
std::atomic<void (*)(const char*)> gBeforePutBack{nullptr};

// Everything the guard needs, made by the parent before the fork.
struct Job {
    std::string live;
    std::string saved;
    std::string temp;  // beside live, for a rename over it
    std::string written;
    ResolverOriginal original;
    std::string buffer;  // written.size() + 1 bytes to read live into
};

// ---- the guard process: async-signal-safe calls only

bool writeAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Whether live still holds exactly what the program wrote (a file someone
// else rewrote since stands). The buffer holds one byte more than the text,
// so a file that only begins with it is told apart.
bool stillOurs(Job& job) {
    const int fd = ::open(job.live.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < job.buffer.size()) {
        const ssize_t n = ::read(fd, job.buffer.data() + got, job.buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == job.written.size() && std::memcmp(job.buffer.data(), job.written.data(), got) == 0;
}

enum class Put { Done, NotOurs, Failed };

// Renames the prepared temporary file over live, if live is still ours at
// that moment: between the judgement and the rename nothing slow runs.
Put renameIfOurs(Job& job) {
    if (auto hook = gBeforePutBack.load()) hook(job.live.c_str());
    if (!stillOurs(job)) {
        ::unlink(job.temp.c_str());
        return Put::NotOurs;
    }
    if (::rename(job.temp.c_str(), job.live.c_str()) == 0) return Put::Done;
    const int e = errno;
    ::unlink(job.temp.c_str());
    errno = e;
    return Put::Failed;
}

Put putFileBack(Job& job) {
    const ResolverOriginal& o = job.original;
    ::unlink(job.temp.c_str());
    const int fd = ::open(job.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, o.mode);
    if (fd >= 0) {
        const bool ok =
            writeAll(fd, o.bytes.data(), o.bytes.size()) && ::fchmod(fd, o.mode) == 0 && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) {
            ::unlink(job.temp.c_str());
            return Put::Failed;
        }
        const Put put = renameIfOurs(job);
        if (put != Put::Failed || (errno != EBUSY && errno != EXDEV)) return put;
    } else if (errno != EACCES && errno != EROFS) {
        return Put::Failed;
    }
    // A bind-mounted resolver file (a container's) is written in place.
    if (!stillOurs(job)) return Put::NotOurs;
    const int in = ::open(job.live.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Put::Failed;
    const bool ok = writeAll(in, o.bytes.data(), o.bytes.size());
    ::close(in);
    return ok ? Put::Done : Put::Failed;
}

void restore(Job& job) {
    if (!stillOurs(job)) return;  // restored already, or someone else's now
    Put put = Put::Failed;
    switch (job.original.kind) {
        case ResolverOriginal::Kind::File:
            put = putFileBack(job);
            break;
        case ResolverOriginal::Kind::Link:
            ::unlink(job.temp.c_str());
            if (::symlink(job.original.bytes.c_str(), job.temp.c_str()) == 0) put = renameIfOurs(job);
            break;
        case ResolverOriginal::Kind::Missing:
            if (!stillOurs(job))
                put = Put::NotOurs;
            else if (::unlink(job.live.c_str()) == 0 || errno == ENOENT)
                put = Put::Done;
            break;
    }
    if (put == Put::Done) ::unlink(job.saved.c_str());
}

// Closes every descriptor from 3 up but those in keep (sorted, all above 2).
void closeAllExcept(const int* keep, int n) {
    auto closeRange = [](int from, int to) {
        if (from > to) return;
        if (::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0U) == 0)
            return;
        for (int fd = from; fd <= to; ++fd)
            ::close(fd);
    };
    rlimit lim{};
    int top = 65535;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536)
        top = static_cast<int>(lim.rlim_cur) - 1;
    int from = 3;
    for (int i = 0; i < n; ++i) {
        closeRange(from, keep[i] - 1);
        from = keep[i] + 1;
    }
    // close_range takes ~0U as "to the end"; the loop stops at the limit.
    if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0U) != 0) closeRange(from, top);
}

// keep[0] is the pipe's read end, keep[1] the program's pidfd (-1: none),
// the rest what the guard holds until the original is back. Entries are
// changed in place: nothing is allocated after the fork.
[[noreturn]] void guardMain(Job& job, int* keep, int n) {
    // Out of the program's session and process group: a signal to the
    // program's group (a terminal's) does not reach the guard.
    ::setsid();
    // Terminal signals meant for the program (which answers them with its
    // own clean end) do not end the guard before its work.
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa {};
        sa.sa_handler =
            (s == SIGINT || s == SIGHUP || s == SIGTERM || s == SIGQUIT || s == SIGPIPE) ? SIG_IGN : SIG_DFL;
        ::sigaction(s, &sa, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "qor-resolvguard", 0, 0, 0);
    // What the guard keeps goes above 2 first (a program started with 0, 1
    // or 2 closed may have been given them), so that /dev/null on 0-2 covers
    // none of it.
    for (int i = 0; i < n; ++i)
        if (keep[i] >= 0 && keep[i] <= STDERR_FILENO) keep[i] = ::fcntl(keep[i], F_DUPFD, STDERR_FILENO + 1);
    const int listen = keep[0];
    const int pidfd = keep[1];
    if (listen < 0) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
            if (fd != null) ::dup2(null, fd);
    }
    // Sorted, without the ones that could not be kept.
    int sorted[kMaxHeld + 2];
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (keep[i] < 0) continue;
        int j = m++;
        for (; j > 0 && sorted[j - 1] > keep[i]; --j)
            sorted[j] = sorted[j - 1];
        sorted[j] = keep[i];
    }
    closeAllExcept(sorted, m);
    for (;;) {
        pollfd p[2] = {{listen, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int r = ::poll(p, pidfd >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;  // cannot wait: nothing to judge by
        }
        if (p[0].revents) {
            char c = 0;
            const ssize_t got = ::read(listen, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got == 1) ::_exit(0);  // dismissed: the program restored itself
            restore(job);              // the program's end closed the pipe
            break;
        }
        if (pidfd >= 0 && p[1].revents) {
            restore(job);
            break;
        }
    }
    // Ending lets go of what the guard held: the DNS filters go now.
    ::_exit(0);
}

// ---- the program's side

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// fd itself when above 2, else a close-on-exec copy above 2 (the original is
// closed); -1 when fd is -1 or no copy could be made.
int aboveStdio(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int e = errno;
    ::close(fd);
    errno = e;
    return copy;
}

int pidfdOf(pid_t pid) {
    return aboveStdio(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// One byte on a pipe whose reader may be gone: SIGPIPE is blocked for the
// write and a SIGPIPE it raised is taken back, whatever the program's
// disposition of it.
bool writeByteNoSigpipe(int fd, char c) {
    sigset_t pipe, old, pending;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ::sigemptyset(&pending);
    ::sigpending(&pending);
    const bool wasPending = ::sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE && !wasPending) {
        const timespec zero{};
        while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n == 1;
}

}  // namespace

void setGuardHolds(std::function<std::vector<int>()> descriptors) {
    std::lock_guard lock(gHoldsMutex);
    holdsSource() = std::move(descriptors);
}

struct ResolverGuard::State {
    explicit State(bool keep) : keepStanding(keep) {}
    const bool keepStanding;
    mutable std::mutex m;
    Job job;
    pid_t pid = 0;
    pid_t owner = 0;  // the process that started it
    int tell = -1;    // write end of the guard's pipe
    int pidfd = -1;   // the guard's, for the watch and the bounded reap
    // The watch: a thread that starts a new guard when the running one ends.
    std::unique_ptr<std::thread> watcher;
    pid_t watcherOwner = 0;
    int wake = -1;  // eventfd that ends the watch
    bool stopping = false;
    int restarts = 0;

    // Forks a guard for job; under m.
    bool launch();
    // Ends the running guard; under m.
    void dismissLocked();
    // Whether the guard has been reaped within ms.
    bool reapedWithin(int ms);
    void watch();
    void stopWatch();
};

bool ResolverGuard::State::launch() {
    std::vector<int> holds;
    {
        std::function<std::vector<int>()> source;
        {
            std::lock_guard lock(gHoldsMutex);
            source = holdsSource();
        }
        if (source) holds = source();
    }
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) {
        logLine(LogLevel::Warning, std::string("resolv.conf: no guard: ") + std::strerror(errno));
        return false;
    }
    const int listen = aboveStdio(raw[0]);
    const int sender = aboveStdio(raw[1]);
    if (listen < 0 || sender < 0) {
        const int e = errno;
        if (listen >= 0) ::close(listen);
        if (sender >= 0) ::close(sender);
        logLine(LogLevel::Warning, std::string("resolv.conf: no guard: ") + std::strerror(e));
        return false;
    }
    // Where the kernel has no pidfd the pipe's end alone tells the program
    // ended (later than that when a forked child of it still holds the pipe).
    const int self = pidfdOf(::getpid());
    std::vector<int> keep = {listen, self};
    for (int fd : holds)
        if (keep.size() < kMaxHeld + 2 && fd >= 0 && ::fcntl(fd, F_GETFD) >= 0) keep.push_back(fd);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(sender);
        guardMain(job, keep.data(), static_cast<int>(keep.size()));
    }
    const int e = errno;
    ::close(listen);
    if (self >= 0) ::close(self);
    if (child < 0) {
        ::close(sender);
        logLine(LogLevel::Warning, std::string("resolv.conf: no guard: ") + std::strerror(e));
        return false;
    }
    pid = child;
    owner = ::getpid();
    tell = sender;
    pidfd = pidfdOf(child);
    return true;
}

bool ResolverGuard::State::reapedWithin(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        } else {
            // No pidfd (an old kernel): asked again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
        }
    }
}

void ResolverGuard::State::dismissLocked() {
    if (pid == 0) return;
    if (owner == ::getpid()) {
        writeByteNoSigpipe(tell, 'd');
        ::close(tell);
        if (!reapedWithin(kDismissBoundMs)) {
            ::kill(pid, SIGKILL);
            if (!reapedWithin(kKillBoundMs))
                logLine(LogLevel::Warning,
                        "resolv.conf: the guard " + std::to_string(pid) + " did not end; left to itself");
        }
    } else {
        ::close(tell);  // the parent's guard, seen from a forked copy
    }
    if (pidfd >= 0) ::close(pidfd);
    pid = 0;
    owner = 0;
    tell = -1;
    pidfd = -1;
}

void ResolverGuard::State::watch() {
    for (;;) {
        int guardFd = -1;
        {
            std::lock_guard lock(m);
            if (stopping || pidfd < 0) return;
            guardFd = pidfd;
        }
        pollfd p[2] = {{wake, POLLIN, 0}, {guardFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logLine(LogLevel::Warning,
                    std::string("resolv.conf: the guard's watch ends: ") + std::strerror(errno));
            return;
        }
        if (p[0].revents) return;
        if (!p[1].revents) continue;
        std::lock_guard lock(m);
        if (stopping) return;
        if (pidfd != guardFd) continue;
        // The guard ended while the tunnel's file is in (killed, or it
        // failed): without one, a kill of the program would leave the
        // tunnel's resolver to the next start.
        ::waitpid(pid, nullptr, WNOHANG);
        ::close(tell);
        ::close(pidfd);
        const pid_t gone = pid;
        pid = 0;
        owner = 0;
        tell = -1;
        pidfd = -1;
        if (++restarts > kMaxRestarts) {
            logLine(LogLevel::Warning, "resolv.conf: the guard keeps ending; no new one is started");
            return;
        }
        logLine(LogLevel::Warning,
                "resolv.conf: the guard " + std::to_string(gone) + " ended; starting a new one");
        if (!launch()) return;
    }
}

void ResolverGuard::State::stopWatch() {
    std::unique_ptr<std::thread> t;
    {
        std::lock_guard lock(m);
        if (!watcher) return;
        if (watcherOwner != ::getpid()) {
            // A forked copy has no watch thread: only its record is let go.
            (void)watcher.release();
            if (wake >= 0) ::close(wake);
            wake = -1;
            return;
        }
        stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
        t = std::move(watcher);
    }
    t->join();
    std::lock_guard lock(m);
    ::close(wake);
    wake = -1;
    stopping = false;
}

ResolverGuard::ResolverGuard(bool keepStanding) : s_(std::make_unique<State>(keepStanding)) {}

ResolverGuard::~ResolverGuard() {
    dismiss();
}

bool ResolverGuard::start(const std::string& live, const std::string& saved, const std::string& written,
                          const ResolverOriginal& original) {
    dismiss();
    std::lock_guard lock(s_->m);
    Job& job = s_->job;
    job.live = live;
    job.saved = saved;
    job.temp =
        dirOf(live) + "/.qor-guard-" + std::to_string(::getpid()) + "-" + live.substr(live.rfind('/') + 1);
    job.written = written;
    job.original = original;
    job.buffer.assign(written.size() + 1, '\0');
    if (!s_->launch()) return false;
    s_->restarts = 0;
    if (s_->keepStanding && s_->pidfd >= 0) {
        s_->wake = ::eventfd(0, EFD_CLOEXEC);
        if (s_->wake >= 0) {
            s_->watcherOwner = ::getpid();
            State* state = s_.get();
            s_->watcher = std::make_unique<std::thread>([state] { state->watch(); });
        } else {
            logLine(LogLevel::Warning, "resolv.conf: the guard is not watched: no eventfd");
        }
    }
    return true;
}

void ResolverGuard::dismiss() {
    s_->stopWatch();
    std::lock_guard lock(s_->m);
    s_->dismissLocked();
}

pid_t ResolverGuard::pid() const {
    std::lock_guard lock(s_->m);
    return s_->pid;
}

void ResolverGuard::setBeforePutBackHook(void (*hook)(const char* live)) {
    gBeforePutBack = hook;
}

}  // namespace qor::platform::resolvconf
