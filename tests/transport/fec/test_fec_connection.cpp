// The adaptive FEC stage on a manual clock: arrival orders, the feedback
// ladder, the loss window and malformed input.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "transport/fec/fec_connection.h"

namespace qor::wqx {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::string>;

std::string payload(int i) {
    return std::string(size_t(10 + 37 * i), char('a' + i));
}

// Little-endian header written by hand.
std::string header(uint32_t seq, uint16_t group, uint16_t index, uint8_t k, uint8_t m, uint16_t type,
                   uint16_t len) {
    std::string h;
    for (int i = 0; i < 4; ++i)
        h += char(seq >> (8 * i));
    h += char(group), h += char(group >> 8);
    h += char(index), h += char(index >> 8);
    h += char(k), h += char(m);
    h += char(type), h += char(type >> 8);
    h += char(len), h += char(len >> 8);
    return h;
}
std::string dataPacket(uint32_t seq, uint16_t group, uint16_t index, uint8_t k, uint8_t m,
                       const std::string& p) {
    std::string body;
    body += char(p.size()), body += char(p.size() >> 8);
    return header(seq, group, index, k, m, 241, uint16_t(p.size() + 2)) + body + p;
}

struct Pair {
    testing::ManualClock clock;
    FecAdaptiveConnection tx{&clock};
    FecAdaptiveConnection rx{&clock};
};

TEST(FecConnection, FirstGroupIsSevenDataThenThreeParity) {
    Pair p;
    Bytes out;
    for (int i = 0; i < 7; ++i) {
        size_t before = out.size();
        ASSERT_EQ(p.tx.send(payload(i), out), 0);
        EXPECT_EQ(out.size() - before, i < 6 ? 1u : 4u) << i;
    }
    ASSERT_EQ(out.size(), 10u);
    for (size_t i = 0; i < out.size(); ++i) {
        FecPacket h;
        ASSERT_TRUE(FecAdaptiveConnection::parseHeader(reinterpret_cast<const uint8_t*>(out[i].data()),
                                                       out[i].size(), h));
        EXPECT_EQ(h.seq, i);
        EXPECT_EQ(h.groupId, 0);
        EXPECT_EQ(h.index, i);
        EXPECT_EQ(h.dataShards, 7);
        EXPECT_EQ(h.parityShards, 3);
        EXPECT_EQ(h.type, i < 7 ? 241 : 242);
        // Shard size is the largest data body: payload(6) + 2 bytes.
        EXPECT_EQ(h.length, i < 7 ? payload(int(i)).size() + 2 : payload(6).size() + 2);
        EXPECT_EQ(out[i].size(), 14u + h.length);
    }
    // The first data datagram byte for byte.
    EXPECT_EQ(out[0], dataPacket(0, 0, 0, 7, 3, payload(0)));
}

TEST(FecConnection, ArrivalOrdersOfOneGroup) {
    struct Case {
        const char* name;
        std::vector<int> arrivals;   // datagram numbers of the first (7, 3) group: 0..6 data, 7..9 parity
        std::vector<int> delivered;  // payload numbers in delivery order
    };
    const std::vector<Case> cases = {
        {"in order, parity after the group is done", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6}},
        {"lost 2 rebuilt after parity 7, late copy dropped",
         {0, 1, 3, 4, 5, 6, 7, 2, 8},
         {0, 1, 3, 4, 5, 6, 2}},
        {"duplicates delivered once", {0, 0, 1, 1, 2, 3, 4, 5, 6, 6}, {0, 1, 2, 3, 4, 5, 6}},
        {"parity first, then four data", {7, 8, 9, 0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5, 6}},
        {"three lost, three parity", {0, 2, 4, 6, 8, 7, 9}, {0, 2, 4, 6, 1, 3, 5}},
        {"four lost: nothing rebuilt", {0, 1, 2, 7, 8, 9}, {0, 1, 2}},
        {"duplicate parity does not make k", {0, 1, 2, 3, 4, 7, 7}, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        Pair p;
        Bytes out;
        for (int i = 0; i < 7; ++i)
            p.tx.send(payload(i), out);
        ASSERT_EQ(out.size(), 10u);
        Bytes got, back;
        for (int a : c.arrivals)
            EXPECT_EQ(p.rx.input(out[size_t(a)], got, back), 0) << c.name;
        Bytes expected;
        for (int d : c.delivered)
            expected.push_back(payload(d));
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_TRUE(back.empty()) << c.name;
    }
}

TEST(FecConnection, FeedbackLadder) {
    Pair p;
    EXPECT_EQ(p.tx.lossRate(), 30);
    struct Step {
        uint8_t feedback, loss;
        int k, m;
    };
    const std::vector<Step> steps = {{0, 25, 7, 3},    {0, 20, 7, 3}, {0, 15, 8, 2},  {0, 10, 8, 2},
                                     {0, 5, 9, 1},     {0, 0, 10, 0}, {40, 40, 5, 5}, {3, 35, 6, 4},
                                     {33, 33, 6, 4},   {2, 28, 6, 4}, {27, 27, 6, 4}, {26, 26, 6, 4},
                                     {255, 255, 5, 5}, {6, 250, 5, 5}};
    for (const auto& s : steps) {
        // Fed through input as a feedback datagram.
        Bytes got, back;
        ASSERT_EQ(p.tx.input(header(0, 0, 0, 0, 0, 243, 1) + char(s.feedback), got, back), 0);
        EXPECT_EQ(p.tx.lossRate(), s.loss) << int(s.feedback);
        EXPECT_EQ(p.tx.nextDataShards(), s.k) << int(s.feedback);
        EXPECT_EQ(p.tx.nextParityShards(), s.m) << int(s.feedback);
        EXPECT_TRUE(got.empty());
    }
}

TEST(FecConnection, NewPairTakesEffectWithTheNextGroup) {
    Pair p;
    Bytes out;
    for (int i = 0; i < 3; ++i)
        p.tx.send(payload(i), out);
    p.tx.updateLossRate(40);  // (5, 5) from the next group
    for (int i = 3; i < 7; ++i)
        p.tx.send(payload(i), out);
    ASSERT_EQ(out.size(), 10u);
    out.clear();
    p.tx.send(payload(0), out);
    FecPacket h;
    ASSERT_TRUE(FecAdaptiveConnection::parseHeader(reinterpret_cast<const uint8_t*>(out[0].data()),
                                                   out[0].size(), h));
    EXPECT_EQ(h.groupId, 1);
    EXPECT_EQ(h.index, 0);
    EXPECT_EQ(h.dataShards, 5);
    EXPECT_EQ(h.parityShards, 5);
    EXPECT_EQ(h.seq, 10u);
}

TEST(FecConnection, GroupWithoutParity) {
    Pair p;
    Bytes out;
    for (int i = 0; i < 6; ++i)
        p.tx.updateLossRate(0);
    ASSERT_EQ(p.tx.nextParityShards(), 0);
    for (int i = 0; i < 7; ++i)
        p.tx.send(payload(i), out);  // first group keeps (7, 3)
    out.clear();
    for (int i = 0; i < 10; ++i)
        p.tx.send(payload(i), out);
    ASSERT_EQ(out.size(), 10u);  // no parity
    Bytes got, back;
    for (int i = 0; i < 10; ++i)
        if (i != 4) p.rx.input(out[size_t(i)], got, back);
    EXPECT_EQ(got.size(), 9u);  // 4 is not rebuilt
    for (const auto& g : got)
        EXPECT_NE(g, payload(4));
}

TEST(FecConnection, SendGroupAbandonedAfterFiveQuietSeconds) {
    Pair p;
    Bytes out;
    for (int i = 0; i < 5; ++i)
        p.tx.send(payload(i), out);
    p.clock.advance(5001ms);
    out.clear();
    p.tx.send(payload(5), out);
    ASSERT_EQ(out.size(), 1u);  // no parity for the abandoned group
    FecPacket h;
    ASSERT_TRUE(FecAdaptiveConnection::parseHeader(reinterpret_cast<const uint8_t*>(out[0].data()),
                                                   out[0].size(), h));
    EXPECT_EQ(h.groupId, 1);
    EXPECT_EQ(h.index, 0);
    EXPECT_EQ(h.seq, 5u);
}

// The two timers at their edges: a loss window is evaluated by the first
// datagram 3,000 ms or more after the last evaluation, and a send group is
// abandoned only when its last data packet is more than 5,000 ms old.
TEST(FecConnection, TimerBoundaries) {
    struct Case {
        const char* name;
        std::chrono::milliseconds after;
        bool feedback;
    };
    const std::vector<Case> windows = {
        {"2,999 ms: still inside the window", 2999ms, false},
        {"3,000 ms: evaluated", 3000ms, true},
    };
    for (const auto& c : windows) {
        Pair p;
        Bytes got, back;
        for (uint32_t s = 0; s < 3; ++s)
            p.rx.input(header(s, 0, 0, 0, 0, 243, 1) + char(0), got, back);
        ASSERT_TRUE(back.empty()) << c.name;
        p.clock.advance(c.after);
        p.rx.input(header(3, 0, 0, 0, 0, 243, 1) + char(0), got, back);
        EXPECT_EQ(back.size(), c.feedback ? 1u : 0u) << c.name;
    }

    struct GroupCase {
        const char* name;
        std::chrono::milliseconds quiet;
        uint16_t groupId, index;
    };
    const std::vector<GroupCase> groups = {
        {"5,000 ms quiet: the group goes on", 5000ms, 0, 5},
        {"5,001 ms quiet: a new group", 5001ms, 1, 0},
    };
    for (const auto& c : groups) {
        Pair p;
        Bytes out;
        for (int i = 0; i < 5; ++i)
            p.tx.send(payload(i), out);
        p.clock.advance(c.quiet);
        out.clear();
        p.tx.send(payload(5), out);
        ASSERT_EQ(out.size(), 1u) << c.name;
        FecPacket h;
        ASSERT_TRUE(FecAdaptiveConnection::parseHeader(reinterpret_cast<const uint8_t*>(out[0].data()),
                                                       out[0].size(), h));
        EXPECT_EQ(h.groupId, c.groupId) << c.name;
        EXPECT_EQ(h.index, c.index) << c.name;
    }
}

TEST(FecConnection, ReceiveGroupsExpireAndTheIdOpensAgain) {
    Pair p;
    Bytes out;
    for (int i = 0; i < 7; ++i)
        p.tx.send(payload(i), out);
    Bytes got, back;
    for (int i = 0; i < 7; ++i)
        p.rx.input(out[size_t(i)], got, back);  // done
    p.rx.input(out[2], got, back);              // late copy: dropped
    EXPECT_EQ(got.size(), 7u);
    EXPECT_EQ(p.rx.recvGroupCount(), 1u);
    p.clock.advance(5001ms);
    p.rx.input(out[2], got, back);  // the old group is gone: a new group 0 takes it
    EXPECT_EQ(got.size(), 8u);
    EXPECT_EQ(p.rx.recvGroupCount(), 1u);
}

TEST(FecConnection, FeedbackReportsTheWindowLoss) {
    struct Case {
        const char* name;
        std::vector<uint32_t> seqs;  // in the window
        uint32_t trigger;            // first datagram 3 s later, counted in the window
        int loss;                    // -1: no feedback
    };
    const std::vector<Case> cases = {
        // 9 of the 11 numbers 0..10 arrived: 2 * 100 / 11 = 18.
        {"two lost of eleven", {0, 1, 2, 4, 6, 7, 8, 9}, 10, 18},
        {"nothing lost", {5, 6, 7}, 8, 0},
        // The 16-bit counter wraps inside the window: still no loss.
        {"counter wraps", {65533, 65534, 65535, 0}, 1, 0},
        // 65534, 0, 2 -> span 5, 3 in: 40.
        {"wrap with losses", {65534, 0}, 2, 40},
        // Duplicates outnumber the span: clamped at 0.
        {"duplicates", {1, 2, 2, 2, 2, 2}, 2, 0},
        {"fewer than three", {7}, 8, -1},
        {"one number only", {9, 9, 9}, 9, -1},
    };
    for (const auto& c : cases) {
        Pair p;
        Bytes got, back;
        // A fresh window starts with the first datagram after an evaluation.
        p.clock.advance(3000ms);
        p.rx.input(header(100, 0, 0, 0, 0, 243, 1) + char(30), got, back);
        ASSERT_TRUE(back.empty()) << c.name;  // that one had nothing before it
        for (uint32_t s : c.seqs)
            p.rx.input(header(s, 0, 0, 0, 0, 243, 1) + char(30), got, back);
        ASSERT_TRUE(back.empty()) << c.name;
        p.clock.advance(3000ms);
        p.rx.input(header(c.trigger, 0, 0, 0, 0, 243, 1) + char(30), got, back);
        if (c.loss < 0) {
            EXPECT_TRUE(back.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(back.size(), 1u) << c.name;
        EXPECT_EQ(back[0], header(0, 0, 0, 0, 0, 243, 1) + char(c.loss)) << c.name;
    }
}

TEST(FecConnection, FeedbackAtLineRate) {
    // A sender's datagrams at a steady rate for 6.5 s of the manual clock:
    // two 3-second windows are evaluated, each holding up to 150,000
    // datagrams (more than two laps of the peer's 16-bit counter).
    struct Case {
        const char* name;
        int64_t perSecond;   // datagrams, data and parity together
        uint64_t dropEvery;  // 0: clean line
        int lossLow, lossHigh;
    };
    const std::vector<Case> cases = {
        {"1,000/s clean", 1000, 0, 0, 0},
        {"12,000/s clean", 12000, 0, 0, 0},
        {"50,000/s clean", 50000, 0, 0, 0},
        // One datagram in 20 lost is 5 %, or 4 % when a window's span ends
        // just short of its next drop.
        {"50,000/s, one in 20 lost", 50000, 20, 4, 5},
    };
    const std::string data(16, 'd');
    for (const auto& c : cases) {
        Pair p;
        Bytes out, got, back;
        std::vector<int> reports;
        const int64_t total = c.perSecond * 6500 / 1000;
        int64_t n = 0, elapsedUs = 0;
        while (n < total) {
            out.clear();
            p.tx.send(data, out);
            for (const auto& d : out) {
                const int64_t atUs = n * 1000000 / c.perSecond;
                p.clock.advance(std::chrono::microseconds(atUs - elapsedUs));
                elapsedUs = atUs;
                ++n;
                if (c.dropEvery && uint64_t(n) % c.dropEvery == 0) continue;
                back.clear();
                p.rx.input(d, got, back);
                for (const auto& f : back) {
                    ASSERT_EQ(f.size(), 15u) << c.name;
                    reports.push_back(uint8_t(f[14]));
                }
            }
            got.clear();
        }
        ASSERT_EQ(reports.size(), 2u) << c.name;
        for (int loss : reports) {
            EXPECT_GE(loss, c.lossLow) << c.name;
            EXPECT_LE(loss, c.lossHigh) << c.name;
        }
    }
}

// ---- the wire against the definition ------------------------------------------------------------
//
// A reference Reed-Solomon code written from the definition alone: GF(2^8)
// over x^8 + x^4 + x^3 + x^2 + 1 by shift and add (no tables), the
// (k + m) x k Vandermonde matrix V[r][c] = r^c made systematic by the
// inverse of its top square, parity rows k .. k + m - 1.
namespace ref {

uint8_t mul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        const bool carry = a & 0x80;
        a = uint8_t(a << 1);
        if (carry) a ^= 0x1D;
        b >>= 1;
    }
    return p;
}
uint8_t power(uint8_t a, int n) {
    uint8_t r = 1;
    for (int i = 0; i < n; ++i)
        r = mul(r, a);
    return r;
}
uint8_t inverse(uint8_t a) {
    for (int b = 1; b < 256; ++b)
        if (mul(a, uint8_t(b)) == 1) return uint8_t(b);
    return 0;
}
using Matrix = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan with row swaps.
Matrix invert(Matrix a) {
    const size_t n = a.size();
    Matrix inv(n, std::vector<uint8_t>(n, 0));
    for (size_t i = 0; i < n; ++i)
        inv[i][i] = 1;
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        while (a[pivot][col] == 0)
            ++pivot;
        std::swap(a[pivot], a[col]);
        std::swap(inv[pivot], inv[col]);
        const uint8_t f = inverse(a[col][col]);
        for (size_t j = 0; j < n; ++j) {
            a[col][j] = mul(a[col][j], f);
            inv[col][j] = mul(inv[col][j], f);
        }
        for (size_t r = 0; r < n; ++r) {
            if (r == col || a[r][col] == 0) continue;
            const uint8_t c = a[r][col];
            for (size_t j = 0; j < n; ++j) {
                a[r][j] ^= mul(c, a[col][j]);
                inv[r][j] ^= mul(c, inv[col][j]);
            }
        }
    }
    return inv;
}

// Parity shards of k equal-size data shards.
std::vector<std::string> parity(const std::vector<std::string>& data, int m) {
    const int k = int(data.size());
    Matrix top(static_cast<size_t>(k), std::vector<uint8_t>(static_cast<size_t>(k)));
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c)
            top[size_t(r)][size_t(c)] = power(uint8_t(r), c);
    const Matrix topInv = invert(top);
    std::vector<std::string> out;
    for (int j = 0; j < m; ++j) {
        std::vector<uint8_t> row(size_t(k), 0);  // row k + j of V times top^-1
        for (int c = 0; c < k; ++c)
            for (int t = 0; t < k; ++t)
                row[size_t(c)] ^= mul(power(uint8_t(k + j), t), topInv[size_t(t)][size_t(c)]);
        std::string shard(data[0].size(), '\0');
        for (size_t b = 0; b < shard.size(); ++b) {
            uint8_t v = 0;
            for (int i = 0; i < k; ++i)
                v ^= mul(row[size_t(i)], uint8_t(data[size_t(i)][b]));
            shard[b] = char(v);
        }
        out.push_back(shard);
    }
    return out;
}

}  // namespace ref

