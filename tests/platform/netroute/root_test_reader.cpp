// Each test runs in its own process (one ctest entry each) and moves it into
// a fresh network namespace first, so links and routes made here never reach
// the host and vanish with the process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/netroute/netroute.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"

namespace qor::platform::netroute {
namespace {

// Runs the ip tool with fixed words (no shell); true on exit status 0.
// Bounded: killed after 10 s.
bool ipTool(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return qor::testing::support::runProgram(args).exitCode == 0;
}

uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

class NetrouteReader : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = qor::testing::netns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
    }

    // A veth pair whose near end carries the given address, up.
    void link(const std::string& name, const std::string& cidr) {
        ASSERT_EQ(qor::testing::netns::addVeth(name, name + "p", {cidr}), "");
    }

    static std::optional<DefaultRouteLocal> ask() { return LinuxLocalAddressProvider().defaultRouteLocal(); }
};

TEST_F(NetrouteReader, NoDefaultRouteGivesNothing) {
    ASSERT_NO_FATAL_FAILURE(link("q0", "10.77.0.2/24"));
    EXPECT_FALSE(ask());
    char buf[128] = {};
    setLocalAddressProvider(nullptr);  // the Linux provider
    default_route_local_address(buf, sizeof buf);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(NetrouteReader, ReadsMainTableAndInterfaces) {
    ASSERT_NO_FATAL_FAILURE(link("q0", "10.77.0.2/24"));
    ASSERT_TRUE(ipTool({"addr", "add", "10.77.0.9/24", "dev", "q0", "label", "q0:1"}));
    ASSERT_TRUE(ipTool({"route", "add", "default", "via", "10.77.0.1", "dev", "q0", "metric", "100"}));
    // A default route in another table must not count.
    ASSERT_TRUE(ipTool({"route", "add", "default", "via", "10.77.0.1", "dev", "q0", "table", "100"}));

    std::vector<RouteRow> routes;
    ASSERT_TRUE(readMainIpv4Routes(routes));
    const int q0 = static_cast<int>(if_nametoindex("q0"));
    int defaults = 0;
    for (const RouteRow& r : routes) {
        EXPECT_NE(r.destination, ip("127.0.0.1")) << "local table leaked in";
        if (r.destination == 0 && r.netmask == 0) {
            ++defaults;
            EXPECT_EQ(r.gateway, ip("10.77.0.1"));
            EXPECT_EQ(r.metric, 100u);
            EXPECT_EQ(r.ifIndex, q0);
        }
    }
    EXPECT_EQ(defaults, 1);

    std::vector<InterfaceInfo> ifs;
    ASSERT_TRUE(readIpv4Interfaces(ifs));
    const InterfaceInfo* found = nullptr;
    for (const auto& i : ifs)
        if (i.name == "q0") found = &i;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->index, q0);
    ASSERT_EQ(found->addresses.size(), 2u);  // the alias label belongs to q0
    EXPECT_EQ(found->addresses[0].address, ip("10.77.0.2"));
    EXPECT_EQ(found->addresses[0].netmask, 0xFFFFFF00u);
    EXPECT_EQ(found->addresses[1].address, ip("10.77.0.9"));

    EXPECT_EQ(ask(), (DefaultRouteLocal{"10.77.0.2", "q0"}));
}

TEST_F(NetrouteReader, LowestMetricAndItsAdapterWin) {
    ASSERT_NO_FATAL_FAILURE(link("q0", "10.77.0.2/24"));
    ASSERT_NO_FATAL_FAILURE(link("q1", "10.88.0.2/24"));
    ASSERT_TRUE(ipTool({"route", "add", "default", "via", "10.77.0.1", "dev", "q0", "metric", "100"}));
    ASSERT_TRUE(ipTool({"route", "add", "default", "via", "10.88.0.1", "dev", "q1", "metric", "50"}));
    EXPECT_EQ(ask(), (DefaultRouteLocal{"10.88.0.2", "q1"}));

    setLocalAddressProvider(nullptr);
    char buf[128] = {};
    default_route_local_address(buf, sizeof buf);
    EXPECT_STREQ(buf, "10.88.0.2");

    ASSERT_TRUE(ipTool({"route", "del", "default", "via", "10.88.0.1", "dev", "q1", "metric", "50"}));
    EXPECT_EQ(ask(), (DefaultRouteLocal{"10.77.0.2", "q0"}));
    // A link going down takes its addresses out of the choice.
    ASSERT_TRUE(ipTool({"link", "set", "q0", "down"}));
    EXPECT_FALSE(ask());
}

TEST_F(NetrouteReader, OnLinkGatewayFallsBackToRouteInterface) {
    ASSERT_NO_FATAL_FAILURE(link("q2", "10.99.0.2/32"));
    ASSERT_TRUE(ipTool({"route", "add", "default", "via", "192.0.2.1", "dev", "q2", "onlink"}));
    EXPECT_EQ(ask(), (DefaultRouteLocal{"10.99.0.2", "q2"}));
}

TEST_F(NetrouteReader, MultipathDefaultUsesFirstHop) {
    ASSERT_NO_FATAL_FAILURE(link("q0", "10.77.0.2/24"));
    ASSERT_NO_FATAL_FAILURE(link("q1", "10.88.0.2/24"));
    ASSERT_TRUE(ipTool({"route", "add", "default", "nexthop", "via", "10.88.0.1", "dev", "q1", "nexthop",
                        "via", "10.77.0.1", "dev", "q0"}));
    EXPECT_EQ(ask(), (DefaultRouteLocal{"10.88.0.2", "q1"}));
}

}  // namespace
}  // namespace qor::platform::netroute
