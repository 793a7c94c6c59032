// Which rtnetlink announcements can take a kept route away. Messages are
// built as the kernel sends them (rtmsg, ifaddrmsg and ifinfomsg with their
// attributes).
#include "platform/netlink/watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/netlink/netlink.h"

using namespace qor::platform::netlink;

namespace {

// The pin leaves through device 2, and device 7 stands for one the pin's listener keeps nothing
// on. Every route message below goes out through device 2, so the cases tell routes apart by
// destination, prefix, table and family alone.
constexpr uint32_t kPinDevice = 2, kOtherDevice = 7;
const char* const kPin = "198.51.100.10";

Request routeMessage(uint16_t type, uint16_t flags, const char* dest, uint8_t prefix, unsigned char table,
                     unsigned char family = AF_INET) {
    rtmsg rt{};
    rt.rtm_family = family;
    rt.rtm_dst_len = prefix;
    rt.rtm_table = table;
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_type = RTN_UNICAST;
    Request m(type, flags, &rt, sizeof rt);
    // The table is given twice, as the kernel does: rtm_table holds only 8 bits, while this
    // attribute has room for a 32-bit id.
    m.addAttrU32(RTA_TABLE, table);
    if (family == AF_INET) {
        // inet_addr already returns network byte order, so the four bytes go into the attributes
        // unchanged.
        const uint32_t d = inet_addr(dest), via = inet_addr("10.200.1.1");
        m.addAttr(RTA_DST, &d, 4);
        m.addAttr(RTA_GATEWAY, &via, 4);
    } else {
        // An IPv6 destination takes 16 bytes, and these messages carry no gateway.
        in6_addr d{};
        inet_pton(AF_INET6, dest, &d);
        m.addAttr(RTA_DST, &d, 16);
    }
    m.addAttrU32(RTA_OIF, kPinDevice);
    m.addAttrU32(RTA_PRIORITY, 1);
    return m;
}

// Built with the same address for both families: AF_INET6 changes only the header's family, and
// the index says which device the address belongs to.
Request addressMessage(uint16_t type, uint32_t index, unsigned char family = AF_INET) {
    ifaddrmsg a{};
    a.ifa_family = family;
    a.ifa_prefixlen = 24;
    a.ifa_index = index;
    Request m(type, 0, &a, sizeof a);
    const uint32_t addr = inet_addr("10.200.1.2");
    m.addAttr(IFA_LOCAL, &addr, 4);
    return m;
}

// flags is the device's state after the event, change the mask of bits that differ from before.
// Flags 0 with change IFF_UP is a device just set down; flags holding IFF_UP with change 0 is one
// that was up already.
Request linkMessage(uint16_t type, uint32_t index, unsigned flags, unsigned change) {
    ifinfomsg l{};
    l.ifi_family = AF_UNSPEC;
    l.ifi_index = static_cast<int>(index);
    l.ifi_flags = flags;
    l.ifi_change = change;
    Request m(type, 0, &l, sizeof l);
    // Six bytes: the five characters of the name and its terminating zero.
    m.addAttr(IFLA_IFNAME, "qtr-c", 6);
    return m;
}

// The rule sends lookups to table 100, the one the "another table" route cases use. Only the
// family and the message type vary between cases.
Request ruleMessage(uint16_t type, unsigned char family) {
    fib_rule_hdr h{};
    h.family = family;
    h.table = 100;
    h.action = FR_ACT_TO_TBL;
    Request m(type, 0, &h, sizeof h);
    m.addAttrU32(FRA_PRIORITY, 100);
    return m;
}

// The interest of a listener that keeps one pin through device 2.
WatchInterest pinInterest() {
    WatchInterest in;
    // The mask must match too, or a /24 announced with the pin's own address would pass for the
    // pin. All ones reads the same in either byte order.
    in.route = [](const ForwardRow& r) { return r.dest == inet_addr(kPin) && r.mask == 0xFFFFFFFFu; };
    in.device = [](uint32_t index) { return index == kPinDevice; };
    return in;
}

}  // namespace

