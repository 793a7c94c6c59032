// The shared packet builder and Internet checksum against hand-computed
// references, so every test that builds packets with them stands on sums
// checked from outside the code.

#include "testing/packets/packets.h"

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace qor::testing::packets {
namespace {

using support::fromHex;
using support::toHex;

TEST(InternetChecksum, Rfc1071Example) {
    // RFC 1071, section 3: the words 0001 f203 f4f5 f6f7 sum to 2ddf0, which
    // folds to ddf2; the checksum is its complement, 220d.
    const Bytes words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(onesComplementSum(words.data(), words.size()), 0xddf2);
    EXPECT_EQ(internetChecksum(words.data(), words.size()), 0x220d);
    // Sums carried across ranges add up to the sum of the whole.
    EXPECT_EQ(onesComplementSum(words.data() + 4, 4, onesComplementSum(words.data(), 4)), 0xddf2);
    // An odd last byte counts as the high half of a word: 0001 f200.
    EXPECT_EQ(onesComplementSum(words.data(), 3), 0xf201);
}

TEST(InternetChecksum, KnownIpv4Header) {
    // A captured 192.168.0.1 -> 192.168.0.199 UDP header whose checksum is
    // b861 on the wire.
    const std::string header = fromHex("4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7");
    EXPECT_EQ(onesComplementSum(header.data(), header.size()), 0xffff);
    const Bytes pkt =
        ipv4Packet({.proto = 17, .src = "192.168.0.1", .dst = "192.168.0.199", .fragField = 0x4000},
                   Bytes(0x73 - 20, 0));
    EXPECT_EQ(toHex(textOf(Bytes(pkt.begin(), pkt.begin() + 20))), toHex(header));
    EXPECT_EQ(ipv4HeaderChecksum(pkt), 0xb861);
}

TEST(Ipv4Packet, UdpDatagramBytesAndChecksum) {
    // 10.0.0.1:1 -> 10.0.0.2:2, no payload. By hand: the header words
    // 4500+001c+4011+0a00+0001+0a00+0002 sum to 9930, checksum 66cf; the
    // pseudo header 0a00+0001+0a00+0002+0011+0008 and the segment
    // 0001+0002+0008+0000 sum to 1427, checksum ebd8.
    Bytes pkt = ipv4Packet({.proto = 17, .src = "10.0.0.1", .dst = "10.0.0.2"}, udpSegment(1, 2, {}));
    EXPECT_EQ(toHex(textOf(pkt)),
              "4500001c00000000401166cf0a0000010a000002"
              "0001000200080000");
    EXPECT_FALSE(transportChecksumOk(pkt));  // 0: none
    setTransportChecksum(pkt);
    EXPECT_EQ(get16(pkt, 26), 0xebd8);
    EXPECT_TRUE(transportChecksumOk(pkt));
    pkt[27] ^= 1;
    EXPECT_FALSE(transportChecksumOk(pkt));
    EXPECT_EQ(udp4Datagram("10.0.0.1", "10.0.0.2", 1, 2, ""), ipv4Packet({}, udpSegment(1, 2, {})));
}

TEST(Ipv4Packet, TcpSegmentOptionsAndChecksum) {
    // 10.0.0.1:1 -> 10.0.0.2:2, SYN, window 0, one NOP option padded to 4.
    // By hand: pseudo 0a00+0001+0a00+0002+0006+0018 (1421), segment
    // 0001+0002+6002+0100 (6105), sum 7526, checksum 8ad9.
    Bytes pkt =
        ipv4Packet({.proto = 6}, tcpSegment({.srcPort = 1, .dstPort = 2, .window = 0, .options = {1}}));
    ASSERT_EQ(pkt.size(), 44u);
    EXPECT_EQ(toHex(textOf(Bytes(pkt.begin() + 20, pkt.end()))),
              "00010002000000000000000060020000000000000100"
              "0000");
    setTransportChecksum(pkt);
    EXPECT_EQ(get16(pkt, 36), 0x8ad9);
    EXPECT_TRUE(transportChecksumOk(pkt));
}

}  // namespace
}  // namespace qor::testing::packets
