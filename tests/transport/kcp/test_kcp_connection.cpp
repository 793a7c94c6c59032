#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "tests/transport/kcp/kcp_test_util.h"
#include "transport/kcp/kcp_connection.h"

namespace {

using kcptest::parse;
using kcptest::seg;
using qor::kcp::KcpConnection;

constexpr uint8_t DATA = 1, ACK = 2, WASK = 3, WINS = 4, FIN = 5, OPEN = 0;

TEST(KcpHeader, EncodesAndDecodesLittleEndianAgainstHandWrittenBytes) {
    qor::kcp::KcpHeader h{0x01020304, 1, 2, 0x0506, 0x0708090A, 0x0B0C0D0E, 0x0F10};
    std::string out;
    qor::kcp::encodeKcpHeader(h, out);
    const std::string want("\x04\x03\x02\x01\x01\x02\x06\x05\x0A\x09\x08\x07\x0E\x0D\x0C\x0B\x10\x0F", 18);
    EXPECT_EQ(out, want);

    qor::kcp::KcpHeader back;
    ASSERT_TRUE(qor::kcp::decodeKcpHeader(reinterpret_cast<const uint8_t*>(want.data()), 18, back));
    EXPECT_EQ(back.conv, 0x01020304u);
    EXPECT_EQ(back.cmd, 1);
    EXPECT_EQ(back.frg, 2);
    EXPECT_EQ(back.wnd, 0x0506);
    EXPECT_EQ(back.sn, 0x0708090Au);
    EXPECT_EQ(back.una, 0x0B0C0D0Eu);
    EXPECT_EQ(back.len, 0x0F10);
    EXPECT_FALSE(qor::kcp::decodeKcpHeader(reinterpret_cast<const uint8_t*>(want.data()), 17, back));
}

TEST(KcpHeader, OpenAndCloseSignalsHaveTheirFixedLayout) {
    // Stream 1, 10.0.0.1:4660 -> 8.8.8.8:80.
    const std::string open = qor::kcp::makeOpenSignal(1, 0x0A000001, 0x08080808, 0x1234, 80);
    const std::string want(
        "\x01\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\x10\x00"
        "\x01\x00\x00\x0A"
        "\x08\x08\x08\x08"
        "\x34\x12"
        "\x50\x00"
        "\x01\x00\x00\x00",
        34);
    EXPECT_EQ(open, want);
    const std::string close = qor::kcp::makeCloseSignal(7);
    EXPECT_EQ(close, std::string("\x07\x00\x00\x00\x05", 5) + std::string(13, '\0'));
}

// One connection on a manual clock; conv 9 unless a case says otherwise.
struct Rig {
    qor::testing::ManualClock clock;
    std::vector<std::string> logs;
    std::unique_ptr<KcpConnection> c;
    std::vector<std::string> out, messages;
    bool fin = false;

    explicit Rig(uint32_t conv = 9) {
        c = std::make_unique<KcpConnection>(77, conv, &clock);
        c->setLogCallback([this](const std::string& t) { logs.push_back(t); });
        c->setOpened(true);
    }
    int32_t in(const std::string& d) {
        return c->input(d.data(), static_cast<int32_t>(d.size()), messages, out, fin);
    }
    int32_t send(size_t n, char fill = 'x') {
        std::string m(n, fill);
        return c->send(m.data(), static_cast<int32_t>(m.size()), out);
    }
    void advance(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
    void update() { c->update(out); }
    bool logged(const std::string& text) const {
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l == text; });
    }
    std::vector<kcptest::Seen> take() {
        std::vector<kcptest::Seen> v;
        for (auto& d : out)
            v.push_back(parse(d));
        out.clear();
        return v;
    }
};

struct EdgeCase {
    const char* name;
    std::function<void(Rig&)> run;
};

