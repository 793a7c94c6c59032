// The resolver-configuration layer: what it remembers, the resolver file it
// writes and restores (in a private temporary folder), and the resolvectl
// commands it runs (through a recording command runner).
#include "platform/resolvconf/resolvconf.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netcmdlock/netcmdlock.h"
#include "platform/process/process.h"
#include "platform/resolvconf/resolvguard.h"
#include "testing/platformfakes/resolver.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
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

// The run mark the tests give their files, and a tunnel's file for the
// tunnel's one server, as a program writes it for the guard to hold.
constexpr const char* kMark = "test-run.1";
const char* const kTunnelFile =
    "# qorclient: tunnel DNS while connected; the original returns at disconnect\n"
    "# run test-run.1\n"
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

// The state letter of /proc/<pid>/stat ('S', 'T', 'Z', ...); 0 when gone.
char stateOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Running: neither gone nor a zombie.
bool running(pid_t pid) {
    const char s = stateOf(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

// Whether pid (a child, or an orphan this process reaps) ended and was
// reaped here within the usual bound; its wait status in *status.
bool reaped(pid_t pid, int* status = nullptr) {
    return qor::testing::support::eventually([&] { return waitpid(pid, status, WNOHANG) == pid; });
}

// Whether pid sleeps in poll (the guard's wait, once it is set up).
bool waitsInPoll(pid_t pid) {
    const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
    const std::string number = call.substr(0, call.find(' '));
#ifdef SYS_poll
    if (number == std::to_string(SYS_poll)) return stateOf(pid) == 'S';
#endif
    return number == std::to_string(SYS_ppoll) && stateOf(pid) == 'S';
}

// What each descriptor of pid names ("/dev/null", "pipe:[123]", ...).
std::vector<std::string> descriptorsOf(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0) out.push_back(target);
    }
    closedir(d);
    return out;
}

// The name /proc gives a pipe's descriptors.
std::string pipeName(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Orphans come to this process while it stands (so the test reaps the
// guards of the programs it kills); put back as it was after it.
class Subreaper {
public:
    Subreaper() {
        prctl(PR_GET_CHILD_SUBREAPER, &was_, 0, 0, 0);
        ok_ = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, was_, 0, 0, 0); }
    bool ok() const { return ok_; }

private:
    int was_ = 0;
    bool ok_ = false;
};

// A copy of the program in a forked child: it runs body, which ends with
// stay() while what it made must live on; an alarm ends the child should the
// test not. It reports numbers to the test and takes one-letter orders from
// it.
class Program {
public:
    explicit Program(const std::function<void(Program&)>& body) {
        if (pipe2(up_, O_CLOEXEC) != 0 || pipe2(down_, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up_[0]);
            close(down_[1]);
            alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(30)).count() /
                                        1000));
            body(*this);
            stay();
        }
        close(up_[1]);
        close(down_[0]);
        up_[1] = down_[0] = -1;
    }
    ~Program() {
        if (pid_ > 0) kill(SIGKILL);
        for (int fd : {up_[0], down_[1]})
            if (fd >= 0) close(fd);
    }
    pid_t pid() const { return pid_; }

    // The child's side: waits to be killed.
    [[noreturn]] void stay() {
        for (int i = 0; i < 300; ++i)
            pause();
        _exit(0);
    }
    void say(int value) {
        if (write(up_[1], &value, sizeof value) != sizeof value) _exit(2);
    }
    char order() {
        char c = 0;
        if (read(down_[0], &c, 1) != 1) _exit(2);
        return c;
    }

    // The test's side: the next number said within the bound (scaled);
    // nothing when the child ended or said nothing.
    std::optional<int> heard(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        pollfd p{up_[0], POLLIN, 0};
        int value = 0;
        if (poll(&p, 1, static_cast<int>(qor::testing::support::scaled(bound).count())) != 1 ||
            read(up_[0], &value, sizeof value) != sizeof value)
            return std::nullopt;
        return value;
    }
    void tell(char c) { ASSERT_EQ(write(down_[1], &c, 1), 1); }
    // Sends sig (to the child, or to its process group) and reaps it.
    int kill(int sig, bool group = false) {
        if (pid_ <= 0) return -1;
        ::kill(group ? -pid_ : pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return status;
    }

private:
    pid_t pid_ = -1;
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
};

enum class Kind { Regular, Link, Missing };

class ResolvFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        live = dir.path() + "/resolv.conf";
        saved = dir.path() + "/lock/resolv.conf.saved";
        rc::setRunDirectory(dir.path() + "/run");
    }
    void TearDown() override {
        rc::setRunDirectory("/run/qorclient");
        rc::setGuardHolds(nullptr);
        rc::ResolverGuard::setStopBeforePutBack(false);
    }
    // What the file backend writes with kMark for the tunnel's one server,
    // by hand: what one who reads it while not connected must know.
    std::string tunnelText() const {
        return "# qorclient: tunnel DNS while connected; the original returns at disconnect\n"
               "# run test-run.1\n"
               "# Not connected? Then qorclient ended without giving DNS back, and every lookup is refused "
               "until it does.\n"
               "# Starting qorclient as root gives DNS back; from a user's window, connecting once does (its "
               "helper gives it back first); so does moving " +
               saved + " back to " + live +
               " once the machine has restarted.\n"
               "nameserver 8.8.8.8\n";
    }
    // The backend as the program has it, each file marked kMark.
    rc::ResolvConfFile file() {
        return rc::ResolvConfFile(live, saved, [] { return std::string(kMark); });
    }
    bool exists(const std::string& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0;
    }
    // The machine's resolver file before the connect: a regular file of its
    // own mode, a link (to a stub resolver's file) or none at all.
    void putOriginal(Kind kind) {
        unlink(live.c_str());
        if (kind == Kind::Regular) {
            writeFile(live, kOriginal);
            ASSERT_EQ(chmod(live.c_str(), 0640), 0);
        } else if (kind == Kind::Link) {
            ASSERT_EQ(symlink(kStubLink, live.c_str()), 0);
        }
    }
    // The same as putOriginal made it, and no saved copy left.
    void expectOriginal(Kind kind) {
        struct stat st {};
        switch (kind) {
            case Kind::Regular:
                EXPECT_EQ(readFile(live), kOriginal);
                ASSERT_EQ(lstat(live.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0640u);
                break;
            case Kind::Link: {
                ASSERT_EQ(lstat(live.c_str(), &st), 0);
                ASSERT_TRUE(S_ISLNK(st.st_mode));
                char target[64] = {};
                ASSERT_GT(readlink(live.c_str(), target, sizeof target - 1), 0);
                EXPECT_STREQ(target, kStubLink);
                break;
            }
            case Kind::Missing:
                EXPECT_FALSE(exists(live));
                break;
        }
        EXPECT_FALSE(exists(saved));
    }
    // A program's body: the tunnel's file, whose guard's pid it says, and
    // it stays so until killed.
    void connectAndStay(Program& self) {
        auto f = file();
        self.say(f.apply({"qortap0", {ip("8.8.8.8")}, ""}) ? f.guardPid() : -1);
        self.stay();
    }
    // The guard's temporary file of a program.
    std::string guardTemp(pid_t program) {
        return dir.path() + "/.qor-guard-" + std::to_string(program) + "-resolv.conf";
    }

    static constexpr const char* kOriginal = "nameserver 192.168.1.1\nsearch lan\n";
    static constexpr const char* kStubLink = "../run/stub-resolv.conf";
    TempDir dir;
    std::string live, saved;
};

TEST_F(ResolvFile, EveryKindOfOriginalComesBackAtTeardownAndAfterACrash) {
    struct Row {
        Kind kind;
        bool crash;  // the process dies; the next start recovers
    };
    const Row rows[] = {{Kind::Regular, false}, {Kind::Regular, true},  {Kind::Link, false},
                        {Kind::Link, true},     {Kind::Missing, false}, {Kind::Missing, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.kind) * 2 + r.crash);
        putOriginal(r.kind);
        {
            auto f = file();
            ASSERT_TRUE(f.apply({"qortap0", {ip("8.8.8.8")}, ""}));
            EXPECT_EQ(readFile(live), tunnelText());
            EXPECT_TRUE(exists(saved));
            // A second apply (another option set) keeps the real original.
            ASSERT_TRUE(f.apply({"qortap0", {ip("8.8.8.8")}, ""}));
            if (!r.crash) {
                EXPECT_TRUE(f.revert("qortap0"));
            }
        }
        if (r.crash) file().recover();
        expectOriginal(r.kind);
    }
}

TEST_F(ResolvFile, AFileRewrittenWhileConnectedIsLeftAlone) {
    writeFile(live, "nameserver 192.168.1.1\n");
    ASSERT_TRUE(file().apply({"qortap0", {ip("8.8.8.8")}, "corp.example"}));
    EXPECT_EQ(readFile(live), tunnelText() + "search corp.example\n");
    writeFile(live, "nameserver 10.0.0.1\n");  // a DHCP client renewed meanwhile
    EXPECT_TRUE(file().revert("qortap0"));
    EXPECT_EQ(readFile(live), "nameserver 10.0.0.1\n");
    EXPECT_FALSE(exists(saved));
}

TEST_F(ResolvFile, EachFileCarriesItsRunAndStaysAValidResolverFile) {
    // By default a random run id and a count: two files of one run differ
    // (those of two runs are compared in the late-guard test below).
    rc::ResolvConfFile a(live, saved), b(live, saved);
    const rc::InterfaceDns dns{"qortap0", {ip("8.8.8.8")}, ""};
    ASSERT_TRUE(a.apply(dns));
    const std::string first = readFile(live);
    ASSERT_TRUE(b.apply(dns));
    const std::string second = readFile(live);
    EXPECT_NE(first, second);
    // Each is the marker line, one "# run" comment line, the note for one
    // who reads it, and the servers: comments for the C library's resolver.
    for (const std::string& text : {first, second}) {
        const size_t l1 = text.find('\n'), l2 = text.find('\n', l1 + 1);
        ASSERT_NE(l2, std::string::npos) << text;
        EXPECT_EQ(text.substr(0, l1), rc::ResolvConfFile::kMarker);
        EXPECT_EQ(text.compare(l1 + 1, 6, "# run "), 0) << text;
        const size_t servers = text.find("\nnameserver ");
        ASSERT_NE(servers, std::string::npos) << text;
        EXPECT_EQ(text.substr(servers + 1), "nameserver 8.8.8.8\n");
        for (size_t at = l2 + 1; at < servers; at = text.find('\n', at) + 1)
            EXPECT_EQ(text[at], '#') << text;
    }
    EXPECT_TRUE(b.revert("qortap0"));
    // A mark or a path that is not plain text is left out rather than
    // written.
    EXPECT_EQ(
        rc::ResolvConfFile::fileText(dns, "a\nnameserver 6.6.6.6", live, "/x\nnameserver 6.6.6.6"),
        "# qorclient: tunnel DNS while connected; the original returns at disconnect\n"
        "# Not connected? Then qorclient ended without giving DNS back, and every lookup is refused until "
        "it does.\n"
        "# Starting qorclient as root gives DNS back; from a user's window, connecting once does (its "
        "helper gives it back first).\n"
        "nameserver 8.8.8.8\n");
}

