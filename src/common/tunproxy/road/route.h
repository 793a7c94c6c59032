#pragma once
// The physical default gateway and single IPv4 routes of the system table.
// Everything goes through the process-wide forward table of
// platform/netlink/route.h, so a recording table sees every call.

#include <cstddef>
#include <cstdint>

#include "common/tunproxy/base/buffer.h"
#include "platform/netlink/route.h"

namespace tunproxy {

struct tuntap_t;
struct adapter_info;

using forward_row = qor::platform::netlink::ForwardRow;

// Flags of route_gateway_info.
constexpr uint32_t RGI_ADDR_DEFINED = 0x01;
constexpr uint32_t RGI_NETMASK_DEFINED = 0x02;
constexpr uint32_t RGI_HWADDR_DEFINED = 0x04;
constexpr uint32_t RGI_IFACE_DEFINED = 0x08;
constexpr uint32_t RGI_ON_LINK = 0x20;
constexpr int RGI_N_ADDRESSES = 8;

struct route_gateway_address {
    uint32_t addr = 0;     // host order
    uint32_t netmask = 0;  // host order
};

struct route_gateway_info {
    uint32_t flags = 0;
    uint32_t adapter_index = 0;
    uint8_t hwaddr[6] = {};
    uint32_t gateway_addr = 0;     // host order
    uint32_t gateway_netmask = 0;  // host order
    int n_addrs = 0;
    route_gateway_address addrs[RGI_N_ADDRESSES];
};

// Flags of route_entry.
constexpr uint32_t ROUTE_DEFINED = 0x01;
constexpr uint32_t ROUTE_ADDED = 0x02;
constexpr uint32_t ROUTE_METRIC_DEFINED = 0x04;

struct route_entry {
    uint32_t flags = 0;
    const void* option = nullptr;  // the route option it came from; none here
    uint32_t network = 0;          // host order
    uint32_t netmask = 0;
    uint32_t gateway = 0;
    int metric = 0;
};

// The forward table as the system hands it out: a count and the rows.
struct forward_table {
    size_t num_entries = 0;
    forward_row* table = nullptr;
};

// The highest first metric the add loop tries.
constexpr uint32_t ROUTE_METRIC_RETRY_MAX = 2048;

const forward_table* routing_table_get(gc_arena* gc);
const forward_row* best_default_route(const forward_table* rt);

// The gateway record from a given table and adapter list (the live form
// reads both from the system).
void default_gateway_info_from(route_gateway_info* rgi, const forward_table* rt,
                               const adapter_info* adapters);
void default_gateway_info(route_gateway_info* rgi);

// Dotted address of the adapter that reaches the default gateway, copied
// with its NUL into buf (at least 16 bytes); buf untouched when none.
void default_route_local_address(char* buf);

// Interface index for a route's gateway, or -1 (0xFFFFFFFF as unsigned).
int route_find_if_index(const route_entry* r, const tuntap_t* tt);
int route_find_if_index_in(const route_entry* r, const tuntap_t* tt, const adapter_info* adapters);

// 0 when the route was added, else the status of the last attempt.
// if_index ADAPTER_INDEX_UNKNOWN (-1) looks the interface up; when none is
// found nothing is added and the result is 1168 (interface unknown). added,
// when given, gets the row as the table took it (its metric may be one the
// add loop moved on to).
uint32_t route_add_iphelper(const route_entry* r, const tuntap_t* tt, uint32_t if_index,
                            forward_row* added = nullptr);
// A deletion removes the route as this code adds it: static, with the
// entry's metric (1 unless the entry defines one), never a route of the
// same destination and gateway that differs in protocol or metric.
bool route_delete_iphelper(const route_entry* r, uint32_t if_index);
bool route_add_iphelper_bool(const route_entry* r, const tuntap_t* tt, uint32_t if_index);
bool route_delete_iphelper_lookup(const route_entry* r, const tuntap_t* tt);

void route_gateway_info_print(unsigned flags, const route_gateway_info* rgi);
const char* routing_table_row_text(const forward_row* row, gc_arena* gc);
void routing_table_print(unsigned flags);

}  // namespace tunproxy
