// The nftables backend for real, inside a private network namespace.
#include "platform/dnsfilter/dnsfilter.h"

#include "platform/leftovers/leftovers.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

using namespace qor::platform::dnsfilter;

namespace {

using qor::testing::netns::nftTables;

// Who sends a query in sendDns.
enum class Sender {
    Own,          // this program (in mark mode: a socket it marked)
    OwnUnmarked,  // this program, a socket it did not mark
    Other,        // another root process
};

// Sends one UDP datagram to addr:53 from a forked child and returns the errno
// of sendto (0 on success). A child of this process is this program (it
// shares its cgroup); as "another root process" it first goes back to where
// the program came from.
int sendDns(Sender who, const char* addr, const Exemption& ex) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        int err = 0;
        if (who == Sender::Other && ex.kind == Exemption::Kind::Cgroup) {
            int fd = open((ex.parentDir + "/cgroup.procs").c_str(), O_WRONLY);
            if (fd < 0 || write(fd, "0", 1) != 1) err = 9999;
            if (fd >= 0) close(fd);
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (who == Sender::Own && !markOwnSocket(s)) err = 9998;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, addr, &to.sin_addr);
        if (err == 0 && sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) err = errno;
        if (write(pipefd[1], &err, sizeof err) != sizeof err) _exit(2);
        _exit(0);
    }
    close(pipefd[1]);
    int err = -1;
    if (read(pipefd[0], &err, sizeof err) != sizeof err) err = -1;
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    return err;
}

bool cgroup2Mounted() {
    std::ifstream mi("/proc/self/mountinfo"), cg("/proc/self/cgroup");
    std::stringstream a, b;
    a << mi.rdbuf();
    b << cg.rdbuf();
    return locateCgroup2(a.str(), b.str()).has_value();
}

Filter filter(Action a, std::optional<uint8_t> w, std::vector<Condition> extra) {
    Filter f;
    f.action = a;
    f.weight = w;
    f.conditions.push_back({Condition::Field::RemotePort, 53, {}, 0});
    for (auto& c : extra)
        f.conditions.push_back(c);
    return f;
}

}  // namespace

class NftBackend : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(qor::testing::netns::haveRoot(), "needs root");
        const std::string why = qor::testing::netns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(qor::testing::netns::nftUsable(), "nftables not usable here");
        // The program's cgroup (and its children's) is made in one of the test's own.
        cgroup_ = std::make_unique<qor::testing::netns::OwnCgroup>();
        ASSERT_EQ(cgroup_->error(), "");
        // qv0 stands for the tunnel adapter, qx0 for the physical one.
        ASSERT_EQ(qor::testing::netns::addVeth("qv0", "qv1", {"10.9.0.1/24"}), "");
        ASSERT_EQ(qor::testing::netns::addVeth("qx0", "qx1", {"10.9.1.1/24"}), "");
    }
    void TearDown() override {
        leaveOwnCgroup();
        setExemptionMode(ExemptionMode::Auto);
        cgroup_.reset();
    }
    std::unique_ptr<qor::testing::netns::OwnCgroup> cgroup_;

    // The three filters that matter here, as the engine adds them.
    void block(NftFilterEngine& engine, EngineHandle& h) {
        ASSERT_EQ(engine.engineOpen(true, &h), kOk);
        std::vector<uint8_t> app;
        ASSERT_EQ(engine.appIdFromFileName(L"/proc/self/exe", &app), kOk);
        uint64_t luid = 0;
        ASSERT_EQ(engine.convertInterfaceIndexToLuid(if_nametoindex("qv0"), &luid), kOk);
        uint64_t id = 0;
        ASSERT_EQ(
            engine.filterAdd(h, filter(Action::Permit, 15, {{Condition::Field::AppId, 0, app, 0}}), &id),
            kOk);
        ASSERT_EQ(engine.filterAdd(h, filter(Action::Block, std::nullopt, {}), &id), kOk);
        ASSERT_EQ(engine.filterAdd(
                      h, filter(Action::Permit, 14, {{Condition::Field::LocalInterface, 0, {}, luid}}), &id),
                  kOk);
    }

    // Who gets through, for the exemption in force.
    void expectOnlyThisProgramAndTheTunnel(const Exemption& ex) {
        struct Row {
            Sender who;
            const char* to;
            int err;
            const char* what;
        };
        const bool cgroup = ex.kind == Exemption::Kind::Cgroup;
        const Row rows[] = {
            {Sender::Other, "10.9.1.2", EPERM, "another root process, outside the tunnel"},
            {Sender::Own, "10.9.1.2", 0, "this program's own DNS"},
            {Sender::OwnUnmarked, "10.9.1.2", cgroup ? 0 : EPERM, "this program, an unmarked socket"},
            {Sender::Other, "10.9.0.2", 0, "another process, through the tunnel"},
            {Sender::Other, "127.0.0.1", 0, "another process, to a local stub resolver"},
        };
        for (const Row& r : rows)
            EXPECT_EQ(sendDns(r.who, r.to, ex), r.err) << r.what;
    }
};

