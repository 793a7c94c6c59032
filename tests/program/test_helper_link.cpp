// How a client finds its root helper, and that a root client (or one with
// no helper to be had) sets none of the platform's seams.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/road/tun_operation.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/netlink/route.h"
#include "platform/netlink/writer.h"
#include "platform/privhelper/protocol.h"
#include "platform/resolvconf/resolvconf.h"
#include "program/helper_link.h"
#include "testing/support/ci.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace {

using qor::program::HelperPlan;

// A stand-in helper's listening socket at path; -1 when it cannot be had.
int listenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A machine with the given variables and executables; the helpers in
// `refused` fail the root check.
qor::program::HelperProbe machine(std::string socket, std::set<std::string> executables,
                                  std::set<std::string> refused = {}) {
    qor::program::HelperProbe p;
    p.refusal = [refused](const std::string& path, std::string* resolved) {
        *resolved = path;
        return refused.count(path) ? path + " is not root's" : std::string();
    };
    p.env = [socket](const char* name) {
        if (std::string(name) == "QOR_HELPER_SOCKET") return socket;
        if (std::string(name) == "PATH") return std::string("bin:/usr/local/bin:/usr/bin");
        return std::string();
    };
    p.executable = [executables](const std::string& path) { return executables.count(path) > 0; };
    return p;
}

TEST(HelperPlan, ChosenOnlyWithoutPrivilegesAndWhereAHelperCanBeHad) {
    const std::set<std::string> both{"/opt/qor/qorhelper", "/usr/bin/pkexec"};
    struct Row {
        const char* what;
        bool privileged;
        std::string socket;
        std::set<std::string> executables;
        HelperPlan::Way way;
        std::string where;  // the socket, or "helper via pkexec"
        std::set<std::string> refused = {};
    };
    const Row table[] = {
        {"root, with everything", true, "/run/qorhelper.sock", both, HelperPlan::Way::Alone, ""},
        {"user, socket named", false, "/run/qorhelper.sock", both, HelperPlan::Way::Socket,
         "/run/qorhelper.sock"},
        {"user, helper and pkexec", false, "", both, HelperPlan::Way::Pkexec,
         "/opt/qor/qorhelper via /usr/bin/pkexec"},
        {"user, no pkexec", false, "", {"/opt/qor/qorhelper"}, HelperPlan::Way::Alone, ""},
        {"user, pkexec only in a relative folder",
         false,
         "",
         {"/opt/qor/qorhelper", "bin/pkexec"},
         HelperPlan::Way::Alone,
         ""},
        // PATH is the user's: a pkexec found first on it is never the one.
        {"user, pkexec only in a folder of PATH's",
         false,
         "",
         {"/opt/qor/qorhelper", "/usr/local/bin/pkexec"},
         HelperPlan::Way::Alone,
         ""},
        {"user, no helper there", false, "", {"/usr/bin/pkexec"}, HelperPlan::Way::Alone, ""},
        {"user, a helper root may not run",
         false,
         "",
         both,
         HelperPlan::Way::Alone,
         "",
         {"/opt/qor/qorhelper"}},
        {"user, socket named, helper refused",
         false,
         "/run/qorhelper.sock",
         both,
         HelperPlan::Way::Socket,
         "/run/qorhelper.sock",
         {"/opt/qor/qorhelper"}},
    };
    for (const auto& r : table) {
        const HelperPlan plan = qor::program::planHelper(r.privileged, "/opt/qor/qorhelper",
                                                         machine(r.socket, r.executables, r.refused));
        EXPECT_EQ(plan.way, r.way) << r.what;
        EXPECT_EQ(plan.refused.empty(), r.way != HelperPlan::Way::Alone || r.refused.empty()) << r.what;
        const std::string where = plan.way == HelperPlan::Way::Socket ? plan.socketPath
                                  : plan.way == HelperPlan::Way::Pkexec
                                      ? plan.helperPath + " via " + plan.pkexecPath
                                      : "";
        EXPECT_EQ(where, r.where) << r.what;
    }
}

