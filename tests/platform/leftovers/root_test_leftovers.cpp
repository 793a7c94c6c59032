// The record a process keeps of what it put on the machine, and the
// start-up sweep: on a cgroup hierarchy of the test's own (a tmpfs over
// /sys/fs/cgroup in a private mount namespace) what a record may make it
// remove and whose records it leaves alone; in a network namespace of the
// test's own, which routes a record makes it delete.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/leftovers/leftovers.h"
#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/netlink/route.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace qor::platform::leftovers {
namespace {

namespace ns = qor::testing::netns;
using qor::testing::support::readFile;
using qor::testing::support::TempDir;
using qor::testing::support::writeFile;
using namespace std::chrono_literals;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs body in a child of its own (its record is its own; the sweep of
// another child's record sees a dead process); gtest failures become its
// exit status.
void inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs body in a child with its own mount namespace and an empty cgroup
// hierarchy (mode 0777, so a child that drops root may change it).
void inPrivateCgroupRoot(const std::function<void()>& body) {
    inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("qor-test", "/sys/fs/cgroup", "tmpfs", 0, "mode=0777") != 0) {
            std::fprintf(stderr, "private cgroup root: %s\n", std::strerror(errno));
            ::_exit(2);
        }
        body();
    });
}

// A process id that no process holds: a child that has been reaped.
pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Runs body in a child (inChild) in a network namespace of its own with the link "qlv0"
// (192.0.2.2/24) whose gateway 192.0.2.1 the routes below go through.
constexpr const char* kLink = "qlv0";
constexpr const char* kHop = "192.0.2.1";
void inPrivateNetwork(const std::function<void(int ifIndex)>& body) {
    inChild([&] {
        const std::string why = ns::enterPrivateNetns();
        ASSERT_EQ(why, "");
        int index = 0;
        ASSERT_EQ(ns::addVeth(kLink, "qlv1", {"192.0.2.2/24"}, &index), "");
        body(index);
    });
}

// A pin as the engine adds it: dest/32 via the gateway, metric 1, static.
netlink::ForwardRow pinRow(const char* dest, int ifIndex, uint32_t metric = 1) {
    netlink::ForwardRow r;
    r.dest = ns::ipv4(dest);
    r.mask = 0xFFFFFFFFu;
    r.nextHop = ns::ipv4(kHop);
    r.ifIndex = static_cast<uint32_t>(ifIndex);
    r.type = netlink::kRouteTypeIndirect;
    r.proto = 3;
    r.metric1 = metric;
    return r;
}

// A record line naming that pin: the addresses as the bytes of the
// network-order word printed in hex on this (little-endian) machine, the
// form every version wrote. metric < 0: the old four fields.
std::string recordLine(const char* verb, const char* dest, int ifIndex, int metric = 1) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %08x ffffffff %08x %d", verb, ns::ipv4(dest), ns::ipv4(kHop),
                  ifIndex);
    std::string out = line;
    if (metric >= 0) out += " " + std::to_string(metric);
    return out + "\n";
}

