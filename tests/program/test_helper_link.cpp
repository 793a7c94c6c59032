// How a client finds its root helper, and that a root client (or one with
// no helper to be had) sets none of the platform's seams.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <set>
#include <string>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/netlink/route.h"
#include "platform/netlink/writer.h"
#include "platform/resolvconf/resolvconf.h"
#include "program/helper_link.h"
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

}  // namespace
