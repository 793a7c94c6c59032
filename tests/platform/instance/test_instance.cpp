#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance/instance.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"

extern char** environ;

namespace qor::platform::instance {
namespace {

using qor::testing::support::TempDir;

char resultByte(Acquire a) {
    return a == Acquire::Acquired ? 'A' : a == Acquire::HeldElsewhere ? 'H' : 'F';
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (fd[0] >= 0) ::close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
};

// A child process that takes the lock once `start` (if any) is closed,
// reports the outcome on `report` and then holds it until `hold` is closed by
// the parent (or it is killed).
pid_t holder(const std::string& path, Pipe* start, Pipe& report, Pipe& hold) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only the parent's copies of the write ends may keep these pipes open.
    if (start) start->closeWrite();
    hold.closeWrite();
    report.closeRead();
    char c;
    if (start && ::read(start->fd[0], &c, 1) < 0) ::_exit(3);
    FlockInstanceLock lock(path);
    c = resultByte(lock.acquire());
    if (::write(report.fd[1], &c, 1) != 1) ::_exit(4);
    while (::read(hold.fd[0], &c, 1) > 0) {}
    ::_exit(0);
}

class InstanceLockTest : public ::testing::Test {
protected:
    TempDir dir_{"instance-test"};
    std::string path_ = dir_.path() + "/qorclient.lock";
};

// Eight processes let go at once: exactly one becomes the instance.
TEST_F(InstanceLockTest, ExactlyOneOfManyRacingProcessesWins) {
    constexpr int kProcs = 8;
    Pipe start, report, hold;
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i)
        pids.push_back(holder(path_, &start, report, hold));
    start.closeWrite();  // all children read EOF at once
    report.closeWrite();
    std::string results;
    char c;
    while (results.size() < kProcs && ::read(report.fd[0], &c, 1) == 1)
        results += c;
    hold.closeWrite();
    for (pid_t p : pids)
        ::waitpid(p, nullptr, 0);
    ASSERT_EQ(results.size(), static_cast<size_t>(kProcs));
    EXPECT_EQ(std::count(results.begin(), results.end(), 'A'), 1) << results;
    EXPECT_EQ(std::count(results.begin(), results.end(), 'H'), kProcs - 1) << results;
}

