// The tunnel's hand-over queue: flows by the inner addresses and ports, order
// within a flow, a small flow ahead of a bulk one, stale heads dropped by the
// CoDel rule (RFC 8289: 5 ms target, 100 ms interval), overflow, the count
// of a flow's packets in flight, and its two ends on threads of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "testing/packets/packets.h"
#include "transport/session/tunnel_queue.h"

using namespace qor::udpcomm;
namespace pk = qor::testing::packets;
using std::chrono::milliseconds;

namespace {

struct Item {
    int flow = -1;
    int seq = -1;
};

using Queue = FlowQueue<Item>;

Queue::Options options(size_t maxItems = 1024, bool waitWhenFull = false) {
    Queue::Options o;
    o.maxItems = maxItems;
    o.buckets = 1024;
    o.target = milliseconds(5);
    o.interval = milliseconds(100);
    o.quantum = 1514;  // a bucket's turn: one full Ethernet frame
    o.waitWhenFull = waitWhenFull;
    return o;
}

std::vector<Item> takeAll(Queue& q, size_t maxBatch = 1024) {
    std::vector<Item> batch;
    EXPECT_TRUE(q.take(batch, maxBatch));
    return batch;
}

std::string udp(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                const std::string& payload) {
    return pk::textOf(pk::udp4Datagram(src, dst, sport, dport, payload));
}

std::string tcp(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    pk::Ipv4Header h;
    h.proto = 6;
    h.src = src;
    h.dst = dst;
    pk::TcpSegment t;
    t.srcPort = sport;
    t.dstPort = dport;
    return pk::textOf(pk::ipv4Packet(h, pk::tcpSegment(t)));
}

std::string fragment(uint16_t fragField, const pk::Bytes& body) {
    pk::Ipv4Header h;
    h.proto = 17;
    h.id = 77;
    h.fragField = fragField;
    return pk::textOf(pk::ipv4Packet(h, body));
}

}  // namespace

