/*
 * Sets up, fills and releases an options record whose lists and entries live in the record's own
 * arena. options_set_defaults comes first because it overwrites the whole record; the add
 * functions then create their list on first use and append entries to it. One options_gc_free
 * releases the lot, unless options_detach has cut the arena from the record.
 */
#include "common/tunproxy/options.h"

#include <new>

#include "common/tunproxy/error.h"

namespace tunproxy {

namespace {
// The arena releases raw memory and knows nothing of T, so no destructor runs; use it for types
// that need none.
template <typename T>
T* arena_new(gc_arena* gc) {
    void* p = gc_arena_malloc(sizeof(T), true, gc);
    return new (p) T;
}
}  // namespace

// A second call returns the existing record untouched, so settings from an earlier keyword survive
// and the defaults apply just once.
http_proxy_options* http_proxy_options_once(http_proxy_options** slot, gc_arena* gc) {
    if (!*slot) {
        http_proxy_options* h = arena_new<http_proxy_options>(gc);
        h->timeout = 5;
        h->http_version = "1.0";
        *slot = h;
    }
    return *slot;
}

void connection_entry_copy(connection_entry* dst, const connection_entry* src, gc_arena* gc) {
    *dst = *src;
    // The proxy record is changed in place by later keywords: each entry owns its own.
    if (src->http_proxy_options) {
        dst->http_proxy_options = arena_new<http_proxy_options>(gc);
        *dst->http_proxy_options = *src->http_proxy_options;
    }
}

void options_set_defaults(options* o) {
    *o = options{};
    o->gc_owned = true;
    o->mode = 0;
    o->topology = TOP_NET30;
    o->ce.proto = 1;  // udp
    o->ce.local_port = 1194;
    o->ce.remote_port = 1194;
    o->ce.connect_retry_seconds = 5;
    o->ce.connect_timeout = 10;
    o->ce.connect_retry_max = 0;
    o->ce.bind_local = true;
    o->ce.tun_mtu = 1500;
    o->ce.link_mtu = 1500;
    o->ce.mtu_discover_type = MTU_DISCOVER_UNSET;
    o->ce.mssfix = 1450;
    o->verbosity = 1;
    o->status_file_update_freq = 60;
    o->status_file_version = 1;
    o->resolve_retry_seconds = RESOLVE_RETRY_INFINITE;
    o->proto_force = -1;
    o->route_delay_window = 30;
    o->max_routes = 100;
    o->occ = true;
    o->tuntap_options.ip_win32_type = IP_WIN32_DYNAMIC;
    // 365 days of 86400 seconds.
    o->tuntap_options.dhcp_lease_time = 31536000;
    o->tuntap_options.dhcp_masq_offset = 0;
    o->route_method = ROUTE_METHOD_OPTION_ADAPTIVE;
    o->block_outside_dns = false;
    o->allow_recursive_routing = false;
}

void options_gc_free(options* o) {
    if (o->gc_owned && o->gc.list) gc_arena_free_all(&o->gc);
}

// Frees nothing: another holder of the arena list must release it. Afterwards options_gc_free
// finds a null list and does nothing.
void options_detach(options* o) {
    o->gc.list = nullptr;
    o->routes = nullptr;
    o->client_nat = nullptr;
}

connection_entry* connection_entry_add(options* o, unsigned msglevel) {
    if (!o->connection_list) o->connection_list = arena_new<connection_list>(&o->gc);
    connection_list* l = o->connection_list;
    // Tested before allocating, so a full list stays unchanged and the caller gets null to handle.
    if (l->len >= OPTION_LIST_MAX) {
        TUN_MSG(msglevel, "Maximum number of 'connection' options (%d) exceeded", OPTION_LIST_MAX);
        return nullptr;
    }
    connection_entry* e = arena_new<connection_entry>(&o->gc);
    l->array[l->len++] = e;
    return e;
}

remote_entry* remote_entry_add(options* o, unsigned msglevel) {
    if (!o->remote_list) o->remote_list = arena_new<remote_list>(&o->gc);
    remote_list* l = o->remote_list;
    if (l->len >= OPTION_LIST_MAX) {
        TUN_MSG(msglevel, "Maximum number of 'remote' options (%d) exceeded", OPTION_LIST_MAX);
        return nullptr;
    }
    remote_entry* e = arena_new<remote_entry>(&o->gc);
    l->array[l->len++] = e;
    return e;
}

// A null name or negative number means not given and keeps what ce holds: with remote_port -1 a
// port of 1194 stays, while 0 would replace it.
void connection_entry_load_remote(connection_entry* ce, const remote_entry* re) {
    if (re->remote) ce->remote = re->remote;
    if (re->remote_port >= 0) ce->remote_port = re->remote_port;
    if (re->proto >= 0) ce->proto = re->proto;
}

}  // namespace tunproxy
