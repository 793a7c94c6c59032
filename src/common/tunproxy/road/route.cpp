// Default gateway discovery and single IPv4 route add/delete over the
// process-wide forward table.
#include "common/tunproxy/road/route.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/road/tap.h"
#include "platform/netroute/netroute.h"

namespace tunproxy {
namespace {

namespace nl = qor::platform::netlink;
namespace nr = qor::platform::netroute;

// For addresses in host order. Rows straight from the table are in network order and need
// ADDR_TEXT_NET_ORDER instead.
const char* dotted(uint32_t host_order, gc_arena* gc) {
    return ipv4_to_text(host_order, 0, gc);
}

// The row a route becomes. A deletion names the route as it was added, its
// protocol and metric included: the table may hold routes of the user's to
// the same place through the same gateway that differ only in those.
forward_row row_for(const route_entry* r, uint32_t if_index, bool for_delete) {
    forward_row row{};
    // A route_entry keeps its addresses in host order, while the table wants network order.
    row.dest = htonl(r->network);
    row.mask = htonl(r->netmask);
    row.policy = 0;
    row.nextHop = htonl(r->gateway);
    row.ifIndex = if_index;
    row.proto = 3;  // network management
    // Adding and deleting share this rule, so a route without a metric of its own is looked for
    // under the same 1 it was first offered with.
    row.metric1 = (r->flags & ROUTE_METRIC_DEFINED) ? static_cast<uint32_t>(r->metric) : 1;
    // A deletion leaves the type and the other metrics at zero.
    if (for_delete) return row;
    row.type = nl::kRouteTypeIndirect;
    row.metric2 = row.metric3 = row.metric4 = row.metric5 = 0xFFFFFFFFu;
    return row;
}

// The add attempts without their failure texts: 0 or the last status; *row
// holds the metric and type of the last call.
uint32_t add_attempts(forward_row* row) {
    nl::IRouteTable& table = *nl::routeTable();
    uint32_t status = table.createForwardEntry(*row);
    if (status == nl::kRouteOk) return status;
    const uint32_t first_metric = row->metric1;
    // A metric already above the retry limit gets the one attempt and no walk.
    if (first_metric > ROUTE_METRIC_RETRY_MAX) return status;
    // Some systems refuse a metric or a type: walk both until one is taken.
    for (uint32_t metric = first_metric; metric <= ROUTE_METRIC_RETRY_MAX; ++metric) {
        // Starting from metric 1 the order is 1 indirect, 1 direct, 2 indirect, 2 direct and so
        // on, so the lowest metric that is accepted wins.
        for (uint32_t type : {uint32_t(nl::kRouteTypeIndirect), uint32_t(nl::kRouteTypeDirect)}) {
            row->metric1 = metric;
            row->type = type;
            status = table.createForwardEntry(*row);
            if (status == nl::kRouteOk) {
                TUN_MSG(3,
                        "ROUTE: CreateIpForwardEntry succeeded with dwForwardMetric1=%u and dwForwardType=%u",
                        metric, type);
                return status;
            }
            // Only a complaint about the arguments can be cured by another metric or type. Any
            // other status, such as access denied, ends the walk and goes to the caller.
            if (status != nl::kRouteBadArguments) return status;
        }
    }
    // Reached when the system refused each combination; the row then holds the last one tried.
    return status;
}

const adapter_info* adapter_in(const adapter_info* list, uint32_t index) {
    return adapter_by_index(list, index);
}

}  // namespace

// The table and its rows are allocated from gc, so the result is valid only as long as that arena.
// Null means the table could not be read.
const forward_table* routing_table_get(gc_arena* gc) {
    nl::IRouteTable& table = *nl::routeTable();
    size_t count = 0;
    // Asks for the size alone, so "buffer too small" is the expected answer. Any other status,
    // success included, ends in null.
    uint32_t status = table.getForwardTable(nullptr, &count, true);
    if (status != nl::kRouteBufferTooSmall) return nullptr;
    // The table may grow between the two calls: room to spare, and ask
    // again while it outgrows that.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // A count of 40 gives room for 40 + 10 + 16 = 66 rows, and a count of 0 still gives 16.
        const size_t room = count + count / 4 + 16;
        auto* rt = static_cast<forward_table*>(gc_arena_malloc(sizeof(forward_table), true, gc));
        rt->table = static_cast<forward_row*>(gc_arena_malloc(sizeof(forward_row) * room, true, gc));
        // Goes in as the room available and comes back as the number of rows, or as the new count
        // to plan with if the room was too small.
        size_t have = room;
        status = table.getForwardTable(rt->table, &have, true);
        if (status == nl::kRouteOk) {
            rt->num_entries = have;
            return rt;
        }
        if (status != nl::kRouteBufferTooSmall) break;
        count = have;
    }
    // Reached after a different error or after four attempts that were all too small.
    TUN_MSG(3, "NOTE: GetIpForwardTable returned error: %s (code=%u)", win32_error_text(status, gc), status);
    return nullptr;
}

