/*
 * Applies one option, already split into words, to the options record. option_add is the way in:
 * it handles the "setenv opt" prefix, looks the keyword up in kKeywords, refuses it when its class
 * is not in the caller's mask, and then hands a call record to dispatch. dispatch tries the
 * standalone keywords, then small tables for plain flags, texts and counts, then separate
 * branches. Some options act at once, such as cd, log and config, so the order of options matters.
 * The inetd descriptor and the pause flag are process-wide and not part of the options record.
 */
#include "common/tunproxy/option_table.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/adapter_info.h"
#include "common/tunproxy/cnat.h"
#include "common/tunproxy/config_read.h"
#include "common/tunproxy/dns_filter.h"
#include "common/tunproxy/error.h"
#include "common/tunproxy/link_proto.h"
#include "common/tunproxy/misc.h"
#include "common/tunproxy/mtu.h"
#include "common/tunproxy/option_checks.h"
#include "common/tunproxy/options.h"
#include "common/tunproxy/platform.h"
#include "common/tunproxy/route.h"
#include "common/tunproxy/route_options.h"
#include "common/tunproxy/socket_addr.h"
#include "common/tunproxy/tap_netsh.h"
#include "common/tunproxy/tokenizer.h"
#include "common/tunproxy/usage.h"
#include "common/tunproxy/win32.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