const EdgeCase kEdgeCases[] = {
    {"Send1420IsOneSegment",
     [](Rig& r) {
         EXPECT_GT(r.send(1420), 0);
         ASSERT_EQ(r.out.size(), 1u);
         EXPECT_EQ(r.out[0].size(), 18u + 1420u);
         EXPECT_EQ(parse(r.out[0]).frg, 0);
         EXPECT_EQ(parse(r.out[0]).cmd, DATA);
     }},
    {"Send1421IsTwoSegments",
     [](Rig& r) {
         r.send(1421);
         auto s = r.take();
         ASSERT_EQ(s.size(), 2u);
         EXPECT_EQ(s[0].frg, 1);
         EXPECT_EQ(s[0].len, 1420);
         EXPECT_EQ(s[0].sn, 0u);
         EXPECT_EQ(s[1].frg, 0);
         EXPECT_EQ(s[1].len, 1);
         EXPECT_EQ(s[1].sn, 1u);
     }},
    {"Send256PiecesIsRefused",
     [](Rig& r) {
         EXPECT_EQ(r.send(256 * 1420), -2);
         EXPECT_TRUE(r.out.empty());
         EXPECT_EQ(r.c->state().sndBuf, 0u);
         EXPECT_EQ(r.c->state().sndNxt, 0u);
     }},
    {"Send255PiecesIsOneMessage",
     [](Rig& r) {
         EXPECT_GE(r.send(255 * 1420), 0);
         auto s = r.take();
         ASSERT_EQ(s.size(), 255u);
         EXPECT_EQ(s.front().frg, 254);
         EXPECT_EQ(s.back().frg, 0);
     }},
    {"SendNegativeLengthAndEmpty",
     [](Rig& r) {
         EXPECT_EQ(r.c->send("x", -1, r.out), -1);
         EXPECT_EQ(r.c->send("x", 0, r.out), 0);
         EXPECT_TRUE(r.out.empty());
     }},
    {"SeventeenByteDatagramIsBadData",
     [](Rig& r) {
         EXPECT_EQ(r.in(std::string(17, '\0')), -1);
         EXPECT_TRUE(r.logged("BAD data [RI] channelId=9, size=17"));
         EXPECT_TRUE(r.out.empty());
     }},
    {"OtherConvInSecondSegmentAppliesNothing",
     [](Rig& r) {
         const std::string d = seg(9, DATA, 0, 100, 0, 0, "abc") + seg(10, DATA, 0, 100, 1, 0, "def");
         EXPECT_EQ(r.in(d), -1);
         EXPECT_TRUE(r.out.empty());
         EXPECT_TRUE(r.messages.empty());
         EXPECT_EQ(r.c->state().rcvNxt, 0u);
         EXPECT_EQ(r.c->state().rmtWnd, 512u);  // the wnd of the valid segment was not taken either
         EXPECT_TRUE(r.logged("Kcp Input DecodeHeader  failed, valid channelId=9, invalid channelId=10"));
     }},
    {"UnknownCommandIsMinusThree",
     [](Rig& r) {
         EXPECT_EQ(r.in(seg(9, 6, 0, 100, 0, 0)), -3);
         EXPECT_TRUE(r.logged("BAD data invalid cmd=6 "));
     }},
    {"LengthBeyondDatagramIsBadData",
     [](Rig& r) {
         std::string d = seg(9, DATA, 0, 100, 0, 0, "abcd");
         d.resize(d.size() - 1);
         EXPECT_EQ(r.in(d), -1);
         EXPECT_EQ(r.c->state().rcvNxt, 0u);
     }},
    {"OpenInsideStreamStopsAfterEarlierSegments",
     [](Rig& r) {
         const std::string d = seg(9, DATA, 0, 100, 0, 0, "abc") + seg(9, OPEN, 0, 100, 0, 0) +
                               seg(9, DATA, 0, 100, 1, 0, "def");
         EXPECT_EQ(r.in(d), -3);
         // The first segment was applied and acknowledged, the third not.
         ASSERT_EQ(r.out.size(), 1u);
         EXPECT_EQ(parse(r.out[0]).cmd, ACK);
         EXPECT_EQ(r.c->state().rcvNxt, 1u);
     }},
    {"AcceptanceEdgeIsOneAndAHalfWindows",
     [](Rig& r) {
         // rcvWnd 1,024: sn 1,536 is taken, 1,537 refused with one WINS.
         EXPECT_EQ(r.in(seg(9, DATA, 0, 100, 1536, 0, "a")), 0);
         auto s = r.take();
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].cmd, ACK);
         EXPECT_EQ(s[0].sn, 1536u);
         EXPECT_EQ(r.c->state().rcvBuf, 1u);
         EXPECT_EQ(r.in(seg(9, DATA, 0, 100, 1537, 0, "a")), 0);
         s = r.take();
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].cmd, WINS);
         EXPECT_EQ(s[0].sn, 0u);
         EXPECT_EQ(r.c->state().rcvBuf, 1u);
     }},
    {"OutOfOrderDataWaitsForTheGap",
     [](Rig& r) {
         r.in(seg(9, DATA, 0, 100, 1, 0, "second"));
         EXPECT_TRUE(r.messages.empty());
         r.in(seg(9, DATA, 0, 100, 0, 0, "first"));
         auto s = r.take();
         ASSERT_EQ(s.size(), 2u);
         EXPECT_EQ(s[0].cmd, ACK);
         EXPECT_EQ(s[0].sn, 1u);
         EXPECT_EQ(s[1].cmd, ACK);
         EXPECT_EQ(s[1].sn, 0u);
         EXPECT_EQ(s[1].una, 0u);  // the ack leaves before sn 0 is taken
         ASSERT_EQ(r.messages.size(), 2u);
         EXPECT_EQ(r.messages[0], "first");
         EXPECT_EQ(r.messages[1], "second");
         EXPECT_EQ(r.c->state().rcvNxt, 2u);
     }},
    {"FragmentsMakeOneMessage",
     [](Rig& r) {
         r.in(seg(9, DATA, 1, 100, 0, 0, "ab") + seg(9, DATA, 0, 100, 1, 0, "cd"));
         ASSERT_EQ(r.messages.size(), 1u);
         EXPECT_EQ(r.messages[0], "abcd");
     }},
    {"RttOf100GivesRto300",
     [](Rig& r) {
         r.send(10);
         r.advance(100);
         r.in(seg(9, ACK, 0, 100, 0, 1));
         auto st = r.c->state();
         EXPECT_EQ(st.rxSrtt, 100u);
         EXPECT_EQ(st.rxRttval, 50u);
         EXPECT_EQ(st.rto, 300u);  // 100 + 4 x 50
         EXPECT_EQ(st.sndBuf, 0u);
         EXPECT_EQ(st.sndUna, 1u);
     }},
    {"RttOf1000IsCappedAt2000",
     [](Rig& r) {
         r.send(10);
         r.advance(1000);
         r.in(seg(9, ACK, 0, 100, 0, 1));
         EXPECT_EQ(r.c->state().rto, 2000u);  // 1,000 + 4 x 500 = 3,000, capped
     }},
    {"SecondRttSampleSmooths",
     [](Rig& r) {
         r.send(10);
         r.send(10);
         r.out.clear();
         r.advance(100);
         r.in(seg(9, ACK, 0, 100, 0, 0));
         r.advance(100);  // sn 1 was sent 200 ms ago
         r.in(seg(9, ACK, 0, 100, 1, 0));
         // rttval = (3 x 50 + |200 - 100|) / 4 = 62; srtt = (7 x 100 + 200) / 8 = 112
         auto st = r.c->state();
         EXPECT_EQ(st.rxRttval, 62u);
         EXPECT_EQ(st.rxSrtt, 112u);
         EXPECT_EQ(st.rto, 112u + 248u);
     }},
    // Five segments sent at 0; at 100 ms the peer acknowledges sn 1, 2 and 3
    // (samples of 100 ms: rto 300, then 248, then 208), which passes sn 0
    // three times. A fast resend needs more than rto (208 ms) since its send;
    // the timeout comes at 104 + 208 = 312 ms.
    {"FastResendOffNeverFastRetransmits",
     [](Rig& r) {
         for (int i = 0; i < 5; ++i)
             r.send(10);
         r.out.clear();
         r.advance(100);
         for (uint32_t sn = 1; sn <= 3; ++sn)
             r.in(seg(9, ACK, 0, 100, sn, 0));
         EXPECT_EQ(r.c->state().rto, 208u);
         r.out.clear();
         r.advance(150);  // 250 ms
         r.update();
         EXPECT_TRUE(r.out.empty());
     }},
    {"FastResendThreeRetransmitsOncePassedThreeTimes",
     [](Rig& r) {
         r.c->setFastResend(3);
         for (int i = 0; i < 5; ++i)
             r.send(10);
         r.out.clear();
         r.advance(100);
         for (uint32_t sn = 1; sn <= 3; ++sn)
             r.in(seg(9, ACK, 0, 100, sn, 0));
         r.out.clear();
         r.advance(50);  // 150 ms: passed three times, rto not yet over
         r.update();
         EXPECT_TRUE(r.out.empty());
         r.advance(100);  // 250 ms
         r.update();
         auto s = r.take();
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].sn, 0u);
         EXPECT_EQ(s[0].cmd, DATA);
     }},
    // Fast resends of one segment stop once it has been sent fastResend
    // times: with 1, sn 0 is fast-resent once (at 350 ms), passed again, and
    // then waits for its timeout at 350 + 150 + 300 = 800 ms.
    {"FastResendIsBoundedByItsThreshold",
     [](Rig& r) {
         r.c->setFastResend(1);
         r.send(10);
         r.send(10);
         r.out.clear();
         r.advance(100);
         r.in(seg(9, ACK, 0, 100, 1, 0));  // sample of 100 ms: rto 300
         ASSERT_EQ(r.c->state().rto, 300u);
         r.out.clear();
         r.advance(250);  // 350 ms
         r.update();
         auto s = r.take();
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].sn, 0u);
         r.advance(10);
         r.in(seg(9, ACK, 0, 100, 1, 0));  // passes sn 0 once more
         r.out.clear();
         r.advance(340);  // 700 ms: more than rto since the resend
         r.update();
         EXPECT_TRUE(r.take().empty());
         r.advance(100);  // 800 ms: the timeout
         r.update();
         s = r.take();
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].sn, 0u);
     }},
    // With the peer's window shut a flush still resends up to 10 timed-out
    // segments, and the rest at the next flush.
    {"TimeoutResendsTenPerFlushWhenThePeerWindowIsShut",
     [](Rig& r) {
         r.in(seg(9, WINS, 0, 100, 0, 0));
         for (int i = 0; i < 12; ++i)
             r.send(10);
         ASSERT_EQ(r.out.size(), 12u);
         r.in(seg(9, WINS, 0, 0, 0, 0));
         r.out.clear();
         r.advance(300);  // every segment due: 100 + 200 ms after its send
         r.update();
         std::vector<uint32_t> sns;
         for (const auto& s : r.take())
             if (s.cmd == DATA) sns.push_back(s.sn);
         EXPECT_EQ(sns, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
         r.advance(2);
         r.update();
         sns.clear();
         for (const auto& s : r.take())
             if (s.cmd == DATA) sns.push_back(s.sn);
         EXPECT_EQ(sns, (std::vector<uint32_t>{10, 11}));
     }},
    // A receive queue that was full and drops below the window is announced
    // with one WINS at the next flush; a read that leaves it below sends none.
    {"DrainedFullWindowIsAnnounced",
     [](Rig& r) {
         r.c->setOpened(false);
         r.c->setWndSize(0, 16);
         for (uint32_t sn = 0; sn < 16; ++sn)
             r.in(seg(9, DATA, 0, 100, sn, 0, "m"));
         r.out.clear();
         r.update();
         EXPECT_TRUE(r.out.empty());
         std::string m;
         ASSERT_EQ(r.c->recv(m), 1);
         r.advance(2);
         r.update();
         // One of the 16 queued messages read: one slot free.
         EXPECT_EQ(r.out, std::vector<std::string>{seg(9, WINS, 0, 1, 0, 16)});
         r.out.clear();
         ASSERT_EQ(r.c->recv(m), 1);
         r.advance(2);
         r.update();
         EXPECT_TRUE(r.out.empty());
     }},
    {"TwentiethTransmissionSetsDead",
     [](Rig& r) {
         r.send(10);
         int sends = 1;
         r.out.clear();
         for (int i = 0; i < 100000 && !r.c->state().dead; ++i) {
             r.advance(100);
             r.update();
             sends += static_cast<int>(r.out.size());
             r.out.clear();
         }
         EXPECT_TRUE(r.c->state().dead);
         EXPECT_EQ(sends, 20);
         EXPECT_FALSE(r.logged("channelId=9, isDead, giveup flushOut"));
         r.advance(100);
         r.update();
         EXPECT_TRUE(r.logged("channelId=9, isDead, giveup flushOut"));
         EXPECT_EQ(r.send(10), -1);
         EXPECT_TRUE(r.logged("send Fail, channelId=9, already Dead"));
     }},
    {"ProbeScheduleWhenPeerWindowIsZero",
     [](Rig& r) {
         r.in(seg(9, WINS, 0, 0, 0, 0));
         ASSERT_EQ(r.c->state().rmtWnd, 0u);
         const uint64_t start = r.clock.steadyMillis();
         r.update();
         EXPECT_EQ(r.c->state().tsProbe, start + 7000);
         uint64_t first = 0;
         std::vector<uint64_t> waits;
         for (int i = 0; i < 700000 && waits.size() < 9; ++i) {
             r.advance(1);
             r.update();
             for (auto& s : r.take()) {
                 if (s.cmd != WASK) continue;
                 if (first == 0) first = r.clock.steadyMillis() - start;
                 waits.push_back(r.c->state().tsProbe - r.clock.steadyMillis());
             }
         }
         EXPECT_EQ(first, 7000u);
         // Each wait half as long again (integer), never above 120,000.
         const std::vector<uint64_t> want = {10500, 15750,  23625,  35437, 53155,
                                             79732, 119598, 120000, 120000};
         EXPECT_EQ(waits, want);
     }},
    {"WaskIsAnsweredWithWins",
     [](Rig& r) {
         r.in(seg(9, WASK, 0, 100, 0, 0));
         r.advance(10);
         r.update();
         auto s = r.take();
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].cmd, WINS);
         EXPECT_EQ(s[0].wnd, 1024);
     }},
    {"NeverSentSegmentAtTheWindowEdgeWaits",
     [](Rig& r) {
         // Queued while the peer's window is 0, then the window opens to
         // 2: one flush sends sn 0 and 1 only. sn 2, long due by its age,
         // must not slip out through the timeout branch.
         r.in(seg(9, WINS, 0, 0, 0, 0));
         for (int i = 0; i < 5; ++i)
             r.send(10);
         EXPECT_TRUE(r.out.empty());
         r.advance(1000);
         r.in(seg(9, WINS, 0, 2, 0, 0));
         r.update();
         auto s = r.take();
         ASSERT_EQ(s.size(), 2u);
         EXPECT_EQ(s[0].sn, 0u);
         EXPECT_EQ(s[1].sn, 1u);
         EXPECT_EQ(r.c->state().inflight, 2u);
     }},
    {"FinIsAcknowledgedAndReportedOnceDrained",
     [](Rig& r) {
         r.in(seg(9, DATA, 0, 100, 0, 0, "x") + seg(9, FIN, 0, 100, 1, 0));
         EXPECT_TRUE(r.fin);
         EXPECT_TRUE(r.c->state().closed);
         EXPECT_EQ(r.c->state().rcvNxt, 2u);
         EXPECT_EQ(r.send(3), 0);
         EXPECT_TRUE(r.logged("send Fail, channelId=9, already Closed"));
     }},
    {"FinAfterAGapIsNotReportedYet",
     [](Rig& r) {
         r.in(seg(9, FIN, 0, 100, 1, 0));
         EXPECT_FALSE(r.fin);
         r.fin = false;
         r.in(seg(9, DATA, 0, 100, 0, 0, "x"));
         EXPECT_TRUE(r.fin);
         ASSERT_EQ(r.messages.size(), 1u);
     }},
    {"SendFinQueuesAFinSegment",
     [](Rig& r) {
         EXPECT_EQ(r.c->sendFin(r.out), 511);
         auto s = r.take();
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].cmd, FIN);
         EXPECT_EQ(s[0].len, 0);
         EXPECT_EQ(r.c->sendFin(r.out), 0);
     }},
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class KcpEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(KcpEdge, Case) {
    Rig r;
    GetParam().run(r);
}