TEST(WatchClassify, OnlyWhatCanTakeAKeptRouteAwayCountsAsGone) {
    struct Case {
        const char* what;
        Request msg;
        unsigned want;
    };
    const unsigned up = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
    // Each expected value is the whole result, so an extra bit fails the case as a missing one
    // does. A replacement of the pin counts as gone, since the new route took its place, while a
    // replacement of another route counts as added. For links, IFF_UP missing from the flags is
    // enough for down, even with change 0; up also needs IFF_UP in change. Losing the carrier
    // clears only IFF_RUNNING and yields nothing.
    Case cases[] = {
        {"the pin deleted", routeMessage(RTM_DELROUTE, 0, kPin, 32, RT_TABLE_MAIN), kWatchRouteGone},
        {"the pin replaced", routeMessage(RTM_NEWROUTE, NLM_F_REPLACE, kPin, 32, RT_TABLE_MAIN),
         kWatchRouteGone},
        {"another route deleted", routeMessage(RTM_DELROUTE, 0, "192.0.2.9", 32, RT_TABLE_MAIN),
         kWatchOtherRouteGone},
        {"a wider route to the pin's address deleted",
         routeMessage(RTM_DELROUTE, 0, "198.51.100.0", 24, RT_TABLE_MAIN), kWatchOtherRouteGone},
        {"the pin's destination deleted in the local table",
         routeMessage(RTM_DELROUTE, 0, kPin, 32, RT_TABLE_LOCAL), 0},
        {"an IPv6 route deleted", routeMessage(RTM_DELROUTE, 0, "2001:db8::1", 128, RT_TABLE_MAIN, AF_INET6),
         0},
        {"a route added",
         routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "192.0.2.9", 32, RT_TABLE_MAIN),
         kWatchRouteAdded},
        // A table a policy rule may send lookups to.
        {"a route added to another table",
         routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "0.0.0.0", 0, 100), kWatchRouteAdded},
        {"a route added to the local table",
         routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "192.0.2.9", 32, RT_TABLE_LOCAL), 0},
        {"another route replaced", routeMessage(RTM_NEWROUTE, NLM_F_REPLACE, "192.0.2.0", 24, RT_TABLE_MAIN),
         kWatchRouteAdded},
        {"an IPv6 route added",
         routeMessage(RTM_NEWROUTE, NLM_F_CREATE, "2001:db8::", 64, RT_TABLE_MAIN, AF_INET6), 0},
        {"an IPv4 rule added", ruleMessage(RTM_NEWRULE, AF_INET), kWatchRuleChanged},
        {"an IPv4 rule deleted", ruleMessage(RTM_DELRULE, AF_INET), kWatchRuleChanged},
        {"an IPv6 rule added", ruleMessage(RTM_NEWRULE, AF_INET6), 0},
        {"the pin's device lost an address", addressMessage(RTM_DELADDR, kPinDevice), kWatchDeviceDown},
        {"another device lost an address", addressMessage(RTM_DELADDR, kOtherDevice), 0},
        {"an IPv6 address went", addressMessage(RTM_DELADDR, kPinDevice, AF_INET6), 0},
        {"an address came", addressMessage(RTM_NEWADDR, kOtherDevice), kWatchDeviceUp},
        {"the pin's device set down", linkMessage(RTM_NEWLINK, kPinDevice, 0, IFF_UP), kWatchDeviceDown},
        {"the pin's device announced down", linkMessage(RTM_NEWLINK, kPinDevice, IFF_BROADCAST, 0),
         kWatchDeviceDown},
        {"another device set down", linkMessage(RTM_NEWLINK, kOtherDevice, 0, IFF_UP), 0},
        {"the pin's device removed", linkMessage(RTM_DELLINK, kPinDevice, up, 0), kWatchDeviceDown},
        {"another device removed", linkMessage(RTM_DELLINK, kOtherDevice, up, 0), 0},
        {"a device set up", linkMessage(RTM_NEWLINK, kOtherDevice, up, IFF_UP), kWatchDeviceUp},
        {"the pin's device lost its carrier", linkMessage(RTM_NEWLINK, kPinDevice, IFF_UP, IFF_RUNNING), 0},
        {"the pin's device announced up, nothing changed", linkMessage(RTM_NEWLINK, kPinDevice, up, 0), 0},
    };
    const WatchInterest interest = pinInterest();
    for (Case& c : cases)
        EXPECT_EQ(classifyAnnouncement(c.msg.header(), interest), c.want) << c.what;
}