// Through pkexec root runs only a file that no account but root could have
// put or changed there. A file system of lstat facts, the helper at
// /usr/libexec/qorclient/qorhelper.
TEST(HelperRefusal, RootRunsOnlyAFileNoOtherAccountCouldHavePutThere) {
    using qor::program::PathFacts;
    const std::string helper = "/usr/libexec/qorclient/qorhelper";
    const PathFacts rootFile{0, 0, S_IFREG | 0755}, rootDir{0, 0, S_IFDIR | 0755};
    struct Row {
        const char* what;
        std::string path;  // whose facts change
        std::optional<PathFacts> facts;
        std::string refusal;  // "" taken, else the text's start
    };
    const Row table[] = {
        {"installed as root's", helper, rootFile, ""},
        {"root's group may write", helper, PathFacts{0, 0, S_IFREG | 0775}, ""},
        {"the user's file (a build)", helper, PathFacts{1000, 1000, S_IFREG | 0755},
         helper + " is not root's"},
        {"root's, any account writes", helper, PathFacts{0, 0, S_IFREG | 0757},
         helper + " can be written by other accounts"},
        {"root's, another group writes", helper, PathFacts{0, 100, S_IFREG | 0775},
         helper + " can be written by other accounts"},
        {"a link", helper, PathFacts{0, 0, S_IFLNK | 0777}, helper + " is not a regular file"},
        {"missing", helper, std::nullopt, helper + " is not there"},
        {"folder of the user's", "/usr/libexec/qorclient", PathFacts{1000, 1000, S_IFDIR | 0755},
         "the folder /usr/libexec/qorclient is not root's"},
        {"a parent any account writes", "/usr", PathFacts{0, 0, S_IFDIR | 0777},
         "the folder /usr can be written by other accounts"},
        {"a sticky shared folder", "/usr/libexec", PathFacts{0, 0, S_IFDIR | 01777},
         "the folder /usr/libexec can be written by other accounts"},
        {"the root folder of the user's", "/", PathFacts{1000, 0, S_IFDIR | 0755},
         "the folder / is not root's"},
    };
    for (const auto& r : table) {
        const auto lookup = [&](const std::string& p) -> std::optional<PathFacts> {
            if (p == r.path) return r.facts;
            return p == helper ? rootFile : rootDir;
        };
        EXPECT_EQ(qor::program::helperRefusal(helper, lookup), r.refusal) << r.what;
    }
    EXPECT_NE(qor::program::helperRefusal("opt/qorhelper", [&](const std::string&) { return rootFile; }), "");
}

// On the real file system: a helper the test made (the user's, or root's
// in a temporary folder every account can write into) is refused, the
// machine's own shell passes, reached through a link to its real path.
TEST(HelperRefusal, TheSystemCheckRefusesAHelperTheUserCouldReplace) {
    const auto probe = qor::program::systemHelperProbe();
    qor::testing::support::TempDir dir("qor_helper_check");
    const std::string fake = dir.path() + "/qorhelper";
    qor::testing::support::writeFile(fake, "#!/bin/sh\nid\n");
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    // Root's test stands in for the user: the file becomes nobody's.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(fake.c_str(), 65534, 65534), 0);
    }
    std::string resolved;
    const std::string refusal = probe.refusal(fake, &resolved);
    EXPECT_EQ(refusal, resolved + " is not root's");
    qor::program::HelperProbe real = qor::program::systemHelperProbe();
    real.env = [](const char* name) { return std::string(name) == "PATH" ? "/usr/bin" : ""; };
    real.executable = [](const std::string&) { return true; };
    const HelperPlan refused = qor::program::planHelper(false, fake, real);
    EXPECT_EQ(refused.way, HelperPlan::Way::Alone);
    EXPECT_EQ(refused.refused, refusal);

    const std::string link = dir.path() + "/sh";
    ASSERT_EQ(::symlink("/bin/sh", link.c_str()), 0);
    resolved.clear();
    EXPECT_EQ(probe.refusal(link, &resolved), "");
    char* real_sh = ::realpath("/bin/sh", nullptr);
    ASSERT_NE(real_sh, nullptr);
    EXPECT_EQ(resolved, real_sh);
    std::free(real_sh);
    ::unlink(link.c_str());
    ::unlink(fake.c_str());
}

