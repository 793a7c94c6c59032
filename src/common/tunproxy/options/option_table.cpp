/*
 * Turns one option, already split into words, into changes of an options record. option_add wraps
 * its arguments in a call record, finds the keyword's row in a constant table, compares the row's
 * class with the caller's permission mask and runs the row's handler. A handler answers false when
 * the words do not fit the keyword, which is reported like an unknown name; it reports bad values
 * itself and still answers true. Options act as they are read, so order matters, and some keywords
 * do their work and end the process. Two process-wide values live outside the record and have
 * their own reset.
 */
#include "common/tunproxy/options/option_table.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/options/cnat.h"
#include "common/tunproxy/options/config_read.h"
#include "common/tunproxy/road/dns_filter.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/link_proto.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/options/option_checks.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/base/platform.h"
#include "common/tunproxy/road/route.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/road/tap_netsh.h"
#include "common/tunproxy/base/tokenizer.h"
#include "common/tunproxy/options/usage.h"
#include "common/tunproxy/base/win32.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

namespace {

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
constexpr unsigned EXX = OPTION_CLASS_EXPLICIT_EXIT;

constexpr const char* kVersionText = "2.3.14";
constexpr int kShaperMin = 100;
constexpr int kShaperMax = 100000000;

// Process-wide, unlike the rest of the settings, so a new options record does not clear these two;
// option_process_state_reset does. The descriptor is -1 until an inetd option is taken and 0
// afterwards.
int g_inetd_descriptor = -1;
bool g_pause_on_exit = false;

// Never reports an error: "12x" gives 12, "abc" gives 0 and "-5" is raised to 0. Handlers that
// must refuse a value call atoi themselves and test the range.
int count_of(const char* text) {
    const int n = std::atoi(text);
    return n < 0 ? 0 : n;
}

// Port 0 is refused here. The lport option allows 0 and therefore makes its own range test.
bool port_valid(int port) {
    return port >= 1 && port <= 65535;
}

bool is(const char* name, const char* keyword) {
    return !std::strcmp(name, keyword);
}

// The shared state of one call.
struct call {
    options* o;
    // The option name at p[0], its parameters after it and a null to end them. For a wrapped
    // "setenv opt" line it points two words into the caller's vector.
    char** p;
    const char* file;
    int line;
    int depth;
    unsigned msglevel;
    // The option classes the caller permits. Some handlers also read it to learn whether they run
    // at top level, inside a connection block or on pulled options.
    unsigned mask;
    env_set* es;
    unsigned forward;
    gc_arena* gc() { return &o->gc; }
    // Stops at the first null, so asking for more parameters than were given does not read past
    // the end of the vector.
    bool has(int n) const {
        for (int i = 1; i <= n; ++i)
            if (!p[i]) return false;
        return true;
    }
};

// Reached for unknown names and for known keywords whose handler refused the vector. The message
// drops to a warning when the record is forward compatible or the name is on the ignore list;
// otherwise the caller's level stands.
void unknown_option(call& c) {
    bool ignore = c.o->forward_compatible;
    for (const char** n = c.o->ignore_unknown_option; !ignore && n && *n; ++n)
        if (!std::strcmp(*n, c.p[0])) ignore = true;
    const unsigned flags = ignore ? LOG_WARNING : c.msglevel;
    TUN_MSG(flags, "Unrecognized option or missing parameter(s) in %s:%d: %s (%s)", c.file, c.line, c.p[0],
            kVersionText);
}

// The list is made on first use with the max_routes value of that moment. This is why
// max_routes_option refuses a change once either list exists.
route_option_list* ipv4_routes(call& c) {
    if (!c.o->routes) c.o->routes = route_option_list_new(c.o->max_routes, c.gc());
    return c.o->routes;
}

route_ipv6_option_list* ipv6_routes(call& c) {
    if (!c.o->routes_ipv6) c.o->routes_ipv6 = route_ipv6_option_list_new(c.o->max_routes, c.gc());
    return c.o->routes_ipv6;
}

// Besides an address, or a host name where allow_pull_fqdn permits it, the route gateway keywords
// are accepted.
bool route_network_valid(const options* o, const char* text) {
    return host_text_valid(text, o->allow_pull_fqdn) || route_gateway_is_keyword(text);
}

// Reads an inline block into a scratch record and keeps only its connection entry. The first
// parameter must be the inline marker and the second holds the text; anything else is passed over
// without a message. The scratch entry starts as a copy of the current o->ce, so settings read
// before the block are inherited and later ones are not.
void connection_block(call& c) {
    if (!c.has(2) || std::strcmp(c.p[1], "[[INLINE]]") != 0) return;
    options sub;
    options_set_defaults(&sub);
    connection_entry_copy(&sub.ce, &c.o->ce, &sub.gc);
    // The block's depth counts like an include level.
    config_text_read("[CONNECTION-OPTIONS]", &sub, c.p[2], c.depth + 1, c.msglevel, OPTION_CLASS_CONNECTION,
                     c.es);
    // The block is read with the connection class alone, so remote_option writes into sub.ce, and
    // this field shows whether a remote was seen.
    if (!sub.ce.remote) {
        TUN_MSG(c.msglevel, "Each 'connection' block must contain exactly one 'remote' directive");
    } else if (connection_entry* e = connection_entry_add(c.o, c.msglevel)) {
        *e = sub.ce;
        // The copied entry still points at strings held by the scratch arena. They must be handed
        // over before options_gc_free below, or the entry would be left with dangling pointers.
        gc_arena_adopt(&c.o->gc, &sub.gc);
    }
    options_gc_free(&sub);
}

// Builds a fresh array from the names already known plus the new ones, so repeated options add up.
// Only pointers are copied, not the strings. With 2 old and 3 new names it allocates 6 slots, the
// last for the terminator.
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
        // Dashes are dropped because unknown_option compares the list with option names as they
        // stand in p[0]; "--foo" and "foo" end up as the same entry.
        if (n[0] == '-' && n[1] == '-') n += 2;
        names[old + i] = n;
    }
    // Both unknown_option and the next call of this function find the end of the list by this
    // null.
    names[old + add] = nullptr;
    c.o->ignore_unknown_option = names;
}

// Accepts a mode word and a name in either order. The value -1 means that no mode word has been
// seen yet, 1 is wait and 2 is nowait. "inetd nowait mydaemon" gives 2, while two mode words or
// two names are an error.
void inetd_option(call& c) {
    // A repeated inetd option is ignored without a message.
    if (c.o->inetd) return;
    c.o->inetd = -1;
    const char* name = nullptr;
    bool error = false;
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
    // Wait is the default: a bare inetd, or one with only a name, ends up as 1.
    if (c.o->inetd == -1) c.o->inetd = 1;
    g_inetd_descriptor = 0;
    daemon_log_warning();
}

