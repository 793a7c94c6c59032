#pragma once
// Configured routes of the option-driven path: route options as texts are
// collected into option lists, resolved into route lists, added to and
// removed from the system, exported to the environment and printed; the
// default route can be redirected into the tunnel with bypass routes for the
// remote host and the DHCP and DNS servers.

#include <netinet/in.h>

#include <cstdint>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/road/route.h"

namespace tunproxy {

struct env_set;
struct tuntap_t;

// --- redirection flags of the option lists ---
constexpr unsigned RG_ENABLE = 0x01;
constexpr unsigned RG_LOCAL = 0x02;
constexpr unsigned RG_DEF1 = 0x04;
constexpr unsigned RG_BYPASS_DHCP = 0x08;
constexpr unsigned RG_BYPASS_DNS = 0x10;
constexpr unsigned RG_REROUTE_GW = 0x20;
constexpr unsigned RG_AUTO_LOCAL = 0x40;
constexpr unsigned RG_BLOCK_LOCAL = 0x80;

// --- methods and flags of route_add / route_delete ---
constexpr unsigned ROUTE_METHOD_ADAPTIVE = 0;
constexpr unsigned ROUTE_METHOD_IPAPI = 1;
constexpr unsigned ROUTE_METHOD_EXE = 2;
constexpr unsigned ROUTE_METHOD_MASK = 3;
constexpr unsigned ROUTE_DELETE_FIRST = 4;
constexpr unsigned ROUTE_REF_GW = 8;

// --- option lists (texts as given; null = not given) ---
struct route_option {
    const char* network = nullptr;
    const char* netmask = nullptr;
    const char* gateway = nullptr;
    const char* metric = nullptr;
};

struct route_option_list {
    unsigned flags = 0;  // RG_*
    int capacity = 0;
    int n = 0;
    route_option* routes = nullptr;  // capacity entries, same block
};

struct route_ipv6_option {
    const char* prefix = nullptr;
    const char* gateway = nullptr;
    const char* metric = nullptr;
};

struct route_ipv6_option_list {
    unsigned flags = 0;
    int capacity = 0;
    int n = 0;
    route_ipv6_option* routes = nullptr;
};

// --- route lists ---
// Done flags of route_list::iflags.
constexpr unsigned RL_DID_REDIRECT_DEFAULT_GATEWAY = 1;
constexpr unsigned RL_DID_LOCAL = 2;
constexpr unsigned RL_ROUTES_ADDED = 4;

// Flags of route_special_addr.
constexpr unsigned RTSA_REMOTE_ENDPOINT = 1;
constexpr unsigned RTSA_REMOTE_HOST = 2;
constexpr unsigned RTSA_DEFAULT_METRIC = 4;

// Remote-host locality.
constexpr int TLA_NOT_IMPLEMENTED = 0;
constexpr int TLA_NONLOCAL = 1;
constexpr int TLA_LOCAL = 2;

constexpr int RL_MAX_BYPASS = 8;
struct route_bypass {
    int n_bypass = 0;
    uint32_t bypass[RL_MAX_BYPASS] = {};  // host order
};

struct route_special_addr {
    unsigned flags = 0;
    uint32_t remote_endpoint = 0;  // the VPN gateway, host order
    uint32_t remote_host = 0;
    int remote_host_local = TLA_NOT_IMPLEMENTED;
    route_bypass bypass;
    int default_metric = 0;
};

struct route_list {
    unsigned iflags = 0;  // RL_*
    route_special_addr spec;
    route_gateway_info rgi;
    unsigned flags = 0;  // RG_* of the option list
    int capacity = 0;
    int n = 0;
    route_entry* routes = nullptr;
};

struct route_ipv6_entry {
    bool defined = false;
    in6_addr network{};
    int netbits = 0;
    in6_addr gateway{};
    bool metric_defined = false;
    int metric = 0;
};

struct route_ipv6_list {
    bool routes_added = false;
    unsigned flags = 0;
    int default_metric = 0;
    bool default_metric_defined = false;
    in6_addr remote_endpoint{};
    bool remote_endpoint_defined = false;
    int capacity = 0;
    int n = 0;
    route_ipv6_entry* routes = nullptr;
};

// Lists live in one zeroed block from the arena (or the heap: free()).
route_option_list* route_option_list_new(int capacity, gc_arena* gc);
route_ipv6_option_list* route_ipv6_option_list_new(int capacity, gc_arena* gc);
route_option_list* route_option_list_clone(const route_option_list* src, gc_arena* gc);
route_ipv6_option_list* route_ipv6_option_list_clone(const route_ipv6_option_list* src, gc_arena* gc);
void route_option_list_copy(route_option_list* dest, const route_option_list* src);
void route_ipv6_option_list_copy(route_ipv6_option_list* dest, const route_ipv6_option_list* src);
void route_option_list_append(route_option_list* l, const char* network, const char* netmask,
                              const char* gateway, const char* metric);
void route_ipv6_option_list_append(route_ipv6_option_list* l, const char* prefix, const char* gateway,
                                   const char* metric);
route_list* route_list_new(int capacity, gc_arena* gc);
route_ipv6_list* route_ipv6_list_new(int capacity, gc_arena* gc);
void route_list_clear(route_list* rl);
void route_ipv6_list_clear(route_ipv6_list* rl6);

// remote_endpoint: the VPN gateway text (or null / "default"); default
// metric 0 and remote host 0 mean "not given". False when something did not
// resolve (the rest is still filled).
bool route_list_init(route_list* rl, const route_option_list* opt, const char* remote_endpoint,
                     int default_metric, uint32_t remote_host, env_set* es);
bool route_ipv6_list_init(route_ipv6_list* rl6, const route_ipv6_option_list* opt,
                          const char* remote_endpoint, int default_metric, env_set* es);
void route_list_set_vpn_gateway(route_list* rl, uint32_t addr, env_set* es);
// One entry from one option; false (and a zeroed entry) on failure.
bool route_entry_from_option(route_entry* r, const route_option* ro, const route_list* rl);

void routes_add_all(route_list* rl, route_ipv6_list* rl6, const tuntap_t* tt, unsigned flags, env_set* es);
void routes_delete_all(route_list* rl, route_ipv6_list* rl6, const tuntap_t* tt, unsigned flags, env_set* es);
void redirect_default_route_to_vpn(route_list* rl, const tuntap_t* tt, unsigned flags, env_set* es);
void undo_redirect_default_route_to_vpn(route_list* rl, const tuntap_t* tt, unsigned flags, env_set* es);
void route_add(route_entry* r, const tuntap_t* tt, unsigned flags, const route_gateway_info* rgi,
               env_set* es);
void route_delete(route_entry* r, const tuntap_t* tt, unsigned flags, const route_gateway_info* rgi,
                  env_set* es);
void add_route_ipv6(route_ipv6_entry* r6, const tuntap_t* tt, unsigned flags, env_set* es);
void delete_route_ipv6(const route_ipv6_entry* r6, const tuntap_t* tt, unsigned flags, env_set* es);

void route_list_export_env(const route_list* rl, env_set* es);
void route_ipv6_list_export_env(const route_ipv6_list* rl6, env_set* es);
void route_option_list_print(const route_option_list* l, unsigned flags);
const char* route_entry_text(const route_entry* r, gc_arena* gc);
void route_entry_print(const route_entry* r, unsigned flags);
void route_list_print(const route_list* rl, unsigned flags);

// Keyword values: "vpn_gateway", "net_gateway", "remote_host". Returns
// whether text is a keyword; *defined says whether its value is known.
bool route_gateway_keyword_value(const char* text, const route_list* rl, uint32_t* out, bool* defined);
bool route_gateway_is_keyword(const char* text);
bool route_parm_defined(const char* text);
void route_env_add_address(env_set* es, const char* name, uint32_t addr, int i);
// True when network is aligned to a contiguous netmask; a host netmask
// gives -1 as its length.
bool netmask_to_netbits(uint32_t network, uint32_t netmask, int* netbits);
uint32_t netbits_to_netmask(int netbits);
int test_local_addr(uint32_t addr, const route_gateway_info* rgi);
int route_is_local(const route_entry* r, const route_gateway_info* rgi);
bool bypass_address_add(route_bypass* rb, uint32_t a);
void print_bypass_addresses(const route_bypass* rb);
void bypass_addresses_get(route_bypass* rb, unsigned flags);
void route_block_local_add(route_list* rl);
bool test_routes(const route_list* rl, const tuntap_t* tt);
// "address/bits" (bits 0..128, 64 without a slash); a bad text is reported
// at msglevel. network and netbits may be null.
bool ipv6_prefix_parse(const char* text, in6_addr* network, int* netbits, unsigned msglevel);
// The same at LOG_WARNING, answer only.
bool ipv6_prefix_text_valid(const char* text);
const char* ipv6_network_text(const in6_addr* a, int netbits, gc_arena* gc);

}  // namespace tunproxy
