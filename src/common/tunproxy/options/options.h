#pragma once
// The options record of the option-driven path: every setting a tunnel
// instance runs from, its defaults, the remote and connection lists that
// hang off it, and the permission classes a reader hands to the option
// table.
//
// Memory: every text and list of a record lives in the record's own arena
// (`gc`); nothing is freed singly. options_gc_free ends a record; a copy of
// a record is detached (options_detach) so only the original frees.
//
// Filling: options_set_defaults, then the readers of config_read.h (files,
// texts, the command line, pushed lists) hand each option to option_add
// (option_table.h); options_postprocess (when built) completes and checks.

#include <cstdint>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/road/tap.h"

namespace tunproxy {

struct route_option_list;
struct route_ipv6_option_list;
struct client_nat_list;

// --- HTTP proxy settings of a connection entry ---
constexpr int HTTP_PROXY_AUTH_RETRY_NONE = 0;
constexpr int HTTP_PROXY_AUTH_RETRY_ANY = 1;    // "auto"
constexpr int HTTP_PROXY_AUTH_RETRY_NO_CT = 2;  // "auto-nct": no clear-text methods
struct http_proxy_options {
    const char* server = nullptr;
    int port = 0;
    bool retry = false;
    int timeout = 0;  // seconds per awaited byte
    int auth_retry = HTTP_PROXY_AUTH_RETRY_NONE;
    const char* auth_method_string = nullptr;
    const char* auth_file = nullptr;
    const char* http_version = nullptr;
    const char* user_agent = nullptr;
};
// The record of *slot, made on first use in the arena (timeout 5, "1.0").
http_proxy_options* http_proxy_options_once(http_proxy_options** slot, gc_arena* gc);

// --- connection entry ---
constexpr unsigned CONNECTION_DISABLED = 0x1;
constexpr int MTU_DISCOVER_UNSET = -1;

struct connection_entry {
    int proto = 0;
    int local_port = 0;
    bool local_port_defined = false;
    int remote_port = 0;
    const char* local = nullptr;
    const char* remote = nullptr;
    bool remote_float = false;
    bool bind_defined = false;
    bool bind_local = false;
    int connect_retry_seconds = 0;
    bool connect_retry_defined = false;
    int connect_retry_max = 0;
    int connect_timeout = 0;
    bool connect_timeout_defined = false;
    struct http_proxy_options* http_proxy_options = nullptr;
    const char* socks_proxy_server = nullptr;
    int socks_proxy_port = 0;
    const char* socks_proxy_authfile = nullptr;
    bool socks_proxy_retry = false;
    int tun_mtu = 0;
    bool tun_mtu_defined = false;
    int tun_mtu_extra = 0;
    bool tun_mtu_extra_defined = false;
    int link_mtu = 0;
    bool link_mtu_defined = false;
    int mtu_discover_type = MTU_DISCOVER_UNSET;
    int fragment = 0;
    int mssfix = 0;
    bool mssfix_default = false;
    int explicit_exit_notification = 0;
    unsigned flags = 0;  // CONNECTION_DISABLED
};

struct remote_entry {
    const char* remote = nullptr;
    int remote_port = -1;
    int proto = -1;
};

constexpr int OPTION_LIST_MAX = 64;

struct remote_list {
    int len = 0;
    remote_entry* array[OPTION_LIST_MAX] = {};
};

struct connection_list {
    int len = 0;
    int current = 0;
    int cycles = 0;
    bool no_advance = false;
    connection_entry* array[OPTION_LIST_MAX] = {};
};

// --- the record ---
constexpr int PING_NONE = 0;
constexpr int PING_EXIT = 1;
constexpr int PING_RESTART_ACTION = 2;
constexpr int RESOLVE_RETRY_INFINITE = 1000000000;
constexpr unsigned SOCKET_FLAG_TCP_NODELAY = 0x2;
constexpr unsigned SOCKET_FLAG_RANDOM_HOSTNAME = 0x8;
constexpr int ROUTE_METHOD_OPTION_ADAPTIVE = 0;
constexpr int ROUTE_METHOD_OPTION_IPAPI = 1;
constexpr int ROUTE_METHOD_OPTION_EXE = 2;

struct options {
    // storage
    gc_arena gc;
    bool gc_owned = false;

