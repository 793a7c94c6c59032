#pragma once
// The TAP device layer of the tunnel engine: the tuntap_t record, discovery
// and open of the adapter, its overlapped packet I/O, interface set-up and
// close. On Linux the adapter is a TUN interface behind the platform layer
// in platform/tun, which serves the driver's control codes.

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/base/io_state.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/base/owner.h"
#include "common/tunproxy/base/socket_addr.h"

namespace qor::platform::kernel {
class Event;
}
namespace qor::platform::overlapped {
class Operation;
}
namespace qor::platform::tun {
class Device;
}

namespace tunproxy {

struct env_set;

constexpr const char* TAP_COMPONENT_ID = "tap0901";

// Open-error codes of open_tun (none: opened, or nothing tried yet).
// owned_elsewhere: the device open was refused because another account's
// tunnel owns the machine's (the root helper's answer).
enum class tap_open_error : int {
    none = 0,
    no_adapter = 16,
    all_in_use = 17,
    old_driver = 18,
    owned_elsewhere = 19
};
constexpr tap_open_error TAP_OPEN_NO_ADAPTER = tap_open_error::no_adapter;
constexpr tap_open_error TAP_OPEN_ALL_IN_USE = tap_open_error::all_in_use;
constexpr tap_open_error TAP_OPEN_OLD_DRIVER = tap_open_error::old_driver;
constexpr tap_open_error TAP_OPEN_OWNED_ELSEWHERE = tap_open_error::owned_elsewhere;

// Topologies.
constexpr int TOP_UNDEF = 0;
constexpr int TOP_NET30 = 1;
constexpr int TOP_P2P = 2;
constexpr int TOP_SUBNET = 3;

// Address methods (ip-win32 types).
constexpr int IP_WIN32_MANUAL = 0;
constexpr int IP_WIN32_NETSH = 1;
constexpr int IP_WIN32_IPAPI = 2;
constexpr int IP_WIN32_DYNAMIC = 3;
constexpr int IP_WIN32_ADAPTIVE = 4;
const char* ip_win32_type_name(int type);

constexpr uint32_t ADAPTER_INDEX_UNKNOWN = 0xFFFFFFFFu;

// Driver version the engine needs at least (the major must match exactly).
constexpr int TAP_WIN_MIN_MAJOR = 9;
constexpr int TAP_WIN_MIN_MINOR = 9;

struct tap_options {
    bool ip_win32_defined = false;
    int ip_win32_type = IP_WIN32_MANUAL;
    bool dhcp_masq_custom_offset = false;
    int dhcp_masq_offset = 0;
    int dhcp_lease_time = 0;
    int tap_sleep = 0;
    bool dhcp_options = false;
    const char* domain = nullptr;
    const char* netbios_scope = nullptr;
    int netbios_node_type = 0;
    uint32_t dns[4] = {};  // host order
    int dns_len = 0;
    uint32_t wins[4] = {};
    int wins_len = 0;
    uint32_t ntp[4] = {};
    int ntp_len = 0;
    uint32_t nbdd[4] = {};
    int nbdd_len = 0;
    bool disable_nbt = false;
    bool dhcp_renew = false;
    bool dhcp_pre_release = false;
    bool dhcp_release = false;
    bool register_dns = false;
};

// One direction of overlapped I/O on the device.
struct overlapped_io {
    io_state iostate = io_state::idle;
    // Manual-reset event of the direction; set when its I/O completes.
    std::shared_ptr<qor::platform::kernel::Event> event;
    // The platform I/O in flight (none before overlapped_io_init).
    std::unique_ptr<qor::platform::overlapped::Operation> op;
    uint32_t byte_count = 0;
    uint32_t io_flags = 0;
    uint32_t last_error = 0;
    bool peer_address_set = false;
    socket_address peer_address{};
    int peer_address_length = 0;
    buffer buf_init;
    buffer buf;

    overlapped_io();
    ~overlapped_io();
};

struct tuntap_t {
    dev_kind type = dev_kind::undef;
    int topology = TOP_UNDEF;
    bool did_ifconfig_setup = false;
    bool did_ifconfig_ipv6_setup = false;
    bool did_ifconfig = false;
    bool ipv6 = false;
    bool keep_on_close = false;
    tap_options options;
    char* actual_name = nullptr;  // heap
    int txqueuelen = 0;
    uint32_t local = 0;           // host order
    uint32_t remote_netmask = 0;  // host order
    uint32_t broadcast = 0;       // host order
    in6_addr ipv6_local{};
    in6_addr ipv6_remote{};
    int ipv6_prefix_length = 0;
    // The opened device; none before open and after close. device_invalid
    // marks "every open failed".
    std::unique_ptr<qor::platform::tun::Device> device;
    bool device_invalid = false;
    overlapped_io reads;
    overlapped_io writes;
    std::shared_ptr<qor::platform::kernel::Event> rw_handle_read;
    std::shared_ptr<qor::platform::kernel::Event> rw_handle_write;
    bool ipapi_address_added = false;
    uint32_t ipapi_address_context = 0;
    uint32_t ipapi_address_instance = 0;
    uint32_t adapter_netmask = 0;  // host order
    uint32_t adapter_index = ADAPTER_INDEX_UNKNOWN;
    int adaptive_rounds = 0;
    unsigned rw_readiness = 0;
    int driver_mtu = 0;
    tap_open_error open_error = tap_open_error::none;

