#pragma once
// At most one running copy of the program: an exclusive, non-blocking flock
// on a lock file, held for the life of the process. The kernel drops the
// lock however the process ends (exit, crash, kill -9), so a stale file never
// blocks the next start.

#include <memory>
#include <string>

namespace qor::platform::instance {

enum class Acquire {
    Acquired,       // this process is the one instance
    HeldElsewhere,  // another process holds the lock
    Failed,         // the lock file could not be used (error() says why)
};

class IInstanceLock {
public:
    virtual ~IInstanceLock() = default;
    // Idempotent once Acquired.
    virtual Acquire acquire() = 0;
    virtual int error() const = 0;  // errno of the last Failed
};

class FlockInstanceLock : public IInstanceLock {
public:
    explicit FlockInstanceLock(std::string path);
    ~FlockInstanceLock() override;  // releases the lock
    FlockInstanceLock(const FlockInstanceLock&) = delete;
    FlockInstanceLock& operator=(const FlockInstanceLock&) = delete;

    Acquire acquire() override;
    int error() const override { return error_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
};

// "$XDG_RUNTIME_DIR/qorclient.lock" when that is an absolute path, else
// "/tmp/qorclient-<uid>.lock".
std::string defaultLockPath();

// One copy per machine: the tunnel, routes and resolver are the machine's,
// so copies started by different users, through sudo or pkexec, or from two
// sessions must see each other. The lock is "<folder>/instance.lock", made
// by root (folder 0755, file 0644, both root's), so that every user can open
// it and take the flock on it. A copy without root locks the file when it
// exists; before any copy ran as root since the machine started, there is
// none, and such a copy (which cannot take the tunnel anyway) falls back to
// its per-user lock.
inline constexpr const char* kMachineLockFolder = "/run/qorclient";

class MachineInstanceLock : public IInstanceLock {
public:
    explicit MachineInstanceLock(std::string folder = kMachineLockFolder,
                                 std::string userFallback = defaultLockPath());
    ~MachineInstanceLock() override;
    MachineInstanceLock(const MachineInstanceLock&) = delete;
    MachineInstanceLock& operator=(const MachineInstanceLock&) = delete;

    Acquire acquire() override;
    int error() const override { return error_; }
    // The file whose lock this copy holds (or tried last).
    const std::string& path() const { return path_; }

private:
    Acquire lockMachineFile(bool asRoot);
    std::string folder_;
    std::string fallbackPath_;
    std::string path_;
    int fd_ = -1;
    std::unique_ptr<FlockInstanceLock> fallback_;
    int error_ = 0;
};

}  // namespace qor::platform::instance
