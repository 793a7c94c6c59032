// The record a process keeps of what it put on the machine, and the
// start-up sweep: on a cgroup hierarchy of the test's own (a tmpfs over
// /sys/fs/cgroup in a private mount namespace) what a record may make it
// remove and whose records it leaves alone; in a network namespace of the
// test's own, which routes a record makes it delete.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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

// Records are obeyed only where nobody but this user could have written them:
// a lock folder of its own that no other account may write, and records in
// it that are plain files of its own, writable by it alone. Planted ones name
// an administrator's route and a cgroup; neither is touched, and the log
// says why.
TEST_F(Leftovers, OnlyAFolderAndRecordsOfThisUsersAloneAreObeyed) {
    constexpr uid_t kOther = 1000;
    struct Row {
        const char* what;
        uid_t folderOwner;
        mode_t folderMode;
        enum { File, Link, Fifo } kind;
        uid_t recordOwner;
        mode_t recordMode;
        bool obeyed;
    };
    const Row rows[] = {
        {"a folder of another account's", kOther, 0755, Row::File, kOther, 0644, false},
        {"a folder others may write", 0, 0777, Row::File, 0, 0644, false},
        {"a folder its group may write", 0, 0770, Row::File, 0, 0644, false},
        {"a record of another account's", 0, 0700, Row::File, kOther, 0644, false},
        {"a record others may write", 0, 0700, Row::File, 0, 0666, false},
        {"a record that is a link to one of root's", 0, 0700, Row::Link, 0, 0644, false},
        {"a record that is a fifo", 0, 0700, Row::Fifo, 0, 0600, false},
        {"root's folder and record", 0, 0755, Row::File, 0, 0644, true},
    };
    const pid_t dead = deadPid();
    inPrivateNetwork([&](int index) {
        ASSERT_EQ(::mount("qor-test", "/sys/fs/cgroup", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        auto table = netlink::routeTable();
        // The administrator's route: 10.98.0.0/16 via 192.0.2.1, static, metric 1.
        netlink::ForwardRow admin = pinRow("10.98.0.0", index);
        admin.mask = ns::ipv4("255.255.0.0");
        char line[128];
        std::snprintf(line, sizeof line, "route %08x %08x %08x %d 1\n", admin.dest, admin.mask, admin.nextHop,
                      index);
        int n = 0;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            const std::string cgroup = "/sys/fs/cgroup/qorclient-" + std::to_string(++n);
            ASSERT_EQ(::mkdir(cgroup.c_str(), 0755), 0);
            const uint32_t added = table->createForwardEntry(admin);
            ASSERT_TRUE(added == netlink::kRouteOk || added == netlink::kRouteAlreadyExists) << added;
            const std::string folder = dir_.path() + "/row-" + std::to_string(n);
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            const std::string record = folder + "/leftovers-" + std::to_string(dead);
            const std::string text = line + std::string("cgroup ") + cgroup + "\n";
            if (r.kind == Row::Link) {
                writeFile(dir_.path() + "/elsewhere-" + std::to_string(n), text);
                ASSERT_EQ(
                    ::symlink((dir_.path() + "/elsewhere-" + std::to_string(n)).c_str(), record.c_str()), 0);
            } else if (r.kind == Row::Fifo) {
                ASSERT_EQ(::mkfifo(record.c_str(), r.recordMode), 0);
            } else {
                writeFile(record, text);
                ASSERT_EQ(::chown(record.c_str(), r.recordOwner, r.recordOwner), 0);
                ASSERT_EQ(::chmod(record.c_str(), r.recordMode), 0);
            }
            ASSERT_EQ(::chown(folder.c_str(), r.folderOwner, r.folderOwner), 0);
            ASSERT_EQ(::chmod(folder.c_str(), r.folderMode), 0);
            netcmdlock::setLockDirectory(folder);
            std::vector<std::string> lines;
            setLogSink([&](LogLevel, std::string_view t) { lines.emplace_back(t); });
            const Swept s = sweep();
            setLogSink({});
            EXPECT_EQ(exists(cgroup), !r.obeyed);
            EXPECT_EQ(ns::hasRoute("10.98.0.0", 16, kHop), !r.obeyed);
            EXPECT_EQ(s.records, r.obeyed ? 1 : 0);
            bool said = false;
            for (const auto& l : lines)
                said = said || l.find(r.obeyed ? "swept what process" : folder) != std::string::npos;
            EXPECT_TRUE(said) << "the log does not say";
        }
    });
}

// Nor is a record written into such a folder: another account could have
// put a link (or a hard link to a file of root's) where the record goes.
TEST_F(Leftovers, NoRecordIsWrittenIntoAFolderAnotherAccountMayChange) {
    ASSERT_EQ(::chown(dir_.path().c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    inChild([&] {
        std::vector<std::string> lines;
        setLogSink([&](LogLevel, std::string_view t) { lines.emplace_back(t); });
        recordCgroup("/sys/fs/cgroup/qorclient-" + std::to_string(::getpid()));
        setLogSink({});
        EXPECT_FALSE(exists(dir_.path() + "/leftovers-" + std::to_string(::getpid())));
        EXPECT_FALSE(exists(dir_.path() + "/leftovers-" + std::to_string(::getpid()) + ".new"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("not this user's alone"), std::string::npos) << lines[0];
    });
}

// A record is read once from front to back, holding no more of a line than a
// line may be: a record of half a gigabyte of one line (a file with a hole)
// once held the window for minutes. The lines around it are replayed.
TEST_F(Leftovers, AnOverlongLineIsSkippedAndTheLinesAroundItAreReplayed) {
    const pid_t dead = deadPid();
    inPrivateCgroupRoot([&] {
        for (const char* d : {"/sys/fs/cgroup/qorclient-1", "/sys/fs/cgroup/qorclient-2"})
            ASSERT_EQ(::mkdir(d, 0755), 0) << d;
        const std::string path = dir_.path() + "/leftovers-" + std::to_string(dead);
        const std::string head = "cgroup /sys/fs/cgroup/qorclient-1\n";
        const std::string tail = "\ncgroup /sys/fs/cgroup/qorclient-2\n";
        const off_t hole = off_t{512} << 20;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size()) + hole),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
        std::vector<std::string> lines;
        setLogSink([&](LogLevel, std::string_view t) { lines.emplace_back(t); });
        const Swept s = sweep();
        setLogSink({});
        EXPECT_EQ(s.records, 1);
        EXPECT_EQ(s.cgroups, 2);
        EXPECT_FALSE(exists("/sys/fs/cgroup/qorclient-1"));
        EXPECT_FALSE(exists("/sys/fs/cgroup/qorclient-2"));
        int skipped = 0;
        for (const auto& l : lines)
            skipped += l.rfind("leftovers: 1 line(s) longer than ", 0) == 0;
        EXPECT_EQ(skipped, 1);
    });
}

// A record of many distinct cgroups (a record of a million once held the
// start for good): the sweep stops when its time is up, the rest stays
// recorded, and the next start goes on with it. Each line is replayed as
// before: one named twice is one, one undone again is left alone.
TEST_F(Leftovers, ASweepOfManyCgroupsStopsInTimeAndTheNextStartGoesOn) {
    const pid_t dead = deadPid();
    inPrivateCgroupRoot([&] {
        constexpr int kGone = 20000;
        ASSERT_EQ(::mkdir("/sys/fs/cgroup/qorclient-kept", 0755), 0);
        ASSERT_EQ(::mkdir("/sys/fs/cgroup/qorclient-twice", 0755), 0);
        std::string record = "cgroup /sys/fs/cgroup/qorclient-twice\ncgroup /sys/fs/cgroup/qorclient-kept\n";
        for (int i = 0; i < kGone; ++i)
            record += "cgroup /sys/fs/cgroup/gone/qorclient-" + std::to_string(i) + "\n";
        record += "cgroup /sys/fs/cgroup/qorclient-twice\nuncgroup /sys/fs/cgroup/qorclient-kept\n";
        const std::string path = dir_.path() + "/leftovers-" + std::to_string(dead);
        writeFile(path, record);

        // A clock that moves a millisecond each time it is read.
        auto t = std::chrono::steady_clock::now();
        SweepLimits limits;
        limits.budget = 10ms;
        limits.now = [&t] { return t += 1ms; };
        const Swept first = sweep(limits);
        EXPECT_FALSE(first.finished);
        EXPECT_EQ(first.records, 0);
        EXPECT_LT(first.cgroups, kGone);
        ASSERT_TRUE(exists(path)) << "the rest was not kept for the next start";

        SweepLimits ample;
        ample.budget = qor::testing::support::scaled(60s);
        const Swept next = sweep(ample);
        EXPECT_TRUE(next.finished);
        EXPECT_EQ(next.records, 1);
        EXPECT_EQ(first.cgroups + next.cgroups, kGone + 1);
        EXPECT_FALSE(exists(path));
        EXPECT_FALSE(exists("/sys/fs/cgroup/qorclient-twice"));
        EXPECT_TRUE(exists("/sys/fs/cgroup/qorclient-kept")) << "a cgroup the record had undone was removed";
    });
}

// A cgroup line whose path no folder can have ("File name too long", or a
// path through a file) could never be removed: it is dropped from the record
// rather than kept for every later start, and the log says so.
TEST_F(Leftovers, ACgroupLineThatCanNeverBeRemovedIsDroppedAndTheLogSaysSo) {
    const pid_t dead = deadPid();
    inPrivateCgroupRoot([&] {
        ASSERT_EQ(::mkdir("/sys/fs/cgroup/qorclient-1", 0755), 0);
        writeFile("/sys/fs/cgroup/plain-file", "");
        const std::string path = dir_.path() + "/leftovers-" + std::to_string(dead);
        writeFile(path, "cgroup /sys/fs/cgroup/" + std::string(300, 'a') +
                            "/qorclient-2\n"
                            "cgroup /sys/fs/cgroup/plain-file/qorclient-3\n"
                            "cgroup /sys/fs/cgroup/qorclient-1\n");
        std::vector<std::string> lines;
        setLogSink([&](LogLevel, std::string_view t) { lines.emplace_back(t); });
        const Swept s = sweep();
        setLogSink({});
        EXPECT_EQ(s.records, 1);
        EXPECT_EQ(s.cgroups, 1);
        EXPECT_FALSE(exists("/sys/fs/cgroup/qorclient-1"));
        EXPECT_FALSE(exists(path)) << readFile(path);
        bool said = false;
        for (const auto& l : lines)
            said = said || (l.find("dropped 2 cgroup line") != std::string::npos &&
                            l.find("File name too long") != std::string::npos);
        EXPECT_TRUE(said) << "the log does not say";
    });
}

// A child that waits until killed, in the cgroup dir (a killed copy's guard
// that has not ended yet).
pid_t processIn(const std::string& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    writeFile(dir + "/cgroup.procs", std::to_string(pid));
    return pid;
}

void endProcess(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A cgroup that still holds a process (the killed copy's resolver guard, on
// its way out) cannot be removed yet: its record stays, and a later start
// removes it once it is empty.
TEST_F(Leftovers, ACgroupStillInUseStaysRecordedForALaterStart) {
    ns::OwnCgroup own;
    ASSERT_EQ(own.error(), "");
    QOR_REQUIRE_PREREQ(!own.dir().empty(), "no cgroup v2 here");
    const pid_t dead = deadPid();
    const std::string cgroup = own.dir() + "/qorclient-" + std::to_string(dead);
    ASSERT_EQ(::mkdir(cgroup.c_str(), 0755), 0);
    const pid_t guard = processIn(cgroup);
    const std::string record = dir_.path() + "/leftovers-" + std::to_string(dead);
    writeFile(record, "cgroup " + cgroup + "\n");

    const Swept first = sweep();
    EXPECT_EQ(first.records, 0);
    EXPECT_EQ(first.cgroups, 0);
    EXPECT_TRUE(exists(cgroup));
    EXPECT_EQ(readFile(record), "cgroup " + cgroup + "\n");

    endProcess(guard);
    const Swept next = sweep();
    EXPECT_EQ(next.records, 1);
    EXPECT_EQ(next.cgroups, 1);
    EXPECT_FALSE(exists(cgroup));
    EXPECT_FALSE(exists(record));
}

// A killed copy that its parent has not reaped (a launcher that never waits
// for its children) is a zombie: kill(pid, 0) still answers for it, but it
// runs no more. Its record is swept, and its empty cgroup that no record
// names is removed.
TEST_F(Leftovers, AKilledCopyNotYetReapedIsNoRunningCopy) {
    ns::OwnCgroup own;
    ASSERT_EQ(own.error(), "");
    QOR_REQUIRE_PREREQ(!own.dir().empty(), "no cgroup v2 here");
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    const std::string name = "qorclient-" + std::to_string(zombie);
    const std::string inner = own.dir() + "/inner";
    const std::string recorded = inner + "/" + name;
    const std::string unrecorded = own.dir() + "/" + name;
    for (const auto& d : {inner, recorded, unrecorded})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    const std::string record = dir_.path() + "/leftovers-" + std::to_string(zombie);
    writeFile(record, "cgroup " + recorded + "\n");

    const Swept s = sweep();
    EXPECT_EQ(s.records, 1);
    EXPECT_FALSE(exists(record));
    EXPECT_FALSE(exists(recorded));
    EXPECT_EQ(removeEmptyCgroups(own.dir(), std::chrono::seconds(0)), 1);
    EXPECT_FALSE(exists(unrecorded));

    EXPECT_EQ(::waitpid(zombie, nullptr, 0), zombie);
    for (const auto& d : {recorded, unrecorded, inner})
        ::rmdir(d.c_str());  // the test's own, should the program have left them
    ::unlink(record.c_str());
}

// Where the record went with the run (a namespace's own /run), the next start
// removes the empty cgroups of copies that are gone under the folder it
// makes its own in. What may be another copy's is left: one that holds a
// process, one of a process that runs (between its mkdir and its move), one
// made a moment ago (a copy of another pid namespace in that window), this
// process's own, and whatever is not a cgroup of the program's.
TEST_F(Leftovers, EmptyCgroupsOfCopiesThatAreGoneAreRemovedUnderTheParent) {
    ns::OwnCgroup own;
    ASSERT_EQ(own.error(), "");
    QOR_REQUIRE_PREREQ(!own.dir().empty(), "no cgroup v2 here");
    const std::string parent = own.dir();
    auto at = [&](const std::string& name) { return parent + "/" + name; };
    const std::string gone = "qorclient-" + std::to_string(deadPid());
    const std::string busy = "qorclient-" + std::to_string(deadPid());
    const pid_t running = processIn(parent);  // runs, outside the cgroup named after it
    const std::string window = "qorclient-" + std::to_string(running);
    const std::string mine = "qorclient-" + std::to_string(::getpid());
    const std::string other = "qorclient-x" + std::to_string(deadPid());
    for (const auto& n : {gone, busy, window, mine, other})
        ASSERT_EQ(::mkdir(at(n).c_str(), 0755), 0) << n;
    const pid_t guard = processIn(at(busy));
    recordCgroup(at(mine));
    // Not a cgroup at all.
    const std::string plain = dir_.path() + "/" + gone;
    ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);

    // All of them were made a moment ago.
    EXPECT_EQ(removeEmptyCgroups(parent), 0);
    EXPECT_TRUE(exists(at(gone)));

    std::vector<std::string> lines;
    setLogSink([&](LogLevel, std::string_view t) { lines.emplace_back(t); });
    EXPECT_EQ(removeEmptyCgroups(parent, std::chrono::seconds(0)), 1);
    EXPECT_EQ(removeEmptyCgroups(dir_.path(), std::chrono::seconds(0)), 0);
    setLogSink({});
    EXPECT_FALSE(exists(at(gone)));
    for (const auto& n : {busy, window, mine, other})
        EXPECT_TRUE(exists(at(n))) << n;
    EXPECT_TRUE(exists(plain));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(at(gone)), std::string::npos) << lines[0];

    forgetCgroup(at(mine));
    endProcess(guard);
    endProcess(running);
    for (const auto& n : {busy, window, mine, other})
        ::rmdir(at(n).c_str());  // the test's own
}

}  // namespace
}  // namespace qor::platform::leftovers
