// Default gateway, route add/delete and their texts over a recording route
// table and hand-made adapter lists.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/route.h"
#include "common/tunproxy/road/tap.h"
#include "platform/netlink/route.h"
#include "support_logdir.h"
#include "testing/platformfakes/route_table.h"

using namespace tunproxy;
namespace nl = qor::platform::netlink;

namespace {

uint32_t host(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}
// Gives network byte order, as the rows of a forward_table hold it. Mixing this up with host()
// makes comparisons fail on little-endian machines.
uint32_t net(const char* dotted) {
    return htonl(host(dotted));
}

// Destination and mask stay zero from the initialization, and that is what makes the row a default
// route. Type 4 is also the type the add code tries first.
forward_row defaultRow(const char* gw, uint32_t ifIndex, uint32_t metric) {
    forward_row r{};
    r.nextHop = net(gw);
    r.ifIndex = ifIndex;
    r.metric1 = metric;
    r.type = 4;
    return r;
}

forward_row netRow(const char* dest, const char* mask, const char* gw, uint32_t ifIndex, uint32_t metric) {
    forward_row r = defaultRow(gw, ifIndex, metric);
    r.dest = net(dest);
    r.mask = net(mask);
    return r;
}

// Adapters the tests describe by hand: index, address/mask pairs, MAC.
struct AdapterSpec {
    uint32_t index;
    std::vector<std::pair<const char*, const char*>> addresses;
    // When false no MAC is filled in, and the gateway lookup is expected to leave
    // RGI_HWADDR_DEFINED unset.
    bool mac = true;
    const char* peer = nullptr;  // point-to-point peer of the first address
};

// Builds the linked adapter list that the route code walks and owns all its nodes. Each node has
// its own heap allocation, so the links stay valid while the vectors grow. The pointer from head()
// must not outlive this object.
class AdapterList {
public:
    explicit AdapterList(const std::vector<AdapterSpec>& specs) {
        for (const auto& s : specs) {
            auto ai = std::make_unique<adapter_info>();
            ai->index = s.index;
            std::snprintf(ai->name, sizeof ai->name, "if%u", s.index);
            if (s.mac) {
                // The last byte repeats the index, so a test can tell from a copied MAC which
                // adapter it came from.
                const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(s.index)};
                std::memcpy(ai->mac, mac, 6);
                ai->mac_len = 6;
            }
            // The first address is stored inside the adapter itself; later ones are separate nodes
            // chained behind it and kept alive by entries_.
            ip_address_entry* e = &ai->address_list;
            for (size_t i = 0; i < s.addresses.size(); ++i) {
                if (i > 0) {
                    entries_.push_back(std::make_unique<ip_address_entry>());
                    e->next = entries_.back().get();
                    e = e->next;
                }
                std::snprintf(e->address, sizeof e->address, "%s", s.addresses[i].first);
                std::snprintf(e->mask, sizeof e->mask, "%s", s.addresses[i].second);
            }
            if (s.peer) std::snprintf(ai->address_list.peer, sizeof ai->address_list.peer, "%s", s.peer);
            // The link is set before the move below, after which ai is empty and could no longer
            // give the address.
            if (!adapters_.empty()) adapters_.back()->next = ai.get();
            adapters_.push_back(std::move(ai));
        }
    }
    const adapter_info* head() const { return adapters_.empty() ? nullptr : adapters_.front().get(); }

private:
    std::vector<std::unique_ptr<adapter_info>> adapters_;
    std::vector<std::unique_ptr<ip_address_entry>> entries_;
};

// Routes the code under test to a recording table, so the machine's own routes are neither read
// nor changed. TearDown() removes it again, because the table is set for the whole process.
class RouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        table = std::make_shared<qor::testing::RecordingRouteTable>();
        nl::setRouteTable(table);
        debug_level_set(LOG_VERBOSITY_MAX);
    }
    void TearDown() override {
        nl::setRouteTable(nullptr);
        debug_level_set(1);
    }
    size_t creates() const {
        size_t n = 0;
        for (auto& c : table->calls())
            n += c.kind == qor::testing::RecordingRouteTable::Call::Create;
        return n;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // Resumes one character after each hit, so overlapping matches would count as well.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    std::shared_ptr<qor::testing::RecordingRouteTable> table;
    tunproxy::testing::LogDir log;
};

