// The resolver-configuration layer: what it remembers, the resolver file it
// writes and restores (in a private temporary folder), and the resolvectl
// commands it runs (through a recording command runner).
#include "platform/resolvconf/resolvconf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/netcmdlock/netcmdlock.h"
#include "platform/process/process.h"
#include "testing/platformfakes/resolver.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/platformfakes/runner.h"

namespace rc = qor::platform::resolvconf;
namespace pr = qor::platform::process;
using qor::testing::support::readFile;
using qor::testing::support::TempDir;
using qor::testing::support::writeFile;

namespace {

uint32_t ip(const char* t) {
    return inet_addr(t);
}

// What the file backend writes for the tunnel's one server, by hand.
const char* const kTunnelFile =
    "# qorclient: tunnel DNS while connected; the original returns at disconnect\n"
    "nameserver 8.8.8.8\n";

TEST(ResolverLayer, RemembersPerInterfaceAndHandsChangesToTheBackend) {
    auto fake = std::make_shared<qor::testing::RecordingResolver>();
    rc::setBackend(fake);
    rc::reset();
    EXPECT_TRUE(rc::setInterfaceDns({"t1", {ip("8.8.8.8")}, ""}));
    EXPECT_TRUE(rc::setInterfaceDns({"t2", {}, "example.test"}));  // no server: nothing to apply
    EXPECT_TRUE(rc::setInterfaceDns({"t1", {ip("1.1.1.1"), ip("9.9.9.9")}, ""}));
    ASSERT_EQ(rc::all().size(), 2u);
    EXPECT_EQ(rc::interfaceDns("t1")->servers.size(), 2u);
    rc::clearInterface("t1");
    rc::clearInterface("t1");  // already gone: nothing to revert
    EXPECT_FALSE(rc::interfaceDns("t1"));
    EXPECT_EQ(rc::interfaceDns("t2")->domain, "example.test");
    EXPECT_TRUE(rc::flushCache());
    fake->flushResult = false;
    EXPECT_FALSE(rc::flushCache());
    // A backend that fails is reported, and the adapter's servers are still known.
    fake->applyResult = false;
    EXPECT_FALSE(rc::setInterfaceDns({"t3", {ip("8.8.8.8")}, ""}));
    EXPECT_TRUE(rc::interfaceDns("t3"));
    const std::vector<std::string> want = {
        "apply t1 8.8.8.8", "apply t1 1.1.1.1 9.9.9.9", "revert t1", "flush", "flush", "apply t3 8.8.8.8"};
    EXPECT_EQ(fake->calls(), want);
    rc::reset();
    rc::setBackend(nullptr);
}

class ResolvFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        live = dir.path() + "/resolv.conf";
        saved = dir.path() + "/lock/resolv.conf.saved";
    }
    rc::ResolvConfFile file() { return rc::ResolvConfFile(live, saved); }
    bool exists(const std::string& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0;
    }
    TempDir dir;
    std::string live, saved;
};

TEST_F(ResolvFile, EveryKindOfOriginalComesBackAtTeardownAndAfterACrash) {
    enum class Kind { Regular, Link, Missing };
    struct Row {
        Kind kind;
        bool crash;  // the process dies; the next start recovers
    };
    const Row rows[] = {{Kind::Regular, false}, {Kind::Regular, true},  {Kind::Link, false},
                        {Kind::Link, true},     {Kind::Missing, false}, {Kind::Missing, true}};
    const std::string original = "nameserver 192.168.1.1\nsearch lan\n";
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.kind) * 2 + r.crash);
        unlink(live.c_str());
        if (r.kind == Kind::Regular) {
            writeFile(live, original);
            ASSERT_EQ(chmod(live.c_str(), 0640), 0);
        } else if (r.kind == Kind::Link) {
            ASSERT_EQ(symlink("../run/stub-resolv.conf", live.c_str()), 0);
        }
        {
            auto f = file();
            ASSERT_TRUE(f.apply({"qortap0", {ip("8.8.8.8")}, ""}));
            EXPECT_EQ(readFile(live), kTunnelFile);
            EXPECT_TRUE(exists(saved));
            // A second apply (another option set) keeps the real original.
            ASSERT_TRUE(f.apply({"qortap0", {ip("8.8.8.8")}, ""}));
            if (!r.crash) {
                EXPECT_TRUE(f.revert("qortap0"));
            }
        }
        if (r.crash) file().recover();
        EXPECT_FALSE(exists(saved));
        struct stat st {};
        switch (r.kind) {
            case Kind::Regular:
                EXPECT_EQ(readFile(live), original);
                ASSERT_EQ(lstat(live.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0640u);
                break;
            case Kind::Link: {
                ASSERT_EQ(lstat(live.c_str(), &st), 0);
                ASSERT_TRUE(S_ISLNK(st.st_mode));
                char target[64] = {};
                ASSERT_GT(readlink(live.c_str(), target, sizeof target - 1), 0);
                EXPECT_STREQ(target, "../run/stub-resolv.conf");
                break;
            }
            case Kind::Missing:
                EXPECT_FALSE(exists(live));
                break;
        }
    }
}

