#pragma once
// The other address methods of the TAP layer: the adapter's address and its
// DNS and WINS servers set with netsh, the adaptive wait that falls back to
// netsh, DNS registration refresh, DHCP actions through a copy of this
// program, the driver's information and log texts, and the option and
// status texts of a tuntap record. Every command runs through the command
// runner as a vector of separate arguments.

#include <cstdint>

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

struct tap_options;
struct tuntap_t;

// Flags of netsh_set_address_and_servers.
constexpr unsigned NI_TEST_FIRST = 1;
constexpr unsigned NI_IP_NETMASK = 2;
constexpr unsigned NI_OPTIONS = 4;

// Rounds of the adaptive wait: netsh is tried at this one, the wait gives
// up at the second number.
constexpr int ADAPTIVE_NETSH_ROUND = 20;
constexpr int ADAPTIVE_ROUNDS_MAX = 40;

// addr and netmask in host order.
void netsh_set_address_and_servers(const tap_options* to, const char* name, uint32_t addr, uint32_t netmask,
                                   unsigned flags);
// kind "dns" or "wins"; addrs in host order; current is the adapter's chain
// of servers (may be null).
struct ip_address_entry;
void netsh_set_servers(const char* kind, const uint32_t* addrs, int n, const ip_address_entry* current,
                       const char* name, bool test_first);

void adaptive_wait_reset(tuntap_t* tt);
bool adaptive_wait_round(tuntap_t* tt);
void dns_flush_commands();
void dhcp_action_via_self(const tuntap_t* tt);
void register_dns_via_self(const tuntap_t* tt);

const char* tap_driver_info_text(const tuntap_t* tt, gc_arena* gc);
void tap_driver_log_print(const tuntap_t* tt);
// Installs tap_driver_info_text as the driver text of system-call reports.
void tap_driver_info_hook_install();

int ip_win32_type_index(const char* name);
const char* ip_win32_type_names(gc_arena* gc);

const char* ifconfig_options_string(const tuntap_t* tt, bool remote_first, bool disabled, gc_arena* gc);
// which: bit 1 read side, bit 2 write side.
const char* tun_status_text(unsigned which, const tuntap_t* tt, gc_arena* gc);
constexpr unsigned TUN_STATUS_READ = 1;
constexpr unsigned TUN_STATUS_WRITE = 2;
// Readiness bits of tuntap_t::rw_readiness.
constexpr unsigned TUN_READY_READ = 1;
constexpr unsigned TUN_READY_WRITE = 2;

void warn_common_lan_subnet();
void print_tun_p2p_subnet_help();

}  // namespace tunproxy