    tuntap_t();
    ~tuntap_t();  // closes the device (where platform/tun is complete)
    tuntap_t(const tuntap_t&) = delete;
    tuntap_t& operator=(const tuntap_t&) = delete;
};

// --- adapter lists (entries in the caller's arena, enumeration order) ---
struct tap_reg {
    const char* guid;
    tap_reg* next;
};
struct panel_reg {
    const char* name;
    const char* guid;
    panel_reg* next;
};
const tap_reg* tap_adapter_list(gc_arena* gc);
const panel_reg* connection_name_list(gc_arena* gc);
// Adapter by number / by name over the two lists: the GUID, or nullptr;
// *actual gets the adapter's actual name.
const char* tap_adapter_by_number(int n, const char** actual, const tap_reg* tap, const panel_reg* panel,
                                  gc_arena* gc);
const char* tap_adapter_by_name(const char* name, const char** actual, const tap_reg* tap,
                                const panel_reg* panel, gc_arena* gc);

// --- discovery and open ---
bool device_type_matches(const char* dev, const char* dev_type, const char* name);
dev_kind tuntap_device_type(const char* dev, const char* dev_type);
const char* device_type_name(dev_kind type);
void open_tun(const char* dev, const char* dev_node, tuntap_t* tt);
const char* tap_device_guid_lookup(const char* dev_node, gc_arena* gc);
bool build_dhcp_options_string(buffer* buf, const tap_options* o);
// DHCP server address (network order) for the masquerade; fatal on a clash.
uint32_t dhcp_masq_server_address(uint32_t local, uint32_t netmask, int offset);

// --- overlapped I/O ---
void overlapped_io_init(overlapped_io* io, const frame* frame, bool event_state, bool tap);
void overlapped_io_close(overlapped_io* io);
// onlyIfReady: a read that finds the device empty leaves nothing queued and
// the state idle, for the caller to wait for the device itself.
io_state tun_read_queue(tuntap_t* tt, bool onlyIfReady = false);
io_state tun_write_queue(tuntap_t* tt, const buffer* buf);
int tun_finalize(qor::platform::tun::Device* h, overlapped_io* io, buffer* out);
int tun_write_buffered(tuntap_t* tt, const buffer* buf);
int tun_read_finalize(tuntap_t* tt, buffer* out);
// Upper bound on how long a write waits for the previous one to finish.
void tun_write_wait_limit_set(uint32_t ms);

// --- record set-up, configuration and close ---
tuntap_t* init_tun(const char* dev, const char* dev_type, int topology, const char* ifconfig_local,
                   const char* ifconfig_remote_netmask, const char* ifconfig_ipv6_local,
                   int ifconfig_ipv6_netbits, const char* ifconfig_ipv6_remote, uint32_t local_public,
                   uint32_t remote_public, bool strict_warn, env_set* es);
void tun_export_ifconfig_env(const tuntap_t* tt, env_set* es);
void do_ifconfig(tuntap_t* tt, const char* actual_name, int tun_mtu, const env_set* es);
void close_tun(tuntap_t* tt);
// The record as init_tun hands it out, closed with close_tun.
using tuntap_owner = owner<tuntap_t, close_tun>;
void tuntap_clear(tuntap_t* tt);
void tuntap_post_init(tuntap_t* tt, const tap_options* o, const frame* frame);
void open_null_device(tuntap_t* tt);
const char* device_guid_for_name(const char* dev, const char* dev_type, const char* dev_node, gc_arena* gc);
bool is_tun_p2p(const tuntap_t* tt);
// The ifconfig pair check of a point-to-point tun (fatal on a bad pair).
void verify_ifconfig_pair(uint32_t local, uint32_t remote);

// The IPv6 address method's built-in form (engine_hooks' ipv6_address replaces it).
void tap_ipv6_address(tuntap_t* tt, bool add);

struct argv;
// Runs a netsh command under the cross-process net-command lock, up to
// `attempts` times (1 s before each, 4 s after a failure); after the last
// failure logs "NETSH: command failed" at `flags` (fatal with LOG_FATAL).
// The pauses are engine_hooks' netsh_sleep when one is given.
void run_netsh_command(const argv* a, int attempts, unsigned flags);

}  // namespace tunproxy
