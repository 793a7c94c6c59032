#include "program/helper_link.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/privhelper/channel.h"
#include "platform/privhelper/remote.h"
#include "platform/resolvconf/resolvconf.h"

namespace qor::program {

namespace ph = platform::privhelper;
using app::TunnelAccess;

namespace {

// pkexec's exit statuses (pkexec(1)): the authentication dialog was
// dismissed (a wrong password ends there too), or no authorization could
// be had (no authentication agent, not allowed, an error).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
// The helper's own exit status (passed on by pkexec) when another
// account's tunnel owns the machine's tunnel state: it serves nothing.
constexpr int kHelperBesideAnotherTunnel = 3;

// How long a pkexec whose connection closed may take to end, before the
// end counts as the helper's.
constexpr std::chrono::milliseconds kPkexecEndWait{2000};

std::string statusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

}  // namespace

HelperProbe systemHelperProbe() {
    HelperProbe p;
    p.env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    p.executable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    p.refusal = [](const std::string& path, std::string* resolved) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return path + ": " + std::strerror(errno);
        *resolved = real;
        std::free(real);
        return helperRefusal(*resolved, [](const std::string& p) -> std::optional<PathFacts> {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
            return PathFacts{st.st_uid, st.st_gid, st.st_mode};
        });
    };
    return p;
}

std::string helperRefusal(const std::string& path, const PathLookup& lookup) {
    if (path.empty() || path.front() != '/') return "\"" + path + "\" is not an absolute path";
    auto othersWrite = [](const PathFacts& f) {
        return (f.mode & S_IWOTH) != 0 || ((f.mode & S_IWGRP) != 0 && f.gid != 0);
    };
    const std::optional<PathFacts> file = lookup(path);
    if (!file) return path + " is not there";
    if (!S_ISREG(file->mode)) return path + " is not a regular file";
    if (file->uid != 0) return path + " is not root's";
    if (othersWrite(*file)) return path + " can be written by other accounts";
    for (std::string folder = path; folder != "/";) {
        const size_t slash = folder.find_last_of('/');
        folder = slash == 0 ? "/" : folder.substr(0, slash);
        const std::optional<PathFacts> f = lookup(folder);
        if (!f || !S_ISDIR(f->mode)) return folder + " is not a folder";
        if (f->uid != 0) return "the folder " + folder + " is not root's";
        if (othersWrite(*f)) return "the folder " + folder + " can be written by other accounts";
    }
    return {};
}

HelperPlan planHelper(bool privileged, const std::string& helperPath, const HelperProbe& probe) {
    HelperPlan plan;
    if (privileged) return plan;
    if (const std::string socket = probe.env("QOR_HELPER_SOCKET"); !socket.empty()) {
        plan.way = HelperPlan::Way::Socket;
        plan.socketPath = socket;
        return plan;
    }
    if (helperPath.empty() || helperPath.front() != '/' || !probe.executable(helperPath)) return plan;
    std::string helper;
    plan.refused = probe.refusal(helperPath, &helper);
    if (!plan.refused.empty()) return plan;
    // The system's own pkexec, by its absolute path: one the user's PATH
    // names first could be anything of the user's.
    if (!probe.pkexec.empty() && probe.pkexec.front() == '/' && probe.executable(probe.pkexec)) {
        plan.way = HelperPlan::Way::Pkexec;
        plan.helperPath = helper;
        plan.pkexecPath = probe.pkexec;
    }
    return plan;
}

HelperLink::HelperLink(HelperPlan plan, std::string deviceName, std::chrono::milliseconds passwordBound)
    : plan_(std::move(plan)), deviceName_(std::move(deviceName)), passwordBound_(passwordBound) {}

HelperLink::~HelperLink() {
    std::lock_guard lock(m_);
    if (session_) ph::installRemote(nullptr);
    // The tunnel's engine may keep an adapter (and so the channel) past
    // this: the connection ends here, not in static destruction.
    if (channel_) channel_->close();
}

bool HelperLink::useOwnFolders() {
    if (!available()) return false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') {
        platform::logLine(platform::LogLevel::Warning,
                          "helper: no XDG_RUNTIME_DIR; the lock folder stays where it was");
        return false;
    }
    const std::string dir = std::string(runtime) + "/qorclient";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        platform::logLine(platform::LogLevel::Warning,
                          "helper: cannot make " + dir + ": " + std::strerror(errno));
        return false;
    }
    platform::netcmdlock::setLockDirectory(dir);
    // The resolver's saved state is the helper's: a start of the client
    // finds none of root's to recover.
    platform::resolvconf::setStateDirectory(dir);
    platform::resolvconf::setRunDirectory(dir);
    return true;
}

uint64_t HelperLink::ask() {
    std::lock_guard lock(pendingMutex_);
    return ++tickets_;
}

void HelperLink::withdraw() {
    std::lock_guard lock(pendingMutex_);
    withdrawnUpTo_ = tickets_;
    if (pending_) pending_->abandon();
}

void HelperLink::dropLocked() {
    if (session_) ph::installRemote(nullptr);
    // Joins the watcher first: its lost-callback may hold the session
    // (which owns the channel) right now, and the last owner must not let
    // go on the watcher's own thread.
    if (channel_) channel_->close();
    session_.reset();
    channel_.reset();
}

