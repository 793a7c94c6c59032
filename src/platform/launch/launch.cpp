#include "platform/launch/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log/logsink.h"
#include "platform/privilege/privilege.h"
#include "platform/textform/textform.h"

extern char** environ;

namespace qor::platform::launch {
namespace {

namespace pv = platform::privilege;

// ---- detached programs (the updater): reaped on the next start

std::mutex g_childrenMutex;
std::vector<pid_t> g_children;

void reapFinished() {
    std::lock_guard lock(g_childrenMutex);
    std::erase_if(g_children, [](pid_t pid) {
        int status;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

LaunchResult spawnInOwnSession(const std::string& program, const std::vector<std::string>& argv) {
    LaunchResult r;
    reapFinished();
    // Its own session: a terminal's Ctrl+C meant for us does not reach it.
    pid_t pid = -1;
    const int rc = spawnProgram(program, argv, -1, true, pid);
    if (rc != 0) {
        r.error = rc;
        r.message = "cannot start " + program + ": " + std::strerror(rc);
        return r;
    }
    {
        std::lock_guard lock(g_childrenMutex);
        g_children.push_back(pid);
    }
    r.ok = true;
    return r;
}

LaunchResult failure(int error, std::string message) {
    LaunchResult r;
    r.error = error;
    r.message = std::move(message);
    return r;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// ---- the program's own pages

struct PageIdentity {
    dev_t dev;
    ino_t ino;
};

std::mutex g_pagesMutex;
std::map<std::string, PageIdentity> g_pages;

// The path of a "file:///..." link; nullopt when it is not one or its
// escapes are broken.
std::optional<std::string> filePath(const std::string& url) {
    if (!startsWithNoCase(url, "file:///")) return std::nullopt;
    std::string path;
    for (size_t i = 7; i < url.size(); ++i) {
        const char c = url[i];
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
        if (c != '%') {
            path += c;
            continue;
        }
        if (i + 2 >= url.size()) return std::nullopt;
        const int hi = textform::hexDigitValue(url[i + 1]), lo = textform::hexDigitValue(url[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return path;
}

// Empty when `path` is a live page of ours and its file is still the one
// written: the same file, a plain file with one name, private to its owner.
std::string pageRefusal(const std::string& path) {
    PageIdentity id{};
    {
        std::lock_guard lock(g_pagesMutex);
        auto it = g_pages.find(path);
        if (it == g_pages.end()) return "only http and https links and the program's own pages are opened";
        id = it->second;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "the page is gone";
    if (!S_ISREG(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0)
        return "the page's file was replaced";
    return {};
}

// Hands the page to the user who reads it (it stays 0600).
LaunchResult givePage(const std::string& path, const UserAccount& user) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure(errno, "cannot open the page " + path + ": " + std::strerror(errno));
    struct stat st {};
    LaunchResult r;
    if (::fstat(fd, &st) != 0) {
        r = failure(errno, std::string("cannot check the page: ") + std::strerror(errno));
    } else {
        bool ours = false;
        {
            std::lock_guard lock(g_pagesMutex);
            auto it = g_pages.find(path);
            ours = it != g_pages.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino;
        }
        if (!ours)
            r = failure(EINVAL, "link not opened: the page's file was replaced");
        else if (::fchown(fd, user.uid, user.gid) != 0)
            r = failure(errno, "cannot give the page to " + user.name + ": " + std::strerror(errno));
        else
            r.ok = true;
    }
    ::close(fd);
    return r;
}

// ---- who the opener runs as

struct Identity {
    std::optional<UserAccount> user;  // nullopt: this process's own
    std::string refusal;              // set: open nothing
};

Identity openerIdentity(const pv::Environment& env, const UserDirectory& users) {
    Identity id;
    if (::geteuid() != 0) return id;
    const auto who = pv::invokingUser(env);
    if (!who || who->uid == 0) return id;
    const std::string whom =
        "the user who started the program (uid " + std::to_string(who->uid) + ", " + who->via + ")";
    std::optional<UserAccount> account = users.lookup ? users.lookup(who->uid) : std::nullopt;
    if (!account || account->uid != who->uid || account->name.empty()) {
        id.refusal = whom + " is unknown: links are not opened as root";
        return id;
    }
    if (std::find(account->groups.begin(), account->groups.end(), account->gid) == account->groups.end())
        account->groups.insert(account->groups.begin(), account->gid);
    id.user = std::move(account);
    return id;
}

bool ownedDirectory(const std::string& path, uid_t uid) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool ownedFile(const std::string& path, uid_t uid, mode_t type) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

// The opener's environment as the invoking user: that user's identity,
// runtime folder, session bus and X authority, the display and the
// desktop's hints; nothing else of root's.
std::vector<std::string> userEnvironment(const pv::Environment& env, const UserAccount& user,
                                         const UserDirectory& users) {
    pv::Environment out;
    for (const char* keep :
         {"PATH", "LANG", "LANGUAGE", "TZ", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
          "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION", "KDE_FULL_SESSION",
          "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "BROWSER"}) {
        auto it = env.find(keep);
        if (it != env.end() && !it->second.empty()) out[keep] = it->second;
    }
    for (const auto& [key, value] : env)
        if (key.rfind("LC_", 0) == 0) out[key] = value;
    if (!out.count("PATH")) out["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    out["HOME"] = user.home;
    out["USER"] = user.name;
    out["LOGNAME"] = user.name;
    const std::string runtime = users.runtimeBase + "/" + std::to_string(user.uid);
    if (ownedDirectory(runtime, user.uid)) {
        out["XDG_RUNTIME_DIR"] = runtime;
        if (ownedFile(runtime + "/bus", user.uid, S_IFSOCK))
            out["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
    }
    // An X authority only this user can read: root's would not let the
    // browser in.
    auto xauth = env.find("XAUTHORITY");
    if (xauth != env.end() && ownedFile(xauth->second, user.uid, S_IFREG))
        out["XAUTHORITY"] = xauth->second;
    else if (!user.home.empty() && ownedFile(user.home + "/.Xauthority", user.uid, S_IFREG))
        out["XAUTHORITY"] = user.home + "/.Xauthority";
    std::vector<std::string> list;
    for (const auto& [key, value] : out)
        list.push_back(key + "=" + value);
    return list;
}

// The first executable file named `name` in the absolute folders of PATH.
std::string findInPath(const std::string& name, const pv::Environment& env) {
    auto it = env.find("PATH");
    const std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // never the current folder
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
            return candidate;
    }
    return {};
}

// ---- starting the opener

// What a child that could not become the opener writes back.
struct ChildFailure {
    int stage;
    int error;
};
enum Stage : int { kSetGroups = 1, kSetGid, kSetUid, kStillPrivileged, kExec };

const char* stageText(int stage) {
    switch (stage) {
        case kSetGroups:
            return "cannot take on the user's groups";
        case kSetGid:
            return "cannot take on the user's group";
        case kSetUid:
            return "cannot take on the user";
        case kStillPrivileged:
            return "could still regain root";
        default:
            return "cannot start";
    }
}

[[noreturn]] void childFails(int fd, int stage, int error) {
    const ChildFailure f{stage, error};
    (void)!::write(fd, &f, sizeof f);
    ::_exit(127);
}

// The last steps of every start, in the child: signals at their defaults
// and unblocked, descriptors past 0-2 closed on exec (a library may have
// opened one without), then the program. Async-signal-safe calls only.
[[noreturn]] void execClean(int errFd, const char* program, char* const* argv, char* const* envp) {
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(s, &sa, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The error pipe is close-on-exec already.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != errFd) ::close(fd);
    ::execve(program, argv, envp);
    childFails(errFd, kExec, errno);
}

// Only async-signal-safe calls between fork and exec: everything is prepared
// by the parent.
[[noreturn]] void runChild(int errFd, int outFd, const char* program, char* const* argv, char* const* envp,
                           const UserAccount* as, const gid_t* groups, size_t groupCount, const char* home) {
    ::setsid();
    // What the opener prints goes to our log, not to the terminal (outFd is
    // above 2 and close-on-exec; its copies on 1 and 2 are not).
    if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(outFd, STDERR_FILENO) < 0) childFails(errFd, kExec, errno);
    if (as) {
        if (::setgroups(groupCount, groups) != 0) childFails(errFd, kSetGroups, errno);
        if (::setgid(as->gid) != 0) childFails(errFd, kSetGid, errno);
        if (::setuid(as->uid) != 0) childFails(errFd, kSetUid, errno);
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0)
            childFails(errFd, kSetUid, errno);
        if (ru != as->uid || eu != as->uid || su != as->uid || rg != as->gid || eg != as->gid ||
            sg != as->gid)
            childFails(errFd, kSetUid, EPERM);
        if (as->uid != 0 && ::setuid(0) == 0) childFails(errFd, kStillPrivileged, EPERM);
        if (::chdir(home) != 0 && ::chdir("/") != 0) childFails(errFd, kExec, errno);
    }
    execClean(errFd, program, argv, envp);
}

// The opener's output pipe: both ends close-on-exec and above 2 (so that
// the child's dup2 onto 1 and 2 always makes a copy); the read end does not
// block.
bool outputPipe(int fds[2]) {
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        fds[i] = raw[i];
        if (raw[i] > STDERR_FILENO) continue;
        fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int e = errno;
        ::close(raw[i]);
        errno = e;
    }
    if (fds[0] < 0 || fds[1] < 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        const int e = errno;
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) ::close(fds[i]);
        errno = e;
        return false;
    }
    return true;
}

// *output: the read end of what the started opener prints.
LaunchResult forkOpener(const std::string& program, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, const UserAccount* as, pid_t* child,
                        int* output) {
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::vector<gid_t> groups = as ? as->groups : std::vector<gid_t>{};
    const std::string home = as ? as->home : std::string();

    int outFds[2];
    if (!outputPipe(outFds)) return failure(errno, std::string("cannot start: ") + std::strerror(errno));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(outFds[0]);
        ::close(outFds[1]);
        return failure(e, std::string("cannot start: ") + std::strerror(e));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        for (int fd : {pipeFds[0], pipeFds[1], outFds[0], outFds[1]})
            ::close(fd);
        return failure(e, std::string("cannot start: ") + std::strerror(e));
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        runChild(pipeFds[1], outFds[1], program.c_str(), args.data(), envp.data(), as, groups.data(),
                 groups.size(), home.c_str());
    }
    ::close(pipeFds[1]);
    ::close(outFds[1]);
    ChildFailure f{};
    ssize_t n;
    while ((n = ::read(pipeFds[0], &f, sizeof f)) < 0 && errno == EINTR) {}
    ::close(pipeFds[0]);
    if (n == 0) {  // the exec closed the pipe: the opener runs
        *child = pid;
        *output = outFds[0];
        return {true, 0, {}};
    }
    ::close(outFds[0]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (n != static_cast<ssize_t>(sizeof f))
        return failure(EIO, "cannot start " + program + ": no word from it");
    std::string who = as ? " as " + as->name : std::string();
    return failure(f.error,
                   std::string(stageText(f.stage)) + who + " (" + program + "): " + std::strerror(f.error));
}

LaunchResult outcomeOf(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, 0, {}};
    if (WIFEXITED(status))
        return failure(EIO, "xdg-open could not open the link (exit status " +
                                std::to_string(WEXITSTATUS(status)) + ")");
    return failure(EIO, "xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
}

// An opener's output, logged line by line: at most kOutputLines lines of at
// most kOutputLineBytes bytes each (logLine escapes their control
// characters); the rest is
// read and dropped, so that a chatty opener never blocks on a full pipe.
constexpr size_t kOutputLineBytes = 400;
constexpr int kOutputLines = 40;

class OpenerOutput {
public:
    explicit OpenerOutput(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Reads what is there; false once the pipe ended (the descriptor closed).
    bool drain() {
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i)
                    take(buf[i]);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (!line_.empty() || cut_) endLine();
            close();
            return false;
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void take(char c) {
        if (c == '\n') {
            endLine();
            return;
        }
        if (line_.size() >= kOutputLineBytes) {
            cut_ = true;
            return;
        }
        line_ += c;
    }
    void endLine() {
        // A line cut at its length does not end in part of a character.
        if (cut_) line_.resize(wholeUtf8Length(line_));
        ++lines_;
        if (lines_ <= kOutputLines)
            logLine(LogLevel::Info, "xdg-open: " + line_ + (cut_ ? " [cut]" : ""));
        else if (lines_ == kOutputLines + 1)
            logLine(LogLevel::Info, "xdg-open: further output not logged");
        line_.clear();
        cut_ = false;
    }
    int fd_;
    std::string line_;
    bool cut_ = false;
    int lines_ = 0;
};

}  // namespace

int spawnProgram(const std::string& program, const std::vector<std::string>& argv, int stdinFd,
                 bool newSession, pid_t& pid) {
    pid = -1;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Where the child tells why it did not start: close-on-exec, above 2.
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) return errno;
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(raw[i]);
    }
    if (fds[0] < 0 || fds[1] < 0) {
        const int e = errno;
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        return e;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return e;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here to the exec.
        if (newSession) ::setsid();
        if (stdinFd >= 0) {
            // dup2 clears close-on-exec on a copy; on 0 itself it is cleared here.
            if (stdinFd == STDIN_FILENO ? ::fcntl(STDIN_FILENO, F_SETFD, 0) != 0
                                        : ::dup2(stdinFd, STDIN_FILENO) < 0)
                childFails(fds[1], kExec, errno);
        }
        execClean(fds[1], program.c_str(), args.data(), environ);
    }
    ::close(fds[1]);
    ChildFailure f{};
    ssize_t n;
    while ((n = ::read(fds[0], &f, sizeof f)) < 0 && errno == EINTR) {}
    ::close(fds[0]);
    if (n == 0) {  // the exec closed the pipe: the program runs
        pid = child;
        return 0;
    }
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (n != static_cast<ssize_t>(sizeof f)) return EIO;
    return f.error;
}

// ---- the watcher: reaps each opener as soon as it ends

class XdgLinkOpener::Watcher {
public:
    Watcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Born with every signal blocked: the process's signals (a dump
        // request, the end of the session) are for the threads that wait
        // for them, never this one.
        sigset_t all, was;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &was);
        thread_ = std::thread([this] { loop(); });
        ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
        // Not one of the program's own worker threads: it goes with the
        // opener.
        ::pthread_setname_np(thread_.native_handle(), "link-watcher");
    }
    ~Watcher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        poke();
        thread_.join();
        for (auto& c : children_)
            if (c.pidfd >= 0) ::close(c.pidfd);
        for (auto& o : outputs_)
            o.close();
        if (wake_ >= 0) ::close(wake_);
    }
    // output: the read end of the opener's output pipe (taken over).
    void watch(pid_t pid, LinkOutcome ended, int output) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        {
            std::lock_guard lock(mutex_);
            children_.push_back({pid, pidfd, std::move(ended)});
            outputs_.emplace_back(output);
        }
        poke();
    }

private:
    struct Child {
        pid_t pid;
        int pidfd;  // -1 where the kernel has none: then it is asked on a short tick
        LinkOutcome ended;
    };
    void poke() {
        const uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }
    void loop() {
        while (true) {
            std::vector<pollfd> fds;
            bool tick = wake_ < 0;
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                if (wake_ >= 0) fds.push_back({wake_, POLLIN, 0});
                for (const auto& c : children_) {
                    if (c.pidfd >= 0)
                        fds.push_back({c.pidfd, POLLIN, 0});
                    else
                        tick = true;
                }
                for (const auto& o : outputs_)
                    fds.push_back({o.fd(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), tick ? 100 : -1) < 0 && errno != EINTR) tick = true;
            uint64_t count;
            if (wake_ >= 0) (void)!::read(wake_, &count, sizeof count);
            std::vector<std::pair<LinkOutcome, LaunchResult>> ended;
            {
                std::lock_guard lock(mutex_);
                // Output first: what an opener printed is logged before its
                // end is reported. A pipe stays read until it ends, also
                // after the opener: a browser it started may hold it.
                std::erase_if(outputs_, [](OpenerOutput& o) { return !o.drain(); });
                std::erase_if(children_, [&](Child& c) {
                    int status = 0;
                    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
                    if (r == 0 || (r < 0 && errno == EINTR)) return false;
                    if (c.pidfd >= 0) ::close(c.pidfd);
                    ended.emplace_back(std::move(c.ended), r == c.pid
                                                               ? outcomeOf(status)
                                                               : failure(ECHILD, "the opener was lost"));
                    return true;
                });
            }
            for (auto& [fn, result] : ended)
                if (fn) fn(result);
        }
    }
    std::mutex mutex_;
    std::vector<Child> children_;
    std::vector<OpenerOutput> outputs_;
    bool stop_ = false;
    int wake_;
    std::thread thread_;
};

UserDirectory systemUserDirectory() {
    UserDirectory d;
    d.lookup = [](uid_t uid) -> std::optional<UserAccount> {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name)
            return std::nullopt;
        UserAccount a;
        a.uid = found->pw_uid;
        a.gid = found->pw_gid;
        a.name = found->pw_name;
        a.home = found->pw_dir ? found->pw_dir : "/";
        // What initgroups would set, read here: the child may only make
        // system calls.
        int n = 32;
        for (int attempt = 0; attempt < 8; ++attempt) {
            a.groups.assign(static_cast<size_t>(n), 0);
            int got = n;
            if (::getgrouplist(a.name.c_str(), a.gid, a.groups.data(), &got) >= 0) {
                a.groups.resize(static_cast<size_t>(got));
                return a;
            }
            n = std::max(got, n * 2);
        }
        return std::nullopt;
    };
    return d;
}

XdgLinkOpener::XdgLinkOpener() : XdgLinkOpener(systemUserDirectory()) {}

XdgLinkOpener::XdgLinkOpener(UserDirectory users)
    : users_(std::move(users)), watcher_(std::make_unique<Watcher>()) {}

XdgLinkOpener::~XdgLinkOpener() = default;

LaunchResult XdgLinkOpener::openLink(const std::string& url, LinkOutcome ended) {
    if (std::string why = openRefusal(url); !why.empty()) return failure(EINVAL, "link not opened: " + why);
    const pv::Environment env = pv::currentEnvironment();
    const Identity id = openerIdentity(env, users_);
    if (!id.refusal.empty()) return failure(EPERM, "link not opened: " + id.refusal);
    const std::string program = findInPath("xdg-open", env);
    if (program.empty())
        return failure(ENOENT, std::string("cannot start xdg-open: ") + std::strerror(ENOENT));
    if (id.user) {
        if (auto page = filePath(url)) {
            if (LaunchResult given = givePage(*page, *id.user); !given.ok) return given;
        }
    }
    std::vector<std::string> envList;
    if (id.user) {
        envList = userEnvironment(env, *id.user, users_);
    } else {
        for (char** e = environ; e && *e; ++e)
            envList.emplace_back(*e);
    }
    pid_t pid = -1;
    int output = -1;
    LaunchResult r =
        forkOpener(program, {"xdg-open", url}, envList, id.user ? &*id.user : nullptr, &pid, &output);
    if (r.ok) watcher_->watch(pid, std::move(ended), output);
    return r;
}

std::string linkRefusal(const std::string& url) {
    size_t rest = 0;
    if (startsWithNoCase(url, "https://"))
        rest = 8;
    else if (startsWithNoCase(url, "http://"))
        rest = 7;
    else
        return "only http and https links are opened";
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
        return "the link holds blanks or control characters";
    const size_t hostEnd = std::min(url.find_first_of("/?#", rest), url.size());
    if (hostEnd == rest) return "the link names no host";
    return {};
}

std::string openRefusal(const std::string& url) {
    if (!startsWithNoCase(url, "file:")) return linkRefusal(url);
    const auto path = filePath(url);
    if (!path) return "only http and https links and the program's own pages are opened";
    return pageRefusal(*path);
}

std::unique_ptr<TemporaryPage> TemporaryPage::create(const std::string& folder, const std::string& prefix,
                                                     const std::string& suffix, std::string_view content,
                                                     std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<TemporaryPage> {
        if (error) *error = why;
        return nullptr;
    };
    if (folder.empty() || folder[0] != '/') return fail("the page's folder is not an absolute path");
    std::string path = folder + "/" + prefix + "XXXXXX" + suffix;
    const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return fail("cannot make a page in " + folder + ": " + std::strerror(errno));
    std::string why;
    struct stat st {};
    if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0) why = std::strerror(errno);
    size_t done = 0;
    while (why.empty() && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            why = n < 0 ? std::strerror(errno) : "nothing written";
        else
            done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && why.empty()) why = std::strerror(errno);
    if (!why.empty()) {
        ::unlink(path.c_str());
        return fail("cannot write the page " + path + ": " + why);
    }
    {
        std::lock_guard lock(g_pagesMutex);
        g_pages[path] = PageIdentity{st.st_dev, st.st_ino};
    }
    return std::unique_ptr<TemporaryPage>(new TemporaryPage(path, st.st_dev, st.st_ino));
}

TemporaryPage::TemporaryPage(std::string path, dev_t dev, ino_t ino)
    : path_(std::move(path)), dev_(dev), ino_(ino) {}

TemporaryPage::~TemporaryPage() {
    {
        std::lock_guard lock(g_pagesMutex);
        g_pages.erase(path_);
    }
    // Only the file written here: one put in its place stays.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

std::string TemporaryPage::url() const {
    static const char* hex = "0123456789ABCDEF";
    std::string u = "file://";
    for (unsigned char c : path_) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            u += static_cast<char>(c);
        } else {
            u += '%';
            u += hex[c >> 4];
            u += hex[c & 15];
        }
    }
    return u;
}

void reapLater(pid_t pid) {
    if (pid > 0) {
        std::lock_guard lock(g_childrenMutex);
        g_children.push_back(pid);
    }
    reapFinished();
}

LaunchResult spawnDetached(const std::string& path, const std::vector<std::string>& argv) {
    if (path.empty() || path[0] != '/' || argv.empty())
        return failure(EINVAL, "a detached program needs an absolute path and an argument vector");
    return spawnInOwnSession(path, argv);
}

}  // namespace qor::platform::launch
