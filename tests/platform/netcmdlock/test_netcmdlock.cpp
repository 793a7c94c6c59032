#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/netcmdlock/netcmdlock.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"

namespace qor::platform::netcmdlock {
namespace {

namespace support = qor::testing::support;

// The bound for taking a lock nobody holds: it comes at once, the bound only
// catches a hang (scaled).
uint32_t freeLockBound() {
    return static_cast<uint32_t>(support::scaled(std::chrono::seconds(1)).count());
}

class NetCmdLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "netcmdlock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        base_ = templ;
        old_ = lockDirectory();
        setLockDirectory(base_ + "/locks");
    }
    void TearDown() override {
        setLockDirectory(old_);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    std::string base_, old_;
};

TEST_F(NetCmdLockTest, CreatesPrivateFolderAndFile) {
    auto l = NetCommandLock::create("tunnel_netcmd");
    ASSERT_TRUE(l);
    struct stat st {};
    ASSERT_EQ(::stat((base_ + "/locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(l->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(l->path(), base_ + "/locks/tunnel_netcmd.lock");
}

TEST_F(NetCmdLockTest, RefusesUnsafeNamesAndPlaces) {
    for (const char* bad : {"", "../etc/passwd", "a/b", "a b", "x.lock"})
        EXPECT_FALSE(NetCommandLock::create(bad)) << bad;

    // A folder others may write to is refused.
    ASSERT_EQ(::mkdir((base_ + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((base_ + "/open").c_str(), 0777), 0);
    setLockDirectory(base_ + "/open");
    EXPECT_FALSE(NetCommandLock::create("tunnel_netcmd"));

    // A lock file readable by others, or a symbolic link in its place, is refused.
    setLockDirectory(base_ + "/locks");
    ASSERT_TRUE(NetCommandLock::create("probe"));
    ASSERT_EQ(::chmod((base_ + "/locks/probe.lock").c_str(), 0644), 0);
    EXPECT_FALSE(NetCommandLock::create("probe"));
    ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), (base_ + "/locks/link.lock").c_str()), 0);
    EXPECT_FALSE(NetCommandLock::create("link"));
}

// The folder rule every root-run state folder goes through: this user's
// own, nobody else may write it, and a link in its place is never followed
// (even to a folder that would pass).
TEST_F(NetCmdLockTest, OpenOwnFolderTakesOnlyAPrivateFolderOfItsOwn) {
    ASSERT_EQ(::mkdir((base_ + "/mine").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((base_ + "/shared").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((base_ + "/shared").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((base_ + "/mine").c_str(), (base_ + "/link").c_str()), 0);
    struct Case {
        const char* name;
        bool opens;
        bool quietWhy;  // "" for a folder that is not there
    };
    const Case cases[] = {
        {"mine", true, true},
        {"missing", false, true},
        {"shared", false, false},
        {"link", false, false},
    };
    for (const Case& c : cases) {
        std::string why = "unset";
        const int fd = openOwnFolder(base_ + "/" + c.name, why);
        EXPECT_EQ(fd >= 0, c.opens) << c.name;
        if (!c.opens) {
            EXPECT_EQ(why.empty(), c.quietWhy) << c.name << ": " << why;
        }
        if (fd >= 0) ::close(fd);
    }
}

TEST_F(NetCmdLockTest, LockReleaseAndTimeoutAcrossProcesses) {
    auto l = NetCommandLock::create("n");
    ASSERT_TRUE(l);
    ASSERT_EQ(l->lock(freeLockBound()), LockResult::Locked);
    EXPECT_TRUE(l->held());
    EXPECT_EQ(l->lock(10), LockResult::Failed);  // already held by this handle

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto other = NetCommandLock::create("n");
        if (!other) _exit(3);
        const bool timedOut = other->lock(150) == LockResult::TimedOut;
        _exit(timedOut ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(l->release());
    EXPECT_FALSE(l->release());

    // A waiter gets the lock once the holder lets go, and not before: the
    // child is seen waiting (in the pause between its tries) while the lock
    // is held, and has not got it then.
    ASSERT_EQ(l->lock(freeLockBound()), LockResult::Locked);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto other = NetCommandLock::create("n");
        _exit(other && other->lock(static_cast<uint32_t>(
                           support::scaled(std::chrono::seconds(60)).count())) == LockResult::Locked
                  ? 0
                  : 5);
    }
    bool ended = false;
    const bool waiting = support::eventually([&] {
        ended = waitpid(child, &status, WNOHANG) == child;
        const auto call = support::blockedIn(child, child);
        return ended || (call && (*call == SYS_nanosleep || *call == SYS_clock_nanosleep));
    });
    ASSERT_TRUE(waiting) << "the child neither waited nor ended";
    EXPECT_FALSE(ended) << "the child took the lock while this process held it";
    l->release();
    if (!ended) {
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NetCmdLockTest, ThreadsOfOneProcessWaitForEachOther) {
    auto a = NetCommandLock::create("t");
    auto b = NetCommandLock::create("t");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->lock(freeLockBound()), LockResult::Locked);
    std::atomic<int> result{-1};
    std::thread t([&] { result = static_cast<int>(b->lock(100)); });
    t.join();
    EXPECT_EQ(result.load(), static_cast<int>(LockResult::TimedOut));
    a->release();
    std::thread t2([&] {
        result = static_cast<int>(b->lock(freeLockBound()));
        b->release();
    });
    t2.join();
    EXPECT_EQ(result.load(), static_cast<int>(LockResult::Locked));
}

}  // namespace
}  // namespace qor::platform::netcmdlock