    // general
    const char* config = nullptr;
    int mode = 0;  // point-to-point
    bool forward_compatible = false;
    const char** ignore_unknown_option = nullptr;  // names without "--", null-terminated
    bool persist_config = false;
    int persist_mode = 0;  // 0 rmtun, 1 mktun
    // Classes (within the reader's mask) of the keywords taken so far; a
    // pulled list is applied by what it changed.
    unsigned option_classes_taken = 0;
    // Configuration files read for this record, and whether the bound on
    // them was reported.
    int config_files_read = 0;
    bool config_files_capped = false;

    connection_entry ce;

    const char* remote_ip_hint = nullptr;
    struct connection_list* connection_list = nullptr;
    struct remote_list* remote_list = nullptr;
    bool force_connection_list = false;

    // device and addresses
    bool remote_random = false;
    const char* ipchange = nullptr;
    const char* dev = nullptr;
    const char* dev_type = nullptr;
    const char* dev_node = nullptr;
    const char* lladdr = nullptr;
    int topology = TOP_UNDEF;
    const char* ifconfig_local = nullptr;
    const char* ifconfig_remote_netmask = nullptr;
    const char* ifconfig_ipv6_local = nullptr;  // without "/bits"
    int ifconfig_ipv6_netbits = 0;
    const char* ifconfig_ipv6_remote = nullptr;
    bool ifconfig_noexec = false;
    bool ifconfig_nowarn = false;
    int shaper = 0;
    int proto_force = -1;
    bool mtu_test = false;
    bool mlock = false;

    // timers
    int keepalive_ping = 0;
    int keepalive_timeout = 0;
    int inactivity_timeout = 0;
    int inactivity_minimum_bytes = 0;
    int ping_send_timeout = 0;
    int ping_rec_timeout = 0;
    bool ping_timer_remote = false;
    bool tun_ipv6 = false;
    int ping_rec_timeout_action = PING_NONE;

    // persistence
    bool persist_tun = false;
    bool persist_local_ip = false;
    bool persist_remote_ip = false;
    bool persist_key = false;
    bool passtos = false;
    int resolve_retry_seconds = 0;

    tap_options tuntap_options;

    // process and scripts
    const char* username = nullptr;
    const char* groupname = nullptr;
    const char* chroot_dir = nullptr;
    const char* cd_dir = nullptr;
    const char* writepid = nullptr;
    const char* up_script = nullptr;
    const char* down_script = nullptr;
    bool user_script_used = false;
    bool down_pre = false;
    bool up_delay = false;
    bool up_restart = false;
    bool daemon = false;
    int remap_sigusr1 = 0;
    int inetd = 0;
    bool log = false;
    bool suppress_timestamps = false;
    int nice = 0;
    int verbosity = 0;
    int mute = 0;
    int gremlin = 0;
    const char* status_file = nullptr;
    int status_file_version = 0;
    int status_file_update_freq = 0;
    bool fast_io = false;

    // sockets
    int rcvbuf = 0;
    int sndbuf = 0;
    unsigned sockflags = 0;

    // routes
    const char* route_script = nullptr;
    const char* route_predown_script = nullptr;
    const char* route_default_gateway = nullptr;
    int route_default_metric = 0;
    bool route_noexec = false;
    int route_delay = 0;
    int route_delay_window = 0;
    bool route_delay_defined = false;
    int max_routes = 0;
    route_option_list* routes = nullptr;
    route_ipv6_option_list* routes_ipv6 = nullptr;
    bool route_nopull = false;
    bool route_gateway_via_dhcp = false;
    bool allow_pull_fqdn = false;
    client_nat_list* client_nat = nullptr;