// The entry is filled in a local record and stored only after port and protocol have passed, so a
// bad line leaves nothing behind. Without a port or protocol the record keeps its own defaults.
// The protocol is looked at only when a port is present, since p[3] would otherwise lie beyond the
// terminator.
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
    // The general class is tested first: a caller that permits it gets the remote added to the
    // list that options_postprocess_mutate later expands. A connection block permits only the
    // connection class, so there the remote goes directly into the block's entry.
    if (c.mask & OPTION_CLASS_GENERAL) {
        if (remote_entry* e = remote_entry_add(c.o, c.msglevel)) *e = re;
    } else if (c.mask & OPTION_CLASS_CONNECTION) {
        connection_entry_load_remote(&c.o->ce, &re);
    }
}

// Both redirect keywords create the route list if needed and add flags to it; only
// redirect-gateway adds the reroute flag. Flags from repeated options accumulate because nothing
// here clears them.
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
    // Set last, so a line with an unknown flag returns before it and does not enable redirection
    // by itself.
    l->flags |= RG_ENABLE;
}

// The index found for the method name is also the stored IP_WIN32_ value, so the name list and
// those constants must keep the same order.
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
    // The offset and lease time are read only for the dynamic method. The offset must lie between
    // -255 and 255, and "default" leaves it alone while still letting a lease time follow.
    if (index == IP_WIN32_DYNAMIC && c.p[2]) {
        if (!is(c.p[2], "default")) {
            const int offset = std::atoi(c.p[2]);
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
    // The method is stored only after its parameters have passed, so a bad offset or lease time
    // leaves the earlier method in place.
    to.ip_win32_type = index;
    to.ip_win32_defined = true;
}

// Each type takes one value, except DISABLE-NBT, which takes none. A known type without its value
// falls through to the final branch and gets the same message as an unknown type.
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
        if (t != 1 && t != 2 && t != 4 && t != 8) {
            TUN_MSG(c.msglevel, "--dhcp-option NBT: parameter (%d) must be 1, 2, 4, or 8", t);
            return;
        }
        to.netbios_node_type = t;
    } else if (is(type, "DNS") && parm) {
        // The four address types share one helper; list and counter must belong together, as the
        // counter is the next free index in the list.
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
    // This mark makes connection_entry_verify demand the dynamic or adaptive ip-win32 method. A
    // bad node type or an unknown option type returns before reaching it.
    to.dhcp_options = true;
}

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
    // The related http-proxy keywords obtain their record through the same field. If only those
    // are given, the record exists without a server, which connection_entry_verify reports.
    http_proxy_options* h = http_proxy_options_once(&c.o->ce.http_proxy_options, c.gc());
    h->server = c.p[1];
    h->port = port;
    // The third parameter is either a retry keyword or the name of a credentials file. A file
    // implies the "basic" method unless a fourth parameter names another: "proxy 8080 auth.txt
    // ntlm" stores auth.txt and ntlm. The two retry keywords leave the method string alone.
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

// Joins the parameters with blanks into a fixed buffer, and the result serves only to find out
// whether they fit.
void echo_option(call& c) {
    char text[256];
    size_t used = 0;
    bool overflow = false;
    text[0] = '\0';
    for (int i = 1; i < OPTION_MAX_PARAMETERS && c.p[i]; ++i) {
        const int n = std::snprintf(text + used, sizeof text - used, "%s%s", used ? " " : "", c.p[i]);
        // snprintf returns the length it wanted to write, so reaching the buffer size means the
        // text was cut. Parameters of 200 and 60 characters want 200 + 61 = 261, which is over
        // 255. Stopping here also keeps used below the size, so the subtraction above cannot wrap.
        if (n < 0 || used + static_cast<size_t>(n) >= sizeof text) {
            overflow = true;
            break;
        }
        used += static_cast<size_t>(n);
    }
    if (overflow) TUN_MSG(LOG_WARNING, "echo/parameter option overflow");
}

// A command with arguments has to arrive as one quoted parameter; a second parameter is reported
// and leaves the script unset. With after_chroot the executable is looked up below the chroot
// folder, and with commas set every comma becomes a blank before the command is split.
void script_option(call& c, const char** field, bool after_chroot, bool commas) {
    if (!option_args_at_most_one(c.p, c.msglevel)) return;
    const char* command = commas ? commas_to_blanks(c.p[1], c.gc()) : c.p[1];
    option_script_set(c.o, field, command, c.p[0], after_chroot);
}

// Standalone keywords: each acts and ends the process.
[[noreturn]] void standalone_end() {
    fatal_exit(0);
}

// --- row helpers: each answers whether the vector was taken ---

bool set_flag(bool& field) {
    field = true;
    return true;
}

// Keeps the pointer and makes no copy, so the words of the vector must live as long as the options
// record.
bool set_text(call& c, const char*& field) {
    if (!c.p[1]) return false;
    field = c.p[1];
    return true;
}

// The optional defined flag lets later steps tell an explicit 0 from a setting that was never
// given.
bool set_count(call& c, int& field, bool* defined = nullptr) {
    if (!c.p[1]) return false;
    field = count_of(c.p[1]);
    if (defined) *defined = true;
    return true;
}

// Runs fn when item 1 is present.
bool with_parameter(call& c, void (*fn)(call&)) {
    if (!c.p[1]) return false;
    fn(c);
    return true;
}

http_proxy_options* http_proxy(call& c) {
    return http_proxy_options_once(&c.o->ce.http_proxy_options, c.gc());
}

// Ends the process, so the true that its table row would return is never reached.
void show_gateway_option(call&) {
    route_gateway_info rgi;
    default_gateway_info(&rgi);
    route_gateway_info_print(1, &rgi);
    standalone_end();
}

void show_net_option(call&) {
    routing_table_print(1u | LOG_PLAIN_LINE);
    adapter_list_print(1u | LOG_PLAIN_LINE);
    standalone_end();
}

