// The nftables backend for real, inside a private network namespace.
#include "platform/dnsfilter/dnsfilter.h"

#include "platform/leftovers/leftovers.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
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
#include <string>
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
