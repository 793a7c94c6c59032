#pragma once
// The route the kernel holds for an address, whatever its kind: the route
// a lookup matched (itself, with its prefix, gateway and metric, not the
// answer made of it), and the main table's rows of every kind, for a judge
// that must leave some of them out.

#include <cstdint>
#include <vector>

namespace qor::platform::netlink {

struct MatchedRoute {
    unsigned type = 0;      // RTN_*
    uint32_t dest = 0;      // network order
    uint8_t prefixLen = 0;  //
    uint32_t gateway = 0;   // network order; 0: on the link
    uint32_t ifIndex = 0;   // 0: none (blackhole, unreachable, prohibit)
    uint32_t priority = 0;  // the metric
    uint32_t table = 0;
    bool onLink = false;  // the gateway taken as on the link (RTNH_F_ONLINK)
};

// The route the kernel matches for `address` now, policy rules included
// (RTM_GETROUTE with RTM_F_FIB_MATCH); a multipath route by its first hop.
// 0 or a negative errno: a blackhole answers -EINVAL, an unreachable route
// -EHOSTUNREACH, a prohibit route -EACCES, no route -ENETUNREACH.
int matchRoute(uint32_t address, MatchedRoute& out);

// The main table's IPv4 routes of every type, in the kernel's order; a
// multipath route by its first hop.
int dumpMainRoutes(std::vector<MatchedRoute>& out);

}  // namespace qor::platform::netlink