// Converts the rows to the chooser's form and returns a pointer into rt, not a copy, so the result
// must not outlive the table. Null when the table is missing or empty, or when no default route is
// found.
const forward_row* best_default_route(const forward_table* rt) {
    if (!rt || rt->num_entries == 0) return nullptr;
    std::vector<nr::RouteRow> rows;
    rows.reserve(rt->num_entries);
    gc_scope gc;
    for (size_t i = 0; i < rt->num_entries; ++i) {
        const forward_row& row = rt->table[i];
        nr::RouteRow r;
        r.destination = ntohl(row.dest);
        r.netmask = ntohl(row.mask);
        r.gateway = ntohl(row.nextHop);
        r.metric = row.metric1;
        r.ifIndex = static_cast<int>(row.ifIndex);
        // One row is pushed for each table row, with none skipped, so the index the chooser
        // returns also fits rt->table.
        rows.push_back(r);
        if (debug_level_get() >= 7)
            TUN_MSG(LOG_DEBUG_TRACE, "GDGR: route[%d] %s/%s i=%d m=%d", static_cast<int>(i),
                    dotted(r.destination, gc.get()), dotted(r.netmask, gc.get()),
                    static_cast<int>(row.ifIndex), static_cast<int>(row.metric1));
    }
    auto best = nr::bestDefaultRoute(rows);
    uint32_t lowest = best ? rows[*best].metric : 0xFFFFFFFFu;
    TUN_MSG(LOG_DEBUG_TRACE, "GDGR: best=%d lm=%u", best ? static_cast<int>(*best) : -1, lowest);
    return best ? &rt->table[*best] : nullptr;
}

// Fills rgi in stages, and the flags tell how far it got: address, then interface and netmask,
// then hardware address. Readers must test the flag before they use a field. Old contents are
// wiped first, so a failed lookup leaves no stale gateway.
void default_gateway_info_from(route_gateway_info* rgi, const forward_table* rt,
                               const adapter_info* adapters) {
    const forward_row* row = best_default_route(rt);
    *rgi = route_gateway_info{};
    if (!row) return;
    rgi->gateway_addr = ntohl(row->nextHop);
    // A default route with no next hop address counts as no gateway, and all flags stay clear.
    if (rgi->gateway_addr == 0) return;
    rgi->flags |= RGI_ADDR_DEFINED;
    uint32_t netmask = 0;
    // The adapter whose subnet holds the gateway is preferred to the interface named in the row,
    // since this match also supplies the netmask.
    uint32_t index = adapter_index_for_address(adapters, rgi->gateway_addr, nullptr, &netmask);
    if (index != ADAPTER_INDEX_UNKNOWN) {
        rgi->gateway_netmask = netmask;
        rgi->flags |= RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED;
        rgi->adapter_index = index;
    } else if (adapter_in(adapters, row->ifIndex)) {
        // A gateway on no adapter's subnet (an on-link or point-to-point
        // next hop) is still reached through the route's own interface.
        rgi->flags |= RGI_IFACE_DEFINED;
        // The netmask flag stays clear here, because no subnet matched.
        rgi->adapter_index = row->ifIndex;
    } else {
        // The gateway address stays defined even though no interface is known for it.
        return;
    }
    const adapter_info* ai = adapter_in(adapters, rgi->adapter_index);
    // A shorter hardware address, or none, leaves RGI_HWADDR_DEFINED clear instead of filling
    // hwaddr in part.
    if (ai && ai->mac_len >= 6) {
        std::memcpy(rgi->hwaddr, ai->mac, 6);
        rgi->flags |= RGI_HWADDR_DEFINED;
    }
}

// Both lists live in the local arena. That is enough, because rgi receives copies of the values
// and no pointers into them.
void default_gateway_info(route_gateway_info* rgi) {
    gc_scope gc;
    const adapter_info* adapters = adapters_info_list(gc.get());
    const forward_table* rt = routing_table_get(gc.get());
    default_gateway_info_from(rgi, rt, adapters);
}