TEST(WatchClassify, WithoutAnInterestEveryDeletionAndDeviceCounts) {
    const WatchInterest any;
    Request other = routeMessage(RTM_DELROUTE, 0, "192.0.2.9", 32, RT_TABLE_MAIN);
    Request addr = addressMessage(RTM_DELADDR, kOtherDevice);
    Request down = linkMessage(RTM_NEWLINK, kOtherDevice, 0, IFF_UP);
    EXPECT_EQ(classifyAnnouncement(other.header(), any), kWatchRouteGone);
    EXPECT_EQ(classifyAnnouncement(addr.header(), any), kWatchDeviceDown);
    EXPECT_EQ(classifyAnnouncement(down.header(), any), kWatchDeviceDown);
}

// A listener that asked for them hears each added route's rows (what a
// route that may win over its own is) and the table each went to.
TEST(WatchClassify, AddedRoutesAreToldWithTheirTable) {
    std::vector<std::pair<ForwardRow, uint32_t>> told;
    WatchInterest in = pinInterest();
    // Called from within classifyAnnouncement, so told is filled by the time that returns. The row
    // is copied because it arrives by reference.
    in.added = [&](const ForwardRow& r, uint32_t table) { told.emplace_back(r, table); };
    Request more = routeMessage(RTM_NEWROUTE, NLM_F_CREATE, "203.0.113.0", 24, RT_TABLE_MAIN);
    Request other = routeMessage(RTM_NEWROUTE, NLM_F_CREATE, "0.0.0.0", 0, 100);
    Request pinGone = routeMessage(RTM_DELROUTE, 0, kPin, 32, RT_TABLE_MAIN);
    EXPECT_EQ(classifyAnnouncement(more.header(), in), kWatchRouteAdded);
    EXPECT_EQ(classifyAnnouncement(other.header(), in), kWatchRouteAdded);
    EXPECT_EQ(classifyAnnouncement(pinGone.header(), in), kWatchRouteGone);
    // Two entries from three messages: the deletion must not reach the added callback. This
    // asserts because the lines below index into told.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].first.dest, inet_addr("203.0.113.0"));
    // Prefix length 24 has become a mask in network byte order.
    EXPECT_EQ(told[0].first.mask, inet_addr("255.255.255.0"));
    EXPECT_EQ(told[0].first.nextHop, inet_addr("10.200.1.1"));
    EXPECT_EQ(told[0].second, static_cast<uint32_t>(RT_TABLE_MAIN));
    // Prefix length 0 is the edge of that conversion: the default route's mask must be 0.
    EXPECT_EQ(told[1].first.mask, 0u);
    EXPECT_EQ(told[1].second, 100u);
}

TEST(WatchClassify, ATruncatedMessageCountsForNothing) {
    Request m = routeMessage(RTM_DELROUTE, 0, kPin, 32, RT_TABLE_MAIN);
    // Only the stated length shrinks; the bytes stay in the buffer. With a 12-byte rtmsg that is
    // 16 + 8 = 24, four short of a whole header. The empty interest would count a complete
    // deletion, so the 0 comes from the length alone.
    m.header()->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg) - 4);
    EXPECT_EQ(classifyAnnouncement(m.header(), WatchInterest{}), 0u);
    Request l = linkMessage(RTM_DELLINK, kPinDevice, 0, 0);
    // The same cut for a link: ifinfomsg has 16 bytes, so the length becomes 16 + 12 = 28 instead
    // of 32.
    l.header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg) - 4);
    EXPECT_EQ(classifyAnnouncement(l.header(), WatchInterest{}), 0u);
}