// The next start after a kill of the program and its guard (DNS shut
// since) says so on the terminal, once; after a kill the guard answered
// (the original back at once) it says nothing.
TEST_F(ResolvFile, TheNextStartSaysOnTheTerminalThatDnsWasShut) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    const std::string said =
        "qorclient: DNS was shut: an earlier run ended while connected without giving it back, and lookups "
        "failed since; the machine's resolver is back now\n";
    // What a start writes on its terminal.
    auto startSays = [&] {
        const std::string out = dir.path() + "/terminal";
        const pid_t start = fork();
        if (start == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(2);
            file().recover();
            _exit(0);
        }
        int status = -1;
        EXPECT_TRUE(reaped(start, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = readFile(out);
        unlink(out.c_str());
        return text;
    };
    for (const bool guardToo : {true, false}) {
        SCOPED_TRACE(guardToo ? "program and guard killed" : "program killed");
        putOriginal(Kind::Regular);
        Program program([&](Program& self) { connectAndStay(self); });
        const std::optional<int> guard = program.heard();
        ASSERT_TRUE(guard && *guard > 0);
        ASSERT_TRUE(qor::testing::support::eventually([&] { return waitsInPoll(*guard); }));
        if (guardToo) {
            ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
            ASSERT_TRUE(qor::testing::support::eventually(
                [&] { return qor::testing::support::everyThreadStopped(program.pid()); }));
            ASSERT_EQ(kill(*guard, SIGKILL), 0);
        }
        program.kill(SIGKILL);
        EXPECT_TRUE(reaped(*guard));
        const std::string first = startSays();
        const std::string second = startSays();
        EXPECT_EQ(first.find(said) != std::string::npos, guardToo) << first;
        EXPECT_EQ(second.find(said), std::string::npos) << second;
        expectOriginal(Kind::Regular);
    }
}

// While connected the resolver file is a link to the tunnel's file in the
// run folder (which a boot empties), and the disconnect takes both away.
// A run folder that others may write never holds the machine's resolver:
// the tunnel's file then goes in place.
TEST_F(ResolvFile, TheTunnelsFileLivesInTheRunFolderOnlyWhileItIsThisUsersAlone) {
    const std::string run = dir.path() + "/run", tunnel = run + "/resolv.conf";
    for (const bool othersMayWrite : {false, true}) {
        SCOPED_TRACE(othersMayWrite ? "others may write the run folder"
                                    : "the run folder is this user's alone");
        putOriginal(Kind::Regular);
        ASSERT_TRUE(mkdir(run.c_str(), 0755) == 0 || errno == EEXIST);
        ASSERT_EQ(chmod(run.c_str(), othersMayWrite ? 0777 : 0755), 0);
        auto f = file();
        ASSERT_TRUE(f.apply({"qortap0", {ip("8.8.8.8")}, ""}));
        EXPECT_EQ(readFile(live), tunnelText());
        char target[512] = {};
        const ssize_t n = readlink(live.c_str(), target, sizeof target - 1);
        if (othersMayWrite) {
            EXPECT_LT(n, 0) << "the resolver file leads into a folder others may write";
            EXPECT_FALSE(exists(tunnel));
        } else {
            EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), tunnel);
        }
        EXPECT_TRUE(f.revert("qortap0"));
        expectOriginal(Kind::Regular);
        EXPECT_FALSE(exists(tunnel));
    }
}

TEST_F(ResolvFile, CrashThenConnectAgainStillRestoresTheRealOriginal) {
    writeFile(live, "nameserver 192.168.1.1\n");
    ASSERT_TRUE(file().apply({"qortap0", {ip("8.8.8.8")}, ""}));
    // Killed; the next run connects before anything recovered.
    ASSERT_TRUE(file().apply({"qortap0", {ip("8.8.4.4")}, ""}));
    EXPECT_TRUE(file().revert("qortap0"));
    EXPECT_EQ(readFile(live), "nameserver 192.168.1.1\n");
}