namespace {

// Short aliases that keep each table row on one line. Each is a permission class that option_add
// tests against the caller's mask.
constexpr unsigned GEN = OPTION_CLASS_GENERAL;
constexpr unsigned UP = OPTION_CLASS_UP;
constexpr unsigned RT = OPTION_CLASS_ROUTE;
constexpr unsigned IPW = OPTION_CLASS_IPWIN32;
constexpr unsigned SCR = OPTION_CLASS_SCRIPT;
constexpr unsigned ENV = OPTION_CLASS_SETENV;
constexpr unsigned SHP = OPTION_CLASS_SHAPER;
constexpr unsigned TMR = OPTION_CLASS_TIMER;
constexpr unsigned PST = OPTION_CLASS_PERSIST;
constexpr unsigned MSG = OPTION_CLASS_MESSAGES;
constexpr unsigned ECH = OPTION_CLASS_ECHO;
constexpr unsigned SBF = OPTION_CLASS_SOCKBUF;
constexpr unsigned SFL = OPTION_CLASS_SOCKFLAGS;
constexpr unsigned PID = OPTION_CLASS_PEER_ID;
constexpr unsigned INS = OPTION_CLASS_INSTANCE;
constexpr unsigned CON = OPTION_CLASS_CONNECTION;

// One row of the keyword table. cls must not be 0, because option_keyword_class returns 0 for an
// unknown name and option_add then skips the permission test.
struct keyword {
    const char* name;
    unsigned cls;
};

// Table order; standalone keywords and everything that names files,
// folders, logs or commands are instance-class.
constexpr keyword kKeywords[OPTION_KEYWORD_COUNT] = {
    {"help", INS},
    {"version", INS},
    {"config", INS},
    {"show-gateway", INS},
    {"echo", ECH},
    {"parameter", ECH},
    {"mode", GEN},
    {"dev", GEN},
    {"dev-type", GEN},
    {"dev-node", GEN},
    {"lladdr", UP},
    {"topology", UP},
    {"tun-ipv6", UP},
    {"ifconfig", UP},
    {"ifconfig-ipv6", UP},
    {"ifconfig-noexec", UP},
    {"ifconfig-nowarn", UP},
    {"local", CON},
    {"remote-random", GEN},
    {"connection", GEN},
    {"ignore-unknown-option", GEN},
    {"remote-ip-hint", GEN},
    {"remote", CON},
    {"resolv-retry", GEN},
    {"connect-retry", CON},
    {"connect-timeout", CON},
    {"connect-retry-max", CON},
    {"ipchange", SCR},
    {"float", CON},
    {"gremlin", GEN},
    {"chroot", INS},
    {"cd", INS},
    {"writepid", INS},
    {"up", SCR},
    {"down", SCR},
    {"down-pre", GEN},
    {"up-delay", GEN},
    {"up-restart", GEN},
    {"syslog", INS},
    {"daemon", INS},
    {"inetd", INS},
    {"log", INS},
    {"suppress-timestamps", INS},
    {"log-append", INS},
    {"mlock", GEN},
    {"verb", MSG},
    {"mute", MSG},
    {"errors-to-stderr", INS},
    {"status", INS},
    {"status-version", INS},
    {"remap-usr1", GEN},
    {"link-mtu", CON},
    {"udp-mtu", CON},
    {"tun-mtu", CON},
    {"tun-mtu-extra", CON},
    {"mtu-dynamic", CON},
    {"fragment", CON},
    {"mtu-disc", CON},
    {"mtu-test", GEN},
    {"nice", GEN},
    {"rcvbuf", SBF},
    {"sndbuf", SBF},
    {"mark", SFL},
    {"socket-flags", SFL},
    {"txqueuelen", GEN},
    {"shaper", SHP},
    {"port", CON},
    {"lport", CON},
    {"rport", CON},
    {"bind", CON},
    {"nobind", CON},
    {"fast-io", GEN},
    {"inactive", TMR},
    {"proto", CON},
    {"proto-force", GEN},
    {"http-proxy", CON},
    {"http-proxy-retry", CON},
    {"http-proxy-timeout", CON},
    {"http-proxy-option", CON},
    {"socks-proxy", CON},
    {"socks-proxy-retry", CON},
    {"keepalive", TMR},
    {"ping", TMR},
    {"ping-exit", TMR},
    {"ping-restart", TMR},
    {"ping-timer-rem", TMR},
    {"explicit-exit-notify", CON},
    {"persist-tun", PST},
    {"persist-key", PST},
    {"persist-local-ip", PST},
    {"persist-remote-ip", PST},
    {"client-nat", RT},
    {"route", RT},
    {"route-ipv6", RT},
    {"max-routes", RT},
    {"route-gateway", RT},
    {"route-metric", RT},
    {"route-delay", RT},
    {"route-up", SCR},
    {"route-pre-down", SCR},
    {"route-noexec", RT},
    {"route-nopull", GEN},
    {"allow-pull-fqdn", GEN},
    {"redirect-gateway", RT},
    {"redirect-private", RT},
    {"remote-random-hostname", SFL},
    {"setenv", ENV},
    {"setenv-safe", ENV},
    {"script-security", INS},
    {"mssfix", CON},
    {"disable-occ", GEN},
    {"win-sys", INS},
    {"route-method", RT},
    {"ip-win32", IPW},
    {"dhcp-option", IPW},
    {"show-adapters", INS},
    {"show-net", INS},
    {"show-net-up", IPW},
    {"tap-sleep", IPW},
    {"dhcp-renew", IPW},
    {"dhcp-pre-release", IPW},
    {"dhcp-release", IPW},
    {"dhcp-internal", INS},
    {"register-dns", IPW},
    {"block-outside-dns", GEN},
    {"rdns-internal", INS},
    {"show-valid-subnets", INS},
    {"pause-exit", INS},
    {"service", INS},
    {"allow-nonadmin", INS},
    {"user", INS},
    {"group", INS},
    {"passtos", GEN},
    {"rmtun", GEN},
    {"mktun", GEN},
    {"peer-id", PID},
    {"allow-recursive-routing", GEN},
};

constexpr const char* kVersionText = "2.3.14";
// Both limits are themselves accepted by the shaper option: 100 passes and 99 is refused.
constexpr int kShaperMin = 100;
constexpr int kShaperMax = 100000000;

// -1 means that no inetd option has been accepted. inetd_option sets it to 0, the descriptor on
// which inetd hands over its socket. As it lives outside the options record, a new record does not
// clear it; option_process_state_reset does.
int g_inetd_descriptor = -1;
bool g_pause_on_exit = false;

// Lenient reader for counts: atoi stops at the first character that does not belong to the number,
// and a negative result becomes 0. So "12x" gives 12, while "abc" and "-5" both give 0, without a
// message.
int count_of(const char* text) {
    const int n = std::atoi(text);
    return n < 0 ? 0 : n;
}

// Port 0 fails, and with it text that does not start with a number, since atoi turns that into 0.
// lport has its own range test because it accepts 0.
bool port_valid(int port) {
    return port >= 1 && port <= 65535;
}

bool is(const char* name, const char* keyword) {
    return !std::strcmp(name, keyword);
}

// The shared state of one call.
struct call {
    options* o;
    // The words of the option: p[0] is the keyword and a null pointer ends the list. Under "setenv
    // opt" this points two words into the caller's vector.
    char** p;
    const char* file;
    int line;
    int depth;
    // Level for errors in an option. Handlers log at this level and then return normally, so they
    // must leave the record usable when the level does not end the process.
    unsigned msglevel;
    // Classes the caller permits. Besides the test in option_add it steers some handlers:
    // remote_option picks its destination by it, and route and route-ipv6 check their addresses
    // when OPTION_CLASS_PULL_MODE is set.
    unsigned mask;
    env_set* es;
    // Level for a failing block-outside-dns: a warning under forward_compatible or "setenv opt",
    // otherwise the same as msglevel.
    unsigned forward;
    gc_arena* gc() { return &o->gc; }
    // Stops at the first null, so a vector with fewer than n parameters is not read past its end
    // mark.
    bool has(int n) const {
        for (int i = 1; i <= n; ++i)
            if (!p[i]) return false;
        return true;
    }
};

// Reached when dispatch returns false, for an unknown keyword as well as for a known one that
// lacks a required parameter, hence the wording of the message. forward_compatible or a matching
// name in ignore_unknown_option lowers the level to a warning.
void unknown_option(call& c) {
    bool ignore = c.o->forward_compatible;
    for (const char** n = c.o->ignore_unknown_option; !ignore && n && *n; ++n)
        if (!std::strcmp(*n, c.p[0])) ignore = true;
    const unsigned flags = ignore ? LOG_WARNING : c.msglevel;
    TUN_MSG(flags, "Unrecognized option or missing parameter(s) in %s:%d: %s (%s)", c.file, c.line, c.p[0],
            kVersionText);
}

// The list is created at first use with the max_routes of that moment. This is why max-routes
// refuses to change the limit once either route list exists.
route_option_list* ipv4_routes(call& c) {
    if (!c.o->routes) c.o->routes = route_option_list_new(c.o->max_routes, c.gc());
    return c.o->routes;
}

route_ipv6_option_list* ipv6_routes(call& c) {
    if (!c.o->routes_ipv6) c.o->routes_ipv6 = route_ipv6_option_list_new(c.o->max_routes, c.gc());
    return c.o->routes_ipv6;
}

// Accepts whatever host_text_valid passes under the current allow_pull_fqdn setting, and also the
// gateway keywords. The result can therefore change when allow-pull-fqdn comes before or after the
// option being checked.
bool route_network_valid(const options* o, const char* text) {
    return host_text_valid(text, o->allow_pull_fqdn) || route_gateway_is_keyword(text);
}

// Parses an inline block into a temporary options record. Its ce starts as a copy of the current
// one, so connection settings made before the block serve as its defaults, and the mask admits
// options of the connection class alone. A call without the inline marker and the block's text in
// p[2] does nothing and logs nothing.
void connection_block(call& c) {
    if (!c.has(2) || std::strcmp(c.p[1], "[[INLINE]]") != 0) return;
    options sub;
    options_set_defaults(&sub);
    connection_entry_copy(&sub.ce, &c.o->ce, &sub.gc);
    // The block's depth counts like an include level.
    config_text_read("[CONNECTION-OPTIONS]", &sub, c.p[2], c.depth + 1, c.msglevel, OPTION_CLASS_CONNECTION,
                     c.es);
    // Inside the block the mask lacks the general class, so remote_option loads the remote into
    // sub.ce and not into the remote list. That makes this field the sign of whether the block has
    // a remote.
    if (!sub.ce.remote) {
        TUN_MSG(c.msglevel, "Each 'connection' block must contain exactly one 'remote' directive");
    } else if (connection_entry* e = connection_entry_add(c.o, c.msglevel)) {
        *e = sub.ce;
        // The new entry points at data in sub's arena. Adopting the arena hands that data to the
        // parent record before options_gc_free releases sub; in the other order the entry would be
        // left with dangling pointers.
        gc_arena_adopt(&c.o->gc, &sub.gc);
    }
    options_gc_free(&sub);
}

// Builds a new null-terminated array, old names first and new ones after them, so repeated options
// add up. Two old names and three new ones need 2 + 3 + 1 = 6 slots. The old array is not freed
// here, since the arena owns it.
void ignore_unknown(call& c) {
    size_t old = 0;
    while (c.o->ignore_unknown_option && c.o->ignore_unknown_option[old])
        ++old;
    size_t add = 0;
    while (c.p[1 + add])
        ++add;
    const size_t bytes = array_size_checked(old + add + 1, sizeof(const char*), 0);
    auto** names = static_cast<const char**>(gc_arena_malloc(bytes, true, c.gc()));
    for (size_t i = 0; i < old; ++i)
        names[i] = c.o->ignore_unknown_option[i];
    for (size_t i = 0; i < add; ++i) {
        const char* n = c.p[1 + i];
        // Names are stored without leading dashes because unknown_option compares them with the
        // bare keyword: "--foo" is kept as "foo".
        if (n[0] == '-' && n[1] == '-') n += 2;
        names[old + i] = n;
    }
    names[old + add] = nullptr;
    c.o->ignore_unknown_option = names;
}

// The first inetd option wins: the field is nonzero afterwards, even after an error, and later
// calls return at once. 1 stands for wait, 2 for nowait, and -1 means that no mode word has been
// seen.
void inetd_option(call& c) {
    if (c.o->inetd) return;
    c.o->inetd = -1;
    const char* name = nullptr;
    bool error = false;
    // Mode and name may come in either order, but two modes or two names are an error. "inetd
    // nowait gate" gives 2; "inetd gate door" fails at the second word because name is already
    // set.
    for (int i = 1; i <= 2 && c.p[i]; ++i) {
        const char* v = c.p[i];
        if (is(v, "wait") || is(v, "nowait")) {
            if (c.o->inetd != -1) {
                error = true;
                break;
            }
            c.o->inetd = is(v, "wait") ? 1 : 2;
        } else {
            if (name) {
                error = true;
                break;
            }
            name = v;
        }
    }
    if (error) {
        TUN_MSG(
            c.msglevel, "%s",
            "when --inetd is used with two parameters, one of them must be 'wait' or 'nowait' and the other "
            "must be a daemon name to use for system logging");
        c.o->inetd = -1;
        return;
    }
    // A name alone, or no word at all, means wait.
    if (c.o->inetd == -1) c.o->inetd = 1;
    g_inetd_descriptor = 0;
    daemon_log_warning();
}

// Fills a local entry and stores it only after port and protocol have passed, so a bad line adds
// nothing. The protocol is read from p[3] only when p[2] holds a port, because the list of words
// ends at its first null.
void remote_option(call& c) {
    remote_entry re;
    re.remote = c.p[1];
    if (c.p[2]) {
        re.remote_port = std::atoi(c.p[2]);
        if (!port_valid(re.remote_port)) {
            TUN_MSG(c.msglevel, "remote: port number associated with host %s is out of range", c.p[1]);
            return;
        }
        if (c.p[3]) {
            re.proto = proto_from_text(c.p[3]);
            if (re.proto < 0) {
                TUN_MSG(c.msglevel, "remote: bad protocol associated with host %s: '%s'", c.p[1], c.p[3]);
                return;
            }
        }
    }
    // The general class is tested first, so a mask with both classes appends to the remote list. A
    // connection block has the connection class without the general one and loads the remote into
    // its own entry.
    if (c.mask & OPTION_CLASS_GENERAL) {
        if (remote_entry* e = remote_entry_add(c.o, c.msglevel)) *e = re;
    } else if (c.mask & OPTION_CLASS_CONNECTION) {
        connection_entry_load_remote(&c.o->ce, &re);
    }
}

// Shared by redirect-gateway and redirect-private, which differ only in RG_REROUTE_GW. Flags are
// or-ed into the list, so several lines add up. The call creates the IPv4 route list if needed,
// and from then on max-routes is refused.
void redirect_option(call& c, bool gateway) {
    route_option_list* l = ipv4_routes(c);
    if (gateway) l->flags |= RG_REROUTE_GW;
    for (int i = 1; i < OPTION_MAX_PARAMETERS && c.p[i]; ++i) {
        const char* f = c.p[i];
        if (is(f, "local"))
            l->flags |= RG_LOCAL;
        else if (is(f, "autolocal"))
            l->flags |= RG_AUTO_LOCAL;
        else if (is(f, "def1"))
            l->flags |= RG_DEF1;
        else if (is(f, "bypass-dhcp"))
            l->flags |= RG_BYPASS_DHCP;
        else if (is(f, "bypass-dns"))
            l->flags |= RG_BYPASS_DNS;
        else if (is(f, "block-local"))
            l->flags |= RG_BLOCK_LOCAL;
        else {
            TUN_MSG(c.msglevel, "unknown --%s flag: %s", c.p[0], f);
            return;
        }
    }
    // Set last, so a line with an unknown flag word returns before it can switch redirection on.
    l->flags |= RG_ENABLE;
}

// The method is stored at the very end, so a bad offset or lease time leaves the previous method
// in place. Offset and lease time are read for the dynamic method alone. "dynamic default 3600"
// keeps the current offset and sets a lease time of 3600.
void ip_win32_option(call& c) {
    const int index = ip_win32_type_index(c.p[1]);
    gc_scope gc;
    if (index < 0) {
        TUN_MSG(c.msglevel, "Bad --ip-win32 method: '%s'.  Allowed methods: %s", c.p[1],
                ip_win32_type_names(gc.get()));
        return;
    }
    tap_options& to = c.o->tuntap_options;
    if (index == IP_WIN32_ADAPTIVE) c.o->route_delay_window = 300;
    if (index == IP_WIN32_DYNAMIC && c.p[2]) {
        if (!is(c.p[2], "default")) {
            const int offset = std::atoi(c.p[2]);
            // The limits themselves are refused, so the offset runs from -255 to 255.
            if (offset <= -256 || offset >= 256) {
                TUN_MSG(c.msglevel,
                        "--ip-win32 dynamic [offset] [lease-time]: offset (%d) must be > -256 and < 256",
                        offset);
                return;
            }
            to.dhcp_masq_custom_offset = true;
            to.dhcp_masq_offset = offset;
        }
        if (c.p[3]) {
            const int lease = std::atoi(c.p[3]);
            if (lease < 30) {
                TUN_MSG(
                    c.msglevel,
                    "--ip-win32 dynamic [offset] [lease-time]: lease time parameter (%d) must be at least %d "
                    "seconds",
                    lease, 30);
                return;
            }
            to.dhcp_lease_time = lease;
        }
    }
    to.ip_win32_type = index;
    to.ip_win32_defined = true;
}

// Type words must match exactly, case included. DISABLE-NBT is the one type that needs no
// parameter; for the others a missing parameter ends in the same message as an unknown type.
void dhcp_option(call& c) {
    tap_options& to = c.o->tuntap_options;
    const char* type = c.p[1];
    const char* parm = c.p[2];
    if (is(type, "DOMAIN") && parm) {
        to.domain = parm;
    } else if (is(type, "NBS") && parm) {
        to.netbios_scope = parm;
    } else if (is(type, "NBT") && parm) {
        const int t = std::atoi(parm);
        // Only these single-bit values pass, so 3 is refused although it lies between two
        // permitted ones.
        if (t != 1 && t != 2 && t != 4 && t != 8) {
            TUN_MSG(c.msglevel, "--dhcp-option NBT: parameter (%d) must be 1, 2, 4, or 8", t);
            return;
        }
        to.netbios_node_type = t;
    } else if (is(type, "DNS") && parm) {
        dhcp_option_address_add(to.dns, &to.dns_len, c.msglevel, type, parm);
    } else if (is(type, "WINS") && parm) {
        dhcp_option_address_add(to.wins, &to.wins_len, c.msglevel, type, parm);
    } else if (is(type, "NTP") && parm) {
        dhcp_option_address_add(to.ntp, &to.ntp_len, c.msglevel, type, parm);
    } else if (is(type, "NBDD") && parm) {
        dhcp_option_address_add(to.nbdd, &to.nbdd_len, c.msglevel, type, parm);
    } else if (is(type, "DISABLE-NBT")) {
        to.disable_nbt = true;
    } else {
        TUN_MSG(c.msglevel, "--dhcp-option: unknown option type '%s' or missing parameter", type);
        return;
    }
    to.dhcp_options = true;
}

// The proxy record is fetched only after the port has passed, so a bad port does not create one.
// The third parameter has two uses: auto and auto-nct set the retry mode, and any other text is
// taken as the authentication file. "http-proxy gate 8080 login.txt" gives login.txt with method
// basic, and a fourth word would replace basic.
void http_proxy_option(call& c) {
    if (!c.p[2]) {
        TUN_MSG(c.msglevel, "http-proxy port number not defined");
        return;
    }
    const int port = std::atoi(c.p[2]);
    if (!port_valid(port)) {
        TUN_MSG(c.msglevel, "Bad http-proxy port number: %s", c.p[2]);
        return;
    }
    http_proxy_options* h = http_proxy_options_once(&c.o->ce.http_proxy_options, c.gc());
    h->server = c.p[1];
    h->port = port;
    if (!c.p[3]) {
        h->auth_method_string = "none";
    } else if (is(c.p[3], "auto")) {
        h->auth_retry = HTTP_PROXY_AUTH_RETRY_ANY;
    } else if (is(c.p[3], "auto-nct")) {
        h->auth_retry = HTTP_PROXY_AUTH_RETRY_NO_CT;
    } else {
        h->auth_method_string = "basic";
        h->auth_file = c.p[3];
        if (c.p[4]) h->auth_method_string = c.p[4];
    }
}

void echo_option(call& c) {
    char text[256];
    size_t used = 0;
    bool overflow = false;
    text[0] = '\0';
    for (int i = 1; i < OPTION_MAX_PARAMETERS && c.p[i]; ++i) {
        // snprintf returns the length it wanted to write, so a total of 256 or more means the text
        // was cut. With 250 bytes used, a word of 10 plus its blank gives 261 and counts as
        // overflow. The test for a negative result must come before the cast to size_t.
        const int n = std::snprintf(text + used, sizeof text - used, "%s%s", used ? " " : "", c.p[i]);
        if (n < 0 || used + static_cast<size_t>(n) >= sizeof text) {
            overflow = true;
            break;
        }
        used += static_cast<size_t>(n);
    }
    if (overflow) TUN_MSG(LOG_WARNING, "echo/parameter option overflow");
}

// Common path of the script options. commas turns commas in the command into blanks, which
// ipchange asks for; after_chroot has the file checked inside chroot_dir. Without commas the
// caller's own pointer is stored, so that string must live as long as the options record.
void script_option(call& c, const char** field, bool after_chroot, bool commas) {
    if (!option_args_at_most_one(c.p, c.msglevel)) return;
    const char* command = commas ? commas_to_blanks(c.p[1], c.gc()) : c.p[1];
    option_script_set(c.o, field, command, c.p[0], after_chroot);
}

// Standalone keywords: each acts and ends the process.
[[noreturn]] void standalone_end() {
    fatal_exit(0);
}

// Gives false when nothing matched, which includes dhcp-internal without its index. These keywords
// act at once on what o holds, so settings they depend on, such as verb, tap-sleep or
// register-dns, must come earlier among the options.
bool standalone(call& c) {
    const char* n = c.p[0];
    options* o = c.o;
    if (is(n, "help")) usage();
    if (is(n, "version")) usage_version();
    if (is(n, "show-gateway")) {
        route_gateway_info rgi;
        default_gateway_info(&rgi);
        route_gateway_info_print(1, &rgi);
        standalone_end();
    }
    if (is(n, "show-adapters")) {
        tap_adapters_list_print();
        standalone_end();
    }
    if (is(n, "show-net")) {
        routing_table_print(1u | LOG_PLAIN_LINE);
        adapter_list_print(1u | LOG_PLAIN_LINE);
        standalone_end();
    }
    if (is(n, "show-valid-subnets")) {
        print_tun_p2p_subnet_help();
        standalone_end();
    }
    if (is(n, "dhcp-internal") && c.has(1)) {
        debug_level_set(o->verbosity);
        // Keeps the value 0 when sscanf finds no number in the text.
        unsigned index = 0;
        std::sscanf(c.p[1], "%u", &index);
        // tap_sleep counts seconds and sleepMs takes milliseconds, so 5 becomes 5000. The wait
        // ends before the lease is released or renewed, and release comes before renew.
        if (o->tuntap_options.tap_sleep > 0)
            qor::platform::kernel::sleepMs(static_cast<uint32_t>(o->tuntap_options.tap_sleep) * 1000u);
        if (o->tuntap_options.dhcp_pre_release) dhcp_release_by_index(index);
        if (o->tuntap_options.dhcp_renew) dhcp_renew_by_index(index);
        standalone_end();
    }
    if (is(n, "rdns-internal")) {
        debug_level_set(o->verbosity);
        if (o->tuntap_options.register_dns) dns_flush_commands();
        standalone_end();
    }
    if (is(n, "allow-nonadmin")) {
        // Access to the tunnel device is a matter of the device node's
        // permissions here; nothing is granted by this program.
        TUN_MSG(LOG_WARNING, "NOTE: --allow-nonadmin has no effect on this system (%s)",
                c.p[1] ? c.p[1] : "default");
        standalone_end();
    }
    return false;
}

// The keyword handlers; false when the vector is not taken (unknown).
bool dispatch(call& c) {
    // A result of true also covers options that were recognized but refused with a message of
    // their own; false there would make unknown_option log a second, misleading one.
    options* o = c.o;
    // Connection settings go to o->ce. Inside a connection block o is the block's temporary
    // record, so the same handlers fill that block's entry.
    connection_entry& ce = o->ce;
    tap_options& to = o->tuntap_options;
    char** p = c.p;
    const char* n = p[0];
    const unsigned lvl = c.msglevel;

    if (standalone(c)) return true;

    // --- flag keywords ---
    struct flag_kw {
        // The table is rebuilt at each call because its pointers lead into this call's options
        // record. A match sets the field to true and ignores further words; no keyword here sets a
        // flag back to false.
        const char* name;
        bool* field;
    } const flags[] = {
        {"tun-ipv6", &o->tun_ipv6},
        {"ifconfig-noexec", &o->ifconfig_noexec},
        {"ifconfig-nowarn", &o->ifconfig_nowarn},
        {"remote-random", &o->remote_random},
        {"float", &ce.remote_float},
        {"down-pre", &o->down_pre},
        {"up-delay", &o->up_delay},
        {"up-restart", &o->up_restart},
        {"mlock", &o->mlock},
        {"mtu-test", &o->mtu_test},
        {"bind", &ce.bind_defined},
        {"fast-io", &o->fast_io},
        {"socks-proxy-retry", &ce.socks_proxy_retry},
        {"ping-timer-rem", &o->ping_timer_remote},
        {"persist-tun", &o->persist_tun},
        {"persist-key", &o->persist_key},
        {"persist-local-ip", &o->persist_local_ip},
        {"persist-remote-ip", &o->persist_remote_ip},
        {"route-noexec", &o->route_noexec},
        {"route-nopull", &o->route_nopull},
        {"allow-pull-fqdn", &o->allow_pull_fqdn},
        {"show-net-up", &o->show_net_up},
        {"dhcp-renew", &to.dhcp_renew},
        {"dhcp-pre-release", &to.dhcp_pre_release},
        {"dhcp-release", &to.dhcp_release},
        {"register-dns", &to.register_dns},
        {"passtos", &o->passtos},
    };
    for (const flag_kw& f : flags) {
        if (is(n, f.name)) {
            *f.field = true;
            return true;
        }
    }
    // The comma operator makes the assignment first and then yields true as the result. Several of
    // the short handlers below use the same form.
    if (is(n, "nobind")) return ce.bind_local = false, true;
    if (is(n, "disable-occ")) return o->occ = false, true;
    if (is(n, "remote-random-hostname")) return o->sockflags |= SOCKET_FLAG_RANDOM_HOSTNAME, true;
    if (is(n, "http-proxy-retry"))
        return http_proxy_options_once(&ce.http_proxy_options, c.gc())->retry = true, true;
    // Both keywords write the same two fields, so the later one decides: persist_mode is 1 for
    // mktun and 0 for rmtun.
    if (is(n, "rmtun") || is(n, "mktun")) {
        o->persist_config = true;
        o->persist_mode = is(n, "mktun") ? 1 : 0;
        return true;
    }
    if (is(n, "allow-recursive-routing")) {
        // An extra word makes the option count as unknown, unlike the flags in the table above,
        // which ignore it.
        if (p[1]) return false;
        o->allow_recursive_routing = true;
        return true;
    }

    // --- text keywords ---
    struct text_kw {
        // The matched field receives the pointer itself and not a copy, so the strings in p must
        // live as long as the options record.
        const char* name;
        const char** field;
    } const texts[] = {
        {"dev", &o->dev},
        {"dev-type", &o->dev_type},
        {"dev-node", &o->dev_node},
        {"local", &ce.local},
        {"remote-ip-hint", &o->remote_ip_hint},
        {"chroot", &o->chroot_dir},
        {"writepid", &o->writepid},
    };
    for (const text_kw& t : texts) {
        if (is(n, t.name)) {
            if (!p[1]) return false;
            *t.field = p[1];
            return true;
        }
    }
    if (is(n, "status")) {
        if (!p[1]) return false;
        o->status_file = p[1];
        // Without a second word the current update interval stays.
        if (p[2]) o->status_file_update_freq = count_of(p[2]);
        return true;
    }

    // --- count keywords ---
    struct count_kw {
        // Values go through count_of, so none of these can become negative. defined, where it is
        // not null, separates an explicit 0 from an option that was not given. link-mtu and
        // udp-mtu write the same fields, so the later of the two wins.
        const char* name;
        int* field;
        bool* defined;
    } const counts[] = {
        {"connect-retry", &ce.connect_retry_seconds, &ce.connect_retry_defined},
        {"connect-timeout", &ce.connect_timeout, &ce.connect_timeout_defined},
        {"connect-retry-max", &ce.connect_retry_max, nullptr},
        {"gremlin", &o->gremlin, nullptr},
        {"verb", &o->verbosity, nullptr},
        {"mute", &o->mute, nullptr},
        {"link-mtu", &ce.link_mtu, &ce.link_mtu_defined},
        {"udp-mtu", &ce.link_mtu, &ce.link_mtu_defined},
        {"tun-mtu", &ce.tun_mtu, &ce.tun_mtu_defined},
        {"tun-mtu-extra", &ce.tun_mtu_extra, &ce.tun_mtu_extra_defined},
        {"fragment", &ce.fragment, nullptr},
        {"rcvbuf", &o->rcvbuf, nullptr},
        {"sndbuf", &o->sndbuf, nullptr},
        {"ping", &o->ping_send_timeout, nullptr},
        {"route-metric", &o->route_default_metric, nullptr},
    };
    for (const count_kw& k : counts) {
        if (is(n, k.name)) {
            if (!p[1]) return false;
            *k.field = count_of(p[1]);
            if (k.defined) *k.defined = true;
            return true;
        }
    }
    // Both keywords share one timeout and one action, so the last one replaces the other.
    // "ping-exit 60" followed by "ping-restart 120" leaves 120 with PING_RESTART_ACTION.
    if (is(n, "ping-exit") || is(n, "ping-restart")) {
        if (!p[1]) return false;
        o->ping_rec_timeout = count_of(p[1]);
        o->ping_rec_timeout_action = is(n, "ping-exit") ? PING_EXIT : PING_RESTART_ACTION;
        return true;
    }
    if (is(n, "http-proxy-timeout")) {
        if (!p[1]) return false;
        http_proxy_options_once(&ce.http_proxy_options, c.gc())->timeout = count_of(p[1]);
        return true;
    }
    if (is(n, "inactive")) {
        if (!p[1]) return false;
        o->inactivity_timeout = count_of(p[1]);
        if (p[2]) o->inactivity_minimum_bytes = count_of(p[2]);
        return true;
    }
    if (is(n, "resolv-retry")) {
        if (!p[1]) return false;
        // The word infinite has to be tested before count_of, which would turn it into 0.
        o->resolve_retry_seconds = is(p[1], "infinite") ? RESOLVE_RETRY_INFINITE : count_of(p[1]);
        return true;
    }
    if (is(n, "explicit-exit-notify")) {
        // The bare keyword means 1, while an explicit 0 is stored as 0.
        ce.explicit_exit_notification = p[1] ? count_of(p[1]) : 1;
        return true;
    }
    if (is(n, "mssfix")) {
        // With a value, ce.mssfix is set directly. The bare keyword leaves that number alone and
        // only records the request in mssfix_default.
        if (p[1])
            ce.mssfix = count_of(p[1]);
        else
            ce.mssfix_default = true;
        return true;
    }
    // route_delay_defined separates a bare route-delay, which means a delay of 0, from no such
    // option at all. The window changes only when a second word is given: "route-delay 5 30" sets
    // 5 and 30.
    if (is(n, "route-delay")) {
        o->route_delay_defined = true;
        if (p[1]) {
            o->route_delay = count_of(p[1]);
            if (p[2]) o->route_delay_window = count_of(p[2]);
        } else {
            o->route_delay = 0;
        }
        return true;
    }

    // --- number keywords ---
    if (is(n, "nice")) return p[1] ? (o->nice = std::atoi(p[1]), true) : false;
    if (is(n, "keepalive")) {
        if (!c.has(2)) return false;
        o->keepalive_ping = std::atoi(p[1]);
        o->keepalive_timeout = std::atoi(p[2]);
        return true;
    }
    if (is(n, "script-security")) return p[1] ? (script_security_set(std::atoi(p[1])), true) : false;
    if (is(n, "peer-id")) {
        if (!p[1]) return false;
        o->use_peer_id = true;
        o->peer_id = std::atoi(p[1]);
        return true;
    }

    // --- validated keywords ---
    if (is(n, "mode")) {
        // p2p is the one accepted mode. Other text leaves o->mode as it was but still returns
        // true, because the error has already been logged.
        if (!p[1]) return false;
        if (is(p[1], "p2p"))
            o->mode = 0;
        else
            TUN_MSG(lvl, "Bad --mode parameter: %s", p[1]);
        return true;
    }
    if (is(n, "lladdr")) {
        if (!p[1]) return false;
        if (mac_text_valid(p[1]))
            o->lladdr = p[1];
        else
            TUN_MSG(lvl, "lladdr parm '%s' must be a MAC address", p[1]);
        return true;
    }
    if (is(n, "topology")) {
        if (!p[1]) return false;
        o->topology = topology_parse(p[1], lvl);
        return true;
    }
    // Both addresses are checked and stored as a pair, so one bad address keeps the earlier pair
    // whole.
    if (is(n, "ifconfig")) {
        if (!c.has(2)) return false;
        if (host_text_valid(p[1], o->allow_pull_fqdn) && host_text_valid(p[2], o->allow_pull_fqdn)) {
            o->ifconfig_local = p[1];
            o->ifconfig_remote_netmask = p[2];
        } else {
            TUN_MSG(lvl, "ifconfig parms '%s' and '%s' must be valid addresses", p[1], p[2]);
        }
        return true;
    }
    // The address and its prefix length are kept in separate fields: "fd00::1/64 fd00::2" stores
    // fd00::1, 64 and fd00::2. The length must lie between 64 and 124, so /48 and /126 are refused
    // and nothing is stored.
    if (is(n, "ifconfig-ipv6")) {
        if (!c.has(2)) return false;
        int bits = 0;
        if (ipv6_prefix_parse(p[1], nullptr, &bits, lvl) && ipv6_text_valid(p[2])) {
            if (bits < 64 || bits > 124) {
                TUN_MSG(lvl, "ifconfig-ipv6: /netbits must be between 64 and 124, not '/%d'", bits);
                return true;
            }
            o->ifconfig_ipv6_local = ipv6_local_without_bits(p[1], c.gc());
            o->ifconfig_ipv6_netbits = bits;
            o->ifconfig_ipv6_remote = p[2];
        } else {
            TUN_MSG(lvl, "ifconfig-ipv6 parms '%s' and '%s' must be valid addresses", p[1], p[2]);
        }
        return true;
    }
    if (is(n, "remote")) {
        if (!p[1]) return false;
        remote_option(c);
        return true;
    }
    if (is(n, "status-version")) {
        if (!p[1]) return false;
        const int v = std::atoi(p[1]);
        if (v < 1 || v > 3)
            TUN_MSG(lvl, "--status-version must be 1 to 3");
        else
            o->status_file_version = v;
        return true;
    }
    // The values 1 and 15 are the signal numbers of SIGHUP and SIGTERM. Names must be written in
    // full and in capitals.
    if (is(n, "remap-usr1")) {
        if (!p[1]) return false;
        if (is(p[1], "SIGHUP"))
            o->remap_sigusr1 = 1;
        else if (is(p[1], "SIGTERM"))
            o->remap_sigusr1 = 15;
        else
            TUN_MSG(lvl, "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'");
        return true;
    }
    if (is(n, "shaper")) {
        if (!p[1]) return false;
        const int v = std::atoi(p[1]);
        if (v < kShaperMin || v > kShaperMax)
            TUN_MSG(lvl, "Bad shaper value, must be between %d and %d", kShaperMin, kShaperMax);
        else
            o->shaper = v;
        return true;
    }
    // Sets both ends to the same port. Unlike lport it does not set local_port_defined, and a
    // later lport or rport can still change one end.
    if (is(n, "port")) {
        if (!p[1]) return false;
        const int v = std::atoi(p[1]);
        if (!port_valid(v)) {
            TUN_MSG(lvl, "Bad port number: %s", p[1]);
        } else {
            ce.local_port = v;
            ce.remote_port = v;
        }
        return true;
    }
    if (is(n, "lport")) {
        if (!p[1]) return false;
        const int v = std::atoi(p[1]);
        // 0 is accepted here, unlike for port and rport; binding to port 0 lets the system choose
        // a free one.
        if (v < 0 || v > 65535) {
            TUN_MSG(lvl, "Bad local port number: %s", p[1]);
        } else {
            ce.local_port = v;
            ce.local_port_defined = true;
        }
        return true;
    }
    if (is(n, "rport")) {
        if (!p[1]) return false;
        const int v = std::atoi(p[1]);
        if (!port_valid(v))
            TUN_MSG(lvl, "Bad remote port number: %s", p[1]);
        else
            ce.remote_port = v;
        return true;
    }
    if (is(n, "proto")) {
        if (!p[1]) return false;
        const int v = proto_from_text(p[1]);
        // Holds the list of protocol names that the error message may need and releases it when
        // this block ends.
        gc_scope gc;
        if (v < 0)
            TUN_MSG(lvl, "Bad protocol: '%s'.  Allowed protocols with --proto option: %s", p[1],
                    proto_names_text(gc.get()));
        else
            ce.proto = v;
        return true;
    }
    if (is(n, "proto-force")) {
        if (!p[1]) return false;
        const int v = proto_from_text(p[1]);
        if (v < 0) {
            TUN_MSG(lvl, "Bad --proto-force protocol: '%s'", p[1]);
        } else {
            o->proto_force = v;
            o->force_connection_list = true;
        }
        return true;
    }
    if (is(n, "socks-proxy")) {
        if (!p[1]) return false;
        // 1080 is the registered SOCKS port and applies when none is given. Because the list of
        // words ends at its first null, p[3] may be read only when p[2] exists, so an
        // authentication file needs an explicit port before it.
        int port = 1080;
        if (p[2]) {
            port = std::atoi(p[2]);
            if (!port_valid(port)) {
                TUN_MSG(lvl, "Bad socks-proxy port number: %s", p[2]);
                return true;
            }
        }
        // The three fields are written together after the port test, so a refused line leaves the
        // earlier proxy unchanged. A line without a file clears an earlier authentication file.
        ce.socks_proxy_server = p[1];
        ce.socks_proxy_port = port;
        ce.socks_proxy_authfile = p[2] ? p[3] : nullptr;
        return true;
    }
    // The limit has to come before the first option that creates a route list, because the lists
    // are created with the max_routes of that time. "max-routes 500" after a route line is refused
    // and the old limit stays.
    if (is(n, "max-routes")) {
        if (!p[1]) return false;
        const int v = std::atoi(p[1]);
        if (v < 0 || v > 100000000)
            TUN_MSG(lvl, "--max-routes parameter is out of range");
        else if (o->routes || o->routes_ipv6)
            TUN_MSG(lvl,
                    "--max-routes must to be specifed before any route/route-ipv6/redirect-gateway option");
        else
            o->max_routes = v;
        return true;
    }
    if (is(n, "route-gateway")) {
        if (!p[1]) return false;
        // The word dhcp must be tested first: it sets a flag and leaves route_default_gateway
        // alone, while other text has to pass the address test.
        if (is(p[1], "dhcp"))
            o->route_gateway_via_dhcp = true;
        else if (route_network_valid(o, p[1]))
            o->route_default_gateway = p[1];
        else
            TUN_MSG(lvl, "route-gateway parm '%s' must be a valid address", p[1]);
        return true;
    }
    if (is(n, "route-method")) {
        if (!p[1]) return false;
        if (is(p[1], "adaptive"))
            o->route_method = ROUTE_METHOD_OPTION_ADAPTIVE;
        else if (is(p[1], "ipapi"))
            o->route_method = ROUTE_METHOD_OPTION_IPAPI;
        else if (is(p[1], "exe"))
            o->route_method = ROUTE_METHOD_OPTION_EXE;
        else
            TUN_MSG(lvl, "--route method must be 'adaptive', 'ipapi', or 'exe'");
        return true;
    }
    if (is(n, "tap-sleep")) {
        if (!p[1]) return false;
        const int v = std::atoi(p[1]);
        if (v < 0 || v > 255)
            TUN_MSG(lvl, "--tap-sleep parameter must be between 0 and 255");
        else
            to.tap_sleep = v;
        return true;
    }
    if (is(n, "txqueuelen")) {
        if (!p[1]) return false;
        TUN_MSG(lvl, "--txqueuelen not supported on this OS");
        return true;
    }
    if (is(n, "mtu-dynamic")) {
        TUN_MSG(lvl, "--mtu-dynamic has been replaced by --fragment");
        return true;
    }

    // --- actions ---
    if (is(n, "config")) {
        if (!p[1]) return false;
        // The first config name is kept; files named later are read as well but do not replace it.
        // The mask is passed on unchanged, so the file read here gets the same permitted classes
        // as the place that named it.
        if (!o->config) o->config = p[1];
        config_file_read(o, p[1], c.depth, c.file, c.line, lvl, c.mask, c.es);
        return true;
    }
    if (is(n, "connection")) {
        if (!p[1]) return false;
        connection_block(c);
        return true;
    }
    if (is(n, "ignore-unknown-option")) {
        if (!p[1]) return false;
        ignore_unknown(c);
        return true;
    }
    // The two booleans are after_chroot and commas. ipchange, down and route-pre-down are checked
    // inside chroot_dir, up and route-up against the current root. The check runs at once, so a
    // chroot option affects it only when it comes before the script option.
    if (is(n, "ipchange")) return p[1] ? (script_option(c, &o->ipchange, true, true), true) : false;
    if (is(n, "up")) return p[1] ? (script_option(c, &o->up_script, false, false), true) : false;
    if (is(n, "down")) return p[1] ? (script_option(c, &o->down_script, true, false), true) : false;
    if (is(n, "route-up")) return p[1] ? (script_option(c, &o->route_script, false, false), true) : false;
    if (is(n, "route-pre-down"))
        return p[1] ? (script_option(c, &o->route_predown_script, true, false), true) : false;
    // The folder changes as soon as the option is read, so relative paths used after this point
    // start from the new folder, including those of later options. errno is passed to the kernel
    // layer's last error before the message is logged with LOG_WITH_SYSERR.
    if (is(n, "cd")) {
        if (!p[1]) return false;
        if (platform_chdir(p[1]) != 0) {
            qor::platform::kernel::setLastError(qor::platform::kernel::errorFromErrno(errno));
            TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "cd to '%s' failed", p[1]);
        }
        o->cd_dir = p[1];
        return true;
    }
    if (is(n, "syslog")) return daemon_log_warning(), true;
    if (is(n, "daemon")) {
        // Only the first daemon option takes effect. A repeated one is reported when it carries a
        // name and is dropped silently when it does not.
        if (!o->daemon) {
            o->daemon = true;
            daemon_log_warning();
        } else if (p[1]) {
            TUN_MSG(LOG_WARNING,
                    "WARNING: Multiple --daemon directives specified, ignoring --daemon %s. (Note that "
                    "initscripts "
                    "sometimes add their own --daemon directive.)",
                    p[1]);
        }
        return true;
    }
    if (is(n, "inetd")) return inetd_option(c), true;
    if (is(n, "log") || is(n, "log-append")) {
        if (!p[1]) return false;
        o->log = true;
        // Redirection is requested while options are still being read, so the position of log
        // among them decides which of their messages can reach the file. The second argument is
        // true for log-append.
        log_redirect_to_file(p[1], is(n, "log-append"));
        return true;
    }
    if (is(n, "suppress-timestamps")) {
        o->suppress_timestamps = true;
        log_timestamps_suppress();
        return true;
    }
    if (is(n, "errors-to-stderr")) return true;
    if (is(n, "mark")) return p[1] != nullptr;
    if (is(n, "mtu-disc")) {
        if (!p[1]) return false;
        mtu_discover_unsupported();
    }
    if (is(n, "socket-flags")) {
        // An unknown word is logged and the loop goes on, so the known flags on the same line
        // still take effect. redirect_option differs here and stops at the first unknown word.
        for (int i = 1; i < OPTION_MAX_PARAMETERS && p[i]; ++i) {
            if (is(p[i], "TCP_NODELAY"))
                o->sockflags |= SOCKET_FLAG_TCP_NODELAY;
            else
                TUN_MSG(lvl, "unknown socket flag: %s", p[i]);
        }
        return true;
    }
    if (is(n, "pause-exit")) return g_pause_on_exit = true, true;
    if (is(n, "service")) {
        if (!p[1]) return false;
        o->exit_event_name = p[1];
        // Any nonzero number means true, and text without a number means false. Without a second
        // word the current state stays.
        if (p[2]) o->exit_event_initial_state = std::atoi(p[2]) != 0;
        return true;
    }
    if (is(n, "user") || is(n, "group")) {
        if (!p[1]) return false;
        TUN_MSG(LOG_WARNING, is(n, "user") ? "NOTE: --user option is not implemented on Windows"
                                           : "NOTE: --group option is not implemented on Windows");
        return true;
    }
    if (is(n, "win-sys")) {
        if (!p[1]) return false;
        if (is(p[1], "env"))
            TUN_MSG(
                1,
                "NOTE: --win-sys env is default from Tunnel v1.0.\t This entry will now be ignored.  Please "
                "remove this entry from your configuration file.");
        else
            set_system_dir(p[1], c.es);
        return true;
    }
    if (is(n, "echo") || is(n, "parameter")) return echo_option(c), true;

