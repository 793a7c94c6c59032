#include <arpa/inet.h>
#include <net/if.h>

#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/netroute/netroute.h"

namespace qor::platform::netroute {

namespace nl = qor::platform::netlink;

// Both readers take the kernel's answer over rtnetlink, the same reading the
// engine's gateway search makes, so the session's local address and the
// engine's physical gateway never disagree (multipath routes included).

bool readMainIpv4Routes(std::vector<RouteRow>& out) {
    out.clear();
    std::vector<nl::ForwardRow> rows;
    if (nl::LinuxRouteTable::dump(rows) != 0) return false;
    for (const nl::ForwardRow& f : rows) {
        RouteRow r;
        r.destination = ntohl(f.dest);
        r.netmask = ntohl(f.mask);
        r.gateway = ntohl(f.nextHop);
        r.metric = f.metric1;
        r.ifIndex = static_cast<int>(f.ifIndex);
        out.push_back(r);
    }
    return true;
}

bool readIpv4Interfaces(std::vector<InterfaceInfo>& out) {
    out.clear();
    std::vector<nl::LinkInfo> links;
    std::vector<nl::Ipv4Address> addrs;
    if (nl::dumpLinks(links) != 0 || nl::dumpIpv4Addresses(addrs) != 0) return false;
    for (const nl::LinkInfo& l : links) {
        if (!(l.flags & IFF_UP)) continue;
        InterfaceInfo info{l.name, l.index, {}};
        // Addresses carry their interface index: an alias label ("eth0:1")
        // is the device's own address.
        for (const nl::Ipv4Address& a : addrs)
            if (a.index == l.index)
                info.addresses.push_back({ntohl(a.local), ntohl(nl::prefixToMask(a.prefixLen))});
        if (!info.addresses.empty()) out.push_back(std::move(info));
    }
    return true;
}

}  // namespace qor::platform::netroute