TEST(TunnelFlowHash, OneFlowPerAddressesAndPorts) {
    const std::string base = udp("10.0.0.1", 40000, "10.0.0.2", 53, "query");
    const pk::Bytes firstPart = pk::udpSegment(40000, 53, pk::Bytes(24, 1));
    const pk::Bytes laterPart(16, 0xEE);  // no UDP header in it
    struct Row {
        const char* what;
        std::string a, b;
        bool sameFlow;
    } rows[] = {
        {"another payload", base, udp("10.0.0.1", 40000, "10.0.0.2", 53, "another query, longer"), true},
        {"another source port", base, udp("10.0.0.1", 40001, "10.0.0.2", 53, "query"), false},
        {"another destination port", base, udp("10.0.0.1", 40000, "10.0.0.2", 54, "query"), false},
        {"another source", base, udp("10.0.0.3", 40000, "10.0.0.2", 53, "query"), false},
        {"another destination", base, udp("10.0.0.1", 40000, "10.0.0.4", 53, "query"), false},
        {"TCP on the same ports", tcp("10.0.0.1", 40000, "10.0.0.2", 53), base, false},
        // More fragments (0x2000) with ports, then offset 4 (32 bytes) without.
        {"fragments of one datagram", fragment(0x2000, firstPart), fragment(0x0004, laterPart), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(tunnelFlowHash(r.a, 7) == tunnelFlowHash(r.b, 7), r.sameFlow);
    }
    // The seed moves a flow to another bucket.
    EXPECT_NE(tunnelFlowHash(base, 7) % 1024, tunnelFlowHash(base, 8) % 1024);
}

TEST(FlowQueue, KeepsOrderWithinEachFlow) {
    qor::testing::ManualClock clock;
    Queue q(clock, options());
    // Three flows interleaved, of unlike sizes, so the round moves between
    // them in the middle of each one's backlog.
    const size_t sizes[] = {1400, 90, 600};
    const int perFlow = 100;
    for (int seq = 0; seq < perFlow; ++seq)
        for (int flow = 0; flow < 3; ++flow)
            ASSERT_TRUE(q.put(Item{flow, seq}, uint32_t(flow), sizes[flow] + size_t(seq % 7) * 100));
    std::map<int, std::vector<int>> got;
    size_t total = 0;
    std::vector<Item> batch;
    while (total < 3 * perFlow) {
        ASSERT_TRUE(q.take(batch, 7));
        for (const auto& i : batch)
            got[i.flow].push_back(i.seq);
        total += batch.size();
    }
    for (int flow = 0; flow < 3; ++flow) {
        std::vector<int> want(perFlow);
        for (int s = 0; s < perFlow; ++s)
            want[size_t(s)] = s;
        EXPECT_EQ(got[flow], want) << "flow " << flow;
    }
    EXPECT_EQ(q.dropped(), 0u);
}

// A flow that has just become busy goes before the flows already queued,
// whether the upload's turn is spent (packets of a full frame) or still has
// most of a frame's worth to send (small packets).
TEST(FlowQueue, SmallFlowPassesABulkOne) {
    struct Row {
        const char* what;
        size_t uploadBytes;
        size_t takenBefore;
    } rows[] = {
        {"an upload of full frames", 1400, 4},
        {"an upload of small packets, mid-turn", 100, 20},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qor::testing::ManualClock clock;
        Queue q(clock, options());
        // An upload under way: 200 packets queued, its first few taken.
        for (int seq = 0; seq < 200; ++seq)
            ASSERT_TRUE(q.put(Item{0, seq}, 0, r.uploadBytes));
        std::vector<Item> batch;
        ASSERT_TRUE(q.take(batch, r.takenBefore));
        ASSERT_EQ(batch.size(), r.takenBefore);
        EXPECT_EQ(batch[0].flow, 0);
        // A ping behind the rest of it goes next, and the upload then goes
        // on where it was.
        ASSERT_TRUE(q.put(Item{1, 0}, 1, 84));
        ASSERT_TRUE(q.take(batch, 2));
        ASSERT_EQ(batch.size(), 2u);
        EXPECT_EQ(batch[0].flow, 1) << "the ping waited behind the upload";
        EXPECT_EQ(batch[1].flow, 0);
        EXPECT_EQ(batch[1].seq, int(r.takenBefore));
    }
}

// Going first is for a flow that has just become busy, once: a flow whose
// bucket emptied waits its turn behind the flows already queued before its
// next packet goes, so keeping one packet queued at a time cannot keep a
// flow ahead of an upload. It still gets its turn within a round: no more
// than a frame's worth of the upload goes first.
TEST(FlowQueue, AFlowThatEmptiedWaitsItsTurnBeforeGoingFirstAgain) {
    qor::testing::ManualClock clock;
    Queue q(clock, options());
    for (int seq = 0; seq < 200; ++seq)
        ASSERT_TRUE(q.put(Item{0, seq}, 0, 100));
    std::vector<Item> batch;
    ASSERT_TRUE(q.take(batch, 20));
    ASSERT_TRUE(q.put(Item{1, 0}, 1, 84));
    // The ping goes first; its bucket is then found empty and the upload
    // goes on.
    ASSERT_TRUE(q.take(batch, 2));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].flow, 1);
    EXPECT_EQ(batch[1].flow, 0);
    // The same flow's next packet waits behind the upload's turn.
    ASSERT_TRUE(q.put(Item{1, 1}, 1, 84));
    ASSERT_TRUE(q.take(batch, 1));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].flow, 0) << "a flow that keeps one packet queued stayed first";
    // 1,514 bytes of 100-byte packets: 16 at most go before it.
    int uploadBefore = 1;
    for (;;) {
        ASSERT_TRUE(q.take(batch, 1));
        ASSERT_EQ(batch.size(), 1u);
        if (batch[0].flow == 1) break;
        ++uploadBefore;
        ASSERT_LE(uploadBefore, 16) << "the flow lost its turn";
    }
    EXPECT_EQ(batch[0].seq, 1);
}