// The best row must have a metric below 0xFFFFFFFF, the bound also seen in the log when nothing is
// chosen. Between equal metrics the earlier row stays: 10 against 10 gives row 0.
TEST_F(RouteTest, BestDefaultRouteByMetricTiesAndTheUnusableMetric) {
    struct Case {
        const char* what;
        std::vector<forward_row> rows;
        int expected;  // row number or -1
    };
    const Case cases[] = {
        {"no rows", {}, -1},
        {"lower metric wins", {defaultRow("10.0.0.1", 2, 25), defaultRow("10.0.1.1", 3, 10)}, 1},
        {"first of equal metrics wins", {defaultRow("10.0.0.1", 2, 10), defaultRow("10.0.1.1", 3, 10)}, 0},
        {"metric 0xFFFFFFFF is never chosen", {defaultRow("10.0.0.1", 2, 0xFFFFFFFFu)}, -1},
        {"only non-default rows", {netRow("10.0.0.0", "255.0.0.0", "0.0.0.0", 2, 0)}, -1},
        {"a /0 mask with a non-zero destination is not default",
         {netRow("10.0.0.0", "0.0.0.0", "10.0.0.1", 2, 1), defaultRow("10.0.1.1", 3, 50)},
         1},
    };
    for (const auto& c : cases) {
        forward_table rt;
        // The cases are const while the table wants a pointer to writable rows, so each run works
        // on a copy.
        std::vector<forward_row> rows = c.rows;
        rt.num_entries = rows.size();
        rt.table = rows.data();
        const forward_row* best = best_default_route(&rt);
        // The result points into the table, so subtracting its start gives the row number.
        EXPECT_EQ(best ? static_cast<int>(best - rows.data()) : -1, c.expected) << c.what;
    }
    EXPECT_EQ(best_default_route(nullptr), nullptr);
    EXPECT_NE(log.read().find("GDGR: best=-1 lm=4294967295"), std::string::npos);
}

TEST_F(RouteTest, RoutingTableGetUsesTheTwoCallsAndKeepsTheRows) {
    table->table = {defaultRow("192.168.1.1", 2, 5), netRow("192.168.1.0", "255.255.255.0", "0.0.0.0", 2, 0)};
    // The returned table lives in this scope's memory, so gc must stay alive until the last check
    // on rt.
    gc_scope gc;
    const forward_table* rt = routing_table_get(gc.get());
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(rt->num_entries, 2u);
    auto calls = table->calls();
    // One table read makes two Get calls, so dropping one or adding a retry shows up here.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, qor::testing::RecordingRouteTable::Call::Get);
    EXPECT_EQ(calls[1].kind, qor::testing::RecordingRouteTable::Call::Get);
    // Sorted: the default row (destination 0) first.
    EXPECT_EQ(rt->table[0].nextHop, net("192.168.1.1"));
}

TEST_F(RouteTest, DefaultGatewayInfoFromTableAndAdapters) {
    AdapterList adapters({{2, {{"192.168.1.20", "255.255.255.0"}}},
                          {3, {{"10.9.0.2", "255.255.0.0"}, {"10.9.8.2", "255.255.255.0"}}},
                          {4, {{"172.16.0.9", "255.255.255.255"}}, false}});
    struct Case {
        const char* what;
        std::vector<forward_row> rows;
        uint32_t flags;
        uint32_t gateway;
        uint32_t netmask;
        uint32_t index;
    };
    const uint32_t all = RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED | RGI_HWADDR_DEFINED;
    const Case cases[] = {
        {"no default route", {netRow("10.0.0.0", "255.0.0.0", "0.0.0.0", 2, 0)}, 0, 0, 0, 0},
        {"next hop 0", {defaultRow("0.0.0.0", 2, 1)}, 0, 0, 0, 0},
        {"gateway on an adapter subnet",
         {defaultRow("192.168.1.1", 2, 1)},
         all,
         host("192.168.1.1"),
         host("255.255.255.0"),
         2},
        {"longest covering netmask wins",
         {defaultRow("10.9.8.1", 2, 1)},
         all,
         host("10.9.8.1"),
         host("255.255.255.0"),
         3},
        // A point-to-point or on-link gateway lies on no subnet: the route's
        // own interface carries it.
        {"gateway on no subnet falls back to the route's interface",
         {defaultRow("172.16.0.1", 4, 1)},
         RGI_ADDR_DEFINED | RGI_IFACE_DEFINED,
         host("172.16.0.1"),
         0,
         4},
        {"route interface not listed either",
         {defaultRow("203.0.113.1", 9, 1)},
         RGI_ADDR_DEFINED,
         host("203.0.113.1"),
         0,
         0},
    };
    for (const auto& c : cases) {
        std::vector<forward_row> rows = c.rows;
        forward_table rt{rows.size(), rows.data()};
        route_gateway_info rgi;
        rgi.flags = 0xFFFF;  // must be cleared
        default_gateway_info_from(&rgi, &rt, adapters.head());
        EXPECT_EQ(rgi.flags, c.flags) << c.what;
        EXPECT_EQ(rgi.gateway_addr, c.gateway) << c.what;
        EXPECT_EQ(rgi.gateway_netmask, c.netmask) << c.what;
        EXPECT_EQ(rgi.adapter_index, c.index) << c.what;
        EXPECT_EQ(rgi.n_addrs, 0) << c.what;
        // The bytes are compared just where the flag declares them valid. AdapterList put the
        // index in the last one, so this also proves the MAC belongs to the reported adapter.
        if (c.flags & RGI_HWADDR_DEFINED) {
            EXPECT_EQ(rgi.hwaddr[5], static_cast<uint8_t>(c.index)) << c.what;
        }
    }
}