void default_route_local_address(char* buf) {
    // One chooser for the whole program: the session transport's provider.
    nr::default_route_local_address(buf, 16);
}

// Returns the index of the one adapter whose subnet holds the route's gateway, or
// ADAPTER_INDEX_UNKNOWN cast to int. Callers cast it back to uint32_t before they compare.
int route_find_if_index_in(const route_entry* r, const tuntap_t* tt, const adapter_info* adapters) {
    gc_scope gc;
    int count = 0;
    uint32_t index = ADAPTER_INDEX_UNKNOWN;
    int on_tap = 0;
    const adapter_info* tap = nullptr;
    if (tt && tt->adapter_index != ADAPTER_INDEX_UNKNOWN) tap = adapter_in(adapters, tt->adapter_index);
    uint32_t unused = 0;
    // The tunnel's own adapter is tried first and settles the matter, so a gateway on its subnet
    // is never called ambiguous because another adapter covers the same range.
    if (tap && adapter_covers_address(r->gateway, tap, &unused)) {
        index = tap->index;
        count = 1;
        on_tap = 1;
    } else {
        index = adapter_index_for_address(adapters, r->gateway, &count, nullptr);
        if (index == ADAPTER_INDEX_UNKNOWN) {
            count = 0;
            TUN_MSG(LOG_WARNING, "Warning: route gateway is not reachable on any active network adapters: %s",
                    dotted(r->gateway, gc.get()));
        } else if (count > 1) {
            TUN_MSG(LOG_WARNING, "Warning: route gateway is ambiguous: %s (%d matches)",
                    dotted(r->gateway, gc.get()), count);
            // With several matches none is chosen, since a guess could send the route out through
            // the wrong adapter. The caller gets the same result as for no match, and the log
            // tells the two apart.
            index = ADAPTER_INDEX_UNKNOWN;
        }
    }
    if (debug_level_get() >= 7)
        TUN_MSG(LOG_DEBUG_TRACE, "DEBUG: route find if: on_tun=%d count=%d index=%d", on_tap, count,
                static_cast<int>(index));
    return static_cast<int>(index);
}

// Takes a fresh adapter list for each call, so the answer reflects the adapters present now.
int route_find_if_index(const route_entry* r, const tuntap_t* tt) {
    gc_scope gc;
    return route_find_if_index_in(r, tt, adapters_info_list(gc.get()));
}

// Returns 0 for success or the table's status. An if_index of ADAPTER_INDEX_UNKNOWN asks for a
// lookup by gateway; any other value is used as it is.
uint32_t route_add_iphelper(const route_entry* r, const tuntap_t* tt, uint32_t if_index, forward_row* added) {
    if (if_index == ADAPTER_INDEX_UNKNOWN) if_index = static_cast<uint32_t>(route_find_if_index(r, tt));
    if (if_index == ADAPTER_INDEX_UNKNOWN) return nl::kRouteNotFound;
    forward_row row = row_for(r, if_index, false);
    uint32_t status = add_attempts(&row);
    if (status == nl::kRouteOk) {
        // The retries may have changed the metric and type, so the caller receives the row as it
        // was accepted. On failure *added is not touched.
        if (added) *added = row;
        return status;
    }
    gc_scope gc;
    // The metric and type in the first message are those of the last attempt, not necessarily
    // those first asked for.
    switch (status) {
        case nl::kRouteAccessDenied:
            TUN_MSG(3,
                    "ROUTE: CreateIpForwardEntry fail access deny with dwForwardMetric1=%u and "
                    "dwForwardType=%uplease use administrator to run the program",
                    row.metric1, row.type);
            break;
        case nl::kRouteAlreadyExists:
            TUN_MSG(3, "ROUTE already exists");
            break;
        case nl::kRouteNotFound:
            TUN_MSG(3, "interface index not found");
            break;
        default:
            TUN_MSG(1, "ROUTE: route addition failed using CreateIpForwardEntry: %s [status=%u if_index=%u]",
                    win32_error_text(status, gc.get()), status, if_index);
            break;
    }
    return status;
}

// Works as route_add_iphelper does, but reports each failed add with one general message and tells
// the caller only whether it worked. A route that already exists therefore counts as a failure.
bool route_add_iphelper_bool(const route_entry* r, const tuntap_t* tt, uint32_t if_index) {
    if (if_index == ADAPTER_INDEX_UNKNOWN) if_index = static_cast<uint32_t>(route_find_if_index(r, tt));
    if (if_index == ADAPTER_INDEX_UNKNOWN) return false;
    forward_row row = row_for(r, if_index, false);
    uint32_t status = add_attempts(&row);
    if (status == nl::kRouteOk) return true;
    gc_scope gc;
    TUN_MSG(1, "ROUTE: route addition failed using CreateIpForwardEntry: %s [status=%u if_index=%u]",
            win32_error_text(status, gc.get()), status, if_index);
    return false;
}

