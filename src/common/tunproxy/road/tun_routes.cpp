// The tunnel operation's route keeping: its own routes, the server pins and
// the watch that puts back what others took while they stand, and the check
// that the tunnel's routes still win (tun_operation.cpp keeps the rest).
#include "common/tunproxy/road/tun_operation.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "platform/leftovers/leftovers.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/netlink/watch.h"
#include "platform/tun/tun.h"

namespace tunproxy {
namespace {
constexpr uint32_t kHostMask = 0xFFFFFFFFu;
}  // namespace

int TunOperation::addTunnelRoute(const std::string& host, unsigned netmask, unsigned gateway,
                                 unsigned ifIndex) {
    forward_row added{};
    const int st = addBypassRow(host, netmask, gateway, ifIndex, &added);
    const bool wanted = st == static_cast<int>(qor::platform::netlink::kRouteAlreadyExists);
    if (st == 0 || wanted) {
        std::lock_guard lock(ownRoutesMutex_);
        ownRoutes_.push_back({host, netmask, added, st == 0});
    }
    if (!wanted) return st;
    TUN_MSG(1, "another route holds %s/%d; the tunnel's is added once it goes", host.c_str(),
            std::popcount(netmask));
    ownWanted_ = true;
    return 0;
}

size_t TunOperation::restoreTunnelRoutes(bool* unsure) {
    namespace nl = qor::platform::netlink;
    std::lock_guard lock(ownRoutesMutex_);
    if (ownRoutes_.empty() || routesLost_) return 0;
    uint32_t remote = 0, index = ADAPTER_INDEX_UNKNOWN;
    std::string name;
    {
        std::lock_guard record(recordMutex_);
        if (!tuntap_ || !tuntap_->device) return 0;
        remote = tuntap_->remote_netmask;
        index = tuntap_->adapter_index;
        name = tuntap_->device->interfaceName();
    }
    // Only the device itself is set up again: a link of that index but
    // another name is not the tunnel's (and a device that is gone ends the
    // tunnel through its reader).
    nl::LinkInfo link;
    if (index == ADAPTER_INDEX_UNKNOWN || nl::linkByIndex(static_cast<int>(index), link) != 0 ||
        link.name != name)
        return 0;
    if (!(link.flags & IFF_UP)) {
        const int rc = nl::setLinkUp(static_cast<int>(index), true);
        if (rc != 0) {
            TUN_MSG(1, "%s was set down and cannot be set up again (%s)", name.c_str(), std::strerror(-rc));
            routesLost_ = true;
            endTunnel("the tunnel's device is down", TunnelEndReason::adapterRemoved);
            return 0;
        }
        TUN_MSG(1, "%s was set down from outside; set up again", name.c_str());
    }
    // Each route looked up on its own: the table around them may be large
    // and changing.
    const auto table = nl::routeTable();
    size_t restored = 0;
    bool wanted = false;
    for (OwnRoute& own : ownRoutes_) {
        if (own.standing) {
            const auto held = table->holdsRoute(own.row);
            if (held == nl::RoutePresence::Unknown) *unsure = true;
            if (held != nl::RoutePresence::Absent) continue;
        }
        forward_row added{};
        const int st = addBypassRow(own.host, own.netmask, remote, index, &added);
        if (st == static_cast<int>(nl::kRouteAlreadyExists)) {
            // Another's route of the same place stands: ours stays wanted.
            own.standing = false;
            wanted = true;
            continue;
        }
        if (st != 0) {
            TUN_MSG(1, "the tunnel's route to %s not put back (status %d)", own.host.c_str(), st);
            routesLost_ = true;
            endTunnel("the tunnel's routes cannot be put back", TunnelEndReason::routesTaken);
            return restored;
        }
        own.row = added;
        own.standing = true;
        ++restored;
    }
    ownWanted_ = wanted;
    if (restored > 0) TUN_MSG(1, "%zu of the tunnel's routes put back", restored);
    return restored;
}

namespace {
// Gateway and interface of the stored physical gateway record.
void gateway_pair(const std::shared_ptr<route_gateway_info>& g, unsigned& gateway, unsigned& ifIndex) {
    gateway = g ? g->gateway_addr : 0;
    ifIndex = g ? g->adapter_index : 0;
}
}  // namespace

namespace {
// The stored gateway for a bypass route; without a known adapter the index
// is "unknown", so no route goes to interface 0 of the table.
void bypass_gateway(const std::shared_ptr<route_gateway_info>& g, unsigned& gateway, unsigned& ifIndex) {
    gateway_pair(g, gateway, ifIndex);
    if (!g || !(g->flags & RGI_IFACE_DEFINED)) ifIndex = ADAPTER_INDEX_UNKNOWN;
}
}  // namespace

int TunOperation::addBypassRouteViaDefaultGateway(const std::string& host) {
    unsigned gw = 0, index = 0;
    bypass_gateway(gateway(), gw, index);
    forward_row added{};
    const int st = addBypassRow(host, kHostMask, gw, index, &added);
    if (st == 0) {
        {
            std::lock_guard lock(pinsMutex_);
            pins_[host] = added;
        }
        // The kernel keeps a pin after a kill; the next start removes it.
        qor::platform::leftovers::recordRoute(added);
        putLeakGuard(false);
    }
    return st;
}

size_t TunOperation::restorePins() {
    bool unsure = false;
    return restorePins(&unsure);
}

size_t TunOperation::restorePins(bool* unsure) {
    *unsure = false;
    // Held throughout: a pin is put back, or deleted, never both at once.
    std::lock_guard lock(pinsMutex_);
    pinsMissing_ = false;
    if (pins_.empty()) return 0;
    // Each pin looked up on its own: the table around it may be large and
    // changing.
    const auto table = qor::platform::netlink::routeTable();
    std::vector<std::string> missing;
    for (const auto& [host, pin] : pins_) {
        const auto held = table->holdsRoute(pin);
        if (held == qor::platform::netlink::RoutePresence::Unknown) *unsure = true;
        if (held == qor::platform::netlink::RoutePresence::Absent) missing.push_back(host);
    }
    if (missing.empty()) return 0;
    pinsMissing_ = true;
    // The way out as it is now: the link may have come back on another
    // network, with another gateway.
    auto g = std::make_shared<route_gateway_info>();
    default_gateway_info(g.get());
    if (!(g->flags & RGI_ADDR_DEFINED) || !(g->flags & RGI_IFACE_DEFINED)) return 0;
    {
        std::lock_guard gl(gatewayMutex_);
        gateway_ = g;
    }
    size_t restored = 0;
    pinsMissing_ = false;
    for (const std::string& host : missing) {
        forward_row added{};
        const int st = addBypassRow(host, kHostMask, g->gateway_addr, g->adapter_index, &added);
        const auto it = pins_.find(host);
        if (st == 0) {
            qor::platform::leftovers::forgetRoute(it->second);
            it->second = added;
            qor::platform::leftovers::recordRoute(added);
            ++restored;
            continue;
        }
        TUN_MSG(1, "server pin %s not put back (status %d)", host.c_str(), st);
        if (st == static_cast<int>(qor::platform::netlink::kRouteAlreadyExists)) {
            // A route of someone else's stands there now: not ours to remove.
            qor::platform::leftovers::forgetRoute(it->second);
            pins_.erase(it);
            continue;
        }
        pinsMissing_ = true;
    }
    if (restored > 0) TUN_MSG(1, "%zu server pin(s) put back through the default gateway", restored);
    return restored;
}

bool TunOperation::routesChanged(unsigned changes) {
    namespace nl = qor::platform::netlink;
    // What can take a pin away, or a check that could not be made, calls
    // for a look; what only adds (a route, a device coming up) matters
    // while a pin is still missing, as a way out may be back.
    constexpr unsigned kTakesAway =
        nl::kWatchRouteGone | nl::kWatchDeviceDown | nl::kWatchMissed | nl::kWatchRetry;
    // What can make another route win over the tunnel's, or give the way
    // back to a route of ours that is wanted or held.
    constexpr unsigned kMayWin = nl::kWatchRouteAdded | nl::kWatchRuleChanged;
    const bool mayGiveBack = (changes & nl::kWatchOtherRouteGone) && (held_ || ownWanted_);
    bool look = (changes & kTakesAway) != 0 || ((changes & nl::kWatchOtherRouteGone) && ownWanted_);
    if (!look) {
        std::lock_guard lock(pinsMutex_);
        look = pinsMissing_;
    }
    const bool check = look || (changes & kMayWin) != 0 || mayGiveBack;
    // A device coming up or gaining an address may be a network the leak
    // guard must let the machine reach.
    if (!check && !(changes & nl::kWatchDeviceUp)) return false;
    bool unsure = false;
    if (look) restoreTunnelRoutes(&unsure);
    const size_t pins = look ? restorePins(&unsure) : 0;
    putLeakGuard(false);
    if (check) checkRoutesWin();
    if (pins > 0) {
        std::function<void()> restored;
        {
            std::lock_guard l(pinsRestoredMutex_);
            restored = pinsRestored_;
        }
        if (restored) restored();
    }
    return unsure;
}

namespace {
// Ranges the tunnel never carries: the machine's own, private and
// link-local networks, multicast and the unspecified network.
bool outsideTunnelsReach(uint32_t netOrder) {
    const uint32_t a = ntohl(netOrder);
    const auto in = [a](uint32_t net, int prefix) {
        return (a & (prefix == 0 ? 0 : ~0u << (32 - prefix))) == net;
    };
    return in(0x00000000u, 8) || in(0x7F000000u, 8) || in(0x0A000000u, 8) || in(0xAC100000u, 12) ||
           in(0xC0A80000u, 16) || in(0xA9FE0000u, 16) || in(0xE0000000u, 3);
}
}  // namespace

bool TunOperation::checkRoutesWin() {
    namespace nl = qor::platform::netlink;
    uint32_t index = ADAPTER_INDEX_UNKNOWN;
    {
        std::lock_guard record(recordMutex_);
        if (!tuntap_ || !tuntap_->device) return false;
        index = tuntap_->adapter_index;
    }
    constexpr size_t kFixedProbes = 3;
    std::vector<uint32_t> probes = {inet_addr(kLowerHalfProbe), inet_addr(kUpperHalfProbe),
                                    inet_addr(dnsServer().c_str())};
    std::lock_guard lock(heldMutex_);
    // What went elsewhere at the last look is looked at until it no longer
    // does; what was added since, once.
    probes.insert(probes.end(), divertedDests_.begin(), divertedDests_.end());
    {
        std::lock_guard added(addedMutex_);
        for (uint32_t a : addedDests_)
            if (std::find(probes.begin(), probes.end(), a) == probes.end()) probes.push_back(a);
        addedDests_.clear();
    }
    // The servers are meant to go around the tunnel, and so are the private
    // networks the leak guard lets the machine reach (outsideTunnelsReach).
    std::vector<uint32_t> servers;
    {
        std::lock_guard lock(pinsMutex_);
        for (const auto& [host, pin] : pins_)
            servers.push_back(pin.dest);
    }
    // A half's probe that is a pinned server (which goes around the tunnel
    // by design) gives way to a neighbour that is not.
    for (size_t i = 0; i < 2; ++i)
        for (int step = 0; step < 64 && std::find(servers.begin(), servers.end(), probes[i]) != servers.end();
             ++step)
            probes[i] = htonl(ntohl(probes[i]) + 1);
    // The networks the machine's own links are on (a link that comes back
    // adds its route again): they were the machine's before the tunnel and
    // are no route of another program's; what of them is not private the
    // leak guard drops.
    std::vector<qor::platform::netlink::Ipv4Address> onLink;
    if (qor::platform::netlink::dumpIpv4Addresses(onLink) != 0) onLink.clear();
    const auto exempt = [&](uint32_t a) {
        if (outsideTunnelsReach(a)) return true;
        if (std::find(servers.begin(), servers.end(), a) != servers.end()) return true;
        return std::any_of(onLink.begin(), onLink.end(), [&](const qor::platform::netlink::Ipv4Address& x) {
            const uint32_t mask = nl::prefixToMask(x.prefixLen);
            return static_cast<uint32_t>(x.index) != index && x.prefixLen > 0 &&
                   (a & mask) == (x.local & mask);
        });
    };
    // Without the tunnel's device up nothing goes through it: that is the
    // tunnel's end or the device being set up again, not a route that wins.
    nl::LinkInfo link;
    if (nl::linkByIndex(static_cast<int>(index), link) != 0 || !(link.flags & IFF_UP)) return held_;
    std::string elsewhere;
    divertedDests_.clear();
    for (size_t i = 0; i < probes.size(); ++i) {
        // The fixed probes are always looked at; the added routes' only
        // when they are the tunnel's to carry.
        if (i >= kFixedProbes && exempt(probes[i])) continue;
        const nl::RouteLookup where = nl::lookupRoute(probes[i]);
        if (where.error == 0 && where.type == RTN_UNICAST && where.ifIndex == index) continue;
        if (i >= kFixedProbes) divertedDests_.push_back(probes[i]);
        if (!elsewhere.empty()) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &probes[i], text, sizeof text);
        elsewhere = text;
        if (where.error != 0)
            elsewhere += std::string(" (") + std::strerror(-where.error) + ")";
        else
            elsewhere +=
                " (interface " + std::to_string(where.ifIndex) + ", type " + std::to_string(where.type) + ")";
    }
    const bool held = !elsewhere.empty();
    if (held == held_) return held;
    held_ = held;
    if (held)
        TUN_MSG(1, "another route or rule sends %s outside the tunnel; traffic is held", elsewhere.c_str());
    else
        TUN_MSG(1, "the tunnel's routes win again; traffic passes");
    if (heldCallback_) heldCallback_(held);
    return held;
}

