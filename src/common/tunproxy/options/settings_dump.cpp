/*
 * Turns a filled options structure into two kinds of output: a readable listing in the log and a
 * set of environment variables. The listing walks the structure in a fixed order, going down into
 * connection profiles, proxy settings and TAP settings, and hands routes and client NAT to their
 * own printers. The export covers a much smaller part: a few process-wide values and the
 * connection entries, whose variable names carry an index. Both paths read the options through
 * const pointers and keep no state between calls, so they report whatever the structure holds at
 * that moment.
 */
#include "common/tunproxy/options/settings_dump.h"

#include <unistd.h>

#include <cstdio>

#include "common/tunproxy/options/cnat.h"
#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/link_proto.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/base/socket_addr.h"

namespace tunproxy {

namespace {

// One level is shared by all messages printed here, so the listing is shown or suppressed as a
// whole.
constexpr unsigned D = SETTINGS_DUMP_FLAGS;

// Taking long long lets int, unsigned and plain enum fields widen at the call, so the argument
// matches %lld whatever the field's type. Enum-like settings therefore appear as raw numbers.
void num(const char* name, long long v) {
    TUN_MSG(D, "  %s = %lld", name, v);
}
void flag(const char* name, bool v) {
    TUN_MSG(D, "  %s = %s", name, v ? "ENABLED" : "DISABLED");
}
// Null needs its own branch because %s requires a real string. The missing quotes also keep an
// unset option ([UNDEF]) distinct from an empty one ('').
void text(const char* name, const char* v) {
    if (v)
        TUN_MSG(D, "  %s = '%s'", name, v);
    else
        TUN_MSG(D, "  %s = [UNDEF]", name);
}

// The indexed name comes from an arena local to this call, and env_int passes a value from its own
// stack, so the set must not hold on to either pointer after env_set_add returns. A null value is
// handed on as it is, without the placeholder that text() prints.
void env_text(env_set* es, const char* name, int index, const char* value) {
    gc_scope gc;
    env_set_add(es, env_name_indexed(name, index, gc.get()), value);
}

// The longest int, -2147483648, takes 11 characters plus the terminator, so 32 bytes cannot
// truncate it.
void env_int(env_set* es, const char* name, int index, int value) {
    char v[32];
    std::snprintf(v, sizeof v, "%d", value);
    env_text(es, name, index, v);
}

}  // namespace

// Null prints nothing at all, so the BEGIN/END pair appears only for an entry that has proxy
// options.
void http_proxy_options_dump(const http_proxy_options* h) {
    if (!h) return;
    TUN_MSG(D, "BEGIN http_proxy");
    text("server", h->server);
    num("port", h->port);
    text("auth_method_string", h->auth_method_string);
    text("auth_file", h->auth_file);
    flag("retry", h->retry);
    num("timeout", h->timeout);
    text("http_version", h->http_version);
    text("user_agent", h->user_agent);
    TUN_MSG(D, "END http_proxy");
}

void connection_entry_dump(const connection_entry* ce) {
    TUN_MSG(D, "  proto = %s", proto_to_text(ce->proto, false));
    text("local", ce->local);
    num("local_port", ce->local_port);
    text("remote", ce->remote);
    num("remote_port", ce->remote_port);
    flag("remote_float", ce->remote_float);
    flag("bind_defined", ce->bind_defined);
    flag("bind_local", ce->bind_local);
    num("connect_retry_seconds", ce->connect_retry_seconds);
    num("connect_timeout", ce->connect_timeout);
    num("connect_retry_max", ce->connect_retry_max);
    if (ce->http_proxy_options) http_proxy_options_dump(ce->http_proxy_options);
    // Unlike the HTTP proxy block, the SOCKS fields are printed even when unset; a missing server
    // shows as [UNDEF] next to its port.
    text("socks_proxy_server", ce->socks_proxy_server);
    num("socks_proxy_port", ce->socks_proxy_port);
    flag("socks_proxy_retry", ce->socks_proxy_retry);
    num("tun_mtu", ce->tun_mtu);
    flag("tun_mtu_defined", ce->tun_mtu_defined);
    num("link_mtu", ce->link_mtu);
    flag("link_mtu_defined", ce->link_mtu_defined);
    num("tun_mtu_extra", ce->tun_mtu_extra);
    flag("tun_mtu_extra_defined", ce->tun_mtu_extra_defined);
    num("mtu_discover_type", ce->mtu_discover_type);
    num("fragment", ce->fragment);
    num("mssfix", ce->mssfix);
    TUN_MSG(D, "  explicit_exit_notification = %d", ce->explicit_exit_notification);
}

// The default entry is printed first, whether or not a list exists. List entries count from 0 here
// but from 1 in settings_export, so "[0]" in the log corresponds to the variables with index 1.
void connection_profiles_dump(const options* o) {
    TUN_MSG(D, "Connection profiles [default]:");
    connection_entry_dump(&o->ce);
    if (o->connection_list) {
        for (int i = 0; i < o->connection_list->len; ++i) {
            TUN_MSG(D, "Connection profiles [%d]:", i);
            connection_entry_dump(o->connection_list->array[i]);
        }
    }
    TUN_MSG(D, "Connection profiles END");
}

// The address texts share one arena for the whole loop. A count of 0 prints no line, and count
// must not exceed the array behind addrs, since nothing here checks it.
void dhcp_addresses_dump(const uint32_t* addrs, const char* type, int count) {
    gc_scope gc;
    for (int i = 0; i < count; ++i)
        TUN_MSG(D, "  %s[%d] = %s", type, i, ipv4_to_text(addrs[i], 0, gc.get()));
}

void tap_options_dump(const tap_options* to) {
    flag("ip_win32_defined", to->ip_win32_defined);
    num("ip_win32_type", to->ip_win32_type);
    num("dhcp_masq_offset", to->dhcp_masq_offset);
    num("dhcp_lease_time", to->dhcp_lease_time);
    num("tap_sleep", to->tap_sleep);
    flag("dhcp_options", to->dhcp_options);
    flag("dhcp_renew", to->dhcp_renew);
    flag("dhcp_pre_release", to->dhcp_pre_release);
    flag("dhcp_release", to->dhcp_release);
    text("domain", to->domain);
    text("netbios_scope", to->netbios_scope);
    num("netbios_node_type", to->netbios_node_type);
    flag("disable_nbt", to->disable_nbt);
    dhcp_addresses_dump(to->dns, "DNS", to->dns_len);
    dhcp_addresses_dump(to->wins, "WINS", to->wins_len);
    dhcp_addresses_dump(to->ntp, "NTP", to->ntp_len);
    dhcp_addresses_dump(to->nbdd, "NBDD", to->nbdd_len);
}

// Fields are listed by hand, so a new option stays out of the log until a line is added here. The
// pointer must not be null, as it is dereferenced at once.
void settings_dump(const options* o) {
    TUN_MSG(D, "Current Parameter Settings:");
    text("config", o->config);
    num("mode", o->mode);
    connection_profiles_dump(o);
    flag("remote_random", o->remote_random);
    text("ipchange", o->ipchange);
    text("dev", o->dev);
    text("dev_type", o->dev_type);
    text("dev_node", o->dev_node);
    text("lladdr", o->lladdr);
    num("topology", o->topology);
    flag("tun_ipv6", o->tun_ipv6);
    text("ifconfig_local", o->ifconfig_local);
    text("ifconfig_remote_netmask", o->ifconfig_remote_netmask);
    flag("ifconfig_noexec", o->ifconfig_noexec);
    flag("ifconfig_nowarn", o->ifconfig_nowarn);
    text("ifconfig_ipv6_local", o->ifconfig_ipv6_local);
    num("ifconfig_ipv6_netbits", o->ifconfig_ipv6_netbits);
    text("ifconfig_ipv6_remote", o->ifconfig_ipv6_remote);
    num("shaper", o->shaper);
    num("mtu_test", o->mtu_test);
    flag("mlock", o->mlock);
    num("keepalive_ping", o->keepalive_ping);
    num("keepalive_timeout", o->keepalive_timeout);
    num("inactivity_timeout", o->inactivity_timeout);
    num("ping_send_timeout", o->ping_send_timeout);
    num("ping_rec_timeout", o->ping_rec_timeout);
    num("ping_rec_timeout_action", o->ping_rec_timeout_action);
    flag("ping_timer_remote", o->ping_timer_remote);
    num("remap_sigusr1", o->remap_sigusr1);
    flag("persist_tun", o->persist_tun);
    flag("persist_local_ip", o->persist_local_ip);
    flag("persist_remote_ip", o->persist_remote_ip);
    flag("persist_key", o->persist_key);
    flag("passtos", o->passtos);
    num("resolve_retry_seconds", o->resolve_retry_seconds);
    text("username", o->username);
    text("groupname", o->groupname);
    text("chroot_dir", o->chroot_dir);
    text("cd_dir", o->cd_dir);
    text("writepid", o->writepid);
    text("up_script", o->up_script);
    text("down_script", o->down_script);
    flag("down_pre", o->down_pre);
    flag("up_restart", o->up_restart);
    flag("up_delay", o->up_delay);
    flag("daemon", o->daemon);
    num("inetd", o->inetd);
    flag("log", o->log);
    flag("suppress_timestamps", o->suppress_timestamps);
    num("nice", o->nice);
    num("verbosity", o->verbosity);
    num("mute", o->mute);
    num("gremlin", o->gremlin);
    text("status_file", o->status_file);
    num("status_file_version", o->status_file_version);
    num("status_file_update_freq", o->status_file_update_freq);
    flag("occ", o->occ);
    num("rcvbuf", o->rcvbuf);
    num("sndbuf", o->sndbuf);
    num("sockflags", o->sockflags);
    flag("fast_io", o->fast_io);
    text("route_script", o->route_script);
    text("route_default_gateway", o->route_default_gateway);
    num("route_default_metric", o->route_default_metric);
    flag("route_noexec", o->route_noexec);
    num("route_delay", o->route_delay);
    num("route_delay_window", o->route_delay_window);
    flag("route_delay_defined", o->route_delay_defined);
    flag("route_nopull", o->route_nopull);
    flag("route_gateway_via_dhcp", o->route_gateway_via_dhcp);
    num("max_routes", o->max_routes);
    flag("allow_pull_fqdn", o->allow_pull_fqdn);
    // The route printer takes the level as an argument and so follows the rest of the listing;
    // client_nat_print on the next line has no such parameter. Both are skipped when their list is
    // null.
    if (o->routes) route_option_list_print(o->routes, D);
    if (o->client_nat) client_nat_print(o->client_nat);
    flag("show_net_up", o->show_net_up);
    num("route_method", o->route_method);
    flag("block_outside_dns", o->block_outside_dns);
    tap_options_dump(&o->tuntap_options);
}

// Proxy variables are set only when that proxy is configured, and a SOCKS port without a server is
// left out. Nothing here removes variables that an earlier export put into the set.
void connection_entry_export(env_set* es, const connection_entry* ce, int index) {
    env_text(es, "proto", index, proto_to_text(ce->proto, false));
    env_text(es, "local", index, ce->local);
    env_int(es, "local_port", index, ce->local_port);
    env_text(es, "remote", index, ce->remote);
    env_int(es, "remote_port", index, ce->remote_port);
    if (ce->http_proxy_options) {
        env_text(es, "http_proxy_server", index, ce->http_proxy_options->server);
        env_int(es, "http_proxy_port", index, ce->http_proxy_options->port);
    }
    if (ce->socks_proxy_server) {
        env_text(es, "socks_proxy_server", index, ce->socks_proxy_server);
        env_int(es, "socks_proxy_port", index, ce->socks_proxy_port);
    }
}

// The buffer v is reused for each number, so every value has to be added before the next snprintf
// overwrites it.
void settings_export(env_set* es, const options* o) {
    char v[32];
    env_set_add(es, "config", o->config);
    std::snprintf(v, sizeof v, "%d", o->verbosity);
    env_set_add(es, "verb", v);
    std::snprintf(v, sizeof v, "%d", o->daemon ? 1 : 0);
    env_set_add(es, "daemon", v);
    std::snprintf(v, sizeof v, "%d", o->log ? 1 : 0);
    env_set_add(es, "daemon_log_redirect", v);
    // This is the clock at the time of the export. The cast makes the argument match %u even where
    // the time type is wider than unsigned.
    std::snprintf(v, sizeof v, "%u", static_cast<unsigned>(time_now()));
    env_set_add(es, "daemon_start_time", v);
    // A process forked later has a different id, so the export has to run after any fork into the
    // background for this to name the running process.
    std::snprintf(v, sizeof v, "%d", static_cast<int>(::getpid()));
    env_set_add(es, "daemon_pid", v);
    // The list replaces the default entry instead of adding to it: two profiles give indexes 1 and
    // 2, and o->ce is not exported. Without a list, o->ce takes index 1, so a single connection
    // uses the same names either way. A list of length 0 yields no connection variables.
    if (o->connection_list) {
        for (int i = 0; i < o->connection_list->len; ++i)
            connection_entry_export(es, o->connection_list->array[i], i + 1);
    } else {
        connection_entry_export(es, &o->ce, 1);
    }
}

}  // namespace tunproxy
