#include "platform/resolvconf/resolvguard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log/logsink.h"

namespace qor::platform::resolvconf {
namespace {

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
// else rewrote since stands).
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

bool putFileBack(const Job& job) {
    const ResolverOriginal& o = job.original;
    ::unlink(job.temp.c_str());
    const int fd = ::open(job.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, o.mode);
    if (fd >= 0) {
        const bool ok =
            writeAll(fd, o.bytes.data(), o.bytes.size()) && ::fchmod(fd, o.mode) == 0 && ::fsync(fd) == 0;
        ::close(fd);
        if (ok && ::rename(job.temp.c_str(), job.live.c_str()) == 0) return true;
        const int e = errno;
        ::unlink(job.temp.c_str());
        if (!ok || (e != EBUSY && e != EXDEV)) return false;
    } else if (errno != EACCES && errno != EROFS) {
        return false;
    }
    // A bind-mounted resolver file (a container's) is written in place.
    const int in = ::open(job.live.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    const bool ok = writeAll(in, o.bytes.data(), o.bytes.size());
    ::close(in);
    return ok;
}

void restore(Job& job) {
    if (!stillOurs(job)) return;  // restored already, or someone else's now
    bool ok = false;
    switch (job.original.kind) {
        case ResolverOriginal::Kind::File:
            ok = putFileBack(job);
            break;
        case ResolverOriginal::Kind::Link:
            ::unlink(job.temp.c_str());
            ok = ::symlink(job.original.bytes.c_str(), job.temp.c_str()) == 0 &&
                 ::rename(job.temp.c_str(), job.live.c_str()) == 0;
            if (!ok) ::unlink(job.temp.c_str());
            break;
        case ResolverOriginal::Kind::Missing:
            ok = ::unlink(job.live.c_str()) == 0 || errno == ENOENT;
            break;
    }
    if (ok) ::unlink(job.saved.c_str());
}

void closeAllBut(int a, int b) {
    if (a > b) {
        const int t = a;
        a = b;
        b = t;
    }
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
    closeRange(3, a - 1);
    closeRange(a + 1, b - 1);
    // close_range takes ~0U as "to the end"; the loop stops at the limit.
    if (::syscall(SYS_close_range, static_cast<unsigned>(b + 1), ~0U, 0U) != 0) closeRange(b + 1, top);
}

[[noreturn]] void guardMain(Job& job, int pidfd, int listen) {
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
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    closeAllBut(pidfd >= 0 ? pidfd : listen, listen);
    for (;;) {
        pollfd p[2] = {{listen, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int n = ::poll(p, pidfd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // cannot wait: nothing to judge by
        }
        if (p[0].revents) {
            char c = 0;
            const ssize_t r = ::read(listen, &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r == 1) ::_exit(0);  // dismissed: the program restored itself
            restore(job);            // the program's end closed the pipe
            break;
        }
        if (pidfd >= 0 && p[1].revents) {
            restore(job);
            break;
        }
    }
    ::_exit(0);
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ResolverGuard::start(const std::string& live, const std::string& saved, const std::string& written,
                          const ResolverOriginal& original) {
    dismiss();
    Job job;
    job.live = live;
    job.saved = saved;
    job.temp =
        dirOf(live) + "/.qor-guard-" + std::to_string(::getpid()) + "-" + live.substr(live.rfind('/') + 1);
    job.written = written;
    job.original = original;
    job.buffer.assign(written.size() + 1, '\0');

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        logLine(LogLevel::Warning, std::string("resolv.conf: no guard: ") + std::strerror(errno));
        return false;
    }
    // Where the kernel has no pidfd the pipe's end alone tells the program
    // ended (later than that when a forked child of it still holds the pipe).
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[1]);
        guardMain(job, pidfd, fds[0]);
    }
    const int e = errno;
    ::close(fds[0]);
    if (pidfd >= 0) ::close(pidfd);
    if (pid < 0) {
        ::close(fds[1]);
        logLine(LogLevel::Warning, std::string("resolv.conf: no guard: ") + std::strerror(e));
        return false;
    }
    pid_ = pid;
    owner_ = ::getpid();
    tell_ = fds[1];
    return true;
}

void ResolverGuard::dismiss() {
    if (pid_ == 0) return;
    if (owner_ == ::getpid()) {
        const char done = 'd';
        while (::write(tell_, &done, 1) < 0 && errno == EINTR) {}
        ::close(tell_);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    } else {
        ::close(tell_);  // the parent's guard, seen from a forked copy
    }
    pid_ = 0;
    owner_ = 0;
    tell_ = -1;
}

}  // namespace qor::platform::resolvconf
