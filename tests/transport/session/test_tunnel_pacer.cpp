// The bulk pace of the tunnel: round trips of its own TCP flows (a segment
// timed until an acknowledgement that covers it, RFC 793 sequence numbers,
// either direction one flow), and the rate set from them on a clock the test
// drives: unpaced while the round trip stays near its least, lowered below
// what was sent once it rises above by more than the target, raised again
// and let go when it falls back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/packets/packets.h"
#include "transport/session/tunnel_pacer.h"

using namespace qor::udpcomm;
namespace pk = qor::testing::packets;

namespace {

constexpr int64_t kMs = 1'000'000;

// An IPv4 TCP segment with sequence and acknowledgement numbers set.
std::string tcp(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                uint8_t flags, size_t payload) {
    pk::Ipv4Header h;
    h.proto = 6;
    h.src = src;
    h.dst = dst;
    pk::TcpSegment t;
    t.srcPort = sport;
    t.dstPort = dport;
    t.flags = flags;
    t.payload.assign(payload, 0x5A);
    pk::Bytes seg = pk::tcpSegment(t);
    for (int i = 0; i < 4; ++i) {
        seg[size_t(4 + i)] = uint8_t(seq >> (24 - 8 * i));
        seg[size_t(8 + i)] = uint8_t(ack >> (24 - 8 * i));
    }
    return pk::textOf(pk::ipv4Packet(h, seg));
}

constexpr uint8_t kAck = 0x10, kPshAck = 0x18;

TEST(TcpRttProbe, TimesASegmentUntilAnAcknowledgementCoversIt) {
    TcpRttProbe p;
    // Data out: 1000 bytes from sequence 4294967000 (the acknowledgement
    // that covers it wraps past zero).
    p.onOut(tcp("10.0.0.1", "203.0.113.5", 40000, 5201, 4294967000u, 1, kPshAck, 1000), 100 * kMs);
    // A second segment of the flow while the first is timed is not timed.
    p.onOut(tcp("10.0.0.1", "203.0.113.5", 40000, 5201, 704, 1, kPshAck, 1000), 101 * kMs);
    struct Row {
        const char* what;
        std::string in;
        bool completes;
    };
    const Row rows[] = {
        {"another flow's acknowledgement", tcp("203.0.113.5", "10.0.0.1", 5201, 40001, 1, 704, kAck, 0),
         false},
        {"an acknowledgement short of the segment's end",
         tcp("203.0.113.5", "10.0.0.1", 5201, 40000, 1, 703, kAck, 0), false},
        {"no ACK flag", tcp("203.0.113.5", "10.0.0.1", 5201, 40000, 1, 704, 0x02, 0), false},
        {"the acknowledgement of its end (wrapped)",
         tcp("203.0.113.5", "10.0.0.1", 5201, 40000, 1, 704, kAck, 0), true},
        {"a later one: nothing timed any more", tcp("203.0.113.5", "10.0.0.1", 5201, 40000, 1, 1704, kAck, 0),
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto rtt = p.onIn(r.in, 103 * kMs);
        EXPECT_EQ(rtt.has_value(), r.completes);
        if (rtt) {
            EXPECT_EQ(*rtt, 3 * kMs);
        }
    }
    // A pure acknowledgement out (no data) is not timed; UDP is not TCP.
    p.onOut(tcp("10.0.0.1", "203.0.113.5", 40000, 5201, 1704, 1, kAck, 0), 110 * kMs);
    p.onOut(pk::textOf(pk::udp4Datagram("10.0.0.1", "203.0.113.5", 40000, 5201, std::string(1000, 'x'))),
            110 * kMs);
    EXPECT_FALSE(p.onIn(tcp("203.0.113.5", "10.0.0.1", 5201, 40000, 1, 1704, kAck, 0), 111 * kMs));
}

// Drives a pacer: each ms, `bytes` offered in 1000-byte packets (what the
// pacer lets go counted), and a round trip of `rttMs`; returns the bytes let go.
struct Drive {
    DelayPacer& p;
    int64_t now = 0;
    size_t run(int ms, size_t bytesPerMs, double rttMs) {
        size_t went = 0;
        for (int i = 0; i < ms; ++i, now += kMs) {
            p.onRtt(now, int64_t(rttMs * double(kMs)));
            for (size_t b = 0; b < bytesPerMs; b += 1000)
                if (p.waitNs(now, 1000) == 0) went += 1000;
        }
        return went;
    }
};

TEST(DelayPacer, PacesBelowWhatWasSentOnlyWhileTheRoundTripStandsAboveItsLeast) {
    DelayPacer::Options o;  // 1 ms target, 20 ms interval
    DelayPacer p(o);
    Drive d{p};
    // 100 MB/s offered (100 kB per ms), the round trip at its least: unpaced.
    EXPECT_EQ(d.run(200, 100'000, 0.5), 200u * 100'000u);
    EXPECT_EQ(p.rate(), 0);
    // The round trip 0.9 ms above its least: within the target, unpaced.
    d.run(100, 100'000, 1.4);
    EXPECT_EQ(p.rate(), 0);
    // 2 ms above: paced at 0.9 of the 100 MB/s sent.
    d.run(21, 100'000, 2.5);
    EXPECT_NEAR(p.rate(), 90e6, 1e6);
    EXPECT_EQ(p.decreases(), 1u);
    // Paced, a packet past the tokens waits its size at the rate.
    const size_t went = d.run(100, 100'000, 2.5);
    EXPECT_LT(went, 100u * 90'000u);
    EXPECT_GT(p.decreases(), 1u);
    // Back at its least: the rate grows, then, no longer filled, is let go.
    const double low = p.rate();
    d.run(21, 100'000, 0.5);
    EXPECT_GT(p.rate(), low);
    d.run(100, 1'000, 0.5);
    EXPECT_EQ(p.rate(), 0);
}

TEST(DelayPacer, LetsGoWhenNothingIsTimedForASecond) {
    DelayPacer p;
    Drive d{p};
    d.run(100, 100'000, 0.5);
    d.run(21, 100'000, 3.0);
    ASSERT_GT(p.rate(), 0);
    // Sends on, with no round trip at all (no TCP flow acknowledged).
    for (int i = 0; i < 1100; ++i, d.now += kMs)
        p.waitNs(d.now, 1000);
    EXPECT_EQ(p.rate(), 0);
}

}  // namespace