    // --- proxies ---
    if (is(n, "http-proxy")) {
        if (!p[1]) return false;
        http_proxy_option(c);
        return true;
    }
    if (is(n, "http-proxy-option")) {
        if (!p[1]) return false;
        // The record is created before the name is looked at, so even a refused line leaves one
        // behind. Each name is accepted only together with a value in p[2]; without it the error
        // branch runs.
        http_proxy_options* h = http_proxy_options_once(&ce.http_proxy_options, c.gc());
        if (is(p[1], "VERSION") && p[2])
            h->http_version = p[2];
        else if (is(p[1], "AGENT") && p[2])
            h->user_agent = p[2];
        else
            TUN_MSG(lvl, "Bad http-proxy-option or missing parameter: '%s'", p[1]);
        return true;
    }

    // --- routes ---
    if (is(n, "route")) {
        if (!p[1]) return false;
        route_option_list* l = ipv4_routes(c);
        // In pull mode the texts are checked here, and a bad one drops the whole route. In other
        // modes they go into the list as written, without a check in this handler. The list itself
        // exists by now even if the route is refused.
        if (c.mask & OPTION_CLASS_PULL_MODE) {
            if (!route_network_valid(o, p[1])) {
                TUN_MSG(lvl, "route parameter network/IP '%s' must be a valid address", p[1]);
                return true;
            }
            if (p[2] && !ipv4_text_valid(p[2])) {
                TUN_MSG(lvl, "route parameter netmask '%s' must be an IP address", p[2]);
                return true;
            }
            if (p[2] && p[3] && !route_network_valid(o, p[3])) {
                TUN_MSG(lvl, "route parameter gateway '%s' must be a valid address", p[3]);
                return true;
            }
        }
        const char* netmask = p[2];
        const char* gateway = netmask ? p[3] : nullptr;
        const char* metric = gateway ? p[4] : nullptr;
        route_option_list_append(l, p[1], netmask, gateway, metric);
        return true;
    }
    if (is(n, "route-ipv6")) {
        if (!p[1]) return false;
        route_ipv6_option_list* l = ipv6_routes(c);
        if (c.mask & OPTION_CLASS_PULL_MODE) {
            if (!ipv6_prefix_text_valid(p[1])) {
                TUN_MSG(lvl, "route-ipv6 parameter network/IP '%s' must be a valid address", p[1]);
                return true;
            }
            if (p[2] && !ipv6_text_valid(p[2])) {
                TUN_MSG(lvl, "route-ipv6 parameter gateway '%s' must be a valid address", p[2]);
                return true;
            }
        }
        // The metric counts only after a gateway, so "route-ipv6 fd00::/64" passes null for both.
        route_ipv6_option_list_append(l, p[1], p[2], p[2] ? p[3] : nullptr);
        return true;
    }
    if (is(n, "redirect-gateway") || is(n, "redirect-private")) {
        redirect_option(c, is(n, "redirect-gateway"));
        return true;
    }
    if (is(n, "client-nat")) {
        // All four words are required, and the test comes first so that an incomplete line does
        // not create an empty list.
        if (!c.has(4)) return false;
        if (!o->client_nat) o->client_nat = client_nat_list_new(c.gc());
        client_nat_add(o->client_nat, p[1], p[2], p[3], p[4], lvl);
        return true;
    }

