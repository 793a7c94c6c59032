/*
 * Checks the size limits applied to tunnelled traffic: lowering the MSS option in TCP SYN packets,
 * working out a frame's MTU values, and recognising the IP version of a packet. Packets are built
 * in memory, wrapped in a buffer over the same bytes and edited in place, so each test compares
 * the vector before and after. Checksums are compared with ones the packet helpers compute
 * independently. The frame tests call frame_finalize first, since the other values follow from the
 * link MTU it sets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/road/proto.h"
#include "testing/packets/packets.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

using Bytes = std::vector<uint8_t>;

namespace pk = qor::testing::packets;

// The segment parts that the cases vary. Rows fill it by position, so the order of the fields
// matters.
struct Tcp {
    uint8_t flags = 0x02;  // SYN
    Bytes options;         // padded to a multiple of 4 by the builder
    Bytes payload;
};

// An IPv4/TCP packet, 10.128.225.118:49152 -> 93.184.216.34:443, with a
// correct TCP checksum (none when the header length is under 5 words).
Bytes ipv4Tcp(const Tcp& t, int ihl = 5, uint16_t fragField = 0x4000, uint8_t proto = 6) {
    const pk::TcpSegment seg{.srcPort = 49152,
                             .dstPort = 443,
                             .flags = t.flags,
                             .window = 0xFF00,
                             .options = t.options,
                             .payload = t.payload};
    // The default fragField 0x4000 is the don't-fragment bit with offset zero, a whole packet. A
    // row passing 0x0001 gets a nonzero offset, so its payload would not begin with a TCP header.
    Bytes p = pk::ipv4Packet(
        {.proto = proto, .src = "10.128.225.118", .dst = "93.184.216.34", .fragField = fragField},
        pk::tcpSegment(seg));
    if (ihl >= 5) {
        pk::setTransportChecksum(p, 6);
    } else {
        // A header length the packet cannot have.
        p[0] = static_cast<uint8_t>(0x40 | ihl);
    }
    return p;
}

// Kind 2, length 4, then the value with its high byte first: 1460 is 0x05B4 and gives 2, 4, 0x05,
// 0xB4.
Bytes mss(uint16_t v) {
    return {2, 4, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The buffer refers to the vector's own bytes, so the caller sees the clamp's edits in pkt.
void clamp(Bytes& pkt, int limit) {
    buffer b;
    buffer_set_read(&b, pkt.data(), pkt.size());
    mss_clamp_ipv4(&b, limit);
}

// A clamp whose new checksum is in one's complement's zero class stores
// 0x0000, the value a full recomputation gives, not 0xFFFF.
TEST(MssClamp, ChecksumIsTheOneAFullRecomputationGives) {
    // A payload word equal to the clamped packet's checksum brings its sum to
    // 0xFFFF and so its checksum to 0.
    const Bytes clamped = ipv4Tcp({0x02, mss(1310), {0, 0}});
    // The payload word here is zero. Putting the checksum C in its place adds C to a sum of 0xFFFF
    // - C, which makes 0xFFFF, and its complement is 0.
    const uint16_t steer = pk::transportChecksum(clamped, 6);
    // Differs from `clamped` in the steering word and in the MSS. Clamping 1460 to 1310 removes
    // the second difference and so brings the sum to the zero class.
    Bytes p = ipv4Tcp({0x02, mss(1460), {static_cast<uint8_t>(steer >> 8), static_cast<uint8_t>(steer)}});
    clamp(p, 1310);
    // The value sits after 20 bytes of IP header, 20 of TCP header and the option's kind and
    // length. The checksum read below is at offset 16 of the TCP header.
    EXPECT_EQ(pk::get16(p, 20 + 22), 1310);
    EXPECT_EQ(pk::transportChecksum(p, 6), 0x0000);
    EXPECT_EQ(pk::get16(p, 20 + 16), 0x0000);
}

// All rows are clamped to 1310. The unchanged ones each break one condition: a SYN flag, an MSS
// over the limit, well-formed options ahead of the MSS, an unfragmented TCP packet, or a header
// length of at least five words.
TEST(MssClamp, Ipv4Table) {
    struct Case {
        const char* name;
        Bytes packet;
        bool changed;
        std::vector<int> mssAfter;  // each MSS option value, in order (only when changed)
    };
    const Case cases[] = {
        {"syn_1460_to_1310", ipv4Tcp({0x02, mss(1460), {}}), true, {1310}},
        {"syn_ack_is_clamped", ipv4Tcp({0x12, mss(1460), {}}), true, {1310}},
        {"two_mss_options", ipv4Tcp({0x02, cat({mss(1460), mss(1400)}), {}}), true, {1310, 1310}},
        {"nop_nop_mss", ipv4Tcp({0x02, cat({{1, 1}, mss(1460)}), {}}), true, {1310}},
        {"with_payload", ipv4Tcp({0x02, mss(1460), {1, 2, 3}}), true, {1310}},
        {"mss_below_limit", ipv4Tcp({0x02, mss(1200), {}}), false, {}},
        {"ack_without_syn", ipv4Tcp({0x10, mss(1460), {}}), false, {}},
        {"first_option_length_zero", ipv4Tcp({0x02, cat({{8, 0}, mss(1460)}), {}}), false, {}},
        {"option_longer_than_header", ipv4Tcp({0x02, {8, 40, 0, 0}, {}}), false, {}},
        {"end_of_options_first", ipv4Tcp({0x02, cat({{0, 1, 1, 1}, mss(1460)}), {}}), false, {}},
        {"mss_with_wrong_length", ipv4Tcp({0x02, {2, 3, 9, 1}, {}}), false, {}},
        {"fragment_offset", ipv4Tcp({0x02, mss(1460), {}}, 5, 0x0001), false, {}},
        {"udp_not_tcp", ipv4Tcp({0x02, mss(1460), {}}, 5, 0x4000, 17), false, {}},
        {"ihl_4_untouched", ipv4Tcp({0x02, mss(1460), {}}, 4), false, {}},
        {"ihl_0_untouched", ipv4Tcp({0x02, mss(1460), {}}, 0), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pkt = c.packet;
        clamp(pkt, 1310);
        // Compares the whole packet, so a stray write to the checksum or elsewhere shows up as
        // well.
        if (!c.changed) {
            EXPECT_EQ(pkt, c.packet);
            continue;
        }
        const int ihl = (pkt[0] & 0xF) * 4;
        size_t optAt = static_cast<size_t>(ihl) + 20;
        std::vector<int> seen;
        // Walks the options independently of the clamp: 0 ends the list, 1 is a single byte, and
        // others advance by their length byte. TCP options take at most 40 bytes, which bounds the
        // walk. The rows that get here have no zero lengths, so it moves forward at each step.
        for (size_t i = optAt; i + 3 < pkt.size() && i < optAt + 40;) {
            if (pkt[i] == 0) break;
            if (pkt[i] == 1) {
                ++i;
                continue;
            }
            if (pkt[i] == 2 && pkt[i + 1] == 4) seen.push_back((pkt[i + 2] << 8) | pkt[i + 3]);
            i += pkt[i + 1];
        }
        EXPECT_EQ(seen, c.mssAfter);
        // The clamp changed the MSS, so the stored checksum must have changed with it; the
        // receiver would drop the segment otherwise.
        const uint16_t stored = static_cast<uint16_t>((pkt[ihl + 16] << 8) | pkt[ihl + 17]);
        EXPECT_EQ(stored, pk::transportChecksum(pkt, 6)) << "checksum no longer verifies";
    }
}

TEST(MssClamp, TotalLengthMustMatchBuffer) {
    Bytes pkt = ipv4Tcp({0x02, mss(1460), {}});
    Bytes longer = pkt;
    longer.push_back(0);  // the buffer holds one byte more than the packet says
    Bytes orig = longer;
    clamp(longer, 1310);
    EXPECT_EQ(longer, orig);
    // A truncated header is refused without reading past the buffer.
    Bytes shortPkt(pkt.begin(), pkt.begin() + 30);
    // Makes the total length agree with the 30 bytes in the buffer, so a length mismatch cannot be
    // the reason for leaving the packet alone. Only 10 of the 20 TCP header bytes are present.
    shortPkt[3] = 30;
    Bytes origShort = shortPkt;
    clamp(shortPkt, 1310);
    EXPECT_EQ(shortPkt, origShort);
}

TEST(MssClamp, Ipv6SynUsesLimitLessTwenty) {
    Bytes v4 = ipv4Tcp({0x02, mss(1460), {}});
    // Reuses the IPv4 packet's TCP segment behind a hand-made 40-byte IPv6 header. Its checksum
    // covers the IPv4 addresses, so this test looks at the MSS alone.
    Bytes tcp(v4.begin() + 20, v4.end());
    Bytes pkt(40, 0);
    pkt[0] = 0x60;
    pkt[4] = 0;
    pkt[5] = static_cast<uint8_t>(tcp.size());
    pkt[6] = 6;
    pkt.insert(pkt.end(), tcp.begin(), tcp.end());
    buffer b;
    buffer_set_read(&b, pkt.data(), pkt.size());
    mss_clamp_ipv6(&b, 1310);
    // The limit assumes a 20-byte IPv4 header; the IPv6 one is 40 bytes, so 1310 becomes 1290.
    EXPECT_EQ((pkt[40 + 22] << 8) | pkt[40 + 23], 1290);

    Bytes wrongNext = pkt;
    wrongNext[6] = 17;
    Bytes before = wrongNext;
    buffer_set_read(&b, wrongNext.data(), wrongNext.size());
    // The MSS is already 1290, so the limit is lowered to 1000: a clamp that ignored the
    // next-header value 17 would then show.
    mss_clamp_ipv6(&b, 1000);
    EXPECT_EQ(wrongNext, before);
}

// The dynamic MTU is held between 100 and the link MTU of 1350: 1500 comes down to 1350, 1300
// stays, and 50 goes up to 100. The flag values in these rows do not alter that.
TEST(Frame, SetDynamicMtuTable) {
    struct Case {
        int mtu;
        unsigned flags;
        int wantD;
    };
    const Case cases[] = {{1500, 3, 1350}, {1300, 3, 1300}, {50, 3, 100},
                          {1500, 1, 1350}, {1300, 1, 1300}, {20, 0, 100}};
    for (const auto& c : cases) {
        frame f;
        f.extra_buffer = 0;
        frame_finalize(&f, false, 0, true, 1350);
        ASSERT_EQ(f.link_mtu, 1350);
        ASSERT_EQ(f.link_mtu_dynamic, 1350);
        EXPECT_EQ(f.extra_buffer, 4);
        // The limit leaves out 40 bytes for the IPv4 and TCP headers: 1350 - 40 = 1310. It follows
        // the dynamic MTU, as the check after the change shows.
        EXPECT_EQ(frame_mss_limit(&f), 1310);
        frame_set_dynamic_mtu(&f, c.mtu, c.flags);
        EXPECT_EQ(f.link_mtu_dynamic, c.wantD) << "mtu " << c.mtu << " flags " << c.flags;
        EXPECT_EQ(frame_mss_limit(&f), c.wantD - 40);
    }
}

TEST(Frame, DescribeAndExtras) {
    testing::LogDir dir;
    debug_level_set(3);
    frame f;
    f.extra_frame = 4;
    f.extra_tun = 2;
    frame_finalize(&f, true, 1400, false, 0);
    // Derived from the link MTU of 1400: less both extras, 4 and 2, it is 1394; less extra_frame
    // alone, 1396. The minimum link MTU goes the other way, 100 + 6 = 106.
    EXPECT_EQ(frame_tun_mtu(&f), 1394);
    EXPECT_EQ(frame_max_rw_tun(&f), 1396);
    EXPECT_EQ(frame_link_mtu_min(&f), 106);
    frame_describe(&f, LOG_PLAIN_LINE | 1, "Data Channel MTU parms");
    // With the alignment flags set, the description gains a last field, AF:1/3. A null prefix
    // leaves no leading space.
    f.align_flags = 1;
    f.align_adjust = 3;
    frame_describe(&f, LOG_PLAIN_LINE | 1, nullptr);
    frame_describe(&f, LOG_PLAIN_LINE | 5, nullptr);  // above the verbosity: not written
    EXPECT_EQ(dir.read(),
              "Data Channel MTU parms [ L:1400 D:1400 EF:4 EB:4 ET:2 EL:0 ]\n"
              "[ L:1400 D:1400 EF:4 EB:4 ET:2 EL:0 AF:1/3 ]\n");
    frame src;
    src.extra_frame = 3;
    // Moves the source's 3 bytes from one extra to the other: 4 - 3 = 1 and 2 + 3 = 5, so their
    // sum stays 6.
    frame_move_extra_frame_to_tun(&f, &src);
    EXPECT_EQ(f.extra_frame, 1);
    EXPECT_EQ(f.extra_tun, 5);
}

TEST(FrameDeathTest, TooSmallMtuIsFatal) {
    frame f;
    // One below the smallest tun MTU of 100. EXPECT_EXIT runs the call in a child process, so f is
    // unchanged for the next check.
    EXPECT_EXIT(frame_finalize(&f, false, 0, true, 99), ::testing::ExitedWithCode(1), "");
    // Both MTUs are marked as given here, and neither is small, so it is the combination that ends
    // the process.
    EXPECT_EXIT(frame_finalize(&f, true, 1500, true, 1400), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(mtu_discover_unsupported(), ::testing::ExitedWithCode(1), "");
}

TEST(PacketCheck, VersionTable) {
    struct Case {
        const char* name;
        dev_kind type;
        Bytes data;
        int version;
        bool want;
        int advancedBy;
    };
    // The shortest IPv4 header: version 4, five words, 20 bytes. The tun row with 19 bytes falls
    // just below it.
    Bytes v4(20, 0);
    v4[0] = 0x45;
    Bytes v6(40, 0);
    v6[0] = 0x60;
    Bytes eth4(14, 0);
    // Sets the EtherType to 0x0800 for IPv4; its low byte is already zero. The tap_too_short row
    // takes 33 bytes, one less than 14 + 20.
    eth4[12] = 0x08;
    eth4.insert(eth4.end(), v4.begin(), v4.end());
    Bytes eth6(14, 0);
    eth6[12] = 0x86;
    eth6[13] = 0xDD;
    eth6.insert(eth6.end(), v6.begin(), v6.end());
    const Case cases[] = {
        {"tun_v4", dev_kind::tun, v4, 4, true, 0},
        {"tun_19_bytes", dev_kind::tun, Bytes(v4.begin(), v4.begin() + 19), 4, false, 0},
        {"tun_v6_asked_v4", dev_kind::tun, v6, 4, false, 0},
        {"tap_v4", dev_kind::tap, eth4, 4, true, 14},
        {"tap_v6", dev_kind::tap, eth6, 6, true, 14},
        {"tap_v6_type_asked_v4", dev_kind::tap, eth6, 4, false, 0},
        {"tap_too_short", dev_kind::tap, Bytes(eth4.begin(), eth4.begin() + 33), 4, false, 0},
        {"unknown_type", dev_kind::null, v4, 4, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = c.data;
        buffer b;
        buffer_set_read(&b, data.data(), data.size());
        EXPECT_EQ(packet_is_ip_version(c.type, &b, c.version), c.want);
        // On a match the tap buffer is moved past the 14-byte Ethernet header and starts at the IP
        // header. On a failure it must not move.
        EXPECT_EQ(b.offset, c.advancedBy);
    }
    buffer b;
    buffer_set_read(&b, eth6.data(), eth6.size());
    int off = -1;
    // This variant reports the version it finds and returns the IP header's position through off
    // instead of being asked for one version.
    EXPECT_EQ(tun_packet_ip_version(dev_kind::tap, &b, &off), 6);
    EXPECT_EQ(off, 14);
    buffer_set_read(&b, v4.data(), v4.size());
    EXPECT_EQ(tun_packet_ip_version(dev_kind::tun, &b, &off), 4);
    EXPECT_EQ(off, 0);
    // A device kind it does not handle gives -1, even over a valid packet.
    EXPECT_EQ(tun_packet_ip_version(static_cast<dev_kind>(7), &b, &off), -1);

    int a = 0, c = 0;
    // Returns the number of fields converted, as sscanf does.
    EXPECT_EQ(scan_text("12/34", "%d/%d", &a, &c), 2);
    EXPECT_EQ(a + c, 46);
}

}  // namespace
}  // namespace tunproxy
