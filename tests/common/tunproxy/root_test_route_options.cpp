// Routes from options for real: the route list adds and removes kernel
// routes (and the default-route redirection) in a namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/base/win32.h"
#include "platform/adapters/adapters.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "support_logdir.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"

namespace tunproxy {
namespace {

namespace nl = qor::platform::netlink;
namespace ad = qor::platform::adapters;
using qor::testing::netns::ipv4;

class RouteOptionsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = qor::testing::netns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        debug_level_set(3);
        set_system_dir("C:\\Windows", nullptr);  // the route.exe text is written to the log
        ad::resetList();
        ASSERT_EQ(qor::testing::netns::addVeth("qr0", "qr1", {"192.0.2.10/24"}), "");
        ASSERT_EQ(nl::linkByName("qr0", link_), 0);
        ASSERT_EQ(qor::testing::netns::addDefaultRoute("192.0.2.1", link_.index), nl::kRouteOk);
    }
    // "dest/mask via hop" of every row of the main table.
    static std::vector<std::string> routes() {
        std::vector<nl::ForwardRow> rows;
        nl::LinuxRouteTable::dump(rows);
        std::vector<std::string> out;
        for (const nl::ForwardRow& r : rows) {
            char d[16], m[16], h[16];
            inet_ntop(AF_INET, &r.dest, d, sizeof d);
            inet_ntop(AF_INET, &r.mask, m, sizeof m);
            inet_ntop(AF_INET, &r.nextHop, h, sizeof h);
            out.push_back(std::string(d) + "/" + m + " via " + h);
        }
        return out;
    }
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    nl::LinkInfo link_;
    testing::LogDir log_;
};

TEST_F(RouteOptionsRoot, AddRedirectAndRemoveAgain) {
    gc_scope gc;
    route_option_list* opt = route_option_list_new(4, gc.get());
    opt->flags = RG_ENABLE | RG_REROUTE_GW | RG_DEF1;
    route_option_list_append(opt, "10.77.0.0", "255.255.0.0", nullptr, "5");
    route_option_list_append(opt, "net_gateway", nullptr, "vpn_gateway", nullptr);
    route_list* rl = route_list_new(4, gc.get());
    ASSERT_TRUE(route_list_init(rl, opt, "192.0.2.77", 0, ntohl(ipv4("203.0.113.5")), nullptr));
    ASSERT_TRUE(rl->rgi.flags & RGI_ADDR_DEFINED);
    EXPECT_EQ(rl->rgi.gateway_addr, ntohl(ipv4("192.0.2.1")));
    ASSERT_EQ(rl->n, 2);

    routes_add_all(rl, nullptr, nullptr, ROUTE_METHOD_IPAPI, nullptr);
    const std::vector<std::string> up = routes();
    EXPECT_TRUE(has(up, "203.0.113.5/255.255.255.255 via 192.0.2.1")) << log_.read();
    EXPECT_TRUE(has(up, "0.0.0.0/128.0.0.0 via 192.0.2.77"));
    EXPECT_TRUE(has(up, "128.0.0.0/128.0.0.0 via 192.0.2.77"));
    EXPECT_TRUE(has(up, "10.77.0.0/255.255.0.0 via 192.0.2.77"));
    EXPECT_TRUE(has(up, "192.0.2.1/255.255.255.255 via 192.0.2.77"));
    EXPECT_TRUE(has(up, "0.0.0.0/0.0.0.0 via 192.0.2.1"));  // def1 leaves the default route

    routes_delete_all(rl, nullptr, nullptr, ROUTE_METHOD_IPAPI, nullptr);
    const std::vector<std::string> down = routes();
    for (const char* gone : {"203.0.113.5/255.255.255.255 via 192.0.2.1", "0.0.0.0/128.0.0.0 via 192.0.2.77",
                             "128.0.0.0/128.0.0.0 via 192.0.2.77", "10.77.0.0/255.255.0.0 via 192.0.2.77",
                             "192.0.2.1/255.255.255.255 via 192.0.2.77"})
        EXPECT_FALSE(has(down, gone)) << gone;
    EXPECT_TRUE(has(down, "0.0.0.0/0.0.0.0 via 192.0.2.1"));
}

TEST_F(RouteOptionsRoot, ReplacedDefaultRouteComesBack) {
    gc_scope gc;
    route_option_list* opt = route_option_list_new(1, gc.get());
    opt->flags = RG_ENABLE | RG_REROUTE_GW | RG_LOCAL;
    route_list* rl = route_list_new(1, gc.get());
    ASSERT_TRUE(route_list_init(rl, opt, "192.0.2.77", 0, ntohl(ipv4("203.0.113.5")), nullptr));
    redirect_default_route_to_vpn(rl, nullptr, ROUTE_METHOD_IPAPI, nullptr);
    std::vector<std::string> now = routes();
    EXPECT_TRUE(has(now, "0.0.0.0/0.0.0.0 via 192.0.2.77")) << log_.read();
    EXPECT_FALSE(has(now, "0.0.0.0/0.0.0.0 via 192.0.2.1"));
    undo_redirect_default_route_to_vpn(rl, nullptr, ROUTE_METHOD_IPAPI, nullptr);
    now = routes();
    EXPECT_FALSE(has(now, "0.0.0.0/0.0.0.0 via 192.0.2.77"));
    EXPECT_TRUE(has(now, "0.0.0.0/0.0.0.0 via 192.0.2.1"));
}

}  // namespace
}  // namespace tunproxy
