// The resolver file seen from private namespaces: a client in a network
// namespace of its own whose mount namespace still shares the host's file
// (as "ip netns exec" leaves it) must not rewrite that file; one whose file
// is its own (bind-mounted privately) may. And the file failing closed: the
// table that stops lookups outside the tunnel while the tunnel's file is in,
// whoever of the program and its guard is left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/log/logsink.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/resolvconf/resolvguard.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"

namespace rc = qor::platform::resolvconf;
namespace df = qor::platform::dnsfilter;
namespace ns = qor::testing::netns;
using qor::testing::support::readFile;
using qor::testing::support::TempDir;
using qor::testing::support::writeFile;

namespace {

const char* const kOriginal = "nameserver 192.0.2.53\n";

// Runs fn in a forked child and returns its exit status (-1: it did not end
// normally). fn's result is the status.
int inChild(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(20)).count() / 1000));
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ResolvFileNamespaces, TheHostsFileIsLeftAloneAPrivateOneIsWritten) {
    QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces)");
    // This process stands for the host: its mount and network namespaces are
    // what the client's are compared with.
    const std::string why = ns::enterPrivateNetns();
    QOR_REQUIRE_PREREQ(why.empty(), why);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string live = dir.path() + "/resolv.conf";
    const std::string saved = dir.path() + "/state/resolv.conf.saved";
    writeFile(live, kOriginal);
    const std::string self = "/proc/" + std::to_string(getpid());
    rc::setHostView(self + "/root", self + "/ns/net");

    struct Row {
        const char* name;
        bool privateFile;  // the client bind-mounts a file of its own over it
        bool written;
    };
    const Row rows[] = {{"shared file", false, false}, {"private file", true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string own = dir.path() + "/own-" + std::to_string(r.privateFile);
        writeFile(own, kOriginal);
        const int status = inChild([&] {
            // The client: new network and mount namespaces; the mounts are
            // copies, so the file is the very same.
            if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 10;
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
            if (r.privateFile && mount(own.c_str(), live.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
            rc::ResolvConfFile f(live, saved);
            const bool applied = f.apply({"qortap0", {inet_addr("8.8.8.8")}, ""});
            const bool seenTunnel = readFile(live) != kOriginal;
            if (applied != r.written || seenTunnel != r.written) return 20 + applied * 2 + seenTunnel;
            if (applied && !f.revert("qortap0")) return 30;
            return readFile(live) == kOriginal ? 0 : 31;
        });
        EXPECT_EQ(status, 0);
        // The host's file never changed; a private one was given back.
        EXPECT_EQ(readFile(live), kOriginal);
        EXPECT_EQ(readFile(own), kOriginal);
    }
    rc::setHostView(ns::hostRootPath(), ns::hostNetnsPath());
}

// A network namespace of the test's own with a link to a documentation
// network and a default route through it, and a resolver file and state
// folder of its own, with the file failing closed as the tunnel object has
// it. Exemption by mark: the test's plain sockets stand for any other
// process.
class FailClosed : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces, nftables)");
        const std::string why = ns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
        for (const std::vector<std::string>& cmd :
             {std::vector<std::string>{"ip", "link", "add", "qfc0", "type", "veth", "peer", "name", "qfc1"},
              {"ip", "addr", "add", "192.0.2.2/24", "dev", "qfc0"},
              {"ip", "link", "set", "qfc1", "up"},
              {"ip", "link", "set", "qfc0", "up"},
              {"ip", "route", "add", "default", "via", "192.0.2.1"}}) {
            const auto run = qor::testing::support::runProgram(cmd);
            ASSERT_EQ(run.exitCode, 0) << run.err;
        }
        // /etc is a folder of the test's own, on its disk, in its own mounts.
        ASSERT_FALSE(dir.path().empty());
        const std::string etc = dir.path() + "/etc";
        ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
        ASSERT_EQ(mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        etcMounted = true;
        live = "/etc/resolv.conf";
        state = dir.path() + "/state";
        saved = state + "/resolv.conf.saved";
        writeFile(live, kOriginal);
        rc::setFailClosed(true);
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);  // the guards of killed programs end here
    }
    void TearDown() override {
        rc::setFailClosed(false);
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        if (etcMounted) umount2("/etc", MNT_DETACH);
    }

    // errno of one datagram to addr:port from a socket that is not the
    // program's; 0 when it left for the link.
    static int sendFrom(const char* addr, uint16_t port, bool own = false) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (own) df::markOwnSocket(s);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(addr);
        const int err = sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
        close(s);
        return err;
    }
    static bool tableStands() { return ns::nftTables().find("qor_dnsclosed_") != std::string::npos; }
    // The records of fail-closed tables in the state folder.
    int records() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(state))
            n += e.path().filename().string().rfind("dns-closed-", 0) == 0;
        return n;
    }

    static constexpr const char* kTunnelServer = "203.0.113.53";
    static constexpr const char* kMachineServer = "192.0.2.53";
    TempDir dir;
    bool etcMounted = false;
    std::string live, state, saved;
    const rc::InterfaceDns dns{"qortap0", {inet_addr(kTunnelServer)}, ""};
};