    // --- environment ---
    if (is(n, "setenv")) {
        if (!p[1]) return false;
        // This name and GENERIC_CONFIG are commands in the form of variables and do not reach the
        // environment set. FORWARD_COMPATIBLE with the value 1 sets a flag and is also stored as a
        // variable. In pull mode "setenv opt" arrives here as well and sets a variable named opt.
        if (is(p[1], "REMOTE_RANDOM_HOSTNAME")) {
            o->sockflags |= SOCKET_FLAG_RANDOM_HOSTNAME;
            return true;
        }
        if (is(p[1], "GENERIC_CONFIG")) {
            TUN_MSG(lvl, "this is a generic configuration and cannot directly be used");
            return true;
        }
        if (is(p[1], "FORWARD_COMPATIBLE") && p[2] && is(p[2], "1")) o->forward_compatible = true;
        // The environment set takes names of two characters or more and
        // stops the process otherwise; a configuration must not do that.
        if (std::strlen(p[1]) < 2) {
            TUN_MSG(lvl, "setenv: variable name '%s' is too short", p[1]);
            return true;
        }
        // A variable without a value is stored as an empty string.
        env_set_add(c.es, p[1], p[2] ? p[2] : "");
        return true;
    }
    if (is(n, "setenv-safe")) {
        if (!p[1]) return false;
        setenv_str_safe(c.es, p[1], p[2] ? p[2] : "");  // adds the "TUNNEL_" prefix
        return true;
    }