// Acts at once on what has been read so far, so tap-sleep, dhcp-pre-release, dhcp-renew and verb
// must come earlier on the command line to have an effect.
void dhcp_internal_option(call& c) {
    const options* o = c.o;
    debug_level_set(o->verbosity);
    unsigned index = 0;
    // The index stays 0 if the parameter is not a number.
    std::sscanf(c.p[1], "%u", &index);
    // Seconds become milliseconds: 5 gives 5000. tap_sleep_option caps the value at 255, so the
    // product is at most 255000 and fits in 32 bits.
    if (o->tuntap_options.tap_sleep > 0)
        qor::platform::kernel::sleepMs(static_cast<uint32_t>(o->tuntap_options.tap_sleep) * 1000u);
    // Release has to come before renew, since a renewed lease would otherwise be given up again.
    if (o->tuntap_options.dhcp_pre_release) dhcp_release_by_index(index);
    if (o->tuntap_options.dhcp_renew) dhcp_renew_by_index(index);
    standalone_end();
}

// Like dhcp-internal, it sees only options read earlier, so register-dns must precede it or
// nothing is flushed.
void rdns_internal_option(call& c) {
    debug_level_set(c.o->verbosity);
    if (c.o->tuntap_options.register_dns) dns_flush_commands();
    standalone_end();
}

// Its table row does not ask for a parameter, so a null name is passed on when none was given.
void allow_nonadmin_option(call& c) {
    tap_grant_user_access(c.p[1]);
    standalone_end();
}

// Remembers only the first file name but reads each file on the spot, with the same permissions as
// the line that named it. Options after it can therefore overwrite single values that the file
// set.
void config_option(call& c) {
    if (!c.o->config) c.o->config = c.p[1];
    config_file_read(c.o, c.p[1], c.depth, c.file, c.line, c.msglevel, c.mask, c.es);
}

void mode_option(call& c) {
    if (is(c.p[1], "p2p"))
        c.o->mode = 0;
    else
        TUN_MSG(c.msglevel, "Bad --mode parameter: %s", c.p[1]);
}

void lladdr_option(call& c) {
    if (mac_text_valid(c.p[1]))
        c.o->lladdr = c.p[1];
    else
        TUN_MSG(c.msglevel, "lladdr parm '%s' must be a MAC address", c.p[1]);
}

// Invalid addresses still answer true, because the message has been logged here; false would add a
// second one about an unrecognized option. Both addresses are stored or neither is.
bool ifconfig_option(call& c) {
    if (!c.has(2)) return false;
    options* o = c.o;
    if (host_text_valid(c.p[1], o->allow_pull_fqdn) && host_text_valid(c.p[2], o->allow_pull_fqdn)) {
        o->ifconfig_local = c.p[1];
        o->ifconfig_remote_netmask = c.p[2];
    } else {
        TUN_MSG(c.msglevel, "ifconfig parms '%s' and '%s' must be valid addresses", c.p[1], c.p[2]);
    }
    return true;
}

// The prefix length must be 64 to 124. "fd00::1/64 fd00::2" stores the local text fd00::1, 64 bits
// and the remote fd00::2; the length is cut from the text because it is kept in its own field.
bool ifconfig_ipv6_option(call& c) {
    if (!c.has(2)) return false;
    int bits = 0;
    if (ipv6_prefix_parse(c.p[1], nullptr, &bits, c.msglevel) && ipv6_text_valid(c.p[2])) {
        if (bits < 64 || bits > 124) {
            TUN_MSG(c.msglevel, "ifconfig-ipv6: /netbits must be between 64 and 124, not '/%d'", bits);
            return true;
        }
        c.o->ifconfig_ipv6_local = ipv6_local_without_bits(c.p[1], c.gc());
        c.o->ifconfig_ipv6_netbits = bits;
        c.o->ifconfig_ipv6_remote = c.p[2];
    } else {
        TUN_MSG(c.msglevel, "ifconfig-ipv6 parms '%s' and '%s' must be valid addresses", c.p[1], c.p[2]);
    }
    return true;
}

// Changes the folder immediately, so relative paths used afterwards start from the new one.
void cd_option(call& c) {
    if (platform_chdir(c.p[1]) != 0) {
        // errno is carried into the platform's last-error value before the message that asks for
        // the system error, and must be read before another call can change it.
        qor::platform::kernel::setLastError(qor::platform::kernel::errorFromErrno(errno));
        TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "cd to '%s' failed", c.p[1]);
    }
    c.o->cd_dir = c.p[1];
}

// Only the first daemon option has an effect. A later one is reported only if it names something,
// and a bare repeat passes silently.
void daemon_option(call& c) {
    if (!c.o->daemon) {
        c.o->daemon = true;
        daemon_log_warning();
    } else if (c.p[1]) {
        TUN_MSG(
            LOG_WARNING,
            "WARNING: Multiple --daemon directives specified, ignoring --daemon %s. (Note that initscripts "
            "sometimes add their own --daemon directive.)",
            c.p[1]);
    }
}

// Redirection happens while options are still being read, so messages about earlier options have
// already gone to the previous destination.
bool log_option(call& c, bool append) {
    if (!c.p[1]) return false;
    c.o->log = true;
    log_redirect_to_file(c.p[1], append);
    return true;
}

void status_option(call& c) {
    c.o->status_file = c.p[1];
    if (c.p[2]) c.o->status_file_update_freq = count_of(c.p[2]);
}

void status_version_option(call& c) {
    const int v = std::atoi(c.p[1]);
    if (v < 1 || v > 3)
        TUN_MSG(c.msglevel, "--status-version must be 1 to 3");
    else
        c.o->status_file_version = v;
}

// The stored values 1 and 15 are the usual numbers of SIGHUP and SIGTERM.
void remap_usr1_option(call& c) {
    if (is(c.p[1], "SIGHUP"))
        c.o->remap_sigusr1 = 1;
    else if (is(c.p[1], "SIGTERM"))
        c.o->remap_sigusr1 = 15;
    else
        TUN_MSG(c.msglevel, "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'");
}

// Unlike redirect_option, an unknown word does not end the loop, so valid flags after it are still
// set.
void socket_flags_option(call& c) {
    for (int i = 1; i < OPTION_MAX_PARAMETERS && c.p[i]; ++i) {
        if (is(c.p[i], "TCP_NODELAY"))
            c.o->sockflags |= SOCKET_FLAG_TCP_NODELAY;
        else
            TUN_MSG(c.msglevel, "unknown socket flag: %s", c.p[i]);
    }
}

void shaper_option(call& c) {
    const int v = std::atoi(c.p[1]);
    if (v < kShaperMin || v > kShaperMax)
        TUN_MSG(c.msglevel, "Bad shaper value, must be between %d and %d", kShaperMin, kShaperMax);
    else
        c.o->shaper = v;
}

