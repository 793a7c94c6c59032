// Routes from options for real: the route list adds and removes kernel
// routes (and the default-route redirection) in a namespace of the test's own,
// through the IP Helper path, the route.exe commands and the netsh IPv6 route
// commands alike.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/base/win32.h"
#include "common/tunproxy/road/tap.h"
#include "platform/adapters/adapters.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/tun/tun.h"
#include "support_logdir.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"

namespace tunproxy {
namespace {

namespace nl = qor::platform::netlink;
namespace ad = qor::platform::adapters;
namespace ns = qor::testing::netns;
using qor::testing::netns::ipv4;

uint32_t host(const char* dotted) {
    return ntohl(ipv4(dotted));
}

// A negative metric stands for "none given": the flag stays off and the field is zero. A metric of
// 0 counts as given, since the test is >= 0. ROUTE_ADDED is left clear, so the entry reads as not
// installed until route_add marks it.
route_entry entry(const char* network, const char* netmask, const char* gateway, int metric = -1) {
    route_entry r;
    r.flags = ROUTE_DEFINED | (metric >= 0 ? ROUTE_METRIC_DEFINED : 0);
    r.network = host(network);
    r.netmask = host(netmask);
    r.gateway = host(gateway);
    r.metric = metric >= 0 ? metric : 0;
    return r;
}

// The metric of the kernel's row dest/mask via hop; -1 when there is none.
int kernelMetric(const char* dest, const char* mask, const char* via) {
    std::vector<nl::ForwardRow> rows;
    nl::LinuxRouteTable::dump(rows);
    // The first row that agrees in all three parts decides. Both sides are in network byte order
    // here, so nothing is swapped, unlike in the comparisons against route_entry fields.
    for (const nl::ForwardRow& r : rows)
        if (r.dest == ipv4(dest) && r.mask == ipv4(mask) && r.nextHop == ipv4(via))
            return static_cast<int>(r.metric1);
    // Zero would not do for "no row", because a kernel route can have metric 0.
    return -1;
}

class RouteOptionsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to come first, since the steps after it change links and routes that would
        // otherwise be the machine's own. An empty string means success; any other text is the
        // reason handed to the prerequisite check.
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
    // Compares whole strings, so a route to the right destination with another mask or another hop
    // is no match.
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    // Filled in by SetUp. Its index is what ties an expected route to this interface and not
    // merely to a gateway address.
    nl::LinkInfo link_;
    // Reading does not empty the log: text from earlier steps stays in later reads. A check that a
    // message is absent therefore has to run before the step that provokes it.
    testing::LogDir log_;
};

TEST_F(RouteOptionsRoot, AddRedirectAndRemoveAgain) {
    // Both lists are allocated from this scope, so it has to stay alive as long as they are used.
    // Nothing frees them one by one.
    gc_scope gc;
    route_option_list* opt = route_option_list_new(4, gc.get());
    opt->flags = RG_ENABLE | RG_REROUTE_GW | RG_DEF1;
    route_option_list_append(opt, "10.77.0.0", "255.255.0.0", nullptr, "5");
    route_option_list_append(opt, "net_gateway", nullptr, "vpn_gateway", nullptr);
    route_list* rl = route_list_new(4, gc.get());
    // The remote address is wanted in host order, like the gateway address that init finds in the
    // kernel's table and stores in rgi.
    ASSERT_TRUE(route_list_init(rl, opt, "192.0.2.77", 0, ntohl(ipv4("203.0.113.5")), nullptr));
    ASSERT_TRUE(rl->rgi.flags & RGI_ADDR_DEFINED);
    EXPECT_EQ(rl->rgi.gateway_addr, ntohl(ipv4("192.0.2.1")));
    // Just the two options count here. The routes of the redirection are added beside the array
    // and do not show up in n.
    ASSERT_EQ(rl->n, 2);

    routes_add_all(rl, nullptr, nullptr, ROUTE_METHOD_IPAPI, nullptr);
    const std::vector<std::string> up = routes();
    EXPECT_TRUE(has(up, "203.0.113.5/255.255.255.255 via 192.0.2.1")) << log_.read();
    EXPECT_TRUE(has(up, "0.0.0.0/128.0.0.0 via 192.0.2.77"));
    EXPECT_TRUE(has(up, "128.0.0.0/128.0.0.0 via 192.0.2.77"));
    EXPECT_TRUE(has(up, "10.77.0.0/255.255.0.0 via 192.0.2.77"));
    EXPECT_TRUE(has(up, "192.0.2.1/255.255.255.255 via 192.0.2.77"));
    EXPECT_TRUE(has(up, "0.0.0.0/0.0.0.0 via 192.0.2.1"));  // def1 leaves the default route

    // The same list goes in again, because its entries carry the flags that tell which routes were
    // really added.
    routes_delete_all(rl, nullptr, nullptr, ROUTE_METHOD_IPAPI, nullptr);
    const std::vector<std::string> down = routes();
    for (const char* gone : {"203.0.113.5/255.255.255.255 via 192.0.2.1", "0.0.0.0/128.0.0.0 via 192.0.2.77",
                             "128.0.0.0/128.0.0.0 via 192.0.2.77", "10.77.0.0/255.255.0.0 via 192.0.2.77",
                             "192.0.2.1/255.255.255.255 via 192.0.2.77"})
        EXPECT_FALSE(has(down, gone)) << gone;
    EXPECT_TRUE(has(down, "0.0.0.0/0.0.0.0 via 192.0.2.1"));
}

// Without RG_DEF1 the default route itself is exchanged. The redirect and its undo are called
// directly, so no routes from options take part.
TEST_F(RouteOptionsRoot, ReplacedDefaultRouteComesBack) {
    gc_scope gc;
    route_option_list* opt = route_option_list_new(1, gc.get());
    opt->flags = RG_ENABLE | RG_REROUTE_GW | RG_LOCAL;
    route_list* rl = route_list_new(1, gc.get());
    ASSERT_TRUE(route_list_init(rl, opt, "192.0.2.77", 0, ntohl(ipv4("203.0.113.5")), nullptr));
    redirect_default_route_to_vpn(rl, nullptr, ROUTE_METHOD_IPAPI, nullptr);
    std::vector<std::string> now = routes();
    EXPECT_TRUE(has(now, "0.0.0.0/0.0.0.0 via 192.0.2.77")) << log_.read();
    // The old row has to be gone from the table, not just outranked by the new one.
    EXPECT_FALSE(has(now, "0.0.0.0/0.0.0.0 via 192.0.2.1"));
    // The undo depends on the gateway that route_list_init saved in rl: at this point the kernel's
    // table no longer holds it.
    undo_redirect_default_route_to_vpn(rl, nullptr, ROUTE_METHOD_IPAPI, nullptr);
    now = routes();
    EXPECT_FALSE(has(now, "0.0.0.0/0.0.0.0 via 192.0.2.77"));
    EXPECT_TRUE(has(now, "0.0.0.0/0.0.0.0 via 192.0.2.1"));
}

// Each row is judged three ways that have to agree: the command in the log, the ROUTE_ADDED flag
// in the entry and the kernel's own table.
TEST_F(RouteOptionsRoot, RouteExeCommandsChangeTheKernelTable) {
    gc_scope gc;
    route_option_list* opt = route_option_list_new(1, gc.get());
    route_list* rl = route_list_new(1, gc.get());
    // The option list is empty and no remote is given; the list is built for its gateway
    // information, rl->rgi, which route_add and route_delete take below.
    ASSERT_TRUE(route_list_init(rl, opt, "192.0.2.77", 0, 0, nullptr));
    ASSERT_TRUE(rl->rgi.flags & RGI_IFACE_DEFINED);
    struct Row {
        const char* name;
        route_entry r;
        const char* command;  // as written to the log
        // Expected both of the ROUTE_ADDED flag and of the row in the kernel.
        bool added;
        int ifIndex;  // the link the kernel's row must be on (0: none expected)
    } rows[] = {
        {"network with metric", entry("198.51.100.0", "255.255.255.0", "192.0.2.1", 7),
         "C:\\Windows\\system32\\route.exe ADD 198.51.100.0 MASK 255.255.255.0 192.0.2.1 METRIC 7", true,
         link_.index},
        {"host route in the gateway's subnet names the interface",
         entry("192.0.2.99", "255.255.255.255", "192.0.2.1"), nullptr, true, link_.index},
        {"unreachable gateway", entry("198.51.100.128", "255.255.255.128", "203.0.113.1"),
         "C:\\Windows\\system32\\route.exe ADD 198.51.100.128 MASK 255.255.255.128 203.0.113.1", false, 0},
    };
    // The interface number is known at run time only, so this command is put together after the
    // table. The buffer has to outlive the loop, as the row keeps just a pointer to it.
    char ifCommand[128];
    std::snprintf(ifCommand, sizeof ifCommand,
                  "C:\\Windows\\system32\\route.exe ADD 192.0.2.99 MASK 255.255.255.255 192.0.2.1 IF %d",
                  link_.index);
    // Has to happen before the loop, which hands the pointer to find(); a null pointer there is
    // undefined behaviour.
    rows[1].command = ifCommand;
    // By reference, because route_add sets ROUTE_ADDED in the entry and the deletion loop further
    // down relies on it. A copy would lose the flag.
    for (Row& row : rows) {
        route_add(&row.r, nullptr, ROUTE_METHOD_EXE, &rl->rgi, nullptr);
        const std::string text = log_.read();
        EXPECT_NE(text.find(row.command), std::string::npos) << row.name << "\n" << text;
        EXPECT_EQ((row.r.flags & ROUTE_ADDED) != 0, row.added) << row.name << "\n" << text;
        char dest[16], mask[16], via[16];
        // Back to network order for inet_ntop, since entry() stored host order.
        in_addr a{htonl(row.r.network)}, m{htonl(row.r.netmask)}, g{htonl(row.r.gateway)};
        inet_ntop(AF_INET, &a, dest, sizeof dest);
        inet_ntop(AF_INET, &m, mask, sizeof mask);
        inet_ntop(AF_INET, &g, via, sizeof via);
        EXPECT_EQ(ns::hasRoute(dest, static_cast<uint8_t>(nl::maskToPrefix(htonl(row.r.netmask))), via,
                               row.ifIndex),
                  row.added)
            << row.name;
    }
    // The metric needs a check of its own, because hasRoute is not given one.
    EXPECT_EQ(kernelMetric("198.51.100.0", "255.255.255.0", "192.0.2.1"), 7);
    EXPECT_NE(log_.read().find("ERROR: Windows route add command failed"), std::string::npos);

    // Deletion: the added ones go, in any order; a row no longer there is a
    // failed command.
    for (Row& row : rows)
        route_delete(&row.r, nullptr, ROUTE_METHOD_EXE, &rl->rgi, nullptr);
    EXPECT_FALSE(ns::hasRoute("198.51.100.0", 24, "192.0.2.1"));
    EXPECT_FALSE(ns::hasRoute("192.0.2.99", 32, "192.0.2.1"));
    // Three deletions ran, but the third entry was never marked as added. route_delete has to pass
    // over it, or its failing command would show up here.
    EXPECT_EQ(log_.read().find("ERROR: Windows route delete command failed"), std::string::npos);
    // The flag is set by hand so that the deletion is really tried; without it the call would be
    // passed over like the third row above.
    route_entry gone = entry("198.51.100.0", "255.255.255.0", "192.0.2.1");
    gone.flags |= ROUTE_ADDED;
    route_delete(&gone, nullptr, ROUTE_METHOD_EXE, &rl->rgi, nullptr);
    EXPECT_NE(log_.read().find("ERROR: Windows route delete command failed"), std::string::npos);
}

TEST_F(RouteOptionsRoot, AdaptiveMethodFallsBackToRouteExe) {
    // A second link on the gateway's subnet: the IP Helper path cannot tell
    // which adapter reaches the gateway, the kernel picks one.
    ASSERT_EQ(ns::addVeth("qs0", "qs1", {"192.0.2.20/24"}), "");
    // The gateway now lies in the connected /24 of both qr0 and qs0, which is what makes the first
    // method give up.
    route_entry r = entry("198.51.100.0", "255.255.255.0", "192.0.2.1");
    route_add(&r, nullptr, ROUTE_METHOD_ADAPTIVE, nullptr, nullptr);
    std::string text = log_.read();
    EXPECT_NE(text.find("Route addition via IPAPI failed [adaptive]"), std::string::npos) << text;
    EXPECT_NE(text.find("Route addition fallback to route.exe"), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR: Windows route add command failed [adaptive]"), std::string::npos) << text;
    // The flag reports the outcome of the whole attempt, so the failure of the first method leaves
    // no trace in it.
    EXPECT_TRUE(r.flags & ROUTE_ADDED);
    EXPECT_TRUE(ns::hasRoute("198.51.100.0", 24, "192.0.2.1"));

    // Deletion starts with the IP Helper path again, although the add went through route.exe: the
    // entry does not steer it to the method that worked.
    route_delete(&r, nullptr, ROUTE_METHOD_ADAPTIVE, nullptr, nullptr);
    text = log_.read();
    EXPECT_NE(text.find("Route deletion via IPAPI failed [adaptive]"), std::string::npos) << text;
    EXPECT_NE(text.find("Route deletion fallback to route.exe"), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR: Windows route delete command failed [adaptive]"), std::string::npos) << text;
    EXPECT_FALSE(ns::hasRoute("198.51.100.0", 24, "192.0.2.1"));

    // Neither path can reach this gateway: the fallback's failure is reported.
    route_entry far = entry("198.51.100.0", "255.255.255.0", "203.0.113.1");
    // The same network is free again after the deletion above, so the refusal comes from the
    // gateway and not from a duplicate route.
    route_add(&far, nullptr, ROUTE_METHOD_ADAPTIVE, nullptr, nullptr);
    EXPECT_FALSE(far.flags & ROUTE_ADDED);
    EXPECT_NE(log_.read().find("ERROR: Windows route add command failed [adaptive]"), std::string::npos);
}

TEST_F(RouteOptionsRoot, Ipv6RoutesOnTunAndOnAnEthernetLink) {
    QOR_REQUIRE_PREREQ(ns::haveTun(), "no /dev/net/tun");
    std::unique_ptr<qor::platform::tun::Device> dev;
    // The device has to stay open for the whole test, since the interface lives as long as its
    // handle. It also needs to be up before the kernel takes IPv6 routes on it.
    ASSERT_EQ(qor::platform::tun::Device::open(ad::devicePath(ad::defaultAdapter().guid), dev), 0u);
    ASSERT_EQ(nl::setLinkUp(dev->interfaceIndex(), true), 0);
    tuntap_t tun;
    tun.type = dev_kind::tun;
    tun.ipv6 = true;
    tun.adapter_index = static_cast<uint32_t>(dev->interfaceIndex());
    // The field is a plain char*, so the literal loses its const here; nothing may write through
    // it.
    tun.actual_name = const_cast<char*>("qortap0");
    // An ethernet-like link reaches its gateway inside its own IPv6 network.
    in6_addr own{};
    inet_pton(AF_INET6, "2001:db8:5::10", &own);
    // The address and the on-link route for 2001:db8:5::/64 go together: the route is what makes
    // 2001:db8:5::1 acceptable as a gateway later.
    ASSERT_EQ(nl::addIpv6Address(link_.index, own, 64), 0);
    ASSERT_EQ(nl::addIpv6OnLinkRoute(link_.index, own, 64), 0);
    tuntap_t tap;
    tap.type = dev_kind::tap;
    tap.ipv6 = true;
    tap.adapter_index = static_cast<uint32_t>(link_.index);
    tap.actual_name = const_cast<char*>("qr0");

    gc_scope gc;
    route_ipv6_option_list* opt = route_ipv6_option_list_new(2, gc.get());
    // The bits beyond the prefix are cleared on the way in: 2001:db8:1::77/48 appears as
    // 2001:db8:1::/48 in the command and in the kernel.
    route_ipv6_option_list_append(opt, "2001:db8:1::77/48", nullptr, nullptr);
    route_ipv6_option_list_append(opt, "2001:db8:6::/64", "2001:db8:5::1", nullptr);
    route_ipv6_list* rl6 = route_ipv6_list_new(2, gc.get());
    ASSERT_TRUE(route_ipv6_list_init(rl6, opt, "2001:db8::1", -1, nullptr));
    ASSERT_EQ(rl6->n, 2);

    // A tun device's routes go to the driver's fixed next hop, others to the gateway.
    add_route_ipv6(&rl6->routes[0], &tun, 0, nullptr);
    add_route_ipv6(&rl6->routes[1], &tap, 0, nullptr);
    std::string text = log_.read();
    char tunCommand[128];
    std::snprintf(tunCommand, sizeof tunCommand,
                  "C:\\Windows\\system32\\netsh.exe interface ipv6 add route 2001:db8:1::/48 interface=%d "
                  "fe80::8 store=active",
                  dev->interfaceIndex());
    EXPECT_NE(text.find(tunCommand), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR: Windows route add ipv6 command failed"), std::string::npos) << text;
    EXPECT_TRUE(ns::hasIpv6Route("2001:db8:1::", 48, "fe80::8", dev->interfaceIndex()));
    EXPECT_TRUE(ns::hasIpv6Route("2001:db8:6::", 64, "2001:db8:5::1", link_.index));
    EXPECT_TRUE(rl6->routes[0].defined);

    // The same route again is refused by the kernel: the entry is no longer defined.
    route_ipv6_entry again = rl6->routes[0];
    // The repeated add works on a copy, because a failed add clears defined and routes[0] still
    // has to be deleted below.
    add_route_ipv6(&again, &tun, 0, nullptr);
    EXPECT_NE(log_.read().find("ERROR: Windows route add ipv6 command failed"), std::string::npos);
    EXPECT_FALSE(again.defined);

    delete_route_ipv6(&rl6->routes[0], &tun, 0, nullptr);
    delete_route_ipv6(&rl6->routes[1], &tap, 0, nullptr);
    EXPECT_FALSE(ns::hasIpv6Route("2001:db8:1::", 48, "fe80::8"));
    EXPECT_FALSE(ns::hasIpv6Route("2001:db8:6::", 64, "2001:db8:5::1"));
    text = log_.read();
    EXPECT_NE(text.find("delete_route_ipv6(2001:db8:1::/48)"), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR: Windows route delete ipv6 command failed"), std::string::npos) << text;
    // The first deletion leaves the entry fit for another try, so the command runs again and fails
    // for want of a kernel row. This stays last because the check above needs a log without that
    // error.
    delete_route_ipv6(&rl6->routes[0], &tun, 0, nullptr);
    EXPECT_NE(log_.read().find("ERROR: Windows route delete ipv6 command failed"), std::string::npos);
}

}  // namespace
}  // namespace tunproxy
