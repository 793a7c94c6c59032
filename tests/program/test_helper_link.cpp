// How a client finds its root helper, and that a root client (or one with
// no helper to be had) sets none of the platform's seams.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/tunproxy/road/tun_operation.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/netlink/route.h"
#include "platform/netlink/writer.h"
#include "platform/privhelper/protocol.h"
#include "platform/resolvconf/resolvconf.h"
#include "program/helper_link.h"
#include "testing/support/ci.h"
#include "testing/support/support.h"

namespace {

using qor::program::HelperPlan;

// A machine with the given variables and executables.
qor::program::HelperProbe machine(std::string socket, std::set<std::string> executables) {
    qor::program::HelperProbe p;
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
        {"user, no helper beside it", false, "", {"/usr/bin/pkexec"}, HelperPlan::Way::Alone, ""},
    };
    for (const auto& r : table) {
        const HelperPlan plan =
            qor::program::planHelper(r.privileged, "/opt/qor", machine(r.socket, r.executables));
        EXPECT_EQ(plan.way, r.way) << r.what;
        const std::string where = plan.way == HelperPlan::Way::Socket ? plan.socketPath
                                  : plan.way == HelperPlan::Way::Pkexec
                                      ? plan.helperPath + " via " + plan.pkexecPath
                                      : "";
        EXPECT_EQ(where, r.where) << r.what;
    }
}

TEST(HelperLink, WithoutAHelperNothingIsSetAndNothingMoves) {
    namespace nl = qor::platform::netlink;
    const std::string lockDir = qor::platform::netcmdlock::lockDirectory();
    qor::program::HelperLink link(
        qor::program::planHelper(true, "/opt/qor", machine("/run/qorhelper.sock", {"/usr/bin/pkexec"})),
        "qortap0");
    EXPECT_FALSE(link.available());
    EXPECT_FALSE(link.useOwnFolders());
    EXPECT_FALSE(link.ensure());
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
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, plan.socketPath.data(), plan.socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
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
        const bool opened = link.ensure();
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
