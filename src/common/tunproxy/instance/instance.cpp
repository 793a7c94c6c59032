/*
 * Brings a tunnel instance up from its options and takes it down again, with the pending signal
 * deciding what outlives the run. init_context_level1 comes first; each run then goes through
 * init_instance, which picks a profile, prepares the link, opens the device and connects, and
 * which closes the instance itself if a signal is pending at its end. instance_up finishes the
 * start, at once or through instance_route_delay_check. State in c1 can survive a soft restart
 * while c2 is reset on each initialisation, and the *_owned flags say which context frees a shared
 * object. The link is reached only through the g_link_ops table.
 */
#include "common/tunproxy/instance/instance.h"
#include "common/tunproxy/base/engine_hooks.h"

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <new>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/options/cached_time.h"
#include "common/tunproxy/road/dns_filter.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/fragment.h"
#include "common/tunproxy/link/http_proxy.h"
#include "common/tunproxy/options/link_proto.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/options_string.h"
#include "common/tunproxy/base/platform.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/link/socks.h"
#include "common/tunproxy/link/status.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/road/tap_netsh.h"

namespace tunproxy {

namespace {

// Link modes handed to phase 1: connect or bind, listen, accept from the
// parent's listening socket.
constexpr int kLinkModeDefault = LS_MODE_DEFAULT;
constexpr int kLinkModeListen = LS_MODE_TCP_LISTEN;
constexpr int kLinkModeAcceptFrom = LS_MODE_TCP_ACCEPT_FROM;

// An unchecked downcast, valid only for sockets that endpoint_create made. A replacement table
// must therefore bring its own create together with the operations that use its sockets.
link_endpoint* endpoint(link_socket* ls) {
    return static_cast<link_endpoint*>(ls);
}

link_socket* endpoint_create() {
    return link_new();
}

// Collects what the link needs from the selected profile (ce), the options common to all profiles,
// and c1. It has to run after select_next_profile and make_proxies, which fill the first and the
// last of these.
void endpoint_phase1(instance_context* c, int mode) {
    const options* o = &c->opts;
    const connection_entry& ce = o->ce;
    link_settings s;
    s.local_host = ce.local;
    s.local_port = ce.local_port;
    s.remote_host = ce.remote;
    s.remote_port = ce.remote_port;
    s.proto = ce.proto;
    s.mode = mode;
    // Set only where a stream child was handed its parent's listening socket; null otherwise.
    s.accept_from = c->c2.listen_parent ? endpoint(c->c2.listen_parent) : nullptr;
    s.http_proxy = c->c1.http_proxy_client;
    s.socks_proxy = c->c1.socks_proxy_client;
    s.bind_local = ce.bind_local;
    s.remote_float = ce.remote_float;
    s.inetd = o->inetd;
    // Points into c1, so addresses that close_instance kept for persist-remote-ip or
    // persist-local-ip are there for the next run.
    s.lsa = &c->c1.addrs;
    s.ipchange_command = o->ipchange;
    s.resolve_retry_seconds = o->resolve_retry_seconds;
    s.connect_retry_seconds = ce.connect_retry_seconds;
    s.connect_timeout = ce.connect_timeout;
    s.connect_retry_max = ce.connect_retry_max;
    s.mtu_discover_type = ce.mtu_discover_type;
    s.rcvbuf = o->rcvbuf;
    s.sndbuf = o->sndbuf;
    s.sockflags = o->sockflags;
    s.connection_profiles_defined = o->connection_list != nullptr;
    s.gremlin = o->gremlin;
    link_setup_phase1(endpoint(c->c2.link), &s);
}

void endpoint_phase2(instance_context* c) {
    // The endpoint reports a restart (10) or stop (15) in the cell; here
    // that is the instance's own signal state.
    link_setup_phase2(endpoint(c->c2.link), &c->c2.frame_, &c->sigctx.sig->pending);
}

void endpoint_close(link_socket* ls) {
    link_close(endpoint(ls));
}
uint32_t endpoint_remote_ipv4(const link_socket* ls) {
    return link_current_remote_ipv4(static_cast<const link_endpoint*>(ls));
}
void endpoint_buffers(link_socket* ls, int rcvbuf, int sndbuf) {
    link_set_buffer_sizes(endpoint(ls), rcvbuf, sndbuf);
}
void endpoint_sockflags(link_socket* ls, unsigned flags) {
    link_apply_sockflags(endpoint(ls), flags);
}

// Used both for the initial value of g_link_ops and to restore it when instance_link_ops_set gets
// null.
instance_link_ops endpoint_ops() {
    instance_link_ops ops;
    ops.create = endpoint_create;
    ops.phase1 = endpoint_phase1;
    ops.phase2 = endpoint_phase2;
    ops.close = endpoint_close;
    ops.current_remote_ipv4 = endpoint_remote_ipv4;
    ops.set_buffers = endpoint_buffers;
    ops.set_sockflags = endpoint_sockflags;
    return ops;
}

instance_link_ops g_link_ops = endpoint_ops();

// The context whose instance_open_tun last opened a device.
instance_context* g_tun_owner = nullptr;

// Sleeps a second at a time and stops early once a signal is latched, so a
// SIGTERM during a long restart pause is not left waiting.
void default_sleep(int seconds) {
    for (int i = 0; i < seconds; ++i) {
        // An interrupted nanosleep is not resumed, so a signal can also cut the current second
        // short.
        timespec one{1, 0};
        nanosleep(&one, nullptr);
        if (signal_latch_poll() || siginfo_static().pending) return;
    }
}

bool is_child(const instance_context* c) {
    return c->context_mode == CM_CHILD_UDP || c->context_mode == CM_CHILD_TCP;
}
// False when no signal state is attached, so these helpers work on a context whose sigctx.sig is
// still null.
bool signal_pending(const instance_context* c) {
    return c->sigctx.sig && c->sigctx.sig->pending;
}
int pending_signal(const instance_context* c) {
    return c->sigctx.sig ? c->sigctx.sig->pending : 0;
}

// The text handed to the down scripts as the cause; null when there is no signal state.
const char* signal_description(const instance_context* c) {
    const signal_state* s = c->sigctx.sig;
    if (!s) return nullptr;
    return signal_cause_text(s->pending, s->text);
}

bool proto_is_server(int proto) {
    return proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER;
}
bool proto_is_client(int proto) {
    return proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv6_CLIENT;
}

uint32_t ipv4_of(const socket_address* a) {
    return a->addr.sa.sa_family == AF_INET ? ntohl(a->addr.in4.sin_addr.s_addr) : 0;
}

// Must follow instance_frame_init, which settles the extras counted here. With link_mtu 1500,
// extra_frame 2, extra_tun 0, extra_buffer 8 and extra_link 3, each buffer gets 1500 + 2 + 0 + 16
// + 6 = 1524 bytes.
work_buffers* work_buffers_new(const frame* f) {
    const int size = f->link_mtu + f->extra_frame + f->extra_tun + 2 * f->extra_buffer + 2 * f->extra_link;
    auto* b = new work_buffers();
    b->read_tun_buf = buffer_alloc(static_cast<size_t>(size));
    b->aux_buf = buffer_alloc(static_cast<size_t>(size));
    b->read_link_buf = buffer_alloc(static_cast<size_t>(size));
    return b;
}

void work_buffers_free(work_buffers* b) {
    if (!b) return;
    buffer_free(&b->read_link_buf);
    buffer_free(&b->read_tun_buf);
    buffer_free(&b->aux_buf);
    delete b;
}

// Needs c1.tun and run_env in place. The context is "init" for a device just opened and "restart"
// for one that was kept.
void run_up_script(instance_context* c, const char* context) {
    const tuntap_t* tt = c->c1.tun;
    gc_scope gc;
    const frame* f = &c->c2.frame_;
    run_up_down_script(c->opts.up_script, tt->actual_name, static_cast<int>(tt->adapter_index),
                       device_type_name(tuntap_device_type(c->opts.dev, c->opts.dev_type)), frame_tun_mtu(f),
                       f->link_mtu, ipv4_to_text(tt->local, ADDR_TEXT_EMPTY_IF_ZERO, gc.get()),
                       ipv4_to_text(tt->remote_netmask, ADDR_TEXT_EMPTY_IF_ZERO, gc.get()), context, nullptr,
                       "up", c->c2.run_env);
}

// Failure is fatal, since going on would leave DNS queries free to bypass the tunnel although the
// option forbids it.
void block_outside_dns(const instance_context* c) {
    if (!c->opts.block_outside_dns) return;
    if (debug_level_get() > 3) TUN_MSG(4 | log_category(0x34), "Blocking outside DNS");
    if (!wfp_block_outside_dns(c->c1.tun->adapter_index)) TUN_MSG(LOG_FATAL, "Blocking DNS failed!");
}

// Runs at each close of an owned device, even one that persists; instance_open_tun puts the block
// back when it takes up the kept device.
void unblock_outside_dns(const instance_context* c) {
    if (!c->opts.block_outside_dns) return;
    if (!wfp_uninit()) TUN_MSG(LOG_FATAL, "Uninitialising WFP failed!");
}

// Adds the routes and runs the route-up script.
void do_route(instance_context* c) {
    const options* o = &c->opts;
    env_set* es = c->c2.run_env;
    route_list* rl = c->c1.routes;
    route_ipv6_list* rl6 = c->c1.routes6;
    // route_noexec skips the routes and the redirect_gateway variable, but the route-up script
    // below still runs and can add routes itself.
    if (!o->route_noexec && (rl || rl6)) {
        routes_add_all(rl, rl6, c->c1.tun, static_cast<unsigned>(o->route_method) & ROUTE_METHOD_MASK, es);
        char v[16];
        // The value is the masked flag bit itself, or 0 when there is no IPv4 list.
        bounded_snprintf(v, sizeof v, "%d", rl ? static_cast<int>(rl->flags & RG_ENABLE) : 0);
        env_set_add(es, "redirect_gateway", v);
    }
    if (o->route_script) {
        env_set_add(es, "script_type", "route-up");
        argv a;
        argv_format(&a, "%sc", o->route_script);
        run_script(&a, es, S_SCRIPT, "--route-up");
        argv_free(&a);
    }
    // The option prints the tables at any verbosity; otherwise they appear only from level 7 up.
    if (o->show_net_up) {
        routing_table_print(0x1001);
        adapter_list_print(0x1001);
    } else if (debug_level_get() >= 7) {
        routing_table_print(0x46001087);
        adapter_list_print(0x46001087);
    }
}

void close_tun_now(instance_context* c) {
    if (debug_level_get() > 1) TUN_MSG(2 | log_category(0x16), "Closing TUN/TAP interface");
    close_tun(c->c1.tun);
    // instance_open_tun takes a non-null pointer here for a preserved device, so it must be
    // cleared along with the close.
    c->c1.tun = nullptr;
    c->c1.tun_owned = false;
}

// Runs once per context: a non-null priv marks it as done. priv lives in c->arena and not in
// run_arena, so ids_applied is remembered across restarts.
void first_time_setup(instance_context* c) {
    if (!c->first_init || c->priv) return;
    c->priv =
        static_cast<instance_privileges*>(gc_arena_malloc(sizeof(instance_privileges), true, &c->arena));
    new (c->priv) instance_privileges();
    const options* o = &c->opts;
    // The names are looked up before drop_privileges can chroot, after which the system's user
    // database may be out of reach.
    if (o->groupname) platform_group_get(o->groupname, nullptr);
    if (o->username) platform_user_get(o->username, nullptr);
    if (c->daemonized && !o->cd_dir) platform_chdir("/");
    if (o->nice) TUN_MSG(LOG_WARNING, "WARNING: nice %d failed (function not implemented)", o->nice);
}

// A rate of 0 means no shaping. Since c2 is reset for each run, the shaper has to be set up anew
// each time; a pulled rate comes through here as well.
void traffic_shaper_init(instance_context* c) {
    if (!c->opts.shaper) return;
    shaper_set_rate(&c->c2.shaper_, c->opts.shaper);
    shaper_clear_wakeup(&c->c2.shaper_);
    TUN_MSG(1, "Output Traffic Shaping initialized at %d bytes per second", c->c2.shaper_.rate);
}

// An instance whose profile names no remote takes its peer from the first
// packet that arrives, from any address; it starts only when an option
// (--float) says that is wanted. inetd hands over a connected peer.
bool remote_acknowledged(const instance_context* c) {
    const connection_entry& ce = c->opts.ce;
    return ce.remote || ce.remote_float || c->opts.inetd;
}

// Frees what this context owns, in dependency order: the device closes before the environment is
// freed, because its down scripts use it, and run_arena goes last. Needs sigctx.sig, which
// close_instance_context asserts.
void close_instance(instance_context* c) {
    if (c->c2.events_owned) {
        we_destroy(c->c2.events);
        c->c2.events = nullptr;
        c->c2.events_owned = false;
    }
    // All else in a clone is borrowed from the top context, which frees it itself.
    if (c->context_mode == CM_TOP_CLONE) return;
    signal_state* s = c->sigctx.sig;
    // Must come before usr1 is computed: once the signal is a stop, none of the persist options
    // below apply and everything is closed.
    if (c->opts.inetd && (s->pending == SIG_NUM_HUP || s->pending == SIG_NUM_USR1)) {
        s->pending = SIG_NUM_TERM;
        TUN_MSG(1, "Tunnel started by inetd/xinetd cannot restart... Exiting.");
    }
    const bool usr1 = s->pending == SIG_NUM_USR1;
    if (c->c2.buffers_owned) {
        work_buffers_free(c->c2.buffers);
        c->c2.buffers = nullptr;
        c->c2.buffers_owned = false;
    }
    if (c->c2.link_owned && c->c2.link) {
        if (g_link_ops.close) g_link_ops.close(c->c2.link);
        c->c2.link = nullptr;
        c->c2.link_owned = false;
    }
    // A SIGUSR1 with persist_remote_ip keeps both remote addresses; a SIGHUP, or a SIGUSR1 without
    // the option, clears them so that the next run resolves again.
    if (!(usr1 && c->opts.persist_remote_ip)) {
        c->c1.addrs.remote = {};
        c->c1.addrs.actual = {};
    }
    if (!(usr1 && c->opts.persist_local_ip)) c->c1.addrs.local = {};
    close_tun_and_routes(c, false);
    // The status file stays open across every soft restart, with no option needed; init_instance
    // opens one only if c1.status is null.
    if (!usr1 && c->c1.status_owned) {
        status_sink_close(c->c1.status);
        c->c1.status = nullptr;
        c->c1.status_owned = false;
    }
    if (c->c2.frag_state) {
        fragment_state_free(c->c2.frag_state);
        c->c2.frag_state = nullptr;
    }
    if (c->c2.run_env_owned) {
        env_set_free(c->c2.run_env);
        c->c2.run_env = nullptr;
        c->c2.run_env_owned = false;
    }
    release_proxies(c);
    gc_arena_free_all(&c->c2.run_arena);
}

}  // namespace

// Copies the table, so the caller's may be temporary. Change it only while no instance holds a
// link: a socket made by one table's create would otherwise be closed by another's close.
void instance_link_ops_set(const instance_link_ops* ops) {
    g_link_ops = ops ? *ops : endpoint_ops();
}
const instance_link_ops& instance_link_ops_get() {
    return g_link_ops;
}

// --- profiles and proxies ---

void shuffle_profiles(options* o) {
    connection_list* l = o->connection_list;
    if (!l) return;
    // One before the first entry, so that the increment in select_next_profile lands on index 0.
    l->current = -1;
    if (!o->remote_random) return;
    // Only the pointers change places; the selected profile o->ce is a copy and is not touched.
    for (int i = 0; i < l->len; ++i) {
        const int j = std::rand() % l->len;
        if (i != j) {
            connection_entry* t = l->array[i];
            l->array[i] = l->array[j];
            l->array[j] = t;
        }
    }
}

// Steps to the next enabled profile and copies it to o->ce. With three entries and current at 2,
// the step reaches 3, wraps to 0 and raises cycles. Without a list, o->ce stays as the options
// gave it.
void select_next_profile(options* o) {
    connection_list* l = o->connection_list;
    if (!l) return;
    int wraps = 0;
    do {
        // init_sequence_completed sets no_advance, so the profile that worked gets one more try
        // after a restart before the list moves on.
        if (l->no_advance && l->current >= 0) {
            l->no_advance = false;
        } else if (++l->current >= l->len) {
            l->current = 0;
            ++l->cycles;
            // A second wrap within one call means a full round found only disabled entries. From
            // current -1 with three disabled ones, the indexes run 0, 1, 2, 0, 1, 2 and then end
            // here.
            if (++wraps > 1) TUN_MSG(LOG_FATAL, "No usable connection profiles are present");
        }
        // An empty list has nothing to copy: the second wrap above ends it.
        if (l->len == 0) continue;
        // A fresh copy each time, so changes made to o->ce during a run, such as the cleared exit
        // notification, do not reach the stored profile.
        o->ce = *l->array[l->current];
        // The hint replaces the host only until the list has wrapped once; after that the
        // profiles' own hosts are used.
        if (o->remote_ip_hint && !l->cycles) o->ce.remote = o->remote_ip_hint;
    } while (l->len == 0 || (o->ce.flags & CONNECTION_DISABLED));
}

// With a connection list this runs for every profile, since each may name another proxy; without
// one it runs once, from init_context_level1. An HTTP proxy takes precedence if both kinds are
// set.
void make_proxies(instance_context* c) {
    release_proxies(c);
    const connection_entry& ce = c->opts.ce;
    if (ce.http_proxy_options) {
        c->c1.http_proxy_client = http_proxy_create(ce.http_proxy_options);
        c->c1.http_proxy_owned = c->c1.http_proxy_client != nullptr;
    } else if (ce.socks_proxy_server) {
        c->c1.socks_proxy_client = socks_proxy_create(ce.socks_proxy_server, ce.socks_proxy_port,
                                                      ce.socks_proxy_authfile, ce.socks_proxy_retry);
        c->c1.socks_proxy_owned = c->c1.socks_proxy_client != nullptr;
    }
}

void release_proxies(instance_context* c) {
    // Without a list, init_instance does not make the proxies again, so a soft restart must keep
    // them. After any other close, init_context_level1 has to run again to get them back.
    if (pending_signal(c) == SIG_NUM_USR1 && !c->opts.connection_list) return;
    if (c->c1.http_proxy_owned) http_proxy_free(c->c1.http_proxy_client);
    c->c1.http_proxy_client = nullptr;
    c->c1.http_proxy_owned = false;
    if (c->c1.socks_proxy_owned) socks_proxy_free(c->c1.socks_proxy_client);
    c->c1.socks_proxy_client = nullptr;
    c->c1.socks_proxy_owned = false;
}

// Overwrites c1 without freeing it, so nothing owned may be left there. The options must already
// be filled in, as the profile list and the proxy settings are read here.
void init_context_level1(instance_context* c) {
    c->c1 = instance_level1{};
    shuffle_profiles(&c->opts);
    if (!c->opts.connection_list) make_proxies(c);
}

// --- set-up steps ---

int restart_pause_seconds(instance_context* c) {
    // Base pause: 2 seconds for a direct datagram link, the profile's retry time for a stream
    // client or a proxied datagram link, and 1 for a stream server.
    const connection_entry& ce = c->opts.ce;
    const bool proxied = ce.http_proxy_options || ce.socks_proxy_server;
    int sec = 2;
    if (proto_is_udp(ce.proto))
        sec = proxied ? ce.connect_retry_seconds : 2;
    else if (proto_is_client(ce.proto))
        sec = ce.connect_retry_seconds;
    else if (proto_is_server(ce.proto))
        sec = 1;
    if (c->opts.gremlin & 0x7) sec = 0;
    // An override can only lengthen the pause or, as -1, cancel it. With a base of 5, an override
    // of 3 leaves 5, 10 gives 10 and -1 gives 0. It is cleared below, so it counts for one
    // restart.
    if (c->restart_sleep_override > sec)
        sec = c->restart_sleep_override;
    else if (c->restart_sleep_override == -1)
        sec = 0;
    c->restart_sleep_override = 0;
    return sec;
}

void restart_pause(instance_context* c) {
    const int sec = restart_pause_seconds(c);
    if (!sec) return;
    if (debug_level_get() > 2) TUN_MSG(3 | log_category(0x21), "Restart pause, %d second(s)", sec);
    // The hook replaces the whole wait, so it also decides whether a signal ends the pause early;
    // init_instance checks for one afterwards in either case.
    if (auto sleep = engine_hooks_get().instance_sleep)
        sleep(sec);
    else
        default_sleep(sec);
}

// Settles the packet sizes for the selected profile. The order matters: the extras that count
// toward the MTU go in before frame_finalize, those that only enlarge buffers after it, and
// frag_frame is copied from the finished result.
void instance_frame_init(instance_context* c) {
    const connection_entry& ce = c->opts.ce;
    frame* f = &c->c2.frame_;
    if (ce.socks_proxy_server && ce.proto == PROTO_UDPv4) socks_frame_reserve(f);
    if (ce.tun_mtu_extra_defined) f->extra_tun += ce.tun_mtu_extra;
    TUN_ASSERT_TEXT("socket.c", __LINE__, ce.proto >= 0 && ce.proto < PROTO_N, "0");
    // Each packet on a stream transport costs two bytes more than on a datagram one.
    if (!proto_is_datagram(ce.proto)) f->extra_frame += 2;
    // Taken before extra_link grows below, so the later 3 bytes are not part of the adjustment.
    f->align_adjust = f->extra_frame + f->extra_link;
    f->align_flags |= 0xE;
    frame_finalize(f, ce.link_mtu_defined, ce.link_mtu, ce.tun_mtu_defined, ce.tun_mtu);
    // frame_finalize has already run and does not see these. work_buffers_new counts both twice,
    // so they add 2 * 3 + 2 * 8 = 22 bytes to each buffer.
    f->extra_link += 3;
    f->extra_buffer += 8;
    c->c2.frag_frame = *f;
    // The omitted bytes move from extra_frame to extra_tun, so the sum of the two stays the same.
    c->c2.frag_frame.extra_frame -= c->c2.frag_frame_omit.extra_frame;
    c->c2.frag_frame.extra_tun += c->c2.frag_frame_omit.extra_frame;

    if (ce.fragment && c->opts.mtu_test)
        TUN_MSG(LOG_WARNING,
                "WARNING: using --fragment and --mtu-test together may produce an inaccurate MTU "
                "test result");
    const int tun_mtu = frame_tun_mtu(&c->c2.frag_frame);
    if ((ce.mssfix || ce.fragment) && tun_mtu != 1500)
        TUN_MSG(LOG_WARNING,
                "WARNING: normally if you use --mssfix and/or --fragment, you should also set --tun-mtu %d "
                "(currently it is %d)",
                1500, tun_mtu);
}

void instance_option_warnings(const options* o) {
    if (o->ping_send_timeout && !o->ping_rec_timeout)
        TUN_MSG(LOG_WARNING, "WARNING: --ping should normally be used with --ping-restart or --ping-exit");
    // A restart has to reopen whatever is not persisted, and by then the process may lack the
    // rights or the paths for it.
    if (o->username || o->groupname || o->chroot_dir) {
        if (!o->persist_tun)
            TUN_MSG(LOG_WARNING,
                    "WARNING: you are using user/group/chroot/setcon without persist-tun -- this may "
                    "cause restarts to fail");
        if (!o->persist_key)
            TUN_MSG(LOG_WARNING,
                    "WARNING: you are using user/group/chroot/setcon without persist-key -- this may "
                    "cause restarts to fail");
        if (o->chroot_dir && !(o->username && o->groupname))
            TUN_MSG(LOG_WARNING,
                    "WARNING: you are using chroot without specifying user and group -- this may "
                    "cause the chroot jail to be insecure");
    }
    if (o->user_script_used) {
        // Level 3 hands password variables to the scripts: that is worth a
        // warning of its own, not the milder note of level 2.
        const int level = script_security_get();
        if (level >= SSEC_PW_ENV)
            TUN_MSG(LOG_WARNING,
                    "WARNING: the current --script-security setting may allow passwords to be "
                    "passed to scripts via environmental variables");
        else if (level >= SSEC_SCRIPTS)
            TUN_MSG(LOG_WARNING,
                    "NOTE: the current --script-security setting may allow this configuration to call "
                    "user-defined scripts");
        else
            TUN_MSG(LOG_WARNING,
                    "NOTE: starting with Tunnel 1.0, '--script-security 2' or higher is required "
                    "to call user-defined scripts or executables");
    }
}

// With deferred set, as when pulled options change the timeouts, only the inactivity and ping
// timers are set again; the one-off timers of the start are left alone.
void arm_timers(instance_context* c, bool deferred) {
    const options* o = &c->opts;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The timers count from the cached time, so it is refreshed first; a stale value would make
    // them fire early.
    cached_time_update_usec(tv.tv_sec, tv.tv_usec);
    const int64_t now = cached_now_get();
    c->c2.coarse_wakeup = 0;
    if (o->inactivity_timeout) event_timer_set(&c->c2.inactivity_timer, o->inactivity_timeout, now);
    // Counted from 0 and not from now, so the timer is already due and the first ping does not
    // wait a full interval.
    if (o->ping_send_timeout) event_timer_set(&c->c2.ping_send_timer, o->ping_send_timeout, 0);
    if (o->ping_rec_timeout) event_timer_set(&c->c2.ping_recv_timer, o->ping_rec_timeout, now);
    if (!deferred) {
        event_timer_set(&c->c2.connect_wait_timer, 1, now);
        // The check compares two option strings, so it is armed only when both exist;
        // init_instance builds them before it calls this.
        if (o->occ && c->c2.local_options_text && c->c2.remote_options_text)
            event_timer_set(&c->c2.options_check_timer, 10, now);
        if (o->mtu_test) event_timer_set(&c->c2.mtu_test_timer, 3, now);
    }
}

// Step 1 sets the process-wide log level and step 2 derives this instance's flag from it, so after
// a change they must run in that order. init_instance uses step 2 alone.
void apply_verbosity(instance_context* c, int level) {
    if (level == 1) {
        int v = c->opts.verbosity;
        // Clamps to the valid range, so -3 becomes 0 and anything too large becomes
        // LOG_VERBOSITY_MAX.
        v = v < 0 ? 0 : (v > LOG_VERBOSITY_MAX ? LOG_VERBOSITY_MAX : v);
        debug_level_set(v);
        syscall_check_levels_set();
        // A negative mute leaves the present limit unchanged.
        if (c->opts.mute >= 0) log_mute_limit_set(c->opts.mute);
    } else if (level == 2) {
        c->c2.log_read_write = debug_level_get() == 5;
    }
}

// With immediate false it only prints notes, on the first run, and init_sequence_completed does
// the work later. ids_applied makes sure that chroot is entered just once for the context.
void drop_privileges(instance_context* c, bool immediate) {
    if (!c->priv || c->priv->ids_applied) return;
    const char* delayed = "will be delayed because of --client, --pull, or --up-delay";
    if (c->opts.chroot_dir) {
        if (immediate)
            platform_chroot(c->opts.chroot_dir);
        else if (c->first_init)
            TUN_MSG(1, "NOTE: chroot %s", delayed);
    }
    if (c->priv->ids_given) {
        if (immediate)
            c->priv->ids_applied = true;
        else if (c->first_init)
            TUN_MSG(1, "NOTE: UID/GID downgrade %s", delayed);
    } else if (immediate) {
        c->priv->ids_applied = true;
    }
}

// --- life of an instance ---

void init_instance(instance_context* c, const env_set* env, unsigned flags) {
    // The steps below depend on each other: profile, proxies, frame, link phase 1, device, link
    // phase 2, timers. A signal seen along the way leads to the close at the end, so the caller
    // has to check the signal state to know whether the instance is running.
    options* o = &c->opts;
    const int mode = c->context_mode;
    const bool top = mode == CM_P2P || mode == CM_TOP;
    const bool p2p_or_child = mode == CM_P2P || is_child(c);
    // A datagram child uses its parent's socket and a clone uses the top's, so neither creates
    // one.
    const bool owns_link = mode == CM_P2P || mode == CM_TOP || mode == CM_CHILD_TCP;

    // The per-run part starts empty; the previous run's close freed it.
    // (A stream child is handed its parent's listening socket beforehand.)
    link_socket* const listen_parent = c->c2.listen_parent;
    // Anything still owned here would leak, so the previous run must have been closed first.
    c->c2 = instance_level2{};
    c->c2.listen_parent = listen_parent;
    c->c2.events_max = 4;
    // Wipes the signal that ended the previous run; the caller must have acted on it by now. A
    // signal seen after the pause below is therefore a new one.
    if (c->sigctx.sig) signal_clear(c->sigctx.sig);
    c->sigctx.remap_sigusr1 = o->remap_sigusr1;
    c->sigctx.coarse_wakeup = nullptr;
    c->sigctx.tuntap = nullptr;

    bool signalled = false;
    int link_mode = kLinkModeDefault;
    if (top && !c->first_init) {
        restart_pause(c);
        signalled = signal_pending(c);
    }
    if (!signalled) {
        select_next_profile(o);
        c->sigctx.explicit_exit_notification = o->ce.explicit_exit_notification;
        // A standalone server keeps the default mode. Only a top-level instance listens for
        // several peers, and its stream children accept from that listening socket.
        if (proto_is_server(o->ce.proto)) {
            if (mode == CM_TOP) link_mode = kLinkModeListen;
            if (mode == CM_CHILD_TCP) link_mode = kLinkModeAcceptFrom;
        }
        if (top && !remote_acknowledged(c)) {
            TUN_MSG(LOG_ERROR | 1,
                    "Refusing to start without --remote: packets would be accepted from any address "
                    "(add --remote, or --float to accept that)");
            // Raised as an ordinary stop signal, so the refusal takes the same closing path as any
            // other end and the caller sees a reason.
            if (c->sigctx.sig) {
                c->sigctx.sig->pending = SIG_NUM_TERM;
                c->sigctx.sig->hard = false;
                c->sigctx.sig->text = "no-remote";
            }
            signalled = true;
        }
    }
    if (!signalled) {
        if (c->first_init && o->mlock)
            TUN_MSG(LOG_WARNING, "WARNING: mlockall call failed (function not implemented)");
        apply_verbosity(c, 2);
        if (mode == CM_P2P) syscall_check_error_delay_set(0);
        if (top) instance_option_warnings(o);
        // Scripts and route exports always need a set; an instance started
        // without one gets an empty set of its own.
        c->c2.run_env = env_set_new();
        c->c2.run_env_owned = true;
        if (env) env_set_inherit(c->c2.run_env, env);
        if (top) {
            if (o->fast_io) TUN_MSG(1, "NOTE: --fast-io is disabled since we are running on Windows");
            // A sink kept over a soft restart is used again; opening a second one would lose track
            // of the first.
            if (!c->c1.status && o->status_file) {
                c->c1.status = status_sink_open(o->status_file, o->status_file_update_freq, -1, STATUS_WRITE);
                c->c1.status_owned = c->c1.status != nullptr;
            }
        }
        if (p2p_or_child) c->sigctx.pending_notice = -1;
        // Only instances that do their own packet input and output get an event set and, further
        // down, packet buffers.
        if (mode == CM_P2P || mode == CM_CHILD_TCP) {
            unsigned ev_flags = EVENT_METHOD_FAST;
            if (mode == CM_P2P && o->shaper > 0) ev_flags |= EVENT_METHOD_US_TIMEOUT;
            we_set* ret = we_init(&c->c2.events_max, ev_flags);
            TUN_ASSERT_TEXT("event.c", __LINE__, ret, "ret");
            c->c2.events = ret;
            c->c2.events_owned = true;
        }
        // Before link phase 1, which reads the proxy pointers from c1.
        if (o->connection_list) make_proxies(c);
        if (owns_link) {
            TUN_ASSERT_TEXT("init.c", __LINE__, !c->c2.link, "!c->c2.link_socket");
            if (g_link_ops.create) {
                c->c2.link = g_link_ops.create();
                c->c2.link_owned = c->c2.link != nullptr;
            }
        }
        // Made before the frame has its final sizes; fragment_frame_ready completes it once they
        // are known.
        if (o->ce.fragment && p2p_or_child) c->c2.frag_state = fragment_state_new(&c->c2.frame_);
        TUN_MSG(LOG_WARNING,
                "******* WARNING *******: Tunnel built without OpenSSL -- encryption and "
                "authentication features disabled -- all data will be tunnelled as cleartext");

        if (!signal_pending(c) || is_child(c)) {
            instance_frame_init(c);
            if (mode == CM_P2P || mode == CM_CHILD_TCP) {
                c->c2.buffers = work_buffers_new(&c->c2.frame_);
                c->c2.buffers_owned = true;
            }
            if (o->ce.fragment && p2p_or_child) {
                TUN_ASSERT_TEXT("init.c", __LINE__, o->ce.fragment, "c->options.ce.fragment");
                frame_set_dynamic_mtu(&c->c2.frag_frame, o->ce.fragment, SET_MTU_UPPER_BOUND);
                fragment_frame_ready(c->c2.frag_state, &c->c2.frag_frame);
            }
            if (o->ce.mssfix) frame_set_dynamic_mtu(&c->c2.frame_, o->ce.mssfix, SET_MTU_UPPER_BOUND);
            // Before the device, because instance_open_tun reads the link's local and remote
            // addresses for the device and its routes.
            if (owns_link && c->c2.link && g_link_ops.phase1) g_link_ops.phase1(c, link_mode);
            // With up_delay the device waits for instance_up instead, and tun_opened stays false.
            if (!o->up_delay && top) c->c2.tun_opened = instance_open_tun(c);
            frame_describe(&c->c2.frame_, 4 | log_category(0x3D), "Data Channel MTU parms");
            if (c->c2.frag_state)
                frame_describe(&c->c2.frag_frame, 4 | log_category(0x3D), "Fragmentation MTU parms");
            // Built after the frame and device are set up, since both go into the text. The
            // strings live in run_arena and end with the run.
            if (p2p_or_child) {
                c->c2.local_options_text =
                    options_string(o, &c->c2.frame_, c->c1.tun, false, &c->c2.run_arena);
                c->c2.remote_options_text =
                    options_string(o, &c->c2.frame_, c->c1.tun, true, &c->c2.run_arena);
                if (debug_level_get() > 3) {
                    TUN_MSG(4 | log_category(0x33), "Local Options String: '%s'", c->c2.local_options_text);
                    TUN_MSG(4 | log_category(0x33), "Expected Remote Options String: '%s'",
                            c->c2.remote_options_text);
                }
            }
            if (mode == CM_P2P) traffic_shaper_init(c);
            first_time_setup(c);
            // Comes after the device is opened, which may need the rights given up here. If it was
            // not opened now, this only announces the delay.
            drop_privileges(c, c->c2.tun_opened);
            if (owns_link && c->c2.link && g_link_ops.phase2) g_link_ops.phase2(c);
            // Armed after phase 2, so time spent connecting does not count against the inactivity
            // and ping timeouts.
            if (p2p_or_child) arm_timers(c, false);
        }
        if (!signal_pending(c)) return;
    }
    // Signal exit: the caller reads the signal state.
    if (c->sigctx.sig && !c->sigctx.sig->text) c->sigctx.sig->text = "init_instance";
    close_instance_context(c, flags);
}

void init_instance_remap(instance_context* c, const env_set* env, unsigned flags) {
    init_instance(c, env, flags);
    signal_state* s = c->sigctx.sig;
    // Remapped only after init_instance has done any closing, so close_instance still saw SIGUSR1
    // and kept what the persist options ask for.
    if (s && s->pending == SIG_NUM_USR1 && c->opts.remap_sigusr1) s->pending = c->opts.remap_sigusr1;
}

void close_instance_context(instance_context* c, unsigned flags) {
    TUN_ASSERT_TEXT("init.c", __LINE__, c, "c");
    TUN_ASSERT_TEXT("init.c", __LINE__, c->sigctx.sig, "c->sig");
    signal_state* s = c->sigctx.sig;
    // Turns a soft restart into a full one, always or just for a hard signal, depending on the
    // flags. It must precede close_instance, which reads the signal to decide what to keep.
    if (s->pending == SIG_NUM_USR1 &&
        ((flags & CLOSE_USR1_TO_HUP) || (s->hard && (flags & CLOSE_HARD_USR1_TO_HUP))))
        s->pending = SIG_NUM_HUP;
    if (!(flags & CLOSE_KEEP_INSTANCE)) close_instance(c);
    if (flags & CLOSE_FREE_GC) {
        // Freed here too because close_instance, which normally does it, is skipped under
        // CLOSE_KEEP_INSTANCE. After this the context must not be used as it is: priv, the route
        // lists and a child's signal state were allocated in c->arena.
        gc_arena_free_all(&c->c2.run_arena);
        options_gc_free(&c->opts);
        gc_arena_free_all(&c->arena);
    }
}

void make_child_context(instance_context* dest, const instance_context* parent) {
    *dest = instance_context{};
    dest->context_mode = proto_is_datagram(parent->opts.ce.proto) ? CM_CHILD_UDP : CM_CHILD_TCP;
    dest->first_init = false;
    // A child has its own signal state, so ending or restarting one client does not touch the
    // parent. It must exist before init_instance, which clears and tests it.
    dest->sigctx.sig = static_cast<signal_state*>(gc_arena_malloc(sizeof(signal_state), true, &dest->arena));
    new (dest->sigctx.sig) signal_state();
    dest->opts = parent->opts;
    options_detach(&dest->opts);
    // Marks the options' memory as not the child's, so the parent remains the one to release it.
    dest->opts.gc_owned = false;
    // Handed over before init_instance, which carries listen_parent across its reset of c2 and
    // uses it in phase 1.
    if (dest->context_mode == CM_CHILD_TCP) dest->c2.listen_parent = parent->c2.link;
    // If a signal arises, the child is left as built, for the caller to close, and a soft restart
    // becomes a full one.
    init_instance(dest, parent->c2.run_env, CLOSE_KEEP_INSTANCE | CLOSE_USR1_TO_HUP);
    if (dest->sigctx.sig->pending) return;
    // Borrowed, with the owned flags left false, so closing the child does not free them; the
    // parent has to outlive its children.
    dest->c1.tun = parent->c1.tun;
    if (dest->context_mode == CM_CHILD_UDP) {
        dest->c2.buffers = parent->c2.buffers;
        dest->c2.link = parent->c2.link;
        dest->c1.addrs = parent->c1.addrs;
    }
}

void clone_top_context(instance_context* dest, const instance_context* top) {
    *dest = *top;
    dest->context_mode = CM_TOP_CLONE;
    dest->first_init = false;
    // The clone has copied all of the top's pointers, including the signal state, which stays
    // shared. Clearing priv, the arenas and the owned flags keeps the two contexts from releasing
    // the same things twice.
    dest->priv = nullptr;
    options_detach(&dest->opts);
    dest->opts.gc_owned = false;
    dest->arena = gc_arena{};
    dest->c2.run_arena = gc_arena{};
    dest->c1.tun_owned = false;
    dest->c1.status_owned = false;
    dest->c1.http_proxy_owned = false;
    dest->c1.socks_proxy_owned = false;
    dest->c2.events_owned = false;
    dest->c2.link_owned = false;
    dest->c2.buffers_owned = false;
    dest->c2.run_env_owned = false;
    dest->c2.events = nullptr;
    // Only a datagram clone waits on events of its own, so it gets a separate set, the one thing
    // that close_instance frees for a clone.
    if (proto_is_datagram(top->opts.ce.proto)) {
        dest->c2.events_max = 4;
        dest->c2.events = we_init(&dest->c2.events_max, EVENT_METHOD_FAST);
        dest->c2.events_owned = dest->c2.events != nullptr;
    }
}

// --- the device ---

bool instance_open_tun(instance_context* c) {
    const options* o = &c->opts;
    c->c2.tun_is_ipv4 = !o->tun_ipv6 && tuntap_device_type(o->dev, o->dev_type) == dev_kind::tun;
    // A device kept by persist-tun. The run's environment is new and the last close lifted the DNS
    // block, so both are set up again. Returns false because nothing was opened.
    if (c->c1.tun) {
        TUN_MSG(1, "Preserving previous TUN/TAP instance: %s", c->c1.tun->actual_name);
        tun_export_ifconfig_env(c->c1.tun, c->c2.run_env);
        if (o->up_restart) run_up_script(c, "restart");
        block_outside_dns(c);
        c->sigctx.tuntap = c->c1.tun;
        return false;
    }

    tuntap_t* tt = init_tun(o->dev, o->dev_type, o->topology, o->ifconfig_local, o->ifconfig_remote_netmask,
                            o->ifconfig_ipv6_local, o->ifconfig_ipv6_netbits, o->ifconfig_ipv6_remote,
                            ipv4_of(&c->c1.addrs.local), ipv4_of(&c->c1.addrs.remote), !o->ifconfig_nowarn,
                            c->c2.run_env);
    tt->ipv6 = o->tun_ipv6;
    tuntap_post_init(tt, &o->tuntap_options, &c->c2.frame_);
    c->c1.tun = tt;
    c->c1.tun_owned = true;

    // The lists come from c->arena and are reused by later runs, so a restart does not allocate
    // them again.
    if (o->routes && !c->c1.routes) c->c1.routes = route_list_new(o->max_routes, &c->arena);
    if (o->routes_ipv6 && !c->c1.routes6) c->c1.routes6 = route_ipv6_list_new(o->max_routes, &c->arena);
    if (o->routes && c->c1.routes && c->c2.link) {
        const char* gateway = o->route_default_gateway;
        // In these two topologies the second ifconfig value is the peer's address and can serve as
        // gateway; elsewhere it may be a netmask, so it is not used.
        if (!gateway && tuntap_device_type(o->dev, o->dev_type) == dev_kind::tun &&
            (o->topology == TOP_NET30 || o->topology == TOP_P2P))
            gateway = o->ifconfig_remote_netmask;
        const uint32_t remote =
            g_link_ops.current_remote_ipv4 ? g_link_ops.current_remote_ipv4(c->c2.link) : 0;
        // An address of all ones is no usable host, so it is passed on as 0, the value for an
        // unknown remote.
        if (route_list_init(c->c1.routes, o->routes, gateway, o->route_default_metric,
                            remote == 0xFFFFFFFFu ? 0 : remote, c->c2.run_env))
            route_list_export_env(c->c1.routes, c->c2.run_env);
    }
    if (o->routes_ipv6 && c->c1.routes6) {
        // A metric of 0 means none was given, which the IPv6 list expects as -1.
        if (route_ipv6_list_init(c->c1.routes6, o->routes_ipv6, o->ifconfig_ipv6_remote,
                                 o->route_default_metric ? o->route_default_metric : -1, c->c2.run_env))
            route_ipv6_list_export_env(c->c1.routes6, c->c2.run_env);
    }

    {
        gc_scope gc;
        if (!o->ifconfig_noexec)
            do_ifconfig(tt, device_guid_for_name(o->dev, o->dev_type, o->dev_node, gc.get()),
                        frame_tun_mtu(&c->c2.frame_), c->c2.run_env);
    }
    open_tun(o->dev, o->dev_node, tt);
    // A device that did not open must not get scripts, routes and filters
    // as if it had: the instance cannot run.
    if (tt->open_error != tap_open_error::none ||
        (!tt->device && tuntap_device_type(o->dev, o->dev_type) != dev_kind::null))
        TUN_MSG(LOG_FATAL, "The TUN/TAP device could not be opened (error %d)",
                static_cast<int>(tt->open_error));
    c->sigctx.tuntap = tt;
    if (o->lladdr && tt->actual_name)
        TUN_MSG(LOG_WARNING,
                "Sorry, but I don't know how to configure link layer addresses on this operating "
                "system.");
    // The up script runs before the routes are added, so it can still prepare what they depend on.
    run_up_script(c, "init");
    block_outside_dns(c);
    if (!o->route_delay_defined) do_route(c);
    if (tt->driver_mtu > 0)
        frame_set_dynamic_mtu(&c->c2.frame_, tt->driver_mtu, SET_MTU_TUN | SET_MTU_UPPER_BOUND);
    // Registers the context for abort_open_tun, which has no argument to find the device by.
    g_tun_owner = c;
    return true;
}

void close_tun_and_routes(instance_context* c, bool force) {
    // A child or clone only borrows the device, so closing it must leave device, routes and
    // scripts alone.
    if (!c->c1.tun || !c->c1.tun_owned) return;
    const options* o = &c->opts;
    gc_scope gc;
    tuntap_t* tt = c->c1.tun;
    // The name is copied and the addresses are turned into text first, because the down script may
    // run after close_tun_now has given up the device.
    const char* name = gc_strdup(tt->actual_name ? tt->actual_name : "", gc.get());
    const int index = static_cast<int>(tt->adapter_index);
    const char* local = ipv4_to_text(tt->local, ADDR_TEXT_EMPTY_IF_ZERO, gc.get());
    const char* remote = ipv4_to_text(tt->remote_netmask, ADDR_TEXT_EMPTY_IF_ZERO, gc.get());
    const int tun_mtu = frame_tun_mtu(&c->c2.frame_);
    const int link_mtu = c->c2.frame_.link_mtu;
    const char* sigtext = signal_description(c);
    env_set* es = c->c2.run_env;
    // A close after the run's set was freed still gets a set for the scripts.
    env_set* own = nullptr;
    if (!es) es = own = env_set_new();

    // The device stays only on a soft restart with persist_tun; force closes it even then.
    if (force || !(pending_signal(c) == SIG_NUM_USR1 && o->persist_tun)) {
        if (g_tun_owner == c) g_tun_owner = nullptr;
        // Routes go while the device is still open, and the pre-down script runs while they are
        // still in place.
        if (c->c1.routes || c->c1.routes6) {
            run_up_down_script(o->route_predown_script, name, index, nullptr, tun_mtu, link_mtu, local,
                               remote, "init", sigtext, "route-pre-down", es);
            routes_delete_all(c->c1.routes, c->c1.routes6, tt,
                              static_cast<unsigned>(o->route_method) & ROUTE_METHOD_MASK, es);
        }
        // By default the down script runs after the device is closed; down_pre makes it run
        // before.
        if (!o->down_pre) close_tun_now(c);
        run_up_down_script(o->down_script, name, index, nullptr, tun_mtu, link_mtu, local, remote, "init",
                           sigtext, "down", es);
        unblock_outside_dns(c);
        if (o->down_pre) close_tun_now(c);
        c->sigctx.tuntap = nullptr;
    } else {
        // The device and its routes stay, so scripts hear of the restart only if up_restart asks
        // for it; instance_open_tun then runs the matching up script.
        if (o->up_restart)
            run_up_down_script(o->down_script, name, index, nullptr, tun_mtu, link_mtu, local, remote,
                               "restart", sigtext, "down", es);
        unblock_outside_dns(c);
    }
    if (own) env_set_free(own);
}

void abort_open_tun() {
    instance_context* c = g_tun_owner;
    if (!c) return;
    // Cleared before closing, so a second call made while the first is still at work returns at
    // once.
    g_tun_owner = nullptr;
    close_tun_and_routes(c, true);
}

void instance_up(instance_context* c, bool pulled, unsigned option_classes) {
    c->c2.coarse_wakeup = 0;
    // Pulled options may change the addresses and routes, so they have to be applied before a
    // delayed device is opened.
    if (pulled && option_classes) apply_pulled_options(c, option_classes);
    if (c->opts.up_delay) {
        c->c2.tun_opened = instance_open_tun(c);
        // Opening the device and running its scripts can take seconds; the route delay below
        // should count from the time after that.
        cached_time_refresh();
    }
    if (c->c1.tun && c->c1.tun->device) {
        if (c->opts.route_delay_defined) {
            const int64_t now = cached_now_get();
            // A negative delay counts as none. With a delay of 5 and a window of 30, the timer is
            // set to 5 seconds and the expiry to 35.
            const int delay = c->opts.route_delay < 0 ? 0 : c->opts.route_delay;
            event_timer_set(&c->c2.route_delay_timer, delay, now);
            event_timer_set(&c->c2.route_delay_expiry, c->opts.route_delay + c->opts.route_delay_window, now);
            c->c1.tun->adaptive_rounds = 0;
        } else {
            init_sequence_completed(c);
        }
    } else if (c->opts.mode == 0) {
        init_sequence_completed(c);
    }
    c->c2.up_done = true;
}

// Performs the chroot that drop_privileges postponed, now that the device is open and early
// scripts have run.
void init_sequence_completed(instance_context* c) {
    if (c->priv && !c->priv->ids_applied) {
        if (c->opts.chroot_dir) platform_chroot(c->opts.chroot_dir);
        c->priv->ids_applied = true;
    }
    TUN_MSG(1, "%s", "Initialization Sequence Completed");
    // Makes the next select_next_profile stay on this profile once, because it is known to work.
    if (c->opts.connection_list) c->opts.connection_list->no_advance = true;
    register_dns_via_self(c->c1.tun);
}

bool instance_route_delay_check(instance_context* c, wakeup_time* wakeup) {
    if (!event_timer_defined(&c->c2.route_delay_timer)) return false;
    if (!event_timer_trigger(&c->c2.route_delay_timer, wakeup)) return false;
    // Clearing both timers makes this happen once: later wake-ups stop at the first test.
    event_timer_clear(&c->c2.route_delay_timer);
    event_timer_clear(&c->c2.route_delay_expiry);
    if (c->c1.tun) do_route(c);
    init_sequence_completed(c);
    return true;
}

// The route and ip-win32 classes are taken out of the basic mask and put back only without
// route_nopull, so that option blocks them even if the basic mask contains them.
unsigned pull_option_mask(const instance_context* c) {
    unsigned mask = (OPTION_PULL_MASK | OPTION_CLASS_EXPLICIT_EXIT | OPTION_CLASS_ROUTE_EXTRA) &
                    ~(OPTION_CLASS_ROUTE | OPTION_CLASS_IPWIN32);
    if (!c->opts.route_nopull) mask |= OPTION_CLASS_ROUTE | OPTION_CLASS_IPWIN32;
    return mask;
}

// Acts on the option classes a server has pushed; the new values are already in c->opts. A class
// that needs action in a running instance gets it here, while those at the end are merely
// reported, as later steps read them from the options.
void apply_pulled_options(instance_context* c, unsigned classes) {
    auto report = [](const char* text) {
        if (debug_level_get() > 2) TUN_MSG(3 | log_category(0x22), "%s", text);
    };
    if (classes & OPTION_CLASS_MESSAGES) {
        apply_verbosity(c, 1);
        apply_verbosity(c, 2);
        report("OPTIONS IMPORT: --verb and/or --mute level changed");
    }
    if (classes & OPTION_CLASS_TIMER) {
        // Deferred, so only the inactivity and ping timers start over with the new values.
        arm_timers(c, true);
        report("OPTIONS IMPORT: timers and/or timeouts modified");
    }
    if (classes & OPTION_CLASS_EXPLICIT_EXIT) {
        // Only a datagram link can use the exit notice. On a stream both copies are zeroed,
        // because the signal context holds its own.
        if (!proto_is_datagram(c->opts.ce.proto) && c->opts.ce.explicit_exit_notification) {
            c->opts.ce.explicit_exit_notification = 0;
            c->sigctx.explicit_exit_notification = 0;
            report("OPTIONS IMPORT: --explicit-exit-notify can only be used with --proto udp");
        } else {
            c->sigctx.explicit_exit_notification = c->opts.ce.explicit_exit_notification;
            report("OPTIONS IMPORT: explicit notify parm(s) modified");
        }
    }
    if (classes & OPTION_CLASS_SHAPER) {
        report("OPTIONS IMPORT: traffic shaper enabled");
        traffic_shaper_init(c);
    }
    if (classes & OPTION_CLASS_SOCKBUF) {
        report("OPTIONS IMPORT: --sndbuf/--rcvbuf options modified");
        if (c->c2.link && g_link_ops.set_buffers)
            g_link_ops.set_buffers(c->c2.link, c->opts.rcvbuf, c->opts.sndbuf);
    }
    if (classes & OPTION_CLASS_SOCKFLAGS) {
        report("OPTIONS IMPORT: --socket-flags option modified");
        if (c->c2.link && g_link_ops.set_sockflags) g_link_ops.set_sockflags(c->c2.link, c->opts.sockflags);
    }
    if (classes & OPTION_CLASS_PERSIST) report("OPTIONS IMPORT: --persist options modified");
    if (classes & OPTION_CLASS_UP) report("OPTIONS IMPORT: --ifconfig/up options modified");
    if (classes & OPTION_CLASS_ROUTE) report("OPTIONS IMPORT: route options modified");
    if (classes & OPTION_CLASS_ROUTE_EXTRA) report("OPTIONS IMPORT: route-related options modified");
    if (classes & OPTION_CLASS_IPWIN32)
        report("OPTIONS IMPORT: --ip-win32 and/or --dhcp-option options modified");
    if (classes & OPTION_CLASS_SETENV) report("OPTIONS IMPORT: environment modified");
}

}  // namespace tunproxy