// A start beside another live run's connection (another account's
// helper, the root client) took its saved original for a dead run's: it
// put it back under the live tunnel, deleted the saved copy and said DNS
// had been shut. Now the saved copy records its writer (pid, boot,
// namespace), and a start recovers only a dead writer's.
TEST_F(ResolvFile, AStartLeavesALiveWritersResolverAlone) {
    writeFile(live, "nameserver 192.168.1.1\n");
    auto f = file();
    ASSERT_TRUE(f.apply({"qortap0", {ip("8.8.8.8")}, ""}));
    const std::string connected = readFile(live);
    const std::string writer = saved + ".writer";
    const std::string record = readFile(writer);
    ASSERT_EQ(record.rfind("pid " + std::to_string(getpid()) + "\nboot ", 0), 0u) << record;
    const std::string rest = record.substr(record.find('\n'));
    // The same record as another live process (this one's parent) wrote it.
    writeFile(writer, "pid " + std::to_string(getppid()) + rest);
    file().recover();
    EXPECT_EQ(readFile(live), connected) << "a live run's resolver was put back under its tunnel";
    EXPECT_TRUE(exists(saved));
    // ... and as one that is gone wrote it.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    writeFile(writer, "pid " + std::to_string(gone) + rest);
    file().recover();
    EXPECT_EQ(readFile(live), "nameserver 192.168.1.1\n");
    EXPECT_FALSE(exists(saved));
    EXPECT_FALSE(exists(writer));
    EXPECT_TRUE(f.revert("qortap0"));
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
    rc::setRunDirectory(lockDir);
    rc::setStateDirectory(dir.path() + "/var-lib-qorclient");
    writeFile(live, "nameserver 192.168.1.1\n");
    ASSERT_TRUE(rc::ResolvConfFile(live, rc::savedCopyPath()).apply({"qortap0", {ip("8.8.8.8")}, ""}));
    // Killed, then the machine restarts: /run comes back empty, and the
    // resolver file with it leads nowhere.
    ASSERT_EQ(system(("rm -rf '" + lockDir + "'").c_str()), 0);
    EXPECT_EQ(readFile(live), "");
    rc::ResolvConfFile(live, rc::savedCopyPath()).recover();
    EXPECT_EQ(readFile(live), "nameserver 192.168.1.1\n");
    EXPECT_FALSE(exists(rc::savedCopyPath()));
    rc::setStateDirectory("/var/lib/qorclient");
    qor::platform::netcmdlock::setLockDirectory("/run/qorclient");
}

// A copy of the program puts the tunnel's file in and is killed, or
// disconnects cleanly. While it waits, its guard holds the descriptor it was
// handed (the DNS filter's) and none of the program's others; after the
// kill it gives the original back at once (every kind of original) and only
// then lets that descriptor go; it leaves a file someone rewrote or added
// to meanwhile; a clean disconnect ends it.
TEST_F(ResolvFile, AKilledProgramsGuardGivesTheOriginalBackAtOnce) {
    enum class End { Killed, KilledAfterARewrite, KilledAfterALineWasAdded, Disconnected };
    struct Row {
        Kind kind;
        End end;
    };
    const Row rows[] = {{Kind::Regular, End::Killed},
                        {Kind::Link, End::Killed},
                        {Kind::Missing, End::Killed},
                        {Kind::Regular, End::KilledAfterARewrite},
                        {Kind::Regular, End::KilledAfterALineWasAdded},
                        {Kind::Regular, End::Disconnected}};
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    const std::string rewritten = "nameserver 10.0.0.1\n";
    const std::string added = tunnelText() + "options edns0\n";
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.kind) * 10 + static_cast<int>(r.end));
        putOriginal(r.kind);
        unlink(saved.c_str());
        // A descriptor of the program's that is not close-on-exec, and the
        // one it hands its guard to hold.
        int held[2], handed[2];
        ASSERT_EQ(pipe(held), 0);
        ASSERT_EQ(pipe(handed), 0);
        Program program([&](Program& self) {
            close(held[0]);
            close(handed[0]);
            const int keep = handed[1];
            rc::setGuardHolds([keep] { return std::vector<int>{keep}; });
            auto f = file();
            self.say(f.apply({"qortap0", {ip("8.8.8.8")}, ""}) ? f.guardPid() : -1);
            if (r.end == End::Disconnected) {
                self.order();
                self.say(f.revert("qortap0") && f.guardPid() == 0 ? 0 : -1);
            }
            self.stay();
        });
        close(held[1]);
        close(handed[1]);
        const std::optional<int> guard = program.heard();
        ASSERT_TRUE(guard && *guard > 0);
        EXPECT_EQ(readFile(live), tunnelText());

        // While it waits: /dev/null on 0-2, its own pipe and pidfd, and the
        // handed descriptor; nothing else of the program's.
        ASSERT_TRUE(qor::testing::support::eventually([&] { return waitsInPoll(*guard); }));
        int ownPipes = 0, handedSeen = 0;
        for (const std::string& d : descriptorsOf(*guard)) {
            if (d == pipeName(handed[0])) {
                ++handedSeen;
            } else if (d.rfind("pipe:[", 0) == 0) {
                EXPECT_NE(d, pipeName(held[0])) << "the guard keeps a descriptor of the program's";
                ++ownPipes;
            } else {
                EXPECT_TRUE(d == "/dev/null" || d == "anon_inode:[pidfd]") << d;
            }
        }
        EXPECT_EQ(handedSeen, 1);
        EXPECT_EQ(ownPipes, 1);
        close(held[0]);

        if (r.end == End::KilledAfterARewrite) writeFile(live, rewritten);
        if (r.end == End::KilledAfterALineWasAdded) writeFile(live, added);
        if (r.end == End::Disconnected) {
            program.tell('d');
            EXPECT_EQ(program.heard(), std::optional<int>(0));
            // Dismissed and reaped by the program.
            EXPECT_EQ(stateOf(*guard), 0);
        }
        const auto killed = std::chrono::steady_clock::now();
        program.kill(SIGKILL);
        if (r.end != End::Disconnected) {
            // The handed descriptor goes only with the guard, after its work.
            pollfd p{handed[0], POLLIN, 0};
            EXPECT_TRUE(qor::testing::support::eventually([&] { return poll(&p, 1, 0) == 1; }));
            int status = -1;
            EXPECT_TRUE(reaped(*guard, &status));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            std::printf("guard ended %lld ms after the kill\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - killed)
                                                   .count()));
        }
        close(handed[0]);

        if (r.end == End::KilledAfterARewrite) {
            EXPECT_EQ(readFile(live), rewritten);
            file().recover();  // the next start: the newer file stands
            EXPECT_EQ(readFile(live), rewritten);
        } else if (r.end == End::KilledAfterALineWasAdded) {
            EXPECT_EQ(readFile(live), added);
        } else {
            expectOriginal(r.kind);
        }
        // Nothing of the guard's beside the resolver file.
        EXPECT_FALSE(exists(guardTemp(program.pid())));
    }
}

