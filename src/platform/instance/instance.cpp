#include "platform/instance/instance.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace qor::platform::instance {

std::string defaultLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/qorclient.lock";
    // The home folder of the user this copy runs as, not $HOME: a start
    // through sudo may keep another user's.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
        pw.pw_dir[0] != '/')
        return "";
    std::string home = pw.pw_dir;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return (home == "/" ? "" : home) + "/.cache/qorclient.lock";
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
    if (path_.empty()) {
        error_ = ENOENT;
        return Acquire::Failed;
    }
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        // A folder of the user's own that is not there yet (~/.cache).
        const size_t slash = path_.rfind('/');
        if (slash != std::string::npos && slash > 0 && ::mkdir(path_.substr(0, slash).c_str(), 0700) == 0)
            fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        else
            errno = ENOENT;
    }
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

constexpr const char* kMachineFile = "instance.lock";
constexpr const char* kRootFile = "root.lock";

// "major:minor inode" of the file mapped from pathname in a maps file (as
// the kernel writes it, from the mapping itself: the file is never asked).
std::string mappedFile(const std::string& maps, const std::string& pathname) {
    std::ifstream in(maps);
    std::string line;
    while (std::getline(in, line)) {
        // address perms offset dev inode pathname
        std::istringstream fields(line);
        std::string address, perms, offset, dev, inode;
        if (!(fields >> address >> perms >> offset >> dev >> inode) || inode == "0") continue;
        std::string rest;
        std::getline(fields, rest);
        const size_t start = rest.find_first_not_of(' ');
        if (start != std::string::npos && rest.substr(start) == pathname) return dev + " " + inode;
    }
    return "";
}

std::string programFileOf(const std::string& procDir) {
    char target[4096];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    return mappedFile(procDir + "/maps", std::string(target, static_cast<size_t>(n)));
}

}  // namespace