// Connected: lookups outside the tunnel are refused, to the machine's
// server and to the tunnel's alike, while other traffic and the program's
// own lookups leave; a disconnect takes the table and its record out.
TEST_F(FailClosed, StandsWhileConnectedAndTheDisconnectTakesItOut) {
    EXPECT_EQ(sendFrom(kMachineServer, 53), 0);
    {
        rc::ResolvConfFile f(live, saved);
        ASSERT_TRUE(f.apply(dns));
        EXPECT_TRUE(tableStands()) << ns::nftTables();
        EXPECT_EQ(records(), 1);
        struct Row {
            const char* addr;
            uint16_t port;
            bool own;
            int err;
        };
        const Row rows[] = {{kMachineServer, 53, false, EPERM},
                            {kTunnelServer, 53, false, EPERM},
                            {kTunnelServer, 853, false, EPERM},  // anything to the tunnel's server
                            {"192.0.2.99", 9, false, 0},
                            {kMachineServer, 53, true, 0}};
        for (const Row& r : rows)
            EXPECT_EQ(sendFrom(r.addr, r.port, r.own), r.err) << r.addr << ":" << r.port << " own " << r.own;
        EXPECT_TRUE(f.revert("qortap0"));
    }
    EXPECT_EQ(readFile(live), kOriginal);
    EXPECT_FALSE(tableStands()) << ns::nftTables();
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(sendFrom(kMachineServer, 53), 0);
}

// A forked copy of the program puts the tunnel's file in, then ends:
//  - killed together with its guard (the guard first, while the program is
//    stopped and so cannot start another): the table stands and no lookup
//    leaves until the next start has the original back and takes it out;
//  - the same after a firewall reload (`nft flush ruleset`) while
//    connected: the table is back before the kill;
//  - killed alone: its guard gives the original back and takes it out.
TEST_F(FailClosed, WhateverIsKilledNoLookupLeavesUntilTheOriginalIsBack) {
    struct Row {
        const char* what;
        bool guardToo;
        bool reload;
    };
    const Row rows[] = {{"program and guard killed", true, false},
                        {"a firewall reload, then program and guard killed", true, true},
                        {"program killed", false, false}};
    for (const auto& [what, guardToo, reload] : rows) {
        SCOPED_TRACE(what);
        int up[2];
        ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
        const pid_t program = fork();
        if (program == 0) {
            alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(30)).count() /
                                        1000));
            rc::ResolvConfFile f(live, saved);
            const int guard = f.apply(dns) ? f.guardPid() : -1;
            if (write(up[1], &guard, sizeof guard) != sizeof guard) _exit(2);
            for (int i = 0; i < 300; ++i)
                pause();
            _exit(0);
        }
        close(up[1]);
        int guard = -1;
        pollfd p{up[0], POLLIN, 0};
        ASSERT_EQ(
            poll(&p, 1, static_cast<int>(qor::testing::support::scaled(std::chrono::seconds(10)).count())),
            1);
        ASSERT_EQ(read(up[0], &guard, sizeof guard), static_cast<ssize_t>(sizeof guard));
        close(up[0]);
        ASSERT_GT(guard, 0);
        ASSERT_TRUE(tableStands());
        if (reload) {
            ASSERT_EQ(qor::testing::support::runProgram({"nft", "flush", "ruleset"}).exitCode, 0);
            EXPECT_TRUE(qor::testing::support::eventually(tableStands, std::chrono::seconds(10)))
                << "the reload took the table for good";
            EXPECT_EQ(sendFrom(kMachineServer, 53), EPERM);
        }
        if (guardToo) {
            ASSERT_EQ(kill(program, SIGSTOP), 0);
            ASSERT_TRUE(qor::testing::support::eventually(
                [&] { return qor::testing::support::everyThreadStopped(program); }));
            ASSERT_EQ(kill(guard, SIGKILL), 0);
        }
        ASSERT_EQ(kill(program, SIGKILL), 0);
        ASSERT_EQ(waitpid(program, nullptr, 0), program);
        // The guard's exit may be held up for seconds on a crowded machine;
        // the bound only catches a hang.
        EXPECT_TRUE(qor::testing::support::eventually(
            [&] { return waitpid(guard, nullptr, WNOHANG) == guard; }, std::chrono::seconds(60)));
        if (guardToo) {
            EXPECT_NE(readFile(live), kOriginal);
            EXPECT_TRUE(tableStands()) << "nothing keeps lookups from leaving";
            EXPECT_EQ(sendFrom(kTunnelServer, 53), EPERM);
            EXPECT_EQ(sendFrom(kMachineServer, 53), EPERM);
            EXPECT_EQ(records(), 1);
            rc::ResolvConfFile(live, saved).recover();  // the next start
        }
        EXPECT_EQ(readFile(live), kOriginal);
        EXPECT_FALSE(tableStands()) << ns::nftTables();
        EXPECT_EQ(records(), 0);
        EXPECT_EQ(sendFrom(kMachineServer, 53), 0);
    }
}