TEST(FlowQueue, DropsAHeadThatStaysStaleForAnInterval) {
    qor::testing::ManualClock clock;
    Queue q(clock, options());
    for (int seq = 0; seq < 20; ++seq)
        ASSERT_TRUE(q.put(Item{0, seq}, 0, 1000));
    size_t dropped = 99;
    std::vector<Item> batch;
    // Above the target, but not yet for an interval: kept.
    clock.advance(milliseconds(6));
    ASSERT_TRUE(q.take(batch, 1, &dropped));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].seq, 0);
    EXPECT_EQ(dropped, 0u);
    // Still above it an interval later: the head goes, the next one is taken.
    clock.advance(milliseconds(100));
    ASSERT_TRUE(q.take(batch, 1, &dropped));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].seq, 2);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(q.dropped(), 1u);
    // Dropping goes on while the backlog stays stale, the next drop an
    // interval over the square root of the drops so far later: 100 ms, then
    // 70.7 ms.
    clock.advance(milliseconds(99));
    ASSERT_TRUE(q.take(batch, 1, &dropped));
    EXPECT_EQ(batch[0].seq, 3);
    EXPECT_EQ(dropped, 0u);
    clock.advance(milliseconds(1));
    ASSERT_TRUE(q.take(batch, 1, &dropped));
    EXPECT_EQ(batch[0].seq, 5);
    EXPECT_EQ(dropped, 1u);
    clock.advance(milliseconds(71));
    ASSERT_TRUE(q.take(batch, 1, &dropped));
    EXPECT_EQ(batch[0].seq, 7);
    EXPECT_EQ(dropped, 1u);
}

