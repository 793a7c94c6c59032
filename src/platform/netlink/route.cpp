#include "platform/netlink/route.h"

#include "platform/backends/backends.h"
#include "platform/netlink/netlink.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace qor::platform::netlink {

uint32_t routeStatusFromErrno(int negErrno) {
    switch (-negErrno) {
        case 0:
            return kRouteOk;
        case EEXIST:
            return kRouteAlreadyExists;
        case EPERM:
        case EACCES:
            return kRouteAccessDenied;
        case ENODEV:
        case ESRCH:
        case ENOENT:
            return kRouteNotFound;
        // The kernel refuses a gateway it cannot reach through the interface;
        // the caller then retries as an on-link route.
        case ENETUNREACH:
        case EINVAL:
        case EHOSTUNREACH:
            return kRouteBadArguments;
        default:
            return kRouteGenericFailure;
    }
}

namespace {

int prefixLength(uint32_t maskNet) {
    uint32_t m = ntohl(maskNet);
    int len = 0;
    while (len < 32 && (m & (0x80000000u >> len)))
        ++len;
    return len;
}

uint32_t maskFromPrefix(int len) {
    return htonl(len == 0 ? 0u : 0xFFFFFFFFu << (32 - len));
}

uint32_t copyOut(const std::vector<ForwardRow>& all, ForwardRow* rows, size_t* count) {
    if (!count) return kRouteBadArguments;
    if (!rows || *count < all.size()) {
        *count = all.size();
        return kRouteBufferTooSmall;
    }
    std::copy(all.begin(), all.end(), rows);
    *count = all.size();
    return kRouteOk;
}

// The next hops of an RTA_MULTIPATH attribute: gateway and interface each.
std::vector<ForwardRow> nexthopRows(const void* data, size_t len) {
    std::vector<ForwardRow> rows;
    const auto* base = static_cast<const uint8_t*>(data);
    size_t off = 0;
    while (off + sizeof(rtnexthop) <= len) {
        const auto* nh = reinterpret_cast<const rtnexthop*>(base + off);
        if (nh->rtnh_len < sizeof(rtnexthop) || off + nh->rtnh_len > len) break;
        ForwardRow hop;
        hop.ifIndex = static_cast<uint32_t>(nh->rtnh_ifindex);
        size_t a = off + RTNH_ALIGN(sizeof(rtnexthop));
        while (a + sizeof(rtattr) <= off + nh->rtnh_len) {
            const auto* at = reinterpret_cast<const rtattr*>(base + a);
            if (at->rta_len < sizeof(rtattr) || a + at->rta_len > off + nh->rtnh_len) break;
            if (at->rta_type == RTA_GATEWAY && at->rta_len >= RTA_LENGTH(4))
                std::memcpy(&hop.nextHop, RTA_DATA(at), 4);
            a += RTA_ALIGN(at->rta_len);
        }
        rows.push_back(hop);
        off += RTNH_ALIGN(nh->rtnh_len);
    }
    return rows;
}

std::mutex gTableMutex;
std::shared_ptr<IRouteTable> gTable;  // the kernel's, made at first use

}  // namespace