std::string feedbackPacket(uint32_t seq, uint8_t loss) {
    return header(seq, 0, 0, 0, 0, 243, 1) + char(loss);
}

// Feeds the peer's loss value (once at least: the pair is chosen only by
// feedback) until the kept rate has come down (or up) to it.
void settleLoss(FecAdaptiveConnection& c, uint8_t loss) {
    Bytes got, back;
    for (int i = 0; i < 60 && (i == 0 || c.lossRate() != loss); ++i)
        c.input(feedbackPacket(0, loss), got, back);
}

TEST(FecWire, ReferenceCodeHoldsItsOwnDefinition) {
    // 2 x 0x80 wraps through the polynomial: 0x100 ^ 0x11D = 0x1D.
    EXPECT_EQ(ref::mul(2, 0x80), 0x1D);
    EXPECT_EQ(ref::power(2, 8), 0x1D);
    // For k = 1 every code row is the constant 1: parity repeats the data.
    EXPECT_EQ(ref::parity({"abc"}, 2), (std::vector<std::string>{"abc", "abc"}));
}

TEST(FecWire, GroupsOnTheWireMatchTheClosedForm) {
    struct Case {
        const char* name;
        uint8_t loss;  // settles the pair of the second group; the first is always (7, 3)
        int k, m;      // the second group's pair, from the ladder's table
    };
    const std::vector<Case> cases = {
        {"(9, 1)", 3, 9, 1},  {"(8, 2)", 10, 8, 2}, {"(7, 3)", 20, 7, 3},
        {"(6, 4)", 30, 6, 4}, {"(5, 5)", 90, 5, 5},
    };
    for (const auto& c : cases) {
        Pair p;
        settleLoss(p.tx, c.loss);
        ASSERT_EQ(p.tx.lossRate(), c.loss) << c.name;
        // Group 0 is (7, 3) whatever the feedback; group 1 takes the new pair.
        struct Group {
            uint16_t id;
            int k, m;
            uint32_t firstSeq;
        };
        for (const Group g : {Group{0, 7, 3, 0}, Group{1, c.k, c.m, 10}}) {
            Bytes out;
            std::vector<std::string> payloads, shards;
            for (int i = 0; i < g.k; ++i)
                payloads.push_back(std::string(size_t(3 + 11 * ((i * 5 + g.k) % 7)), char('A' + i)));
            for (const auto& pl : payloads)
                ASSERT_EQ(p.tx.send(pl, out), 0);
            ASSERT_EQ(out.size(), size_t(g.k + g.m)) << c.name;
            // A data shard is the body (u16 LE length, payload) padded with
            // zeros to the largest body of the group.
            size_t shardSize = 0;
            for (const auto& pl : payloads)
                shardSize = std::max(shardSize, pl.size() + 2);
            for (int i = 0; i < g.k; ++i) {
                const auto& pl = payloads[size_t(i)];
                EXPECT_EQ(out[size_t(i)], dataPacket(g.firstSeq + uint32_t(i), g.id, uint16_t(i),
                                                     uint8_t(g.k), uint8_t(g.m), pl))
                    << c.name << " data " << i;
                std::string shard = std::string{char(pl.size()), char(pl.size() >> 8)} + pl;
                shard.resize(shardSize, '\0');
                shards.push_back(shard);
            }
            const auto parity = ref::parity(shards, g.m);
            for (int j = 0; j < g.m; ++j)
                EXPECT_EQ(out[size_t(g.k + j)],
                          header(g.firstSeq + uint32_t(g.k + j), g.id, uint16_t(g.k + j), uint8_t(g.k),
                                 uint8_t(g.m), 242, uint16_t(shardSize)) +
                              parity[size_t(j)])
                    << c.name << " group " << g.id << " parity " << j;
        }
    }
}