TEST(HelperLink, WithoutAHelperNothingIsSetAndNothingMoves) {
    namespace nl = qor::platform::netlink;
    const std::string lockDir = qor::platform::netcmdlock::lockDirectory();
    qor::program::HelperLink link(
        qor::program::planHelper(true, "/opt/qor/qorhelper",
                                 machine("/run/qorhelper.sock", {"/usr/bin/pkexec"})),
        "qortap0");
    EXPECT_FALSE(link.available());
    EXPECT_FALSE(link.useOwnFolders());
    EXPECT_EQ(link.ensure(), qor::app::TunnelAccess::kNeedsRoot);
    EXPECT_EQ(qor::platform::netcmdlock::lockDirectory(), lockDir);
    EXPECT_EQ(nl::linkWriter(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<nl::LinuxRouteTable>(nl::routeTable()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<qor::platform::dnsfilter::NftFilterEngine>(
                  qor::platform::dnsfilter::filterEngine()),
              nullptr);
}

// With a helper, what the client writes is the user's: its lock folder and
// the resolver layer's state go to "$XDG_RUNTIME_DIR/qorclient", made 0700.
TEST(HelperLink, AClientWithAHelperKeepsItsStateInTheUsersRuntimeFolder) {
    namespace lk = qor::platform::netcmdlock;
    namespace rc = qor::platform::resolvconf;
    struct Restore {
        std::string lock = lk::lockDirectory(), state = rc::stateDirectory(), run = rc::runDirectory();
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string runtimeValue = runtime ? runtime : "";
        ~Restore() {
            lk::setLockDirectory(lock);
            rc::setStateDirectory(state);
            rc::setRunDirectory(run);
            if (runtime)
                ::setenv("XDG_RUNTIME_DIR", runtimeValue.c_str(), 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
        }
    } restore;
    const qor::testing::support::TempDir dir("qor-runtime");
    ASSERT_FALSE(dir.path().empty());
    const std::string& runtime = dir.path();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    HelperPlan plan;
    plan.way = HelperPlan::Way::Socket;
    plan.socketPath = runtime + "/helper.sock";
    qor::program::HelperLink link(plan, "qortap0");
    EXPECT_TRUE(link.useOwnFolders());
    const std::string own = runtime + "/qorclient";
    EXPECT_EQ(lk::lockDirectory(), own);
    EXPECT_EQ(rc::stateDirectory(), own);
    EXPECT_EQ(rc::runDirectory(), own);
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

// The lines the platform layers log while it lives.
class PlatformLog {
public:
    PlatformLog() {
        qor::platform::setLogSink([this](qor::platform::LogLevel, std::string_view text) {
            std::lock_guard lock(m_);
            text_.append(text).append("\n");
        });
    }
    ~PlatformLog() { qor::platform::setLogSink({}); }
    std::string text() const {
        std::lock_guard lock(m_);
        return text_;
    }

private:
    mutable std::mutex m_;
    std::string text_;
};

// A helper's socket that the test itself serves: it answers the start (hello
// and exemption) of each client, up to `clients` one after another; with
// `sayEnding`, once the test says so (sayEnding()) it tells the first client
// that it ends (as a helper told to end does) before it takes the next. It
// closes the connections when told.
class FakeHelperSocket {
public:
    explicit FakeHelperSocket(std::string path, int clients = 1, bool sayEnding = false)
        : path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::listen(listener_, 1) == 0;
        if (!ok_) return;
        thread_ = std::thread([this, clients, sayEnding] {
            namespace ph = qor::platform::privhelper;
            std::vector<int> conns;
            for (int i = 0; i < clients; ++i) {
                pollfd p{listener_, POLLIN, 0};
                while (::poll(&p, 1, 50) == 0) {
                    std::lock_guard lock(m_);
                    if (end_) break;
                }
                if (!(p.revents & POLLIN)) break;
                const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) break;
                conns.push_back(conn);
                accepted_.fetch_add(1);
                for (const ph::Fields& reply :
                     {ph::okReply({"4242"}), ph::okReply({"mark", "", "", "0", "4242"})}) {
                    if (ph::receiveMessage(conn).status != ph::ReceiveStatus::Message) break;
                    ph::sendMessage(conn, *ph::encodeMessage(reply));
                }
                if (sayEnding && i == 0) {
                    {
                        std::unique_lock lock(m_);
                        cv_.wait(lock, [this] { return end_ || ending_; });
                    }
                    ph::sendMessage(conn, *ph::encodeMessage(ph::endingNotice()));
                }
            }
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return end_; });
            for (int conn : conns)
                ::close(conn);
        });
    }
    ~FakeHelperSocket() {
        endConnection();
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    int accepted() const { return accepted_.load(); }
    void sayEnding() {
        std::lock_guard lock(m_);
        ending_ = true;
        cv_.notify_all();
    }
    // The helper ends: its end of the connection closes, and nothing more
    // is reached at the path.
    void endConnection() {
        ::unlink(path_.c_str());
        std::lock_guard lock(m_);
        end_ = true;
        cv_.notify_all();
    }

private:
    std::string path_;
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<int> accepted_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool end_ = false;
    bool ending_ = false;
    std::thread thread_;
};

// A helper that said it is ending (told to end, it still serves a while so
// the tunnel can be taken down through it) is not taken for the next
// connect: that one reaches a helper anew.
TEST(HelperLink, AHelperThatSaidItEndsIsNotTakenForTheNextConnect) {
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "the helper's socket must be root's (run as root)");
    const qor::testing::support::TempDir dir("qor-helper-link");
    ASSERT_FALSE(dir.path().empty());
    PlatformLog log;
    FakeHelperSocket helper(dir.path() + "/helper.sock", 2, true);
    ASSERT_TRUE(helper.ok());
    HelperPlan plan;
    plan.way = HelperPlan::Way::Socket;
    plan.socketPath = dir.path() + "/helper.sock";
    {
        qor::program::HelperLink link(plan, "qortap0");
        ASSERT_EQ(link.ensure(), qor::app::TunnelAccess::kGranted);
        helper.sayEnding();
        ASSERT_TRUE(qor::testing::support::eventually([&] {
            return log.text().find("the helper is ending") != std::string::npos;
        })) << log.text();
        EXPECT_EQ(link.ensure(), qor::app::TunnelAccess::kGranted);
        EXPECT_EQ(helper.accepted(), 2) << "the ending helper was taken again";
    }
}

