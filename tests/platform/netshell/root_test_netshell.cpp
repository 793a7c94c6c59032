// "netsh interface ip set address" and "netsh interface ipv6 add|delete
// route" against the real kernel, inside a network namespace of our own: the
// named interface ends with that one address; a route delete takes the
// route it names and no other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <string>
#include <vector>

#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netshell/netshell.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"

namespace nl = qor::platform::netlink;
namespace ns = qor::testing::netns;

namespace {

uint32_t addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

int setAddress(const std::string& ifname, const char* address, const char* mask) {
    qor::platform::process::RunRequest req;
    req.argv = {"C:\\Windows\\system32\\netsh.exe",
                "interface",
                "ip",
                "set",
                "address",
                ifname,
                "static",
                address,
                mask};
    return qor::platform::netshell::run(req).exitCode;
}

TEST(NetShellRoot, SetAddressLeavesTheInterfaceWithThatAddressAlone) {
    const std::string why = ns::enterPrivateNetns();
    QOR_REQUIRE_PREREQ(why.empty(), why);
    int index = 0;
    ASSERT_EQ(ns::addVeth("qns0", "qns1", {"198.51.100.7/24", "203.0.113.9/25"}, &index), "");

    EXPECT_EQ(setAddress("qns0", "192.0.2.10", "255.255.255.0"), 0);
    std::vector<nl::Ipv4Address> have;
    ASSERT_EQ(nl::dumpIpv4Addresses(have, index), 0);
    ASSERT_EQ(have.size(), 1u);
    EXPECT_EQ(have[0].local, addr("192.0.2.10"));
    EXPECT_EQ(have[0].prefixLen, 24);

    // The same again changes nothing; a new mask replaces it.
    EXPECT_EQ(setAddress("qns0", "192.0.2.10", "255.255.255.0"), 0);
    EXPECT_EQ(setAddress("qns0", "192.0.2.10", "255.255.255.252"), 0);
    have.clear();
    ASSERT_EQ(nl::dumpIpv4Addresses(have, index), 0);
    ASSERT_EQ(have.size(), 1u);
    EXPECT_EQ(have[0].prefixLen, 30);

    // The other end of the pair is not touched; a missing interface fails.
    nl::LinkInfo peer;
    ASSERT_EQ(nl::linkByName("qns1", peer), 0);
    have.clear();
    ASSERT_EQ(nl::dumpIpv4Addresses(have, peer.index), 0);
    EXPECT_TRUE(have.empty());
    EXPECT_EQ(setAddress("qns9", "192.0.2.10", "255.255.255.0"), 1);
}

int ipv6Route(const char* verb, const std::string& prefix, int index, const std::string& hop) {
    qor::platform::process::RunRequest req;
    req.argv = {"C:\\Windows\\system32\\netsh.exe",   "interface", "ipv6",        verb, "route", prefix,
                "interface=" + std::to_string(index), hop,         "store=active"};
    return qor::platform::netshell::run(req).exitCode;
}

// The user's own route to a prefix on the link (metric 5, before ours in
// the kernel's order; as `ip` adds it and as a network manager does) and
// ours to the same prefix on the same link through another next hop:
// deleting ours leaves the user's.
TEST(NetShellRoot, Ipv6RouteDeleteTakesTheRouteOfItsNextHopOnly) {
    const std::string why = ns::enterPrivateNetns();
    QOR_REQUIRE_PREREQ(why.empty(), why);
    int index = 0;
    ASSERT_EQ(ns::addVeth("qns0", "qns1", {}, &index), "");
    const struct {
        uint8_t proto;
        const char* prefix;  // a prefix of each row's own
    } rows[] = {{RTPROT_BOOT, "2001:db8:7::"}, {RTPROT_STATIC, "2001:db8:8::"}};
    for (const auto& r : rows) {
        SCOPED_TRACE("the user's route of protocol " + std::to_string(r.proto));
        const std::string prefix = std::string(r.prefix) + "/48";
        ASSERT_EQ(ns::addUserIpv6Route(r.prefix, 48, "fe80::9", index, 5, r.proto), 0);
        ASSERT_EQ(ipv6Route("add", prefix, index, "fe80::8"), 0);
        ASSERT_TRUE(ns::hasIpv6Route(r.prefix, 48, "fe80::8", index));
        ASSERT_TRUE(ns::hasIpv6Route(r.prefix, 48, "fe80::9", index));

        EXPECT_EQ(ipv6Route("delete", prefix, index, "fe80::8"), 0);
        EXPECT_FALSE(ns::hasIpv6Route(r.prefix, 48, "fe80::8"));
        EXPECT_TRUE(ns::hasIpv6Route(r.prefix, 48, "fe80::9", index));
        // Ours is gone: a second delete finds nothing, and the user's stays.
        EXPECT_EQ(ipv6Route("delete", prefix, index, "fe80::8"), 1);
        EXPECT_TRUE(ns::hasIpv6Route(r.prefix, 48, "fe80::9", index));
    }
}

}  // namespace