INSTANTIATE_TEST_SUITE_P(Table, KcpEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& i) {
                             return std::string(i.param.name);
                         });

// The retransmission schedule, written out from the timeout rule: a segment
// is due once now >= ts + base + n x rto, where base is rto / 2 (the minimum
// RTO, 30 ms, with nodelay), n is 1 while it has been sent at most 7 times
// and transmissions - 5 after, and ts is the time of its last transmission.
// Updates come every millisecond; each one at least 2 ms after the last
// flushes, so every due time below is met to the millisecond.
TEST(KcpTimers, RetransmissionScheduleFollowsTheTimeoutRule) {
    struct Case {
        const char* name;
        bool nodelay;
        bool rttSample;               // sn 1 acknowledged 100 ms after the send: rto 300
        std::vector<uint64_t> times;  // of every transmission of sn 0, ms after the send
    };
    const std::vector<Case> cases = {
        // rto 200, base 100: every 300 ms for transmissions 2 .. 8, then
        // 700, 900, 1,100 ... (n = 3, 4, 5 ...) until the 20th.
        {"default", false, false, {0,    300,  600,  900,  1200,  1500,  1800,  2100,  2800,  3700,
                                   4800, 6100, 7600, 9300, 11200, 13300, 15600, 18100, 20800, 23700}},
        // rto 200, base 30: every 230 ms, then 630, 830, 1,030 ...
        {"nodelay", true, false, {0,    230,  460,  690,  920,   1150,  1380,  1610,  2240,  3070,
                                  4100, 5330, 6760, 8390, 10220, 12250, 14480, 16910, 19540, 22370}},
        // rto 300, base 150: every 450 ms, then 1,050 and 1,350 ...
        {"after a 100 ms sample", false, true, {0, 450, 900, 1350, 1800, 2250, 2700, 3150, 4200, 5550}},
    };
    for (const auto& c : cases) {
        Rig r;
        r.c->setNodelay(c.nodelay);
        r.in(seg(9, WINS, 0, 100, 0, 0));
        r.send(10);
        if (c.rttSample) r.send(10);
        const uint64_t start = r.clock.steadyMillis();
        std::vector<uint64_t> times;
        auto collect = [&] {
            for (const auto& s : r.take())
                if (s.cmd == DATA && s.sn == 0) times.push_back(r.clock.steadyMillis() - start);
        };
        collect();
        for (int ms = 1; ms <= 30000 && times.size() < c.times.size(); ++ms) {
            r.advance(1);
            if (c.rttSample && ms == 100) {
                r.in(seg(9, ACK, 0, 100, 1, 0));
                ASSERT_EQ(r.c->state().rto, 300u) << c.name;
            }
            r.update();
            collect();
        }
        EXPECT_EQ(times, c.times) << c.name;
        if (c.times.size() == 20) {
            EXPECT_TRUE(r.c->state().dead) << c.name;
        }
    }
}

