#include "platform/resolvconf/resolvguard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/log/logsink.h"
#include "platform/resolvconf/resolvconf.h"

extern char** environ;

namespace qor::platform::resolvconf {
namespace {

// The guard's command line and name: nothing of the program's own name, so
// that a kill aimed at the program by either leaves it alone.
constexpr const char* kGuardName = "qor-resolvguard";
// How long a dismissed guard may take to end before it is killed, and how
// long a killed one may take to be reaped.
constexpr int kDismissBoundMs = 3000;
constexpr int kKillBoundMs = 1000;
// How long the forked child may take to start the guard anew.
constexpr int kStartBoundMs = 10000;
// A guard that keeps ending is given up after this many new starts.
std::atomic<int> gRestartLimit{100};
// At most this many descriptors are handed to a guard to hold.
constexpr size_t kMaxHeld = 16;
// The largest job a started guard reads.
constexpr size_t kMaxJob = 16u << 20;

std::mutex gHoldsMutex;
std::function<std::vector<int>()>& holdsSource() {
    static auto* f = new std::function<std::vector<int>()>();  // used until exit
    return *f;
}
std::function<void()>& lostSource() {
    static auto* f = new std::function<void()>();  // used until exit
    return *f;
}
std::atomic<bool> gStopBeforePutBack{false};

// Everything the guard needs, made by the parent before the fork.
struct Job {
    std::string live;
    std::string saved;
    std::string temp;  // beside live, for a rename over it
    std::string written;
    ResolverOriginal original;
    std::string link;  // the tunnel's file live links to ("" when written in place)
    GuardedTable closed;
    bool stopBeforePutBack = false;
    std::string buffer;      // written.size() + 1 bytes to read the file into
    std::string linkBuffer;  // link.size() + 1 bytes to read live's target into
};

// The job as the started guard reads it from its memory file: "QRG1", the
// texts (each a 32-bit length and the bytes), then kind, mode and flags.
void putText(std::string& out, const std::string& text) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += text;
}

void putNumber(std::string& out, uint32_t n) {
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

std::string jobBytes(const Job& job) {
    std::string out = "QRG1";
    for (const std::string* t : {&job.live, &job.saved, &job.temp, &job.written, &job.original.bytes,
                                 &job.link, &job.closed.table, &job.closed.record})
        putText(out, *t);
    putNumber(out, static_cast<uint32_t>(job.original.kind));
    putNumber(out, static_cast<uint32_t>(job.original.mode));
    putNumber(out, job.stopBeforePutBack ? 1u : 0u);
    return out;
}

bool takeNumber(const std::string& in, size_t& at, uint32_t& n) {
    if (in.size() - at < sizeof n) return false;
    std::memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    return true;
}

bool takeText(const std::string& in, size_t& at, std::string& text) {
    uint32_t n = 0;
    if (!takeNumber(in, at, n) || in.size() - at < n) return false;
    text.assign(in, at, n);
    at += n;
    return true;
}

bool parseJob(const std::string& in, Job& job) {
    if (in.compare(0, 4, "QRG1") != 0) return false;
    size_t at = 4;
    for (std::string* t : {&job.live, &job.saved, &job.temp, &job.written, &job.original.bytes, &job.link,
                           &job.closed.table, &job.closed.record})
        if (!takeText(in, at, *t)) return false;
    uint32_t kind = 0, mode = 0, flags = 0;
    if (!takeNumber(in, at, kind) || !takeNumber(in, at, mode) || !takeNumber(in, at, flags) ||
        at != in.size())
        return false;
    if (kind > static_cast<uint32_t>(ResolverOriginal::Kind::Missing) || job.live.empty() || job.temp.empty())
        return false;
    job.original.kind = static_cast<ResolverOriginal::Kind>(kind);
    job.original.mode = static_cast<mode_t>(mode & 07777);
    job.stopBeforePutBack = (flags & 1u) != 0;
    job.buffer.assign(job.written.size() + 1, '\0');
    job.linkBuffer.assign(job.link.size() + 1, '\0');
    return true;
}

// ---- the guard process
// becomeGuard runs in the program's forked child before the exec: only
// async-signal-safe calls there (the program has other threads), with
// everything it needs made before the fork. guardMain and what it calls run
// after the exec, in the guard's own program: they may allocate, and keep
// to plain file and descriptor calls.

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

// Whether path still holds exactly what the program wrote. The buffer holds
// one byte more than the text, so a file that only begins with it is told
// apart.
bool holdsWritten(Job& job, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

// Whether live is still the program's: the text it wrote, in live itself or
// in the tunnel's file live links to (a file someone else rewrote since, or
// a link someone else put there, stands).
bool stillOurs(Job& job) {
    if (!job.link.empty()) {
        const ssize_t n = ::readlink(job.live.c_str(), job.linkBuffer.data(), job.linkBuffer.size());
        if (n == static_cast<ssize_t>(job.link.size()) &&
            std::memcmp(job.linkBuffer.data(), job.link.data(), job.link.size()) == 0)
            return holdsWritten(job, job.link.c_str());
    }
    return holdsWritten(job, job.live.c_str());
}

enum class Put { Done, NotOurs, Failed };

// Renames the prepared temporary file over live, if live is still ours at
// that moment: between the judgement and the rename nothing slow runs.
Put renameIfOurs(Job& job) {
    if (job.stopBeforePutBack) ::raise(SIGSTOP);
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

// The fail-closed table goes once the live file no longer names the
// tunnel's servers (given back, or someone else's now), and with it the
// record, while that still names this table (the next run writes its own).
void reopenOutside(Job& job) {
    if (job.closed.table.empty() || stillOurs(job)) return;
    if (!dnsfilter::reopenOutsideDns(job.closed.table) || job.closed.record.empty()) return;
    char text[512];
    const int fd = ::open(job.closed.record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const std::string line = "table " + job.closed.table + "\n";
    if (n > 0 && std::string(text, static_cast<size_t>(n)).compare(0, line.size(), line) == 0)
        ::unlink(job.closed.record.c_str());
}

// /dev/null on 0, 1 and 2, none of which is kept (what is kept is above 2);
// the null device's own descriptor goes with closeAllExcept.
void nullOnStandardDescriptors() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
            if (fd != null) ::dup2(null, fd);
    }
}

// Adds fd (none when negative) to the m descriptors of sorted, in order;
// no allocation (it runs in a forked child).
void addSorted(int* sorted, int& m, int fd) {
    if (fd < 0) return;
    int j = m++;
    for (; j > 0 && sorted[j - 1] > fd; --j)
        sorted[j] = sorted[j - 1];
    sorted[j] = fd;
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
// Signals that ask a program to end (a terminal's, a session's, a service
// manager's), meant for the program, which answers them with its own clean
// end: they do not end the guard before its work. Every other one has its
// default action, and none is blocked.
void ignoreEndRequests() {
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa {};
        sa.sa_handler =
            (s == SIGINT || s == SIGHUP || s == SIGTERM || s == SIGQUIT || s == SIGPIPE) ? SIG_IGN : SIG_DFL;
        ::sigaction(s, &sa, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void guardMain(Job& job, int* keep, int n) {
    // Out of the program's session and process group: a signal to the
    // program's group (a terminal's) does not reach the guard.
    ::setsid();
    ignoreEndRequests();
    ::prctl(PR_SET_NAME, kGuardName, 0, 0, 0);
    // What the guard keeps goes above 2 first (a program started with 0, 1
    // or 2 closed may have been given them), so that /dev/null on 0-2 covers
    // none of it.
    for (int i = 0; i < n; ++i)
        if (keep[i] >= 0 && keep[i] <= STDERR_FILENO) keep[i] = ::fcntl(keep[i], F_DUPFD, STDERR_FILENO + 1);
    const int listen = keep[0];
    const int pidfd = keep[1];
    if (listen < 0) ::_exit(1);
    nullOnStandardDescriptors();
    // Sorted, without the ones that could not be kept.
    int sorted[kMaxHeld + 2];
    int m = 0;
    for (int i = 0; i < n; ++i)
        addSorted(sorted, m, keep[i]);
    closeAllExcept(sorted, m);
    for (;;) {
        pollfd p[2] = {{listen, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int r = ::poll(p, pidfd >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);  // cannot wait: nothing to judge by
        }
        if (p[0].revents) {
            char c = 0;
            const ssize_t got = ::read(listen, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got == 1) ::_exit(0);  // dismissed: the program restored itself
            break;                     // the program's end closed the pipe
        }
        if (pidfd >= 0 && p[1].revents) break;
    }
    restore(job);
    reopenOutside(job);
    // Ending lets go of what the guard held: the DNS filters go now.
    ::_exit(0);
}

// What the forked child needs to start the guard as a program of its own,
// made before the fork.
struct Start {
    int exe = -1;     // the running program's file
    int job = -1;     // the memory file holding the job
    int failed = -1;  // where the child tells a start that failed (close-on-exec)
    std::vector<std::string> args;
    std::vector<char*> argv;
};

// In the forked child: the guard starts as a program of its own with only
// what it keeps. Should the start fail, the
// child says why (errno on start.failed) and ends: a bare fork of the
// program cannot take out the fail-closed table, so it never guards.
[[noreturn]] void becomeGuard(Start& start, int* keep, int n) {
    ::setsid();
    // Ignored signals stay ignored through the new start: no window opens.
    ignoreEndRequests();
    // Every descriptor kept is above 2 (the parent saw to it).
    nullOnStandardDescriptors();
    int sorted[kMaxHeld + 5];
    int m = 0;
    for (int i = 0; i < n; ++i)
        addSorted(sorted, m, keep[i]);
    addSorted(sorted, m, start.job);
    addSorted(sorted, m, start.exe);
    addSorted(sorted, m, start.failed);
    closeAllExcept(sorted, m);
    for (int i = 0; i < m; ++i)
        if (sorted[i] != start.exe && sorted[i] != start.failed) ::fcntl(sorted[i], F_SETFD, 0);
    ::fexecve(start.exe, start.argv.data(), environ);
    const int e = errno;
    [[maybe_unused]] const ssize_t w = ::write(start.failed, &e, sizeof e);
    ::_exit(127);
}

// "name=N" with N a descriptor above 2 (or -1 where allowed); -2 when arg is
// not of that name or N is none of those.
int descriptorArgument(const char* arg, const char* name, bool mayBeNone) {
    const size_t k = std::strlen(name);
    if (std::strncmp(arg, name, k) != 0 || arg[k] != '=') return -2;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(arg + k + 1, &end, 10);
    if (errno != 0 || end == arg + k + 1 || *end != '\0') return -2;
    if (v == -1 && mayBeNone) return -1;
    return v > STDERR_FILENO && v < 1 << 20 ? static_cast<int>(v) : -2;
}

}  // namespace

int guardProgramMain(int argc, char** argv) {
    if (argc < 4 || !argv) return 2;
    int jobFd = -1;
    int keep[kMaxHeld + 2] = {-1, -1};
    int n = 2;
    for (int i = 1; i < argc; ++i) {
        int fd;
        if ((fd = descriptorArgument(argv[i], "job", false)) != -2) {
            jobFd = fd;
        } else if ((fd = descriptorArgument(argv[i], "listen", false)) != -2) {
            keep[0] = fd;
        } else if ((fd = descriptorArgument(argv[i], "pidfd", true)) != -2) {
            keep[1] = fd;
        } else if ((fd = descriptorArgument(argv[i], "hold", false)) != -2 &&
                   n < static_cast<int>(kMaxHeld) + 2) {
            keep[n++] = fd;
        } else {
            return 2;
        }
    }
    struct stat st {};
    if (jobFd < 0 || keep[0] < 0 || ::fstat(jobFd, &st) != 0 || st.st_size <= 0 ||
        static_cast<size_t>(st.st_size) > kMaxJob)
        return 2;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(jobFd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 2;
        got += static_cast<size_t>(r);
    }
    ::close(jobFd);
    auto* job = new Job;  // the guard's until it ends
    if (!parseJob(bytes, *job)) return 2;
    guardMain(*job, keep, n);
}

namespace {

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

struct GuardFile {
    std::mutex m;
    std::string path;  // "" for the default
    int fd = -1;
};
GuardFile& guardFile() {
    static auto* g = new GuardFile;  // used until exit
    return *g;
}

// The guard's program: beside the running one, unless set.
std::string guardPathLocked(const GuardFile& g) {
    if (!g.path.empty()) return g.path;
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return {};
    self.resize(static_cast<size_t>(n));
    return dirOf(self) + "/" + kGuardName;
}

// The guard's program file, opened once and kept: a file put in its place
// since (an update) is not what runs. Only a regular file that no account
// but root and this one could have written is started: the guard runs with
// this process's privileges.
int guardProgramFile(std::string& why) {
    GuardFile& g = guardFile();
    std::lock_guard lock(g.m);
    if (g.fd >= 0) return g.fd;
    const std::string path = guardPathLocked(g);
    if (path.empty() || path.front() != '/') {
        why = "no folder of the running program";
        return -1;
    }
    // O_NOFOLLOW: the file itself, never a link planted in its place (the
    // link is then not a regular file, and is refused below).
    const int fd = aboveStdio(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    struct stat self {};
    const uid_t programOwner = ::stat("/proc/self/exe", &self) == 0 ? self.st_uid : 0;
    if (::fstat(fd, &st) != 0 || !guardProgramTrusted(st, ::geteuid(), programOwner)) {
        why = path +
              " is not a program only this account, root or the running program's owner could have put there";
        ::close(fd);
        return -1;
    }
    g.fd = fd;
    return g.fd;
}

// What the child needs to start the guard as a program of its own; false
// (with the reason) when it cannot, and the child is then the guard itself.
bool prepareStart(const Job& job, const std::vector<int>& keep, Start& start, std::string& why) {
    start.exe = guardProgramFile(why);
    if (start.exe < 0) {
        why = "the guard's program: " + why;
        return false;
    }
    start.job = aboveStdio(::memfd_create("qor-guard-job", MFD_CLOEXEC));
    const std::string bytes = jobBytes(job);
    size_t done = 0;
    while (start.job >= 0 && done < bytes.size()) {
        const ssize_t w = ::write(start.job, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    if (start.job < 0 || done != bytes.size()) {
        why = std::string("the job's memory file: ") + std::strerror(errno);
        if (start.job >= 0) ::close(start.job);
        start.job = -1;
        return false;
    }
    start.args = {kGuardName, "job=" + std::to_string(start.job), "listen=" + std::to_string(keep[0]),
                  "pidfd=" + std::to_string(keep[1])};
    for (size_t i = 2; i < keep.size(); ++i)
        start.args.push_back("hold=" + std::to_string(keep[i]));
    for (std::string& a : start.args)
        start.argv.push_back(a.data());
    start.argv.push_back(nullptr);
    return true;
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

// How the forked child's start of the guard went: 0 once the new program
// runs (the start closed the pipe's write end), else the reason it failed;
// a child that fails or does not start in time is ended and reaped.
int startOutcome(int failedRead, pid_t child) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
    int error = ETIMEDOUT;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        pollfd p{failedRead, POLLIN, 0};
        const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        int got = 0;
        const ssize_t n = ::read(failedRead, &got, sizeof got);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return 0;
        error = n == static_cast<ssize_t>(sizeof got) && got != 0 ? got : EIO;
        break;
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return error;
}

}  // namespace

void setGuardHolds(std::function<std::vector<int>()> descriptors) {
    std::lock_guard lock(gHoldsMutex);
    holdsSource() = std::move(descriptors);
}

bool guardProgramTrusted(const struct stat& st, uid_t self, uid_t programOwner) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return st.st_uid == 0 || st.st_uid == self || st.st_uid == programOwner;
}

void setGuardProgram(const std::string& path) {
    GuardFile& g = guardFile();
    std::lock_guard lock(g.m);
    g.path = path;
    if (g.fd >= 0) ::close(g.fd);
    g.fd = -1;
}

std::string guardProgram() {
    GuardFile& g = guardFile();
    std::lock_guard lock(g.m);
    return guardPathLocked(g);
}

void setGuardLost(std::function<void()> lost) {
    std::lock_guard lock(gHoldsMutex);
    lostSource() = std::move(lost);
}

void tellGuardLost() {
    std::function<void()> lost;
    {
        std::lock_guard lock(gHoldsMutex);
        lost = lostSource();
    }
    if (lost) lost();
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
    // Held descriptors on 0-2 are handed as copies above them, where the
    // guard's /dev/null does not cover them.
    std::vector<int> copies;
    for (int fd : holds) {
        if (keep.size() >= kMaxHeld + 2 || fd < 0 || ::fcntl(fd, F_GETFD) < 0) continue;
        if (fd <= STDERR_FILENO) {
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (fd < 0) continue;
            copies.push_back(fd);
        }
        keep.push_back(fd);
    }
    Start start;
    std::string why;
    bool ready = prepareStart(job, keep, start, why);
    int failed[2] = {-1, -1};
    if (ready) {
        if (::pipe2(failed, O_CLOEXEC) == 0) {
            failed[0] = aboveStdio(failed[0]);
            failed[1] = aboveStdio(failed[1]);
        }
        start.failed = failed[1];
        if (failed[0] < 0 || failed[1] < 0) {
            why = std::string("a pipe: ") + std::strerror(errno);
            ready = false;
        }
    }
    const pid_t child = ready ? ::fork() : -1;
    if (child == 0) {
        ::close(sender);
        ::close(failed[0]);
        becomeGuard(start, keep.data(), static_cast<int>(keep.size()));
    }
    if (ready && child < 0) why = std::strerror(errno);
    ::close(listen);
    if (self >= 0) ::close(self);
    if (start.job >= 0) ::close(start.job);
    if (failed[1] >= 0) ::close(failed[1]);
    for (int fd : copies)
        ::close(fd);
    // A start that failed is no guard: the bare fork ends at once.
    const int startError = child > 0 ? startOutcome(failed[0], child) : 0;
    if (failed[0] >= 0) ::close(failed[0]);
    if (child > 0 && startError != 0) why = std::string("its start failed: ") + std::strerror(startError);
    if (child <= 0 || startError != 0) {
        ::close(sender);
        logLine(LogLevel::Warning, "resolv.conf: no guard: " + why);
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
        {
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
            if (++restarts > gRestartLimit.load()) {
                logLine(LogLevel::Warning, "resolv.conf: the guard keeps ending; no new one is started");
            } else {
                logLine(LogLevel::Warning,
                        "resolv.conf: the guard " + std::to_string(gone) + " ended; starting a new one");
                if (launch()) continue;
            }
        }
        // No guard stands from here on: the program's user of the file
        // hears it (outside the lock: it may dismiss this guard).
        tellGuardLost();
        return;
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
    // The watch itself may end the guard (from what it tells on losing it):
    // it returns right after, on its own.
    if (t->get_id() == std::this_thread::get_id())
        t->detach();
    else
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
                          const ResolverOriginal& original, const GuardedTable& table,
                          const std::string& link) {
    dismiss();
    std::lock_guard lock(s_->m);
    Job& job = s_->job;
    job.live = live;
    job.saved = saved;
    job.temp =
        dirOf(live) + "/.qor-guard-" + std::to_string(::getpid()) + "-" + live.substr(live.rfind('/') + 1);
    job.written = written;
    job.original = original;
    job.link = link;
    job.closed = table;
    job.stopBeforePutBack = gStopBeforePutBack.load();
    job.buffer.assign(written.size() + 1, '\0');
    job.linkBuffer.assign(link.size() + 1, '\0');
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

void ResolverGuard::setRestartLimit(int limit) {
    gRestartLimit = limit;
}

void ResolverGuard::setStopBeforePutBack(bool stop) {
    gStopBeforePutBack = stop;
}

}  // namespace qor::platform::resolvconf
