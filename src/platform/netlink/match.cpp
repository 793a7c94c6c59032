/*
 * Asks the kernel for IPv4 routes and turns each route message into a MatchedRoute. matchRoute()
 * sends the request built by fibMatchRequest() and keeps the first route in the answer, while
 * dumpMainRoutes() dumps routes and keeps the rows of the main table. Both decode through
 * readRoute(), which calls firstHop() when a route has several next hops.
 */
#include "platform/netlink/match.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/netlink/netlink.h"

namespace qor::platform::netlink {
namespace {

// The first next hop of an RTA_MULTIPATH attribute.
void firstHop(const void* data, size_t len, MatchedRoute& out) {
    if (len < sizeof(rtnexthop)) return;
    const auto* nh = static_cast<const rtnexthop*>(data);
    // The hop's own length bounds the attribute walk below, so it must cover its header and stay
    // inside the attribute.
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > len) return;
    out.ifIndex = static_cast<uint32_t>(nh->rtnh_ifindex);
    out.onLink = (nh->rtnh_flags & RTNH_F_ONLINK) != 0;
    const auto* base = static_cast<const uint8_t*>(data);
    // Offsets count from the start of the hop, whose header is 8 bytes. With one IPv4 gateway
    // attribute of 8 bytes rtnh_len is 16: a starts at 8, moves to 16, and the loop ends.
    size_t a = RTNH_ALIGN(sizeof(rtnexthop));
    while (a + sizeof(rtattr) <= nh->rtnh_len) {
        const auto* at = reinterpret_cast<const rtattr*>(base + a);
        if (at->rta_len < sizeof(rtattr) || a + at->rta_len > nh->rtnh_len) break;
        if (at->rta_type == RTA_GATEWAY && at->rta_len >= RTA_LENGTH(4))
            std::memcpy(&out.gateway, RTA_DATA(at), 4);
        a += RTA_ALIGN(at->rta_len);
    }
}

// One IPv4 route message; false for anything else.
bool readRoute(const nlmsghdr* m, MatchedRoute& out) {
    if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
    if (r->rtm_family != AF_INET || r->rtm_dst_len > 32) return false;
    out = MatchedRoute{};
    out.type = r->rtm_type;
    out.prefixLen = r->rtm_dst_len;
    // rtm_table holds only 8 bits, so this is a first value that RTA_TABLE replaces below with the
    // full 32-bit table number.
    out.table = r->rtm_table;
    out.onLink = (r->rtm_flags & RTNH_F_ONLINK) != 0;
    forEachAttr(m, sizeof(rtmsg), [&](uint16_t type, const void* data, size_t len) {
        uint32_t v = 0;
        // An attribute shorter than 4 bytes leaves v at 0, so nothing is read beyond its end.
        if (len >= 4) std::memcpy(&v, data, 4);
        switch (type) {
            case RTA_TABLE:
                out.table = v;
                break;
            case RTA_DST:
                out.dest = v;
                break;
            case RTA_GATEWAY:
                out.gateway = v;
                break;
            case RTA_OIF:
                out.ifIndex = v;
                break;
            case RTA_PRIORITY:
                out.priority = v;
                break;
            case RTA_MULTIPATH:
                firstHop(data, len, out);
                break;
        }
    });
    return true;
}

}  // namespace

int matchRoute(uint32_t address, MatchedRoute& out) {
    out = MatchedRoute{};
    auto sock = Socket::open();
    if (!sock) return -errno;
    Request req = fibMatchRequest(address);
    bool got = false;
    const int rc = sock->transact(req, [&](const nlmsghdr* m) {
        if (!got) got = readRoute(m, out);
    });
    if (rc != 0) return rc;
    // An exchange that succeeds without an IPv4 route message counts as no route.
    return got ? 0 : -ENETUNREACH;
}

int dumpMainRoutes(std::vector<MatchedRoute>& out) {
    out.clear();
    auto sock = Socket::open();
    if (!sock) return -errno;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    Request req(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    return sock->transact(req, [&](const nlmsghdr* m) {
        MatchedRoute r;
        // The request names no table, so rows of other tables are dropped here, after readRoute()
        // has settled the full table number.
        if (readRoute(m, r) && r.table == RT_TABLE_MAIN) out.push_back(r);
    });
}

}  // namespace qor::platform::netlink