TEST(FecWire, LadderBoundariesReachTheNextGroupsHeader) {
    // The ladder's table: loss percentage -> (k, m).
    struct Row {
        uint8_t loss;
        uint8_t k, m;
    };
    const std::vector<Row> rows = {{0, 10, 0}, {1, 9, 1},  {5, 9, 1},  {6, 8, 2},  {15, 8, 2}, {16, 7, 3},
                                   {25, 7, 3}, {26, 6, 4}, {35, 6, 4}, {36, 5, 5}, {255, 5, 5}};
    for (const auto& r : rows) {
        Pair p;
        settleLoss(p.tx, r.loss);
        Bytes out;
        for (int i = 0; i < 8; ++i)
            p.tx.send(payload(i), out);
        // 7 data and 3 parity of group 0, then the first packet of group 1.
        ASSERT_EQ(out.size(), 11u) << int(r.loss);
        EXPECT_EQ(out[10], dataPacket(10, 1, 0, r.k, r.m, payload(7))) << int(r.loss);
    }
    // The kept rate falls by at most 5 per feedback but rises at once.
    Pair p;
    std::vector<int> kept;
    for (uint8_t v : {0, 0, 0, 0, 0, 0, 0, 12, 3, 40, 12, 34})
        p.tx.updateLossRate(v), kept.push_back(p.tx.lossRate());
    EXPECT_EQ(kept, (std::vector<int>{25, 20, 15, 10, 5, 0, 0, 12, 7, 40, 35, 34}));
}