    // --- adapter settings ---
    if (is(n, "ip-win32")) {
        if (!p[1]) return false;
        ip_win32_option(c);
        return true;
    }
    if (is(n, "dhcp-option")) {
        if (!p[1]) return false;
        dhcp_option(c);
        return true;
    }
    if (is(n, "block-outside-dns")) {
        // The keyword takes no parameter, and one that is given makes it count as unknown. A
        // failure is logged at c.forward, so "setenv opt block-outside-dns" gives a warning where
        // the plain option would use the caller's level.
        if (p[1]) return false;
        if (wfp_load_procedures())
            o->block_outside_dns = true;
        else
            TUN_MSG(c.forward,
                    "Failed to enable --block-outside-dns. Maybe WFP is not supported on your system?");
        return true;
    }
    return false;
}

}  // namespace

// The keyword names in the order of kKeywords, so that both arrays share one index. A new keyword
// needs a table row, a higher OPTION_KEYWORD_COUNT and one more KW entry. A missing row would
// leave a null name in kKeywords, which option_keyword_class would pass to strcmp.
const char* const option_keywords[OPTION_KEYWORD_COUNT] = {
#define KW(i) kKeywords[i].name
    KW(0),   KW(1),   KW(2),   KW(3),   KW(4),   KW(5),   KW(6),   KW(7),   KW(8),   KW(9),   KW(10),
    KW(11),  KW(12),  KW(13),  KW(14),  KW(15),  KW(16),  KW(17),  KW(18),  KW(19),  KW(20),  KW(21),
    KW(22),  KW(23),  KW(24),  KW(25),  KW(26),  KW(27),  KW(28),  KW(29),  KW(30),  KW(31),  KW(32),
    KW(33),  KW(34),  KW(35),  KW(36),  KW(37),  KW(38),  KW(39),  KW(40),  KW(41),  KW(42),  KW(43),
    KW(44),  KW(45),  KW(46),  KW(47),  KW(48),  KW(49),  KW(50),  KW(51),  KW(52),  KW(53),  KW(54),
    KW(55),  KW(56),  KW(57),  KW(58),  KW(59),  KW(60),  KW(61),  KW(62),  KW(63),  KW(64),  KW(65),
    KW(66),  KW(67),  KW(68),  KW(69),  KW(70),  KW(71),  KW(72),  KW(73),  KW(74),  KW(75),  KW(76),
    KW(77),  KW(78),  KW(79),  KW(80),  KW(81),  KW(82),  KW(83),  KW(84),  KW(85),  KW(86),  KW(87),
    KW(88),  KW(89),  KW(90),  KW(91),  KW(92),  KW(93),  KW(94),  KW(95),  KW(96),  KW(97),  KW(98),
    KW(99),  KW(100), KW(101), KW(102), KW(103), KW(104), KW(105), KW(106), KW(107), KW(108), KW(109),
    KW(110), KW(111), KW(112), KW(113), KW(114), KW(115), KW(116), KW(117), KW(118), KW(119), KW(120),
    KW(121), KW(122), KW(123), KW(124), KW(125), KW(126), KW(127), KW(128), KW(129), KW(130), KW(131),
    KW(132), KW(133), KW(134), KW(135), KW(136),
#undef KW
};