// Sets both ends but leaves local_port_defined alone. Mutation may therefore still treat the entry
// as unbound and reset the local port to 0, for example for a tcp-client.
void port_option(call& c) {
    const int v = std::atoi(c.p[1]);
    if (!port_valid(v)) {
        TUN_MSG(c.msglevel, "Bad port number: %s", c.p[1]);
    } else {
        c.o->ce.local_port = v;
        c.o->ce.remote_port = v;
    }
}

void lport_option(call& c) {
    const int v = std::atoi(c.p[1]);
    if (v < 0 || v > 65535) {
        TUN_MSG(c.msglevel, "Bad local port number: %s", c.p[1]);
    } else {
        c.o->ce.local_port = v;
        // Marks the port as explicitly chosen, which stops mutation from dropping the local
        // binding and makes a combination with nobind a reported conflict.
        c.o->ce.local_port_defined = true;
    }
}

void rport_option(call& c) {
    const int v = std::atoi(c.p[1]);
    if (!port_valid(v))
        TUN_MSG(c.msglevel, "Bad remote port number: %s", c.p[1]);
    else
        c.o->ce.remote_port = v;
}

void proto_option(call& c) {
    const int v = proto_from_text(c.p[1]);
    gc_scope gc;
    if (v < 0)
        TUN_MSG(c.msglevel, "Bad protocol: '%s'.  Allowed protocols with --proto option: %s", c.p[1],
                proto_names_text(gc.get()));
    else
        c.o->ce.proto = v;
}

// Forcing a connection list makes options_postprocess_mutate build one even for a single remote,
// where it would otherwise load the remote into o->ce.
void proto_force_option(call& c) {
    const int v = proto_from_text(c.p[1]);
    if (v < 0) {
        TUN_MSG(c.msglevel, "Bad --proto-force protocol: '%s'", c.p[1]);
    } else {
        c.o->proto_force = v;
        c.o->force_connection_list = true;
    }
}

// The proxy record is fetched before the words are checked, so even a bad line leaves the entry
// with one.
void http_proxy_option_option(call& c) {
    http_proxy_options* h = http_proxy(c);
    if (is(c.p[1], "VERSION") && c.p[2])
        h->http_version = c.p[2];
    else if (is(c.p[1], "AGENT") && c.p[2])
        h->user_agent = c.p[2];
    else
        TUN_MSG(c.msglevel, "Bad http-proxy-option or missing parameter: '%s'", c.p[1]);
}

// Port 1080 is used when none is given. Nothing is stored until the port has passed.
void socks_proxy_option(call& c) {
    int port = 1080;
    if (c.p[2]) {
        port = std::atoi(c.p[2]);
        if (!port_valid(port)) {
            TUN_MSG(c.msglevel, "Bad socks-proxy port number: %s", c.p[2]);
            return;
        }
    }
    c.o->ce.socks_proxy_server = c.p[1];
    c.o->ce.socks_proxy_port = port;
    // p[3] may be read only if p[2] exists, because a missing port means the vector has already
    // ended at p[2].
    c.o->ce.socks_proxy_authfile = c.p[2] ? c.p[3] : nullptr;
}

// ping-exit and ping-restart share the timeout and action fields, so whichever is read last
// decides both.
bool ping_timeout_option(call& c, int action) {
    if (!c.p[1]) return false;
    c.o->ping_rec_timeout = count_of(c.p[1]);
    c.o->ping_rec_timeout_action = action;
    return true;
}

// Keeps the raw numbers, negative ones included; options_postprocess_mutate later passes them to
// expand_keepalive, which works out the ping fields.
bool keepalive_option(call& c) {
    if (!c.has(2)) return false;
    c.o->keepalive_ping = std::atoi(c.p[1]);
    c.o->keepalive_timeout = std::atoi(c.p[2]);
    return true;
}

void inactive_option(call& c) {
    c.o->inactivity_timeout = count_of(c.p[1]);
    if (c.p[2]) c.o->inactivity_minimum_bytes = count_of(c.p[2]);
}

// Creates the list on the first use and appends after that, so repeated options add entries.
bool client_nat_option(call& c) {
    if (!c.has(4)) return false;
    if (!c.o->client_nat) c.o->client_nat = client_nat_list_new(c.gc());
    client_nat_add(c.o->client_nat, c.p[1], c.p[2], c.p[3], c.p[4], c.msglevel);
    return true;
}

void route_option(call& c) {
    char** p = c.p;
    route_option_list* l = ipv4_routes(c);
    // Addresses are checked here only for pulled options, where a bad one drops the whole route.
    // Otherwise the texts go into the list as they are.
    if (c.mask & OPTION_CLASS_PULL_MODE) {
        if (!route_network_valid(c.o, p[1])) {
            TUN_MSG(c.msglevel, "route parameter network/IP '%s' must be a valid address", p[1]);
            return;
        }
        if (p[2] && !ipv4_text_valid(p[2])) {
            TUN_MSG(c.msglevel, "route parameter netmask '%s' must be an IP address", p[2]);
            return;
        }
        if (p[2] && p[3] && !route_network_valid(c.o, p[3])) {
            TUN_MSG(c.msglevel, "route parameter gateway '%s' must be a valid address", p[3]);
            return;
        }
    }
    const char* netmask = p[2];
    const char* gateway = netmask ? p[3] : nullptr;
    const char* metric = gateway ? p[4] : nullptr;
    route_option_list_append(l, p[1], netmask, gateway, metric);
}

// Follows route_option: the list is created first, only pulled text is checked, and the metric is
// read only when a gateway precedes it.
void route_ipv6_option(call& c) {
    char** p = c.p;
    route_ipv6_option_list* l = ipv6_routes(c);
    if (c.mask & OPTION_CLASS_PULL_MODE) {
        if (!ipv6_prefix_text_valid(p[1])) {
            TUN_MSG(c.msglevel, "route-ipv6 parameter network/IP '%s' must be a valid address", p[1]);
            return;
        }
        if (p[2] && !ipv6_text_valid(p[2])) {
            TUN_MSG(c.msglevel, "route-ipv6 parameter gateway '%s' must be a valid address", p[2]);
            return;
        }
    }
    route_ipv6_option_list_append(l, p[1], p[2], p[2] ? p[3] : nullptr);
}

