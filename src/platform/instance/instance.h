#pragma once
// At most one running copy of the program per user: an exclusive, non-blocking
// flock on a lock file, held for the life of the process. The kernel drops the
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

}  // namespace qor::platform::instance