// Linear search for an exact match. 0 stands for a null name or an unknown keyword, and option_add
// lets 0 through so that dispatch can lead to the unrecognized-option message instead of the
// wrong-context one.
unsigned option_keyword_class(const char* name) {
    if (!name) return 0;
    for (const keyword& k : kKeywords)
        if (!std::strcmp(k.name, name)) return k.cls;
    return 0;
}

// Entry point for one option. An empty vector is ignored. Errors are reported through the log and
// not returned, so at a level that does not end the process the caller simply carries on with the
// next option.
void option_add(options* o, char** p, const char* file, int line, int depth, unsigned msglevel,
                unsigned permission_mask, env_set* es) {
    if (!p || !p[0]) return;
    call c{o,
           p,
           file,
           line,
           depth,
           msglevel,
           permission_mask,
           es,
           o->forward_compatible ? LOG_WARNING : msglevel};
    // "setenv opt X ..." is handled as the option X by moving the vector two words on: with
    // "setenv opt verb 3", c.p[0] is verb and c.p[1] is 3. When X is missing, a writable copy of
    // the text "setenv opt" takes its place, so the unknown-option message has something to name.
    if (is(p[0], "setenv") && p[1] && is(p[1], "opt") && !(permission_mask & OPTION_CLASS_PULL_MODE)) {
        if (!p[2]) p[2] = gc_strdup("setenv opt", &o->gc);
        c.p = p + 2;
        c.forward = LOG_WARNING;
    }
    // A null file marks an option from the command line. The replacement name and line must be set
    // before the class test, since its message prints the file.
    if (!c.file) {
        c.file = "[CMD-LINE]";
        c.line = 1;
    }
    // The class is looked up after the shift, so "setenv opt route ..." is judged as a route
    // option and cannot pass under the class of setenv.
    const unsigned cls = option_keyword_class(c.p[0]);
    if (cls && !(cls & permission_mask)) {
        TUN_MSG(c.msglevel, "option '%s' cannot be used in this context (%s)", c.p[0], c.file);
        return;
    }
    if (!dispatch(c)) unknown_option(c);
}