TEST_F(NftBackend, OnlyThisProgramAndTheTunnelPassWithItsOwnCgroupOrMark) {
    NftFilterEngine engine;
    EngineHandle h = 0;
    ASSERT_NO_FATAL_FAILURE(block(engine, h));
    std::string table = engine.tableName(h);
    EXPECT_NE(nftTables().find(table), std::string::npos);
    Exemption ex = ownExemption();
    // Where cgroup v2 is mounted the program is moved into a cgroup of its own.
    if (cgroup2Mounted()) {
        ASSERT_EQ(ex.kind, Exemption::Kind::Cgroup);
        std::ifstream cg("/proc/self/cgroup");
        std::stringstream text;
        text << cg.rdbuf();
        EXPECT_NE(text.str().find("/qorclient-" + std::to_string(getpid())), std::string::npos) << text.str();
    }
    expectOnlyThisProgramAndTheTunnel(ex);
    uint64_t luid = 0;
    EXPECT_EQ(engine.convertInterfaceIndexToLuid(0xFFFFFF, &luid), kNotFound);

    ASSERT_EQ(engine.engineClose(h), kOk);
    EXPECT_EQ(nftTables().find(table), std::string::npos);
    EXPECT_EQ(sendDns(Sender::Other, "10.9.1.2", ex), 0);
    if (ex.kind == Exemption::Kind::Cgroup) {
        // The program went back and its cgroup is gone.
        struct stat st {};
        EXPECT_NE(stat(ex.cgroupDir.c_str(), &st), 0);
    }
}

TEST_F(NftBackend, WithoutACgroupTheMarkedSocketsAreThisProgram) {
    setExemptionMode(ExemptionMode::MarkOnly);
    NftFilterEngine engine;
    EngineHandle h = 0;
    ASSERT_NO_FATAL_FAILURE(block(engine, h));
    Exemption ex = ownExemption();
    ASSERT_EQ(ex.kind, Exemption::Kind::Mark);
    expectOnlyThisProgramAndTheTunnel(ex);
    ASSERT_EQ(engine.engineClose(h), kOk);
}

