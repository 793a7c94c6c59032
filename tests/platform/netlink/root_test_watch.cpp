// The watch of route, address and link announcements, inside a private
// network namespace of this process.
#include "platform/netlink/watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"

using namespace qor::platform::netlink;
using namespace std::chrono_literals;

namespace {

ForwardRow hostRoute(const char* dest, uint32_t ifIndex, uint32_t metric) {
    ForwardRow r;
    r.dest = inet_addr(dest);
    r.mask = 0xFFFFFFFFu;
    r.nextHop = inet_addr("192.0.2.1");
    r.ifIndex = ifIndex;
    r.type = kRouteTypeIndirect;
    r.proto = 3;
    r.metric1 = metric;
    return r;
}

// What the listener heard, burst by burst.
struct Heard {
    std::mutex m;
    std::vector<unsigned> bursts;
    unsigned all() {
        std::lock_guard l(m);
        unsigned a = 0;
        for (unsigned b : bursts)
            a |= b;
        return a;
    }
    void clear() {
        std::lock_guard l(m);
        bursts.clear();
    }
    size_t count(unsigned bit) {
        std::lock_guard l(m);
        size_t n = 0;
        for (unsigned b : bursts)
            n += (b & bit) ? 1 : 0;
        return n;
    }
};

}  // namespace

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = qor::testing::netns::enterPrivateNetns();
        if (why.empty()) why = qor::testing::netns::addVeth("qwat0", "qwat1", {"192.0.2.10/24"});
        QOR_REQUIRE_PREREQ(why.empty(), why);
        ifIndex = if_nametoindex("qwat0");
        ASSERT_NE(ifIndex, 0u);
    }
    uint32_t ifIndex = 0;
    LinuxRouteTable table;
};

// The listener hears that a kept route went, and not of others' routes;
// added routes it hears as such. A listener that could not finish is
// called again without news until it can.
TEST_F(Watch, TellsWhatCanTakeAKeptRouteAwayAndCallsAgainUntilTheListenerIsDone) {
    const ForwardRow kept = hostRoute("198.51.100.10", ifIndex, 5);
    const ForwardRow other = hostRoute("198.51.100.20", ifIndex, 5);
    ASSERT_EQ(table.createForwardEntry(kept), kRouteOk);
    ASSERT_EQ(table.createForwardEntry(other), kRouteOk);
    Heard heard;
    std::atomic<int> unfinished{0};
    WatchInterest interest;
    interest.route = [&](const ForwardRow& r) { return r.dest == kept.dest && r.mask == kept.mask; };
    interest.device = [&](uint32_t index) { return index == ifIndex; };
    auto watch = RouteWatch::start(
        [&](unsigned changes) {
            {
                std::lock_guard l(heard.m);
                heard.bursts.push_back(changes);
            }
            return unfinished.fetch_sub(1) > 0;
        },
        interest);
    ASSERT_TRUE(watch);

    ASSERT_EQ(table.deleteForwardEntry(other), kRouteOk);
    ASSERT_EQ(table.createForwardEntry(hostRoute("203.0.113.9", ifIndex, 5)), kRouteOk);
    EXPECT_TRUE(qor::testing::support::eventually([&] { return (heard.all() & kWatchRouteAdded) != 0; }));
    EXPECT_EQ(heard.all() & kWatchRouteGone, 0u) << "another route's deletion counted";

    heard.clear();
    unfinished = 3;
    ASSERT_EQ(table.deleteForwardEntry(kept), kRouteOk);
    EXPECT_TRUE(qor::testing::support::eventually([&] { return heard.count(kWatchRetry) >= 3; }, 10s));
    EXPECT_EQ(heard.all() & kWatchRouteGone, kWatchRouteGone);
    // Done after the third call again: no more calls without news (the next
    // would have come 800 ms after the last).
    const size_t calls = heard.count(kWatchRetry);
    EXPECT_FALSE(qor::testing::support::eventually([&] { return heard.count(kWatchRetry) > calls; }, 1500ms));

    heard.clear();
    ASSERT_EQ(setLinkUp(static_cast<int>(ifIndex), false), 0);
    EXPECT_TRUE(qor::testing::support::eventually([&] { return (heard.all() & kWatchDeviceDown) != 0; }));
}