// Returns false with a message when there is more than one parameter, and false without one for an
// empty vector. The usual cause is a script command with arguments but no quotes, hence the hint
// about double quotes.
bool option_args_at_most_one(char** p, unsigned msglevel) {
    if (!p || !p[0]) return false;
    if (p[1] && p[2]) {
        TUN_MSG(msglevel, "the --%s directive should have at most %d parameter%s.%s", p[0], 1, "",
                "  To pass a list of arguments as one of the parameters, try enclosing them in double quotes "
                "(\"\").");
        return false;
    }
    return true;
}

// Returns true when there is a problem, like file_access_check. Only the first item of the split
// command is tested, for being executable, so "/etc/up.sh arg" tests /etc/up.sh and says nothing
// about arg.
bool script_command_check(const char* description, const char* command, const char* chroot_dir) {
    argv a;
    argv_format(&a, "%sc", command);
    bool problem;
    if (a.argc == 0 || !a.items || !a.items[0]) {
        TUN_MSG(LOG_OPTIONS_ERROR | LOG_PLAIN_LINE, "%s fails with '%s': No path to executable.", description,
                command);
        problem = true;
    } else {
        problem = file_access_check_chroot(chroot_dir, a.items[0], description);
    }
    // The result is worked out before this call because the test reads a.items, which argv_free
    // gives up.
    argv_free(&a);
    return problem;
}