// The lists are created with the limit of that moment, so a later change could not reach them and
// is refused instead.
void max_routes_option(call& c) {
    const int v = std::atoi(c.p[1]);
    if (v < 0 || v > 100000000)
        TUN_MSG(c.msglevel, "--max-routes parameter is out of range");
    else if (c.o->routes || c.o->routes_ipv6)
        TUN_MSG(c.msglevel,
                "--max-routes must to be specifed before any route/route-ipv6/redirect-gateway option");
    else
        c.o->max_routes = v;
}

// The keyword is tested first so that "dhcp" is not taken for a host name. The two results go into
// separate fields, and setting one does not clear the other.
void route_gateway_option(call& c) {
    if (is(c.p[1], "dhcp"))
        c.o->route_gateway_via_dhcp = true;
    else if (route_network_valid(c.o, c.p[1]))
        c.o->route_default_gateway = c.p[1];
    else
        TUN_MSG(c.msglevel, "route-gateway parm '%s' must be a valid address", c.p[1]);
}

// A bare route-delay means 0 seconds. Setting the defined flag in both cases keeps
// options_mutate_invariant from putting its default of 5 in place of that 0.
bool route_delay_option(call& c) {
    options* o = c.o;
    o->route_delay_defined = true;
    if (c.p[1]) {
        o->route_delay = count_of(c.p[1]);
        if (c.p[2]) o->route_delay_window = count_of(c.p[2]);
    } else {
        o->route_delay = 0;
    }
    return true;
}

// A few names are commands to the option reader, not variables. The first two return without
// touching the environment.
void setenv_option(call& c) {
    options* o = c.o;
    char** p = c.p;
    if (is(p[1], "REMOTE_RANDOM_HOSTNAME")) {
        o->sockflags |= SOCKET_FLAG_RANDOM_HOSTNAME;
        return;
    }
    if (is(p[1], "GENERIC_CONFIG")) {
        TUN_MSG(c.msglevel, "this is a generic configuration and cannot directly be used");
        return;
    }
    // Does not return: the name is also stored as a normal variable. Options read after this one
    // see the changed flag, earlier ones do not.
    if (is(p[1], "FORWARD_COMPATIBLE") && p[2] && is(p[2], "1")) o->forward_compatible = true;
    // The environment set takes names of two characters or more and
    // stops the process otherwise; a configuration must not do that.
    if (std::strlen(p[1]) < 2) {
        TUN_MSG(c.msglevel, "setenv: variable name '%s' is too short", p[1]);
        return;
    }
    env_set_add(c.es, p[1], p[2] ? p[2] : "");
}

void win_sys_option(call& c) {
    if (is(c.p[1], "env"))
        TUN_MSG(1,
                "NOTE: --win-sys env is default from Tunnel v1.0.\t This entry will now be ignored.  Please "
                "remove this entry from your configuration file.");
    else
        set_system_dir(c.p[1], c.es);
}

void route_method_option(call& c) {
    if (is(c.p[1], "adaptive"))
        c.o->route_method = ROUTE_METHOD_OPTION_ADAPTIVE;
    else if (is(c.p[1], "ipapi"))
        c.o->route_method = ROUTE_METHOD_OPTION_IPAPI;
    else if (is(c.p[1], "exe"))
        c.o->route_method = ROUTE_METHOD_OPTION_EXE;
    else
        TUN_MSG(c.msglevel, "--route method must be 'adaptive', 'ipapi', or 'exe'");
}

void tap_sleep_option(call& c) {
    const int v = std::atoi(c.p[1]);
    if (v < 0 || v > 255)
        TUN_MSG(c.msglevel, "--tap-sleep parameter must be between 0 and 255");
    else
        c.o->tuntap_options.tap_sleep = v;
}

// Takes no parameter, so an extra word makes the vector refused. The flag is set only when the
// filter procedures load; the failure message uses the forward level, which is a warning for
// forward-compatible records and for "setenv opt" lines.
bool block_outside_dns_option(call& c) {
    if (c.p[1]) return false;
    if (wfp_load_procedures())
        c.o->block_outside_dns = true;
    else
        TUN_MSG(c.forward,
                "Failed to enable --block-outside-dns. Maybe WFP is not supported on your system?");
    return true;
}

void user_group_option(call& c) {
    // Both keywords share this handler and are told apart by p[0].
    TUN_MSG(LOG_WARNING, is(c.p[0], "user") ? "NOTE: --user option is not implemented on Windows"
                                            : "NOTE: --group option is not implemented on Windows");
}

void service_option(call& c) {
    c.o->exit_event_name = c.p[1];
    // Without a second parameter the initial state keeps whatever the record already holds.
    if (c.p[2]) c.o->exit_event_initial_state = std::atoi(c.p[2]) != 0;
}

bool persist_config_option(call& c, int mode) {
    c.o->persist_config = true;
    c.o->persist_mode = mode;
    return true;
}

using handler = bool (*)(call&);

// Ties a keyword to its permission class and its handler. The class may hold several bits, and one
// bit shared with the caller's mask is enough for the option to be allowed.
struct keyword {
    const char* name;
    unsigned cls;
    handler take;  // false: the vector is not taken (a required parameter is missing)
};