TEST(KcpTimers, EdgesOfTheTick) {
    // An update less than 2 ms after the last flush does nothing, even when
    // a segment is due.
    {
        Rig r;
        r.send(10);
        r.out.clear();
        r.advance(299);
        r.update();  // flushes: nothing due before 300
        EXPECT_TRUE(r.out.empty());
        r.advance(1);
        r.update();  // due, but 1 ms after the last flush
        EXPECT_TRUE(r.out.empty());
        r.advance(1);
        r.update();
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(parse(r.out[0]).sn, 0u);
    }
    // An acknowledgement in the millisecond of the send is a sample of 1 ms:
    // srtt 1, rttval 0, rto 1 + max(1, 0) = 2, raised to the 50 ms minimum.
    {
        Rig r;
        r.send(10);
        r.in(seg(9, ACK, 0, 100, 0, 1));
        EXPECT_EQ(r.c->state().rxSrtt, 1u);
        EXPECT_EQ(r.c->state().rxRttval, 0u);
        EXPECT_EQ(r.c->state().rto, 50u);
    }
    // With nodelay the minimum is 30 ms.
    {
        Rig r;
        r.c->setNodelay(true);
        r.send(10);
        r.in(seg(9, ACK, 0, 100, 0, 1));
        EXPECT_EQ(r.c->state().rto, 30u);
    }
    // Every datagram of a flush carries the free window and the next
    // expected number as they stand at that flush.
    {
        Rig r;
        r.in(seg(9, DATA, 0, 100, 0, 0, "a") + seg(9, DATA, 0, 100, 2, 0, "c"));
        r.out.clear();
        r.send(10);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r.out[0], seg(9, DATA, 0, 1023, 0, 1, std::string(10, 'x')));
    }
}