// A program started with descriptors 0-2 closed: the guard still waits for
// its end, and gives the original back after a kill.
TEST_F(ResolvFile, TheGuardStandsWhenTheProgramStartedWithoutStandardDescriptors) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    putOriginal(Kind::Regular);
    Program program([&](Program& self) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        connectAndStay(self);
    });
    const std::optional<int> guard = program.heard();
    ASSERT_TRUE(guard && *guard > 0);
    // Set up, it waits, and the tunnel's file stays.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return waitsInPoll(*guard); }));
    EXPECT_EQ(readFile(live), tunnelText());
    program.kill(SIGKILL);
    EXPECT_TRUE(qor::testing::support::eventually([&] { return readFile(live) == kOriginal; }))
        << readFile(live);
    EXPECT_TRUE(reaped(*guard));
    expectOriginal(Kind::Regular);
}

// The guard is out of the program's session and process group: a kill of
// the program's whole job (as a terminal gives it) leaves the guard to its
// work.
TEST_F(ResolvFile, TheGuardOutlivesAKillOfTheProgramsProcessGroup) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    putOriginal(Kind::Regular);
    Program program([&](Program& self) {
        setpgid(0, 0);  // a job of its own, as a shell starts it
        connectAndStay(self);
    });
    const std::optional<int> guard = program.heard();
    ASSERT_TRUE(guard && *guard > 0);
    ASSERT_EQ(getpgid(program.pid()), program.pid());
    ASSERT_TRUE(qor::testing::support::eventually([&] { return waitsInPoll(*guard); }));
    EXPECT_EQ(getsid(*guard), *guard);
    program.kill(SIGKILL, true);
    EXPECT_TRUE(qor::testing::support::eventually([&] { return readFile(live) == kOriginal; }))
        << readFile(live);
    EXPECT_TRUE(reaped(*guard));
    expectOriginal(Kind::Regular);
}

// A guard that is killed while the program stays connected is replaced at
// once, and the new one gives the original back after the program's kill.
TEST_F(ResolvFile, AGuardKilledWhileConnectedIsReplaced) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    putOriginal(Kind::Regular);
    Program program([&](Program& self) { connectAndStay(self); });
    const std::optional<int> first = program.heard();
    ASSERT_TRUE(first && *first > 0);
    ASSERT_EQ(kill(*first, SIGKILL), 0);
    int second = 0;
    EXPECT_TRUE(qor::testing::support::eventually([&] {
        for (int c : qor::testing::support::childrenOf(program.pid()))
            if (c != *first && running(c)) second = c;
        return second > 0;
    })) << "no new guard";
    EXPECT_EQ(readFile(live), tunnelText());
    program.kill(SIGKILL);
    EXPECT_TRUE(qor::testing::support::eventually([&] { return readFile(live) == kOriginal; }))
        << readFile(live);
    if (second > 0) {
        EXPECT_TRUE(reaped(second));
    }
    expectOriginal(Kind::Regular);
}

// A disconnect dismisses a guard that is already gone, or one that does not
// end (stopped): the dismissal returns, within its bound, and the program
// goes on (a gone guard's pipe raises no SIGPIPE that ends it).
TEST_F(ResolvFile, ADismissOfAGuardThatIsGoneOrStuckReturns) {
    for (const int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sig);
        writeFile(live, kTunnelFile);
        Program program([&](Program& self) {
            signal(SIGPIPE, SIG_DFL);  // the program's own, whatever a library sets
            rc::ResolverGuard guard(false);
            rc::ResolverOriginal original;
            original.kind = rc::ResolverOriginal::Kind::File;
            original.bytes = kOriginal;
            self.say(guard.start(live, saved, kTunnelFile, original) ? guard.pid() : -1);
            self.order();
            guard.dismiss();
            self.say(guard.pid());
            self.stay();
        });
        const std::optional<int> guard = program.heard();
        ASSERT_TRUE(guard && *guard > 0);
        ASSERT_EQ(kill(*guard, sig), 0);
        const char state = sig == SIGKILL ? 'Z' : 'T';
        EXPECT_TRUE(qor::testing::support::eventually([&] { return stateOf(*guard) == state; }));
        program.tell('d');
        EXPECT_EQ(program.heard(std::chrono::seconds(20)), std::optional<int>(0));
        // Reaped by the program.
        EXPECT_EQ(stateOf(*guard), 0);
        if (stateOf(*guard) != 0) kill(*guard, SIGKILL);  // only after a failure
        EXPECT_EQ(readFile(live), kTunnelFile);
    }
}

