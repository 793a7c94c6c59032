#include "platform/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qor::platform::instance {

std::string defaultLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/qorclient.lock";
    return "/tmp/qorclient-" + std::to_string(::geteuid()) + ".lock";
}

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
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Acquire::HeldElsewhere;
        error_ = e;
        return Acquire::Failed;
    }
    fd_ = fd;
    return Acquire::Acquired;
}

}  // namespace qor::platform::instance