TEST(FecWire, FeedbackTakesTheNextNumberOfTheSharedCounter) {
    struct Case {
        const char* name;
        std::vector<uint32_t> seqs;  // the peer's, the last one 3 s after the others
        uint8_t loss;
    };
    const std::vector<Case> cases = {
        {"clean", {0, 1, 2, 3}, 0},
        // 0, 2, 3, 4: span 5, 4 in: (5 - 4) x 100 / 5 = 20.
        {"one lost", {0, 2, 3, 4}, 20},
    };
    for (const auto& c : cases) {
        Pair p;
        Bytes out, got, back;
        for (int i = 0; i < 7; ++i)
            p.tx.send(payload(i), out);  // numbers 0 .. 9 (7 data, 3 parity)
        for (size_t i = 0; i < c.seqs.size(); ++i) {
            if (i + 1 == c.seqs.size()) p.clock.advance(3000ms);
            p.tx.input(dataPacket(c.seqs[i], 40, uint16_t(i), 9, 1, "peer"), got, back);
        }
        ASSERT_EQ(back.size(), 1u) << c.name;
        EXPECT_EQ(back[0], feedbackPacket(10, c.loss)) << c.name;
        out.clear();
        p.tx.send(payload(0), out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].substr(0, 4), std::string("\x0b\x00\x00\x00", 4)) << c.name;
    }
}

