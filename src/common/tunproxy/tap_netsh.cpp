/*
 * Configures a TAP adapter's address and DNS and WINS servers through netsh, and builds the DHCP
 * and DNS refresh work around it. Current settings can be read first, so that commands run only
 * where something differs; in adaptive mode the waiting loop turns to netsh at a fixed round. Slow
 * DNS and DHCP work can be handed to a second copy of the program that is not waited for. The
 * remaining functions query the driver through its control calls or produce texts for options,
 * status and help, with returned strings mostly living in the caller's arena.
 */
#include "common/tunproxy/tap_netsh.h"

#include <cstdio>
#include <cstring>

#include "common/tunproxy/adapter_info.h"
#include "common/tunproxy/engine_hooks.h"
#include "common/tunproxy/error.h"
#include "common/tunproxy/misc.h"
#include "common/tunproxy/route.h"
#include "common/tunproxy/socket_addr.h"
#include "common/tunproxy/tap.h"
#include "common/tunproxy/win32.h"
#include "platform/tun/tun.h"

namespace tunproxy {

namespace tun = qor::platform::tun;

namespace {

constexpr const char* kNetsh = "\\system32\\netsh.exe";
constexpr const char* kNet = "\\system32\\net.exe";
constexpr const char* kIpconfig = "\\system32\\ipconfig.exe";
// Caps how many current servers are compared. A wanted list of nine can never match the at most
// eight read back, so it is always written again.
constexpr int kMaxServers = 8;

// The programs are named by their last path component; without a known
// system folder the bare Windows path still names them.
const char* sys_dir() {
    const char* dir = win_sys_path_peek();
    return dir ? dir : "";
}

const char* dotted(uint32_t a, gc_arena* gc) {
    return ipv4_to_text(a, 0, gc);
}

// The adapter's current servers: numeric IPv4 texts, up to the first empty
// or bad one.
int current_servers(const ip_address_entry* chain, uint32_t* out) {
    int n = 0;
    for (const ip_address_entry* e = chain; e && n < kMaxServers; e = e->next) {
        if (!e->address[0]) break;
        uint32_t a = 0;
        if (ipv4_text_parse(e->address, &a) != 1) break;
        out[n++] = a;
    }
    return n;
}

// Order counts as well as content: the same two servers swapped are a mismatch, which leads
// netsh_set_servers to rewrite them in the wanted order.
bool same_list(const uint32_t* a, int na, const uint32_t* b, int nb) {
    if (na != nb) return false;
    for (int i = 0; i < na; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool in_list(uint32_t a, const uint32_t* list, int n) {
    for (int i = 0; i < n; ++i)
        if (list[i] == a) return true;
    return false;
}

bool driver_control(const tuntap_t* tt, tun::ControlCode code, void* buf, uint32_t len, uint32_t* got) {
    // One buffer serves as both input and output, so whatever the caller put in it is replaced by
    // the answer. A missing adapter or device gives false.
    return tt && tt->device && tt->device->control(code, buf, len, buf, len, got);
}

}  // namespace

void netsh_set_servers(const char* kind, const uint32_t* addrs, int n, const ip_address_entry* current,
                       const char* name, bool test_first) {
    gc_scope gc;
    uint32_t have[kMaxServers] = {};
    const int nhave = current_servers(current, have);
    const bool replace = !test_first || !same_list(have, nhave, addrs, n);
    if (replace) {
        argv a;
        argv_format(&a, "%s%sc interface ip delete %s %s all", sys_dir(), kNetsh, kind, name);
        run_netsh_command(&a, 2, LOG_FATAL);
        argv_free(&a);
    }
    bool first = true;
    for (int i = 0; i < n; ++i) {
        const char* text = dotted(addrs[i], gc.get());
        // When replace is false the lists are equal, so this holds for every address and the loop
        // only logs. After a delete the old list no longer counts, hence the check of replace
        // first.
        if (!replace && in_list(addrs[i], have, nhave)) {
            TUN_MSG(1, "NETSH: \"%s\" %s %s [already set]", name, kind, text);
            continue;
        }
        argv a;
        // The first command uses "set ... static" to start the list; the later ones must use
        // "add", or each would put its address in place of the one before.
        if (first)
            argv_format(&a, "%s%sc interface ip set %s %s static %s", sys_dir(), kNetsh, kind, name, text);
        else
            argv_format(&a, "%s%sc interface ip add %s %s %s", sys_dir(), kNetsh, kind, name, text);
        run_netsh_command(&a, 2, LOG_FATAL);
        argv_free(&a);
        first = false;
    }
}

// The flags choose the parts: NI_IP_NETMASK the address, NI_OPTIONS the servers, and NI_TEST_FIRST
// the comparison with current settings. If the adapter is not found, ai and pai stay null, so the
// address counts as not set and the current server lists as empty.
void netsh_set_address_and_servers(const tap_options* to, const char* name, uint32_t addr, uint32_t netmask,
                                   unsigned flags) {
    gc_scope gc;
    const adapter_info* ai = nullptr;
    const per_adapter_info* pai = nullptr;
    if (flags & NI_TEST_FIRST) {
        const uint32_t index = adapter_index_for_name_or_guid(name);
        if (index != ADAPTER_INDEX_UNKNOWN) {
            ai = adapter_by_index(adapters_info_list(gc.get()), index);
            pai = per_adapter_record(index, gc.get());
        }
    }
    if (flags & NI_IP_NETMASK) {
        uint32_t first_ip = 0;
        uint32_t first_mask = 0;
        // Only the adapter's first address is looked at, and both address and mask must match; the
        // right address with another mask is set again.
        const bool already = ai && adapter_address_at(ai, 0, &first_ip, &first_mask) && first_ip == addr &&
                             first_mask == netmask;
        if (already) {
            TUN_MSG(1, "NETSH: \"%s\" %s/%s [already set]", name, dotted(addr, gc.get()),
                    dotted(netmask, gc.get()));
        } else {
            argv a;
            argv_format(&a, "%s%sc interface ip set address %s static %s %s", sys_dir(), kNetsh, name,
                        dotted(addr, gc.get()), dotted(netmask, gc.get()));
            run_netsh_command(&a, 4, LOG_FATAL);
            argv_free(&a);
        }
    }
    if ((flags & NI_OPTIONS) && to) {
        const bool test = (flags & NI_TEST_FIRST) != 0;
        netsh_set_servers("dns", to->dns, to->dns_len, pai ? &pai->dns_server_list : nullptr, name, test);
        // The WINS chain is the adapter's primary and secondary server.
        ip_address_entry wins_secondary;
        // Local copies are linked here so that the adapter record's own next pointers stay
        // untouched. They must live until netsh_set_servers returns, as it walks the chain through
        // wins. The secondary's next is cleared to end the walk after two entries.
        ip_address_entry wins_primary;
        const ip_address_entry* wins = nullptr;
        if (ai && ai->have_wins) {
            wins_primary = ai->primary_wins;
            wins_secondary = ai->secondary_wins;
            wins_secondary.next = nullptr;
            wins_primary.next = &wins_secondary;
            wins = &wins_primary;
        }
        netsh_set_servers("wins", to->wins, to->wins_len, wins, name, test);
    }
}

void adaptive_wait_reset(tuntap_t* tt) {
    tt->adaptive_rounds = 0;
}

// Counts one round of waiting and returns true while the caller may go on. Types other than
// adaptive set no limit here. In adaptive mode the equality test runs netsh in a single round, as
// the counter only rises until adaptive_wait_reset; false comes once ADAPTIVE_ROUNDS_MAX is
// reached.
bool adaptive_wait_round(tuntap_t* tt) {
    ++tt->adaptive_rounds;
    if (tt->options.ip_win32_type != IP_WIN32_ADAPTIVE) return true;
    if (tt->adaptive_rounds == ADAPTIVE_NETSH_ROUND) {
        TUN_MSG(1, "NOTE: now trying netsh (this may take some time)");
        netsh_set_address_and_servers(&tt->options, tt->actual_name, tt->local, tt->adapter_netmask,
                                      NI_TEST_FIRST | NI_IP_NETMASK | NI_OPTIONS);
        return true;
    }
    return tt->adaptive_rounds < ADAPTIVE_ROUNDS_MAX;
}

void dns_flush_commands() {
    TUN_MSG(3, "Start net commands...");
    net_command_semaphore_create();
    // The lock is held over all four steps, so that another user of the same semaphore cannot run
    // its commands between stopping and starting the DNS cache.
    net_command_semaphore_lock();
    struct {
        const char* format;
        const char* program;
    } const steps[] = {
        {"%s%sc stop dnscache", kNet},
        {"%s%sc start dnscache", kNet},
        {"%s%sc /flushdns", kIpconfig},
        {"%s%sc /registerdns", kIpconfig},
    };
    for (const auto& s : steps) {
        argv a;
        argv_format(&a, s.format, sys_dir(), s.program);
        // The result is not looked at, so a step that fails does not keep the later ones from
        // running; the cache service is started even if stopping it failed.
        execve_and_report(&a, nullptr, 0, "ERROR: Windows ipconfig command failed");
        argv_free(&a);
    }
    net_command_semaphore_release();
    // The release has already closed the handle, so this usually finds nothing left to close.
    net_command_semaphore_close();
    TUN_MSG(3, "End net commands...");
}

// Hands the DHCP work to a second process, which fork_to_self does not wait for. With both options
// set and adapter index 7 the line is "tunnel --verb 3 --tap-sleep 1 --dhcp-pre-release
// --dhcp-renew --dhcp-internal 7".
void dhcp_action_via_self(const tuntap_t* tt) {
    if (!tt->options.dhcp_pre_release && !tt->options.dhcp_renew) return;
    char cmd[256];
    // n is the offset for the next piece. Even with both options and a ten-digit index the line
    // stays under 100 characters, so n cannot pass the end of cmd; keep that true when adding
    // options.
    int n = std::snprintf(cmd, sizeof cmd, "tunnel --verb %d --tap-sleep %d", 3, 1);
    if (tt->options.dhcp_pre_release)
        n += std::snprintf(cmd + n, sizeof cmd - static_cast<size_t>(n), " --dhcp-pre-release");
    if (tt->options.dhcp_renew)
        n += std::snprintf(cmd + n, sizeof cmd - static_cast<size_t>(n), " --dhcp-renew");
    std::snprintf(cmd + n, sizeof cmd - static_cast<size_t>(n), " --dhcp-internal %u", tt->adapter_index);
    fork_to_self(cmd);
}

void register_dns_via_self(const tuntap_t* tt) {
    if (!tt->options.register_dns) return;
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "tunnel --verb %d --register-dns --rdns-internal", 3);
    fork_to_self(cmd);
}

// Returns null without a device or when the driver refuses the request; otherwise the text belongs
// to gc and must not be freed.
const char* tap_driver_info_text(const tuntap_t* tt, gc_arena* gc) {
    if (!tt || !tt->device) return nullptr;
    constexpr uint32_t kSize = 256;
    auto* buf = static_cast<char*>(gc_arena_malloc(kSize, true, gc));
    uint32_t got = 0;
    if (!driver_control(tt, tun::ControlCode::GetInfo, buf, kSize, &got)) return nullptr;
    // The driver may fill all 256 bytes, so the last one is given up to guarantee a terminated
    // string.
    buf[kSize - 1] = '\0';
    return buf;
}

void tap_driver_log_print(const tuntap_t* tt) {
    if (!tt || !tt->device) return;
    char line[1024];
    // A driver keeps a bounded log; the bound here only guards against one
    // that never says it is done.
    for (int i = 0; i < 100000; ++i) {
        std::memset(line, 0, sizeof line);
        uint32_t got = 0;
        // Each successful call yields one line, and the first refusal ends the loop.
        if (!driver_control(tt, tun::ControlCode::GetLogLine, line, sizeof line, &got)) break;
        line[sizeof line - 1] = '\0';
        // The level decides only about printing; the lines are requested from the driver either
        // way.
        if (debug_level_get() >= 6) TUN_MSG(LOG_ROUTE_TRACE, "TAP-Windows: %s", line);
    }
}

namespace {
// Takes an untyped pointer to fit the hook; whatever calls the hook must pass a tuntap_t or null.
const char* driver_info_for_reports(const void* tt, gc_arena* gc) {
    return tap_driver_info_text(static_cast<const tuntap_t*>(tt), gc);
}
}  // namespace

void tap_driver_info_hook_install() {
    engine_hooks_update([](engine_hooks& h) { h.tap_driver_info = driver_info_for_reports; });
}

// The match is case-sensitive. It relies on the type values running without gaps from
// IP_WIN32_MANUAL to IP_WIN32_ADAPTIVE, so a new type must lie inside that range to be found or
// listed.
int ip_win32_type_index(const char* name) {
    if (!name) return -1;
    for (int i = IP_WIN32_MANUAL; i <= IP_WIN32_ADAPTIVE; ++i)
        if (!std::strcmp(name, ip_win32_type_name(i))) return i;
    return -1;
}

const char* ip_win32_type_names(gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    for (int i = IP_WIN32_MANUAL; i <= IP_WIN32_ADAPTIVE; ++i)
        buffer_append_printf(&out, "%s[%s]", i ? " " : "", ip_win32_type_name(i));
    return BSTR(&out);
}

const char* ifconfig_options_string(const tuntap_t* tt, bool remote_first, bool disabled, gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    if (tt && tt->did_ifconfig_setup && !disabled) {
        const dev_kind type = tt->type;
        if (type == dev_kind::tap || (type == dev_kind::tun && tt->topology == TOP_SUBNET)) {
            buffer_append_printf(&out, "%s %s", dotted(tt->local, gc), dotted(tt->remote_netmask, gc));
        } else if (type == dev_kind::tun) {
            const char* l = dotted(tt->local, gc);
            const char* r = dotted(tt->remote_netmask, gc);
            buffer_append_printf(&out, "%s %s", remote_first ? r : l, remote_first ? l : r);
        } else {
            buffer_append_string(&out, "[undef]");
        }
    }
    return BSTR(&out);
}

// A capital letter means ready, and the I/O state follows it. A ready read that is queued gives
// "TRQ" and an idle write that is not ready "Tw0"; asking for both joins them as "TRQTw0".
const char* tun_status_text(unsigned which, const tuntap_t* tt, gc_arena* gc) {
    buffer out = buffer_alloc_gc(64, gc);
    if (!tt) {
        buffer_append_string(&out, "T?");
        return BSTR(&out);
    }
    if (which & TUN_STATUS_READ)
        buffer_append_printf(&out, "T%s%s", (tt->rw_readiness & TUN_READY_READ) ? "R" : "r",
                             overlapped_io_state_letter(tt->reads.iostate));
    if (which & TUN_STATUS_WRITE)
        buffer_append_printf(&out, "T%s%s", (tt->rw_readiness & TUN_READY_WRITE) ? "W" : "w",
                             overlapped_io_state_letter(tt->writes.iostate));
    return BSTR(&out);
}

void warn_common_lan_subnet() {
    route_gateway_info rgi;
    default_gateway_info(&rgi);
    if ((rgi.flags & RGI_ADDR_DEFINED) && (rgi.flags & RGI_NETMASK_DEFINED)) {
        const uint32_t net = rgi.gateway_addr & rgi.gateway_netmask;
        if (net == 0xC0A80000u || net == 0xC0A80100u)
            TUN_MSG(
                LOG_WARNING,
                "NOTE: your local LAN uses the extremely common subnet address 192.168.0.x or 192.168.1.x.  "
                "Be aware that this might create routing conflicts if you connect to the VPN server from "
                "public locations such as internet cafes that use the same subnet.");
    }
}

void print_tun_p2p_subnet_help() {
    std::printf(
        "On Windows, point-to-point IP support (i.e. --dev tun)\n"
        "is emulated by the TAP-Windows driver.  The major limitation\n"
        "imposed by this approach is that the --ifconfig local and\n"
        "remote endpoints must be part of the same 255.255.255.252\n"
        "subnet.  The following list shows examples of endpoint\n"
        "pairs which satisfy this requirement.  Only the final\n"
        "component of the IP address pairs is at issue.\n\n"
        "As an example, the following option would be correct:\n"
        "    --ifconfig 10.7.0.5 10.7.0.6 (on host A)\n"
        "    --ifconfig 10.7.0.6 10.7.0.5 (on host B)\n"
        "because [5,6] is part of the below list.\n\n");
    int i = 0;
    for (int k = 0; k < 64; ++k) {
        std::printf("[%3d,%3d] ", 4 * k + 1, 4 * k + 2);
        if (++i % 5 == 0) std::printf("\n");
    }
    // 64 pairs in rows of five leave four in the last row, which still needs its newline.
    if (i % 5) std::printf("\n");
    std::fflush(stdout);
}

}  // namespace tunproxy