// The route is first offered once as type 4. If that is refused and the metric is within the
// limit, a loop offers type 4 and then type 3 at each metric. Status 160 moves it on to the next
// combination, while 0, 5, 5010 and 1168 end it. The call counts below follow from this.
TEST_F(RouteTest, AddLoopStatusesRowsAndTexts) {
    struct Case {
        const char* what;
        uint32_t flags;
        int metric;
        // Plays the part of the system: it gets the row on offer and returns the status for it.
        std::function<uint32_t(const forward_row&)> answer;
        uint32_t status;
        size_t calls;  // the first (metric, type 4) is asked twice when refused
        uint32_t lastMetric;
        uint32_t lastType;
        const char* text;  // expected in the log ("" none of the ROUTE texts)
    };
    auto retryThenDirect = [](const forward_row& r) { return r.type == 4 ? 160u : 0u; };
    // With everything refused, the first try plus 2048 metrics of two types makes 1 + 4096 = 4097
    // calls. Starting at metric 5 and accepted from 7, the calls are the first try, then 5/4, 5/3,
    // 6/4, 6/3 and 7/4, six in all. Metric 3000 lies beyond the loop, which leaves the single
    // first try.
    const Case cases[] = {
        {"added at once", ROUTE_DEFINED, 0, [](const forward_row&) { return 0u; }, 0, 1, 1, 4, ""},
        {"type 4 refused, type 3 taken at metric 1", ROUTE_DEFINED, 0, retryThenDirect, 0, 3, 1, 3,
         "ROUTE: CreateIpForwardEntry succeeded with dwForwardMetric1=1 and dwForwardType=3"},
        {"already exists at once", ROUTE_DEFINED, 0, [](const forward_row&) { return 5010u; }, 5010, 2, 1, 4,
         "ROUTE already exists"},
        {"interface unknown", ROUTE_DEFINED, 0, [](const forward_row&) { return 1168u; }, 1168, 2, 1, 4,
         "interface index not found"},
        {"access denied inside the loop", ROUTE_DEFINED, 0,
         [](const forward_row& r) { return r.type == 4 ? 160u : 5u; }, 5, 3, 1, 3,
         "ROUTE: CreateIpForwardEntry fail access deny with dwForwardMetric1=1 and dwForwardType=3please use "
         "administrator to run the program"},
        {"metric above the loop limit is tried once", ROUTE_DEFINED | ROUTE_METRIC_DEFINED, 3000,
         [](const forward_row&) { return 160u; }, 160, 1, 3000, 4,
         "ROUTE: route addition failed using CreateIpForwardEntry: "},
        {"every combination refused", ROUTE_DEFINED, 0, [](const forward_row&) { return 160u; }, 160, 4097,
         2048, 3, "[status=160 if_index=7]"},
        {"metric flag walks up from the given metric", ROUTE_DEFINED | ROUTE_METRIC_DEFINED, 5,
         [](const forward_row& r) { return r.metric1 < 7 ? 160u : 0u; }, 0, 6, 7, 4,
         "dwForwardMetric1=7 and dwForwardType=4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table per case starts the call count at zero.
        table = std::make_shared<qor::testing::RecordingRouteTable>();
        nl::setRouteTable(table);
        table->onCreate = c.answer;
        // All cases write to one log file, so it is removed here. Otherwise the case that expects
        // no ROUTE text would find that of an earlier one. The verbosity is set again after the
        // log state is reset.
        log_state_reset();
        debug_level_set(LOG_VERBOSITY_MAX);
        std::remove(log.logPath().c_str());

        route_entry r;
        r.flags = c.flags;
        r.network = host("198.51.100.0");
        r.netmask = host("255.255.255.0");
        r.gateway = host("10.0.0.1");
        r.metric = c.metric;
        EXPECT_EQ(route_add_iphelper(&r, nullptr, 7), c.status);
        auto calls = table->calls();
        // Stops here on a wrong count, which also guards the front() and back() accesses below
        // against an empty list.
        ASSERT_EQ(calls.size(), c.calls);
        const forward_row& first = calls.front().row;
        EXPECT_EQ(first.dest, net("198.51.100.0"));
        EXPECT_EQ(first.mask, net("255.255.255.0"));
        EXPECT_EQ(first.nextHop, net("10.0.0.1"));
        EXPECT_EQ(first.ifIndex, 7u);
        EXPECT_EQ(first.type, 4u);
        EXPECT_EQ(first.proto, 3u);
        EXPECT_EQ(first.policy, 0u);
        // The entry's metric counts just with its flag set; otherwise the route starts at 1,
        // whatever the field holds.
        EXPECT_EQ(first.metric1, (c.flags & ROUTE_METRIC_DEFINED) ? static_cast<uint32_t>(c.metric) : 1u);
        // Metrics the route does not use are sent as all ones, unlike in a deletion, where they
        // stay zero.
        EXPECT_EQ(first.metric2, 0xFFFFFFFFu);
        EXPECT_EQ(first.metric5, 0xFFFFFFFFu);
        EXPECT_EQ(calls.back().row.metric1, c.lastMetric);
        EXPECT_EQ(calls.back().row.type, c.lastType);
        std::string text = log.read();
        if (*c.text) {
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("ROUTE"), std::string::npos) << text;
        }
        // One failure text at most, never another one besides.
        EXPECT_LE(count(text, "ROUTE already exists") + count(text, "interface index not found") +
                      count(text, "route addition failed"),
                  1u);
    }
}