// One row per keyword, in table order: its permission class beside what it
// does. Standalone keywords and everything that names files, folders, logs
// or commands are instance-class.
constexpr keyword kKeywords[OPTION_KEYWORD_COUNT] = {
    {"help", INS, [](call&) -> bool { usage(); }},
    {"version", INS, [](call&) -> bool { usage_version(); }},
    {"config", INS, [](call& c) { return with_parameter(c, config_option); }},
    {"show-gateway", INS, [](call& c) { return show_gateway_option(c), true; }},
    {"echo", ECH, [](call& c) { return echo_option(c), true; }},
    {"parameter", ECH, [](call& c) { return echo_option(c), true; }},
    {"mode", GEN, [](call& c) { return with_parameter(c, mode_option); }},
    {"dev", GEN, [](call& c) { return set_text(c, c.o->dev); }},
    {"dev-type", GEN, [](call& c) { return set_text(c, c.o->dev_type); }},
    {"dev-node", GEN, [](call& c) { return set_text(c, c.o->dev_node); }},
    {"lladdr", UP, [](call& c) { return with_parameter(c, lladdr_option); }},
    {"topology", UP, [](call& c) { return c.p[1] && (c.o->topology = topology_parse(c.p[1], c.msglevel), true); }},
    {"tun-ipv6", UP, [](call& c) { return set_flag(c.o->tun_ipv6); }},
    {"ifconfig", UP, ifconfig_option},
    {"ifconfig-ipv6", UP, ifconfig_ipv6_option},
    {"ifconfig-noexec", UP, [](call& c) { return set_flag(c.o->ifconfig_noexec); }},
    {"ifconfig-nowarn", UP, [](call& c) { return set_flag(c.o->ifconfig_nowarn); }},
    {"local", CON, [](call& c) { return set_text(c, c.o->ce.local); }},
    {"remote-random", GEN, [](call& c) { return set_flag(c.o->remote_random); }},
    {"connection", GEN, [](call& c) { return with_parameter(c, connection_block); }},
    {"ignore-unknown-option", GEN, [](call& c) { return with_parameter(c, ignore_unknown); }},
    {"remote-ip-hint", GEN, [](call& c) { return set_text(c, c.o->remote_ip_hint); }},
    {"remote", CON, [](call& c) { return with_parameter(c, remote_option); }},
    {"resolv-retry", GEN,
     [](call& c) {
         if (!c.p[1]) return false;
         // The word "infinite" must be tested before count_of, which would turn it into 0.
         c.o->resolve_retry_seconds = is(c.p[1], "infinite") ? RESOLVE_RETRY_INFINITE : count_of(c.p[1]);
         return true;
     }},
    {"connect-retry", CON, [](call& c) { return set_count(c, c.o->ce.connect_retry_seconds, &c.o->ce.connect_retry_defined); }},
    {"connect-timeout", CON, [](call& c) { return set_count(c, c.o->ce.connect_timeout, &c.o->ce.connect_timeout_defined); }},
    {"connect-retry-max", CON, [](call& c) { return set_count(c, c.o->ce.connect_retry_max); }},
    {"ipchange", SCR, [](call& c) { return c.p[1] && (script_option(c, &c.o->ipchange, true, true), true); }},
    {"float", CON, [](call& c) { return set_flag(c.o->ce.remote_float); }},
    {"gremlin", GEN, [](call& c) { return set_count(c, c.o->gremlin); }},
    {"chroot", INS, [](call& c) { return set_text(c, c.o->chroot_dir); }},
    {"cd", INS, [](call& c) { return with_parameter(c, cd_option); }},
    {"writepid", INS, [](call& c) { return set_text(c, c.o->writepid); }},
    {"up", SCR, [](call& c) { return c.p[1] && (script_option(c, &c.o->up_script, false, false), true); }},
    {"down", SCR, [](call& c) { return c.p[1] && (script_option(c, &c.o->down_script, true, false), true); }},
    {"down-pre", GEN, [](call& c) { return set_flag(c.o->down_pre); }},
    {"up-delay", GEN, [](call& c) { return set_flag(c.o->up_delay); }},
    {"up-restart", GEN, [](call& c) { return set_flag(c.o->up_restart); }},
    {"syslog", INS, [](call&) { return daemon_log_warning(), true; }},
    {"daemon", INS, [](call& c) { return daemon_option(c), true; }},
    {"inetd", INS, [](call& c) { return inetd_option(c), true; }},
    {"log", INS, [](call& c) { return log_option(c, false); }},
    {"suppress-timestamps", INS,
     [](call& c) {
         c.o->suppress_timestamps = true;
         log_timestamps_suppress();
         return true;
     }},
    {"log-append", INS, [](call& c) { return log_option(c, true); }},
    {"mlock", GEN, [](call& c) { return set_flag(c.o->mlock); }},
    {"verb", MSG, [](call& c) { return set_count(c, c.o->verbosity); }},
    {"mute", MSG, [](call& c) { return set_count(c, c.o->mute); }},
    {"errors-to-stderr", INS, [](call&) { return true; }},
    {"status", INS, [](call& c) { return with_parameter(c, status_option); }},
    {"status-version", INS, [](call& c) { return with_parameter(c, status_version_option); }},
    {"remap-usr1", GEN, [](call& c) { return with_parameter(c, remap_usr1_option); }},
    {"link-mtu", CON, [](call& c) { return set_count(c, c.o->ce.link_mtu, &c.o->ce.link_mtu_defined); }},
    {"udp-mtu", CON, [](call& c) { return set_count(c, c.o->ce.link_mtu, &c.o->ce.link_mtu_defined); }},
    {"tun-mtu", CON, [](call& c) { return set_count(c, c.o->ce.tun_mtu, &c.o->ce.tun_mtu_defined); }},
    {"tun-mtu-extra", CON, [](call& c) { return set_count(c, c.o->ce.tun_mtu_extra, &c.o->ce.tun_mtu_extra_defined); }},
    {"mtu-dynamic", CON,
     [](call& c) {
         TUN_MSG(c.msglevel, "--mtu-dynamic has been replaced by --fragment");
         // The message above is the complete report; answering false would log the option again as
         // unrecognized.
         return true;
     }},
    {"fragment", CON, [](call& c) { return set_count(c, c.o->ce.fragment); }},
    {"mtu-disc", CON, [](call& c) { return c.p[1] && (mtu_discover_unsupported(), true); }},
    {"mtu-test", GEN, [](call& c) { return set_flag(c.o->mtu_test); }},
    {"nice", GEN, [](call& c) { return c.p[1] && (c.o->nice = std::atoi(c.p[1]), true); }},
    {"rcvbuf", SBF, [](call& c) { return set_count(c, c.o->rcvbuf); }},
    {"sndbuf", SBF, [](call& c) { return set_count(c, c.o->sndbuf); }},
    {"mark", SFL, [](call& c) { return c.p[1] != nullptr; }},
    {"socket-flags", SFL, [](call& c) { return socket_flags_option(c), true; }},
    {"txqueuelen", GEN,
     [](call& c) {
         // With no parameter the vector is refused and gets the general message instead of the one
         // below.
         if (!c.p[1]) return false;
         TUN_MSG(c.msglevel, "--txqueuelen not supported on this OS");
         return true;
     }},
    {"shaper", SHP, [](call& c) { return with_parameter(c, shaper_option); }},
    {"port", CON, [](call& c) { return with_parameter(c, port_option); }},
    {"lport", CON, [](call& c) { return with_parameter(c, lport_option); }},
    {"rport", CON, [](call& c) { return with_parameter(c, rport_option); }},
    {"bind", CON, [](call& c) { return set_flag(c.o->ce.bind_defined); }},
    {"nobind", CON, [](call& c) { return c.o->ce.bind_local = false, true; }},
    {"fast-io", GEN, [](call& c) { return set_flag(c.o->fast_io); }},
    {"inactive", TMR, [](call& c) { return with_parameter(c, inactive_option); }},
    {"proto", CON, [](call& c) { return with_parameter(c, proto_option); }},
    {"proto-force", GEN, [](call& c) { return with_parameter(c, proto_force_option); }},
    {"http-proxy", CON, [](call& c) { return with_parameter(c, http_proxy_option); }},
    {"http-proxy-retry", CON, [](call& c) { return set_flag(http_proxy(c)->retry); }},
    {"http-proxy-timeout", CON, [](call& c) { return set_count(c, http_proxy(c)->timeout); }},
    {"http-proxy-option", CON, [](call& c) { return with_parameter(c, http_proxy_option_option); }},
    {"socks-proxy", CON, [](call& c) { return with_parameter(c, socks_proxy_option); }},
    {"socks-proxy-retry", CON, [](call& c) { return set_flag(c.o->ce.socks_proxy_retry); }},
    {"keepalive", TMR, keepalive_option},
    {"ping", TMR, [](call& c) { return set_count(c, c.o->ping_send_timeout); }},
    {"ping-exit", TMR, [](call& c) { return ping_timeout_option(c, PING_EXIT); }},
    {"ping-restart", TMR, [](call& c) { return ping_timeout_option(c, PING_RESTART_ACTION); }},
    {"ping-timer-rem", TMR, [](call& c) { return set_flag(c.o->ping_timer_remote); }},
    // A connection entry's setting that a peer may push as well.
    {"explicit-exit-notify", CON | EXX,
     [](call& c) { return c.o->ce.explicit_exit_notification = c.p[1] ? count_of(c.p[1]) : 1, true; }},
    {"persist-tun", PST, [](call& c) { return set_flag(c.o->persist_tun); }},
    {"persist-key", PST, [](call& c) { return set_flag(c.o->persist_key); }},
    {"persist-local-ip", PST, [](call& c) { return set_flag(c.o->persist_local_ip); }},
    {"persist-remote-ip", PST, [](call& c) { return set_flag(c.o->persist_remote_ip); }},
    {"client-nat", RT, client_nat_option},
    {"route", RT, [](call& c) { return with_parameter(c, route_option); }},
    {"route-ipv6", RT, [](call& c) { return with_parameter(c, route_ipv6_option); }},
    {"max-routes", RT, [](call& c) { return with_parameter(c, max_routes_option); }},
    {"route-gateway", RT, [](call& c) { return with_parameter(c, route_gateway_option); }},
    {"route-metric", RT, [](call& c) { return set_count(c, c.o->route_default_metric); }},
    {"route-delay", RT, route_delay_option},
    {"route-up", SCR, [](call& c) { return c.p[1] && (script_option(c, &c.o->route_script, false, false), true); }},
    {"route-pre-down", SCR, [](call& c) { return c.p[1] && (script_option(c, &c.o->route_predown_script, true, false), true); }},
    {"route-noexec", RT, [](call& c) { return set_flag(c.o->route_noexec); }},
    {"route-nopull", GEN, [](call& c) { return set_flag(c.o->route_nopull); }},
    {"allow-pull-fqdn", GEN, [](call& c) { return set_flag(c.o->allow_pull_fqdn); }},
    {"redirect-gateway", RT, [](call& c) { return redirect_option(c, true), true; }},
    {"redirect-private", RT, [](call& c) { return redirect_option(c, false), true; }},
    {"remote-random-hostname", SFL, [](call& c) { return c.o->sockflags |= SOCKET_FLAG_RANDOM_HOSTNAME, true; }},
    {"setenv", ENV, [](call& c) { return with_parameter(c, setenv_option); }},
    {"setenv-safe", ENV,
     [](call& c) {
         if (!c.p[1]) return false;
         setenv_str_safe(c.es, c.p[1], c.p[2] ? c.p[2] : "");  // adds the "TUNNEL_" prefix
         return true;
     }},
    {"script-security", INS, [](call& c) { return c.p[1] && (script_security_set(std::atoi(c.p[1])), true); }},
    {"mssfix", CON,
     [](call& c) {
         // A bare mssfix only leaves a mark. The value is taken from fragment in
         // connection_entry_mutate, so fragment may come before or after it.
         if (c.p[1])
             c.o->ce.mssfix = count_of(c.p[1]);
         else
             c.o->ce.mssfix_default = true;
         return true;
     }},
    {"disable-occ", GEN, [](call& c) { return c.o->occ = false, true; }},
    {"win-sys", INS, [](call& c) { return with_parameter(c, win_sys_option); }},
    {"route-method", RT, [](call& c) { return with_parameter(c, route_method_option); }},
    {"ip-win32", IPW, [](call& c) { return with_parameter(c, ip_win32_option); }},
    {"dhcp-option", IPW, [](call& c) { return with_parameter(c, dhcp_option); }},
    {"show-adapters", INS, [](call&) -> bool {
         // The row's lambda spells out bool as its result because its body has no return
         // statement, and without that it would not convert to the handler type.
         tap_adapters_list_print();
         standalone_end();
     }},
    {"show-net", INS, [](call& c) { return show_net_option(c), true; }},
    {"show-net-up", IPW, [](call& c) { return set_flag(c.o->show_net_up); }},
    {"tap-sleep", IPW, [](call& c) { return with_parameter(c, tap_sleep_option); }},
    {"dhcp-renew", IPW, [](call& c) { return set_flag(c.o->tuntap_options.dhcp_renew); }},
    {"dhcp-pre-release", IPW, [](call& c) { return set_flag(c.o->tuntap_options.dhcp_pre_release); }},
    {"dhcp-release", IPW, [](call& c) { return set_flag(c.o->tuntap_options.dhcp_release); }},
    {"dhcp-internal", INS, [](call& c) { return with_parameter(c, dhcp_internal_option); }},
    {"register-dns", IPW, [](call& c) { return set_flag(c.o->tuntap_options.register_dns); }},
    {"block-outside-dns", GEN, block_outside_dns_option},
    {"rdns-internal", INS, [](call& c) { return rdns_internal_option(c), true; }},
    {"show-valid-subnets", INS, [](call&) -> bool {
         print_tun_p2p_subnet_help();
         standalone_end();
     }},
    {"pause-exit", INS, [](call&) { return g_pause_on_exit = true, true; }},
    {"service", INS, [](call& c) { return with_parameter(c, service_option); }},
    {"allow-nonadmin", INS, [](call& c) { return allow_nonadmin_option(c), true; }},
    {"user", INS, [](call& c) { return with_parameter(c, user_group_option); }},
    {"group", INS, [](call& c) { return with_parameter(c, user_group_option); }},
    {"passtos", GEN, [](call& c) { return set_flag(c.o->passtos); }},
    {"rmtun", GEN, [](call& c) { return persist_config_option(c, 0); }},
    {"mktun", GEN, [](call& c) { return persist_config_option(c, 1); }},
    {"peer-id", PID,
     [](call& c) {
         if (!c.p[1]) return false;
         c.o->use_peer_id = true;
         c.o->peer_id = std::atoi(c.p[1]);
         return true;
     }},
    {"allow-recursive-routing", GEN, [](call& c) { return !c.p[1] && set_flag(c.o->allow_recursive_routing); }},
};