TEST_F(NftBackend, TableVanishesWhenTheOwnerIsKilled) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        NftFilterEngine engine;
        EngineHandle h = 0;
        char ok = engine.engineOpen(true, &h) == kOk ? 1 : 0;
        if (write(pipefd[1], &ok, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    EXPECT_NE(nftTables().find("qor_dnsguard_" + std::to_string(pid)), std::string::npos);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The kernel drops it asynchronously.
    EXPECT_TRUE(qor::testing::support::eventually(
        [&] { return nftTables().find("qor_dnsguard_" + std::to_string(pid)) == std::string::npos; },
        std::chrono::seconds(5)));
}

// The table stands as long as any process holds the descriptor the engine
// names for its handle: a process handed a copy keeps the filters after the
// owner is killed, and they go when it lets go. The descriptor does not
// pass into programs the owner runs.
TEST_F(NftBackend, TheTableStandsWhileItsKeepAliveDescriptorIsHeld) {
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    // Orphans come to this process while it stands: the holder is reaped here.
    int wasSubreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper, 0, 0, 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const pid_t owner = fork();
    if (owner == 0) {
        close(report[0]);
        close(release[1]);
        NftFilterEngine engine;
        EngineHandle kept = 0, other = 0;
        if (engine.engineOpen(true, &kept) != kOk || engine.engineOpen(true, &other) != kOk) _exit(2);
        const std::vector<int> fds = engine.keepAliveDescriptors(kept);
        if (fds.size() != 1 || !(fcntl(fds[0], F_GETFD) & FD_CLOEXEC)) _exit(3);
        const pid_t holder = fork();
        if (holder == 0) {
            // Holds that one descriptor and nothing else of the owner's.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != fds[0] && fd != release[0]) close(fd);
            char c = 0;
            _exit(read(release[0], &c, 1) == 1 ? 0 : 4);
        }
        const std::string line =
            std::to_string(holder) + " " + engine.tableName(kept) + " " + engine.tableName(other) + "\n";
        if (write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
        pause();
        _exit(0);
    }
    ASSERT_GT(owner, 0);
    close(report[1]);
    close(release[0]);
    char buf[256] = {};
    ASSERT_GT(read(report[0], buf, sizeof buf - 1), 0);
    close(report[0]);
    int holder = 0;
    char keptName[100] = {}, otherName[100] = {};
    ASSERT_EQ(std::sscanf(buf, "%d %99s %99s", &holder, keptName, otherName), 3) << buf;
    EXPECT_NE(nftTables().find(keptName), std::string::npos);
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    // The other table goes with its owner; the held one stands.
    EXPECT_TRUE(qor::testing::support::eventually(
        [&] { return nftTables().find(otherName) == std::string::npos; }, std::chrono::seconds(5)));
    EXPECT_NE(nftTables().find(keptName), std::string::npos);
    ASSERT_EQ(write(release[1], "x", 1), 1);
    close(release[1]);
    int status = -1;
    EXPECT_TRUE(
        qor::testing::support::eventually([&] { return waitpid(holder, &status, WNOHANG) == holder; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(qor::testing::support::eventually(
        [&] { return nftTables().find(keptName) == std::string::npos; }, std::chrono::seconds(5)));
    prctl(PR_SET_CHILD_SUBREAPER, wasSubreaper, 0, 0, 0);
}

// Another copy of the program (in another namespace, its process out of
// sight) left an empty cgroup beside this one's: that copy's own record
// sweeps it, this copy joining its cgroup leaves it alone.
TEST_F(NftBackend, JoiningItsCgroupLeavesOtherCopiesCgroupsAlone) {
    QOR_REQUIRE_PREREQ(cgroup2Mounted() && !cgroup_->dir().empty(), "no cgroup v2 here");
    // A pid no process has now: a child that has ended.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string other = cgroup_->dir() + "/qorclient-" + std::to_string(gone);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    const Exemption ex = ownExemption();
    ASSERT_EQ(ex.kind, Exemption::Kind::Cgroup);
    EXPECT_EQ(ex.parentDir, cgroup_->dir());
    struct stat st {};
    EXPECT_EQ(stat(other.c_str(), &st), 0) << "another copy's cgroup was removed";
    leaveOwnCgroup();
    rmdir(other.c_str());  // the test's own
}

// A kill right after the cgroup is made, before anything else of the
// process runs, still leaves a record by which the next start removes it.
// The child is stopped by its tracer at the end of the system call that made
// its cgroup, and killed there.
TEST_F(NftBackend, AKillRightAfterTheCgroupIsMadeLeavesItRecordedForTheNextStart) {
    QOR_REQUIRE_PREREQ(cgroup2Mounted() && !cgroup_->dir().empty(), "no cgroup v2 here");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
        raise(SIGSTOP);
        ownExemption();
        _exit(0);
    }
    const std::string made = cgroup_->dir() + "/qorclient-" + std::to_string(child);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    bool killed = false;
    struct stat st {};
    // Bounded: the child makes a few hundred system calls up to there.
    for (int stops = 0; stops < 200000 && !killed; ++stops) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, child, nullptr, nullptr), 0);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the child ended first: " << status;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        __ptrace_syscall_info info{};
        ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info), 0);
        if (info.op == PTRACE_SYSCALL_INFO_EXIT && stat(made.c_str(), &st) == 0) {
            kill(child, SIGKILL);
            killed = true;
        }
    }
    ASSERT_TRUE(killed);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(stat(made.c_str(), &st), 0);

    qor::platform::leftovers::sweep();
    EXPECT_NE(stat(made.c_str(), &st), 0) << made << " was left";
}

