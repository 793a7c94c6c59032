// The TUN-backed adapter device against the real kernel, in a namespace of
// the test's own.
#include "platform/tun/tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/adapters/adapters.h"
#include "platform/kernel/calllog.h"
#include "platform/kernel/kernel.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/platformfakes/resolver.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/timing.h"

namespace tun = qor::platform::tun;
namespace ad = qor::platform::adapters;
namespace nl = qor::platform::netlink;
namespace k = qor::platform::kernel;
namespace rc = qor::platform::resolvconf;

namespace {

using qor::testing::netns::ipv4;

// The adapter list, resolver state and driver info are process-wide and some tests change them, so
// SetUp puts them back before each test. The recording resolver takes the place of a real one and
// keeps the calls for comparison.
class TunRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = qor::testing::netns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(qor::testing::netns::haveTun(), "no /dev/net/tun");
        ad::resetList();
        rc::reset();
        rc::setBackend(resolver);
        tun::setDriverInfo({});
    }
    std::string path() { return ad::devicePath(ad::defaultAdapter().guid); }
    std::shared_ptr<qor::testing::RecordingResolver> resolver =
        std::make_shared<qor::testing::RecordingResolver>();

    // The settings the tunnel brings the adapter up with.
    void configure(tun::Device& d) {
        // The adapter's own address comes first, then the peer.
        uint32_t p2p[2] = {ipv4("10.128.225.118"), ipv4("10.128.225.117")};
        ASSERT_TRUE(d.control(tun::ControlCode::ConfigPointToPoint, p2p, sizeof p2p, nullptr, 0, nullptr));
        // The words are address, netmask, DHCP server and lease time in seconds; 31536000 is 365
        // days of 86400 seconds.
        uint32_t masq[4] = {ipv4("10.128.225.118"), ipv4("255.255.255.255"), ipv4("10.128.225.117"),
                            31536000};
        ASSERT_TRUE(d.control(tun::ControlCode::ConfigDhcpMasq, masq, sizeof masq, nullptr, 0, nullptr));
        // One DHCP option as code, length and data: code 6 (DNS servers), 4 bytes, 203.0.113.53.
        uint8_t opts[] = {6, 4, 203, 0, 113, 53};
        ASSERT_TRUE(d.control(tun::ControlCode::ConfigDhcpSetOpt, opts, sizeof opts, nullptr, 0, nullptr));
        uint32_t one = 1;
        // This must come last: connecting the media is what brings the link up and applies the
        // address and servers given above.
        ASSERT_TRUE(d.control(tun::ControlCode::SetMediaStatus, &one, 4, nullptr, 0, nullptr));
    }
};

TEST_F(TunRoot, OpenConfigureAndCloseLeaveTheExpectedInterface) {
    // Clearing and enabling the log before the open makes the trace compared at the end start with
    // that open.
    k::callLog().clear();
    k::callLog().setEnabled(true);
    std::unique_ptr<tun::Device> d;
    ASSERT_EQ(tun::Device::open(path(), d), k::err::Success);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->interfaceName(), "qortap0");
    nl::LinkInfo li;
    ASSERT_EQ(nl::linkByName("qortap0", li), 0);
    EXPECT_EQ(li.index, d->interfaceIndex());
    // Opening creates the interface but leaves it down until the media is connected.
    EXPECT_FALSE(li.flags & IFF_UP);

    uint32_t ver[3] = {};
    uint32_t got = 0;
    ASSERT_TRUE(d->control(tun::ControlCode::GetVersion, nullptr, 0, ver, sizeof ver, &got));
    // Three 32-bit words make 12 bytes.
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(ver[0], 9u);
    EXPECT_EQ(ver[1], 9u);
    uint32_t mtu = 0;
    ASSERT_TRUE(d->control(tun::ControlCode::GetMtu, nullptr, 0, &mtu, 4, &got));
    EXPECT_EQ(mtu, 1500u);

    configure(*d);
    // The earlier LinkInfo is a snapshot, so the flags have to be read again.
    ASSERT_EQ(nl::linkByName("qortap0", li), 0);
    EXPECT_TRUE(li.flags & IFF_UP);
    std::vector<nl::Ipv4Address> addrs;
    ASSERT_EQ(nl::dumpIpv4Addresses(addrs, li.index), 0);
    ASSERT_EQ(addrs.size(), 1u);
    // On a point-to-point link the kernel reports the own address as local and the peer as
    // address.
    EXPECT_EQ(addrs[0].local, ipv4("10.128.225.118"));
    EXPECT_EQ(addrs[0].address, ipv4("10.128.225.117"));
    EXPECT_EQ(addrs[0].prefixLen, 32);
    auto dns = rc::interfaceDns("qortap0");
    ASSERT_TRUE(dns);
    ASSERT_EQ(dns->servers.size(), 1u);
    EXPECT_EQ(dns->servers[0], ipv4("203.0.113.53"));

    // Connecting again changes nothing and does not fail.
    uint32_t one = 1;
    EXPECT_TRUE(d->control(tun::ControlCode::SetMediaStatus, &one, 4, nullptr, 0, nullptr));

    d.reset();
    // Destroying the device removes the interface, so it must not outlive its owner.
    EXPECT_EQ(nl::linkByName("qortap0", li), -ENODEV);
    EXPECT_FALSE(rc::interfaceDns("qortap0"));
    // The servers reached the resolver when the link came up (twice: two
    // connects), and left it with the device.
    EXPECT_EQ(resolver->calls(), (std::vector<std::string>{"apply qortap0 203.0.113.53",
                                                           "apply qortap0 203.0.113.53", "revert qortap0"}));

    // What the layer did, in order, as a test or a trace reads it.
    k::callLog().setEnabled(false);
    auto calls = k::callLog().entriesOf("tun");
    // The second connect logs "media connected" but no second address line, because the address is
    // already in place. The 6 option bytes are code, length and four address bytes.
    const std::vector<std::string> expected = {
        "open " + path(),
        "opened qortap0",
        "version 9.9",
        "mtu 1500",
        "point-to-point 10.128.225.118 10.128.225.117",
        "dhcp-masq 10.128.225.118/255.255.255.255 server 10.128.225.117 lease 31536000",
        "dhcp-options 6 bytes",
        "media connected",
        "address 10.128.225.118/32 peer 10.128.225.117",
        "media connected",
        "close qortap0"};
    EXPECT_EQ(calls, expected);
}