TunnelAccess HelperLink::failure(ph::HelperChannel& channel, uint64_t ticket, const std::string& why) {
    bool withdrawn = false;
    {
        std::lock_guard lock(pendingMutex_);
        withdrawn = withdrawnLocked(ticket);
    }
    const bool pkexec = plan_.way == HelperPlan::Way::Pkexec;
    if (withdrawn) {
        platform::logLine(platform::LogLevel::Info,
                          "helper: the open was withdrawn (the connect was cancelled)");
        return TunnelAccess::kWithdrawn;
    }
    if (channel.timedOut()) {
        channel.abandon();
        platform::logLine(platform::LogLevel::Warning,
                          pkexec
                              ? "helper: no answer within " + std::to_string(passwordBound_.count()) +
                                    " ms: the administrator's permission was not given in time; pkexec ended"
                              : "helper: no answer in time: " + why);
        return TunnelAccess::kTimedOut;
    }
    // pkexec's end says why once the connection is gone (a helper that
    // answered with a refusal still runs).
    if (pkexec && channel.lost()) {
        const auto status = channel.childStatus(kPkexecEndWait);
        const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        if (code == kPkexecDismissed) {
            platform::logLine(platform::LogLevel::Warning,
                              "helper: pkexec exit status 126: the administrator's permission was refused "
                              "(prompt dismissed or wrong password)");
            return TunnelAccess::kRefused;
        }
        if (code == kPkexecNotAuthorized) {
            platform::logLine(platform::LogLevel::Warning,
                              "helper: pkexec exit status 127: nobody could be asked for the administrator's "
                              "permission (no authentication agent), or this user may not have it");
            return TunnelAccess::kNoAgent;
        }
        if (code == kHelperBesideAnotherTunnel) {
            platform::logLine(platform::LogLevel::Warning,
                              "helper: exit status 3: another account's connection is running; nothing of it "
                              "is touched");
            return TunnelAccess::kAnotherTunnel;
        }
        platform::logLine(platform::LogLevel::Warning, "helper: the helper ended before it answered (" +
                                                           (status ? statusText(*status) : "still running") +
                                                           "): " + why);
        return TunnelAccess::kHelperEnded;
    }
    platform::logLine(platform::LogLevel::Warning, "helper: refused the start: " + why);
    return TunnelAccess::kHelperEnded;
}

TunnelAccess HelperLink::ensure(uint64_t ticket, const std::function<void()>& asking) {
    std::lock_guard lock(m_);
    if (!available()) return TunnelAccess::kNeedsRoot;
    // A helper that said it is ending is not taken for the next connect.
    if (channel_ && !channel_->lost() && !channel_->ending()) return TunnelAccess::kGranted;
    dropLocked();
    {
        std::lock_guard pending(pendingMutex_);
        if (withdrawnLocked(ticket)) {
            platform::logLine(platform::LogLevel::Info, "helper: the open was withdrawn before it began");
            return TunnelAccess::kWithdrawn;
        }
    }
    std::string why;
    std::unique_ptr<ph::HelperChannel> channel =
        plan_.way == HelperPlan::Way::Socket
            ? ph::HelperChannel::connectTo(plan_.socketPath, &why)
            : ph::HelperChannel::startWithPkexec(plan_.pkexecPath, plan_.helperPath, &why);
    if (!channel) {
        platform::logLine(platform::LogLevel::Warning, "helper: not reached: " + why);
        return plan_.way == HelperPlan::Way::Socket ? TunnelAccess::kHelperUnreachable
                                                    : TunnelAccess::kHelperEnded;
    }
    std::shared_ptr<ph::HelperChannel> shared = std::move(channel);
    // Whatever way this open ends, the watcher is joined here: the last
    // owner of the channel never lets go on the watcher's thread.
    struct Closer {
        std::shared_ptr<ph::HelperChannel>& channel;
        ~Closer() {
            if (channel) channel->close();
        }
    } closer{shared};
    {
        std::lock_guard pending(pendingMutex_);
        pending_ = shared;
        // A withdraw between the check above and now.
        if (withdrawnLocked(ticket)) shared->abandon();
    }
    auto calls = std::make_shared<ph::HelperCallChannel>(shared);
    // The hello of a pkexec start is answered once the administrator's
    // password is given.
    if (plan_.way == HelperPlan::Way::Pkexec) {
        calls->setReplyBound(passwordBound_);
        if (asking) asking();
    }
    auto session = std::make_shared<ph::RemoteSession>(calls);
    // On the channel's watcher thread; the session says it once.
    shared->setLostCallback([weak = std::weak_ptr<ph::RemoteSession>(session)] {
        if (auto s = weak.lock()) s->lost();
    });
    // The helper was told to end: the tunnel is taken down through it while
    // it still serves, before its own give-back takes routes and filters
    // away under a window that still shows the tunnel.
    shared->setEndingCallback([weak = std::weak_ptr<ph::RemoteSession>(session)] {
        if (auto s = weak.lock()) s->ending();
    });
    const bool started = session->start(deviceName_, why);
    calls->setReplyBound(ph::HelperChannel::kReplyBound);
    {
        std::lock_guard pending(pendingMutex_);
        pending_.reset();
    }
    if (!started) return failure(*shared, ticket, why);
    ph::installRemote(session);
    channel_ = shared;
    session_ = std::move(session);
    shared.reset();  // kept open: channel_ holds it
    platform::logLine(platform::LogLevel::Info, "helper: connected; the tunnel's root calls go to it");
    return TunnelAccess::kGranted;
}

}  // namespace qor::program