// The report of a lost helper is slow while the window's next connect opens
// the helper again: the link lets go of the lost channel while the report
// still runs on the channel's watcher thread. The last owner of the channel
// must not go on that thread (its destructor would join the thread it runs
// on: std::terminate).
TEST(HelperLink, ALostHelperWhoseReportIsSlowIsLetGoWithoutEndingTheProcess) {
    namespace rc = qor::platform::resolvconf;
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "the helper's socket must be root's (run as root)");
    const qor::testing::support::TempDir dir("qor-helper-link");
    ASSERT_FALSE(dir.path().empty());
    FakeHelperSocket helper(dir.path() + "/helper.sock");
    ASSERT_TRUE(helper.ok());
    HelperPlan plan;
    plan.way = HelperPlan::Way::Socket;
    plan.socketPath = dir.path() + "/helper.sock";

    std::mutex m;
    std::condition_variable cv;
    bool reporting = false, reopened = false;
    rc::setGuardLost([&] {
        std::unique_lock lock(m);
        reporting = true;
        cv.notify_all();
        // Slow: it waits for the next open to have let go, a while at most.
        cv.wait_for(lock, qor::testing::support::scaled(std::chrono::milliseconds(500)),
                    [&] { return reopened; });
    });
    struct Restore {
        ~Restore() { rc::setGuardLost(nullptr); }
    } restore;

    qor::program::HelperLink link(plan, "qortap0");
    ASSERT_EQ(link.ensure(), qor::app::TunnelAccess::kGranted);
    helper.endConnection();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, qor::testing::support::scaled(std::chrono::seconds(10)), [&] {
            return reporting;
        })) << "the loss was never reported";
    }
    // Its socket is gone with it: not running.
    EXPECT_EQ(link.ensure(), qor::app::TunnelAccess::kHelperUnreachable);
    {
        std::lock_guard lock(m);
        reopened = true;
        cv.notify_all();
    }
    // The process is still here; the seams are the process's own again.
    EXPECT_EQ(qor::platform::netlink::linkWriter(), nullptr);
}