bool TunOperation::routesHeld() const {
    return held_.load();
}

void TunOperation::setRoutesHeldCallback(std::function<void(bool held)> callback) {
    std::lock_guard lock(heldMutex_);
    heldCallback_ = std::move(callback);
}

void TunOperation::watchRoutes(bool on) {
    namespace nl = qor::platform::netlink;
    // Declared first, so a watch taken out here ends (its thread joined)
    // after watchMutex_ is let go.
    std::unique_ptr<nl::RouteWatch> old;
    std::lock_guard lock(watchMutex_);
    if (!on) {
        old = std::move(routeWatch_);
        return;
    }
    if (routeWatch_) return;
    // Only the deletion of a pin's destination, or a change of a pin's
    // device, can take a pin away.
    nl::WatchInterest interest;
    interest.added = [this](const nl::ForwardRow& row, uint32_t) {
        uint32_t index = ADAPTER_INDEX_UNKNOWN;
        {
            std::lock_guard l(recordMutex_);
            if (tuntap_) index = tuntap_->adapter_index;
        }
        // The tunnel's own routes, and default routes (the two halves are
        // looked at anyway), tell nothing.
        if (row.ifIndex == index || row.mask == 0) return;
        // An address the route covers: its network address would be taken
        // as the network's own.
        const uint32_t prefix = static_cast<uint32_t>(std::popcount(row.mask));
        const uint32_t probe = prefix >= 31 ? row.dest : (row.dest & row.mask) | htonl(1u);
        std::lock_guard l(addedMutex_);
        constexpr size_t kMostAdded = 16;
        if (addedDests_.size() < kMostAdded &&
            std::find(addedDests_.begin(), addedDests_.end(), probe) == addedDests_.end())
            addedDests_.push_back(probe);
    };
    interest.route = [this](const nl::ForwardRow& gone) {
        {
            std::lock_guard l(ownRoutesMutex_);
            if (std::any_of(ownRoutes_.begin(), ownRoutes_.end(), [&](const OwnRoute& own) {
                    return own.row.dest == gone.dest && own.row.mask == gone.mask;
                }))
                return true;
        }
        std::lock_guard l(pinsMutex_);
        return std::any_of(pins_.begin(), pins_.end(), [&](const auto& pin) {
            return pin.second.dest == gone.dest && pin.second.mask == gone.mask;
        });
    };
    interest.device = [this](uint32_t index) {
        {
            std::lock_guard l(ownRoutesMutex_);
            if (std::any_of(ownRoutes_.begin(), ownRoutes_.end(),
                            [&](const OwnRoute& own) { return own.row.ifIndex == index; }))
                return true;
        }
        std::lock_guard l(pinsMutex_);
        return std::any_of(pins_.begin(), pins_.end(),
                           [&](const auto& pin) { return pin.second.ifIndex == index; });
    };
    routeWatch_ = nl::RouteWatch::start([this](unsigned changes) { return routesChanged(changes); },
                                        std::move(interest));
    if (!routeWatch_)
        TUN_MSG(LOG_WARNING, "route changes cannot be watched (%s): dropped server pins stay away",
                std::strerror(errno));
}

int TunOperation::deleteBypassRouteViaDefaultGateway(const std::string& host) {
    forward_row pin{};
    {
        std::lock_guard lock(pinsMutex_);
        const auto it = pins_.find(host);
        // Not added here (refused as already there, or never asked for): the
        // route in the table is someone else's.
        if (it == pins_.end()) return 0;
        pin = it->second;
        pins_.erase(it);
    }
    route_entry r;
    r.flags = ROUTE_DEFINED | ROUTE_ADDED | ROUTE_METRIC_DEFINED;
    r.network = ntohl(pin.dest);
    r.netmask = ntohl(pin.mask);
    r.gateway = ntohl(pin.nextHop);
    r.metric = static_cast<int>(pin.metric1);
    const bool removed = route_delete_iphelper(&r, pin.ifIndex);
    qor::platform::leftovers::forgetRoute(pin);
    putLeakGuard(false);
    return removed ? 1 : 0;
}

void TunOperation::getDefaultGateway(unsigned& gw, unsigned& ifIndex) {
    gateway_pair(gateway(), gw, ifIndex);
}

}  // namespace tunproxy