// Compares whole names with case, from the top of the table; if a name stood in two rows, the
// first would be used.
const keyword* keyword_row(const char* name) {
    for (const keyword& k : kKeywords)
        if (!std::strcmp(k.name, name)) return &k;
    return nullptr;
}

}  // namespace

// Derived from the rows, so the public name list has the same order and cannot drift from the
// table.
const std::array<const char*, OPTION_KEYWORD_COUNT> option_keywords = [] {
    std::array<const char*, OPTION_KEYWORD_COUNT> names{};
    for (int i = 0; i < OPTION_KEYWORD_COUNT; ++i)
        names[static_cast<size_t>(i)] = kKeywords[i].name;
    return names;
}();

// Answers 0 for null or an unknown name, and 0 shares no bit with a permission mask.
unsigned option_keyword_class(const char* name) {
    const keyword* k = name ? keyword_row(name) : nullptr;
    return k ? k->cls : 0;
}

// The single entry point for an option, whatever it was read from. Nested reads started by config
// or connection are handed the depth, so the reader can keep track of nesting. Neither the vector
// nor its words are copied, apart from one placeholder word.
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
    // Unwraps "setenv opt": {"setenv", "opt", "verb", "3"} is handled as {"verb", "3"}. With
    // pulled options the wrapper is not recognized and the line stays a normal setenv.
    if (is(p[0], "setenv") && p[1] && is(p[1], "opt") && !(permission_mask & OPTION_CLASS_PULL_MODE)) {
        // With nothing after opt, a placeholder is written into the caller's vector, so p needs a
        // writable third slot. It gives the shifted vector a non-null name to look up and report.
        if (!p[2]) p[2] = gc_strdup("setenv opt", &o->gc);
        c.p = p + 2;
        c.forward = LOG_WARNING;
    }
    // A null file name stands for the command line; the substitute is used in messages and passed
    // on to nested config reads.
    if (!c.file) {
        c.file = "[CMD-LINE]";
        c.line = 1;
    }
    // The lookup uses c.p, so for a wrapped option the permission test applies to the inner
    // keyword and not to setenv.
    const keyword* k = keyword_row(c.p[0]);
    if (k && !(k->cls & permission_mask)) {
        TUN_MSG(c.msglevel, "option '%s' cannot be used in this context (%s)", c.p[0], c.file);
        return;
    }
    // A handler that refuses its vector ends in the same report as a missing row. The class below
    // is then not recorded.
    if (!k || !k->take(c)) {
        unknown_option(c);
        return;
    }
    // Records only the bits the caller actually permitted. explicit-exit-notify carries two
    // classes, but under a mask holding just one of them only that one is marked.
    o->option_classes_taken |= k->cls & permission_mask;
}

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

