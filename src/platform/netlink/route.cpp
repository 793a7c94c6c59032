#include "platform/netlink/route.h"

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
std::shared_ptr<IRouteTable> gTable;

}  // namespace

int LinuxRouteTable::dump(std::vector<ForwardRow>& out) {
    out.clear();
    auto sock = Socket::open();
    if (!sock) return -errno;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    Request req(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    int rc = sock->transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
        if (r->rtm_family != AF_INET || r->rtm_type != RTN_UNICAST) return;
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
        if (table != RT_TABLE_MAIN) return;
        if (hops.empty()) {
            out.push_back(row);
            return;
        }
        // A multipath route is one row per next hop, in the kernel's order.
        for (ForwardRow& h : hops) {
            ForwardRow one = row;
            one.nextHop = h.nextHop;
            one.type = h.nextHop ? kRouteTypeIndirect : kRouteTypeDirect;
            one.ifIndex = h.ifIndex;
            out.push_back(one);
        }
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

namespace {
// Whether the table holds the very route a deletion with a protocol and a
// metric of 0 names: the kernel reads that metric as "any metric". (Any
// other metric, and the protocol, the kernel matches itself.)
bool holdsExactly(const ForwardRow& row, uint32_t* status) {
    std::vector<ForwardRow> all;
    const int rc = LinuxRouteTable::dump(all);
    if (rc != 0) {
        *status = routeStatusFromErrno(rc);
        return false;
    }
    for (const ForwardRow& r : all)
        if (r.dest == (row.dest & row.mask) && r.mask == row.mask && r.nextHop == row.nextHop &&
            (row.ifIndex == 0 || r.ifIndex == row.ifIndex) && r.metric1 == row.metric1 &&
            r.proto == RTPROT_STATIC)
            return true;
    *status = kRouteNotFound;
    return false;
}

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
        uint32_t status = kRouteOk;
        if (!holdsExactly(row, &status)) return status;
    }
    auto sock = Socket::open();
    if (!sock) return routeStatusFromErrno(-errno);
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = static_cast<unsigned char>(prefixLength(row.mask));
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_STATIC;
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
    std::lock_guard lock(gTableMutex);
    if (!gTable) gTable = std::make_shared<LinuxRouteTable>();
    return gTable;
}

void setRouteTable(std::shared_ptr<IRouteTable> table) {
    std::lock_guard lock(gTableMutex);
    gTable = std::move(table);
}

}  // namespace qor::platform::netlink