TEST_F(TunRoot, SecondOpenerSeesInUseAndUnknownPathsAreNotFound) {
    std::unique_ptr<tun::Device> first, second;
    // The first device stays open for the whole test, which is what makes the second open of the
    // same path busy.
    ASSERT_EQ(tun::Device::open(path(), first), k::err::Success);
    EXPECT_EQ(tun::Device::open(path(), second), k::err::Busy);
    EXPECT_FALSE(second);

    // A link of another kind under the adapter's name is just as much in the way.
    ad::setList({{"{A}", "qv0", "qv0", ad::kTapComponentId}});
    // This link was not made through Device, so the refusal comes from the interface name being
    // taken.
    ASSERT_EQ(nl::addVethPair("qv0", "qv1"), 0);
    EXPECT_EQ(tun::Device::open(ad::devicePath("{A}"), second), k::err::Busy);

    // The first path is well formed but names no listed adapter; the second is a real device node
    // but not an adapter path.
    EXPECT_EQ(tun::Device::open(ad::devicePath("{nope}"), second), k::err::FileNotFound);
    EXPECT_EQ(tun::Device::open("/dev/net/tun", second), k::err::FileNotFound);
}

TEST_F(TunRoot, ControlCallsRefuseBadInput) {
    std::unique_ptr<tun::Device> d;
    ASSERT_EQ(tun::Device::open(path(), d), k::err::Success);
    uint32_t buf[4] = {};
    // The option claims 8 data bytes but only 4 follow.
    uint8_t truncatedOpt[] = {6, 8, 203, 0, 113, 53};
    // The length matches the data here, but 3 bytes cannot hold a whole IPv4 address.
    uint8_t oddDns[] = {6, 3, 8, 8, 8};
    // The size is right at 16 bytes, so only the mask with a gap in its one bits can cause the
    // refusal.
    uint32_t holeyMask[4] = {ipv4("10.0.0.1"), ipv4("255.0.255.0"), ipv4("10.0.0.2"), 60};
    struct Case {
        const char* what;
        tun::ControlCode code;
        const void* in;
        uint32_t inLen;
        uint32_t outLen;
        uint32_t error;
    };
    const Case cases[] = {
        {"unknown code", static_cast<tun::ControlCode>(0x220FFC), nullptr, 0, 0, k::err::InvalidFunction},
        {"version into 8 bytes", tun::ControlCode::GetVersion, nullptr, 0, 8, k::err::InvalidParameter},
        {"mtu into 2 bytes", tun::ControlCode::GetMtu, nullptr, 0, 2, k::err::InvalidParameter},
        {"p2p with one address", tun::ControlCode::ConfigPointToPoint, buf, 4, 0, k::err::InvalidParameter},
        {"masq with 3 words", tun::ControlCode::ConfigDhcpMasq, buf, 12, 0, k::err::InvalidParameter},
        {"masq with a holey mask", tun::ControlCode::ConfigDhcpMasq, holeyMask, 16, 0,
         k::err::InvalidParameter},
        {"option longer than the bytes", tun::ControlCode::ConfigDhcpSetOpt, truncatedOpt, 6, 0,
         k::err::InvalidParameter},
        {"dns not a multiple of 4", tun::ControlCode::ConfigDhcpSetOpt, oddDns, 5, 0,
         k::err::InvalidParameter},
        {"media without status", tun::ControlCode::SetMediaStatus, nullptr, 0, 0, k::err::InvalidParameter},
        {"no driver log", tun::ControlCode::GetLogLine, nullptr, 0, 16, k::err::NoMoreItems},
    };
    for (const auto& c : cases) {
        // Clearing the error ties the code seen below to this call. Starting the count at 99 shows
        // that a failed call still writes zero to it.
        k::setLastError(0);
        uint32_t got = 99;
        EXPECT_FALSE(d->control(c.code, c.in, c.inLen, c.outLen ? buf : nullptr, c.outLen, &got)) << c.what;
        EXPECT_EQ(k::lastError(), c.error) << c.what;
        EXPECT_EQ(got, 0u) << c.what;
    }

    // The device is already open, so this shows that the version is looked up per request. The
    // flag comes back as the third word, and the byte count pointer may be null.
    tun::setDriverInfo({9, 8, true});
    uint32_t ver[3];
    ASSERT_TRUE(d->control(tun::ControlCode::GetVersion, nullptr, 0, ver, sizeof ver, nullptr));
    EXPECT_EQ(ver[1], 8u);
    EXPECT_EQ(ver[2], 1u);
}