// The target is what separates a queue that holds a little standing delay
// from one that has become stale: packets arriving and leaving at one rate
// with 4 ms of backlog ahead of each stay, however long that lasts; with
// 6 ms, the heads go once it has lasted an interval.
TEST(FlowQueue, OnlyAStandingDelayAboveTheTargetIsDropped) {
    struct Row {
        const char* what;
        int standingMs;
        bool drops;
    } rows[] = {
        {"4 ms, below the target", 4, false},
        {"6 ms, above the target", 6, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qor::testing::ManualClock clock;
        Queue q(clock, options());
        int seq = 0;
        // One packet a millisecond; the first standingMs only queued.
        for (; seq < r.standingMs; ++seq) {
            ASSERT_TRUE(q.put(Item{0, seq}, 0, 1000));
            clock.advance(milliseconds(1));
        }
        // Then one in and one out each millisecond, for three intervals:
        // each head has waited standingMs, with more than a frame behind it.
        std::vector<Item> batch;
        for (; seq < r.standingMs + 300; ++seq) {
            ASSERT_TRUE(q.put(Item{0, seq}, 0, 1000));
            ASSERT_TRUE(q.take(batch, 1));
            clock.advance(milliseconds(1));
        }
        EXPECT_EQ(q.dropped() > 0, r.drops) << q.dropped();
    }
}

TEST(FlowQueue, KeepsABurstThatDrainsWithinAnInterval) {
    struct Row {
        const char* what;
        int packets;
        milliseconds waitBefore, between;
    } rows[] = {
        {"a burst taken slowly", 20, milliseconds(50), milliseconds(5)},
        {"a lone packet, however old", 1, milliseconds(1000), milliseconds(0)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qor::testing::ManualClock clock;
        Queue q(clock, options());
        for (int seq = 0; seq < r.packets; ++seq)
            ASSERT_TRUE(q.put(Item{0, seq}, 0, 1000));
        clock.advance(r.waitBefore);
        std::vector<Item> batch;
        for (int seq = 0; seq < r.packets; ++seq) {
            ASSERT_TRUE(q.take(batch, 1));
            ASSERT_EQ(batch.size(), 1u);
            EXPECT_EQ(batch[0].seq, seq);
            clock.advance(r.between);
        }
        EXPECT_EQ(q.dropped(), 0u);
    }
}

// Full, the queue drops the head of the bucket holding the most bytes,
// wherever that bucket stands in the round and however few packets it has,
// and the put returns at once.
TEST(FlowQueue, FullQueueDropsFromTheFattestFlowAndNeverWaits) {
    struct Queued {
        int flow, packets;
        size_t bytes;
    };
    struct Row {
        const char* what;
        std::vector<Queued> queued;  // in the order they came; 8 in all
        int fattest;
    } rows[] = {
        {"the upload came first", {{0, 7, 1400}, {1, 1, 84}}, 0},
        {"the upload came after a small flow", {{1, 2, 84}, {2, 1, 84}, {0, 5, 1400}}, 0},
        {"the most bytes in the fewest packets", {{1, 5, 100}, {0, 3, 1400}}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qor::testing::ManualClock clock;
        Queue q(clock, options(8));
        std::map<int, std::vector<int>> want;
        for (const Queued& f : r.queued)
            for (int seq = 0; seq < f.packets; ++seq) {
                ASSERT_TRUE(q.put(Item{f.flow, seq}, uint32_t(f.flow), f.bytes));
                if (f.flow != r.fattest || seq > 0) want[f.flow].push_back(seq);
            }
        ASSERT_EQ(q.size(), 8u);
        size_t dropped = 0;
        ASSERT_TRUE(q.put(Item{9, 0}, 9, 84, &dropped));  // full: returns at once
        want[9].push_back(0);
        EXPECT_EQ(dropped, 1u);
        std::map<int, std::vector<int>> got;
        for (const auto& i : takeAll(q))
            got[i.flow].push_back(i.seq);
        EXPECT_EQ(got, want);
    }
}

TEST(FlowQueue, StopEndsBothEnds) {
    qor::testing::ManualClock clock;
    Queue q(clock, options(1, true));
    ASSERT_TRUE(q.put(Item{0, 0}, 0, 10));
    std::atomic<int> putResult{-1};
    std::thread putter([&] { putResult = q.put(Item{0, 1}, 0, 10) ? 1 : 0; });  // waits: full
    q.stop();
    putter.join();
    EXPECT_EQ(putResult.load(), 0);
    std::vector<Item> batch;
    EXPECT_FALSE(q.take(batch, 8));
    EXPECT_FALSE(q.put(Item{0, 2}, 0, 10));
}

// A flow counts as in flight while any packet of it is queued or in a
// taker's hands, and no longer once each is sent or dropped, wherever the
// drop happens: a count that stayed up would keep the flow from the fast
// path for good, one that fell early would let its next packet overtake.
TEST(InFlight, CountsAPacketUntilItIsSentOrDropped) {
    struct Marked {
        int seq = -1;
        InFlight::Mark mark;
    };
    qor::testing::ManualClock clock;
    FlowQueue<Marked>::Options o;
    o.maxItems = 3;
    o.buckets = 1024;
    o.target = milliseconds(5);
    o.interval = milliseconds(100);
    InFlight counts;
    FlowQueue<Marked> q(clock, o);
    const uint32_t upload = 7, game = 8;
    for (int seq = 0; seq < 3; ++seq)
        ASSERT_TRUE(q.put(Marked{seq, InFlight::Mark(counts, upload)}, upload, 2000));
    EXPECT_FALSE(counts.flowIdle(upload));
    EXPECT_TRUE(counts.flowIdle(game));
    EXPECT_EQ(counts.total(), 3u);

    // Full: the upload's head is dropped for the game's packet.
    ASSERT_TRUE(q.put(Marked{0, InFlight::Mark(counts, game)}, game, 64));
    EXPECT_EQ(counts.total(), 3u);
    EXPECT_FALSE(counts.flowIdle(game));

    // Taken but not yet sent: still in flight until the taker lets it go.
    std::vector<Marked> batch;
    ASSERT_TRUE(q.take(batch, 8));
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_FALSE(counts.flowIdle(game));
    for (Marked& m : batch)
        if (m.seq == 0) m.mark.reset();  // the game's; the upload's first went to make room
    EXPECT_TRUE(counts.flowIdle(game));
    EXPECT_EQ(counts.total(), 2u);
    batch.clear();
    EXPECT_EQ(counts.total(), 0u);

    // A head that stays stale for an interval is dropped on taking.
    for (int seq = 3; seq < 6; ++seq)
        ASSERT_TRUE(q.put(Marked{seq, InFlight::Mark(counts, upload)}, upload, 2000));
    clock.advance(milliseconds(6));
    ASSERT_TRUE(q.take(batch, 1));  // above the target: the interval starts
    batch.clear();
    clock.advance(milliseconds(100));
    size_t dropped = 0;
    ASSERT_TRUE(q.take(batch, 1, &dropped));
    ASSERT_EQ(dropped, 1u);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].seq, 5);
    EXPECT_EQ(counts.total(), 1u);
    batch.clear();
    EXPECT_TRUE(counts.flowIdle(upload));

    // Stopped: what is still queued goes, and its count with it.
    ASSERT_TRUE(q.put(Marked{4, InFlight::Mark(counts, upload)}, upload, 2000));
    q.stop();
    EXPECT_TRUE(counts.flowIdle(upload));
    EXPECT_EQ(counts.total(), 0u);
}

// A taker that waits on its own signal (the test gateway's writer) takes
// without waiting: nothing queued is a false at once, never a wait; what is
// queued comes in the same turns as take() gives, the small flow first.
TEST(FlowQueue, TryTakeNeverWaits) {
    qor::testing::ManualClock clock;
    Queue q(clock, options());
    std::vector<Item> batch{Item{9, 9}};
    size_t dropped = 99;
    EXPECT_FALSE(q.tryTake(batch, 8, &dropped));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(dropped, 0u);
    for (int seq = 0; seq < 4; ++seq)
        ASSERT_TRUE(q.put(Item{0, seq}, 0, 1400));
    ASSERT_TRUE(q.tryTake(batch, 2));  // the bulk flow's first turn
    ASSERT_EQ(batch.size(), 2u);
    ASSERT_TRUE(q.put(Item{1, 0}, 1, 84));
    ASSERT_TRUE(q.tryTake(batch, 8, &dropped));
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].flow, 1) << "the ping waited behind the upload";
    EXPECT_EQ(batch[1].seq, 2);
    EXPECT_EQ(batch[2].seq, 3);
    EXPECT_EQ(dropped, 0u);
    EXPECT_FALSE(q.tryTake(batch, 8));
    q.put(Item{0, 4}, 0, 10);
    q.stop();
    EXPECT_FALSE(q.tryTake(batch, 8));
}