namespace {
const char* const kRewrittenMeanwhile = "nameserver 10.0.0.1\n";
// Someone rewrites the file in place while the guard puts the original back.
void rewriteLive(const std::string& live) {
    const int fd = open(live.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = write(fd, kRewrittenMeanwhile, std::strlen(kRewrittenMeanwhile));
    (void)n;
    close(fd);
}
}  // namespace

// The file is judged just before the original goes in: a file rewritten
// while the guard was writing the original stands.
TEST_F(ResolvFile, AFileRewrittenWhileTheGuardWritesTheOriginalStands) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    putOriginal(Kind::Regular);
    Program program([&](Program& self) {
        rc::ResolverGuard::setStopBeforePutBack(true);
        connectAndStay(self);
    });
    const std::optional<int> guard = program.heard();
    ASSERT_TRUE(guard && *guard > 0);
    program.kill(SIGKILL);
    // Stopped with the original written beside the file, not yet judged.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return stateOf(*guard) == 'T'; }));
    rewriteLive(live);
    ASSERT_EQ(kill(*guard, SIGCONT), 0);
    EXPECT_TRUE(reaped(*guard));
    EXPECT_EQ(readFile(live), kRewrittenMeanwhile);
    EXPECT_FALSE(exists(guardTemp(program.pid())));
    file().recover();  // the next start: the newer file stands
    EXPECT_EQ(readFile(live), kRewrittenMeanwhile);
}

// A guard of a killed run that is late (stopped here) finds the next run's
// file for the same servers in place: another run's, which it leaves with
// its saved original.
TEST_F(ResolvFile, ALateGuardOfAKilledRunLeavesTheNextRunsFileAlone) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    putOriginal(Kind::Regular);
    const rc::InterfaceDns dns{"qortap0", {ip("8.8.8.8")}, ""};
    Program first([&](Program& self) {
        rc::ResolvConfFile f(live, saved);
        self.say(f.apply(dns) ? f.guardPid() : -1);
        self.stay();
    });
    const std::optional<int> late = first.heard();
    ASSERT_TRUE(late && *late > 0);
    ASSERT_EQ(kill(*late, SIGSTOP), 0);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return stateOf(*late) == 'T'; }));
    const std::string firstText = readFile(live);
    first.kill(SIGKILL);

    Program next([&](Program& self) {
        rc::ResolvConfFile f(live, saved);
        self.say(f.apply(dns) ? f.guardPid() : -1);
        self.order();
        self.say(f.revert("qortap0") ? 0 : -1);
        self.stay();
    });
    const std::optional<int> guard = next.heard();
    ASSERT_TRUE(guard && *guard > 0);
    const std::string nextText = readFile(live);
    EXPECT_NE(nextText, firstText);
    ASSERT_EQ(kill(*late, SIGCONT), 0);
    EXPECT_TRUE(reaped(*late));
    EXPECT_EQ(readFile(live), nextText);
    EXPECT_TRUE(exists(saved));
    // The next run's disconnect still gives the real original back.
    next.tell('r');
    EXPECT_EQ(next.heard(), std::optional<int>(0));
    expectOriginal(Kind::Regular);
}

// The words of a process's command line, a blank between each, and its
// name; empty when it is gone.
std::string commandLineOf(pid_t pid) {
    std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}
std::string nameOf(pid_t pid) {
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// A kill of "the program" by its name, as one is given by hand or by a
// script: every process whose command line (pkill -f) or name (pkill) holds
// the program's name is killed. Only the test's own two processes are
// looked at. The guard is not among them and gives the original back.
TEST_F(ResolvFile, AKillOfTheProgramByItsNameMissesTheGuard) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    putOriginal(Kind::Regular);
    Program program([&](Program& self) { connectAndStay(self); });
    const std::optional<int> guard = program.heard();
    ASSERT_TRUE(guard && *guard > 0);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return waitsInPoll(*guard); }));
    // The program's name as its file has it, and as the kernel keeps it.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string file = std::string(exe).substr(std::string(exe).rfind('/') + 1);
    const std::string name = nameOf(program.pid());
    ASSERT_FALSE(name.empty());
    auto hit = [&](pid_t p) {
        return commandLineOf(p).find(file) != std::string::npos || nameOf(p).find(name) != std::string::npos;
    };
    ASSERT_TRUE(hit(program.pid()));
    const bool guardHit = hit(*guard);
    EXPECT_FALSE(guardHit) << "command line \"" << commandLineOf(*guard) << "\", name \"" << nameOf(*guard)
                           << "\"";
    program.kill(SIGKILL);
    if (guardHit) kill(*guard, SIGKILL);
    int status = -1;
    EXPECT_TRUE(reaped(*guard, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expectOriginal(Kind::Regular);
}

// The signals that ask a program to end (a terminal's interrupt and quit,
// a hang-up, a service manager's or a session's end) reach the guard too
// when they are sent to more than the program: the guard stays and still
// gives the original back once the program is gone. The program is
// stopped first, so no new guard can stand in for one the signal ended.
TEST_F(ResolvFile, TheGuardOutlivesTheSignalsThatAskAProgramToEnd) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        putOriginal(Kind::Regular);
        Program program([&](Program& self) { connectAndStay(self); });
        const std::optional<int> guard = program.heard();
        ASSERT_TRUE(guard && *guard > 0);
        ASSERT_TRUE(qor::testing::support::eventually([&] { return waitsInPoll(*guard); }));
        ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
        ASSERT_TRUE(qor::testing::support::eventually(
            [&] { return qor::testing::support::everyThreadStopped(program.pid()); }));
        ASSERT_EQ(kill(*guard, sig), 0);
        program.kill(SIGKILL);
        int status = -1;
        EXPECT_TRUE(reaped(*guard, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? std::string("ended by ") + strsignal(WTERMSIG(status))
                                    : std::to_string(status));
        expectOriginal(Kind::Regular);
    }
}

