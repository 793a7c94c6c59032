// The watch of route, address and link announcements, inside a private
// network namespace of this process.
#include "platform/netlink/watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

// Announcements the socket had no room for are told as missed: the listener
// then looks again at everything it keeps, for any of them may have been
// its own. The listener is held while far more routes come and go than the
// socket holds.
TEST_F(Watch, AnnouncementsLostForWantOfRoomAreToldAsMissed) {
    Heard heard;
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> inside{false};
    WatchInterest interest;
    interest.device = [&](uint32_t index) { return index == ifIndex; };
    auto watch = RouteWatch::start(
        [&](unsigned changes) {
            inside = true;
            std::lock_guard wait(gate);
            std::lock_guard l(heard.m);
            heard.bursts.push_back(changes);
            return false;
        },
        interest);
    ASSERT_TRUE(watch);
    ASSERT_EQ(table.createForwardEntry(hostRoute("203.0.113.1", ifIndex, 5)), kRouteOk);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return inside.load(); }));
    // The watch asks for 1 MB (the kernel doubles it, capped at rmem_max);
    // an announcement takes far more than 128 bytes of it.
    int rmemMax = 0;
    {
        FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fscanf(f, "%d", &rmemMax), 1);
        std::fclose(f);
    }
    const int room = 2 * std::min(rmemMax, 1 << 20);
    const int routes = std::min(room / 128, 40000);
    for (int i = 0; i < routes; ++i) {
        ForwardRow r = hostRoute("198.18.0.0", ifIndex, 5);
        r.dest = htonl(ntohl(r.dest) + static_cast<uint32_t>(i));
        ASSERT_EQ(table.createForwardEntry(r), kRouteOk) << i;
    }
    hold.unlock();
    EXPECT_TRUE(qor::testing::support::eventually([&] { return (heard.all() & kWatchMissed) != 0; }))
        << "the overflow went untold";
}