// Stores the command before checking it, so a failing check leaves the new command in the field if
// the final message does not end the process. An earlier command for the same field is replaced
// with a warning. chroot_dir is used as it stands now, and null means that the path is checked as
// written.
void option_script_set(options* o, const char** field, const char* command, const char* name,
                       bool after_chroot) {
    if (*field)
        TUN_MSG(LOG_WARNING,
                "Multiple --%s scripts defined.  The previously configured script is overridden.", name);
    *field = command;
    o->user_script_used = true;
    char description[100];
    // Names the option in the log: "up" becomes "--up script". snprintf cuts a longer name to 99
    // characters.
    std::snprintf(description, sizeof description, "--%s script", name);
    if (script_command_check(description, command, after_chroot ? o->chroot_dir : nullptr))
        TUN_MSG(LOG_OPTIONS_ERROR | LOG_PLAIN_LINE | LOG_USAGE, "Please correct this error.");
}

// Null text and unknown words both log the message and give TOP_UNDEF. dispatch stores that
// result, so a refused word also replaces an earlier topology.
int topology_parse(const char* text, unsigned msglevel) {
    if (text && is(text, "net30")) return TOP_NET30;
    if (text && is(text, "p2p")) return TOP_P2P;
    if (text && is(text, "subnet")) return TOP_SUBNET;
    TUN_MSG(msglevel, "--topology must be net30, p2p, or subnet");
    return TOP_UNDEF;
}

// The reverse of topology_parse for the three named layouts. It returns literals that need no
// freeing, and numbers outside the set give "unknown" instead of null.
const char* topology_name(int topology) {
    switch (topology) {
        case TOP_UNDEF:
            return "undef";
        case TOP_NET30:
            return "net30";
        case TOP_P2P:
            return "p2p";
        case TOP_SUBNET:
            return "subnet";
        default:
            return "unknown";
    }
}

// Works on an arena copy, because the slash is overwritten with NUL and the caller's text must
// stay whole. "fd00::1/64" gives "fd00::1", and text without a slash comes back unchanged as a
// copy.
const char* ipv6_local_without_bits(const char* text, gc_arena* gc) {
    char* copy = gc_strdup(text, gc);
    if (char* slash = std::strchr(copy, '/')) *slash = '\0';
    return copy;
}

// Changes an arena copy and leaves the caller's text alone. Every comma is replaced, also inside
// quotes: "a.sh,1,2" becomes "a.sh 1 2".
const char* commas_to_blanks(const char* text, gc_arena* gc) {
    char* copy = gc_strdup(text, gc);
    for (char* s = copy; *s; ++s)
        if (*s == ',') *s = ' ';
    return copy;
}

// list must have room for 4 addresses, and len is both input and output. With 4 already stored,
// the next address is refused with a message and the list stays as it is.
void dhcp_option_address_add(uint32_t* list, int* len, unsigned msglevel, const char* type,
                             const char* text) {
    if (*len >= 4) {
        TUN_MSG(msglevel, "--dhcp-option %s: maximum of %d %s servers can be specified", type, 4, type);
        return;
    }
    if (!ipv4_text_valid(text)) {
        TUN_MSG(msglevel, "dhcp-option parameter %s '%s' must be an IP address", type, text);
        return;
    }
    bool ok = false;
    // Asks for the address in host byte order. RESOLVE_FATAL is added only when the caller's own
    // level is fatal, so a failed lookup is no more severe than a bad option would be.
    const uint32_t a =
        resolve_ipv4(RESOLVE_HOST_ORDER | ((msglevel & LOG_FATAL) ? RESOLVE_FATAL : 0), text, 0, &ok);
    // len grows only after a successful lookup, so the entries below it are always filled.
    if (ok) list[(*len)++] = a;
}

int inetd_descriptor_get() {
    return g_inetd_descriptor;
}
bool pause_on_exit_get() {
    return g_pause_on_exit;
}
// Puts both process-wide values back to their starting state. A fresh options record does not do
// this, so a restart inside the same process would otherwise still see the earlier inetd and
// pause-exit settings.
void option_process_state_reset() {
    g_inetd_descriptor = -1;
    g_pause_on_exit = false;
}

}  // namespace tunproxy