// A stand-in for pkexec: writes its pid down, then does `body`.
std::string standIn(const std::string& dir, const std::string& body) {
    const std::string path = dir + "/pkexec";
    qor::testing::support::writeFile(path, "#!/bin/sh\necho $$ > " + dir + "/pid.part\nmv " + dir +
                                               "/pid.part " + dir + "/pid\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
}

// Whether `pid` has been reaped (it is no child of ours any more); a stand-in
// the product left running is ended here so that the failure leaves nothing.
bool reaped(pid_t pid) {
    if (pid <= 0) return false;
    if (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

pid_t pidIn(const std::string& dir) {
    const std::string text = qor::testing::support::readFile(dir + "/pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// How a pkexec start ends when the helper never answers: each way gets its
// own answer and its own line in the log, and the stand-in is reaped in
// every case, one the client gave up on included (it would otherwise stay
// a zombie child of the window once it failed at last).
TEST(HelperLink, EachWayAPkexecStartFailsIsToldApartAndReaped) {
    using Access = qor::app::TunnelAccess;
    struct Row {
        const char* name;
        const char* body;
        Access answer;
        const char* logged;
        std::chrono::milliseconds passwordBound;  // the rows that end by themselves wait for that, at most
    };
    const auto ample = qor::testing::support::scaled(std::chrono::seconds(30));
    const Row table[] = {
        {"prompt dismissed or wrong password", "exit 126", Access::kRefused, "pkexec exit status 126", ample},
        {"no authentication agent", "exit 127", Access::kNoAgent, "pkexec exit status 127", ample},
        {"another account's tunnel owns the machine", "exit 3", Access::kAnotherTunnel,
         "another account's connection is running", ample},
        {"the helper ended otherwise", "exit 1", Access::kHelperEnded, "(exit status 1)", ample},
        {"no answer in time, pkexec still asking", "exec sleep 60", Access::kTimedOut, "not given in time",
         std::chrono::milliseconds(300)},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        const qor::testing::support::TempDir dir("qor-pkexec");
        ASSERT_FALSE(dir.path().empty());
        HelperPlan plan;
        plan.way = HelperPlan::Way::Pkexec;
        plan.pkexecPath = standIn(dir.path(), row.body);
        plan.helperPath = "/usr/libexec/qorhelper";
        PlatformLog log;
        int asked = 0;
        {
            qor::program::HelperLink link(plan, "qortap0", row.passwordBound);
            ASSERT_EQ(link.ensure(link.ask(), [&] { ++asked; }), row.answer) << log.text();
            EXPECT_EQ(asked, 1) << "the ask for the password was not told";
            EXPECT_TRUE(reaped(pidIn(dir.path()))) << "the stand-in is left a child of the window";
        }
        EXPECT_NE(log.text().find(row.logged), std::string::npos) << log.text();
    }
}

// A cancel in the window ends the pkexec it started, whose prompt would
// otherwise stay open and hold the next connect; a cancel before the open
// began starts none.
TEST(HelperLink, AWithdrawEndsThePkexecStartItAskedFor) {
    using Access = qor::app::TunnelAccess;
    const qor::testing::support::TempDir dir("qor-pkexec");
    ASSERT_FALSE(dir.path().empty());
    HelperPlan plan;
    plan.way = HelperPlan::Way::Pkexec;
    plan.pkexecPath = standIn(dir.path(), "exec sleep 60");
    plan.helperPath = "/usr/libexec/qorhelper";
    qor::program::HelperLink link(plan, "qortap0");  // the real two-minute wait for the password

    std::atomic<bool> asking{false}, done{false};
    Access answer = Access::kGranted;
    const uint64_t ticket = link.ask();
    std::thread open([&] {
        answer = link.ensure(ticket, [&] { asking = true; });
        done = true;
    });
    const bool asked =
        qor::testing::support::eventually([&] { return asking.load() && pidIn(dir.path()) > 0; });
    const pid_t pid = pidIn(dir.path());
    link.withdraw();
    const bool ended = qor::testing::support::eventually([&] { return done.load(); });
    if (!ended && pid > 0) ::kill(pid, SIGKILL);  // the open would wait two minutes
    open.join();
    ASSERT_TRUE(asked) << "pkexec never started";
    EXPECT_TRUE(ended) << "the open still waited on the prompt";
    EXPECT_EQ(answer, Access::kWithdrawn);
    EXPECT_TRUE(reaped(pid)) << "the withdrawn pkexec is left a child of the window";

    // Withdrawn before it began: nothing starts.
    ::unlink((dir.path() + "/pid").c_str());
    const uint64_t next = link.ask();
    link.withdraw();
    EXPECT_EQ(link.ensure(next), Access::kWithdrawn);
    EXPECT_EQ(pidIn(dir.path()), -1) << "a withdrawn open started pkexec";
}

// The link as the program opens it, to a helper that answers its start and
// is then killed: the tunnel hears of it as of a lost adapter (its ended
// callback, from which the connection is taken down), through the link's
// own wiring and nothing the test adds.
TEST(HelperLink, AHelperThatGoesEndsTheTunnel) {
    namespace ph = qor::platform::privhelper;
    // The link takes only a helper that runs as root.
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (the helper's socket is checked to be root's)");
    const qor::testing::support::TempDir dir("qor-helper-link");
    ASSERT_FALSE(dir.path().empty());
    HelperPlan plan;
    plan.way = HelperPlan::Way::Socket;
    plan.socketPath = dir.path() + "/helper.sock";
    const int listener = listenAt(plan.socketPath);
    ASSERT_GE(listener, 0);
    // Answers hello and exempt as a helper would, then waits to be killed.
    std::atomic<int> helperEnd{-1};
    std::thread helper([&] {
        const int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) return;
        for (int i = 0; i < 2; ++i) {
            const ph::Received got = ph::receiveMessage(sock);
            if (got.status != ph::ReceiveStatus::Message) break;
            const auto request = ph::decodeMessage(got.bytes);
            const ph::Fields reply = request && request->front() == "hello"
                                         ? ph::okReply({"4321"})
                                         : ph::okReply({"mark", "", "", "0", "1909784659"});
            ph::sendMessage(sock, *ph::encodeMessage(reply));
        }
        helperEnd = sock;
    });

    tunproxy::TunOperation tunnel;
    std::atomic<int> ended{0};
    tunnel.setEndedCallback([&] { ++ended; });
    {
        qor::program::HelperLink link(plan, "qortap0");
        const bool opened = link.ensure() == qor::app::TunnelAccess::kGranted;
        ::shutdown(listener, SHUT_RDWR);  // a helper never reached stops waiting
        helper.join();
        ::close(listener);
        ASSERT_TRUE(opened);
        ASSERT_GE(helperEnd.load(), 0);
        EXPECT_EQ(ended.load(), 0);
        ::close(helperEnd.load());  // the helper is killed
        EXPECT_TRUE(
            qor::testing::support::eventually([&] { return ended.load() > 0; }, std::chrono::seconds(10)))
            << "the tunnel did not hear that the helper is gone";
    }
    EXPECT_EQ(ended.load(), 1);
    tunnel.setEndedCallback({});
}

}  // namespace

namespace {

// A connect through a helper whose device open is refused because another
// account's tunnel owns the machine's: the open once failed as the
// program's own ("adapters in use", a fatal error that ended the window).
// Now it fails with the text the window tells the user by, and nothing
// more is set up.
TEST(HelperLink, ADeviceOpenRefusedForAnotherAccountsTunnelSaysSo) {
    namespace ph = qor::platform::privhelper;
    namespace lk = qor::platform::netcmdlock;
    namespace rc = qor::platform::resolvconf;
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (the helper's socket is checked to be root's)");
    struct Restore {
        std::string lock = lk::lockDirectory(), state = rc::stateDirectory(), run = rc::runDirectory();
        ~Restore() {
            lk::setLockDirectory(lock);
            rc::setStateDirectory(state);
            rc::setRunDirectory(run);
        }
    } restore;
    const qor::testing::support::TempDir dir("qor-helper-link");
    ASSERT_FALSE(dir.path().empty());
    // The client's own state, as a client with a helper keeps it.
    lk::setLockDirectory(dir.path());
    rc::setStateDirectory(dir.path());
    rc::setRunDirectory(dir.path());
    HelperPlan plan;
    plan.way = HelperPlan::Way::Socket;
    plan.socketPath = dir.path() + "/helper.sock";
    const int listener = listenAt(plan.socketPath);
    ASSERT_GE(listener, 0);
    // Answers the start as a helper does, refuses the device open as one
    // beside another's tunnel does, and every later request.
    std::vector<std::string> asked;
    std::thread helper([&] {
        const int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) return;
        for (int i = 0; i < 64; ++i) {
            const ph::Received got = ph::receiveMessage(sock);
            if (got.status != ph::ReceiveStatus::Message) break;
            const auto request = ph::decodeMessage(got.bytes);
            if (!request || request->empty()) break;
            const std::string op = request->front();
            asked.push_back(op);
            const ph::Fields reply = op == "hello" ? ph::okReply({"4321"})
                                     : op == "tun-open"
                                         ? ph::refusedReply("another account's connection is running")
                                     : i == 1 ? ph::okReply({"mark", "", "", "0", "1909784659"})
                                              : ph::refusedReply("no device yet");
            ph::sendMessage(sock, *ph::encodeMessage(reply));
        }
        ::close(sock);
    });

    tunproxy::TunOperation tunnel;
    {
        qor::program::HelperLink link(plan, "qortap0");
        ASSERT_EQ(link.ensure(), qor::app::TunnelAccess::kGranted);
        tunnel.init(tunproxy::TunConfig{1350, "10.128.225.118", "10.128.225.117"});
        std::string err;
        EXPECT_FALSE(tunnel.open(err));
        EXPECT_EQ(err, tunproxy::kTunnelOwnedElsewhereText);
        EXPECT_FALSE(tunnel.isOpen());
        tunnel.close();
    }
    ::shutdown(listener, SHUT_RDWR);
    helper.join();
    ::close(listener);
    // Nothing was asked of the helper past the refused open.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "tun-open");
    EXPECT_FALSE(lk::tunnelOwnerHeld());
}

}  // namespace