namespace {
// The caller picks the log level through fail_flags. The row is built by the same function as for
// adding, so both name the route alike.
bool delete_row(const route_entry* r, uint32_t if_index, unsigned fail_flags) {
    forward_row row = row_for(r, if_index, true);
    uint32_t status = nl::routeTable()->deleteForwardEntry(row);
    if (status == nl::kRouteOk) return true;
    gc_scope gc;
    TUN_MSG(fail_flags, "ROUTE: route deletion failed using DeleteIpForwardEntry: %s",
            win32_error_text(status, gc.get()));
    return false;
}
}  // namespace

// For callers that kept the interface index; an unknown one is refused and not looked up.
bool route_delete_iphelper(const route_entry* r, uint32_t if_index) {
    if (if_index == ADAPTER_INDEX_UNKNOWN) return false;
    return delete_row(r, if_index, 1);
}

// Finds the interface again from the gateway. If no adapter covers the gateway any more, or
// several do, it returns false without touching the table.
bool route_delete_iphelper_lookup(const route_entry* r, const tuntap_t* tt) {
    uint32_t if_index = static_cast<uint32_t>(route_find_if_index(r, tt));
    if (if_index == ADAPTER_INDEX_UNKNOWN) return false;
    return delete_row(r, if_index, LOG_WARNING);
}

// Prints nothing unless the gateway address is defined. Each later part appears only when its flag
// is set, so the line shows how much was discovered.
void route_gateway_info_print(unsigned flags, const route_gateway_info* rgi) {
    if (!rgi || !(rgi->flags & RGI_ADDR_DEFINED)) return;
    gc_scope gc;
    buffer out = buffer_alloc_gc(256, gc.get());
    buffer_append_printf(&out, "%s", "ROUTE_GATEWAY");
    // An on-link gateway is shown by this word in place of its address.
    if (rgi->flags & RGI_ON_LINK)
        buffer_append_printf(&out, " ON_LINK");
    else
        buffer_append_printf(&out, " %s", dotted(rgi->gateway_addr, gc.get()));
    if (rgi->flags & RGI_NETMASK_DEFINED)
        buffer_append_printf(&out, "/%s", dotted(rgi->gateway_netmask, gc.get()));
    if (rgi->flags & RGI_IFACE_DEFINED) buffer_append_printf(&out, " I=%u", rgi->adapter_index);
    if (rgi->flags & RGI_HWADDR_DEFINED)
        buffer_append_printf(&out, " HWADDR=%s", format_hex(rgi->hwaddr, 6, 1, ":", gc.get()));
    TUN_MSG(flags, "%s", BSTR(&out));
}

// Reads the row as the table stores it, with addresses in network order. The text belongs to gc
// and must not be used after the arena is released.
const char* routing_table_row_text(const forward_row* row, gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    buffer_append_printf(
        &out, "%s %s %s p=%d i=%d t=%d pr=%d a=%d h=%d m=%d/%d/%d/%d/%d",
        ipv4_to_text(row->dest, ADDR_TEXT_NET_ORDER, gc), ipv4_to_text(row->mask, ADDR_TEXT_NET_ORDER, gc),
        ipv4_to_text(row->nextHop, ADDR_TEXT_NET_ORDER, gc), static_cast<int>(row->policy),
        static_cast<int>(row->ifIndex), static_cast<int>(row->type), static_cast<int>(row->proto),
        static_cast<int>(row->age), static_cast<int>(row->nextHopAS), static_cast<int>(row->metric1),
        static_cast<int>(row->metric2), static_cast<int>(row->metric3), static_cast<int>(row->metric4),
        static_cast<int>(row->metric5));
    return BSTR(&out);
}

void routing_table_print(unsigned flags) {
    gc_scope gc;
    const forward_table* rt = routing_table_get(gc.get());
    TUN_MSG(flags, "SYSTEM ROUTING TABLE");
    // The heading has already been written, so an unreadable table shows up in the log as a
    // heading without rows.
    if (!rt) return;
    for (size_t i = 0; i < rt->num_entries; ++i)
        TUN_MSG(flags, "%s", routing_table_row_text(&rt->table[i], gc.get()));
}

}  // namespace tunproxy