namespace {

// Sends one UDP datagram to addr:port (IPv4 or IPv6; a link-local IPv6
// address through qx0) from a forked child, as sendDns does; with
// fromPort, from that port on qx0 alone (a DHCP client's way). The errno of
// sendto, 0 on success.
int sendUdp(Sender who, const char* addr, uint16_t port, const Exemption& ex, uint16_t fromPort = 0) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        int err = 0;
        if (who == Sender::Other && ex.kind == Exemption::Kind::Cgroup) {
            int fd = open((ex.parentDir + "/cgroup.procs").c_str(), O_WRONLY);
            if (fd < 0 || write(fd, "0", 1) != 1) err = 9999;
            if (fd >= 0) close(fd);
        }
        const bool v6 = std::strchr(addr, ':') != nullptr;
        int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (who == Sender::Own && !markOwnSocket(s)) err = 9998;
        sockaddr_storage to{};
        socklen_t len = 0;
        if (v6) {
            auto* t = reinterpret_cast<sockaddr_in6*>(&to);
            t->sin6_family = AF_INET6;
            t->sin6_port = htons(port);
            inet_pton(AF_INET6, addr, &t->sin6_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&t->sin6_addr)) t->sin6_scope_id = if_nametoindex("qx0");
            len = sizeof *t;
        } else {
            auto* t = reinterpret_cast<sockaddr_in*>(&to);
            t->sin_family = AF_INET;
            t->sin_port = htons(port);
            inet_pton(AF_INET, addr, &t->sin_addr);
            len = sizeof *t;
        }
        if (fromPort != 0) {
            const int on = 1;
            setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "qx0", 4);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(fromPort);
            if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) err = 9997;
        }
        if (err == 0 && sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), len) < 0) err = errno;
        if (write(pipefd[1], &err, sizeof err) != sizeof err) _exit(2);
        _exit(0);
    }
    close(pipefd[1]);
    int err = -1;
    if (read(pipefd[0], &err, sizeof err) != sizeof err) err = -1;
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    return err;
}

}  // namespace

// A TUN device of the test's namespace, standing for the tunnel's: it goes
// when the object does.
class TunDevice {
public:
    explicit TunDevice(const char* name, const char* address) {
        fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = std::string("/dev/net/tun: ") + std::strerror(errno);
            return;
        }
        ifreq req{};
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
        if (ioctl(fd_, TUNSETIFF, &req) != 0) {
            error_ = std::string("TUNSETIFF: ") + std::strerror(errno);
            return;
        }
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{"ip", "addr", "add", address, "dev", name},
              std::vector<std::string>{"ip", "link", "set", name, "up"}})
            if (qor::testing::support::runProgram(argv).exitCode != 0) error_ = "ip " + argv[1] + " failed";
    }
    ~TunDevice() {
        if (fd_ >= 0) close(fd_);
    }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

void runAll(std::initializer_list<const char*> commands) {
    for (const char* cmd : commands) {
        std::vector<std::string> argv;
        std::istringstream words(cmd);
        for (std::string w; words >> w;)
            argv.push_back(w);
        ASSERT_EQ(qor::testing::support::runProgram(argv).exitCode, 0) << cmd;
    }
}

