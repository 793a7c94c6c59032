#pragma once
// A tunnel instance of the option-driven path: one record that a filled
// options record turns into a running instance (device, addresses, routes,
// scripts, link socket, timers) and that is taken apart again in a fixed
// order when a signal arrives, keeping what the options ask to persist
// across a soft restart (SIGUSR1).
//
// The link socket is reached through instance_link_ops: the instance decides
// when it is made, connected and closed; the link code decides how.

#include <cstdint>

#include "common/tunproxy/buffer.h"
#include "common/tunproxy/cnat.h"
#include "common/tunproxy/event_set.h"
#include "common/tunproxy/event_timer.h"
#include "common/tunproxy/link_socket.h"
#include "common/tunproxy/mtu.h"
#include "common/tunproxy/options.h"
#include "common/tunproxy/sig.h"
#include "common/tunproxy/socket_addr.h"

namespace tunproxy {

struct env_set;
struct fragment_state;
struct http_proxy_info;
struct route_ipv6_list;
struct route_list;
struct socks_proxy_info;
struct status_sink;
struct tuntap_t;

// context_mode
constexpr int CM_P2P = 0;        // standalone instance
constexpr int CM_TOP = 1;        // top-level instance
constexpr int CM_TOP_CLONE = 2;  // clone of a top-level instance
constexpr int CM_CHILD_UDP = 3;  // child over a datagram protocol
constexpr int CM_CHILD_TCP = 4;  // child over a stream protocol

// Close flags.
constexpr unsigned CLOSE_FREE_GC = 1u << 0;
constexpr unsigned CLOSE_USR1_TO_HUP = 1u << 1;
constexpr unsigned CLOSE_HARD_USR1_TO_HUP = 1u << 2;
constexpr unsigned CLOSE_KEEP_INSTANCE = 1u << 3;

// Pulled-option classes the instance acts on beyond those of options.h.
constexpr unsigned OPTION_CLASS_ROUTE_EXTRA = 0x400000;

struct instance_privileges {
    bool ids_given = false;
    bool ids_applied = false;
};

// Three buffers sized for the frame (the instance's packet work space).
struct work_buffers {
    buffer read_link_buf;
    buffer read_tun_buf;
    buffer aux_buf;
};

// What survives a soft restart.
struct instance_level1 {
    link_socket_addr addrs;
    tuntap_t* tun = nullptr;
    bool tun_owned = false;
    route_list* routes = nullptr;
    route_ipv6_list* routes6 = nullptr;
    status_sink* status = nullptr;
    bool status_owned = false;
    http_proxy_info* http_proxy_client = nullptr;
    bool http_proxy_owned = false;
    socks_proxy_info* socks_proxy_client = nullptr;
    bool socks_proxy_owned = false;
};

// Cleared at every initialisation.
struct instance_level2 {
    gc_arena run_arena;
    we_set* events = nullptr;
    int events_max = 0;
    bool events_owned = false;
    link_socket* link = nullptr;
    bool link_owned = false;
    link_socket* listen_parent = nullptr;
    frame frame_{};
    fragment_state* frag_state = nullptr;
    frame frag_frame{};
    frame frag_frame_omit{};
    shaper shaper_{};
    event_timer connect_wait_timer;
    event_timer ping_send_timer;
    event_timer ping_recv_timer;
    event_timer inactivity_timer;
    event_timer options_check_timer;
    event_timer mtu_test_timer;
    event_timer route_delay_timer;
    event_timer route_delay_expiry;
    const char* local_options_text = nullptr;
    const char* remote_options_text = nullptr;
    work_buffers* buffers = nullptr;
    bool buffers_owned = false;
    bool tun_is_ipv4 = false;
    bool log_read_write = false;
    bool tun_opened = false;
    bool up_done = false;
    wakeup_time next_wakeup;  // the soonest wake-up the timers want
    int64_t coarse_wakeup = 0;
    env_set* run_env = nullptr;
    bool run_env_owned = false;
};

// The owner fills `opts` (read and post-processed), points `sigctx.sig` at a
// signal state, calls init_context_level1 once, then init_instance and
// close_instance_context per run, clearing `first_init` after the first.
struct instance_context {
    options opts;
    bool first_init = true;
    int context_mode = CM_P2P;
    gc_arena arena;
    // Signal state, restart notice, exit notice and traffic counters; its
    // `sig` points at the process-wide state or a child's own copy.
    signal_context sigctx;
    bool daemonized = false;
    int restart_sleep_override = 0;
    instance_privileges* priv = nullptr;
    instance_level1 c1;
    instance_level2 c2;
};

// --- the link socket seam ---
// By default these are the link endpoint of link_socket.h. Unset operations
// are skipped: a record without any runs an instance without a link (tests
// of the device alone).
struct instance_link_ops {
    link_socket* (*create)() = nullptr;
    // Resolve, bind and prepare; everything it needs is in the context.
    void (*phase1)(instance_context* c, int link_mode) = nullptr;
    // Connect or listen; a failure raises a signal in c->sigctx.sig.
    void (*phase2)(instance_context* c) = nullptr;
    void (*close)(link_socket* ls) = nullptr;
    // The remote's IPv4 address in host order, 0 when none is known.
    uint32_t (*current_remote_ipv4)(const link_socket* ls) = nullptr;
    void (*set_buffers)(link_socket* ls, int rcvbuf, int sndbuf) = nullptr;
    void (*set_sockflags)(link_socket* ls, unsigned sockflags) = nullptr;
};
void instance_link_ops_set(const instance_link_ops* ops);  // nullptr: the link endpoint
const instance_link_ops& instance_link_ops_get();

// --- life of an instance ---
void init_context_level1(instance_context* c);
void init_instance(instance_context* c, const env_set* env, unsigned flags);
void init_instance_remap(instance_context* c, const env_set* env, unsigned flags);
void close_instance_context(instance_context* c, unsigned flags);
void make_child_context(instance_context* dest, const instance_context* parent);
void clone_top_context(instance_context* dest, const instance_context* top);

// --- pieces of the initialisation, callable on their own ---
void shuffle_profiles(options* o);
void select_next_profile(options* o);
void make_proxies(instance_context* c);
void release_proxies(instance_context* c);
// Seconds init_instance pauses before a restart; consumes the override.
int restart_pause_seconds(instance_context* c);
void restart_pause(instance_context* c);
void instance_frame_init(instance_context* c);
void instance_option_warnings(const options* o);
void arm_timers(instance_context* c, bool deferred);
void apply_verbosity(instance_context* c, int level);
void drop_privileges(instance_context* c, bool immediate);

// --- the device ---
bool instance_open_tun(instance_context* c);
void close_tun_and_routes(instance_context* c, bool force);
void abort_open_tun();
void instance_up(instance_context* c, bool pulled, unsigned option_classes);
void init_sequence_completed(instance_context* c);
// The instance's loop calls this at each wake-up while routes wait for their
// delay: once it has passed, the routes go in, route-up runs and the
// initialisation completes (true). The device is usable as soon as it is
// open here, so the delay is all there is to wait for.
bool instance_route_delay_check(instance_context* c, wakeup_time* wakeup);
void apply_pulled_options(instance_context* c, unsigned option_classes);
unsigned pull_option_mask(const instance_context* c);

// --- process set-up ---
bool process_setup();
void setup_signal_source(const options* o);
void close_signal_source();
bool check_mktun_options(const options* o);
bool become_daemon(const options* o);
void dev_from_dev_node(options* o);

}  // namespace tunproxy