TEST_F(RouteTest, AddWithoutAnInterfaceLooksItUpOrAddsNothing) {
    AdapterList adapters({{2, {{"192.168.1.20", "255.255.255.0"}}},
                          {3, {{"192.168.1.30", "255.255.255.0"}}},
                          {5, {{"10.1.0.2", "255.255.0.0"}}}});
    struct Case {
        const char* what;
        const char* gateway;
        int index;
        const char* text;
    };
    const Case cases[] = {
        {"one adapter covers it", "10.1.2.3", 5, nullptr},
        {"two adapters share the subnet", "192.168.1.1", -1,
         "Warning: route gateway is ambiguous: 192.168.1.1 (2 matches)"},
        {"no adapter covers it", "203.0.113.9", -1,
         "Warning: route gateway is not reachable on any active network adapters: 203.0.113.9"},
    };
    for (const auto& c : cases) {
        route_entry r;
        r.flags = ROUTE_DEFINED;
        r.gateway = host(c.gateway);
        EXPECT_EQ(route_find_if_index_in(&r, nullptr, adapters.head()), c.index) << c.what;
        if (c.text) {
            EXPECT_NE(log.read().find(c.text), std::string::npos) << c.what;
        }
    }
    // The gateway on the tunnel adapter's own subnet names that adapter.
    tuntap_t tt;
    // The same address was ambiguous above. Naming adapter 3 as the tunnel settles it, and the log
    // shows on_tun=1 with a count of 1.
    tt.adapter_index = 3;
    route_entry r;
    r.gateway = host("192.168.1.1");
    EXPECT_EQ(route_find_if_index_in(&r, &tt, adapters.head()), 3);
    EXPECT_NE(log.read().find("DEBUG: route find if: on_tun=1 count=1 index=3"), std::string::npos);
}

