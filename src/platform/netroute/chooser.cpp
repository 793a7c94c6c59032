/*
 * Picks the local IPv4 address that leads to the default gateway, working only on the lists passed
 * in. The best default route gives a gateway, the interface whose subnet holds it is looked up,
 * and that interface's first address is returned as text. Numbers stay in host byte order until
 * the last step.
 */
#include <arpa/inet.h>

#include "platform/netroute/netroute.h"
#include "platform/textform/textform.h"

namespace qor::platform::netroute {

namespace {

std::string dotted(uint32_t hostOrder) {
    return textform::dottedQuad(htonl(hostOrder));
}

}  // namespace

std::optional<size_t> bestDefaultRoute(const std::vector<RouteRow>& routes) {
    std::optional<size_t> best;
    uint32_t lowest = 0xFFFFFFFFu;
    for (size_t i = 0; i < routes.size(); ++i) {
        const RouteRow& r = routes[i];
        // The strict comparison keeps the earlier row on a tie: metrics 20, 10, 10 choose position
        // 1.
        if (r.destination == 0 && r.netmask == 0 && r.metric < lowest) {
            lowest = r.metric;
            best = i;
        }
    }
    return best;
}

std::optional<CoveringInterface> interfaceCovering(const std::vector<InterfaceInfo>& interfaces,
                                                   uint32_t address) {
    std::optional<CoveringInterface> best;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        bool covers = false;
        uint32_t highest = 0;
        for (const InterfaceAddress& a : interfaces[i].addresses) {
            if (a.address == 0 || a.netmask == 0) continue;
            if ((a.address & a.netmask) != (address & a.netmask)) continue;
            covers = true;
            if (a.netmask > highest) highest = a.netmask;
        }
        if (!covers) continue;
        // An interface counts once however many of its addresses cover the target, since only its
        // highest mask reaches this comparison.
        if (!best || highest > best->netmask)
            best = CoveringInterface{i, highest, 1};
        else if (highest == best->netmask)
            ++best->count;
    }
    return best;
}

std::optional<DefaultRouteLocal> chooseDefaultRouteLocal(const std::vector<RouteRow>& routes,
                                                         const std::vector<InterfaceInfo>& interfaces) {
    std::optional<size_t> best = bestDefaultRoute(routes);
    if (!best) return std::nullopt;
    const RouteRow& route = routes[*best];
    if (route.gateway == 0) return std::nullopt;
    const InterfaceInfo* chosen = nullptr;
    if (auto cover = interfaceCovering(interfaces, route.gateway)) {
        chosen = &interfaces[cover->position];
    } else {
        // A gateway outside every subnet (point-to-point links, on-link
        // gateways) is still reached through the route's own interface.
        for (const InterfaceInfo& i : interfaces) {
            // Index 0 means the route names no interface, so it must not match an entry whose
            // index was left at 0.
            if (route.ifIndex > 0 && i.index == route.ifIndex && !i.addresses.empty()) {
                chosen = &i;
                break;
            }
        }
    }
    if (!chosen || chosen->addresses.empty()) return std::nullopt;
    return DefaultRouteLocal{dotted(chosen->addresses.front().address), chosen->name};
}

}  // namespace qor::platform::netroute
