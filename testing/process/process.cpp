/*
 * Starts a program by fork and exec, optionally in namespaces or as another user, and follows it
 * until it is reaped. The constructor prepares strings and descriptors, forks, then blocks on a
 * close-on-exec report pipe that tells a finished exec from a failed set-up step. Afterwards the
 * waiting and signalling methods share pid_ and done_: once done_ is set the pid is no longer
 * used. Output read from the pipe gathers in buffered_ until a whole line is there.
 */
#include "testing/process/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "testing/support/timing.h"

extern char** environ;

namespace qor::testing::process {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the child tells the parent before it ends where a set-up step fails;
// the code is also its exit status.
struct Report {
    int code = 0;
    int error = 0;
};

const char* stepName(int code) {
    switch (code) {
        case 120:
            return "chdir";
        case 121:
            return "exec";
        case 122:
            return "private mounts";
        case 123:
            return "joining the mount namespace";
        case 124:
            return "changing user";
        case 125:
            return "the folder inside";
        case 126:
            return "standard streams or the parent";
        case 127:
            return "joining the network namespace";
        default:
            return "set-up";
    }
}

void closeFd(int& fd) {
    // Negative descriptors are skipped and closed ones become -1, so the clean-up paths can pass
    // descriptors that were never opened.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Exit code 3 gives 3 and death by SIGKILL gives 137; a status that is neither gives 128.
int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Process::Process(const ProcessSetup& setup) {
    if (setup.argv.empty()) {
        // pid_ stays -1, which makes the other methods return without touching a process.
        failure_ = "no program to start";
        return;
    }
    // Everything the child needs, made before the fork: after it only
    // async-signal-safe calls are sound in a threaded process.
    std::vector<char*> argv, env;
    // The pointers borrow the strings in setup, which outlive the constructor; exec wants a null
    // pointer at the end.
    for (const auto& s : setup.argv)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    if (setup.env) {
        for (const auto& s : *setup.env)
            env.push_back(const_cast<char*>(s.c_str()));
        env.push_back(nullptr);
    }
    char** envp = setup.env ? env.data() : environ;
    // The search for a bare name uses this process's PATH, not one given in setup.env.
    const bool search = setup.argv[0].find('/') == std::string::npos;
    const Isolation& iso = setup.isolation;
    // Joining another process's mounts takes precedence: privateMounts and bindOver are then
    // ignored.
    const bool ownMounts = iso.mountsOf <= 0 && (iso.privateMounts || !iso.bindOver.empty());
    const std::string etcOptions = "lowerdir=/etc,upperdir=" + iso.etcUpper + ",workdir=" + iso.etcWork;
    const std::string folderParent = iso.folderInside.substr(0, iso.folderInside.rfind('/'));

    int report[2] = {-1, -1}, pipeFds[2] = {-1, -1};
    // Close-on-exec on the report pipe is what signals success: the exec closes the child's write
    // end and the parent reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0 || (setup.pipeOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0)) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        for (int* fd : {&report[0], &report[1], &pipeFds[0], &pipeFds[1]})
            closeFd(*fd);
        return;
    }
    int file = setup.output.empty()
                   ? -1
                   : ::open(setup.output.c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | (setup.appendOutput ? O_APPEND : O_TRUNC), 0600);
    int null = setup.quiet ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    int mountNs = iso.mountsOf > 0 ? ::open(("/proc/" + std::to_string(iso.mountsOf) + "/ns/mnt").c_str(),
                                            O_RDONLY | O_CLOEXEC)
                                   : -1;
    // Where each of standard output and error goes (-1: this process's).
    const int toOut = pipeFds[1] >= 0 ? pipeFds[1] : file >= 0 ? file : null;
    const int toErr = setup.errorsToPipe && pipeFds[1] >= 0 ? pipeFds[1] : file >= 0 ? file : null;
    // A file that could not be opened is noted here and makes the child end with 126.
    const bool streamsMissing = (!setup.output.empty() && file < 0) || (setup.quiet && null < 0);
    const rlimit noCore{0, 0};
    // Taken before the fork, so the child can tell whether its parent is still the same.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Runs in the child. _exit skips the exit handlers and stream buffers inherited from the
        // parent, and the write's result may be ignored because the exit status carries the same
        // code.
        const auto fail = [&](int code) {
            const Report r{code, errno};
            (void)!::write(report[1], &r, sizeof r);
            ::_exit(code);
        };
        // If the parent ended before prctl took effect, no death signal would ever come; the
        // changed parent pid reveals that.
        if (::prctl(PR_SET_PDEATHSIG, setup.deathSignal) != 0 || ::getppid() != parent || streamsMissing)
            fail(126);
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (null >= 0 && ::dup2(null, 0) < 0) fail(126);
        if (toOut >= 0 && ::dup2(toOut, 1) < 0) fail(126);
        if (toErr >= 0 && ::dup2(toErr, 2) < 0) fail(126);
        // Namespaces and mounts need root's rights, so they come before the change of user.
        if (iso.netns >= 0 && ::setns(iso.netns, CLONE_NEWNET) != 0) fail(127);
        if (iso.mountsOf > 0) {
            if (mountNs < 0 || ::setns(mountNs, CLONE_NEWNS) != 0) fail(123);
        } else if (ownMounts) {
            // Private propagation first, so no mount below reaches the host.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                fail(122);
            // The overlay goes first because the tmpfs mounts would hide upper and work folders
            // that lie below /run or /var/lib.
            if (iso.privateMounts) {
                if (!iso.etcUpper.empty() &&
                    ::mount("overlay", "/etc", "overlay", 0, etcOptions.c_str()) != 0)
                    fail(122);
                if (::mount("qor-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
                    ::mount("qor-lib", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                    fail(122);
            }
            // Bound after the overlay, so a target in /etc lands on top of it instead of being
            // covered.
            for (const auto& [from, target] : iso.bindOver)
                if (::mount(from.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(122);
        }
        // Made after the mounts, so it appears in the child's own view. The parent folder may
        // exist, but the folder itself must not: that ends in 125.
        if (!iso.folderInside.empty()) {
            ::mkdir(folderParent.c_str(), 0755);  // may be there already
            if (::mkdir(iso.folderInside.c_str(), 0755) != 0) fail(125);
        }
        // After the mounts and folderInside, so the path is resolved in the new view and may name
        // the folder just made.
        if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) fail(120);
        if (iso.uid != 0) {
            // This order matters: after setuid the process no longer has the rights to change its
            // groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(iso.uid) != 0 || ::setuid(iso.uid) != 0) fail(124);
            // A change of user clears the parent-death signal.
            ::prctl(PR_SET_PDEATHSIG, setup.deathSignal);
            // The parent may have ended while the signal was cleared.
            if (::getppid() != parent) fail(126);
        }
        if (setup.closeStandard)
            for (int fd = 0; fd <= 2; ++fd)
                ::close(fd);
        if (search)
            ::execvpe(argv[0], argv.data(), envp);
        else
            ::execve(argv[0], argv.data(), envp);
        // Reached only when the exec failed, as a successful one does not return.
        fail(121);
    }
    // Saved at once, since the closes below may change errno.
    const int forkError = errno;
    // The parent must drop its own write ends, or the reads on the report and output pipes would
    // never see the end.
    for (int* fd : {&report[1], &pipeFds[1], &file, &null, &mountNs})
        closeFd(*fd);
    out_ = pipeFds[0];
    if (pid_ < 0) {
        failure_ = std::string("fork: ") + std::strerror(forkError);
        closeFd(report[0]);
        return;
    }
    // The report's end closes at the exec: nothing read, it ran.
    Report r;
    ssize_t n;
    do
        n = ::read(report[0], &r, sizeof r);
    while (n < 0 && errno == EINTR);
    closeFd(report[0]);
    // A full report means a set-up step failed, for example "exec: No such file or directory".
    // pid_ stays set, so the child that ended is still reaped.
    if (n == static_cast<ssize_t>(sizeof r))
        failure_ = std::string(stepName(r.code)) + ": " + std::strerror(r.error);
}

Process::~Process() {
    kill();
    closeFd(out_);
}

bool Process::running() {
    if (pid_ <= 0 || done_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    done_ = true;
    status_ = status;
    return false;
}

bool Process::signal(int sig) {
    // After reaping, the system may give the pid to another process, so done_ has to block the
    // signal.
    return pid_ > 0 && !done_ && ::kill(pid_, sig) == 0;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
    if (done_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto end = Clock::now() + support::scaled(limit);
    for (;;) {
        int status = 0;
        // Asked before the deadline is checked, so even a limit of 0 ms looks once.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            done_ = true;
            status_ = status;
            return status;
        }
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere: nothing is left to wait for, nor a status.
            done_ = true;
            status_ = -1;
            return std::nullopt;
        }
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<int> Process::stop(std::chrono::milliseconds limit) {
    signal(SIGTERM);
    if (auto status = waitExit(limit)) return status;
    kill();
    // kill() has normally reaped it by now, so this returns the stored status without waiting.
    return waitExit(0ms);
}

void Process::kill() {
    // Nothing is waited for when the process has ended or never started.
    if (signal(SIGKILL)) waitExit(10s);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + support::scaled(limit);
    for (;;) {
        // Buffered lines are served before the time and descriptor checks. A read of "a\nb"
        // returns "a" and keeps "b" for the next call.
        if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        // Recomputed each round from a fixed end, so interrupted polls and partial lines do not
        // stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (out_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of output or an error; text without a closing newline stays in buffered_ and is not
        // returned.
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace qor::testing::process