std::vector<pid_t> flockHolders(dev_t dev, ino_t ino, const std::string& procRoot) {
    std::vector<pid_t> holders;
    std::ifstream in(procRoot + "/locks");
    std::string line;
    while (std::getline(in, line)) {
        // "1: FLOCK  ADVISORY  WRITE 123 fe:00:4567 0 EOF"; a waiter's line
        // has "->" and holds nothing.
        std::istringstream fields(line);
        std::vector<std::string> t;
        for (std::string f; fields >> f;)
            t.push_back(f);
        if (t.size() < 6 || t[1] != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        int used = 0;
        if (std::sscanf(t[5].c_str(), "%x:%x:%llu%n", &major, &minor, &inode, &used) != 3 ||
            used != static_cast<int>(t[5].size()))
            continue;
        if (major != ::major(dev) || minor != ::minor(dev) || inode != ino) continue;
        const long pid = std::strtol(t[4].c_str(), nullptr, 10);
        if (pid > 0) holders.push_back(static_cast<pid_t>(pid));
    }
    return holders;
}

bool runsThisProgram(pid_t pid, const std::string& procRoot) {
    const std::string mine = programFileOf(procRoot + "/self");
    return !mine.empty() && mine == programFileOf(procRoot + "/" + std::to_string(pid));
}

MachineInstanceLock::MachineInstanceLock(std::string folder, std::string userFallback,
                                         std::string installFile)
    : folder_(std::move(folder)),
      fallbackPath_(std::move(userFallback)),
      installFile_(std::move(installFile)),
      path_(folder_ + "/" + kMachineFile) {}

MachineInstanceLock::~MachineInstanceLock() {
    release();
    if (installFd_ >= 0) ::close(installFd_);
}

void MachineInstanceLock::release() {
    if (fd_ >= 0) ::close(fd_);
    if (rootFd_ >= 0) ::close(rootFd_);
    fd_ = rootFd_ = -1;
    fallback_.reset();
}

namespace {

// A lock file's name for the log ("" is the per-user lock of a user without
// a runtime folder or home).
std::string named(const std::string& path) {
    return path.empty() ? "no lock file of this user's" : path;
}

// The holders of a lock that keep no copy out, as the log names them.
std::string holderText(const std::vector<pid_t>& holders) {
    return (holders.empty() ? std::string("a process not in view")
                            : "pid " + std::to_string(holders.front())) +
           ", not a copy of this program" + (::geteuid() == 0 ? "" : " of this account's");
}

// The program file as the log names it.
std::string programPath(const std::string& file) {
    char target[4096];
    const ssize_t n = ::readlink(file.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : file;
}

}  // namespace

void MachineInstanceLock::addNote(const std::string& text) {
    note_ = note_.empty() ? text : note_ + "; " + text;
}

Acquire MachineInstanceLock::acquire() {
    if (acquired_) return Acquire::Acquired;
    const Acquire main = acquireMain();
    if (main == Acquire::HeldElsewhere) return main;
    const Install install = lockInstallFile();
    if (install == Install::HeldByCopy) {
        release();
        path_ = installFile_;
        return Acquire::HeldElsewhere;
    }
    if (main == Acquire::Failed) {
        // Only the install folder's lock (or none at all).
        if (install != Install::Acquired) return Acquire::Failed;
        addNote(named(path_) + " unusable (errno " + std::to_string(error_) +
                "): one copy per install folder only, by the lock on " + programPath(installFile_));
        path_ = installFile_;
    }
    acquired_ = true;
    return Acquire::Acquired;
}

Acquire MachineInstanceLock::acquireMain() {
    if (fallback_) {
        const Acquire f = fallback_->acquire();
        if (f == Acquire::Failed) error_ = fallback_->error();
        return f;
    }
    return ::geteuid() == 0 ? acquireAsRoot() : acquireAsUser();
}

MachineInstanceLock::Install MachineInstanceLock::lockInstallFile() {
    if (installFd_ >= 0) return Install::Acquired;
    if (installFile_.empty()) {
        installError_ = ENOENT;
        return Install::Failed;
    }
    // Read access is all a flock needs; the file is the program's own (or
    // the one named for the install), never one of another process.
    const int fd = ::open(installFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        installError_ = errno;
        return Install::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        installError_ = EINVAL;
        ::close(fd);
        return Install::Failed;
    }
    const Acquire a = lockOrClose(fd, installFd_, installError_);
    if (a == Acquire::Acquired) return Install::Acquired;
    if (a == Acquire::Failed) return Install::Failed;
    // Any account can read the file and hold its flock: a holder is a copy
    // only when it runs this program, which a copy without root can tell only
    // of its own account's processes (another account's maps are not
    // readable).
    const std::vector<pid_t> holders = flockHolders(st.st_dev, st.st_ino);
    for (pid_t pid : holders)
        if (runsThisProgram(pid)) return Install::HeldByCopy;
    addNote(programPath(installFile_) + " is held by " + holderText(holders) + ": started anyway");
    return Install::HeldByStranger;
}

Acquire MachineInstanceLock::acquireAsRoot() {
    if (rootFd_ < 0) {
        const Acquire r = lockRootFile();
        if (r != Acquire::Acquired) return r;
    }
    const Acquire a = lockMachineFile(true);
    if (a == Acquire::HeldElsewhere) {
        const std::vector<pid_t> holders = flockHolders(heldDev_, heldIno_);
        for (pid_t pid : holders) {
            if (!runsThisProgram(pid)) continue;
            release();
            return Acquire::HeldElsewhere;
        }
        // A flock needs only read access: any user may hold the file. Root's
        // own lock already keeps a second root copy out.
        addNote(path_ + " is held by " + holderText(holders) + ": started anyway");
        return Acquire::Acquired;
    }
    // Unusable (Failed): the program starts anyway, still holding root's
    // own lock against a second root copy.
    return a;
}

Acquire MachineInstanceLock::acquireAsUser() {
    // Root's copy holds root.lock whether or not it got instance.lock.
    const int dir = openFolder(false);
    if (dir >= 0) {
        struct stat st {};
        const bool rootRuns = ::fstatat(dir, kRootFile, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(st.st_mode) && st.st_uid == 0 &&
                              !flockHolders(st.st_dev, st.st_ino).empty();
        ::close(dir);
        if (rootRuns) return Acquire::HeldElsewhere;
    }
    const Acquire a = lockMachineFile(false);
    bool strangerHolds = false;
    if (a == Acquire::HeldElsewhere) {
        // Any account can hold it: only a copy of this account's that runs
        // this program keeps this one out (another account's process cannot
        // be told from a copy, and a flock of its own must stop no copy).
        const std::vector<pid_t> holders = flockHolders(heldDev_, heldIno_);
        for (pid_t pid : holders)
            if (runsThisProgram(pid)) return a;
        addNote(path_ + " is held by " + holderText(holders) + ": started on " + named(fallbackPath_));
        strangerHolds = true;
    }
    // Not made yet (no copy ran as root since the machine started), not
    // reachable or held by another account: a copy without root cannot make
    // it, and takes its own.
    if (strangerHolds || (a == Acquire::Failed && (error_ == ENOENT || error_ == EACCES))) {
        fallback_ = std::make_unique<FlockInstanceLock>(fallbackPath_);
        path_ = fallbackPath_;
        const Acquire f = fallback_->acquire();
        error_ = fallback_->error();
        return f;
    }
    return a;
}

int MachineInstanceLock::openFolder(bool asRoot) {
    if (asRoot && ::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
        error_ = errno;
        return -1;
    }
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error_ = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !rootsFolder(st)) {
        error_ = EPERM;
        ::close(dir);
        return -1;
    }
    // Every user must reach instance.lock (the folder may have been made 0700).
    if (asRoot && (st.st_mode & 0555) != 0555) ::fchmod(dir, (st.st_mode & 07777) | 0555);
    return dir;
}

namespace {
// Opens name in the folder (no symbolic link, never blocking on something
// that is not a file) and checks it is root's regular file; -1 with error.
int openRootsFile(int dir, const char* name, int flags, mode_t mode, int& error) {
    const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        error = EPERM;
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != mode && (flags & O_CREAT)) ::fchmod(fd, mode);
    return fd;
}
}  // namespace

Acquire MachineInstanceLock::lockRootFile() {
    const int dir = openFolder(true);
    if (dir < 0) return Acquire::Failed;
    const int fd = openRootsFile(dir, kRootFile, O_RDWR | O_CREAT, 0600, error_);
    ::close(dir);
    if (fd < 0) return Acquire::Failed;
    return lockOrClose(fd, rootFd_, error_);
}

Acquire MachineInstanceLock::lockMachineFile(bool asRoot) {
    const int dir = openFolder(asRoot);
    if (dir < 0) return Acquire::Failed;
    const int fd = openRootsFile(dir, kMachineFile, asRoot ? O_RDWR | O_CREAT : O_RDONLY, 0644, error_);
    ::close(dir);
    if (fd < 0) return Acquire::Failed;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        heldDev_ = st.st_dev;
        heldIno_ = st.st_ino;
    }
    return lockOrClose(fd, fd_, error_);
}

}  // namespace qor::platform::instance
