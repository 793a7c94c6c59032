// The road bench's probes cut to an upload's own start and end: what was sent
// before the start or answered after the end is left out, and a ping's output
// (iputils' `ping -D` lines) gives each probe's send time, lost ones too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/topology/probe_window.h"

namespace {

using qor::testing::topology::cutToWindow;
using qor::testing::topology::pingProbes;
using qor::testing::topology::Probe;

TEST(ProbeWindow, KeepsWhatWasSentAfterTheStartAndAnsweredByTheEnd) {
    // The window is [10, 20] s.
    struct Row {
        const char* what;
        Probe p;
        bool inside, answered;
    };
    const Row rows[] = {
        {"sent before the start", {9.999, 1.0}, false, true},
        {"sent at the start", {10.0, 1.0}, true, true},
        {"answered at the end", {19.998, 2.0}, true, true},
        {"answered after the end", {19.998, 3.0}, false, true},
        {"sent after the end", {20.5, 1.0}, false, true},
        {"lost, sent inside", {15.0, -1}, true, false},
        {"lost, sent after the end", {20.1, -1}, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto c = cutToWindow({r.p}, 10.0, 20.0);
        EXPECT_EQ(c.sent, r.inside ? 1 : 0);
        EXPECT_EQ(c.outside, r.inside ? 0 : 1);
        EXPECT_EQ(c.rttMs.size(), r.inside && r.answered ? 1u : 0u);
    }
}

TEST(ProbeWindow, PingOutputGivesSendTimesAndPlacesTheLostBetweenTheirNeighbours) {
    // iputils ping -D -n: the arrival in wall-clock seconds before each reply;
    // seq 3 unanswered, 5 transmitted in all (seq 5 unanswered too).
    const std::string out =
        "PING 203.0.113.7 (203.0.113.7) 56(84) bytes of data.\n"
        "[1000.010500] 64 bytes from 203.0.113.7: icmp_seq=1 ttl=63 time=0.500 ms\n"
        "[1000.022000] 64 bytes from 203.0.113.7: icmp_seq=2 ttl=63 time=2.00 ms\n"
        "[1000.041000] 64 bytes from 203.0.113.7: icmp_seq=4 ttl=63 time=1.00 ms\n"
        "\n--- 203.0.113.7 ping statistics ---\n"
        "5 packets transmitted, 3 received, 40% packet loss, time 41ms\n";
    const auto probes = pingProbes(out);
    ASSERT_EQ(probes.size(), 5u);
    const double sent[] = {1000.010, 1000.020, 1000.030, 1000.040, 1000.040};
    const double rtt[] = {0.5, 2.0, -1, 1.0, -1};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_NEAR(probes[i].sentAt, sent[i], 1e-6);
        EXPECT_DOUBLE_EQ(probes[i].rttMs, rtt[i]);
    }
    // Cut at [1000.015, 1000.0405]: seq 2 and 3 (lost) inside; seq 1 sent
    // before, seq 4 answered after, seq 5 sent at 1000.040 and lost: inside.
    const auto c = cutToWindow(probes, 1000.015, 1000.0405);
    EXPECT_EQ(c.sent, 3);
    EXPECT_EQ(c.outside, 2);
    EXPECT_EQ(c.rttMs, std::vector<double>{2.0});
}

}  // namespace
