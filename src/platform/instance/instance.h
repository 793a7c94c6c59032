#pragma once
// At most one running copy of the program: an exclusive, non-blocking flock
// on a lock file, held for the life of the process. The kernel drops the
// lock however the process ends (exit, crash, kill -9), so a stale file never
// blocks the next start.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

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
    // What the log should know about an Acquired that was not plain ("":
    // nothing).
    virtual std::string note() const { return {}; }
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
// "<home>/.cache/qorclient.lock" in the home folder the password database
// gives the effective user (a folder of the user's own, never a shared
// one); "" when there is none.
std::string defaultLockPath();

// One copy per machine: the tunnel, routes and resolver are the machine's,
// so copies started by different users, through sudo or pkexec, or from two
// sessions must see each other. Two files in a folder of root's alone:
// - "instance.lock" (0644), which every copy opens and takes the flock on;
// - "root.lock" (0600), which only root can open: root's copies take it
//   first, so that among them one wins whatever holds the other file.
// A flock needs no more than read access, so any user could hold
// "instance.lock": a copy takes a holder for a running copy only when it
// runs this program's file (read from its memory maps, which a copy without
// root can read only of its own account's processes), and otherwise starts
// (note() names the holder). A copy without root sees root's copy by the
// lock on "root.lock" (/proc/locks), then takes "instance.lock" when it
// exists; before any copy ran as root since the machine started there is
// none, and such a copy (which cannot take the tunnel anyway) falls back to
// its per-user lock, as it does when a process it cannot take for a copy
// holds "instance.lock".
//
// Every copy also locks the program file it runs (opened for reading; every
// copy of an install can open it): copies started from one install folder
// share its "app.ini" and "app.log", so there is one copy per install folder
// even where no other lock can be made (a user without a runtime folder or
// home) or where the other lock does not see the first copy (a user's copy
// before any copy of root's). A holder of that lock keeps a copy out only
// when it runs this program, as for "instance.lock": a flock another
// account holds never stops a copy from starting.
inline constexpr const char* kMachineLockFolder = "/run/qorclient";
// The program file of this process (the inode it runs, whatever its path
// names now).
inline constexpr const char* kOwnProgramFile = "/proc/self/exe";

class MachineInstanceLock : public IInstanceLock {
public:
    // installFile: the file locked for the install folder ("": none).
    explicit MachineInstanceLock(std::string folder = kMachineLockFolder,
                                 std::string userFallback = defaultLockPath(),
                                 std::string installFile = kOwnProgramFile);
    ~MachineInstanceLock() override;
    MachineInstanceLock(const MachineInstanceLock&) = delete;
    MachineInstanceLock& operator=(const MachineInstanceLock&) = delete;

    Acquire acquire() override;
    int error() const override { return error_; }
    std::string note() const override { return note_; }
    // The file whose lock this copy holds (or tried last); the install
    // file when only its lock is held or when that lock keeps this copy out.
    const std::string& path() const { return path_; }

private:
    enum class Install { Acquired, HeldByCopy, HeldByStranger, Failed };
    Acquire acquireMain();
    Acquire acquireAsRoot();
    Acquire acquireAsUser();
    Install lockInstallFile();
    // Opens the folder (made first as root) when it is root's alone.
    int openFolder(bool asRoot);
    Acquire lockMachineFile(bool asRoot);
    Acquire lockRootFile();
    void release();
    void addNote(const std::string& text);
    std::string folder_;
    std::string fallbackPath_;
    std::string installFile_;
    std::string path_;
    int fd_ = -1;      // instance.lock
    int rootFd_ = -1;  // root.lock
    int installFd_ = -1;
    int installError_ = 0;
    bool acquired_ = false;
    dev_t heldDev_ = 0;  // instance.lock as the last attempt found it
    ino_t heldIno_ = 0;
    std::unique_ptr<FlockInstanceLock> fallback_;
    int error_ = 0;
    std::string note_;
};

// The processes that hold a flock on the file (dev, ino), as /proc/locks
// (under procRoot) lists them.
std::vector<pid_t> flockHolders(dev_t dev, ino_t ino, const std::string& procRoot = "/proc");
// Whether process pid runs the same program file as this process (read
// from both memory maps, never from the file itself).
bool runsThisProgram(pid_t pid, const std::string& procRoot = "/proc");

}  // namespace qor::platform::instance