std::vector<ForwardRow> routeRows(const nlmsghdr* m, uint32_t* tableOut) {
    std::vector<ForwardRow> rows;
    if ((m->nlmsg_type != RTM_NEWROUTE && m->nlmsg_type != RTM_DELROUTE) ||
        m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return rows;
    auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
    if (r->rtm_family != AF_INET || r->rtm_type != RTN_UNICAST || r->rtm_dst_len > 32) return rows;
    uint32_t table = r->rtm_table;
    ForwardRow row;
    row.mask = maskFromPrefix(r->rtm_dst_len);
    row.type = kRouteTypeDirect;
    row.proto = r->rtm_protocol;
    row.metric2 = row.metric3 = row.metric4 = row.metric5 = 0xFFFFFFFFu;
    std::vector<ForwardRow> hops;
    forEachAttr(m, sizeof(rtmsg), [&](uint16_t type, const void* data, size_t len) {
        uint32_t v = 0;
        if (len >= 4) std::memcpy(&v, data, 4);
        switch (type) {
            case RTA_TABLE:
                table = v;
                break;
            case RTA_DST:
                row.dest = v;
                break;
            case RTA_GATEWAY:
                row.nextHop = v;
                row.type = kRouteTypeIndirect;
                break;
            case RTA_OIF:
                row.ifIndex = v;
                break;
            case RTA_PRIORITY:
                row.metric1 = v;
                break;
            case RTA_MULTIPATH:
                hops = nexthopRows(data, len);
                break;
            default:
                break;
        }
    });
    if (tableOut) *tableOut = table;
    if (hops.empty()) {
        rows.push_back(row);
        return rows;
    }
    // A multipath route is one row per next hop, in the kernel's order.
    for (ForwardRow& h : hops) {
        ForwardRow one = row;
        one.nextHop = h.nextHop;
        one.type = h.nextHop ? kRouteTypeIndirect : kRouteTypeDirect;
        one.ifIndex = h.ifIndex;
        rows.push_back(one);
    }
    return rows;
}

bool sameStaticRoute(const ForwardRow& want, const ForwardRow& have) {
    return have.dest == (want.dest & want.mask) && have.mask == want.mask && have.nextHop == want.nextHop &&
           (want.ifIndex == 0 || have.ifIndex == want.ifIndex) && have.metric1 == want.metric1 &&
           (want.proto == kHelperRouteProto ? have.proto == kHelperRouteProto
                                            : have.proto == RTPROT_STATIC || have.proto == kHelperRouteProto);
}

RoutePresence IRouteTable::holdsRoute(const ForwardRow& row) {
    size_t count = 0;
    uint32_t status = getForwardTable(nullptr, &count, false);
    for (int attempt = 0; attempt < 8 && status == kRouteBufferTooSmall; ++attempt) {
        // Room to spare: a table that grows between the two calls still fits.
        std::vector<ForwardRow> rows(count + count / 4 + 16);
        size_t have = rows.size();
        status = getForwardTable(rows.data(), &have, false);
        if (status == kRouteOk) {
            rows.resize(have);
            const bool found = std::any_of(rows.begin(), rows.end(),
                                           [&](const ForwardRow& r) { return sameStaticRoute(row, r); });
            return found ? RoutePresence::Present : RoutePresence::Absent;
        }
        count = have;
    }
    return status == kRouteOk && count == 0 ? RoutePresence::Absent : RoutePresence::Unknown;
}

int LinuxRouteTable::dump(std::vector<ForwardRow>& out) {
    out.clear();
    auto sock = Socket::open();
    if (!sock) return -errno;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    Request req(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    int rc = sock->transact(req, [&](const nlmsghdr* m) {
        uint32_t table = 0;
        std::vector<ForwardRow> rows = routeRows(m, &table);
        if (table != RT_TABLE_MAIN) return;
        out.insert(out.end(), rows.begin(), rows.end());
    });
    // Among rows of equal destination, mask and metric the kernel's order
    // stands (the hops of a multipath route stay first hop first).
    std::stable_sort(out.begin(), out.end(), [](const ForwardRow& a, const ForwardRow& b) {
        return std::tuple(ntohl(a.dest), ntohl(a.mask), a.metric1) <
               std::tuple(ntohl(b.dest), ntohl(b.mask), b.metric1);
    });
    return rc;
}

uint32_t LinuxRouteTable::getForwardTable(ForwardRow* rows, size_t* count, bool /*sorted*/) {
    // dump() always sorts; an unsorted table is never asked for.
    std::vector<ForwardRow> all;
    int rc = dump(all);
    if (rc != 0) return routeStatusFromErrno(rc);
    return copyOut(all, rows, count);
}

RoutePresence LinuxRouteTable::holdsRoute(const ForwardRow& row) {
    auto sock = Socket::open();
    if (!sock) return RoutePresence::Unknown;
    const uint32_t dest = row.dest & row.mask;
    const int prefix = prefixLength(row.mask);
    // The kernel's own match for an address the route covers (the middle of
    // its range: the network address of 0.0.0.0/1 would be taken as this
    // host). When that match is the route, it stands: one short reply
    // whatever the size of the table.
    const uint32_t probe = prefix >= 32 ? dest : dest | htonl(1u << (31 - prefix));
    Request lookup = fibMatchRequest(probe);
    bool matched = false;
    const int lrc = sock->transact(lookup, [&](const nlmsghdr* m) {
        uint32_t table = 0;
        for (const ForwardRow& r : routeRows(m, &table))
            if (table == RT_TABLE_MAIN && sameStaticRoute(row, r)) matched = true;
    });
    if (lrc == 0 && matched) return RoutePresence::Present;
    // Another route is the match (a more specific one, or one of a lower
    // metric), or none is: read the static routes of the main table through
    // the route's interface, filtered by the kernel where it checks dump
    // requests strictly.
    const int one = 1;
    const bool strict = ::setsockopt(sock->fd(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one) == 0;
    rtmsg filter{};
    filter.rtm_family = AF_INET;
    if (strict) {
        filter.rtm_table = RT_TABLE_MAIN;
        // Static rows and the helper's are both the program's: only the
        // helper's own is asked for by its protocol.
        if (row.proto == kHelperRouteProto) filter.rtm_protocol = kHelperRouteProto;
    }
    Request dump(RTM_GETROUTE, NLM_F_DUMP, &filter, sizeof filter);
    if (strict && row.ifIndex != 0) dump.addAttrU32(RTA_OIF, row.ifIndex);
    bool found = false, interrupted = false;
    const int drc = sock->transact(dump, [&](const nlmsghdr* m) {
        if (m->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        uint32_t table = 0;
        for (const ForwardRow& r : routeRows(m, &table))
            if (table == RT_TABLE_MAIN && sameStaticRoute(row, r)) found = true;
    });
    if (found) return RoutePresence::Present;
    // The kernel refuses to filter by a device that is gone: so are its routes.
    if (strict && row.ifIndex != 0 && drc == -ENODEV) return RoutePresence::Absent;
    // A dump the table changed under may have missed the route.
    if (drc != 0 || interrupted) return RoutePresence::Unknown;
    return RoutePresence::Absent;
}

namespace {
uint32_t changeRoute(const ForwardRow& row, bool add) {
    // The kernel answers an unknown interface with EINVAL or ENODEV depending
    // on the path taken; callers need the "not found" status either way.
    char name[IF_NAMESIZE];
    if (row.ifIndex != 0 && !if_indextoname(row.ifIndex, name)) return kRouteNotFound;
    // A deletion with a protocol removes exactly the route this table added.
    // The table is read only where the kernel cannot tell (metric 0): a
    // read per deletion made removing n routes cost n reads of n rows.
    const bool exact = !add && row.proto != 0;
    if (exact && row.metric1 == 0) {
        LinuxRouteTable table;
        const RoutePresence held = table.holdsRoute(row);
        if (held == RoutePresence::Absent) return kRouteNotFound;
        if (held == RoutePresence::Unknown) return kRouteGenericFailure;
    }
    auto sock = Socket::open();
    if (!sock) return routeStatusFromErrno(-errno);
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = static_cast<unsigned char>(prefixLength(row.mask));
    rt.rtm_table = RT_TABLE_MAIN;
    // The kernel deletes the first row of this protocol that matches: the
    // helper's rows carry their own, so an administrator's identical one
    // is never taken for them.
    rt.rtm_protocol = row.proto == kHelperRouteProto ? kHelperRouteProto : RTPROT_STATIC;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    if (add && row.type == kRouteTypeDirect) rt.rtm_flags |= RTNH_F_ONLINK;
    uint16_t flags = add ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
    Request req(add ? RTM_NEWROUTE : RTM_DELROUTE, flags, &rt, sizeof rt);
    uint32_t dst = row.dest & row.mask;
    req.addAttr(RTA_DST, &dst, 4);
    if (row.nextHop != 0) req.addAttr(RTA_GATEWAY, &row.nextHop, 4);
    if (row.ifIndex != 0) req.addAttrU32(RTA_OIF, row.ifIndex);
    if (add || exact) req.addAttrU32(RTA_PRIORITY, row.metric1);
    return routeStatusFromErrno(sock->transact(req));
}
}  // namespace

uint32_t LinuxRouteTable::createForwardEntry(const ForwardRow& row) {
    return changeRoute(row, true);
}

uint32_t LinuxRouteTable::deleteForwardEntry(const ForwardRow& row) {
    return changeRoute(row, false);
}

in6_addr ipv6Network(const in6_addr& address, uint8_t prefixLen) {
    in6_addr net{};
    for (int i = 0; i < 16; ++i) {
        int bits = std::clamp(static_cast<int>(prefixLen) - 8 * i, 0, 8);
        uint8_t mask = bits == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - bits));
        net.s6_addr[i] = address.s6_addr[i] & mask;
    }
    return net;
}

namespace {
int changeIpv6Route(bool add, int index, const in6_addr& network, uint8_t prefixLen,
                    const in6_addr* gateway) {
    if (index <= 0 || prefixLen > 128) return -EINVAL;
    auto sock = Socket::open();
    if (!sock) return -errno;
    rtmsg rt{};
    rt.rtm_family = AF_INET6;
    rt.rtm_dst_len = prefixLen;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    Request req(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? (NLM_F_CREATE | NLM_F_EXCL) : 0, &rt, sizeof rt);
    in6_addr dst = ipv6Network(network, prefixLen);
    req.addAttr(RTA_DST, &dst, 16);
    if (gateway) req.addAttr(RTA_GATEWAY, gateway, 16);
    req.addAttrU32(RTA_OIF, static_cast<uint32_t>(index));
    return sock->transact(req);
}
}  // namespace

int addIpv6OnLinkRoute(int index, const in6_addr& network, uint8_t prefixLen) {
    return changeIpv6Route(true, index, network, prefixLen, nullptr);
}

int deleteIpv6OnLinkRoute(int index, const in6_addr& network, uint8_t prefixLen) {
    return changeIpv6Route(false, index, network, prefixLen, nullptr);
}

int addIpv6Route(int index, const in6_addr& network, uint8_t prefixLen, const in6_addr& gateway) {
    return changeIpv6Route(true, index, network, prefixLen, &gateway);
}

int deleteIpv6Route(int index, const in6_addr& network, uint8_t prefixLen, const in6_addr& gateway) {
    return changeIpv6Route(false, index, network, prefixLen, &gateway);
}

std::shared_ptr<IRouteTable> routeTable() {
    if (auto set = backends::current()->routeTable) return set;
    std::lock_guard lock(gTableMutex);
    if (!gTable) gTable = std::make_shared<LinuxRouteTable>();
    return gTable;
}

void setRouteTable(std::shared_ptr<IRouteTable> table) {
    backends::change([&](backends::Backends& b) { b.routeTable = std::move(table); });
}

}  // namespace qor::platform::netlink
