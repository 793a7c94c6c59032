#include "program/helper_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/privhelper/channel.h"
#include "platform/privhelper/remote.h"
#include "platform/resolvconf/resolvconf.h"

namespace qor::program {

namespace ph = platform::privhelper;

// How long a pkexec start may wait for the administrator's password.
constexpr std::chrono::minutes kPasswordBound{2};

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
    std::istringstream path(probe.env("PATH"));
    for (std::string dir; std::getline(path, dir, ':');) {
        // Only absolute folders: pkexec must not be found relative to
        // wherever the program was started.
        if (dir.empty() || dir.front() != '/') continue;
        if (probe.executable(dir + "/pkexec")) {
            plan.way = HelperPlan::Way::Pkexec;
            plan.helperPath = helper;
            plan.pkexecPath = dir + "/pkexec";
            return plan;
        }
    }
    return plan;
}

HelperLink::HelperLink(HelperPlan plan, std::string deviceName)
    : plan_(std::move(plan)), deviceName_(std::move(deviceName)) {}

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

bool HelperLink::ensure() {
    std::lock_guard lock(m_);
    if (!available()) return false;
    if (channel_ && !channel_->lost()) return true;
    if (session_) {
        ph::installRemote(nullptr);
        session_.reset();
    }
    channel_.reset();
    std::string why;
    std::unique_ptr<ph::HelperChannel> channel =
        plan_.way == HelperPlan::Way::Socket
            ? ph::HelperChannel::connectTo(plan_.socketPath, &why)
            : ph::HelperChannel::startWithPkexec(plan_.pkexecPath, plan_.helperPath, &why);
    if (!channel) {
        platform::logLine(platform::LogLevel::Warning, "helper: not reached: " + why);
        return false;
    }
    std::shared_ptr<ph::HelperChannel> shared = std::move(channel);
    auto calls = std::make_shared<ph::HelperCallChannel>(shared);
    // The hello of a pkexec start is answered once the administrator's
    // password is given.
    if (plan_.way == HelperPlan::Way::Pkexec) calls->setReplyBound(kPasswordBound);
    auto session = std::make_shared<ph::RemoteSession>(calls);
    // On the channel's watcher thread; the session says it once.
    shared->setLostCallback([weak = std::weak_ptr<ph::RemoteSession>(session)] {
        if (auto s = weak.lock()) s->lost();
    });
    const bool started = session->start(deviceName_, why);
    calls->setReplyBound(ph::HelperChannel::kReplyBound);
    if (!started) {
        platform::logLine(platform::LogLevel::Warning, "helper: refused the start: " + why);
        return false;
    }
    ph::installRemote(session);
    channel_ = std::move(shared);
    session_ = std::move(session);
    platform::logLine(platform::LogLevel::Info, "helper: connected; the tunnel's root calls go to it");
    return true;
}

}  // namespace qor::program