TEST(FecConnection, MalformedInputIsDroppedWithoutReadingPastIt) {
    const std::string good = dataPacket(0, 0, 0, 7, 3, "xyz");
    struct Case {
        const char* name;
        std::string datagram;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"13 bytes", good.substr(0, 13)},
        {"length beyond the datagram", good.substr(0, good.size() - 1)},
        {"data length 0", header(0, 0, 0, 7, 3, 241, 0)},
        {"data length 1", header(0, 0, 0, 7, 3, 241, 1) + "a"},
        {"k = 0", dataPacket(0, 0, 0, 0, 3, "xyz")},
        {"k + m > 255", dataPacket(0, 0, 0, 200, 56, "xyz")},
        {"data index beyond k", dataPacket(0, 0, 7, 7, 3, "xyz")},
        {"parity with m = 0", header(0, 0, 10, 10, 0, 242, 5) + "abcde"},
        {"parity index inside the data", header(0, 0, 3, 7, 3, 242, 5) + "abcde"},
        {"parity index beyond k + m", header(0, 0, 10, 7, 3, 242, 5) + "abcde"},
        {"feedback without body", header(0, 0, 0, 0, 0, 243, 0)},
    };
    for (const auto& c : cases) {
        testing::ManualClock clock;
        FecAdaptiveConnection rx(&clock);
        Bytes got, back;
        // An exact-size copy, so a sanitizer sees any read past the end.
        std::vector<uint8_t> exact(c.datagram.begin(), c.datagram.end());
        EXPECT_EQ(rx.input(exact.data(), exact.size(), got, back), -1) << c.name;
        EXPECT_TRUE(got.empty()) << c.name;
        EXPECT_EQ(rx.recvGroupCount(), 0u) << c.name;
    }
}

