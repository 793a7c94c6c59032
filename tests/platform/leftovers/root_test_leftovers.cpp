// The start-up sweep on a cgroup hierarchy of the test's own (a tmpfs over
// /sys/fs/cgroup in a private mount namespace): what a record may make it
// remove, and whose records it leaves alone.

#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/leftovers/leftovers.h"
#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"

namespace qor::platform::leftovers {
namespace {

using qor::testing::support::TempDir;
using qor::testing::support::writeFile;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs body in a child with its own mount namespace and an empty cgroup
// hierarchy (mode 0777, so a child that drops root may change it); the
// child's gtest failures become its exit status.
void inPrivateCgroupRoot(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("qor-test", "/sys/fs/cgroup", "tmpfs", 0, "mode=0777") != 0) {
            std::fprintf(stderr, "private cgroup root: %s\n", std::strerror(errno));
            ::_exit(2);
        }
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A process id that no process holds: a child that has been reaped.
pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

class Leftovers : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (mount namespace, another user)");
        old_ = netcmdlock::lockDirectory();
        netcmdlock::setLockDirectory(dir_.path());
    }
    void TearDown() override { netcmdlock::setLockDirectory(old_); }
    TempDir dir_{"qor-leftovers"};
    std::string old_;
};

TEST_F(Leftovers, RecordedCgroupsOutsideTheProgramsOwnAreNeverRemoved) {
    const pid_t dead = deadPid();
    inPrivateCgroupRoot([&] {
        for (const char* d : {"/sys/fs/cgroup/qorclient-1", "/sys/fs/cgroup/qorclient-2",
                              "/sys/fs/cgroup/user", "/sys/fs/cgroup/user/qorclient-3"})
            ASSERT_EQ(::mkdir(d, 0755), 0) << d;
        // Every line but the last names a real folder through a path that
        // leaves the program's own cgroups.
        writeFile(dir_.path() + "/leftovers-" + std::to_string(dead),
                  "cgroup /sys/fs/cgroup/user/../qorclient-2\n"
                  "cgroup /sys/fs/cgroup/qorclient-1/../user/qorclient-3\n"
                  "cgroup /sys/fs/cgroup/./qorclient-2\n"
                  "cgroup /tmp/../sys/fs/cgroup/qorclient-2\n"
                  "cgroup /sys/fs/cgroup/qorclient-1\n");
        std::vector<std::string> lines;
        setLogSink([&](LogLevel, std::string_view t) { lines.emplace_back(t); });
        const Swept s = sweep();
        setLogSink({});
        EXPECT_EQ(s.records, 1);
        EXPECT_EQ(s.cgroups, 1);
        EXPECT_FALSE(exists("/sys/fs/cgroup/qorclient-1"));
        EXPECT_TRUE(exists("/sys/fs/cgroup/qorclient-2"));
        EXPECT_TRUE(exists("/sys/fs/cgroup/user/qorclient-3"));
        int ignored = 0;
        for (const auto& l : lines)
            ignored += l.rfind("leftovers: ignoring cgroup ", 0) == 0;
        EXPECT_EQ(ignored, 4);
    });
}

TEST_F(Leftovers, RecordOfALiveProcessOfAnotherUserIsKept) {
    // The liveness check of an unprivileged sweep gets EPERM for a process of
    // another user (this test, as root): that process runs.
    const pid_t live = ::getpid();
    const std::string record = dir_.path() + "/leftovers-" + std::to_string(live);
    writeFile(record, "cgroup /sys/fs/cgroup/qorclient-9\n");
    ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
    inPrivateCgroupRoot([&] {
        ASSERT_EQ(::mkdir("/sys/fs/cgroup/qorclient-9", 0777), 0);
        ASSERT_EQ(::setgroups(0, nullptr), 0);
        ASSERT_EQ(::setgid(65534), 0);
        ASSERT_EQ(::setuid(65534), 0);
        ASSERT_NE(::kill(live, 0), 0);
        ASSERT_EQ(errno, EPERM);
        const Swept s = sweep();
        EXPECT_EQ(s.records, 0);
        EXPECT_EQ(s.cgroups, 0);
        EXPECT_TRUE(exists(record));
        EXPECT_TRUE(exists("/sys/fs/cgroup/qorclient-9"));
    });
}

}  // namespace
}  // namespace qor::platform::leftovers