// A forked copy of the program (a helper's child before it runs its own
// program, or one that ends through its exit handlers) that lets go of the
// guard only forgets it: the parent's guard stands and gives the original
// back when the parent is killed. The parent is stopped while the copy lets
// go, so that no new guard of its own could hide a guard the copy ended.
TEST_F(ResolvFile, AForkedCopysDismissLeavesTheParentsGuardStanding) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    putOriginal(Kind::Regular);
    Program program([&](Program& self) {
        rc::ResolverGuard guard;
        rc::ResolverOriginal original;
        original.kind = rc::ResolverOriginal::Kind::File;
        original.bytes = kOriginal;
        original.mode = 0640;
        writeFile(saved, kOriginal);
        writeFile(live, kTunnelFile);
        self.say(guard.start(live, saved, kTunnelFile, original) ? guard.pid() : -1);
        self.order();
        const pid_t copy = fork();
        if (copy == 0) {
            self.order();
            guard.dismiss();
            self.say(guard.pid());
            _exit(0);
        }
        self.say(copy);
        self.stay();
    });
    const std::optional<int> guard = program.heard();
    ASSERT_TRUE(guard && *guard > 0);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return waitsInPoll(*guard); }));
    program.tell('f');
    const std::optional<int> copy = program.heard();
    ASSERT_TRUE(copy && *copy > 0);
    ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
    ASSERT_TRUE(qor::testing::support::eventually(
        [&] { return qor::testing::support::everyThreadStopped(program.pid()); }));
    program.tell('d');
    EXPECT_EQ(program.heard(), std::optional<int>(0));  // forgotten in the copy
    program.kill(SIGKILL);
    EXPECT_TRUE(reaped(*copy));
    int status = -1;
    EXPECT_TRUE(reaped(*guard, &status));
    EXPECT_EQ(readFile(live), kOriginal) << "the copy's dismiss ended the parent's guard";
    EXPECT_FALSE(exists(saved));
}

// The guard waits for the program's own end, not only for the end of its
// pipe: a child the program forked (a helper not yet started anew) still
// holds the pipe, yet the original is back as soon as the program is
// killed, while that child lives on.
TEST_F(ResolvFile, TheGuardAnswersTheProgramsEndWhileAForkedChildHoldsItsPipe) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    putOriginal(Kind::Regular);
    Program program([&](Program& self) {
        auto f = file();
        const int guard = f.apply({"qortap0", {ip("8.8.8.8")}, ""}) ? f.guardPid() : -1;
        const pid_t child = fork();
        if (child == 0) {
            alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(30)).count() /
                                        1000));
            for (int i = 0; i < 300; ++i)
                pause();
            _exit(0);
        }
        self.say(guard);
        self.say(child);
        self.stay();
    });
    const std::optional<int> guard = program.heard();
    const std::optional<int> child = program.heard();
    ASSERT_TRUE(guard && *guard > 0);
    ASSERT_TRUE(child && *child > 0);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return waitsInPoll(*guard); }));
    program.kill(SIGKILL);
    EXPECT_TRUE(qor::testing::support::eventually([&] { return readFile(live) == kOriginal; }))
        << "the guard waited for the forked child";
    EXPECT_TRUE(running(*child));
    kill(*child, SIGKILL);
    EXPECT_TRUE(reaped(*child));
    EXPECT_TRUE(reaped(*guard));
    expectOriginal(Kind::Regular);
}

// A guard that cannot be started is no guard: the tunnel's file does not go
// in (on a reconnect the one in already goes), the original is back with no
// saved copy left, no child of the program is left, and the program hears
// once that no guard stands. Faults from outside: a variable the new start
// cannot pass on (E2BIG at the exec), and no descriptor left for its pipe.
TEST_F(ResolvFile, AGuardThatCannotBeStartedKeepsTheTunnelsFileOut) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.ok());
    // ProgramOthersMayWrite: the guard's program is a file another account
    // could have put there (it would run with the program's privileges);
    // NoProgram: there is none where the program looks; ProgramIsALink: a
    // link put where the program looks, to this build's own guard.
    enum class Fault { ExecFails, NoPipe, ProgramOthersMayWrite, NoProgram, ProgramIsALink };
    struct Row {
        Fault fault;
        bool reconnect;  // the tunnel's file of a first connect is in
    };
    const Row rows[] = {{Fault::ExecFails, false}, {Fault::NoPipe, false},
                        {Fault::ExecFails, true},  {Fault::ProgramOthersMayWrite, false},
                        {Fault::NoProgram, true},  {Fault::ProgramIsALink, false}};
    const std::string writable = dir.path() + "/others/qor-resolvguard";
    mkdir((dir.path() + "/others").c_str(), 0755);
    {
        // This build's guard program, in a copy any account may write.
        const int in = open(rc::guardProgram().c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(writable.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        char buf[65536];
        for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
            ASSERT_EQ(write(out, buf, static_cast<size_t>(n)), n);
        close(in);
        close(out);
        ASSERT_EQ(chmod(writable.c_str(), 0777), 0);
    }
    const std::string link = dir.path() + "/link-to-guard";
    ASSERT_EQ(symlink(rc::guardProgram().c_str(), link.c_str()), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.fault) * 10 + r.reconnect);
        putOriginal(Kind::Regular);
        Program program([&](Program& self) {
            static int lost = 0;
            rc::setGuardLost([] { ++lost; });
            auto f = file();
            const rc::InterfaceDns dns{"qortap0", {ip("8.8.8.8")}, ""};
            if (r.reconnect && !f.apply(dns)) self.say(-1);
            if (r.fault == Fault::ProgramOthersMayWrite) {
                rc::setGuardProgram(writable);
            } else if (r.fault == Fault::NoProgram) {
                rc::setGuardProgram(dir.path() + "/none/qor-resolvguard");
            } else if (r.fault == Fault::ProgramIsALink) {
                rc::setGuardProgram(link);
            } else if (r.fault == Fault::ExecFails) {
                // Longer than one string of an exec may be.
                setenv("QOR_TEST_OVERSIZED", std::string(256 * 1024, 'x').c_str(), 1);
            } else {
                // Every descriptor taken but one: enough for each file the
                // connect opens, none for a pipe.
                rlimit lim{};
                getrlimit(RLIMIT_NOFILE, &lim);
                lim.rlim_cur = 64;
                setrlimit(RLIMIT_NOFILE, &lim);
                int last = -1;
                for (int i = 0; i < 64; ++i) {
                    const int fd = dup(STDERR_FILENO);
                    if (fd < 0) break;
                    last = fd;
                }
                if (last >= 0) close(last);
            }
            const bool applied = f.apply(dns);
            self.say(applied ? 1 : 0);
            self.say(f.guardPid());
            self.say(lost);
        });
        EXPECT_EQ(program.heard(), std::optional<int>(0)) << "the connect went on";
        EXPECT_EQ(program.heard(), std::optional<int>(0)) << "a guard stands";
        EXPECT_EQ(program.heard(), std::optional<int>(1)) << "the program did not hear it once";
        expectOriginal(Kind::Regular);
        for (const int c : qor::testing::support::childrenOf(program.pid()))
            EXPECT_FALSE(running(c)) << "a child of the program is left: " << commandLineOf(c);
        program.kill(SIGKILL);
        expectOriginal(Kind::Regular);
    }
}

