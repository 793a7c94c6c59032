#pragma once
// Tells of changes to the machine's IPv4 routes, policy rules, addresses
// and links, as rtnetlink announces them, on a thread of its own that sleeps until one
// comes. Each announcement is sorted by what it can do to the routes a
// listener keeps, so that a flood of other routes' changes costs the
// listener nothing.

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/netlink/route.h"

namespace qor::platform::netlink {

// What a burst of announcements may have done; bits of a mask.
enum WatchChange : unsigned {
    // A route the listener keeps was deleted or replaced.
    kWatchRouteGone = 1u << 0,
    // A route was added (to any table but the local one), or one not the
    // listener's replaced: a way out may be back, or a route may now win
    // over the listener's.
    kWatchRouteAdded = 1u << 1,
    // A device the listener's routes use went down or away, or lost an
    // address: the kernel drops its routes without announcing each.
    kWatchDeviceDown = 1u << 2,
    // A device came up or gained an address.
    kWatchDeviceUp = 1u << 3,
    // Announcements were lost (the socket had no room): anything may have
    // changed.
    kWatchMissed = 1u << 4,
    // No news: the listener asked to be called again.
    kWatchRetry = 1u << 5,
    // A policy rule was added or removed: lookups may now go to another
    // table.
    kWatchRuleChanged = 1u << 6,
    // A main-table route not the listener's was deleted: one that won over
    // the listener's may be gone.
    kWatchOtherRouteGone = 1u << 7,
};

// What the listener keeps. Called on the watch's thread; an empty one
// takes every route or device for the listener's.
struct WatchInterest {
    // A main-table route that was deleted or replaced (one row per hop).
    std::function<bool(const ForwardRow&)> route;
    // An interface index.
    std::function<bool(uint32_t)> device;
    // Told of each row of a route added (kWatchRouteAdded) and of the
    // table it went to, before the burst's call; none: the additions are
    // only counted, their attributes never read.
    std::function<void(const ForwardRow&, uint32_t table)> added;
};

// Where the kernel sends a packet to an address now, policy rules
// included, as a lookup (RTM_GETROUTE) answers: the route type (RTN_*) and
// the outgoing interface (0: none). error is 0 or a negative errno (an
// address with no route at all answers -ENETUNREACH).
struct RouteLookup {
    int error = 0;
    unsigned type = 0;
    uint32_t ifIndex = 0;
};
// address in network byte order.
RouteLookup lookupRoute(uint32_t address);

// The WatchChange bits one announcement stands for (0: nothing that
// matters to a listener with this interest).
unsigned classifyAnnouncement(const nlmsghdr* msg, const WatchInterest& interest);

class RouteWatch {
public:
    // `changed` gets the bits of what a burst did, once after each burst
    // that did something, and returns whether it wants to be called again
    // (with kWatchRetry) should nothing come: after 100 ms, then twice as
    // long each time up to 2 s, until it returns false.
    using Listener = std::function<bool(unsigned changes)>;

    // Starts listening. nullptr, errno set, when the socket cannot be opened.
    static std::unique_ptr<RouteWatch> start(Listener changed, WatchInterest interest = {});
    // Stops, waiting for a `changed` under way to return.
    ~RouteWatch();
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

private:
    RouteWatch(int sock, int wake, Listener changed, WatchInterest interest);
    void run();

    int sock_;
    int wake_;  // an eventfd: readable once the watch is to end
    Listener changed_;
    WatchInterest interest_;
    std::thread thread_;
};

}  // namespace qor::platform::netlink
