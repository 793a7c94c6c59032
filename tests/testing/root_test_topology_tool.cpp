// qor_topology, the run command's namespaces: the command runs in the client
// namespace (its own link, default route and resolver file) with the
// topology's values in its environment; a stop of the tool reaches the
// command first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/process/process.h"
#include "testing/support/support.h"

namespace {

namespace ns = qor::testing::netns;
namespace pr = qor::testing::process;
namespace support = qor::testing::support;
using namespace std::chrono_literals;

bool has(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST(TopologyTool, TheCommandRunsInTheClientNamespaceWithTheTopologysValues) {
    QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces)");
    const auto r = support::runProgram(
        {QOR_TOPOLOGY_EXE, "--login", "10001:token-10001", "--", "sh", "-c",
         "ip -o -4 addr show qc-phys; ip route show default; cat /etc/resolv.conf; "
         "echo \"access=$QOR_TOPO_ACCESS dns=$QOR_TOPO_DNS web=$QOR_TOPO_WEB_NAME$QOR_TOPO_WEB_PATH "
         "echo=$QOR_TOPO_ECHO key=${#QOR_TOPO_ACCESS_KEY} sha=${#QOR_TOPO_WEB_SHA256}\"; exit 7"},
        {}, 30s);
    EXPECT_EQ(r.exitCode, 7) << r.err;
    EXPECT_TRUE(has(r.out, "192.0.2.2/24")) << r.out;
    EXPECT_TRUE(has(r.out, "default via 192.0.2.1")) << r.out;
    EXPECT_TRUE(has(r.out, "nameserver 192.0.2.53")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "access=198.51.100.1:4430 dns=203.0.113.53 web=www.road.example/blob "
                    "echo=203.0.113.7 key=44 sha=64"))
        << r.out;
    // None of it is in the namespace of the test.
    EXPECT_FALSE(ns::linkExists("qc-phys"));
}

// The access server's behaviour: one it knows is taken and the command runs;
// any other is refused with the usage's status before anything is built.
TEST(TopologyTool, TakesTheAccessBehavioursItKnowsOnly) {
    QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces)");
    const struct {
        const char* behaviour;
        int status;
    } cases[] = {
        {"close", 7}, {"refuse=500", 7}, {"fail", 7}, {"closed", 2}, {"refuse=0", 2}, {"refuse=x", 2},
    };
    for (const auto& c : cases) {
        const auto r = support::runProgram(
            {QOR_TOPOLOGY_EXE, "--access-behaviour", c.behaviour, "--", "sh", "-c", "exit 7"}, {}, 30s);
        EXPECT_EQ(r.exitCode, c.status) << c.behaviour << ": " << r.err;
        EXPECT_EQ(has(r.err, "usage: "), c.status == 2) << c.behaviour << ": " << r.err;
    }
}

TEST(TopologyTool, AStopIsPassedToTheCommandWhoseEndEndsTheTool) {
    QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces)");
    support::TempDir dir;
    const std::string ready = dir.path() + "/ready";
    const std::string script = "trap 'exit 3' TERM; touch " + ready + "; while :; do sleep 0.1; done";
    pr::ProcessSetup setup;
    setup.argv = {QOR_TOPOLOGY_EXE, "--", "sh", "-c", script};
    pr::Process tool(setup);
    ASSERT_TRUE(tool.started()) << tool.failure();
    const bool up = support::eventually([&] { return access(ready.c_str(), F_OK) == 0; }, 20s);
    ASSERT_TRUE(tool.signal(SIGTERM));
    const auto status = tool.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(up);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}

}  // namespace