// However the holder ends, the lock file it leaves behind does not block the
// next start.
TEST_F(InstanceLockTest, ReleasedWhenTheHolderExitsOrIsKilled) {
    for (int how : {0, SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(how);
        Pipe report, hold;
        pid_t pid = holder(path_, nullptr, report, hold);
        char c = 0;
        ASSERT_EQ(::read(report.fd[0], &c, 1), 1);
        ASSERT_EQ(c, 'A');
        {
            FlockInstanceLock second(path_);
            EXPECT_EQ(second.acquire(), Acquire::HeldElsewhere);
        }
        if (how == 0)
            hold.closeWrite();
        else
            ::kill(pid, how);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        EXPECT_TRUE(std::filesystem::exists(path_));
        FlockInstanceLock next(path_);
        EXPECT_EQ(next.acquire(), Acquire::Acquired);
        EXPECT_EQ(next.acquire(), Acquire::Acquired);  // idempotent
    }
}

// A program the instance started (a browser, the updater) outlives it
// without keeping the lock.
TEST_F(InstanceLockTest, ProgramsStartedByTheHolderDoNotInheritTheLock) {
    Pipe report;
    pid_t pid = ::fork();
    if (pid == 0) {
        FlockInstanceLock lock(path_);
        if (lock.acquire() != Acquire::Acquired) ::_exit(2);
        pid_t sleeper = -1;
        char arg0[] = "sleep", arg1[] = "30";
        char* argv[] = {arg0, arg1, nullptr};
        if (::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(3);
        if (::write(report.fd[1], &sleeper, sizeof sleeper) != sizeof sleeper) ::_exit(4);
        ::_exit(0);
    }
    pid_t sleeper = -1;
    ASSERT_EQ(::read(report.fd[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::kill(sleeper, 0), 0);  // still running
    // The descriptors a new program closes on exec are let go only once it
    // first returns to its own code, which a crowded machine may put off
    // after the spawn has returned: judge once it sleeps in its own wait.
    EXPECT_TRUE(qor::testing::support::eventually([&] {
        const std::string stat =
            qor::testing::support::readFile("/proc/" + std::to_string(sleeper) + "/stat");
        return stat.find(" (sleep) S ") != std::string::npos;
    })) << "the started program never waited";
    FlockInstanceLock next(path_);
    EXPECT_EQ(next.acquire(), Acquire::Acquired);
    ::kill(sleeper, SIGKILL);
}

TEST_F(InstanceLockTest, RefusesLinksFoldersAndOthersFiles) {
    const std::string target = dir_.path() + "/target";
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    FlockInstanceLock viaLink(path_);
    EXPECT_EQ(viaLink.acquire(), Acquire::Failed);
    EXPECT_NE(viaLink.error(), 0);
    EXPECT_FALSE(std::filesystem::exists(target));

    const std::string folder = dir_.path() + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    FlockInstanceLock onFolder(folder);
    EXPECT_EQ(onFolder.acquire(), Acquire::Failed);
}

// A file someone else made in a shared folder is not ours to trust.
TEST_F(InstanceLockTest, RefusesAnotherUsersFile) {
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (a file of another user)");
    const std::string theirs = dir_.path() + "/theirs.lock";
    qor::testing::support::writeFile(theirs, "");
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    FlockInstanceLock other(theirs);
    EXPECT_EQ(other.acquire(), Acquire::Failed);
    EXPECT_EQ(other.error(), EACCES);
}

// The runtime folder, else a folder in the user's own home (from the
// password database), never the shared temporary folder: there another user
// could have made the name first.
TEST(InstanceLockPath, RuntimeFolderElseTheUsersOwnHome) {
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (the path of another user)");
    struct Case {
        uid_t uid;
        const char* value;  // XDG_RUNTIME_DIR; nullptr: unset
    };
    for (const Case& c : {Case{0, "/run/user/1000"}, Case{0, nullptr}, Case{0, ""}, Case{0, "relative/dir"},
                          Case{65534, nullptr}, Case{65534, "/run/user/65534"}}) {
        const struct passwd* pw = ::getpwuid(c.uid);
        ASSERT_NE(pw, nullptr) << c.uid;
        const std::string expected = c.value && c.value[0] == '/'
                                         ? std::string(c.value) + "/qorclient.lock"
                                         : std::string(pw->pw_dir) + "/.cache/qorclient.lock";
        // In a child: the variable and the user are the child's alone.
        Pipe report;
        const pid_t pid = ::fork();
        if (pid == 0) {
            report.closeRead();
            if (c.value)
                ::setenv("XDG_RUNTIME_DIR", c.value, 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
            ::setenv("HOME", "/tmp", 1);  // not what decides
            if (c.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(c.uid) != 0 || ::setuid(c.uid) != 0))
                ::_exit(5);
            const std::string path = defaultLockPath();
            ::_exit(::write(report.fd[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) ? 0
                                                                                                         : 4);
        }
        report.closeWrite();
        std::string path;
        char buf[256];
        for (ssize_t n; (n = ::read(report.fd[0], buf, sizeof buf)) > 0;)
            path.append(buf, static_cast<size_t>(n));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(path, expected) << c.uid << " " << (c.value ? c.value : "(unset)");
        EXPECT_NE(path.rfind("/tmp/", 0), 0u) << path;
    }
}

// /proc/locks names a locked file by its device and inode: a file on another
// file system with the same inode number is another file. Two fresh tmpfs in
// a mount namespace of the test's own (gone with the child that made it)
// give two such files; only the one locked has a holder.
TEST(FlockHolders, TellFilesWithTheSameInodeNumberApartByTheirDevice) {
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (a mount namespace with two tmpfs)");
    TempDir dir{"flock-holders-test"};
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
    Pipe report;
    const pid_t pid = ::fork();
    if (pid == 0) {
        report.closeRead();
        const auto say = [&](const std::string& text) {
            const bool sent =
                ::write(report.fd[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(sent ? 0 : 4);
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say("no mount namespace of its own");
        for (const std::string& m : {a, b})
            if (::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") != 0) say("no tmpfs on " + m);
        const int fa = ::open((a + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct stat sa {
        }, sb{};
        if (fa < 0 || ::fstat(fa, &sa) != 0) say("no file in a");
        // Fresh tmpfs number their files alike; a few more in b until one
        // has the number of a's.
        for (int i = 0; i < 64 && sb.st_ino != sa.st_ino; ++i) {
            const int fb =
                ::open((b + "/lock" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fb < 0 || ::fstat(fb, &sb) != 0) say("no file in b");
            ::close(fb);
        }
        if (sb.st_ino != sa.st_ino || sb.st_dev == sa.st_dev)
            say("no file in b with the inode number of a's");
        if (::flock(fa, LOCK_EX) != 0) say("no flock");
        const auto holders = [](const struct stat& st) {
            std::string text;
            for (pid_t p : flockHolders(st.st_dev, st.st_ino))
                text += p == ::getpid() ? " me" : " " + std::to_string(p);
            return text.empty() ? std::string(" none") : text;
        };
        say("a:" + holders(sa) + "\nb:" + holders(sb) + "\n");
    }
    report.closeWrite();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(report.fd[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "a: me\nb: none\n");
}

// ---- one copy per machine ----

constexpr uid_t kUserA = 65534;  // two users of the machine without root
constexpr uid_t kUserB = 65533;

// A copy of the program as `uid` (0: root) with its own runtime folder ("":
// none): takes the machine lock of `folder` (falling back to its runtime
// folder, else its home) and the lock of its install's program file
// `install` ("": none), reports the outcome and the file it locked, and
// holds it until `hold` is closed.
pid_t machineHolder(const std::string& folder, uid_t uid, const std::string& runtime, Pipe& report,
                    Pipe& hold, const std::string& install = "") {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    hold.closeWrite();
    report.closeRead();
    if (runtime.empty())
        ::unsetenv("XDG_RUNTIME_DIR");
    else
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(5);
    // As a copy the user started: its memory maps are its user's to read
    // (a change of user from root would have hidden them).
    if (uid != 0 && ::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(6);
    ::umask(077);  // what the copy makes must still be reachable by everyone
    MachineInstanceLock lock(folder, defaultLockPath(), install);
    const std::string line = std::string(1, resultByte(lock.acquire())) + lock.path() + "\n";
    if (::write(report.fd[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    char c;
    while (::read(hold.fd[0], &c, 1) > 0) {}
    ::_exit(0);
}

struct Copy {
    uid_t uid;
    const char* name;
};

class MachineLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (copies as other users)");
        // Every user reaches the test's folders; the runtime folders are each
        // copy's own.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        for (const Copy& c : {Copy{0, "root"}, Copy{kUserA, "a"}, Copy{kUserB, "b"}}) {
            const std::string r = dir_.path() + "/runtime-" + c.name;
            ASSERT_EQ(::mkdir(r.c_str(), 0700), 0);
            ASSERT_EQ(::chown(r.c_str(), c.uid, c.uid), 0);
        }
    }
    std::string runtime(uid_t uid) const {
        return dir_.path() + "/runtime-" + (uid == 0 ? "root" : uid == kUserA ? "a" : "b");
    }

    // Starts a copy; its report line ("A<path>", "H<path>" or "F<path>").
    // withRuntime false: a copy without a runtime folder.
    std::string start(uid_t uid, Pipe& report, Pipe& hold, const std::string& install = "",
                      bool withRuntime = true) {
        pids_.push_back(machineHolder(folder_, uid, withRuntime ? runtime(uid) : "", report, hold, install));
        std::string line;
        char c;
        while (line.size() < 4096 && ::read(report.fd[0], &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // The copies end (the kernel lets their locks go).
    void endCopies() {
        for (pid_t p : pids_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        pids_.clear();
    }
    void TearDown() override { endCopies(); }

    // Another user's process that is not this program (it runs sleep) holds
    // the flock of path, as `flock -x` would; ended with the copies. Back
    // once it runs sleep: the pipe's end closes with the exec.
    bool stranger(const std::string& path) {
        int execd[2];
        if (::pipe2(execd, O_CLOEXEC) != 0) return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(execd[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUserA) != 0 || ::setuid(kUserA) != 0) ::_exit(5);
            const int fd = ::open(path.c_str(), O_RDONLY);  // kept over the exec
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(6);
            ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            [[maybe_unused]] const ssize_t n = ::write(execd[1], "E", 1);
            ::_exit(7);
        }
        pids_.push_back(pid);
        ::close(execd[1]);
        char c = 0;
        const ssize_t n = ::read(execd[0], &c, 1);
        ::close(execd[0]);
        // EOF: the exec happened (a child that failed before it has ended).
        return n == 0 && ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
    }
    // The program file of the test's install, every user's to read unless
    // mode says otherwise.
    std::string installFile(mode_t mode = 0644) {
        const std::string folder = dir_.path() + "/install";
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        const std::string file = folder + "/qorclient";
        qor::testing::support::writeFile(file, "program");
        ::chmod(file.c_str(), mode);
        return file;
    }

    TempDir dir_{"machine-lock-test"};
    std::string folder_ = dir_.path() + "/run-qorclient";
    std::vector<pid_t> pids_;
};

// Root's copy and a user's, or two of root's, with runtime folders of their
// own: the second sees the first, whichever came first. Root's copy has made
// the machine lock once before each row, as it does at its first start.
TEST_F(MachineLockTest, SecondCopyOfRootOrBesideRootsSeesTheFirst) {
    struct Row {
        uid_t first, second;
    };
    const std::string machinePath = folder_ + "/instance.lock";
    for (const Row& r : {Row{0, kUserA}, Row{kUserA, 0}, Row{kUserA, kUserA}, Row{0, 0}}) {
        SCOPED_TRACE("first " + std::to_string(r.first) + ", second " + std::to_string(r.second));
        {
            Pipe report, hold;
            ASSERT_EQ(start(0, report, hold), "A" + machinePath);  // root's first start
            endCopies();
        }
        Pipe report1, hold1;
        ASSERT_EQ(start(r.first, report1, hold1), "A" + machinePath);
        Pipe report2, hold2;
        EXPECT_EQ(start(r.second, report2, hold2), "H" + machinePath);
        // Nothing landed in either runtime folder.
        for (uid_t u : {r.first, r.second})
            EXPECT_FALSE(std::filesystem::exists(runtime(u) + "/qorclient.lock")) << u;
        endCopies();
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(machinePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Root's own: no other user can open it, so none can hold it.
    ASSERT_EQ(::stat((folder_ + "/root.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Any user can open instance.lock and hold its flock (as `flock -x` does)
// without running the program: that keeps no copy of root's out. Root's
// copy starts, and the others still see it.
TEST_F(MachineLockTest, AStrangersFlockDoesNotKeepRootsCopyOut) {
    const std::string machinePath = folder_ + "/instance.lock";
    {
        Pipe report, hold;
        ASSERT_EQ(start(0, report, hold), "A" + machinePath);  // root's first start made it
        endCopies();
    }
    // Another user's process (not this program: it runs sleep) holds it.
    ASSERT_TRUE(stranger(machinePath));

    Pipe report1, hold1;
    EXPECT_EQ(start(0, report1, hold1).substr(0, 1), "A");
    // Root's copy runs: a second of root's and one of another user's see it.
    for (uid_t who : {uid_t{0}, kUserB}) {
        Pipe report, hold;
        EXPECT_EQ(start(who, report, hold).substr(0, 1), "H") << who;
    }
}

// Any account can hold a flock on the machine lock or on the program file
// (both are readable by all), and a copy without root cannot tell another
// account's process from a copy (its memory maps are not readable): such a
// holder, another user's copy or `flock FILE sleep`, keeps no copy of
// another user's out. The copy starts on its own lock in its runtime
// folder, or on none at all where it has no folder of its own.
TEST_F(MachineLockTest, AnotherAccountsFlockKeepsNoUsersCopyOut) {
    const std::string machinePath = folder_ + "/instance.lock";
    const std::string program = installFile();
    const std::string own = runtime(kUserB) + "/qorclient.lock";
    struct Row {
        const char* what;
        bool rootRanFirst;  // root's copy made the machine lock
        bool copyHolds;     // a copy of user A's holds its locks (else a stranger of A's holds `held`)
        std::string held;
        bool withRuntime;      // user B's copy has a runtime folder
        std::string expected;  // "A" or "F", then the file locked where it matters
    };
    const Row rows[] = {
        {"another user's copy holds the machine lock", true, true, "", true, "A" + own},
        {"another user's flock on the machine lock", true, false, machinePath, true, "A" + own},
        {"another user's flock on the program file", true, false, program, true, "A" + machinePath},
        {"the same, a copy without a runtime folder or home and no machine lock", false, false, program,
         false, "F"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.rootRanFirst) {
            Pipe report, hold;
            ASSERT_EQ(start(0, report, hold), "A" + machinePath);
            endCopies();
        }
        Pipe report1, hold1;
        if (r.copyHolds)
            ASSERT_EQ(start(kUserA, report1, hold1, program), "A" + machinePath);
        else
            ASSERT_TRUE(stranger(r.held));
        Pipe report2, hold2;
        const std::string line = start(kUserB, report2, hold2, program, r.withRuntime);
        EXPECT_EQ(line.substr(0, r.expected.size()), r.expected) << line;
        endCopies();
        std::filesystem::remove_all(folder_);
        std::filesystem::remove(own);
    }
}

// Before any copy ran as root there is no machine lock, and a copy without
// root cannot make one: it takes its own in its runtime folder.
TEST_F(MachineLockTest, WithoutTheMachineLockAUserCopyTakesItsOwn) {
    Pipe report, hold;
    EXPECT_EQ(start(kUserA, report, hold), "A" + runtime(kUserA) + "/qorclient.lock");
    EXPECT_FALSE(std::filesystem::exists(folder_));
}

// Copies started from one install folder share its app.ini and app.log:
// whatever other lock they hold, or cannot make, the program file they run
// keeps a second copy of the install out. Only a copy that cannot even read
// that file is left without a lock.
TEST_F(MachineLockTest, OneCopyPerInstallFolder) {
    struct Step {
        uid_t uid;
        bool withRuntime;
        std::string expected;  // "A", "H" or "F", then the file locked where it matters
    };
    struct Row {
        const char* what;
        mode_t mode;  // the program file's
        std::vector<Step> steps;
    };
    const std::string program = installFile();
    const Row rows[] = {
        {"a user without a runtime folder or home, twice",
         0644,
         {{kUserA, false, "A" + program}, {kUserA, false, "H" + program}}},
        {"another user without a runtime folder after the first (not told from a stranger's flock)",
         0644,
         {{kUserA, false, "A" + program}, {kUserB, false, "F"}}},
        {"root after a user's copy, before any copy of root's",
         0644,
         {{kUserA, true, "A" + runtime(kUserA) + "/qorclient.lock"}, {0, true, "H" + program}}},
        {"a program file the user cannot read", 0600, {{kUserA, false, "F"}, {kUserA, false, "F"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(::chmod(program.c_str(), r.mode), 0);
        std::vector<std::unique_ptr<Pipe>> pipes;
        for (const Step& step : r.steps) {
            pipes.push_back(std::make_unique<Pipe>());
            pipes.push_back(std::make_unique<Pipe>());
            const std::string line =
                start(step.uid, *pipes[pipes.size() - 2], *pipes.back(), program, step.withRuntime);
            EXPECT_EQ(line.substr(0, step.expected.size()), step.expected) << step.uid << ": " << line;
        }
        endCopies();
        std::filesystem::remove_all(folder_);  // root's copy made it: the next row starts before any
    }
}

// A flock on the program file by another user's process that is not this
// program keeps no copy of root's out either.
TEST_F(MachineLockTest, AStrangersFlockOnTheProgramFileDoesNotKeepRootsCopyOut) {
    const std::string program = installFile();
    ASSERT_TRUE(stranger(program));
    Pipe report1, hold1;
    EXPECT_EQ(start(0, report1, hold1, program), "A" + folder_ + "/instance.lock");
    Pipe report2, hold2;
    EXPECT_EQ(start(0, report2, hold2, program).substr(0, 1), "H");
}

// A folder made 0700 earlier is opened up for the other users; a folder
// another user owns or may write is no place for the lock.
TEST_F(MachineLockTest, FolderIsRootsAndReachable) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    {
        Pipe report, hold;
        ASSERT_EQ(start(0, report, hold), "A" + folder_ + "/instance.lock");
        Pipe report2, hold2;
        EXPECT_EQ(start(kUserA, report2, hold2), "H" + folder_ + "/instance.lock");
        endCopies();
    }
    for (auto [owner, mode] : {std::pair<uid_t, mode_t>{kUserA, 0755}, std::pair<uid_t, mode_t>{0, 0777}}) {
        ASSERT_EQ(::chown(folder_.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
        for (uid_t who : {uid_t{0}, kUserB}) {
            Pipe report, hold;
            EXPECT_EQ(start(who, report, hold).substr(0, 1), "F") << owner << " " << mode << " as " << who;
        }
    }
}

}  // namespace
}  // namespace qor::platform::instance
