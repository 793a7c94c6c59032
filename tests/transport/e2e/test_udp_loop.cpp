// The UDP loop over real loopback sockets: ephemeral ports, the second
// source address, refusal of non-loopback addresses, and a stop that wakes a
// thread blocked with nothing to read.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/accessserver/udp_loop.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace qor::testsrv {
namespace {

using namespace std::chrono_literals;

// Gathers what a loop's receive callback hands over. The tests read got without the lock once
// waitFor has succeeded, so no further datagram may be on its way by then.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Endpoint>> got;
    void add(std::string b, const Endpoint& from) {
        std::lock_guard lk(m);
        got.emplace_back(std::move(b), from);
        cv.notify_all();
    }
    // n is the total since construction, so datagrams that came before the call count too; false
    // means the scaled 5 s ran out first.
    bool waitFor(std::size_t n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, qor::testing::support::scaled(5s), [&] { return got.size() >= n; });
    }
};

TEST(UdpLoop, RefusesNonLoopbackAddresses) {
    // "::1" is the IPv6 loopback address and is refused all the same.
    for (const char* addr : {"0.0.0.0", "10.1.2.3", "not-an-address", "::1"}) {
        UdpLoop loop;
        EXPECT_FALSE(loop.open(addr, 0)) << addr;
        EXPECT_FALSE(loop.error().empty());
    }
    UdpLoop loop;
    // The main address is fine here, so only the second one can cause the refusal.
    EXPECT_FALSE(loop.open("127.0.0.1", 0, "192.168.1.1"));
}

TEST(UdpLoop, EphemeralPortIsReportedAndDatagramsFlowBothWays) {
    // Declared before the loops and so destroyed after them: the callbacks hold references to
    // these.
    Inbox a, b;
    UdpLoop la, lb;
    ASSERT_TRUE(la.open("127.0.0.1", 0)) << la.error();
    ASSERT_TRUE(lb.open("127.0.0.1", 0)) << lb.error();
    EXPECT_NE(la.local().port, 0);
    EXPECT_NE(la.local().port, lb.local().port);
    ASSERT_TRUE(la.start([&](std::string d, const Endpoint& f) { a.add(std::move(d), f); }, nullptr));
    ASSERT_TRUE(lb.start([&](std::string d, const Endpoint& f) { b.add(std::move(d), f); }, nullptr));
    ASSERT_TRUE(la.send("hello", lb.local()));
    ASSERT_TRUE(b.waitFor(1));
    EXPECT_EQ(b.got[0].first, "hello");
    EXPECT_EQ(b.got[0].second, la.local());
    // The explicit length keeps the leading zero byte, and the reply goes to the source address
    // that b recorded.
    ASSERT_TRUE(lb.send(std::string("\0\x01", 2), b.got[0].second));
    ASSERT_TRUE(a.waitFor(1));
    EXPECT_EQ(a.got[0].first, std::string("\0\x01", 2));
}

TEST(UdpLoop, AltSourceLeavesFromTheSecondAddress) {
    Inbox in;
    UdpLoop server, client;
    ASSERT_TRUE(server.open("127.0.0.1", 0, "127.0.0.2")) << server.error();
    ASSERT_TRUE(client.open("127.0.0.1", 0));
    ASSERT_TRUE(client.start([&](std::string d, const Endpoint& f) { in.add(std::move(d), f); }, nullptr));
    ASSERT_TRUE(server.send("main", client.local(), false));
    ASSERT_TRUE(server.send("alt", client.local(), true));
    ASSERT_TRUE(in.waitFor(2));
    // Checking by index relies on the two datagrams arriving in the order sent.
    EXPECT_EQ(in.got[0].second, server.local());
    EXPECT_EQ(in.got[1].second.addr, server.altLocal().addr);
    EXPECT_EQ(in.got[1].second.text().substr(0, 10), "127.0.0.2:");
}

TEST(UdpLoop, StopWakesAnIdleThreadAndTicksRun) {
    std::atomic<int> ticks{0};
    UdpLoop loop;
    ASSERT_TRUE(loop.open("127.0.0.1", 0));
    ASSERT_TRUE(loop.start(
        nullptr, [&] { ++ticks; }, 5ms));
    qor::testing::support::eventually([&] { return ticks.load() >= 3; }, 5s);
    EXPECT_GE(ticks.load(), 3);
    loop.stop();
    loop.stop();  // idempotent
    // Read after stop, then compared 20 ms later: four tick periods in which a live thread would
    // have counted on.
    int after = ticks.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), after);
    EXPECT_FALSE(loop.send("x", Endpoint{0x7F000001, 9}));
}

}  // namespace
}  // namespace qor::testsrv