TEST(KcpConnection, UnreadStreamIsBoundedAndItsWindowCountsTheQueue) {
    Rig r(11);
    r.c->setOpened(false);  // nothing is handed out: messages stay queued
    r.c->setWndSize(0, 16);
    std::vector<uint16_t> wnds;
    for (uint32_t sn = 0; sn < 100; ++sn) {
        r.in(seg(11, DATA, 0, 100, sn, 0, "m"));
        for (auto& s : r.take())
            if (s.cmd == ACK) wnds.push_back(s.wnd);
    }
    // 16 + 8 messages fit; the rest is refused (no ack) until someone reads.
    EXPECT_EQ(r.c->state().rcvQueue, 24u);
    ASSERT_EQ(wnds.size(), 24u);
    // Each ack goes out before its segment is queued: 16 - i, then 2 once full.
    EXPECT_EQ(wnds[0], 16);
    EXPECT_EQ(wnds[15], 1);
    EXPECT_EQ(wnds[16], 2);
    EXPECT_EQ(wnds[23], 2);
    std::string m;
    EXPECT_EQ(r.c->recv(m), 1);
    r.in(seg(11, DATA, 0, 100, 24, 0, "m"));
    EXPECT_EQ(r.c->state().rcvQueue, 24u);
}

TEST(KcpConnection, RecvDisabledHoldsMessagesUntilEnabled) {
    Rig r;
    std::vector<std::string> got;
    r.c->setRecvEnabled(false, got);
    r.in(seg(9, DATA, 0, 100, 0, 0, "hold"));
    EXPECT_TRUE(r.messages.empty());
    std::string m;
    EXPECT_EQ(r.c->recv(m), -1);
    r.c->setRecvEnabled(true, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "hold");
}