    bool occ = false;

    // platform
    const char* exit_event_name = nullptr;
    bool exit_event_initial_state = false;
    bool show_net_up = false;
    int route_method = ROUTE_METHOD_OPTION_ADAPTIVE;
    bool block_outside_dns = false;
    bool use_peer_id = false;
    int peer_id = 0;
    bool allow_recursive_routing = false;
};

// Clears the record and sets every default; the arena is empty and owned.
void options_set_defaults(options* o);
// Frees the record's arena when it owns it; its texts and lists end.
void options_gc_free(options* o);
// Forgets the arena's blocks and the lists a copy must not share.
void options_detach(options* o);
connection_entry* connection_entry_add(options* o, unsigned msglevel);
// dst becomes src with a proxy record of its own (allocated in gc).
void connection_entry_copy(connection_entry* dst, const connection_entry* src, gc_arena* gc);
remote_entry* remote_entry_add(options* o, unsigned msglevel);
void connection_entry_load_remote(connection_entry* ce, const remote_entry* re);

// --- permission classes ---
// A reader hands a mask of these to the option table; a keyword is taken
// only when its class is in the mask, else it is refused with an error.
constexpr unsigned OPTION_CLASS_GENERAL = 0x1;  // process-wide settings; "remote" adds to the remote list
constexpr unsigned OPTION_CLASS_UP = 0x2;       // interface addresses and DHCP options
constexpr unsigned OPTION_CLASS_ROUTE = 0x4;    // routes and redirection
constexpr unsigned OPTION_CLASS_IPWIN32 = 0x8;  // the adapter's address method
constexpr unsigned OPTION_CLASS_SCRIPT = 0x10;  // commands run on events
constexpr unsigned OPTION_CLASS_SETENV = 0x20;  // environment of the scripts
constexpr unsigned OPTION_CLASS_SHAPER = 0x40;
constexpr unsigned OPTION_CLASS_TIMER = 0x80;  // ping, keepalive, inactivity
constexpr unsigned OPTION_CLASS_PERSIST = 0x100;
constexpr unsigned OPTION_CLASS_MESSAGES = 0x200;  // verb, mute
constexpr unsigned OPTION_CLASS_ECHO = 0x400;      // echo, parameter
constexpr unsigned OPTION_CLASS_SOCKBUF = 0x800;
constexpr unsigned OPTION_CLASS_SOCKFLAGS = 0x1000;
constexpr unsigned OPTION_CLASS_PEER_ID = 0x2000;
constexpr unsigned OPTION_CLASS_INSTANCE = 0x4000;        // files, folders, logs and process set-up
constexpr unsigned OPTION_CLASS_EXPLICIT_EXIT = 0x80000;  // the exit notification (pushed too)
constexpr unsigned OPTION_CLASS_PULL_MODE = 0x800000;
constexpr unsigned OPTION_CLASS_CONNECTION = 0x8000000;  // connection-entry keywords
// Configuration files and the command line: everything.
constexpr unsigned OPTION_CLASS_ALL = 0x7FFF | OPTION_CLASS_CONNECTION;
// Options a peer may push.
constexpr unsigned OPTION_PULL_MASK = OPTION_CLASS_UP | OPTION_CLASS_ROUTE | OPTION_CLASS_IPWIN32 |
                                      OPTION_CLASS_SHAPER | OPTION_CLASS_TIMER | OPTION_CLASS_PERSIST |
                                      OPTION_CLASS_MESSAGES | OPTION_CLASS_ECHO | OPTION_CLASS_SOCKBUF |
                                      OPTION_CLASS_SOCKFLAGS | OPTION_CLASS_PEER_ID | OPTION_CLASS_PULL_MODE;

}  // namespace tunproxy