TEST_F(ResolvFile, AFileRewrittenWhileConnectedIsLeftAlone) {
    writeFile(live, "nameserver 192.168.1.1\n");
    ASSERT_TRUE(file().apply({"qortap0", {ip("8.8.8.8")}, "corp.example"}));
    EXPECT_EQ(readFile(live), std::string(kTunnelFile) + "search corp.example\n");
    writeFile(live, "nameserver 10.0.0.1\n");  // a DHCP client renewed meanwhile
    EXPECT_TRUE(file().revert("qortap0"));
    EXPECT_EQ(readFile(live), "nameserver 10.0.0.1\n");
    EXPECT_FALSE(exists(saved));
}

TEST_F(ResolvFile, CrashThenConnectAgainStillRestoresTheRealOriginal) {
    writeFile(live, "nameserver 192.168.1.1\n");
    ASSERT_TRUE(file().apply({"qortap0", {ip("8.8.8.8")}, ""}));
    // Killed; the next run connects before anything recovered.
    ASSERT_TRUE(file().apply({"qortap0", {ip("8.8.4.4")}, ""}));
    EXPECT_TRUE(file().revert("qortap0"));
    EXPECT_EQ(readFile(live), "nameserver 192.168.1.1\n");
}

TEST_F(ResolvFile, NothingSavedMeansNothingToRestore) {
    writeFile(live, "nameserver 192.168.1.1\n");
    file().recover();
    EXPECT_TRUE(file().revert("qortap0"));
    EXPECT_EQ(readFile(live), "nameserver 192.168.1.1\n");
}

TEST_F(ResolvFile, TheOriginalOutlivesACrashFollowedByAReboot) {
    // Kept on persistent storage by default, not on /run.
    EXPECT_EQ(rc::savedCopyPath().rfind("/var/lib/", 0), 0u) << rc::savedCopyPath();
    const std::string lockDir = dir.path() + "/run-qorclient";
    ASSERT_EQ(mkdir(lockDir.c_str(), 0700), 0);
    qor::platform::netcmdlock::setLockDirectory(lockDir);
    rc::setStateDirectory(dir.path() + "/var-lib-qorclient");
    writeFile(live, "nameserver 192.168.1.1\n");
    ASSERT_TRUE(rc::ResolvConfFile(live, rc::savedCopyPath()).apply({"qortap0", {ip("8.8.8.8")}, ""}));
    // Killed, then the machine restarts: /run comes back empty.
    ASSERT_EQ(system(("rm -rf '" + lockDir + "'").c_str()), 0);
    rc::ResolvConfFile(live, rc::savedCopyPath()).recover();
    EXPECT_EQ(readFile(live), "nameserver 192.168.1.1\n");
    EXPECT_FALSE(exists(rc::savedCopyPath()));
    rc::setStateDirectory("/var/lib/qorclient");
    qor::platform::netcmdlock::setLockDirectory("/run/qorclient");
}

