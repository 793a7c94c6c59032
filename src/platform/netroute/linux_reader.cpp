#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "platform/netlink/netlink.h"
#include "platform/netroute/netroute.h"

namespace qor::platform::netroute {

namespace nl = qor::platform::netlink;

namespace {

uint32_t maskFromPrefix(unsigned prefix) {
    return prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
}

uint32_t readU32(const void* p, size_t len) {
    uint32_t v = 0;
    if (len >= sizeof v) std::memcpy(&v, p, sizeof v);
    return v;
}

// Gateway and interface of the first hop of a multipath route.
void firstNexthop(const void* data, size_t len, RouteRow& row) {
    if (len < sizeof(rtnexthop)) return;
    const auto* nh = static_cast<const rtnexthop*>(data);
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > len) return;
    row.ifIndex = nh->rtnh_ifindex;
    const auto* base = reinterpret_cast<const uint8_t*>(nh);
    size_t off = RTNH_ALIGN(sizeof(rtnexthop));
    while (off + sizeof(rtattr) <= nh->rtnh_len) {
        const auto* a = reinterpret_cast<const rtattr*>(base + off);
        if (a->rta_len < sizeof(rtattr) || off + a->rta_len > nh->rtnh_len) break;
        if (a->rta_type == RTA_GATEWAY)
            row.gateway = ntohl(readU32(RTA_DATA(a), a->rta_len - RTA_LENGTH(0)));
        off += RTA_ALIGN(a->rta_len);
    }
}

}  // namespace

bool readMainIpv4Routes(std::vector<RouteRow>& out) {
    out.clear();
    auto sock = nl::Socket::open();
    if (!sock) return false;
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    nl::Request req(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof rtm);
    std::vector<RouteRow> rows;
    int rc = sock->transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
        if (r->rtm_family != AF_INET || r->rtm_type != RTN_UNICAST) return;
        uint32_t table = r->rtm_table;
        RouteRow row;
        row.netmask = maskFromPrefix(r->rtm_dst_len);
        nl::forEachAttr(m, sizeof(rtmsg), [&](uint16_t type, const void* data, size_t len) {
            switch (type) {
                case RTA_TABLE: table = readU32(data, len); break;
                case RTA_DST: row.destination = ntohl(readU32(data, len)); break;
                case RTA_GATEWAY: row.gateway = ntohl(readU32(data, len)); break;
                case RTA_OIF: row.ifIndex = static_cast<int>(readU32(data, len)); break;
                case RTA_PRIORITY: row.metric = readU32(data, len); break;
                case RTA_MULTIPATH:
                    firstNexthop(data, len, row);
                    break;
                default: break;
            }
        });
        if (table != RT_TABLE_MAIN) return;
        rows.push_back(row);
    });
    if (rc != 0) return false;
    out = std::move(rows);
    return true;
}

bool readIpv4Interfaces(std::vector<InterfaceInfo>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::vector<InterfaceInfo> result;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        // IPv4 entries carry the address label; an alias "eth0:1" is eth0's.
        std::string name = i->ifa_name;
        if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        InterfaceAddress a;
        a.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
            a.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        InterfaceInfo* entry = nullptr;
        for (InterfaceInfo& e : result)
            if (e.name == name) entry = &e;
        if (!entry) {
            result.push_back(InterfaceInfo{name, static_cast<int>(if_nametoindex(name.c_str())), {}});
            entry = &result.back();
        }
        entry->addresses.push_back(a);
    }
    freeifaddrs(list);
    out = std::move(result);
    return true;
}

}  // namespace qor::platform::netroute
