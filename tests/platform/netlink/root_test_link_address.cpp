// Links and addresses against the real kernel, inside a namespace of our own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/timing.h"

namespace nl = qor::platform::netlink;
namespace ns = qor::testing::netns;

namespace {

using qor::testing::netns::ipv4;

// Each test built on this fixture works on real kernel interfaces, so it first enters a private
// network namespace, where fixed names such as qv0 and index 9999 cannot meet the host's links.
class NetlinkRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string means the namespace was entered; otherwise it holds the reason, which
        // goes to the prerequisite check.
        std::string why = ns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
    }
};

TEST_F(NetlinkRoot, LinkDumpLookupStateAndMtu) {
    nl::LinkInfo lo;
    ASSERT_EQ(nl::linkByName("lo", lo), 0);
    EXPECT_TRUE(lo.flags & IFF_UP);
    nl::LinkInfo missing;
    EXPECT_EQ(nl::linkByName("nosuchlink0", missing), -ENODEV);
    EXPECT_EQ(nl::linkByIndex(9999, missing), -ENODEV);

    ASSERT_EQ(nl::addVethPair("qv0", "qv1"), 0);
    std::vector<nl::LinkInfo> links;
    ASSERT_EQ(nl::dumpLinks(links), 0);
    auto it = std::find_if(links.begin(), links.end(), [](auto& l) { return l.name == "qv0"; });
    ASSERT_NE(it, links.end());
    EXPECT_EQ(it->hwaddr.size(), 6u);
    // A new veth end starts down, so the IFF_UP check further on shows that setLinkUp took effect.
    EXPECT_FALSE(it->flags & IFF_UP);

    ASSERT_EQ(nl::setLinkMtu(it->index, 1400), 0);
    ASSERT_EQ(nl::setLinkUp(it->index, true), 0);
    // The entry behind it is a snapshot from the dump and keeps its old flags and MTU; the link
    // has to be read again to see the changes.
    nl::LinkInfo after;
    ASSERT_EQ(nl::linkByIndex(it->index, after), 0);
    EXPECT_EQ(after.name, "qv0");
    EXPECT_EQ(after.mtu, 1400u);
    EXPECT_TRUE(after.flags & IFF_UP);

    ASSERT_EQ(nl::deleteLink(it->index), 0);
    EXPECT_EQ(nl::linkByName("qv1", missing), -ENODEV);  // the peer end goes too
    EXPECT_EQ(nl::addVethPair("", "x"), -EINVAL);
}

TEST_F(NetlinkRoot, AddressAddDumpDeleteIncludingPointToPoint) {
    ASSERT_EQ(nl::addVethPair("qa0", "qa1"), 0);
    nl::LinkInfo l;
    ASSERT_EQ(nl::linkByName("qa0", l), 0);

    ASSERT_EQ(nl::addIpv4Address(l.index, ipv4("10.9.0.1"), 24), 0);
    EXPECT_EQ(nl::addIpv4Address(l.index, ipv4("10.9.0.1"), 24), -EEXIST);
    ASSERT_EQ(nl::addIpv4Address(l.index, ipv4("10.128.225.118"), 32, ipv4("10.128.225.117")), 0);

    std::vector<nl::Ipv4Address> addrs;
    ASSERT_EQ(nl::dumpIpv4Addresses(addrs, l.index), 0);
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_EQ(addrs[0].local, ipv4("10.9.0.1"));
    EXPECT_EQ(addrs[0].address, ipv4("10.9.0.1"));
    EXPECT_EQ(addrs[0].prefixLen, 24);
    EXPECT_EQ(addrs[0].label, "qa0");
    EXPECT_EQ(addrs[1].local, ipv4("10.128.225.118"));
    EXPECT_EQ(addrs[1].address, ipv4("10.128.225.117"));

    std::vector<nl::Ipv4Address> all;
    ASSERT_EQ(nl::dumpIpv4Addresses(all), 0);
    EXPECT_GE(all.size(), 3u);  // lo's 127.0.0.1 as well

    ASSERT_EQ(nl::deleteIpv4Address(l.index, ipv4("10.9.0.1"), 24), 0);
    EXPECT_EQ(nl::deleteIpv4Address(l.index, ipv4("10.9.0.1"), 24), -EADDRNOTAVAIL);
    // addrs still holds two entries here, so a size of 1 also shows that the dump replaces the
    // vector's contents instead of appending.
    ASSERT_EQ(nl::dumpIpv4Addresses(addrs, l.index), 0);
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(nl::addIpv4Address(0, ipv4("10.9.0.1"), 24), -EINVAL);
}

TEST(NetmaskPrefix, Table) {
    struct Case {
        uint8_t prefix;
        const char* mask;
    };
    // The prefix counts leading one bits: 30 leaves two zero bits in the last byte, 11111100,
    // which is 252.
    for (auto c : {Case{0, "0.0.0.0"}, Case{8, "255.0.0.0"}, Case{24, "255.255.255.0"},
                   Case{30, "255.255.255.252"}, Case{32, "255.255.255.255"}}) {
        EXPECT_EQ(nl::prefixToMask(c.prefix), ipv4(c.mask)) << int(c.prefix);
        EXPECT_EQ(nl::maskToPrefix(ipv4(c.mask)), c.prefix) << c.mask;
    }
    // The ones must be contiguous; here they resume after a zero byte, so no prefix length fits.
    EXPECT_EQ(nl::maskToPrefix(ipv4("255.0.255.0")), -1);
}

TEST_F(NetlinkRoot, PeerNamespaceCarriesUdpAndCleansUp) {
    std::string err;
    auto peer = ns::PeerNamespace::create(
        {"qortest-peer-" + std::to_string(getpid()), "qpl0", "qpp0", "10.200.1.1", "10.200.1.2", 24}, &err);
    ASSERT_TRUE(peer) << err;
    // Copied now because the path is checked again after peer is destroyed.
    std::string path = peer->path();
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    // A socket made inside the peer namespace stays there.
    int rx = -1;
    ASSERT_EQ(peer->runIn([&] {
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(40001);
        a.sin_addr.s_addr = ipv4("10.200.1.2");
        // This result becomes runIn's; a failed socket() leaves rx at -1, so bind fails and the
        // assertion catches both.
        return bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }),
              0);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(40001);
    to.sin_addr.s_addr = ipv4("10.200.1.2");
    ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    pollfd p{rx, POLLIN, 0};
    // recvfrom would block forever on a lost datagram, so the wait is bounded here first.
    ASSERT_EQ(poll(&p, 1, static_cast<int>(qor::testing::support::scaled(std::chrono::seconds(5)).count())),
              1);
    char buf[8];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 4);
    // tx was never bound, so the kernel chose this source address from the route to the peer.
    EXPECT_EQ(from.sin_addr.s_addr, ipv4("10.200.1.1"));
    close(tx);
    // An open socket keeps its network namespace alive, so rx is closed before the peer is dropped
    // and its cleanup checked.
    close(rx);

    peer.reset();
    nl::LinkInfo gone;
    EXPECT_EQ(nl::linkByName("qpl0", gone), -ENODEV);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    EXPECT_FALSE(ns::PeerNamespace::create({"bad/name", "a", "b", "1.1.1.1", "1.1.1.2", 24}, &err));
    EXPECT_FALSE(ns::PeerNamespace::create({"qortest-x", "a", "b", "nope", "1.1.1.2", 24}, &err));
}

}  // namespace