// A net30 tun device on Linux holds its address as a host (/32) with the
// far end as peer; a route via that peer must still find the device.
TEST_F(RouteTest, GatewayOnAPointToPointPeerFindsThatAdapter) {
    AdapterList adapters(
        {{2, {{"10.8.0.20", "255.255.255.0"}}}, {7, {{"10.8.0.1", "255.255.255.255"}}, false, "10.8.0.2"}});
    struct Case {
        const char* what;
        const char* gateway;
        int index;
        uint32_t netmask;
    };
    const Case cases[] = {
        {"the peer itself, even inside a broader LAN", "10.8.0.2", 7, 0xFFFFFFFFu},
        {"the device's own address", "10.8.0.1", 7, 0xFFFFFFFFu},
        // The kernel has no route to the rest of the /30 here: not the peer.
        {"another address of the /30 block", "10.8.0.3", 2, 0xFFFFFF00u},
    };
    for (const auto& c : cases) {
        int count = 0;
        uint32_t mask = 0;
        EXPECT_EQ(
            static_cast<int>(adapter_index_for_address(adapters.head(), host(c.gateway), &count, &mask)),
            c.index)
            << c.what;
        EXPECT_EQ(count, 1) << c.what;
        EXPECT_EQ(mask, c.netmask) << c.what;
    }

    AdapterList tunOnly({{7, {{"10.8.0.1", "255.255.255.255"}}, false, "10.8.0.2"}});
    route_entry r;
    r.flags = ROUTE_DEFINED;
    r.gateway = host("10.8.0.2");
    EXPECT_EQ(route_find_if_index_in(&r, nullptr, tunOnly.head()), 7);
    tuntap_t tt;
    tt.adapter_index = 7;
    // Repeats the lookup with the tunnel named, because that takes the on-tunnel check, which has
    // to recognise the peer too.
    EXPECT_EQ(route_find_if_index_in(&r, &tt, tunOnly.head()), 7);
    EXPECT_NE(log.read().find("DEBUG: route find if: on_tun=1 count=1 index=7"), std::string::npos);
    r.gateway = host("10.8.0.3");
    EXPECT_EQ(route_find_if_index_in(&r, &tt, tunOnly.head()), -1);
    EXPECT_NE(
        log.read().find("Warning: route gateway is not reachable on any active network adapters: 10.8.0.3"),
        std::string::npos);
}

// A deletion names the route as it was added (protocol and metric: 1 unless
// the entry defines one), so a route of the same destination and gateway at
// another metric stays.
TEST_F(RouteTest, DeleteNamesTheRouteAsAddedAndReportsFailure) {
    route_entry r;
    r.flags = ROUTE_DEFINED | ROUTE_ADDED;
    r.network = host("0.0.0.0");
    r.netmask = host("128.0.0.0");
    r.gateway = host("10.128.225.117");

    // Without a known interface the deletion is refused before the table is asked, so the call
    // list stays empty.
    EXPECT_FALSE(route_delete_iphelper(&r, ADAPTER_INDEX_UNKNOWN));
    EXPECT_TRUE(table->calls().empty());

    forward_row added{};
    added.mask = net("128.0.0.0");
    added.nextHop = net("10.128.225.117");
    added.ifIndex = 9;
    added.metric1 = 1;
    // The same route at metric 5, standing for one the user has set. It is placed first in the
    // table, so a deletion that ignored the metric would hit it instead.
    forward_row users = added;
    users.metric1 = 5;
    table->table = {users, added};
    EXPECT_TRUE(route_delete_iphelper(&r, 9));
    auto calls = table->calls();
    // The deletion is a single call built from the entry, with no reading of the table beforehand.
    ASSERT_EQ(calls.size(), 1u);
    forward_row expected{};
    expected.dest = 0;
    expected.mask = net("128.0.0.0");
    expected.nextHop = net("10.128.225.117");
    expected.ifIndex = 9;
    expected.proto = 3;  // network management, as the add
    expected.metric1 = 1;
    EXPECT_EQ(calls[0].row, expected);  // type and the other metrics stay zero
    EXPECT_EQ(table->table, std::vector<forward_row>{users});

    // The metric 5 route still matches in destination, gateway and interface, but the entry
    // defines no metric and so asks for 1. The failure shows that it is not taken as a substitute.
    EXPECT_FALSE(route_delete_iphelper(&r, 9));  // gone now
    EXPECT_NE(log.read().find("ROUTE: route deletion failed using DeleteIpForwardEntry: "),
              std::string::npos);

    // With the flag set the entry names metric 5, and now the remaining route goes.
    r.flags |= ROUTE_METRIC_DEFINED;
    r.metric = 5;
    EXPECT_TRUE(route_delete_iphelper(&r, 9));
    EXPECT_EQ(table->calls().back().row.metric1, 5u);
    EXPECT_TRUE(table->table.empty());
}

