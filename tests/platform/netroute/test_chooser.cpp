/*
 * Checks how the local address of the default route is chosen, on hand-written rows, so no result
 * depends on the host's own routes. One test picks the route row, another finds the adapter whose
 * subnet holds an address, and the table runs the whole choice from both lists to an address and
 * adapter name. Addresses and masks are in host byte order throughout, so masks can be made by
 * shifting.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/netroute/netroute.h"

namespace qor::platform::netroute {
namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// Takes 0 to 32. Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined;
// mask(24) shifts by 8 and gives 0xFFFFFF00.
uint32_t mask(int prefix) {
    return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
}

// Destination 0 with netmask 0 is what makes the row a default route. The ifIndex of 0 matches no
// adapter in these tests.
RouteRow def(const char* gateway, uint32_t metric, int ifIndex = 0) {
    return RouteRow{0, 0, ip(gateway), metric, ifIndex};
}

InterfaceAddress addr(const char* a, int prefix) {
    return InterfaceAddress{ip(a), mask(prefix)};
}

// A small machine: a wired and a wireless adapter, a point-to-point link.
const std::vector<InterfaceInfo> kMachine = {
    {"eth0", 2, {addr("192.168.1.20", 24), addr("192.168.1.21", 24)}},
    {"wlan0", 3, {addr("10.0.0.7", 8)}},
    {"ppp0", 4, {addr("100.100.1.2", 32)}},
};

TEST(ChooseDefaultRouteLocal, Table) {
    struct Case {
        const char* name;
        std::vector<RouteRow> routes;
        std::vector<InterfaceInfo> interfaces;
        std::optional<DefaultRouteLocal> want;
    };
    const DefaultRouteLocal eth0{"192.168.1.20", "eth0"};
    const DefaultRouteLocal wlan0{"10.0.0.7", "wlan0"};
    const Case cases[] = {
        {"no routes", {}, kMachine, std::nullopt},
        {"no default route",
         {{ip("192.168.1.0"), mask(24), 0, 0, 2}, {ip("10.0.0.0"), mask(8), ip("10.0.0.1"), 1, 3}},
         kMachine,
         std::nullopt},
        {"half-default routes are not default", {{0, mask(1), ip("10.0.0.1"), 0, 3}}, kMachine, std::nullopt},
        {"single default route", {def("192.168.1.1", 25, 2)}, kMachine, eth0},
        {"lowest metric wins", {def("192.168.1.1", 25, 2), def("10.0.0.1", 5, 3)}, kMachine, wlan0},
        {"lower metric on a more specific route is ignored",
         {{ip("10.0.0.0"), mask(8), ip("10.0.0.1"), 0, 3}, def("192.168.1.1", 25, 2)},
         kMachine,
         eth0},
        {"tie: first row wins", {def("10.0.0.1", 10, 3), def("192.168.1.1", 10, 2)}, kMachine, wlan0},
        {"tie the other way", {def("192.168.1.1", 10, 2), def("10.0.0.1", 10, 3)}, kMachine, eth0},
        {"metric 0xFFFFFFFF never chosen", {def("192.168.1.1", 0xFFFFFFFFu, 2)}, kMachine, std::nullopt},
        {"best route has gateway 0",
         {RouteRow{0, 0, 0, 1, 4}, def("192.168.1.1", 25, 2)},
         kMachine,
         std::nullopt},
        {"no interfaces", {def("192.168.1.1", 25, 2)}, {}, std::nullopt},
        {"adapter chosen by subnet, not by the route's interface",
         {def("192.168.1.1", 1, 3)},
         kMachine,
         eth0},
        {"longest mask wins",
         {def("10.1.2.1", 1)},
         {{"wide", 5, {addr("10.9.9.9", 8)}}, {"narrow", 6, {addr("10.1.2.5", 24)}}},
         DefaultRouteLocal{"10.1.2.5", "narrow"}},
        {"equal masks: first listed",
         {def("10.1.2.1", 1)},
         {{"a", 5, {addr("10.1.2.5", 24)}}, {"b", 6, {addr("10.1.2.6", 24)}}},
         DefaultRouteLocal{"10.1.2.5", "a"}},
        {"covering address is not the first: the first is given",
         {def("10.0.0.1", 1)},
         {{"multi", 7, {addr("172.16.0.3", 16), addr("10.0.0.9", 8)}}},
         DefaultRouteLocal{"172.16.0.3", "multi"}},
        {"zero address or mask covers nothing",
         {def("10.0.0.1", 1)},
         {{"zero", 8, {InterfaceAddress{0, 0}, InterfaceAddress{ip("10.0.0.2"), 0}}}},
         std::nullopt},
        {"on-link fallback to the route's interface",
         {def("100.64.0.1", 1, 4)},
         kMachine,
         DefaultRouteLocal{"100.100.1.2", "ppp0"}},
        {"on-link fallback: unknown interface", {def("100.64.0.1", 1, 9)}, kMachine, std::nullopt},
        {"on-link fallback: interface without address",
         {def("100.64.0.1", 1, 5)},
         {{"bare", 5, {}}},
         std::nullopt},
        {"on-link fallback does not apply to gateway 0", {RouteRow{0, 0, 0, 1, 4}}, kMachine, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = chooseDefaultRouteLocal(c.routes, c.interfaces);
        // Guards the dereferences below: past this line, a value in got means there is one in
        // want.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->address, c.want->address);
            EXPECT_EQ(got->interfaceName, c.want->interfaceName);
        }
    }
}

TEST(InterfaceCovering, CountsAdaptersSharingTheLongestMask) {
    const uint32_t target = ip("10.1.2.3");
    {
        std::vector<InterfaceInfo> l = {{"a", 1, {addr("10.1.0.1", 16)}}, {"b", 2, {addr("10.1.2.1", 24)}}};
        auto c = interfaceCovering(l, target);
        ASSERT_TRUE(c);
        // The position counts from 0 in the list and is not the interface index: "b" has index 2
        // but position 1.
        EXPECT_EQ(c->position, 1u);
        EXPECT_EQ(c->count, 1);
        EXPECT_EQ(c->netmask, mask(24));
    }
    {
        std::vector<InterfaceInfo> l = {{"a", 1, {addr("10.1.2.1", 24)}},
                                        {"b", 2, {addr("10.1.2.2", 24)}},
                                        {"c", 3, {addr("10.1.0.1", 16)}}};
        auto c = interfaceCovering(l, target);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->position, 0u);
        EXPECT_EQ(c->count, 2);
    }
    EXPECT_FALSE(interfaceCovering({{"a", 1, {addr("192.168.0.1", 24)}}}, target));
}

TEST(BestDefaultRoute, PicksIndexOrNothing) {
    EXPECT_FALSE(bestDefaultRoute({}));
    // Metrics 3, 2, 2: the lowest is 2, and the earlier of the two rows holding it is index 1.
    EXPECT_EQ(bestDefaultRoute({def("1.1.1.1", 3), def("2.2.2.2", 2), def("3.3.3.3", 2)}), 1u);
    // Metric 0 is an ordinary lowest value, and the index 0 found here must stay distinct from
    // "nothing".
    EXPECT_EQ(bestDefaultRoute({def("1.1.1.1", 0)}), 0u);
}

}  // namespace
}  // namespace qor::platform::netroute