// Who may have put the guard's program there: it runs with the starting
// process's privileges. A root helper run from a user's build (the run
// command through sudo) runs that user's code already, so the guard beside
// it, of the same account, is no new trust; any other account's is refused.
TEST(GuardProgramTrust, RootTheStarterOrTheRunningProgramsOwnerAndNoOtherWriter) {
    constexpr uid_t kRoot = 0, kUser = 1000, kOther = 1001;
    struct Row {
        const char* what;
        mode_t mode;
        uid_t owner, self, programOwner;
        bool trusted;
    };
    const Row rows[] = {
        {"root's, for root", S_IFREG | 0755, kRoot, kRoot, kRoot, true},
        {"the user's, for the user", S_IFREG | 0755, kUser, kUser, kUser, true},
        {"the user's beside a root helper of the user's build", S_IFREG | 0755, kUser, kRoot, kUser, true},
        {"another account's beside a root helper of the user's build", S_IFREG | 0755, kOther, kRoot, kUser,
         false},
        {"the user's beside an installed root helper", S_IFREG | 0755, kUser, kRoot, kRoot, false},
        {"root's but group-writable", S_IFREG | 0775, kRoot, kRoot, kRoot, false},
        {"root's but world-writable", S_IFREG | 0757, kRoot, kRoot, kRoot, false},
        {"a folder", S_IFDIR | 0755, kRoot, kRoot, kRoot, false},
    };
    for (const Row& r : rows) {
        struct stat st {};
        st.st_mode = r.mode;
        st.st_uid = r.owner;
        EXPECT_EQ(rc::guardProgramTrusted(st, r.self, r.programOwner), r.trusted) << r.what;
    }
}

// A guard that keeps ending is replaced up to the limit; the next end is
// not, and the one who asked hears it once (the tunnel object then takes
// the tunnel down). Here with a limit of 3 and this process as the program.
TEST_F(ResolvFile, AGuardThatKeepsEndingIsGivenUpAndThatIsTold) {
    constexpr int kLimit = 3;
    rc::ResolverGuard::setRestartLimit(kLimit);
    int told[2];
    ASSERT_EQ(pipe2(told, O_CLOEXEC | O_NONBLOCK), 0);
    const int tell = told[1];
    rc::setGuardLost([tell] {
        const char c = 'l';
        [[maybe_unused]] const ssize_t n = write(tell, &c, 1);
    });
    auto toldTimes = [&] {
        char buf[8];
        const ssize_t n = read(told[0], buf, sizeof buf);
        return n > 0 ? static_cast<int>(n) : 0;
    };
    writeFile(live, kTunnelFile);
    rc::ResolverGuard guard;
    rc::ResolverOriginal original;
    original.kind = rc::ResolverOriginal::Kind::File;
    original.bytes = kOriginal;
    ASSERT_TRUE(guard.start(live, saved, kTunnelFile, original));
    int heard = 0;
    for (int round = 0; round <= kLimit; ++round) {
        SCOPED_TRACE(round);
        const pid_t running = guard.pid();
        ASSERT_GT(running, 0);
        ASSERT_EQ(kill(running, SIGKILL), 0);
        if (round < kLimit) {
            EXPECT_TRUE(qor::testing::support::eventually([&] {
                const pid_t now = guard.pid();
                return now > 0 && now != running;
            })) << "not replaced";
            heard += toldTimes();
            EXPECT_EQ(heard, 0);
        } else {
            EXPECT_TRUE(qor::testing::support::eventually([&] { return (heard += toldTimes()) > 0; }));
            EXPECT_EQ(guard.pid(), 0);
        }
    }
    EXPECT_EQ(heard + toldTimes(), 1);
    guard.dismiss();
    EXPECT_EQ(readFile(live), kTunnelFile);  // no guard put anything back
    rc::setGuardLost(nullptr);
    rc::ResolverGuard::setRestartLimit(100);
    close(told[0]);
    close(told[1]);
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