// Status 5010 has its own text at high verbosity. Here the general failure text with status and
// interface must appear even at the lowest level used.
TEST_F(RouteTest, BoolVariantReportsEveryFailureAtLevelOne) {
    table->onCreate = [](const forward_row&) { return 5010u; };
    route_entry r;
    r.flags = ROUTE_DEFINED;
    r.gateway = host("10.0.0.1");
    // Overrides the maximum set by the fixture, and must come before the add whose output is
    // tested.
    debug_level_set(1);
    EXPECT_FALSE(route_add_iphelper_bool(&r, nullptr, 4));
    std::string text = log.read();
    EXPECT_NE(text.find("ROUTE: route addition failed using CreateIpForwardEntry: "), std::string::npos);
    EXPECT_NE(text.find("[status=5010 if_index=4]"), std::string::npos);
    // With no answer function the recorder accepts the row, which covers the success result.
    table->onCreate = nullptr;
    EXPECT_TRUE(route_add_iphelper_bool(&r, nullptr, 4));
}

TEST_F(RouteTest, GatewayAndRowTexts) {
    route_gateway_info zero;
    // With no flags set nothing is printed. This has to run first, since the later cases put
    // ROUTE_GATEWAY into the same log.
    route_gateway_info_print(1, &zero);
    EXPECT_EQ(log.read().find("ROUTE_GATEWAY"), std::string::npos);

    struct Case {
        uint32_t flags;
        const char* text;
    };
    // The expected texts stop at "tid:" because a value that differs between runs follows it.
    const Case cases[] = {
        {RGI_ADDR_DEFINED, "ROUTE_GATEWAY 192.168.1.1 tid:"},
        {RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED | RGI_HWADDR_DEFINED,
         "ROUTE_GATEWAY 192.168.1.1/255.255.255.0 I=3 HWADDR=00:1a:2b:3c:4d:5e tid:"},
        {RGI_ADDR_DEFINED | RGI_ON_LINK | RGI_IFACE_DEFINED, "ROUTE_GATEWAY ON_LINK I=3 tid:"},
    };
    for (const auto& c : cases) {
        route_gateway_info rgi;
        // Every field is filled in every case, so the flags alone decide what is printed. With
        // RGI_ON_LINK the address gives way to ON_LINK although it is set.
        rgi.flags = c.flags;
        rgi.gateway_addr = host("192.168.1.1");
        rgi.gateway_netmask = host("255.255.255.0");
        rgi.adapter_index = 3;
        const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        std::memcpy(rgi.hwaddr, mac, 6);
        route_gateway_info_print(1, &rgi);
        EXPECT_NE(log.read().find(c.text), std::string::npos) << c.text;
    }

    forward_row row = netRow("10.0.0.0", "255.0.0.0", "192.168.1.1", 3, 25);
    row.proto = 3;
    // Shows up as -1 in the text below, because the metrics are printed as signed numbers:
    // m=25/-1/0/0/0.
    row.metric2 = 0xFFFFFFFFu;
    gc_scope gc;
    EXPECT_STREQ(routing_table_row_text(&row, gc.get()),
                 "10.0.0.0 255.0.0.0 192.168.1.1 p=0 i=3 t=4 pr=3 a=0 h=0 m=25/-1/0/0/0");

    table->table = {row};
    routing_table_print(1);
    std::string text = log.read();
    size_t at = text.find("SYSTEM ROUTING TABLE");
    ASSERT_NE(at, std::string::npos);
    // Searching from the heading onwards makes sure the row belongs to the printed table and not
    // to earlier output.
    EXPECT_NE(text.find("10.0.0.0 255.0.0.0 192.168.1.1 p=0", at), std::string::npos);
}

}  // namespace
