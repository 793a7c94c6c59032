/*
 * Checks that files and folders named by options can be used, and completes and checks a whole
 * options record. Post-processing runs in three steps over one shared record: mutation fills in
 * defaults and builds the connection list, verification reads the result and logs broken rules,
 * and the last step tests paths. The order matters because verification judges the values that
 * mutation settled. A broken rule is only logged, so one pass can report several.
 */
#include "common/tunproxy/options/option_checks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/options/cnat.h"
#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/link_proto.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/base/platform.h"
#include "common/tunproxy/road/tap.h"

namespace tunproxy {

// The tests run in a fixed order and stop at the first that fails, so at most one reason is logged
// per call. A null file counts as no problem, which lets callers pass options that were never set.
bool file_access_check(unsigned type, const char* file, int mode, const char* description) {
    if (!file) return false;
    if ((type & CHECK_ALLOW_INLINE) && !std::strcmp(file, "[[INLINE]]")) return false;
    if ((type & CHECK_ALLOW_STDIN) && !std::strcmp(file, "stdin")) return false;
    int err = 0;
    if (type & CHECK_DIRECTORY) {
        gc_scope gc;
        // path_dirname gets a duplicate, so the caller's const text stays untouched whatever
        // happens to the argument.
        char* copy = gc_strdup(file, gc.get());
        if (platform_access(path_dirname(copy), mode | X_OK) != 0) err = errno;
    }
    if (!err && (type & CHECK_FILE)) {
        if (platform_access(file, mode) != 0) err = errno;
    }
    if (!err && (type & CHECK_WRITABLE_IF_EXISTS)) {
        // A file that does not exist is fine here. The existence test must come first, so that
        // errno belongs to the failed write test and not to a missing file.
        if (platform_access(file, F_OK) == 0 && platform_access(file, W_OK) != 0) err = errno;
    }
    if (err > 0) {
        TUN_MSG(LOG_OPTIONS_ERROR | LOG_PLAIN_LINE, "%s fails with '%s': %s", description, file,
                std::strerror(err));
        return true;
    }
    return false;
}

bool file_access_check_chroot(const char* chroot_dir, const char* file, const char* description) {
    if (!chroot_dir) return file_access_check(CHECK_FILE, file, X_OK, description);
    gc_scope gc;
    // The 2 extra bytes are the slash and the terminator: "/jail" and "up.sh" need 5 + 5 + 2 = 12
    // bytes for "/jail/up.sh".
    buffer joined = buffer_alloc_gc(std::strlen(chroot_dir) + std::strlen(file ? file : "") + 2, gc.get());
    buffer_append_printf(&joined, "%s/%s", chroot_dir, file ? file : "");
    TUN_ASSERT_TEXT("options.c", 1545, BLEN(&joined) > 0, "chroot_file.len > 0");
    return file_access_check(CHECK_FILE, BSTR(&joined), X_OK, description);
}

// --- post-processing ---

namespace {

constexpr unsigned kOptionsError = LOG_OPTIONS_ERROR | LOG_PLAIN_LINE | LOG_USAGE;

void rule(const char* text) {
    TUN_MSG(kOptionsError, "%s", text);
}

// Two unset texts do not count as equal, so rules that compare addresses stay quiet when neither
// was given.
bool same(const char* a, const char* b) {
    return a && b && !std::strcmp(a, b);
}

dev_kind device_kind(const options* o) {
    return tuntap_device_type(o->dev, o->dev_type);
}

}  // namespace

void options_mutate_invariant(options* o) {
    // Must come before the last block of this function, which turns the flag into the manual
    // address method.
    if (o->inetd == 2) o->ifconfig_noexec = true;
    const dev_kind dev = device_kind(o);
    // The default delay of 5 applies only when no route-delay was read; a bare route-delay also
    // sets the defined flag and so keeps its 0.
    if ((dev == dev_kind::tun || dev == dev_kind::tap) && o->mode == 0 && !o->route_delay_defined) {
        o->route_delay_defined = true;
        o->route_delay = 5;
    }
    // Not running ifconfig is expressed as the manual method from here on. This replaces an
    // ip-win32 method chosen earlier, and the flag is cleared because the method now carries the
    // meaning.
    if (o->ifconfig_noexec) {
        o->tuntap_options.ip_win32_type = IP_WIN32_MANUAL;
        o->ifconfig_noexec = false;
    }
}

void connection_entry_mutate(options* o, connection_entry* ce) {
    // True when none of the local address, local port or bind options was given; only then may the
    // lines below drop local binding by themselves.
    const bool unbound = !ce->local && !ce->local_port_defined && !ce->bind_defined;
    if (unbound && (ce->proto == PROTO_TCPv4_CLIENT || ce->proto == PROTO_TCPv6_CLIENT))
        ce->bind_local = false;
    if (unbound && ce->proto == PROTO_UDPv4 && ce->socks_proxy_server) ce->bind_local = false;
    // local_port_defined stays as it was, so verification can still report a local port combined
    // with nobind.
    if (!ce->bind_local) ce->local_port = 0;
    // Only TCP against non-TCP is compared, not the address family: forcing udp disables a
    // tcp-client entry but keeps a udp6 one. The range test has to precede proto_is_tcp, which
    // asserts on a bad number.
    if (o->proto_force >= 0 && ce->proto >= 0 && ce->proto < PROTO_N &&
        proto_is_tcp(o->proto_force) != proto_is_tcp(ce->proto))
        ce->flags |= CONNECTION_DISABLED;
    if (o->ce.mssfix_default && ce->fragment) ce->mssfix = ce->fragment;
    // Ensures that at least one of the two MTU kinds is marked as defined. It never sets the
    // second one, so both being set still means that the options gave both.
    if (!ce->tun_mtu_defined && !ce->link_mtu_defined) ce->tun_mtu_defined = true;
    if (device_kind(o) == dev_kind::tap && !ce->tun_mtu_extra_defined) {
        ce->tun_mtu_extra_defined = true;
        ce->tun_mtu_extra = 32;
    }
}

void options_postprocess_mutate(options* o) {
    // expand_keepalive works on a small record of its own, so the fields are copied in and the
    // three ping results are copied back.
    keepalive_fields k;
    k.mode = o->mode;
    k.keepalive_ping = o->keepalive_ping;
    k.keepalive_timeout = o->keepalive_timeout;
    k.ping_send_timeout = o->ping_send_timeout;
    k.ping_rec_timeout = o->ping_rec_timeout;
    k.ping_rec_timeout_action = o->ping_rec_timeout_action;
    expand_keepalive(&k);
    o->ping_send_timeout = k.ping_send_timeout;
    o->ping_rec_timeout = k.ping_rec_timeout;
    o->ping_rec_timeout_action = k.ping_rec_timeout_action;

    options_mutate_invariant(o);

    // Runs only when no connection block has already created a list. Several remotes, or a forced
    // list, give one entry each, starting as a copy of o->ce with the remote laid over it; a
    // single remote goes straight into o->ce and no list is made.
    if (o->remote_list && !o->connection_list) {
        const remote_list* l = o->remote_list;
        if (l->len > 1 || o->force_connection_list) {
            for (int i = 0; i < l->len; ++i) {
                const remote_entry* re = l->array[i];
                TUN_ASSERT_TEXT("options.c", 1405, re->remote != nullptr, "re->remote");
                connection_entry* ace = connection_entry_add(o, kOptionsError);
                TUN_ASSERT_TEXT("options.c", 1408, ace != nullptr, "ace");
                *ace = o->ce;
                connection_entry_load_remote(ace, re);
            }
        } else if (l->len == 1) {
            connection_entry_load_remote(&o->ce, l->array[0]);
        } else {
            assertion_failed_break("options.c", 1418, "0");
        }
    }
    // Must follow the list building above, so that entries made from remotes are completed too.
    // Without a list, o->ce is the one connection.
    if (o->connection_list) {
        for (int i = 0; i < o->connection_list->len; ++i)
            connection_entry_mutate(o, o->connection_list->array[i]);
    } else {
        connection_entry_mutate(o, &o->ce);
    }
}

// Each rule is tested on its own and logs its own message, so one entry can produce several. It
// expects connection_entry_mutate to have run first.
void connection_entry_verify(const options* o, const connection_entry* ce) {
    const dev_kind dev = device_kind(o);
    const int proto = ce->proto;
    if (!o->dev) TUN_MSG(kOptionsError, "You must define %s", "TUN/TAP device (--dev)");
    if (proto == PROTO_TCPv4)
        rule(
            "--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or --proto "
            "tcp-client");
    if (proto == PROTO_TCPv6)
        rule(
            "--proto tcp6 is ambiguous in this context.  Please specify --proto tcp6-server or --proto "
            "tcp6-client");
    if (o->daemon && o->inetd) rule("only one of --daemon or --inetd may be specified");
    if (o->inetd && (ce->local || ce->remote)) rule("--local or --remote cannot be used with --inetd");
    if (o->inetd && proto == PROTO_TCPv4_CLIENT) rule("--proto tcp-client cannot be used with --inetd");
    if (o->inetd == 2 && proto != PROTO_TCPv4_SERVER)
        rule("--inetd nowait can only be used with --proto tcp-server");
    if (o->inetd == 2) rule("--inetd nowait can only be used in TLS mode");
    if (o->inetd == 2 && dev != dev_kind::tap) rule("--inetd nowait only makes sense in --dev tap mode");
    if (o->lladdr && dev != dev_kind::tap) rule("--lladdr can only be used in --dev tap mode");
    const bool tcp_client = proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv6_CLIENT;
    if (ce->connect_retry_defined && !tcp_client)
        rule("--connect-retry doesn't make sense unless also used with --proto tcp-client or tcp6-client");
    if (ce->connect_timeout_defined && !tcp_client)
        rule("--connect-timeout doesn't make sense unless also used with --proto tcp-client or tcp6-client");
    if (o->ce.tun_mtu_defined && o->ce.link_mtu_defined)
        TUN_MSG(
            kOptionsError,
            "only one of --tun-mtu or --link-mtu may be defined (note that --ifconfig implies --link-mtu %d)",
            1500);
    TUN_ASSERT_TEXT("socket.c", 2475, proto >= 0 && proto < PROTO_N, "0");
    const bool udp = proto_is_udp(proto);
    if (!udp && o->mtu_test) rule("--mtu-test only makes sense with --proto udp");
    if (proto_is_network(proto) && same(ce->local, ce->remote) && ce->local_port == ce->remote_port)
        rule("--remote and --local addresses are the same");
    if (same(ce->remote, o->ifconfig_local) || same(ce->remote, o->ifconfig_remote_netmask))
        rule("--local and --remote addresses must be distinct from --ifconfig addresses");
    if (same(ce->local, o->ifconfig_local) || same(ce->local, o->ifconfig_remote_netmask))
        rule("--local addresses must be distinct from --ifconfig addresses");
    if (same(o->ifconfig_local, o->ifconfig_remote_netmask))
        rule("local and remote/netmask --ifconfig addresses must be different");
    // Mutation clears bind_local only when bind, local and lport were all absent, so that
    // automatic step cannot set off this rule or the next two.
    if (ce->bind_defined && !ce->bind_local) rule("--bind and --nobind can't be used together");
    if (ce->local && !ce->bind_local) rule("--local and --nobind don't make sense when used together");
    if (ce->local_port_defined && !ce->bind_local)
        rule("--lport and --nobind don't make sense when used together");
    // A tcp-client entry with neither a remote nor a local binding option is reported here and
    // again by the TCP client rule below, because mutation has already cleared its bind_local.
    if (!ce->remote && !ce->bind_local) rule("--nobind doesn't make sense unless used with --remote");
    if (dev == dev_kind::tun && (!o->ifconfig_local || !o->ifconfig_remote_netmask))
        rule("On Windows, --ifconfig is required when --dev tun is used");
    if (o->tuntap_options.ip_win32_defined && (!o->ifconfig_local || !o->ifconfig_remote_netmask))
        rule("On Windows, --ip-win32 doesn't make sense unless --ifconfig is also used");
    if (o->tuntap_options.dhcp_options && o->tuntap_options.ip_win32_type != IP_WIN32_DYNAMIC &&
        o->tuntap_options.ip_win32_type != IP_WIN32_ADAPTIVE)
        rule("--dhcp-options requires --ip-win32 dynamic or adaptive");
    if (!udp && ce->fragment) rule("--fragment can only be used with --proto udp");
    if (!udp && ce->explicit_exit_notification)
        rule("--explicit-exit-notify can only be used with --proto udp");
    if (!ce->remote && tcp_client) rule("--remote MUST be used in TCP Client mode");
    if (ce->http_proxy_options && proto != PROTO_TCPv4_CLIENT)
        rule("--http-proxy MUST be used in TCP Client mode (i.e. --proto tcp-client)");
    if (ce->http_proxy_options && !ce->http_proxy_options->server)
        rule("--http-proxy not specified but other http proxy options present");
    if (ce->http_proxy_options && ce->socks_proxy_server)
        rule("--http-proxy can not be used together with --socks-proxy");
    if (ce->socks_proxy_server && proto == PROTO_TCPv4_SERVER)
        rule("--socks-proxy can not be used in TCP Server mode");
    if ((proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER) && o->connection_list)
        rule("TCP server mode allows at most one --remote address");
}

void options_postprocess_verify(const options* o) {
    if (o->connection_list) {
        for (int i = 0; i < o->connection_list->len; ++i)
            connection_entry_verify(o, o->connection_list->array[i]);
    } else {
        connection_entry_verify(o, &o->ce);
    }
}

bool options_postprocess_files(const options* o) {
    // The results are joined with |=, which does not short-circuit, so every bad path is logged in
    // one pass.
    bool problem = false;
    problem |= file_access_check(CHECK_FILE, o->chroot_dir, R_OK | X_OK, "--chroot directory");
    // The folder must be accessible, but the file itself may be missing; if it exists it must be
    // writable.
    problem |=
        file_access_check(CHECK_DIRECTORY | CHECK_WRITABLE_IF_EXISTS, o->writepid, R_OK | W_OK, "--writepid");
    problem |= file_access_check(CHECK_DIRECTORY | CHECK_WRITABLE_IF_EXISTS, o->status_file, R_OK | W_OK,
                                 "--status");
    if (problem) TUN_MSG(kOptionsError, "Please correct these errors.");
    return problem;
}

void options_postprocess(options* o) {
    options_postprocess_mutate(o);
    options_postprocess_verify(o);
    options_postprocess_files(o);
}

}  // namespace tunproxy
