#include "platform/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qor::platform::instance {

std::string defaultLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/qorclient.lock";
    return "/tmp/qorclient-" + std::to_string(::geteuid()) + ".lock";
}

namespace {

// Takes the lock on fd without waiting: on success fd is kept in held; a
// lock held by another copy or an error closes it (the error in error).
Acquire lockOrClose(int fd, int& held, int& error) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Acquire::HeldElsewhere;
        error = e;
        return Acquire::Failed;
    }
    held = fd;
    return Acquire::Acquired;
}

}  // namespace

FlockInstanceLock::FlockInstanceLock(std::string path) : path_(std::move(path)) {}

FlockInstanceLock::~FlockInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

Acquire FlockInstanceLock::acquire() {
    if (fd_ >= 0) return Acquire::Acquired;
    // Close-on-exec: a browser or updater started later must not keep the
    // lock alive after this process has gone. No symbolic link is followed,
    // and in a shared folder the file must be ours.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = errno;
        return Acquire::Failed;
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error_ = statted ? EACCES : errno;
        ::close(fd);
        return Acquire::Failed;
    }
    return lockOrClose(fd, fd_, error_);
}

namespace {

// Only root can have put anything into such a folder.
bool rootsFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022);
}

}  // namespace

MachineInstanceLock::MachineInstanceLock(std::string folder, std::string userFallback)
    : folder_(std::move(folder)), fallbackPath_(std::move(userFallback)), path_(folder_ + "/instance.lock") {}

MachineInstanceLock::~MachineInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

Acquire MachineInstanceLock::acquire() {
    if (fd_ >= 0) return Acquire::Acquired;
    if (fallback_) return fallback_->acquire();
    const bool root = ::geteuid() == 0;
    const Acquire a = lockMachineFile(root);
    // Not made yet (no copy ran as root since the machine started) or not
    // reachable: a copy without root cannot make it, and takes its own.
    if (a == Acquire::Failed && !root && (error_ == ENOENT || error_ == EACCES)) {
        fallback_ = std::make_unique<FlockInstanceLock>(fallbackPath_);
        path_ = fallbackPath_;
        const Acquire f = fallback_->acquire();
        error_ = fallback_->error();
        return f;
    }
    return a;
}

Acquire MachineInstanceLock::lockMachineFile(bool asRoot) {
    if (asRoot && ::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
        error_ = errno;
        return Acquire::Failed;
    }
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error_ = errno;
        return Acquire::Failed;
    }
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !rootsFolder(st)) {
        error_ = EPERM;
        ::close(dir);
        return Acquire::Failed;
    }
    // Every user must reach the file (the folder may have been made 0700).
    if (asRoot && (st.st_mode & 0555) != 0555) ::fchmod(dir, (st.st_mode & 07777) | 0555);
    // No symbolic link, and never blocking on something that is not a file.
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (asRoot ? O_RDWR | O_CREAT : O_RDONLY);
    const int fd = ::openat(dir, "instance.lock", flags, 0644);
    const int openError = errno;
    ::close(dir);
    if (fd < 0) {
        error_ = openError;
        return Acquire::Failed;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        error_ = EPERM;
        ::close(fd);
        return Acquire::Failed;
    }
    if (asRoot && (st.st_mode & 07777) != 0644) ::fchmod(fd, 0644);
    return lockOrClose(fd, fd_, error_);
}

}  // namespace qor::platform::instance