// A guard whose new start fails (a variable no exec passes on) is no guard:
// the connect fails with the original in place, and no table or record is
// left for anyone to take out.
TEST_F(FailClosed, AGuardThatCannotBeStartedLeavesNoTable) {
    const int status = inChild([&] {
        setenv("QOR_TEST_OVERSIZED", std::string(256 * 1024, 'x').c_str(), 1);
        rc::ResolvConfFile f(live, saved);
        return f.apply(dns) ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "the connect went on";
    EXPECT_EQ(readFile(live), kOriginal);
    EXPECT_FALSE(tableStands()) << ns::nftTables();
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(sendFrom(kMachineServer, 53), 0);
}

// A power loss while connected, emulated: the program and its guard are
// killed with the tunnel's file in, then what a boot clears goes (/run, the
// fail-closed table) while /etc and the state folder stay. No lookup may
// leave in the clear: the resolver file leads nowhere, and the C library
// asks no server but this machine's own. The next start gives the original
// back and takes out what is left.
TEST_F(FailClosed, AfterAPowerLossWhileConnectedNoLookupLeavesInTheClear) {
    int up[2];
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    const pid_t program = fork();
    if (program == 0) {
        alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(30)).count() / 1000));
        rc::ResolvConfFile f(live, saved);
        const int guard = f.apply(dns) ? f.guardPid() : -1;
        if (write(up[1], &guard, sizeof guard) != sizeof guard) _exit(2);
        for (int i = 0; i < 300; ++i)
            pause();
        _exit(0);
    }
    close(up[1]);
    int guard = -1;
    pollfd p{up[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(qor::testing::support::scaled(std::chrono::seconds(10)).count())),
              1);
    ASSERT_EQ(read(up[0], &guard, sizeof guard), static_cast<ssize_t>(sizeof guard));
    close(up[0]);
    ASSERT_GT(guard, 0);
    ASSERT_EQ(kill(program, SIGSTOP), 0);
    ASSERT_TRUE(qor::testing::support::eventually(
        [&] { return qor::testing::support::everyThreadStopped(program); }));
    ASSERT_EQ(kill(guard, SIGKILL), 0);
    ASSERT_EQ(kill(program, SIGKILL), 0);
    ASSERT_EQ(waitpid(program, nullptr, 0), program);
    EXPECT_TRUE(qor::testing::support::eventually([&] { return waitpid(guard, nullptr, WNOHANG) == guard; },
                                                  std::chrono::seconds(60)));  // only a hang bound
    ASSERT_EQ(records(), 1);

    // The boot: an empty /run over the old one, and no table.
    std::string table;
    for (const auto& e : std::filesystem::directory_iterator(state))
        if (e.path().filename().string().rfind("dns-closed-", 0) == 0) {
            const std::string text = readFile(e.path().string());
            table = text.substr(6, text.find('\n') - 6);
        }
    ASSERT_EQ(qor::testing::support::runProgram({"nft", "delete", "table", "inet", table}).exitCode, 0)
        << table;
    ASSERT_EQ(mount("qor-test-boot", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
        << strerror(errno);
    ASSERT_FALSE(tableStands());

    // The resolver file leads nowhere, and the C library's resolver names
    // no server outside this machine.
    errno = 0;
    const int fd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(errno, ENOENT) << readFile(live);
    if (fd >= 0) close(fd);
    struct __res_state res {};
    ASSERT_EQ(res_ninit(&res), 0);
    for (int i = 0; i < res.nscount; ++i) {
        const uint32_t server = ntohl(res.nsaddr_list[i].sin_addr.s_addr);
        EXPECT_TRUE(server == INADDR_ANY || server >> 24 == 127)
            << "lookups go to " << inet_ntoa(res.nsaddr_list[i].sin_addr);
    }
    res_nclose(&res);

    // The next start.
    rc::ResolvConfFile(live, saved).recover();
    EXPECT_EQ(readFile(live), kOriginal);
    struct stat st {};
    EXPECT_NE(lstat(saved.c_str(), &st), 0);
    EXPECT_EQ(records(), 0);
    EXPECT_FALSE(tableStands());
    EXPECT_EQ(sendFrom(kMachineServer, 53), 0);
    EXPECT_EQ(umount2("/run", MNT_DETACH), 0);
}

// Another copy that is alive keeps its table and record through this
// copy's start and through a connect and disconnect of this copy's; once it
// is gone, the next start takes them out.
TEST_F(FailClosed, AStartOrADisconnectLeavesALiveCopysTable) {
    const pid_t alive = fork();
    if (alive == 0) {
        alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(30)).count() / 1000));
        for (int i = 0; i < 300; ++i)
            pause();
        _exit(0);
    }
    ASSERT_GT(alive, 0);
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    std::string boot = readFile("/proc/sys/kernel/random/boot_id");
    if (!boot.empty() && boot.back() == '\n') boot.pop_back();
    struct stat self {};
    ASSERT_EQ(stat("/proc/self/ns/net", &self), 0);
    const std::string record = state + "/dns-closed-" + std::to_string(alive);
    const std::string table = df::closedDnsTableName(alive, 0x5eed0001u);
    writeFile(record, "table " + table + "\nboot " + boot + "\nnetns " + std::to_string(self.st_dev) + ":" +
                          std::to_string(self.st_ino) + "\n");
    const auto made = qor::testing::support::runProgram({"nft", "add", "table", "inet", table});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto stands = [&] { return ns::nftTables().find(table) != std::string::npos; };
    for (const bool start : {true, false}) {
        SCOPED_TRACE(start ? "a start" : "a disconnect");
        if (start) {
            rc::ResolvConfFile(live, saved).recover();
        } else {
            rc::ResolvConfFile f(live, saved);
            ASSERT_TRUE(f.apply(dns));
            EXPECT_TRUE(f.revert("qortap0"));
            EXPECT_EQ(readFile(live), kOriginal);
        }
        EXPECT_TRUE(stands()) << ns::nftTables();
        struct stat st {};
        EXPECT_EQ(stat(record.c_str(), &st), 0);
    }
    ASSERT_EQ(kill(alive, SIGKILL), 0);
    ASSERT_EQ(waitpid(alive, nullptr, 0), alive);
    rc::ResolvConfFile(live, saved).recover();
    EXPECT_FALSE(stands()) << ns::nftTables();
    EXPECT_EQ(records(), 0);
}

