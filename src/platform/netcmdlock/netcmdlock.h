#pragma once
// A named lock shared by every process (and thread) of the program, held
// around each run of a network command: an flock on a lock file that only
// root can reach, waited for up to a deadline.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qor::platform::netcmdlock {

enum class LockResult { Locked, TimedOut, Failed };

class NetCommandLock {
public:
    // Opens (creating when missing) "<lock directory>/<name>.lock". nullptr
    // with errno set when the name is not a plain word, the folder or file
    // is reachable by others than their owner, or cannot be opened.
    static std::unique_ptr<NetCommandLock> create(const std::string& name);
    ~NetCommandLock();
    NetCommandLock(const NetCommandLock&) = delete;
    NetCommandLock& operator=(const NetCommandLock&) = delete;

    // Waits until the lock is held or timeoutMs has passed. A handle that
    // already holds the lock is a caller fault and fails.
    LockResult lock(uint32_t timeoutMs);
    // Releases a held lock; false when it was not held.
    bool release();
    bool held() const { return held_; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    NetCommandLock(std::string name, std::string path, int fd)
        : name_(std::move(name)), path_(std::move(path)), fd_(fd) {}
    std::string name_;
    std::string path_;
    int fd_;
    bool held_ = false;
};

// Folder of the lock files: "/run/qorclient" by default (created 0700).
void setLockDirectory(const std::string& dir);
std::string lockDirectory();

// The machine's tunnel state (the tunnel, the resolver and its saved
// original, recorded pins and cgroups) belongs to the one process holding
// the "tunnel-owner" lock of the lock folder, root client and root helper
// alike: taken before a start recovers or sweeps and while a tunnel
// stands; the kernel lets it go however that process ends. "" when this
// process holds it (now or already), else why not: another live process
// holds it (anotherOwner set), or no lock can be had (a lock folder
// another account owns or may write).
std::string claimTunnelOwner(bool* anotherOwner = nullptr);
// Lets it go (nothing when not held).
void releaseTunnelOwner();
bool tunnelOwnerHeld();

// The lock folder's rule, for every folder and file the program acts on
// from its state (it runs as root): this user's own, and nobody else may
// write it.
bool ownedAlone(const struct stat& st);
// Why st fails the rule, for the log.
std::string notOwnedText(const struct stat& st);
// dir opened (no link followed) when it is a folder this user's alone; -1
// else, with why ("" when there is no folder).
int openOwnFolder(const std::string& dir, std::string& why);

}  // namespace qor::platform::netcmdlock
