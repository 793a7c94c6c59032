// How a client finds its root helper, and that a root client (or one with
// no helper to be had) sets none of the platform's seams.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/netlink/route.h"
#include "platform/netlink/writer.h"
#include "program/helper_link.h"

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

}  // namespace