bool pinned(const char* dest) {
    return ns::hasRoute(dest, 32, kHop);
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

// Each change is one line appended to the same file: a pin costs one short
// write however many came before (a rewrite per pin made 45,000 pins cost
// gigabytes of writes). What was undone is said by a line of its own, and
// the file goes once nothing is left.
TEST_F(Leftovers, TheRecordGrowsByALinePerChangeInTheSameFile) {
    inChild([&] {
        const std::string path = dir_.path() + "/leftovers-" + std::to_string(::getpid());
        auto row = [](const char* dest, uint32_t metric) {
            netlink::ForwardRow r;
            r.dest = ns::ipv4(dest);
            r.mask = 0xFFFFFFFFu;
            r.nextHop = ns::ipv4("192.0.2.1");
            r.ifIndex = 3;
            r.metric1 = metric;
            return r;
        };
        recordRoute(row("198.18.0.1", 7));
        // Held open: a file renamed over it leaves this one without a name.
        const int first = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(first, 0);
        recordRoute(row("198.18.0.2", 1));
        recordRoute(row("198.18.0.2", 1));  // the same again: nothing new
        recordCgroup("/sys/fs/cgroup/qorclient-9");
        forgetRoute(row("198.18.0.1", 7));
        forgetRoute(row("198.18.0.1", 7));  // not recorded any more: nothing
        struct stat now {};
        ASSERT_EQ(::fstat(first, &now), 0);
        EXPECT_EQ(now.st_nlink, 1u) << "the record was replaced, not appended to";
        ::close(first);
        // 198.18.0.1 is c6 12 00 01, 192.0.2.1 is c0 00 02 01 in network order.
        EXPECT_EQ(readFile(path),
                  "route 010012c6 ffffffff 010200c0 3 7\n"
                  "route 020012c6 ffffffff 010200c0 3 1\n"
                  "cgroup /sys/fs/cgroup/qorclient-9\n"
                  "unroute 010012c6 ffffffff 010200c0 3 7\n");

        // A long run of pins added and removed beside one that stays keeps
        // the file small: what was undone is dropped from it in time.
        for (int i = 0; i < 2000; ++i) {
            const std::string dest = "198.19." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            recordRoute(row(dest.c_str(), 1));
            forgetRoute(row(dest.c_str(), 1));
        }
        EXPECT_LT(readFile(path).size(), 200u * 40u);

        forgetRoute(row("198.18.0.2", 1));
        forgetCgroup("/sys/fs/cgroup/qorclient-9");
        EXPECT_NE(::stat(path.c_str(), &now), 0) << readFile(path);
    });
}

// The sweep replays the whole record, however long: a record past 1 MB once
// kept some 17,000 routes from ever being swept. A route recorded and then
// undone is not the record's any more (the user may have added the same
// route since), and a last line cut short names nothing.
TEST_F(Leftovers, TheSweepReplaysTheWholeRecordAndDeletesWhatItStillNames) {
    const pid_t dead = deadPid();
    inPrivateNetwork([&](int index) {
        auto table = netlink::routeTable();
        for (const char* d : {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4", "198.18.0.5"})
            ASSERT_EQ(table->createForwardEntry(pinRow(d, index)), netlink::kRouteOk) << d;
        // Past the first megabyte: routes long gone, in both forms.
        std::string record;
        for (int i = 0; record.size() < 1200 * 1024; ++i) {
            const std::string dest =
                "198.19." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
            record += recordLine("route", dest.c_str(), index, i % 2 ? 1 : -1);
        }
        record += recordLine("route", "198.18.0.1", index);
        record += recordLine("route", "198.18.0.2", index, -1);
        record += recordLine("route", "198.18.0.4", index);
        record += recordLine("unroute", "198.18.0.4", index);
        record += recordLine("route", "198.18.0.3", index);
        std::string cut = recordLine("route", "198.18.0.5", index, 1);
        record += cut.substr(0, cut.size() - 1);
        const std::string path = dir_.path() + "/leftovers-" + std::to_string(dead);
        writeFile(path, record);
        // The rewrite it was killed in: its file names one more.
        ASSERT_EQ(table->createForwardEntry(pinRow("198.18.0.6", index)), netlink::kRouteOk);
        writeFile(path + ".new",
                  recordLine("route", "198.18.0.1", index) + recordLine("route", "198.18.0.6", index));

        SweepLimits limits;
        limits.budget = qor::testing::support::scaled(60s);
        const Swept s = sweep(limits);
        struct stat st {};
        EXPECT_TRUE(s.finished);
        EXPECT_EQ(s.records, 2);
        EXPECT_FALSE(pinned("198.18.0.6")) << "the file of an unfinished rewrite was not read";
        EXPECT_NE(::stat((path + ".new").c_str(), &st), 0);
        EXPECT_FALSE(pinned("198.18.0.1"));
        EXPECT_FALSE(pinned("198.18.0.2"));
        EXPECT_FALSE(pinned("198.18.0.3"));
        EXPECT_TRUE(pinned("198.18.0.4")) << "a route the record had undone was deleted";
        EXPECT_TRUE(pinned("198.18.0.5")) << "a line cut short was read";
        EXPECT_NE(::stat(path.c_str(), &st), 0);
    });
}

// However large the record, the start waits for the sweep only so long: what
// was not reached stays recorded and the next start goes on with it.
TEST_F(Leftovers, ASweepOutOfTimeLeavesTheRestForTheNextStart) {
    const pid_t dead = deadPid();
    inPrivateNetwork([&](int index) {
        auto table = netlink::routeTable();
        const std::vector<std::string> dests = {"198.18.1.1", "198.18.1.2", "198.18.1.3",
                                                "198.18.1.4", "198.18.1.5", "198.18.1.6"};
        std::string record;
        for (const auto& d : dests) {
            ASSERT_EQ(table->createForwardEntry(pinRow(d.c_str(), index)), netlink::kRouteOk) << d;
            record += recordLine("route", d.c_str(), index);
        }
        const std::string path = dir_.path() + "/leftovers-" + std::to_string(dead);
        writeFile(path, record);
        auto left = [&] {
            int n = 0;
            for (const auto& d : dests)
                n += pinned(d.c_str());
            return n;
        };

        // A clock that moves a millisecond each time it is read.
        auto t = std::chrono::steady_clock::now();
        SweepLimits limits;
        limits.budget = 3ms;
        limits.now = [&t] { return t += 1ms; };
        const Swept first = sweep(limits);
        EXPECT_FALSE(first.finished);
        EXPECT_EQ(first.records, 0);
        EXPECT_GT(left(), 0);
        EXPECT_EQ(left() + first.routes, 6);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the rest was not kept for the next start";

        const Swept next = sweep();
        EXPECT_TRUE(next.finished);
        EXPECT_EQ(next.records, 1);
        EXPECT_EQ(left(), 0);
        EXPECT_NE(::stat(path.c_str(), &st), 0);
    });
}

// Process ids come round again (in a container the program may get the same
// one at every start): a record at this process's own name that it did not
// write is a dead process's, and is swept.
TEST_F(Leftovers, ARecordUnderTheProgramsOwnIdThatItDidNotWriteIsSwept) {
    inPrivateNetwork([&](int index) {
        ASSERT_EQ(netlink::routeTable()->createForwardEntry(pinRow("198.18.2.1", index)), netlink::kRouteOk);
        const std::string path = dir_.path() + "/leftovers-" + std::to_string(::getpid());
        writeFile(path, recordLine("route", "198.18.2.1", index));
        const Swept s = sweep();
        EXPECT_EQ(s.records, 1);
        EXPECT_FALSE(pinned("198.18.2.1"));

        // Its own record, while it names something, stays.
        recordRoute(pinRow("198.18.2.2", index));
        EXPECT_EQ(sweep().records, 0);
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        forgetRoute(pinRow("198.18.2.2", index));
    });
}

}  // namespace
}  // namespace qor::platform::leftovers