// A copy of the program (a forked child) puts the tunnel's file in and is
// killed, or disconnects cleanly: its guard gives the original back at once
// after the kill (every kind of original), leaves a file someone rewrote
// meanwhile, ends with a clean disconnect, and keeps none of the program's
// descriptors open past its end.
TEST_F(ResolvFile, AKilledProgramsGuardGivesTheOriginalBackAtOnce) {
    enum class Kind { Regular, Link, Missing };
    enum class End { Killed, KilledAfterARewrite, Disconnected };
    struct Row {
        Kind kind;
        End end;
    };
    const Row rows[] = {{Kind::Regular, End::Killed},
                        {Kind::Link, End::Killed},
                        {Kind::Missing, End::Killed},
                        {Kind::Regular, End::KilledAfterARewrite},
                        {Kind::Regular, End::Disconnected}};
    // Orphans come to this process, so the test reaps the guard itself.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const std::string original = "nameserver 192.168.1.1\nsearch lan\n";
    const std::string rewritten = "nameserver 10.0.0.1\n";
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.kind) * 10 + static_cast<int>(r.end));
        unlink(live.c_str());
        if (r.kind == Kind::Regular) {
            writeFile(live, original);
            ASSERT_EQ(chmod(live.c_str(), 0640), 0);
        } else if (r.kind == Kind::Link) {
            ASSERT_EQ(symlink("../run/stub-resolv.conf", live.c_str()), 0);
        }
        int report[2], held[2], go[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        // The disconnect comes only once the test has seen the tunnel's file.
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(pipe(held), 0);  // a descriptor of the program's that is not close-on-exec
        ASSERT_EQ(fcntl(held[0], F_SETFL, O_NONBLOCK), 0);
        const pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            close(report[0]);
            close(held[0]);
            close(go[1]);
            // Outlives the test that keeps this program (it waits to be killed).
            alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(30)).count() /
                                        1000));
            rc::ResolvConfFile f(live, saved);
            int guard = f.apply({"qortap0", {ip("8.8.8.8")}, ""}) ? f.guardPid() : -1;
            if (write(report[1], &guard, sizeof guard) != sizeof guard) _exit(2);
            if (r.end == End::Disconnected) {
                char c;
                if (read(go[0], &c, 1) != 1) _exit(2);
                guard = f.revert("qortap0") && f.guardPid() == 0 ? 0 : -1;
                if (write(report[1], &guard, sizeof guard) != sizeof guard) _exit(2);
            }
            for (int i = 0; i < 300; ++i)
                pause();
            _exit(0);
        }
        close(report[1]);
        close(held[1]);
        close(go[0]);
        int guard = -1;
        ASSERT_EQ(read(report[0], &guard, sizeof guard), static_cast<ssize_t>(sizeof guard));
        ASSERT_GT(guard, 0);
        EXPECT_EQ(readFile(live), kTunnelFile);
        if (r.end == End::KilledAfterARewrite) writeFile(live, rewritten);
        if (r.end == End::Disconnected) {
            ASSERT_EQ(write(go[1], "d", 1), 1);
            int done = -1;
            ASSERT_EQ(read(report[0], &done, sizeof done), static_cast<ssize_t>(sizeof done));
            EXPECT_EQ(done, 0);
            // Dismissed and reaped by the program.
            EXPECT_EQ(kill(guard, 0), -1);
            EXPECT_EQ(errno, ESRCH);
        }
        close(report[0]);
        close(go[1]);

        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(program, SIGKILL), 0);
        ASSERT_EQ(waitpid(program, nullptr, 0), program);
        if (r.end != End::Disconnected) {
            int status = -1;
            EXPECT_TRUE(qor::testing::support::eventually(
                [&] { return waitpid(guard, &status, WNOHANG) == guard; }, std::chrono::seconds(10)));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            std::printf("guard ended %lld ms after the kill\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - killed)
                                                   .count()));
        }
        // Every descriptor of the program's is closed now: the guard kept none.
        pollfd p{held[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 1);
        char c;
        EXPECT_EQ(read(held[0], &c, 1), 0);
        close(held[0]);

        struct stat st {};
        if (r.end == End::KilledAfterARewrite) {
            EXPECT_EQ(readFile(live), rewritten);
            file().recover();  // the next start: the newer file stands
            EXPECT_EQ(readFile(live), rewritten);
        } else if (r.kind == Kind::Regular) {
            EXPECT_EQ(readFile(live), original);
            ASSERT_EQ(lstat(live.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        } else if (r.kind == Kind::Link) {
            ASSERT_EQ(lstat(live.c_str(), &st), 0);
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            char target[64] = {};
            ASSERT_GT(readlink(live.c_str(), target, sizeof target - 1), 0);
            EXPECT_STREQ(target, "../run/stub-resolv.conf");
        } else {
            EXPECT_FALSE(exists(live));
        }
        EXPECT_FALSE(exists(saved));
        // Nothing of the guard's beside the resolver file.
        EXPECT_EQ(readFile(dir.path() + "/.qor-guard-" + std::to_string(program) + "-resolv.conf"), "");
    }
}

TEST(ResolvedCommands, PerLinkServersRoutingDomainRevertAndFlush) {
    auto runner = std::make_shared<qor::testing::RecordingRunner>();
    pr::setCommandRunner(runner);
    rc::ResolvedBackend r;
    EXPECT_TRUE(r.apply({"qortap0", {ip("8.8.8.8"), ip("1.1.1.1")}, ""}));
    EXPECT_TRUE(r.apply({"qortap0", {ip("8.8.8.8")}, "corp.example"}));
    EXPECT_TRUE(r.revert("qortap0"));
    EXPECT_TRUE(r.flushCaches());
    // Outside text never becomes an option or a second word.
    EXPECT_FALSE(r.apply({"-qortap0", {ip("8.8.8.8")}, ""}));
    EXPECT_FALSE(r.apply({"qor tap", {ip("8.8.8.8")}, ""}));
    EXPECT_FALSE(r.apply({"qortap0", {ip("8.8.8.8")}, "a b"}));
    EXPECT_FALSE(r.revert("--help"));
    std::vector<std::vector<std::string>> got;
    for (auto& q : runner->requests())
        got.push_back(q.argv);
    const std::vector<std::vector<std::string>> want = {
        {"resolvectl", "dns", "qortap0", "8.8.8.8", "1.1.1.1"},
        {"resolvectl", "domain", "qortap0", "~."},
        {"resolvectl", "dns", "qortap0", "8.8.8.8"},
        {"resolvectl", "domain", "qortap0", "corp.example", "~."},
        {"resolvectl", "revert", "qortap0"},
        {"resolvectl", "flush-caches"},
    };
    EXPECT_EQ(got, want);
    // A failing resolvectl is a failure.
    runner->setDefaultExitCode(1);
    EXPECT_FALSE(r.flushCaches());
    pr::setCommandRunner(nullptr);
}

TEST(ResolvedCommands, AResolverThatDoesNotAnswerIsNotUsed) {
    TempDir dir;
    EXPECT_FALSE(rc::ResolvedBackend::runs(dir.path() + "/no-such-socket"));
}

}  // namespace