// Answers true when there is a problem. The command line is split and only its first word is
// checked as a file, so "/bin/up.sh a b" tests /bin/up.sh.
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
    // Must wait until after the check above, which reads the first word out of the argument list.
    argv_free(&a);
    return problem;
}

// Stores the command before checking it, so a failed check is logged but the script stays set. The
// chroot folder is read at this moment, so a chroot option must come before the scripts that are
// to be checked inside it.
void option_script_set(options* o, const char** field, const char* command, const char* name,
                       bool after_chroot) {
    if (*field)
        TUN_MSG(LOG_WARNING,
                "Multiple --%s scripts defined.  The previously configured script is overridden.", name);
    *field = command;
    o->user_script_used = true;
    char description[100];
    std::snprintf(description, sizeof description, "--%s script", name);
    if (script_command_check(description, command, after_chroot ? o->chroot_dir : nullptr))
        TUN_MSG(LOG_OPTIONS_ERROR | LOG_PLAIN_LINE | LOG_USAGE, "Please correct this error.");
}

// A null or unknown word is reported and gives TOP_UNDEF. The topology row stores whatever comes
// back, so a bad word replaces an earlier choice.
int topology_parse(const char* text, unsigned msglevel) {
    if (text && is(text, "net30")) return TOP_NET30;
    if (text && is(text, "p2p")) return TOP_P2P;
    if (text && is(text, "subnet")) return TOP_SUBNET;
    TUN_MSG(msglevel, "--topology must be net30, p2p, or subnet");
    return TOP_UNDEF;
}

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

// Cuts a copy in the arena, because the original word is still needed whole. Text without a slash
// comes back unchanged.
const char* ipv6_local_without_bits(const char* text, gc_arena* gc) {
    char* copy = gc_strdup(text, gc);
    if (char* slash = std::strchr(copy, '/')) *slash = '\0';
    return copy;
}

// Lets a command be written without quotes: "notify.exe,a,b" becomes "notify.exe a b", which
// script_command_check then splits into words. The caller's text is not altered.
const char* commas_to_blanks(const char* text, gc_arena* gc) {
    char* copy = gc_strdup(text, gc);
    for (char* s = copy; *s; ++s)
        if (*s == ',') *s = ' ';
    return copy;
}

// Appends one address to a fixed list that must have room for 4 entries. A full list, a text that
// is not an IPv4 address or a failed lookup leaves both list and counter unchanged.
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
    // The address is asked for in host byte order, and a failed lookup is fatal only when the
    // caller's own message level is.
    const uint32_t a =
        resolve_ipv4(RESOLVE_HOST_ORDER | ((msglevel & LOG_FATAL) ? RESOLVE_FATAL : 0), text, 0, &ok);
    // The counter moves only on success, so the list has no gaps: with 2 entries the next goes to
    // index 2 and the counter becomes 3.
    if (ok) list[(*len)++] = a;
}

int inetd_descriptor_get() {
    return g_inetd_descriptor;
}
bool pause_on_exit_get() {
    return g_pause_on_exit;
}
// Covers only the two values held here. Other effects of options that act at once, such as a
// changed folder or a redirected log, stay in place.
void option_process_state_reset() {
    g_inetd_descriptor = -1;
    g_pause_on_exit = false;
}

}  // namespace tunproxy