// The table stands before the tunnel's file goes in, and until the
// original is back. Every open the program makes in its folders (a tmpfs of
// the test's) is held while the test looks: whenever the resolver file is
// the link to the tunnel's file, the table must stand.
TEST_F(FailClosed, TheTableStandsWheneverTheTunnelsFileIsIn) {
    const std::string fs = dir.path() + "/fs";
    ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
    ASSERT_EQ(mount("qor-test-order", fs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
        << strerror(errno);
    const std::string etc = fs + "/etc", resolv = etc + "/resolv.conf";
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    writeFile(resolv, kOriginal);
    const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    QOR_REQUIRE_PREREQ(fan >= 0, std::string("no fanotify permission events: ") + strerror(errno));
    ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, fs.c_str()), 0)
        << strerror(errno);
    int said[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    const pid_t program = fork();
    if (program == 0) {
        alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(20)).count() / 1000));
        close(said[0]);
        rc::ResolvConfFile f(resolv, fs + "/state/resolv.conf.saved", {}, fs + "/run/resolv.conf");
        const char applied = f.apply(dns) ? 'a' : 'n';
        const char reverted = f.revert("qortap0") ? 'r' : 'n';
        const char text[2] = {applied, reverted};
        _exit(write(said[1], text, 2) == 2 ? 0 : 2);
    }
    close(said[1]);
    // Until the program ended: each open is judged, then let through.
    int opens = 0, whileIn = 0;
    std::vector<std::string> without;
    std::string heard;
    const auto until =
        std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(20));
    for (bool ended = false; !ended && std::chrono::steady_clock::now() < until;) {
        pollfd p[2] = {{fan, POLLIN, 0}, {said[0], POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        if (p[0].revents) {
            alignas(fanotify_event_metadata) char buf[4096];
            ssize_t n = read(fan, buf, sizeof buf);
            for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); n > 0 && FAN_EVENT_OK(m, n);
                 m = FAN_EVENT_NEXT(m, n)) {
                if (m->fd < 0) continue;
                ++opens;
                struct stat st {};
                if (lstat(resolv.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                    ++whileIn;
                    if (!tableStands()) {
                        char path[256] = {};
                        if (readlink(("/proc/self/fd/" + std::to_string(m->fd)).c_str(), path,
                                     sizeof path - 1) < 0)
                            path[0] = 0;
                        without.push_back(path);
                    }
                }
                const fanotify_response allow{m->fd, FAN_ALLOW};
                EXPECT_EQ(write(fan, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
                close(m->fd);
            }
        }
        if (p[1].revents) {
            char c[2];
            const ssize_t got = read(said[0], c, sizeof c);
            if (got > 0) heard.append(c, static_cast<size_t>(got));
            ended = got <= 0;
        }
    }
    close(fan);  // whatever still waits is let through
    close(said[0]);
    int status = -1;
    EXPECT_EQ(waitpid(program, &status, 0), program);
    EXPECT_EQ(heard, "ar");
    EXPECT_GT(whileIn, 0) << opens << " opens, none while the tunnel's file was in";
    EXPECT_TRUE(without.empty()) << "the tunnel's file was in without the table at the open of "
                                 << without[0];
    EXPECT_FALSE(tableStands());
    EXPECT_EQ(umount2(fs.c_str(), MNT_DETACH), 0);
}

// Records the next start finds: a dead copy's of this boot and namespace is
// taken out with its table, and so is one of a copy that was killed but not
// reaped yet (a zombie: kill(pid, 0) still answers for it); one of an
// earlier boot is dropped (its table went with the boot); one of another
// network namespace is left, and so is any table of that name here, which
// is not this copy's to judge.
TEST_F(FailClosed, TheNextStartTakesOutOnlyWhatADeadCopyOfThisBootAndNamespaceLeft) {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    std::string boot = readFile("/proc/sys/kernel/random/boot_id");
    if (!boot.empty() && boot.back() == '\n') boot.pop_back();
    struct stat self {};
    ASSERT_EQ(stat("/proc/self/ns/net", &self), 0);
    const std::string netns = std::to_string(self.st_dev) + ":" + std::to_string(self.st_ino);
    struct Row {
        const char* table;
        pid_t pid;
        std::string boot, netns;
        bool tableGoes, recordGoes;
    };
    const Row rows[] = {{"qor_dnsclosed_7_0000000a", dead, boot, netns, true, true},
                        {"qor_dnsclosed_7_0000000b", dead, "an-earlier-boot", netns, false, true},
                        {"qor_dnsclosed_7_0000000c", dead, boot, "0:1", false, false},
                        {"qor_dnsclosed_7_0000000d", zombie, boot, netns, true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.table);
        const std::string record = state + "/dns-closed-" + std::to_string(r.pid);
        writeFile(record, std::string("table ") + r.table + "\nboot " + r.boot + "\nnetns " + r.netns + "\n");
        const auto made = qor::testing::support::runProgram({"nft", "add", "table", "inet", r.table});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        rc::ResolvConfFile(live, saved).recover();
        EXPECT_EQ(ns::nftTables().find(r.table) == std::string::npos, r.tableGoes) << ns::nftTables();
        struct stat st {};
        EXPECT_EQ(stat(record.c_str(), &st) != 0, r.recordGoes);
        unlink(record.c_str());
        qor::testing::support::runProgram({"nft", "delete", "table", "inet", r.table});
    }
    EXPECT_EQ(waitpid(zombie, nullptr, 0), zombie);
}

// The state folder is trusted as the lock folder is: a folder of root's
// that no other account may write, and in it only records that are regular
// files of root's, writable by root alone, of the size a record has. And a
// record takes out only a table of the program's own names. Each row's
// record names a table that stands; only the last is obeyed. The log says
// what was refused, and a fifo never holds the start.
TEST_F(FailClosed, TheNextStartObeysOnlyRecordsNoOtherAccountCouldWrite) {
    constexpr uid_t kOther = 1000;
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    std::string boot = readFile("/proc/sys/kernel/random/boot_id");
    if (!boot.empty() && boot.back() == '\n') boot.pop_back();
    struct stat self {};
    ASSERT_EQ(stat("/proc/self/ns/net", &self), 0);
    const std::string netns = std::to_string(self.st_dev) + ":" + std::to_string(self.st_ino);
    enum Kind { File, Fifo, Huge };
    struct Row {
        const char* what;
        uid_t folderOwner;
        mode_t folderMode;
        Kind kind;
        uid_t recordOwner;
        mode_t recordMode;
        const char* table;
        bool obeyed;
        bool recordGoes;
        const char* said;
    };
    const char* const ours = "qor_dnsclosed_7_0000abcd";
    // A record of root's that names no table of the program's is dropped:
    // none it wrote. What another account could have written stays.
    const Row rows[] = {
        {"another account's folder, an administrator's table", kOther, 0755, File, kOther, 0644, "nw8_fw",
         false, false, "refused"},
        {"an administrator's table", 0, 0700, File, 0, 0600, "nw8_fw", false, true,
         "no fail-closed table of the program's"},
        {"a folder others may write", 0, 0777, File, 0, 0600, ours, false, false, "refused"},
        {"a record of another account's", 0, 0700, File, kOther, 0644, ours, false, false, "refused"},
        {"a record others may write", 0, 0700, File, 0, 0666, ours, false, false, "refused"},
        {"a fifo", 0, 0700, Fifo, 0, 0600, ours, false, false, "refused"},
        {"a record of half a gigabyte", 0, 0700, Huge, 0, 0600, ours, false, false, "refused"},
        {"root's folder and record", 0, 0700, File, 0, 0600, ours, true, true, ""},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string folder = dir.path() + "/state-" + std::to_string(++n);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string record = folder + "/dns-closed-" + std::to_string(dead);
        const std::string text =
            std::string("table ") + r.table + "\nboot " + boot + "\nnetns " + netns + "\n";
        if (r.kind == Fifo) {
            ASSERT_EQ(mkfifo(record.c_str(), r.recordMode), 0);
        } else {
            writeFile(record, text);
            // A line of half a gigabyte after it (a hole: no disk).
            if (r.kind == Huge) {
                ASSERT_EQ(truncate(record.c_str(), off_t{512} << 20), 0);
            }
            ASSERT_EQ(chown(record.c_str(), r.recordOwner, r.recordOwner), 0);
            ASSERT_EQ(chmod(record.c_str(), r.recordMode), 0);
        }
        ASSERT_EQ(chown(folder.c_str(), r.folderOwner, r.folderOwner), 0);
        ASSERT_EQ(chmod(folder.c_str(), r.folderMode), 0);
        const auto made = qor::testing::support::runProgram({"nft", "add", "table", "inet", r.table});
        ASSERT_EQ(made.exitCode, 0) << made.err;

        // The next start, in a child: a start held in an open() ends there.
        const int status = inChild([&] {
            bool said = false;
            qor::platform::setLogSink([&](qor::platform::LogLevel, std::string_view t) {
                said = said || t.find(r.said) != std::string_view::npos;
            });
            rc::ResolvConfFile(live, folder + "/resolv.conf.saved").recover();
            qor::platform::setLogSink({});
            return said || r.obeyed ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << (status == 3 ? "the log does not say" : "the start did not end");
        EXPECT_EQ(ns::nftTables().find(std::string("table inet ") + r.table + "\n") == std::string::npos,
                  r.obeyed)
            << ns::nftTables();
        struct stat st {};
        EXPECT_EQ(lstat(record.c_str(), &st) != 0, r.recordGoes);
        qor::testing::support::runProgram({"nft", "delete", "table", "inet", r.table});
    }
}

// The saved original is given back only from a folder of root's that no
// other account may write, and only as a link of root's or a regular file
// of root's, writable by root alone: a link another account renamed over it
// once pointed root's resolver at that account's file at the next start.
TEST_F(FailClosed, TheOriginalComesBackOnlyFromAFolderAndFileNoOtherAccountCouldWrite) {
    constexpr uid_t kOther = 1000;
    const std::string theirs = dir.path() + "/theirs.conf";
    writeFile(theirs, "nameserver 198.51.100.66\n");
    enum Kind { File, Link, Fifo };
    struct Row {
        const char* what;
        uid_t folderOwner;
        mode_t folderMode;
        Kind kind;
        uid_t savedOwner;
        mode_t savedMode;
        bool restored;
    };
    const Row rows[] = {
        {"a link in another account's folder", kOther, 0755, Link, kOther, 0, false},
        {"a link of another account's", 0, 0700, Link, kOther, 0, false},
        {"a file in a folder others may write", 0, 0777, File, 0, 0644, false},
        {"a file of another account's", 0, 0700, File, kOther, 0644, false},
        {"a file others may write", 0, 0700, File, 0, 0666, false},
        {"a fifo", 0, 0700, Fifo, 0, 0600, false},
        {"root's file", 0, 0700, File, 0, 0644, true},
        {"root's link", 0, 0700, Link, 0, 0, true},
    };
    const std::string tunnels =
        rc::ResolvConfFile::fileText(dns, "a-run", live, dir.path() + "/resolv.conf.saved");
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string folder = dir.path() + "/saved-" + std::to_string(++n);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string savedCopy = folder + "/resolv.conf.saved";
        if (r.kind == Link) {
            ASSERT_EQ(symlink(theirs.c_str(), savedCopy.c_str()), 0);
            ASSERT_EQ(lchown(savedCopy.c_str(), r.savedOwner, r.savedOwner), 0);
        } else if (r.kind == Fifo) {
            ASSERT_EQ(mkfifo(savedCopy.c_str(), r.savedMode), 0);
        } else {
            writeFile(savedCopy, kOriginal);
            ASSERT_EQ(chown(savedCopy.c_str(), r.savedOwner, r.savedOwner), 0);
            ASSERT_EQ(chmod(savedCopy.c_str(), r.savedMode), 0);
        }
        ASSERT_EQ(chown(folder.c_str(), r.folderOwner, r.folderOwner), 0);
        ASSERT_EQ(chmod(folder.c_str(), r.folderMode), 0);
        // Killed while connected: the tunnel's file is in.
        unlink(live.c_str());
        writeFile(live, tunnels);

        const int status = inChild([&] {
            bool said = false;
            qor::platform::setLogSink([&](qor::platform::LogLevel, std::string_view t) {
                said = said || t.find("refused") != std::string_view::npos;
            });
            rc::ResolvConfFile(live, savedCopy).recover();
            qor::platform::setLogSink({});
            return said || r.restored ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << (status == 3 ? "the log does not say" : "the start did not end");
        struct stat st {};
        ASSERT_EQ(lstat(live.c_str(), &st), 0);
        if (!r.restored) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(readFile(live), tunnels);
        } else if (r.kind == Link) {
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(std::filesystem::read_symlink(live).string(), theirs);
        } else {
            EXPECT_EQ(readFile(live), kOriginal);
        }
    }
}

}  // namespace