TEST(KcpConnection, AcceptOpenSignalChecksChannelAndTuple) {
    Rig r(5);
    r.c->setOpened(false);
    r.in(seg(5, DATA, 0, 100, 0, 0, "early"));
    EXPECT_TRUE(r.messages.empty());
    // u32 localIp, u32 remoteIp, u16 ports, u32 channel id; little-endian.
    std::string p;
    kcptest::le(p, 0x0A000001, 4);
    kcptest::le(p, 0x08080808, 4);
    kcptest::le(p, 1000, 2);
    kcptest::le(p, 80, 2);
    std::string wrongId = p;
    kcptest::le(wrongId, 6, 4);
    kcptest::le(p, 5, 4);
    std::vector<std::string> got;
    EXPECT_FALSE(r.c->acceptOpenSignal(p.data(), 15, got));
    EXPECT_FALSE(r.c->acceptOpenSignal(wrongId.data(), 16, got));
    EXPECT_TRUE(r.c->acceptOpenSignal(p.data(), 16, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "early");
    std::string other = p;
    other[0] = 2;
    EXPECT_FALSE(r.c->acceptOpenSignal(other.data(), 16, got));
}

TEST(KcpConnection, ByteBudgetHoldsBackUnforcedFlushes) {
    Rig r;
    r.c->setWndSize(4, 0);  // 4 segments, budget 4 x 1,024 bytes per second
    r.c->setPeriodBudget(1000);
    r.in(seg(9, WINS, 0, 100, 0, 0));
    r.send(1400);  // explicit sends pass the budget
    EXPECT_EQ(r.out.size(), 1u);
    r.out.clear();
    r.advance(700);  // due for a timeout resend, but 1,400 >= 1,000 this second
    r.update();
    EXPECT_TRUE(r.out.empty());
    r.advance(400);  // a new second
    r.update();
    EXPECT_EQ(r.out.size(), 1u);
}

}  // namespace