TEST(FecConnection, GroupKeepsItsFirstPair) {
    testing::ManualClock clock;
    FecAdaptiveConnection rx(&clock);
    Bytes got, back;
    rx.input(dataPacket(0, 5, 0, 2, 1, "aa"), got, back);
    EXPECT_EQ(rx.input(dataPacket(1, 5, 1, 3, 1, "bb"), got, back), -1);  // disagrees
    EXPECT_EQ(got, Bytes{"aa"});
    rx.input(dataPacket(2, 5, 1, 2, 1, "bb"), got, back);
    EXPECT_EQ(got, (Bytes{"aa", "bb"}));
}

TEST(FecConnection, RebuiltLengthBeyondTheShardIsDropped) {
    // For (1, 1) the parity row is the single coefficient 1 (the Lagrange
    // basis over one point), so the parity shard is the data shard itself.
    testing::ManualClock clock;
    FecAdaptiveConnection rx(&clock);
    Bytes got, back;
    EXPECT_EQ(rx.input(header(0, 9, 1, 1, 1, 242, 3) + std::string("\xff\xff\x00", 3), got, back), 0);
    EXPECT_TRUE(got.empty());
    // The same with a sound length prefix is rebuilt.
    EXPECT_EQ(rx.input(header(1, 10, 1, 1, 1, 242, 4) + std::string("\x02\x00hi", 4), got, back), 0);
    EXPECT_EQ(got, Bytes{"hi"});
}

TEST(FecConnection, PayloadSizeLimit) {
    Pair p;
    Bytes out;
    EXPECT_EQ(p.tx.send(std::string(4081, 'x'), out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p.tx.send(std::string(4080, 'x'), out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 4096u);
    EXPECT_EQ(p.tx.send(std::string(), out), 0);  // an empty payload is a 2-byte body
    EXPECT_EQ(out[1].size(), 16u);
}

}  // namespace
}  // namespace qor::wqx
