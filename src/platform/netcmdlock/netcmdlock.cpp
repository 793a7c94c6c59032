#include "platform/netcmdlock/netcmdlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kernel/calllog.h"

namespace qor::platform::netcmdlock {
namespace {

std::mutex& dirMutex() {
    static std::mutex m;
    return m;
}
std::string& dirSlot() {
    static std::string d = "/run/qorclient";
    return d;
}

// A lock a thread may take with a deadline and another may release: a flag
// under a plain mutex and a condition variable (a timed mutex must be
// released by the thread that took it, which a handle passed between threads
// would break, and its timed wait is invisible to race checkers).
class TimedLock {
public:
    template <typename TimePoint>
    bool try_lock_until(TimePoint deadline) {
        std::unique_lock l(m_);
        if (!cv_.wait_until(l, deadline, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard l(m_);
            held_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

// flock serialises open files, not threads: two threads of this process
// holding handles of one name also wait for each other here.
// A child made by fork() starts with fresh locks: copies of ones its parent
// held would never be released in it.
TimedLock& processMutex(const std::string& name) {
    using Registry = std::map<std::string, std::unique_ptr<TimedLock>>;
    static std::mutex m;
    static Registry* all = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(m);
    if (!all || owner != ::getpid()) {
        all = new Registry;  // the parent's copies are left alone
        owner = ::getpid();
    }
    auto& slot = (*all)[name];
    if (!slot) slot = std::make_unique<TimedLock>();
    return *slot;
}

bool plainName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// The folder must belong to us and admit nobody else.
bool ensurePrivateDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || !ownedAlone(st)) {
        errno = EACCES;
        return false;
    }
    return true;
}

}  // namespace

bool ownedAlone(const struct stat& st) {
    return st.st_uid == ::geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string notOwnedText(const struct stat& st) {
    char text[96];
    std::snprintf(text, sizeof text, "owned by uid %u, mode %04o: not this user's alone",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

int openOwnFolder(const std::string& dir, std::string& why) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT ? "" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !ownedAlone(st)) {
        why = notOwnedText(st);
        ::close(fd);
        return -1;
    }
    return fd;
}

void setLockDirectory(const std::string& dir) {
    std::lock_guard lock(dirMutex());
    dirSlot() = dir;
}

std::string lockDirectory() {
    std::lock_guard lock(dirMutex());
    return dirSlot();
}

std::unique_ptr<NetCommandLock> NetCommandLock::create(const std::string& name) {
    if (!plainName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string dir = lockDirectory();
    if (!ensurePrivateDir(dir)) return nullptr;
    const std::string path = dir + "/" + name + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        ::close(fd);
        errno = EACCES;
        return nullptr;
    }
    kernel::callLog().record("netcmdlock", "create " + name);
    return std::unique_ptr<NetCommandLock>(new NetCommandLock(name, path, fd));
}

NetCommandLock::~NetCommandLock() {
    if (held_) release();
    ::close(fd_);
    kernel::callLog().record("netcmdlock", "close " + name_);
}

LockResult NetCommandLock::lock(uint32_t timeoutMs) {
    if (held_) return LockResult::Failed;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    TimedLock& pm = processMutex(name_);
    if (!pm.try_lock_until(deadline)) {
        kernel::callLog().record("netcmdlock", "timeout " + name_);
        return LockResult::TimedOut;
    }
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            kernel::callLog().record("netcmdlock", "lock " + name_);
            return LockResult::Locked;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int e = errno;
            pm.unlock();
            errno = e;
            return LockResult::Failed;
        }
        const auto now = clock::now();
        if (now >= deadline) {
            pm.unlock();
            kernel::callLog().record("netcmdlock", "timeout " + name_);
            return LockResult::TimedOut;
        }
        // Another process holds it; look again shortly (bounded by the deadline).
        std::this_thread::sleep_for(std::min<clock::duration>(deadline - now, std::chrono::milliseconds(5)));
    }
}

bool NetCommandLock::release() {
    if (!held_) return false;
    ::flock(fd_, LOCK_UN);
    held_ = false;
    processMutex(name_).unlock();
    kernel::callLog().record("netcmdlock", "release " + name_);
    return true;
}

}  // namespace qor::platform::netcmdlock

namespace qor::platform::netcmdlock {

namespace {
std::mutex gOwnerMutex;
std::unique_ptr<NetCommandLock> gOwner;  // gOwnerMutex
pid_t gOwnerPid = 0;                     // gOwnerMutex: the process that took it

// A child made by fork() shares its parent's lock file description: an
// unlock here would free the parent's lock, so the copy is left untouched.
void forgetParentsOwner() {
    if (gOwner && gOwnerPid != ::getpid()) (void)gOwner.release();
}
}  // namespace

std::string claimTunnelOwner(bool* anotherOwner) {
    if (anotherOwner) *anotherOwner = false;
    std::lock_guard lock(gOwnerMutex);
    forgetParentsOwner();
    if (gOwner) return {};
    const std::string dir = lockDirectory();
    ::mkdir(dir.c_str(), 0700);
    auto l = NetCommandLock::create("tunnel-owner");
    if (!l) return "the tunnel-owner lock in " + dir + " cannot be had (" + std::strerror(errno) + ")";
    const LockResult r = l->lock(0);
    if (r == LockResult::TimedOut) {
        if (anotherOwner) *anotherOwner = true;
        return "another running copy owns the tunnel state";
    }
    if (r != LockResult::Locked)
        return "the tunnel-owner lock in " + dir + " failed (" + std::strerror(errno) + ")";
    gOwner = std::move(l);
    gOwnerPid = ::getpid();
    return {};
}

void releaseTunnelOwner() {
    std::lock_guard lock(gOwnerMutex);
    forgetParentsOwner();
    gOwner.reset();
}

bool tunnelOwnerHeld() {
    std::lock_guard lock(gOwnerMutex);
    forgetParentsOwner();
    return gOwner != nullptr;
}

}  // namespace qor::platform::netcmdlock
