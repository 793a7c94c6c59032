// "netsh interface ip set address" against the real kernel, inside a network
// namespace of our own: the named interface ends with that one address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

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

}  // namespace
