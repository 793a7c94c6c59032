/*
 * Turns configured route texts into resolved routes, installs them on Windows and takes them out
 * again. Option lists hold the raw texts; route_list_init and route_ipv6_list_init resolve them
 * into entries, using the VPN endpoint and default metric where an option gives none.
 * routes_add_all then redirects the default route if asked and adds the entries, and
 * routes_delete_all undoes this and clears the lists. Flags on the entries and lists record what
 * was done, and deletion relies on them. IPv4 addresses and masks are kept in host byte order, and
 * lists live in a gc arena with a fixed capacity.
 */
#include "common/tunproxy/options/route_options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/base/win32.h"

namespace tunproxy {

namespace {

constexpr const char* kRouteExe = "\\system32\\route.exe";
constexpr const char* kNetsh = "\\system32\\netsh.exe";
constexpr unsigned kRouteMsg = LOG_WARNING;
// Doubles as the mask of a single-host route and as an address value that marks "no usable
// address" in the redirect and bypass code.
constexpr uint32_t kHostMask = 0xFFFFFFFFu;

// Resolver flag sets of the route texts.
constexpr unsigned kResolveGateway = RESOLVE_LOOKUP | RESOLVE_HOST_ORDER | RESOLVE_WARN_ON_SIGNAL;  // 37
// Used with resolve_host, whose sockaddr results are in network order, so callers apply ntohl
// themselves.
constexpr unsigned kResolveNetwork = RESOLVE_LOOKUP | RESOLVE_WARN_ON_SIGNAL;                       // 33
// Has no lookup flag, unlike the other two sets: a netmask has to be numeric.
constexpr unsigned kResolveNetmask = RESOLVE_HOST_ORDER | RESOLVE_WARN_ON_SIGNAL;                   // 36

const char* dotted(uint32_t a, gc_arena* gc) {
    return ipv4_to_text(a, 0, gc);
}

// One block: the header and capacity entries, zeroed.
template <typename List, typename Entry>
List* list_block(int capacity, gc_arena* gc) {
    // A negative capacity becomes an empty list, which rejects every append.
    if (capacity < 0) capacity = 0;
    const size_t bytes = array_size_checked(static_cast<size_t>(capacity), sizeof(Entry), sizeof(List));
    void* p = gc_arena_malloc(bytes, true, gc);
    List* l = new (p) List;
    l->capacity = capacity;
    // The entries sit directly behind the header in the same arena block, so a list cannot grow
    // and its entries are not released separately.
    l->routes = reinterpret_cast<Entry*>(static_cast<char*>(p) + sizeof(List));
    for (int i = 0; i < capacity; ++i)
        new (&l->routes[i]) Entry;
    return l;
}

bool resolve_gateway_text(const char* text, uint32_t* out) {
    bool ok = false;
    *out = resolve_ipv4(kResolveGateway, text, 0, &ok);
    return ok;
}

// The command runs with the net command semaphore held, and the semaphore is released before it is
// closed. The command's status is dropped here; route_add repeats the sequence inline because it
// needs the result.
void run_route_exe(const argv* a, env_set* es, const char* failure) {
    net_command_semaphore_create();
    net_command_semaphore_lock();
    execve_and_report(a, es, 0, failure);
    net_command_semaphore_release();
    net_command_semaphore_close();
}

// Adds a route that belongs to no list. The entry is a local, so the ROUTE_ADDED result is lost
// with it and callers must remember the change themselves, as redirect_default_route_to_vpn does
// in iflags. No metric flag is set, so the command carries no METRIC part.
void add_route3(uint32_t network, uint32_t netmask, uint32_t gateway, const tuntap_t* tt, unsigned flags,
                const route_gateway_info* rgi, env_set* es) {
    route_entry r;
    r.flags = ROUTE_DEFINED;
    r.network = network;
    r.netmask = netmask;
    r.gateway = gateway;
    route_add(&r, tt, flags, rgi, es);
}

void del_route3(uint32_t network, uint32_t netmask, uint32_t gateway, const tuntap_t* tt, unsigned flags,
                const route_gateway_info* rgi, env_set* es) {
    route_entry r;
    // route_delete ignores entries without ROUTE_ADDED. Setting it by hand allows removal of
    // routes that no list tracks, including the system's own default route.
    r.flags = ROUTE_DEFINED | ROUTE_ADDED;
    r.network = network;
    r.netmask = netmask;
    r.gateway = gateway;
    route_delete(&r, tt, flags, rgi, es);
}

// Adds or removes host routes that keep the bypass addresses on the given gateway, outside the
// tunnel. ROUTE_REF_GW lets route_add name the gateway's interface when that gateway is on-link.
void bypass_routes(const route_bypass* rb, uint32_t gateway, const tuntap_t* tt, unsigned flags,
                   const route_gateway_info* rgi, env_set* es, bool add) {
    for (int i = 0; i < rb->n_bypass; ++i) {
        if (!rb->bypass[i]) continue;
        if (add)
            add_route3(rb->bypass[i], kHostMask, gateway, tt, flags | ROUTE_REF_GW, rgi, es);
        else
            del_route3(rb->bypass[i], kHostMask, gateway, tt, flags | ROUTE_REF_GW, rgi, es);
    }
}

// Covers a local subnet with two routes into the tunnel, each one bit more specific than the
// subnet's own route, so they win the longest-prefix match. Both are added or neither: a host mask
// cannot be halved, and two free slots are required.
bool route_block_local_item_add(route_list* rl, uint32_t target, uint32_t netmask) {
    if (netmask == kHostMask || rl->n + 2 > rl->capacity) return false;
    // For netmask 0xFFFFFF00 this gives 0xFFFFFF80, and half_size becomes 128, so the two routes
    // start at offsets 0 and 128 of the 256-address subnet.
    const uint32_t half_mask = (netmask >> 1) | 0x80000000u;
    const uint32_t subnet = target & netmask;
    const uint32_t half_size = ~half_mask + 1;
    for (int i = 0; i < 2; ++i) {
        route_entry& r = rl->routes[rl->n++];
        r = route_entry{};
        r.flags = ROUTE_DEFINED;
        r.network = subnet + (i ? half_size : 0);
        r.netmask = half_mask;
        r.gateway = rl->spec.remote_endpoint;
    }
    return true;
}

const char* text_or_default_not_set(const char* s) {
    return s ? s : "default (not set)";
}

}  // namespace

route_option_list* route_option_list_new(int capacity, gc_arena* gc) {
    return list_block<route_option_list, route_option>(capacity, gc);
}

route_ipv6_option_list* route_ipv6_option_list_new(int capacity, gc_arena* gc) {
    return list_block<route_ipv6_option_list, route_ipv6_option>(capacity, gc);
}

route_option_list* route_option_list_clone(const route_option_list* src, gc_arena* gc) {
    route_option_list* l = route_option_list_new(src->capacity, gc);
    route_option_list_copy(l, src);
    return l;
}

route_ipv6_option_list* route_ipv6_option_list_clone(const route_ipv6_option_list* src, gc_arena* gc) {
    route_ipv6_option_list* l = route_ipv6_option_list_new(src->capacity, gc);
    route_ipv6_option_list_copy(l, src);
    return l;
}

namespace {
// The IPv4 and IPv6 option lists share their shape: one copy serves both.
template <typename List>
void copy_option_list(List* dest, const List* src) {
    if (src->n > dest->capacity)
        TUN_MSG(
            LOG_FATAL,
            "Tunnel ROUTE: (copy) number of route options in src (%d) is greater than route list capacity in "
            "dest (%d)",
            src->n, dest->capacity);
    // The capacity of dest stays its own. Entries are copied as pointers to their texts, so those
    // strings must outlive both lists.
    dest->flags = src->flags;
    dest->n = src->n;
    for (int i = 0; i < src->n; ++i)
        dest->routes[i] = src->routes[i];
}
}  // namespace

void route_option_list_copy(route_option_list* dest, const route_option_list* src) {
    copy_option_list(dest, src);
}

void route_ipv6_option_list_copy(route_ipv6_option_list* dest, const route_ipv6_option_list* src) {
    copy_option_list(dest, src);
}

// Stores the pointers as given; the texts are not duplicated and must live as long as the list.
// Null or "default" means the value is not set, as route_parm_defined decides later.
void route_option_list_append(route_option_list* l, const char* network, const char* netmask,
                              const char* gateway, const char* metric) {
    if (l->n >= l->capacity) {
        TUN_MSG(
            LOG_FATAL,
            "Tunnel ROUTE: cannot add more than %d routes -- please increase the max-routes option in the "
            "client configuration file",
            l->capacity);
        return;
    }
    l->routes[l->n++] = route_option{network, netmask, gateway, metric};
}

void route_ipv6_option_list_append(route_ipv6_option_list* l, const char* prefix, const char* gateway,
                                   const char* metric) {
    if (l->n >= l->capacity) {
        TUN_MSG(LOG_FATAL,
                "Tunnel ROUTE: cannot add more than %d IPv6 routes -- please increase the max-routes option "
                "in the "
                "client configuration file",
                l->capacity);
        return;
    }
    l->routes[l->n++] = route_ipv6_option{prefix, gateway, metric};
}

route_list* route_list_new(int capacity, gc_arena* gc) {
    return list_block<route_list, route_entry>(capacity, gc);
}

route_ipv6_list* route_ipv6_list_new(int capacity, gc_arena* gc) {
    return list_block<route_ipv6_list, route_ipv6_entry>(capacity, gc);
}

// Resets contents but keeps the storage. The capacity and entry pointer are saved first because
// assigning an empty header would lose them, and every slot is reset, not just the first n.
void route_list_clear(route_list* rl) {
    const int capacity = rl->capacity;
    route_entry* routes = rl->routes;
    *rl = route_list{};
    rl->capacity = capacity;
    rl->routes = routes;
    for (int i = 0; i < capacity; ++i)
        routes[i] = route_entry{};
}

void route_ipv6_list_clear(route_ipv6_list* rl6) {
    const int capacity = rl6->capacity;
    route_ipv6_entry* routes = rl6->routes;
    *rl6 = route_ipv6_list{};
    rl6->capacity = capacity;
    rl6->routes = routes;
    for (int i = 0; i < capacity; ++i)
        routes[i] = route_ipv6_entry{};
}

bool route_gateway_is_keyword(const char* text) {
    return text && (!std::strcmp(text, "vpn_gateway") || !std::strcmp(text, "net_gateway") ||
                    !std::strcmp(text, "remote_host"));
}

// The return value says whether text is a keyword, and defined says whether its address is known.
// Callers need both: a known keyword without a value has to fail the route instead of being looked
// up as a host name. rl may be null, which leaves a keyword undefined.
bool route_gateway_keyword_value(const char* text, const route_list* rl, uint32_t* out, bool* defined) {
    *defined = false;
    *out = 0;
    if (!text) return false;
    if (!std::strcmp(text, "vpn_gateway")) {
        if (rl && (rl->spec.flags & RTSA_REMOTE_ENDPOINT)) {
            *out = rl->spec.remote_endpoint;
            *defined = true;
        } else {
            TUN_MSG(1, "Tunnel ROUTE: vpn_gateway undefined");
        }
        return true;
    }
    if (!std::strcmp(text, "net_gateway")) {
        if (rl && (rl->rgi.flags & RGI_ADDR_DEFINED)) {
            *out = rl->rgi.gateway_addr;
            *defined = true;
        } else {
            TUN_MSG(1, "Tunnel ROUTE: net_gateway undefined -- unable to get default gateway from system");
        }
        return true;
    }
    if (!std::strcmp(text, "remote_host")) {
        if (rl && (rl->spec.flags & RTSA_REMOTE_HOST)) {
            *out = rl->spec.remote_host;
            *defined = true;
        } else {
            TUN_MSG(1, "Tunnel ROUTE: remote_host undefined");
        }
        return true;
    }
    return false;
}

// The word "default" counts as not given, so a route can skip a middle field, such as the gateway,
// and still set a later one.
bool route_parm_defined(const char* text) {
    return text && std::strcmp(text, "default") != 0;
}

// A negative i leaves out the number: -1 with "vpn_gateway" gives route_vpn_gateway, while 1 with
// "network" gives route_network_1.
void route_env_add_address(env_set* es, const char* name, uint32_t addr, int i) {
    if (!es) return;
    gc_scope gc;
    char key[128];
    if (i >= 0)
        std::snprintf(key, sizeof key, "route_%s_%d", name, i);
    else
        std::snprintf(key, sizeof key, "route_%s", name);
    env_set_add(es, key, dotted(addr, gc.get()));
}

// Sets the address together with the flag that marks it valid. Entries without a gateway of their
// own take this address when they are resolved, so it has to be set before route_entry_from_option
// runs.
void route_list_set_vpn_gateway(route_list* rl, uint32_t addr, env_set* es) {
    TUN_ASSERT_AT("route", 506, rl);
    rl->spec.remote_endpoint = addr;
    rl->spec.flags |= RTSA_REMOTE_ENDPOINT;
    route_env_add_address(es, "vpn_gateway", addr, -1);
}

// Resolves one option into r. Each failure breaks out of the single-pass loop to the shared exit,
// which frees the lookup result, logs the route and resets r so that no half-filled entry stays
// behind. Only the first address of the network name is used here; route_list_init expands the
// rest.
bool route_entry_from_option(route_entry* r, const route_option* ro, const route_list* rl) {
    gc_scope gc;
    *r = route_entry{};
    r->option = ro;
    bool ok = false;
    addrinfo* ai = nullptr;
    do {
        if (!route_parm_defined(ro->network)) break;
        uint32_t value = 0;
        bool defined = false;
        if (route_gateway_keyword_value(ro->network, rl, &value, &defined)) {
            // An undefined keyword ends the attempt here, before the text could reach the name
            // lookup.
            if (!defined) break;
            r->network = value;
        } else {
            if (resolve_host(kResolveNetwork, ro->network, 0, nullptr, AF_INET, &ai) != 0 || !ai) break;
            r->network = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
        }
        if (route_parm_defined(ro->netmask)) {
            bool nm_ok = false;
            r->netmask = resolve_ipv4(kResolveNetmask, ro->netmask, 0, &nm_ok);
            if (!nm_ok) break;
        } else {
            // Without a netmask the route covers a single host.
            r->netmask = kHostMask;
        }
        // The gateway comes from the option itself, else from the VPN endpoint; with neither, the
        // route fails.
        if (route_parm_defined(ro->gateway)) {
            if (route_gateway_keyword_value(ro->gateway, rl, &value, &defined)) {
                if (!defined) break;
                r->gateway = value;
            } else if (!resolve_gateway_text(ro->gateway, &r->gateway)) {
                break;
            }
        } else if (rl && (rl->spec.flags & RTSA_REMOTE_ENDPOINT)) {
            r->gateway = rl->spec.remote_endpoint;
        } else {
            TUN_MSG(kRouteMsg,
                    "Tunnel ROUTE: Tunnel needs a gateway parameter for a --route option and no default was "
                    "specified by either --route-gateway or --ifconfig options");
            break;
        }
        if (route_parm_defined(ro->metric)) {
            // atoi yields 0 for text that is not a number, which passes the check below as metric
            // 0.
            r->metric = std::atoi(ro->metric);
            if (r->metric < 0) {
                TUN_MSG(kRouteMsg, "Tunnel ROUTE: route metric for network %s (%s) must be >= 0", ro->network,
                        ro->metric);
                break;
            }
            r->flags |= ROUTE_METRIC_DEFINED;
        } else if (rl && (rl->spec.flags & RTSA_DEFAULT_METRIC)) {
            r->metric = rl->spec.default_metric;
            r->flags |= ROUTE_METRIC_DEFINED;
        }
        r->flags |= ROUTE_DEFINED;
        ok = true;
    } while (false);
    if (ai) freeaddrinfo(ai);
    if (!ok) {
        TUN_MSG(kRouteMsg, "Tunnel ROUTE: failed to parse/resolve route for host/network: %s",
                text_or_null_mark(ro->network));
        *r = route_entry{};
        // The link to the source option survives the reset.
        r->option = ro;
    }
    return ok;
}

// Rebuilds rl from the options and the current system state. The return value is false if the
// endpoint or some route failed to resolve, but the remaining routes are still loaded. Routes
// dropped for lack of space only cause a warning and do not change the result.
bool route_list_init(route_list* rl, const route_option_list* opt, const char* remote_endpoint,
                     int default_metric, uint32_t remote_host, env_set* es) {
    gc_scope gc;
    bool ret = true;
    route_list_clear(rl);
    rl->flags = opt->flags;
    // Zero means the server address is unknown. Likewise a default metric of zero means none is
    // set, unlike in route_ipv6_list_init, where zero is a valid default.
    if (remote_host) {
        rl->spec.remote_host = remote_host;
        rl->spec.flags |= RTSA_REMOTE_HOST;
    }
    if (default_metric) {
        rl->spec.default_metric = default_metric;
        rl->spec.flags |= RTSA_DEFAULT_METRIC;
    }
    // Records the default gateway as it is before any redirect. The redirect and its undo work
    // from this saved copy.
    default_gateway_info(&rl->rgi);
    if (rl->rgi.flags & RGI_ADDR_DEFINED) {
        route_env_add_address(es, "net_gateway", rl->rgi.gateway_addr, -1);
        route_gateway_info_print(3, &rl->rgi);
    } else {
        TUN_MSG(3, "ROUTE: default_gateway=UNDEF");
    }
    if (rl->spec.flags & RTSA_REMOTE_HOST)
        rl->spec.remote_host_local = test_local_addr(remote_host, &rl->rgi);
    if (route_parm_defined(remote_endpoint)) {
        uint32_t a = 0;
        if (resolve_gateway_text(remote_endpoint, &a)) {
            route_list_set_vpn_gateway(rl, a, es);
        } else {
            TUN_MSG(kRouteMsg, "Tunnel ROUTE: failed to parse/resolve default gateway: %s", remote_endpoint);
            ret = false;
        }
    }
    // This has to follow the gateway and endpoint steps, because route_block_local_add tests their
    // flags and remote_host_local. The routes it adds take slots ahead of the configured ones,
    // leaving less room for those.
    if (rl->flags & RG_ENABLE) {
        route_block_local_add(rl);
        bypass_addresses_get(&rl->spec.bypass, rl->flags);
        print_bypass_addresses(&rl->spec.bypass);
    }
    bool warned = false;
    for (int i = 0; i < opt->n; ++i) {
        const route_option* ro = &opt->routes[i];
        route_entry first;
        if (!route_entry_from_option(&first, ro, rl)) {
            ret = false;
            continue;
        }
        // The network may resolve to several addresses: one entry each.
        addrinfo* ai = nullptr;
        // Keywords are not host names, so they skip the lookup. If this second lookup fails, the
        // entry already resolved is used alone.
        const bool many = !route_gateway_is_keyword(ro->network) &&
                          resolve_host(kResolveNetwork, ro->network, 0, nullptr, AF_INET, &ai) == 0 && ai;
        if (!many) {
            if (rl->n < rl->capacity) {
                rl->routes[rl->n++] = first;
            } else if (!warned) {
                TUN_MSG(kRouteMsg,
                        "Tunnel ROUTE: routes dropped because number of expanded routes is greater than "
                        "route list "
                        "capacity (%d)",
                        rl->capacity);
                warned = true;
            }
            continue;
        }
        for (const addrinfo* p = ai; p; p = p->ai_next) {
            // A shared flag limits the capacity warning to one per call. Leaving the loop with
            // break still reaches freeaddrinfo.
            if (rl->n >= rl->capacity) {
                if (!warned) {
                    TUN_MSG(kRouteMsg,
                            "Tunnel ROUTE: routes dropped because number of expanded routes is greater than "
                            "route "
                            "list capacity (%d)",
                            rl->capacity);
                    warned = true;
                }
                break;
            }
            // Copies differ only in their network: a name with three addresses gives three entries
            // with the same netmask, gateway and metric.
            route_entry r = first;
            r.network = ntohl(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
            rl->routes[rl->n++] = r;
        }
        freeaddrinfo(ai);
    }
    return ret;
}

// Parses "address/bits". Without a slash the length is 64. Either output may be null, and both are
// written only after the whole text has passed, so a failed call leaves them untouched.
bool ipv6_prefix_parse(const char* text, in6_addr* network, int* netbits, unsigned msglevel) {
    if (!text) return false;
    gc_scope gc;
    // Works on a copy because the slash is overwritten to cut off the address part.
    char* copy = gc_strdup(text, gc.get());
    int bits = 64;
    if (char* slash = std::strchr(copy, '/')) {
        *slash = '\0';
        char* end = nullptr;
        errno = 0;
        const long b = std::strtol(slash + 1, &end, 10);
        // Rejects trailing characters, an empty number, overflow and values outside 0 to 128, so
        // "/48" passes while "/", "/48x" and "/129" fail.
        if (*end || end == slash + 1 || errno || b < 0 || b > 128) {
            TUN_MSG(msglevel, "IPv6 prefix '%s': invalid '/bits' spec", text);
            return false;
        }
        bits = static_cast<int>(b);
    }
    uint8_t bytes[16];
    if (!ipv6_text_to_bytes(copy, bytes)) {
        TUN_MSG(msglevel, "IPv6 prefix '%s': invalid IPv6 address", copy);
        return false;
    }
    if (network) std::memcpy(network->s6_addr, bytes, 16);
    if (netbits) *netbits = bits;
    return true;
}

bool ipv6_prefix_text_valid(const char* text) {
    return ipv6_prefix_parse(text, nullptr, nullptr, LOG_WARNING);
}

// Clears the host bits before formatting, so the command names the network itself.
const char* ipv6_network_text(const in6_addr* a, int netbits, gc_arena* gc) {
    in6_addr n = *a;
    for (int i = 0; i < 16; ++i) {
        const int keep = netbits - i * 8;
        if (keep >= 8) continue;
        // With netbits 52, bytes 0 to 5 are kept, byte 6 has keep 4 and retains its upper four
        // bits, and bytes 7 to 15 become zero.
        n.s6_addr[i] = keep <= 0 ? 0 : static_cast<uint8_t>(n.s6_addr[i] & (0xFF << (8 - keep)));
    }
    return ipv6_to_text(&n, gc);
}

// IPv6 counterpart of route_list_init. The endpoint is parsed with inet_pton, so it must be a
// numeric address, and each option gives at most one entry.
bool route_ipv6_list_init(route_ipv6_list* rl6, const route_ipv6_option_list* opt,
                          const char* remote_endpoint, int default_metric, env_set*) {
    bool ret = true;
    route_ipv6_list_clear(rl6);
    rl6->flags = opt->flags;
    // Zero is a valid default metric here; a negative value means none.
    if (default_metric >= 0) {
        rl6->default_metric = default_metric;
        rl6->default_metric_defined = true;
    }
    TUN_MSG(3, "ROUTE6: default_gateway=UNDEF");
    if (route_parm_defined(remote_endpoint)) {
        if (inet_pton(AF_INET6, remote_endpoint, &rl6->remote_endpoint) == 1) {
            rl6->remote_endpoint_defined = true;
        } else {
            TUN_MSG(kRouteMsg, "Tunnel ROUTE: failed to parse/resolve default gateway: %s", remote_endpoint);
            ret = false;
        }
    }
    if (opt->n < 0 || opt->n > rl6->capacity)
        TUN_MSG(LOG_FATAL,
                "Tunnel ROUTE6: (init) number of route options (%d) is greater than route list capacity (%d)",
                opt->n, rl6->capacity);
    int j = 0;
    for (int i = 0; i < opt->n && j < rl6->capacity; ++i) {
        const route_ipv6_option* ro = &opt->routes[i];
        // j moves on only after a success, so a failed option's slot is reset and reused by the
        // next one. The finished list has no gaps, and n counts just the usable routes.
        route_ipv6_entry& r = rl6->routes[j];
        r = route_ipv6_entry{};
        bool ok = false;
        do {
            if (!ipv6_prefix_parse(ro->prefix, &r.network, &r.netbits, kRouteMsg)) break;
            if (route_parm_defined(ro->gateway)) {
                if (inet_pton(AF_INET6, ro->gateway, &r.gateway) != 1)
                    TUN_MSG(kRouteMsg, "TunnelROUTE6: cannot parse gateway spec '%s'", ro->gateway);
            } else if (rl6->remote_endpoint_defined) {
                r.gateway = rl6->remote_endpoint;
            } else {
                TUN_MSG(kRouteMsg,
                        "Tunnel ROUTE6: Tunnel needs a gateway parameter for a --route-ipv6 option and no "
                        "default "
                        "was specified by either --route-ipv6-gateway or --ifconfig-ipv6 options");
                break;
            }
            if (route_parm_defined(ro->metric)) {
                r.metric = std::atoi(ro->metric);
                if (r.metric < 0) {
                    TUN_MSG(kRouteMsg, "Tunnel ROUTE: route metric for network %s (%s) must be >= 0",
                            ro->prefix, ro->metric);
                    break;
                }
                r.metric_defined = true;
            } else if (rl6->default_metric_defined) {
                r.metric = rl6->default_metric;
                r.metric_defined = true;
            }
            r.defined = true;
            ok = true;
        } while (false);
        if (ok) {
            ++j;
        } else {
            TUN_MSG(kRouteMsg, "Tunnel ROUTE: failed to parse/resolve route for host/network: %s",
                    text_or_null_mark(ro->prefix));
            r = route_ipv6_entry{};
            ret = false;
        }
    }
    rl6->n = j;
    return ret;
}

// Installs one route by the method in flags and records the outcome in ROUTE_ADDED, which
// route_delete later checks. The route.exe command line is built for each method, since it is also
// logged and serves as the adaptive fallback. An entry without ROUTE_DEFINED is ignored.
void route_add(route_entry* r, const tuntap_t* tt, unsigned flags, const route_gateway_info* rgi,
               env_set* es) {
    if (!(r->flags & ROUTE_DEFINED)) return;
    gc_scope gc;
    argv a;
    argv_format(&a, "%s%sc ADD %s MASK %s %s", win_sys_path_get(), kRouteExe, dotted(r->network, gc.get()),
                dotted(r->netmask, gc.get()), dotted(r->gateway, gc.get()));
    if (r->flags & ROUTE_METRIC_DEFINED) argv_format_cat(&a, "METRIC %d", r->metric);
    uint32_t if_index = ADAPTER_INDEX_UNKNOWN;
    // The interface is named only when the route is a host route inside the gateway's own
    // networks, or when the caller refers to the gateway and that gateway is on-link. Otherwise
    // if_index stays unknown.
    if (rgi && (route_is_local(r, rgi) == 1 || ((flags & ROUTE_REF_GW) && (rgi->flags & RGI_ON_LINK)))) {
        if_index = rgi->adapter_index;
        argv_format_cat(&a, "IF %u", if_index);
    }
    argv_log(3, &a);
    bool status = false;
    switch (flags & ROUTE_METHOD_MASK) {
        case ROUTE_METHOD_IPAPI:
            status = route_add_iphelper_bool(r, tt, if_index);
            TUN_MSG(3, "Route addition via IPAPI %s", status ? "succeeded" : "failed");
            break;
        case ROUTE_METHOD_EXE:
            net_command_semaphore_create();
            net_command_semaphore_lock();
            status = execve_and_report(&a, es, 0, "ERROR: Windows route add command failed");
            net_command_semaphore_release();
            net_command_semaphore_close();
            break;
        // Tries the IP helper call first and starts route.exe only if that fails; status then
        // holds the result of the second attempt.
        case ROUTE_METHOD_ADAPTIVE:
            status = route_add_iphelper_bool(r, tt, if_index);
            TUN_MSG(3, "Route addition via IPAPI %s [adaptive]", status ? "succeeded" : "failed");
            if (!status) {
                TUN_MSG(3, "Route addition fallback to route.exe");
                net_command_semaphore_create();
                net_command_semaphore_lock();
                status = execve_and_report(&a, es, 0, "ERROR: Windows route add command failed [adaptive]");
                net_command_semaphore_release();
                net_command_semaphore_close();
            }
            break;
        default:
            assertion_failed_break("route", 1394, "0");
    }
    if (status)
        r->flags |= ROUTE_ADDED;
    else
        r->flags &= ~ROUTE_ADDED;
    argv_free(&a);
}

// Acts only on entries marked both defined and added, so a route whose add failed is left alone.
// The metric is not part of the command.
void route_delete(route_entry* r, const tuntap_t* tt, unsigned flags, const route_gateway_info*,
                  env_set* es) {
    if ((r->flags & (ROUTE_DEFINED | ROUTE_ADDED)) != (ROUTE_DEFINED | ROUTE_ADDED)) return;
    gc_scope gc;
    argv a;
    argv_format(&a, "%s%sc DELETE %s MASK %s %s", win_sys_path_get(), kRouteExe, dotted(r->network, gc.get()),
                dotted(r->netmask, gc.get()), dotted(r->gateway, gc.get()));
    argv_log(3, &a);
    switch (flags & ROUTE_METHOD_MASK) {
        case ROUTE_METHOD_IPAPI: {
            const bool ok = route_delete_iphelper_lookup(r, tt);
            TUN_MSG(3, "Route deletion via IPAPI %s", ok ? "succeeded" : "failed");
            break;
        }
        case ROUTE_METHOD_EXE:
            run_route_exe(&a, es, "ERROR: Windows route delete command failed");
            break;
        case ROUTE_METHOD_ADAPTIVE: {
            const bool ok = route_delete_iphelper_lookup(r, tt);
            TUN_MSG(3, "Route deletion via IPAPI %s [adaptive]", ok ? "succeeded" : "failed");
            if (!ok) {
                TUN_MSG(3, "Route deletion fallback to route.exe");
                run_route_exe(&a, es, "ERROR: Windows route delete command failed [adaptive]");
            }
            break;
        }
        default:
            assertion_failed_break("route", 1822, "0");
    }
    // Cleared whatever the outcome, so a failed deletion is not tried again by a later call.
    r->flags &= ~ROUTE_ADDED;
    argv_free(&a);
}

namespace {
// Runs netsh to add or delete one IPv6 route. If there is no device or it has no IPv6, it only
// logs and leaves the entry as it was.
void route_ipv6_command(bool add, route_ipv6_entry* r6, const tuntap_t* tt, env_set* es) {
    gc_scope gc;
    const char* network = ipv6_network_text(&r6->network, r6->netbits, gc.get());
    const char* ifname = tt && tt->actual_name ? tt->actual_name : "NULL";
    if (!tt || !tt->ipv6) {
        TUN_MSG(1,
                add ? "add_route_ipv6(): not adding %s/%d, no IPv6 on if %s"
                    : "delete_route_ipv6(): not deleting %s/%d, no IPv6 on if %s",
                network, r6->netbits, ifname);
        return;
    }
    const char* gateway = ipv6_to_text(&r6->gateway, gc.get());
    if (add)
        TUN_MSG(1, "add_route_ipv6(%s/%d -> %s metric %d) dev %s", network, r6->netbits, gateway,
                r6->metric_defined ? r6->metric : -1, ifname);
    else
        TUN_MSG(1, "delete_route_ipv6(%s/%d)", network, r6->netbits);
    char device[64];
    // Depending on the Windows version class, the device is named by its adapter index or by its
    // name.
    if (windows_version_class() != 0)
        std::snprintf(device, sizeof device, "interface=%u", tt->adapter_index);
    else
        std::snprintf(device, sizeof device, "%s", ifname);
    argv a;
    argv_format(
        &a, add ? "%s%sc interface ipv6 add route %s/%d %s" : "%s%sc interface ipv6 delete route %s/%d %s",
        win_sys_path_get(), kNetsh, network, r6->netbits, device);
    // For a tun device the command always uses this fixed link-local next hop; the configured
    // gateway then appears only in the log. Other device types use the configured gateway.
    argv_format_cat(&a, "%s", tt->type == dev_kind::tun ? "fe80::8" : gateway);
    // The active store holds the route only until the next restart, so it does not become
    // persistent.
    argv_format_cat(&a, "store=active");
    argv_log(3, &a);
    net_command_semaphore_create();
    net_command_semaphore_lock();
    const bool ok = execve_and_report(&a, es, 0,
                                      add ? "ERROR: Windows route add ipv6 command failed"
                                          : "ERROR: Windows route delete ipv6 command failed");
    net_command_semaphore_release();
    net_command_semaphore_close();
    // A failed add marks the entry undefined, so routes_delete_all later skips it.
    if (add) r6->defined = ok;
    argv_free(&a);
}
}  // namespace

void add_route_ipv6(route_ipv6_entry* r6, const tuntap_t* tt, unsigned, env_set* es) {
    if (!r6->defined) return;
    route_ipv6_command(true, r6, tt, es);
}

void delete_route_ipv6(const route_ipv6_entry* r6, const tuntap_t* tt, unsigned, env_set* es) {
    if (!r6->defined) return;
    // The command helper takes a writable entry, so a copy keeps the caller's entry const.
    route_ipv6_entry copy = *r6;
    route_ipv6_command(false, &copy, tt, es);
}

// Sends default traffic into the tunnel while keeping the server and bypass addresses on the
// original gateway. Those host routes are added before the default changes; otherwise the tunnel's
// own packets would be routed into the tunnel. Missing gateway, endpoint or server data ends the
// call before any route is touched.
void redirect_default_route_to_vpn(route_list* rl, const tuntap_t* tt, unsigned flags, env_set* es) {
    if (!(rl->flags & RG_ENABLE)) return;
    constexpr const char* kErr = "NOTE: unable to redirect default gateway --";
    const bool local = (rl->flags & RG_LOCAL) != 0;
    // The endpoint is needed only when the default route itself moves; without RG_REROUTE_GW just
    // the host and bypass routes are added.
    if (!(rl->spec.flags & RTSA_REMOTE_ENDPOINT) && (rl->flags & RG_REROUTE_GW)) {
        TUN_MSG(kRouteMsg, "%s VPN gateway parameter (--route-gateway or --ifconfig) is missing", kErr);
        return;
    }
    if (!(rl->rgi.flags & RGI_ADDR_DEFINED)) {
        TUN_MSG(kRouteMsg, "%s Cannot read current default gateway from system", kErr);
        return;
    }
    if (!(rl->spec.flags & RTSA_REMOTE_HOST)) {
        TUN_MSG(kRouteMsg, "%s Cannot obtain current remote host address", kErr);
        return;
    }
    if (rl->flags & RG_AUTO_LOCAL) {
        TUN_MSG(3, rl->spec.remote_host_local == TLA_NONLOCAL ? "ROUTE remote_host is NOT LOCAL"
                                                              : "ROUTE remote_host is LOCAL");
    }
    // With RG_AUTO_LOCAL the detected position of the server decides, and RG_LOCAL matters only if
    // detection is not implemented. Without it, RG_LOCAL alone suppresses the host route. A server
    // on the local network is reached directly and needs no such route.
    const bool add_host = (rl->flags & RG_AUTO_LOCAL)
                              ? (rl->spec.remote_host_local == TLA_NONLOCAL ||
                                 (rl->spec.remote_host_local == TLA_NOT_IMPLEMENTED && !local))
                              : !local;
    if (add_host) {
        // An all-ones server address stands for a server not reached over the tunneled protocol.
        // RL_DID_LOCAL then stays clear, so the undo does not try to remove a host route.
        if (rl->spec.remote_host != kHostMask) {
            add_route3(rl->spec.remote_host, kHostMask, rl->rgi.gateway_addr, tt, flags | ROUTE_REF_GW,
                       &rl->rgi, es);
            rl->iflags |= RL_DID_LOCAL;
        } else {
            TUN_MSG(3, "ROUTE remote_host protocol differs from tunneled");
        }
    }
    bypass_routes(&rl->spec.bypass, rl->rgi.gateway_addr, tt, flags, &rl->rgi, es, true);
    if (rl->flags & RG_REROUTE_GW) {
        // Two routes with mask 0x80000000 together cover the whole IPv4 space and are more
        // specific than a default route with mask 0. They win without touching the original
        // default, which takes over again once they are gone.
        if (rl->flags & RG_DEF1) {
            add_route3(0x00000000, 0x80000000, rl->spec.remote_endpoint, tt, flags, &rl->rgi, es);
            add_route3(0x80000000, 0x80000000, rl->spec.remote_endpoint, tt, flags, &rl->rgi, es);
        } else {
            // Without RG_DEF1 the system's default route really is replaced, so the undo has to
            // put it back from the saved gateway address.
            del_route3(0, 0, rl->rgi.gateway_addr, tt, flags | ROUTE_REF_GW, &rl->rgi, es);
            add_route3(0, 0, rl->spec.remote_endpoint, tt, flags, &rl->rgi, es);
        }
    }
    // Records that the steps were run, not that each one succeeded. The undo depends on this flag.
    rl->iflags |= RL_DID_REDIRECT_DEFAULT_GATEWAY;
}

// Mirrors redirect_default_route_to_vpn. It reads the saved gateway, endpoint, server and bypass
// addresses from rl, so it must run before the list is cleared, and the flags must not change in
// between.
void undo_redirect_default_route_to_vpn(route_list* rl, const tuntap_t* tt, unsigned flags, env_set* es) {
    if (!(rl->iflags & RL_DID_REDIRECT_DEFAULT_GATEWAY)) return;
    if (rl->iflags & RL_DID_LOCAL) {
        del_route3(rl->spec.remote_host, kHostMask, rl->rgi.gateway_addr, tt, flags | ROUTE_REF_GW, &rl->rgi,
                   es);
        rl->iflags &= ~RL_DID_LOCAL;
    }
    bypass_routes(&rl->spec.bypass, rl->rgi.gateway_addr, tt, flags, &rl->rgi, es, false);
    if (rl->flags & RG_REROUTE_GW) {
        if (rl->flags & RG_DEF1) {
            del_route3(0x00000000, 0x80000000, rl->spec.remote_endpoint, tt, flags, &rl->rgi, es);
            del_route3(0x80000000, 0x80000000, rl->spec.remote_endpoint, tt, flags, &rl->rgi, es);
        } else {
            del_route3(0, 0, rl->spec.remote_endpoint, tt, flags, &rl->rgi, es);
            // Restores the original default through the gateway saved at initialisation; the entry
            // carries no metric.
            add_route3(0, 0, rl->rgi.gateway_addr, tt, flags | ROUTE_REF_GW, &rl->rgi, es);
        }
    }
    rl->iflags &= ~RL_DID_REDIRECT_DEFAULT_GATEWAY;
}

// Either list may be null. The redirect comes first, so the server's host route is in place before
// the configured routes. The added flags on each list make a repeated call skip routes already
// handled, until routes_delete_all clears them.
void routes_add_all(route_list* rl, route_ipv6_list* rl6, const tuntap_t* tt, unsigned flags, env_set* es) {
    if (rl) {
        redirect_default_route_to_vpn(rl, tt, flags, es);
        if (!(rl->iflags & RL_ROUTES_ADDED)) {
            for (int i = 0; i < rl->n; ++i) {
                route_entry* r = &rl->routes[i];
                // An earlier run may have left the same route behind.
                if (r->flags & ROUTE_DEFINED) {
                    // Set only to get past the check in route_delete, which clears it again;
                    // route_add then records the real outcome.
                    r->flags |= ROUTE_ADDED;
                    route_delete(r, tt, flags, &rl->rgi, es);
                }
                route_add(r, tt, flags | ROUTE_DELETE_FIRST, &rl->rgi, es);
            }
            rl->iflags |= RL_ROUTES_ADDED;
        }
    }
    if (rl6 && !rl6->routes_added) {
        for (int i = 0; i < rl6->n; ++i) {
            route_ipv6_entry* r = &rl6->routes[i];
            if (!r->defined) continue;
            // Removes a stale copy first. The deletion works on a copy of the entry, so r stays
            // defined for the add that follows.
            delete_route_ipv6(r, tt, flags, es);
            add_route_ipv6(r, tt, flags, es);
        }
        rl6->routes_added = true;
    }
}

// Removes routes in reverse order of adding, then undoes the redirect, and only then clears the
// list, since both steps need its data. Afterwards the lists are empty and have to be initialised
// again before further use.
void routes_delete_all(route_list* rl, route_ipv6_list* rl6, const tuntap_t* tt, unsigned flags,
                       env_set* es) {
    if (rl) {
        if (rl->iflags & RL_ROUTES_ADDED)
            for (int i = rl->n - 1; i >= 0; --i)
                route_delete(&rl->routes[i], tt, flags, &rl->rgi, es);
        undo_redirect_default_route_to_vpn(rl, tt, flags, es);
        route_list_clear(rl);
    }
    if (rl6) {
        if (rl6->routes_added)
            for (int i = rl6->n - 1; i >= 0; --i)
                if (rl6->routes[i].defined) delete_route_ipv6(&rl6->routes[i], tt, flags, es);
        route_ipv6_list_clear(rl6);
    }
}

// Exports the routes as numbered environment variables. Numbers start at 1 and advance only for
// defined entries, so they have no gaps: if the first entry is undefined, the second becomes
// route_network_1.
void route_list_export_env(const route_list* rl, env_set* es) {
    if (!rl || !es) return;
    int i = 1;
    for (int k = 0; k < rl->n; ++k) {
        const route_entry& r = rl->routes[k];
        if (!(r.flags & ROUTE_DEFINED)) continue;
        route_env_add_address(es, "network", r.network, i);
        route_env_add_address(es, "netmask", r.netmask, i);
        route_env_add_address(es, "gateway", r.gateway, i);
        if (r.flags & ROUTE_METRIC_DEFINED) {
            char key[64], value[32];
            std::snprintf(key, sizeof key, "route_metric_%d", i);
            std::snprintf(value, sizeof value, "%d", r.metric);
            env_set_add(es, key, value);
        }
        ++i;
    }
}

void route_ipv6_list_export_env(const route_ipv6_list* rl6, env_set* es) {
    if (!rl6 || !es) return;
    gc_scope gc;
    int i = 1;
    for (int k = 0; k < rl6->n; ++k) {
        const route_ipv6_entry& r = rl6->routes[k];
        if (!r.defined) continue;
        char key[64], value[128];
        std::snprintf(key, sizeof key, "route_ipv6_network_%d", i);
        // Unlike IPv4, which exports network and netmask separately, the prefix length goes into
        // the same value as the network.
        std::snprintf(value, sizeof value, "%s/%d", ipv6_to_text(&r.network, gc.get()), r.netbits);
        env_set_add(es, key, value);
        std::snprintf(key, sizeof key, "route_ipv6_gateway_%d", i);
        env_set_add(es, key, ipv6_to_text(&r.gateway, gc.get()));
        ++i;
    }
}

void route_option_list_print(const route_option_list* l, unsigned flags) {
    // Nothing is printed below debug level 4, whatever flags says.
    if (!l || debug_level_get() < 4) return;
    if (l->flags & RG_ENABLE)
        TUN_MSG(flags, "  [redirect_default_gateway local=%d]", (l->flags & RG_LOCAL) ? 1 : 0);
    for (int i = 0; i < l->n; ++i) {
        const route_option& r = l->routes[i];
        TUN_MSG(flags, "  route %s/%s/%s/%s", text_or_default_not_set(r.network),
                text_or_default_not_set(r.netmask), text_or_default_not_set(r.gateway),
                text_or_default_not_set(r.metric));
    }
}

// The returned text lives in the caller's arena, so it is valid only as long as gc. The metric
// appears only when the entry has one.
const char* route_entry_text(const route_entry* r, gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    buffer_append_printf(&out, "ROUTE network %s netmask %s gateway %s", dotted(r->network, gc),
                         dotted(r->netmask, gc), dotted(r->gateway, gc));
    if (r->flags & ROUTE_METRIC_DEFINED) buffer_append_printf(&out, " metric %d", r->metric);
    return BSTR(&out);
}

void route_entry_print(const route_entry* r, unsigned flags) {
    if (!(r->flags & ROUTE_DEFINED)) return;
    gc_scope gc;
    TUN_MSG(flags, "%s", route_entry_text(r, gc.get()));
}

void route_list_print(const route_list* rl, unsigned flags) {
    // The null test inside the loop condition makes a null list print nothing.
    for (int i = 0; rl && i < rl->n; ++i)
        route_entry_print(&rl->routes[i], flags);
}

// Converts a netmask to a prefix length. It fails if the network has bits outside the mask or the
// mask has gaps, such as 0xFF00FF00. A host mask succeeds with netbits left at -1, so callers must
// read -1 together with the return value.
bool netmask_to_netbits(uint32_t network, uint32_t netmask, int* netbits) {
    *netbits = -1;
    if ((network & netmask) != network) return false;
    if (netmask == kHostMask) return true;
    for (int bits = 0; bits < 32; ++bits) {
        // For bits 24 this is ~((1 << 8) - 1), or 0xFFFFFF00. Zero is handled apart because
        // shifting a 32-bit value by 32 is undefined.
        const uint32_t m = bits ? ~((1u << (32 - bits)) - 1) : 0;
        if (m == netmask) {
            *netbits = bits;
            return true;
        }
    }
    return false;
}

// For 20 bits this gives 0xFFFFF000. Values outside 1 to 32 give 0, the same mask as a default
// route.
uint32_t netbits_to_netmask(int netbits) {
    if (netbits < 1 || netbits > 32) return 0;
    return netbits == 32 ? kHostMask : ~((1u << (32 - netbits)) - 1);
}

// Looks for a routing table entry that covers addr, in host order. The gateway argument is not
// used, and an unavailable table counts as non-local.
int test_local_addr(uint32_t addr, const route_gateway_info*) {
    gc_scope gc;
    const forward_table* rt = routing_table_get(gc.get());
    if (!rt) return TLA_NONLOCAL;
    for (size_t i = 0; i < rt->num_entries; ++i) {
        const forward_row& row = rt->table[i];
        const uint32_t mask = ntohl(row.mask);
        const uint32_t dest = ntohl(row.dest);
        // Only masks longer than one bit count. A default route or a pair of half-space routes
        // matches practically any address and would make everything look local.
        if (mask > 0x80000000u && (addr & mask) == dest) return TLA_LOCAL;
    }
    return TLA_NONLOCAL;
}

// Returns 1 for a host route through the default gateway whose target lies in the gateway's own
// subnet or in the subnet of another listed address. route_add then names the interface
// explicitly.
int route_is_local(const route_entry* r, const route_gateway_info* rgi) {
    constexpr uint32_t need = RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED;
    if (!rgi || (rgi->flags & need) != need) return 0;
    if (r->netmask != kHostMask || r->gateway != rgi->gateway_addr) return 0;
    if ((r->network & rgi->gateway_netmask) == (rgi->gateway_addr & rgi->gateway_netmask)) return 1;
    for (int i = 0; i < rgi->n_addrs && i < RGI_N_ADDRESSES; ++i) {
        const route_gateway_address& a = rgi->addrs[i];
        // Unset pairs are skipped; a zero netmask would match every network.
        if (a.addr && a.netmask && (r->network & a.netmask) == (a.addr & a.netmask)) return 1;
    }
    return 0;
}

// An address already in the list counts as success and takes no second slot. False means only that
// the list is full.
bool bypass_address_add(route_bypass* rb, uint32_t a) {
    for (int i = 0; i < rb->n_bypass; ++i)
        if (rb->bypass[i] == a) return true;
    if (rb->n_bypass >= RL_MAX_BYPASS) return false;
    rb->bypass[rb->n_bypass++] = a;
    return true;
}

void print_bypass_addresses(const route_bypass* rb) {
    gc_scope gc;
    for (int i = 0; i < rb->n_bypass; ++i)
        TUN_MSG(3, "ROUTE: bypass_host_route[%d]=%s", i, dotted(rb->bypass[i], gc.get()));
}

namespace {
// Adds the usable addresses of a chain to the bypass list, skipping empty or unparsable texts as
// well as zero and all-ones values. Local addresses are left out because they need no host route
// through the gateway.
void bypass_from_chain(route_bypass* rb, const ip_address_entry* chain, const route_gateway_info* rgi) {
    for (const ip_address_entry* e = chain; e; e = e->next) {
        if (!e->address[0]) continue;
        uint32_t a = 0;
        if (ipv4_text_parse(e->address, &a) != 1) continue;
        if (a == 0 || a == kHostMask) continue;
        if (test_local_addr(a, rgi) == TLA_NONLOCAL) bypass_address_add(rb, a);
    }
}
}  // namespace

// Collects the DHCP and DNS servers of the adapter behind the best default route. It has to run
// before the redirect, while that route still leads to the original network; route_list_init does
// so.
void bypass_addresses_get(route_bypass* rb, unsigned flags) {
    if (!(flags & (RG_BYPASS_DHCP | RG_BYPASS_DNS))) return;
    gc_scope gc;
    const forward_row* best = best_default_route(routing_table_get(gc.get()));
    if (!best) return;
    const adapter_info* ai = adapter_info_by_index(best->ifIndex, gc.get());
    if ((flags & RG_BYPASS_DHCP) && ai && ai->dhcp_enabled) bypass_from_chain(rb, &ai->dhcp_server, nullptr);
    if (flags & RG_BYPASS_DNS) {
        if (const per_adapter_info* pai = per_adapter_record(best->ifIndex, gc.get()))
            bypass_from_chain(rb, &pai->dns_server_list, nullptr);
    }
}

// Sends the local network into the tunnel, if requested, by covering each of its subnets with two
// more specific routes. It needs the gateway's address and netmask and a VPN endpoint. It does
// nothing when the server itself is local, since blocking that network would also catch the
// traffic to the server.
void route_block_local_add(route_list* rl) {
    constexpr uint32_t need = RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED;
    if (!(rl->flags & RG_BLOCK_LOCAL) || (rl->rgi.flags & need) != need) return;
    if (!(rl->spec.flags & RTSA_REMOTE_ENDPOINT) || rl->spec.remote_host_local == TLA_LOCAL) return;
    // The gateway lies inside the blocked subnet, so it gets a host route that is more specific
    // than both halves and stays reachable.
    bypass_address_add(&rl->spec.bypass, rl->rgi.gateway_addr);
    const uint32_t subnet = rl->rgi.gateway_addr & rl->rgi.gateway_netmask;
    route_block_local_item_add(rl, rl->rgi.gateway_addr, rl->rgi.gateway_netmask);
    for (int i = 0; i < rl->rgi.n_addrs && i < RGI_N_ADDRESSES; ++i) {
        const route_gateway_address& a = rl->rgi.addrs[i];
        // Addresses in the gateway's subnet are already covered by the pair added above; only
        // other subnets need their own.
        if ((a.addr & a.netmask) != subnet) route_block_local_item_add(rl, a.addr, a.netmask);
    }
}

// Checks whether the tunnel adapter is up and whether each route's network can be reached through
// some adapter. Bit 0 of ret is the verdict and is cleared by the first failure; the counters
// serve only the log line. With the adapter up and no routes to test, the result is true.
bool test_routes(const route_list* rl, const tuntap_t* tt) {
    gc_scope gc;
    const adapter_info* list = adapters_info_list(gc.get());
    int count = 0, good = 0, ambig = 0, len = -1;
    bool adapter_up = false;
    if (list && tt) {
        const adapter_info* tap = tun_adapter_in_list(tt, list);
        if (!tap) {
            // An adapter that is not in the list counts as up, as does a missing list or device,
            // so the route lookups decide.
            adapter_up = true;
        } else if (tt->did_ifconfig_setup) {
            // After the address setup the expected address must be present; otherwise a nonzero
            // first address or mask on the adapter is enough.
            adapter_up = adapter_has_address(tt->local, tap, tt->adapter_netmask);
        } else {
            uint32_t ip = 0, mask = 0;
            adapter_up = adapter_address_at(tap, 0, &ip, &mask) && (ip || mask);
        }
    } else {
        adapter_up = true;
    }
    int ret = 1;
    if (adapter_up) {
        ret |= 0x100;
        // An address that matches no adapter fails the test. More than one match is only counted
        // as ambiguous.
        auto lookup = [&](uint32_t addr) {
            int c = 0;
            adapter_index_for_address(list, addr, &c, nullptr);
            ++count;
            if (c == 0)
                ret &= ~1;
            else
                ++good;
            if (c > 1) ++ambig;
        };
        if (rl) {
            len = rl->n;
            for (int i = 0; i < rl->n; ++i)
                if (rl->routes[i].flags & ROUTE_DEFINED) lookup(rl->routes[i].network);
            // With redirection enabled, the VPN endpoint must be reachable too, because the
            // redirected default route uses it as gateway.
            if ((rl->flags & RG_ENABLE) && (rl->spec.flags & RTSA_REMOTE_ENDPOINT))
                lookup(rl->spec.remote_endpoint);
        }
    } else {
        ret &= ~1;
    }
    TUN_MSG(3, "TEST ROUTES: %d/%d succeeded len=%d ret=%d a=%d u/d=%s", good, count, len, ret & 0xFF, ambig,
            adapter_up ? "up" : "down");
    return (ret & 1) != 0;
}

}  // namespace tunproxy
