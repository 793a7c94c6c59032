#pragma once
// Network adapters, their IPv4 addresses, gateways and DHCP state, and the
// interface index of an adapter known by GUID or connection name. The
// records live in the caller's arena (or on the heap without one).

#include <cstdint>

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

struct tuntap_t;

constexpr int ADAPTER_ADDR_TEXT = 16;
constexpr int ADAPTER_NAME_TEXT = 260;

// One address entry: texts as the system shows them ("" = not set).
struct ip_address_entry {
    ip_address_entry* next = nullptr;
    char address[ADAPTER_ADDR_TEXT] = {};
    char mask[ADAPTER_ADDR_TEXT] = {};
    uint32_t context = 0;
    // The far end of a point-to-point address ("" = none). Such an address
    // is a host (/32) on Linux, so the peer is only reachable through this.
    char peer[ADAPTER_ADDR_TEXT] = {};
};

struct adapter_info {
    adapter_info* next = nullptr;
    uint32_t index = 0;
    char name[ADAPTER_NAME_TEXT] = {};  // GUID for TAP adapters, else the interface name
    char description[ADAPTER_NAME_TEXT] = {};
    uint8_t mac[8] = {};
    uint32_t mac_len = 0;
    ip_address_entry address_list;  // first entry inline
    ip_address_entry gateway_list;
    bool dhcp_enabled = false;
    ip_address_entry dhcp_server;
    int64_t lease_obtained = 0;
    int64_t lease_expires = 0;
    bool have_wins = false;
    ip_address_entry primary_wins;
    ip_address_entry secondary_wins;
};

struct per_adapter_info {
    ip_address_entry dns_server_list;
};

struct interface_entry {
    interface_entry* next = nullptr;
    uint32_t index = 0;
    char name[ADAPTER_NAME_TEXT] = {};
};

// DHCP status of adapter_dhcp_status.
constexpr int DHCP_STATUS_UNDEF = 0;
constexpr int DHCP_STATUS_ENABLED = 1;
constexpr int DHCP_STATUS_DISABLED = 2;

const adapter_info* adapters_info_list(gc_arena* gc);
const per_adapter_info* per_adapter_record(uint32_t index, gc_arena* gc);
const interface_entry* interface_index_list(gc_arena* gc);
const interface_entry* interface_by_index(uint32_t index, gc_arena* gc);
const adapter_info* adapter_by_index(const adapter_info* list, uint32_t index);
const adapter_info* adapter_info_by_index(uint32_t index, gc_arena* gc);
int adapter_address_count(const adapter_info* ai);
bool adapter_address_at(const adapter_info* ai, int n, uint32_t* ip, uint32_t* netmask);
bool adapter_has_address(uint32_t ip, const adapter_info* ai, uint32_t netmask);
const adapter_info* tun_adapter_in_list(const tuntap_t* tt, const adapter_info* list);
bool tap_adapter_has_address(const tuntap_t* tt, const adapter_info* list);
bool adapter_covers_address(uint32_t ip, const adapter_info* ai, uint32_t* highest_netmask);
uint32_t adapter_index_for_address(const adapter_info* list, uint32_t ip, int* count, uint32_t* netmask);
int adapter_dhcp_status(uint32_t index);
void adapter_delete_addresses(uint32_t index);
uint32_t adapter_index_by_device_name(const char* guid);
uint32_t adapter_index_by_name(const char* guid);
uint32_t adapter_index_for_guid(const char* guid);
uint32_t adapter_index_for_name_or_guid(const char* name);
bool dhcp_release_by_index(uint32_t index);
bool dhcp_renew_by_index(uint32_t index);
bool tun_dhcp_release(const tuntap_t* tt);
bool tun_dhcp_renew(const tuntap_t* tt);
void adapter_list_print(unsigned flags);
void tap_adapters_list_print();
// Lets the user who started the program through sudo or pkexec (else the
// real user, when not root) open the named adapter, or every adapter when
// dev_node is null, without privileges.
void tap_grant_user_access(const char* dev_node);

// Flushes the IPv4 neighbour cache of an interface: 0 or an error code.
uint32_t flush_neighbour_table(uint32_t index);

}  // namespace tunproxy