TEST_F(TunRoot, PacketsFlowBothWays) {
    std::unique_ptr<tun::Device> d;
    ASSERT_EQ(tun::Device::open(path(), d), k::err::Success);
    // Without the address and the link being up, the kernel would have no route to the peer for
    // the send below.
    configure(*d);

    // Kernel -> device: a datagram to the peer leaves through the adapter.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = qor::testing::netns::ipv4Endpoint("10.128.225.117", 5353);
    ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    uint8_t pkt[2000];
    pollfd p{d->fd(), POLLIN, 0};
    ssize_t n = -1;
    for (int i = 0; i < 50; ++i) {  // skip any stray packet the kernel sends first
        // Waiting before the read turns a missing packet into a failure instead of a hang. The
        // timeout applies to a single wait, not to the whole loop.
        ASSERT_EQ(
            poll(&p, 1, static_cast<int>(qor::testing::support::scaled(std::chrono::seconds(5)).count())), 1);
        n = read(d->fd(), pkt, sizeof pkt);
        // 32 bytes are a 20-byte IPv4 header, 8 bytes of UDP header and the 4 of "ping". Byte 9 of
        // the IPv4 header is the protocol.
        if (n == 32 && pkt[9] == IPPROTO_UDP) break;
    }
    ASSERT_EQ(n, 32);
    // The high half of the first byte is the IP version, so packets start at the IP header with no
    // Ethernet header in front.
    EXPECT_EQ(pkt[0] >> 4, 4);
    uint32_t dst;
    // The destination address sits at offset 16 of the IPv4 header.
    std::memcpy(&dst, pkt + 16, 4);
    EXPECT_EQ(dst, ipv4("10.128.225.117"));
    // The payload starts after both headers, at 20 + 8 = 28.
    EXPECT_EQ(std::memcmp(pkt + 28, "ping", 4), 0);
    close(s);

    // Device -> kernel: a datagram the device writes reaches a local socket.
    const int r = qor::testing::netns::boundUdp4Socket("10.128.225.118", 40002);
    // The socket is bound before the write so that a receiver exists when the datagram arrives.
    // Its address is the one configure gave the adapter.
    ASSERT_GE(r, 0);
    const auto out =
        qor::testing::packets::udp4Datagram("10.128.225.117", "10.128.225.118", 5353, 40002, "pong");
    // One write carries one whole IP packet, so the full length must be accepted at once.
    ASSERT_EQ(write(d->fd(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(qor::testing::netns::receiveDatagram(
                  r, static_cast<int>(qor::testing::support::scaled(std::chrono::seconds(5)).count())),
              std::optional<std::string>("pong"));
    close(r);
}

}  // namespace
