/*
 * Wraps the POSIX file calls so that a null path becomes an ordinary failure return instead of
 * reaching the system, and answers the privilege, scheduling and memory-locking requests without
 * carrying them out. The file wrappers hold no state and leave errno to the caller. Of the stubs,
 * a chroot directory or a user or group name ends in a fatal message, a non-zero nice value or
 * mlockall only in a warning.
 */
#include "common/tunproxy/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/tunproxy/error.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

FILE* platform_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    return std::fopen(path, mode);
}

int platform_open(const char* path, int flags) {
    if (!path) return -1;
    // open() applies the umask to the mode; a created file stays writable
    // by its owner and readable by others unless the umask says otherwise.
    return ::open(path, flags | O_CLOEXEC, 0644);
}

int platform_open_regular(const char* path, int flags, int mode) {
    if (!path) return -1;
    // Non-blocking so a FIFO cannot hold the open; truncation waits for the type check.
    const int fd =
        ::open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        // close() may overwrite errno, so the reason for the refusal is put back after it.
        errno = e;
        return -1;
    }
    // O_NONBLOCK was needed for the open alone and is cleared even if the caller passed it.
    // Truncation comes last, so an earlier failure leaves the contents untouched.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
        ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0)) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int platform_access(const char* path, int mode) {
    if (!path) return -1;
    // A mode of 7 is checked as 6 (read and write).
    const int m = mode & ~X_OK;
    return ::access(path, m == 0 ? F_OK : m);
}

int platform_stat(const char* path, struct stat* buf) {
    if (!path || !buf) return -1;
    return ::stat(path, buf);
}

bool platform_unlink(const char* path) {
    return path && ::unlink(path) == 0;
}

int platform_chdir(const char* dir) {
    if (!dir) return -1;
    return ::chdir(dir) == 0 ? 0 : -1;
}

void platform_chroot(const char* dir) {
    if (dir)
        TUN_MSG(LOG_FATAL,
                "Sorry but I can't chroot to '%s' because this operating system doesn't appear "
                "to support the chroot() system call",
                dir);
}

bool platform_user_get(const char* username, platform_state_user* state) {
    // The state is reset before the name is looked at. A null name means no change was requested
    // and returns false without a message.
    if (state) *state = platform_state_user{};
    if (username) {
        TUN_MSG(LOG_FATAL,
                "cannot get UID for user %s -- platform lacks getpwname() or setuid() system calls",
                username);
    }
    return false;
}

void platform_user_set(const platform_state_user*) {}

bool platform_group_get(const char* groupname, platform_state_group* state) {
    if (state) *state = platform_state_group{};
    if (groupname) {
        TUN_MSG(LOG_FATAL,
                "cannot get GID for group %s -- platform lacks getgrnam() or setgid() system calls",
                groupname);
    }
    return false;
}

void platform_group_set(const platform_state_group*) {}

void platform_nice(int niceval) {
    // Zero asks for no change, so it passes silently.
    if (niceval) TUN_MSG(LOG_WARNING, "WARNING: nice %d failed (function not implemented)", niceval);
}

void platform_mlockall(bool) {
    TUN_MSG(LOG_WARNING, "WARNING: mlockall call failed (function not implemented)");
}

bool platform_system_ok(int status) {
    return status == 0;
}

void platform_sleep_error_delay() {
    // Only a positive delay may reach the unsigned cast: -1 would turn into a sleep of 4294967295
    // ms.
    if (int ms = syscall_check_error_delay_get(); ms > 0)
        qor::platform::kernel::sleepMs(static_cast<uint32_t>(ms));
}

}  // namespace tunproxy