// Both kinds of hand-over with their ends on threads of their own: four
// readers' flows into one taker, on the real clock. Whatever arrives keeps
// its flow's order, and every packet is taken or counted as dropped.
TEST(FlowQueueThreads, ReadersAndTakerKeepOrderAndCount) {
    for (bool waitWhenFull : {false, true}) {
        SCOPED_TRACE(waitWhenFull ? "full waits" : "full drops");
        Queue q(qor::systemClock(), options(64, waitWhenFull));
        constexpr int kFlows = 4, kPerFlow = 3000;
        std::vector<std::thread> readers;
        for (int flow = 0; flow < kFlows; ++flow)
            readers.emplace_back([&, flow] {
                for (int seq = 0; seq < kPerFlow; ++seq) {
                    ASSERT_TRUE(q.put(Item{flow, seq}, uint32_t(flow), flow == 0 ? 80 : 1400));
                }
            });
        std::vector<int> last(kFlows, -1);
        uint64_t taken = 0;
        std::vector<Item> batch;
        // Bounded: each take returns at least one packet, of a finite number.
        // A drop is counted before the packet that made it is queued, so the
        // count never lags what can still be taken.
        while (taken + q.dropped() < uint64_t(kFlows) * kPerFlow) {
            ASSERT_TRUE(q.take(batch, 16));
            for (const auto& i : batch) {
                ASSERT_GT(i.seq, last[size_t(i.flow)]) << "flow " << i.flow;
                last[size_t(i.flow)] = i.seq;
            }
            taken += batch.size();
        }
        for (auto& t : readers)
            t.join();
        EXPECT_EQ(taken + q.dropped(), uint64_t(kFlows) * kPerFlow);
        q.stop();
    }
}