// The leak guard in force: who may send what where. qt0 is the tunnel (a
// TUN device), qx0 a private link (10.9.1.0/24, a router at 10.9.1.2 for the
// rest, IPv6 on it too), qp0 a link handed a public network
// (198.51.100.0/24), 192.0.2.1 the access server. The caller's lists claim
// more than the machine's private links (the public network, half the
// world, every server): the guard takes none of it.
TEST_F(NftBackend, TheLeakGuardLetsOnlyTheTunnelTheProgramPrivateLinksAndDhcpOut) {
    QOR_REQUIRE_PREREQ(qor::testing::netns::haveTun(), "no TUN device here");
    TunDevice tun("qt0", "10.9.2.1/24");
    ASSERT_EQ(tun.error(), "");
    ASSERT_EQ(qor::testing::netns::addVeth("qp0", "qp1", {"198.51.100.1/24"}), "");
    runAll({"ip route add 192.0.2.0/24 via 10.9.1.2", "ip route add 203.0.113.0/24 via 10.9.1.2",
            "ip route add 10.77.0.0/16 via 10.9.1.2", "ip -6 addr add 2001:db8:9::1/64 dev qx0 nodad",
            "ip -6 addr add fe80::1/64 dev qx0 nodad"});
    NftFilterEngine engine;
    LeakGuard spec;
    spec.interfaceName = "qt0";
    ASSERT_EQ(engine.leakGuardPut(spec), kOk);
    const std::string table = "qor_leakguard_" + std::to_string(getpid());
    EXPECT_NE(nftTables().find(table), std::string::npos);
    const Exemption ex = ownExemption();

    struct Row {
        Sender who;
        const char* to;
        uint16_t port;
        uint16_t fromPort;  // bound to it on qx0, broadcast allowed (0: any port, any link)
        int err;
        const char* what;
    };
    const Row rows[] = {
        {Sender::Other, "203.0.113.7", 443, 0, EPERM, "another process, outside the tunnel"},
        {Sender::Own, "203.0.113.7", 53, 0, 0, "this program's own lookup outside the tunnel"},
        {Sender::Own, "192.0.2.1", 4430, 0, 0, "this program to the access server"},
        {Sender::Other, "192.0.2.1", 4430, 0, EPERM, "another process to the access server"},
        {Sender::Other, "10.9.2.2", 443, 0, 0, "through the tunnel"},
        {Sender::Other, "10.9.1.7", 443, 0, 0, "to the private network on the link"},
        {Sender::Other, "198.51.100.7", 443, 0, EPERM, "to the public network on a link"},
        {Sender::Other, "10.77.0.5", 443, 0, EPERM, "a private network off the link"},
        {Sender::Other, "255.255.255.255", 67, 68, 0, "a DHCP request, broadcast"},
        {Sender::Other, "10.9.1.2", 67, 68, 0, "a DHCP renewal with a server on the private link"},
        {Sender::Other, "203.0.113.9", 67, 68, EPERM, "DHCP's ports to an address off the link"},
        {Sender::Other, "255.255.255.255", 443, 5000, EPERM, "a broadcast that is no DHCP"},
        {Sender::Other, "255.255.255.255", 67, 5000, EPERM,
         "a broadcast to DHCP's server port, not from its client's"},
        {Sender::Other, "255.255.255.255", 443, 68, EPERM,
         "a broadcast from DHCP's client port, not to its server's"},
        {Sender::Other, "127.0.0.1", 443, 0, 0, "loopback"},
        {Sender::Other, "2001:db8:9::2", 443, 0, EPERM, "IPv6, even on the link"},
        {Sender::Other, "fe80::2", 443, 0, 0, "IPv6 link-local"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(sendUdp(r.who, r.to, r.port, ex, r.fromPort), r.err) << r.what;

    // Only a TUN device is a tunnel: the physical link named instead is
    // refused and the rules stand as they were.
    spec.interfaceName = "qx0";
    EXPECT_NE(engine.leakGuardPut(spec), kOk);
    EXPECT_EQ(sendUdp(Sender::Other, "203.0.113.7", 443, ex), EPERM);

    // A link that gains a private network is let out once the guard is put
    // again (as the tunnel does when a device or address comes).
    runAll({"ip addr add 192.168.77.1/24 dev qp0"});
    EXPECT_EQ(sendUdp(Sender::Other, "192.168.77.5", 443, ex), EPERM);
    spec.interfaceName = "qt0";
    ASSERT_EQ(engine.leakGuardPut(spec), kOk);
    EXPECT_EQ(sendUdp(Sender::Other, "192.168.77.5", 443, ex), 0);

    ASSERT_EQ(engine.leakGuardRemove(), kOk);
    EXPECT_EQ(nftTables().find(table), std::string::npos);
    EXPECT_EQ(sendUdp(Sender::Other, "198.51.100.7", 443, ex), 0);
    EXPECT_EQ(sendUdp(Sender::Other, "2001:db8:9::2", 443, ex), 0);
}

// The guard goes with the process that put it in, however it ends.
TEST_F(NftBackend, TheLeakGuardGoesWhenItsProcessIsKilled) {
    QOR_REQUIRE_PREREQ(qor::testing::netns::haveTun(), "no TUN device here");
    TunDevice tun("qt0", "10.9.2.1/24");
    ASSERT_EQ(tun.error(), "");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        NftFilterEngine engine;
        LeakGuard spec;
        spec.interfaceName = "qt0";
        char ok = engine.leakGuardPut(spec) == kOk ? 1 : 0;
        if (write(pipefd[1], &ok, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    const std::string table = "qor_leakguard_" + std::to_string(pid);
    EXPECT_NE(nftTables().find(table), std::string::npos);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(qor::testing::support::eventually(
        [&] { return nftTables().find(table) == std::string::npos; }, std::chrono::seconds(5)));
}
