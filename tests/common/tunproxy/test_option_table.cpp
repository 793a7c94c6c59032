// The options record, the option table and its permission classes, fed
// through config_text_read with the log as the recording sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/options/cnat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/option_table.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/base/win32.h"
#include "platform/adapters/adapters.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "tests/common/tunproxy/support_options.h"

namespace tunproxy {
namespace {

using testing::numericLookup;

using testing::countOf;
using testing::OptionsRecord;

// Gives every test the same process-wide starting point: a numeric resolver hook, built-in script
// security, a fixed system folder and a fresh log folder. The options record is not part of the
// fixture. A test makes its own OptionsRecord, feeds it lines with read() and then checks both the
// record's fields and the text in the log, since refusals are reported there rather than returned.
class OptionTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The level is set for each test because TearDown leaves it alone and UsageAndVersion ends
        // with it at 0, where the checks on logged text in a following test could find nothing.
        debug_level_set(4);
        // The hooks belong to the process, not to a record, so what is set here stays in force for
        // every record a test makes until TearDown clears the same three fields.
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = numericLookup;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        // PermissionMaskEnforced compares against this exact value after feeding in
        // "script-security 3", so the starting level has to be known.
        script_security_set(SSEC_BUILT_IN);
        // EnvironmentAndMiscKeywords expects this same path back from win_sys_path_get() after a
        // win-sys line, so the two strings must stay equal.
        set_system_dir("C:\\Windows", nullptr);
    }
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        script_security_set(SSEC_BUILT_IN);
        // Some keywords leave state that no OptionsRecord holds, for instance the descriptor read
        // through inetd_descriptor_get(). Destroying the record does not undo that, so it is reset
        // between tests.
        option_process_state_reset();
        set_system_dir("C:\\Windows", nullptr);
    }
    // Returns the text gathered so far, not just the latest message. A test that reads several
    // records into this one folder must search for messages that differ from each other, or open a
    // LogDir of its own.
    std::string log() const { return dir_.read(); }
    // Tests that need an empty log for one step declare a local LogDir, and then read that object
    // instead of calling log().
    testing::LogDir dir_;
};

// Keywords whose action ends the process (tested as death tests below).
const std::set<std::string> kStandalone = {"help",          "version",       "show-gateway",
                                           "show-adapters", "show-net",      "show-valid-subnets",
                                           "dhcp-internal", "rdns-internal", "allow-nonadmin"};
// Keywords with a parameter that reach outside the record (working folder,
// the log's file, an always-fatal check): exercised on their own.
const std::set<std::string> kProcessWide = {"cd", "log", "log-append", "mtu-disc"};
// Keywords that need no parameter, from the flag, optional-count, logging,
// redirect and refusal rows of the table.
const std::set<std::string> kNoParameter = {"tun-ipv6",
                                            "ifconfig-noexec",
                                            "ifconfig-nowarn",
                                            "remote-random",
                                            "float",
                                            "down-pre",
                                            "up-delay",
                                            "up-restart",
                                            "mlock",
                                            "mtu-test",
                                            "bind",
                                            "fast-io",
                                            "socks-proxy-retry",
                                            "ping-timer-rem",
                                            "persist-tun",
                                            "persist-key",
                                            "persist-local-ip",
                                            "persist-remote-ip",
                                            "route-noexec",
                                            "route-nopull",
                                            "allow-pull-fqdn",
                                            "show-net-up",
                                            "dhcp-renew",
                                            "dhcp-pre-release",
                                            "dhcp-release",
                                            "register-dns",
                                            "passtos",
                                            "nobind",
                                            "disable-occ",
                                            "remote-random-hostname",
                                            "http-proxy-retry",
                                            "rmtun",
                                            "mktun",
                                            "allow-recursive-routing",
                                            "explicit-exit-notify",
                                            "mssfix",
                                            "route-delay",
                                            "syslog",
                                            "daemon",
                                            "inetd",
                                            "suppress-timestamps",
                                            "errors-to-stderr",
                                            "socket-flags",
                                            "pause-exit",
                                            "echo",
                                            "parameter",
                                            "redirect-gateway",
                                            "redirect-private",
                                            "block-outside-dns",
                                            "mtu-dynamic"};

// Both names are also in kNoParameter: they are accepted bare, and are reported as unrecognized as
// soon as a parameter follows.
const std::set<std::string> kNoParameterOnly = {"allow-recursive-routing", "block-outside-dns"};
// These are unrecognized both bare and with one parameter, and are recognized with fifteen. They
// must stay out of kNoParameter, or the bare check would expect the wrong result.
const std::set<std::string> kTwoOrMore = {"ifconfig", "ifconfig-ipv6", "keepalive", "client-nat"};

// Pins the values a record has before any line is read. Many rows in Boundaries rely on them,
// because a refused line is usually recognized by the field still holding its default.
TEST_F(OptionTable, DefaultsOfAFreshRecord) {
    OptionsRecord r;
    const options& o = r.o;
    EXPECT_TRUE(o.gc_owned);
    EXPECT_EQ(o.mode, 0);
    // Subnet is stored as 3 and a refused topology word as 0, so 1 here differs from the result of
    // a bad line.
    EXPECT_EQ(o.topology, 1);
    // Protocol numbers follow the list in the "Bad protocol" message of Boundaries, counted from
    // 0: tcp-client is 3 and tcp6-client is 7 in later tests, which makes this default udp.
    EXPECT_EQ(o.ce.proto, 1);
    EXPECT_EQ(o.ce.local_port, 1194);
    EXPECT_EQ(o.ce.remote_port, 1194);
    EXPECT_EQ(o.ce.connect_retry_seconds, 5);
    EXPECT_EQ(o.ce.connect_timeout, 10);
    EXPECT_EQ(o.ce.connect_retry_max, 0);
    EXPECT_TRUE(o.ce.bind_local);
    EXPECT_EQ(o.ce.tun_mtu, 1500);
    EXPECT_EQ(o.ce.link_mtu, 1500);
    EXPECT_EQ(o.ce.mtu_discover_type, -1);
    // A bare "mssfix" line yields the same 1450, but also sets mssfix_default, which is how
    // Boundaries tells the two cases apart.
    EXPECT_EQ(o.ce.mssfix, 1450);
    EXPECT_EQ(o.verbosity, 1);
    EXPECT_EQ(o.status_file_update_freq, 60);
    EXPECT_EQ(o.status_file_version, 1);
    // The same number that "resolv-retry infinite" stores, so a fresh record already retries as if
    // that line had been given.
    EXPECT_EQ(o.resolve_retry_seconds, 1000000000);
    EXPECT_EQ(o.proto_force, -1);
    // Not independent of ip-win32: choosing the adaptive method raises this window to 300.
    EXPECT_EQ(o.route_delay_window, 30);
    EXPECT_EQ(o.max_routes, 100);
    EXPECT_TRUE(o.occ);
    // Counting from 0 in the list of allowed methods that the ip-win32 error prints, 3 is dynamic.
    // The netsh row in Boundaries gives 1 by the same count.
    EXPECT_EQ(o.tuntap_options.ip_win32_type, 3);
    // In seconds, this is 365 days of 86400 seconds. The smallest lease the ip-win32 line accepts
    // is 30, as the row with 29 shows.
    EXPECT_EQ(o.tuntap_options.dhcp_lease_time, 31536000);
    EXPECT_EQ(o.tuntap_options.dhcp_masq_offset, 0);
    EXPECT_EQ(o.route_method, 0);
    EXPECT_FALSE(o.block_outside_dns);
    EXPECT_EQ(o.connection_list, nullptr);
    EXPECT_EQ(o.remote_list, nullptr);
}

// Inserting into a set drops repeats, so a keyword replaced by a copy of another would leave 136
// names. A keyword added before the last one moves allow-recursive-routing to index 137, so the
// count and that index must be changed together.
TEST_F(OptionTable, KeywordListHas137UniqueNames) {
    std::set<std::string> names;
    for (const char* n : option_keywords)
        names.insert(n);
    EXPECT_EQ(names.size(), 137u);
    EXPECT_STREQ(option_keywords[0], "help");
    EXPECT_STREQ(option_keywords[136], "allow-recursive-routing");
    // A class of 0 shares no bit with any permission mask, so each keyword must belong to at least
    // one class. The name is streamed to show which entry failed.
    for (const char* n : option_keywords)
        EXPECT_NE(option_keyword_class(n), 0u) << n;
}

// Every keyword with no parameter, one and sixteen: nothing crashes (the
// sanitizer builds watch memory), and a keyword that needs a parameter is
// reported as unrecognized without one.
TEST_F(OptionTable, EveryKeywordWithZeroOneAndSixteenParameters) {
    // Holds fifteen numbers; the keyword itself is the sixteenth word. That matches the p[17]
    // arrays used with option_add, which have room for sixteen words and a closing null.
    const std::string sixteen = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15";
    for (const char* name : option_keywords) {
        // These would end the test process itself, so they are left to the death tests in
        // StandaloneKeywordsEndTheProcess.
        if (kStandalone.count(name)) continue;
        {
            // A new folder for each keyword keeps the search below from finding the report of an
            // earlier one. The debug level is set again so that no keyword can silence the checks
            // on the next.
            testing::LogDir local;
            debug_level_set(4);
            OptionsRecord r;
            r.read(name);
            const bool unknown =
                local.read().find("Unrecognized option or missing parameter(s) in [TEST]:1: " +
                                  std::string(name) + " (2.3.14)") != std::string::npos;
            // The comparison works in both directions. A keyword missing from kNoParameter that is
            // accepted bare fails, and so does one listed there that is reported. A new keyword
            // therefore has to be sorted into the right set.
            EXPECT_EQ(unknown, !kNoParameter.count(name)) << name;
        }
        // The bare form was still checked above, where the missing parameter makes it unrecognized
        // and nothing happens. With a parameter, "cd 1" could move or end the test process and
        // "log 1" could send the log elsewhere.
        if (kProcessWide.count(name)) continue;
        // The value "1" is not valid for every keyword. That does not matter here, as only the
        // report of an unrecognized option is looked for and a complaint about a bad value passes.
        for (const std::string& params : {std::string(" 1"), sixteen}) {
            testing::LogDir local;
            debug_level_set(4);
            OptionsRecord r;
            r.read(std::string(name) + params);
            const bool unknown = local.read().find("Unrecognized option") != std::string::npos;
            // With parameters only the two no-parameter-only keywords fall
            // through, and with one the keywords that need two or four.
            const bool want_unknown =
                kNoParameterOnly.count(name) || (params == " 1" && kTwoOrMore.count(name));
            // For example "ifconfig 1" must be reported but "ifconfig 1 2 3" up to 15 must not,
            // while "block-outside-dns" must be reported in both rounds.
            EXPECT_EQ(unknown, want_unknown) << name << params;
        }
        // Lines such as "script-security 1" and "win-sys 1" act outside the record, so both
        // settings are put back before the next keyword is tried.
        script_security_set(SSEC_BUILT_IN);
        set_system_dir("C:\\Windows", nullptr);
    }
    option_process_state_reset();
}

// One row of the table: one or more lines to read, one number taken from the resulting record, and
// the error expected in the log, if any.
struct Boundary {
    const char* line;
    // Returns an int so that one table can cover numbers, flags and pointers. Flags and pointer
    // tests become 0 or 1, "route-delay 3 7" is folded into 3 * 100 + 7 = 307, and "lport 0" gives
    // -1 unless local_port_defined is set, which separates a port of 0 from no port.
    std::function<int(const options&)> field;
    // After a refused line this is mostly the default, but not for each keyword: "topology star"
    // overwrites the default 1 with 0.
    int want;             // the field after the line
    const char* message;  // null: no error expected
};

// Reads each row into a fresh record with its own log, then checks one field and one message. To
// test two fields of the same line, the line is listed twice, as with "ip-win32 dynamic 0 29".
// There the offset is kept although the lease time is refused, because the offset is handled
// first.
TEST_F(OptionTable, Boundaries) {
    // Limits are tested on both sides, such as shaper 99 and 100, then 100000000 and 100000001.
    // Some rows show partial effects. A fifth DNS server is refused while the first four stay.
    // "dhcp-option DNS dns.example" reports a bad address but still sets dhcp_options to 1,
    // whereas an unknown type leaves it 0. "connect-retry -4" is raised to 0 without an error, and
    // "max-routes 5" is refused once a route line has come before it.
    const Boundary rows[] = {
        {"port 0", [](const options& o) { return o.ce.remote_port; }, 1194, "Bad port number: 0"},
        {"port 65535", [](const options& o) { return o.ce.local_port; }, 65535, nullptr},
        {"port 65536", [](const options& o) { return o.ce.remote_port; }, 1194, "Bad port number: 65536"},
        {"lport 0", [](const options& o) { return o.ce.local_port_defined ? o.ce.local_port : -1; }, 0,
         nullptr},
        {"lport 65536", [](const options& o) { return o.ce.local_port; }, 1194,
         "Bad local port number: 65536"},
        {"rport 0", [](const options& o) { return o.ce.remote_port; }, 1194, "Bad remote port number: 0"},
        {"rport 1", [](const options& o) { return o.ce.remote_port; }, 1, nullptr},
        {"shaper 99", [](const options& o) { return o.shaper; }, 0,
         "Bad shaper value, must be between 100 and 100000000"},
        {"shaper 100", [](const options& o) { return o.shaper; }, 100, nullptr},
        {"shaper 100000000", [](const options& o) { return o.shaper; }, 100000000, nullptr},
        {"shaper 100000001", [](const options& o) { return o.shaper; }, 0, "Bad shaper value"},
        {"tap-sleep -1", [](const options& o) { return o.tuntap_options.tap_sleep; }, 0,
         "--tap-sleep parameter must be between 0 and 255"},
        {"tap-sleep 255", [](const options& o) { return o.tuntap_options.tap_sleep; }, 255, nullptr},
        {"tap-sleep 256", [](const options& o) { return o.tuntap_options.tap_sleep; }, 0,
         "--tap-sleep parameter"},
        {"status-version 0", [](const options& o) { return o.status_file_version; }, 1,
         "--status-version must be 1 to 3"},
        {"status-version 3", [](const options& o) { return o.status_file_version; }, 3, nullptr},
        {"status-version 4", [](const options& o) { return o.status_file_version; }, 1,
         "--status-version must be"},
        {"max-routes -1", [](const options& o) { return o.max_routes; }, 100,
         "--max-routes parameter is out of range"},
        {"max-routes 0", [](const options& o) { return o.max_routes; }, 0, nullptr},
        {"max-routes 100000000", [](const options& o) { return o.max_routes; }, 100000000, nullptr},
        {"max-routes 100000001", [](const options& o) { return o.max_routes; }, 100, "out of range"},
        {"route 10.0.0.0\nmax-routes 5", [](const options& o) { return o.max_routes; }, 100,
         "--max-routes must to be specifed before any route/route-ipv6/redirect-gateway option"},
        {"ip-win32 dynamic -255 30", [](const options& o) { return o.tuntap_options.dhcp_masq_offset; }, -255,
         nullptr},
        {"ip-win32 dynamic 256", [](const options& o) { return o.tuntap_options.dhcp_masq_offset; }, 0,
         "--ip-win32 dynamic [offset] [lease-time]: offset (256) must be > -256 and < 256"},
        {"ip-win32 dynamic -256", [](const options& o) { return o.tuntap_options.dhcp_masq_custom_offset; },
         0, "offset (-256) must be"},
        {"ip-win32 dynamic 0 29", [](const options& o) { return o.tuntap_options.dhcp_masq_custom_offset; },
         1, "lease time parameter (29) must be at least 30 seconds"},
        {"ip-win32 dynamic 0 29", [](const options& o) { return o.tuntap_options.dhcp_lease_time; }, 31536000,
         "lease time parameter (29)"},
        {"ip-win32 dynamic default 60", [](const options& o) { return o.tuntap_options.dhcp_lease_time; }, 60,
         nullptr},
        {"ip-win32 dynamic default 60",
         [](const options& o) { return o.tuntap_options.dhcp_masq_custom_offset; }, 0, nullptr},
        {"ip-win32 netsh", [](const options& o) { return o.tuntap_options.ip_win32_type; }, 1, nullptr},
        {"ip-win32 adaptive", [](const options& o) { return o.route_delay_window; }, 300, nullptr},
        {"ip-win32 Dynamic", [](const options& o) { return o.tuntap_options.ip_win32_defined; }, 0,
         "Bad --ip-win32 method: 'Dynamic'.  Allowed methods: [manual] [netsh] [ipapi] [dynamic] [adaptive]"},
        {"ifconfig-ipv6 2001:db8::1/64 2001:db8::2", [](const options& o) { return o.ifconfig_ipv6_netbits; },
         64, nullptr},
        {"ifconfig-ipv6 2001:db8::1 2001:db8::2", [](const options& o) { return o.ifconfig_ipv6_netbits; },
         64, nullptr},
        {"ifconfig-ipv6 2001:db8::1/124 2001:db8::2",
         [](const options& o) { return o.ifconfig_ipv6_netbits; }, 124, nullptr},
        {"ifconfig-ipv6 2001:db8::1/63 2001:db8::2", [](const options& o) { return o.ifconfig_ipv6_netbits; },
         0, "ifconfig-ipv6: /netbits must be between 64 and 124, not '/63'"},
        {"ifconfig-ipv6 2001:db8::1/125 2001:db8::2",
         [](const options& o) { return o.ifconfig_ipv6_netbits; }, 0, "not '/125'"},
        {"ifconfig-ipv6 2001:db8::1/64 nonsense", [](const options& o) { return o.ifconfig_ipv6_netbits; }, 0,
         "ifconfig-ipv6 parms '2001:db8::1/64' and 'nonsense' must be valid addresses"},
        {"dhcp-option NBT 1", [](const options& o) { return o.tuntap_options.netbios_node_type; }, 1,
         nullptr},
        {"dhcp-option NBT 8", [](const options& o) { return o.tuntap_options.netbios_node_type; }, 8,
         nullptr},
        {"dhcp-option NBT 3", [](const options& o) { return o.tuntap_options.netbios_node_type; }, 0,
         "--dhcp-option NBT: parameter (3) must be 1, 2, 4, or 8"},
        {"dhcp-option NBT 3", [](const options& o) { return o.tuntap_options.dhcp_options; }, 0,
         "--dhcp-option NBT: parameter (3)"},
        {"dhcp-option DNS 1.1.1.1\ndhcp-option DNS 1.1.1.2\ndhcp-option DNS 1.1.1.3\ndhcp-option DNS "
         "1.1.1.4\ndhcp-option DNS 1.1.1.5",
         [](const options& o) { return o.tuntap_options.dns_len; }, 4,
         "--dhcp-option DNS: maximum of 4 DNS servers can be specified"},
        {"dhcp-option DNS dns.example", [](const options& o) { return o.tuntap_options.dhcp_options; }, 1,
         "dhcp-option parameter DNS 'dns.example' must be an IP address"},
        {"dhcp-option BOGUS x", [](const options& o) { return o.tuntap_options.dhcp_options; }, 0,
         "--dhcp-option: unknown option type 'BOGUS' or missing parameter"},
        {"dhcp-option DISABLE-NBT", [](const options& o) { return o.tuntap_options.disable_nbt; }, 1,
         nullptr},
        {"topology subnet", [](const options& o) { return o.topology; }, 3, nullptr},
        {"topology star", [](const options& o) { return o.topology; }, 0,
         "--topology must be net30, p2p, or subnet"},
        {"connect-retry -4", [](const options& o) { return o.ce.connect_retry_seconds; }, 0, nullptr},
        {"resolv-retry infinite", [](const options& o) { return o.resolve_retry_seconds; }, 1000000000,
         nullptr},
        {"explicit-exit-notify", [](const options& o) { return o.ce.explicit_exit_notification; }, 1,
         nullptr},
        {"mssfix", [](const options& o) { return o.ce.mssfix_default ? o.ce.mssfix : -1; }, 1450, nullptr},
        {"route-delay 3 7", [](const options& o) { return o.route_delay * 100 + o.route_delay_window; }, 307,
         nullptr},
        {"remap-usr1 SIGTERM", [](const options& o) { return o.remap_sigusr1; }, 15, nullptr},
        {"remap-usr1 SIGINT", [](const options& o) { return o.remap_sigusr1; }, 0,
         "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'"},
        {"proto tcp6-client", [](const options& o) { return o.ce.proto; }, 7, nullptr},
        {"proto TCP", [](const options& o) { return o.ce.proto; }, 1,
         "Bad protocol: 'TCP'.  Allowed protocols with --proto option: [proto-uninitialized] [udp] "
         "[tcp-server] "
         "[tcp-client] [tcp] [udp6] [tcp6-server] [tcp6-client] [tcp6]"},
        {"socks-proxy s 0", [](const options& o) { return o.ce.socks_proxy_port; }, 0,
         "Bad socks-proxy port number: 0"},
        {"socks-proxy s", [](const options& o) { return o.ce.socks_proxy_port; }, 1080, nullptr},
        {"setenv X 1", [](const options&) { return 0; }, 0, "setenv: variable name 'X' is too short"},
        {"txqueuelen 100", [](const options&) { return 0; }, 0, "--txqueuelen not supported on this OS"},
        {"mtu-dynamic", [](const options&) { return 0; }, 0, "--mtu-dynamic has been replaced by --fragment"},
        {"mode server", [](const options& o) { return o.mode; }, 0, "Bad --mode parameter: server"},
        {"lladdr 00:11:22:33:44:5g", [](const options& o) { return o.lladdr != nullptr; }, 0,
         "lladdr parm '00:11:22:33:44:5g' must be a MAC address"},
        {"lladdr 00:11:22:33:44:55", [](const options& o) { return o.lladdr != nullptr; }, 1, nullptr},
        {"route-method exe", [](const options& o) { return o.route_method; }, 2, nullptr},
        {"route-method fast", [](const options& o) { return o.route_method; }, 0,
         "--route method must be 'adaptive', 'ipapi', or 'exe'"},
        {"http-proxy h", [](const options& o) { return o.ce.http_proxy_options != nullptr; }, 0,
         "http-proxy port number not defined"},
        {"http-proxy h 0", [](const options& o) { return o.ce.http_proxy_options != nullptr; }, 0,
         "Bad http-proxy port number: 0"},
        {"http-proxy h 8080 auto-nct", [](const options& o) { return o.ce.http_proxy_options->auth_retry; },
         2, nullptr},
        {"http-proxy-option AGENT", [](const options& o) { return o.ce.http_proxy_options->timeout; }, 5,
         "Bad http-proxy-option or missing parameter: 'AGENT'"},
    };
    for (const Boundary& b : rows) {
        // Must be created before the line is read, so that this row's messages, and no earlier
        // ones, end up in it.
        testing::LogDir local;
        debug_level_set(4);
        OptionsRecord r;
        // The text may hold several lines separated by newlines. The max-routes and DNS rows need
        // that, since their error depends on what was read before.
        r.read(b.line);
        // The auth_retry and timeout rows go through http_proxy_options without a null check. The
        // second also shows that a refused "http-proxy-option AGENT" still creates the proxy
        // settings, with the timeout at 5.
        EXPECT_EQ(b.field(r.o), b.want) << b.line;
        const std::string text = local.read();
        // Only part of the message has to match, so rows can leave out the text around it, as "not
        // '/125'" does.
        if (b.message) {
            EXPECT_NE(text.find(b.message), std::string::npos) << b.line << "\n" << text;
        } else {
            // Looks for the error prefix alone. A row without a message may still log notes or
            // warnings.
            EXPECT_EQ(text.find("Options error"), std::string::npos) << b.line << "\n" << text;
        }
    }
}

// Checks how the words after the two redirect keywords add up to one flag value, including what is
// left when parsing stops at a bad word.
TEST_F(OptionTable, RedirectFlagWords) {
    struct Row {
        const char* line;
        // Both keywords set 0x01 on success, and redirect-gateway adds 0x20. So "redirect-gateway
        // def1 bypass-dhcp" is 0x20 + 0x01 + 0x04 + 0x08 = 0x2D, and "redirect-private local" is
        // 0x01 + 0x02 = 0x03.
        unsigned want;
        const char* message;
    } rows[] = {
        {"redirect-gateway def1 bypass-dhcp", 0x2D, nullptr},
        {"redirect-private local", 0x03, nullptr},
        {"redirect-gateway", 0x21, nullptr},
        {"redirect-gateway autolocal bypass-dns block-local", 0x20 | 0x40 | 0x10 | 0x80 | 0x1, nullptr},
        // An unknown flag ends the option with the flags so far (no enable bit).
        {"redirect-gateway def1 sideways local", 0x24, "unknown --redirect-gateway flag: sideways"},
    };
    for (const Row& r : rows) {
        testing::LogDir local;
        OptionsRecord rec;
        rec.read(r.line);
        // An assertion rather than an expectation, because the next check reads through this
        // pointer.
        ASSERT_NE(rec.o.routes, nullptr) << r.line;
        // In the row with "sideways", 0x24 holds 0x20 and the 0x04 of def1. The 0x02 of "local" is
        // missing because words after the bad one are not read, and 0x01 is missing because it is
        // set only when the whole line is accepted.
        EXPECT_EQ(rec.o.routes->flags, r.want) << r.line;
        if (r.message) {
            EXPECT_NE(local.read().find(r.message), std::string::npos) << r.line;
        }
    }
}

// Covers the remote list, the connection list, and the limit of 64 entries that each of them has.
TEST_F(OptionTable, RemotesAndConnectionBlocks) {
    OptionsRecord r;
    // The third line has a port out of range and the fourth a protocol in capitals. Both are
    // refused as a whole, so two entries remain rather than four with gaps.
    r.read("remote a.example 1195 tcp-client\nremote b.example\nremote c.example 0\nremote d.example 1 TCP");
    ASSERT_NE(r.o.remote_list, nullptr);
    ASSERT_EQ(r.o.remote_list->len, 2);
    EXPECT_STREQ(r.o.remote_list->array[0]->remote, "a.example");
    EXPECT_EQ(r.o.remote_list->array[0]->remote_port, 1195);
    EXPECT_EQ(r.o.remote_list->array[0]->proto, 3);
    // Port and protocol are -1 when the line leaves them out.
    // ConnectionEntryLoadRemoteKeepsUnsetFields shows why this matters: unset fields do not
    // replace the values already in the connection entry.
    EXPECT_EQ(r.o.remote_list->array[1]->remote_port, -1);
    EXPECT_EQ(r.o.remote_list->array[1]->proto, -1);
    EXPECT_NE(log().find("remote: port number associated with host c.example is out of range"),
              std::string::npos);
    // Protocol names are matched with case, so 'TCP' is refused here just as it is for the proto
    // keyword in Boundaries.
    EXPECT_NE(log().find("remote: bad protocol associated with host d.example: 'TCP'"), std::string::npos);

    // 64 remotes fit, the 65th is refused.
    OptionsRecord many;
    std::string text;
    // Builds h0 to h64. The last one finds the list full and is reported, while the 64 before it
    // are kept.
    for (int i = 0; i < 65; ++i)
        text += "remote h" + std::to_string(i) + "\n";
    many.read(text);
    EXPECT_EQ(many.o.remote_list->len, 64);
    EXPECT_NE(log().find("Maximum number of 'remote' options (64) exceeded"), std::string::npos);

    // A connection block: its settings on top of the main entry.
    OptionsRecord c;
    // The second block sets a port but names no remote, so it is dropped with an error and the
    // list length below is 1. The first block is kept, as a bad block does not undo the good ones.
    c.read(
        "tun-mtu 1400\n<connection>\nremote vpn.example 443 tcp-client\nfragment 1300\n</connection>\n"
        "<connection>\nport 53\n</connection>\n");
    ASSERT_NE(c.o.connection_list, nullptr);
    ASSERT_EQ(c.o.connection_list->len, 1);
    const connection_entry* e = c.o.connection_list->array[0];
    EXPECT_STREQ(e->remote, "vpn.example");
    EXPECT_EQ(e->remote_port, 443);
    EXPECT_EQ(e->proto, 3);
    EXPECT_EQ(e->fragment, 1300);
    EXPECT_EQ(e->tun_mtu, 1400);  // from the main entry
    // The block wrote 1300 into its own entry. The main entry keeps 0, so settings flow from the
    // main entry into a block and not back.
    EXPECT_EQ(c.o.ce.fragment, 0);
    EXPECT_NE(log().find("Each 'connection' block must contain exactly one 'remote' directive"),
              std::string::npos);

    // The limit on blocks is separate from the one on remotes, though the number is the same. Each
    // block here has its one remote, so the count is the only reason to refuse the last.
    OptionsRecord blocks;
    std::string b;
    for (int i = 0; i < 65; ++i)
        b += "<connection>\nremote h" + std::to_string(i) + "\n</connection>\n";
    blocks.read(b);
    EXPECT_EQ(blocks.o.connection_list->len, 64);
    EXPECT_NE(log().find("Maximum number of 'connection' options (64) exceeded"), std::string::npos);
}

TEST_F(OptionTable, EachConnectionBlockOwnsItsHttpProxy) {
    // The main entry's proxy is the starting point of every block; a block's
    // own http-proxy lines change its copy only.
    OptionsRecord r;
    // Three blocks test three cases: the first replaces server and timeout, the second replaces
    // server and adds an agent, and the third has no proxy line and must end up with the main
    // settings.
    r.read(
        "http-proxy main.example 3128\n"
        "<connection>\nremote a.example\nhttp-proxy pa.example 8080\nhttp-proxy-timeout 9\n</connection>\n"
        "<connection>\nremote b.example\nhttp-proxy pb.example 8081\nhttp-proxy-option AGENT b\n"
        "</connection>\n"
        "<connection>\nremote c.example\n</connection>\n");
    ASSERT_NE(r.o.connection_list, nullptr);
    ASSERT_EQ(r.o.connection_list->len, 3);
    const http_proxy_options* a = r.o.connection_list->array[0]->http_proxy_options;
    const http_proxy_options* b = r.o.connection_list->array[1]->http_proxy_options;
    const http_proxy_options* c = r.o.connection_list->array[2]->http_proxy_options;
    const http_proxy_options* m = r.o.ce.http_proxy_options;
    // The pointers are checked first because the following lines read through all four.
    ASSERT_TRUE(a && b && c && m);
    // The six comparisons cover every pair of the four objects. If two entries shared one object,
    // a later block's http-proxy line would change the server of an earlier one, and "pa.example"
    // below would be lost.
    EXPECT_TRUE(a != b && b != c && a != c && a != m && b != m && c != m);
    EXPECT_STREQ(a->server, "pa.example");
    EXPECT_EQ(a->port, 8080);
    EXPECT_EQ(a->timeout, 9);
    EXPECT_EQ(a->user_agent, nullptr);
    EXPECT_STREQ(b->server, "pb.example");
    EXPECT_EQ(b->port, 8081);
    // Still the default of 5, not the 9 of the block before it: a block starts from the main entry
    // and not from its predecessor.
    EXPECT_EQ(b->timeout, 5);
    EXPECT_STREQ(b->user_agent, "b");
    // This block has no proxy line, yet its pointer differs from the main one, so what it holds is
    // a copy with equal contents.
    EXPECT_STREQ(c->server, "main.example");
    EXPECT_EQ(c->port, 3128);
    EXPECT_STREQ(m->server, "main.example");
    EXPECT_EQ(m->timeout, 5);
    EXPECT_EQ(m->user_agent, nullptr);

    // Without a main proxy, a block's proxy stays in that block.
    OptionsRecord n;
    // The first block creates proxy settings where the main entry has none. The second block must
    // then start from the main entry's null again.
    n.read("<connection>\nremote a\nhttp-proxy pa 1\n</connection>\n<connection>\nremote b\n</connection>\n");
    ASSERT_EQ(n.o.connection_list->len, 2);
    EXPECT_EQ(n.o.ce.http_proxy_options, nullptr);
    EXPECT_EQ(n.o.connection_list->array[1]->http_proxy_options, nullptr);
}

// The remote entry has only its host set. Loading it must replace the host and leave port 1194 and
// protocol 1 as they were, which is how a plain "remote h" line picks up the general settings.
TEST_F(OptionTable, ConnectionEntryLoadRemoteKeepsUnsetFields) {
    connection_entry ce;
    ce.remote_port = 1194;
    ce.proto = 1;
    remote_entry re;
    re.remote = "h";
    connection_entry_load_remote(&ce, &re);
    EXPECT_STREQ(ce.remote, "h");
    EXPECT_EQ(ce.remote_port, 1194);
    EXPECT_EQ(ce.proto, 1);
}

// An unknown option is always reported, but not always as an error. The blocks below go through
// what decides that: the ignore list, the forward-compatible switch and the "setenv opt" form.
TEST_F(OptionTable, UnknownOptionsIgnoreListAndForwardCompatible) {
    {
        OptionsRecord r;
        r.read("frobnicate 1");
        EXPECT_NE(log().find("Options error: Unrecognized option or missing parameter(s) in [TEST]:1: "
                             "frobnicate (2.3.14)"),
                  std::string::npos)
            << log();
    }
    {
        testing::LogDir local;
        OptionsRecord r;
        // The two ignore lines add to one list. "--bar" is stored without its dashes, so it
        // matches the later line "bar", and the list ends with a null at index 3.
        r.read("ignore-unknown-option foo --bar\nignore-unknown-option baz\nfoo 1\nbar\nbaz\nqux");
        const std::string text = local.read();
        ASSERT_NE(r.o.ignore_unknown_option, nullptr);
        EXPECT_STREQ(r.o.ignore_unknown_option[1], "bar");
        EXPECT_STREQ(r.o.ignore_unknown_option[2], "baz");
        EXPECT_EQ(r.o.ignore_unknown_option[3], nullptr);
        EXPECT_EQ(countOf(text, "Options error: Unrecognized"), 1) << text;  // only qux
        // foo, bar and baz are reported without the "Options error" prefix and qux with it. That
        // gives four reports in total, one of them an error, so ignored options still leave a
        // trace in the log.
        EXPECT_EQ(countOf(text, "Unrecognized option"), 4) << text;
    }
    {
        testing::LogDir local;
        OptionsRecord r;
        // The switch must come before the unknown option, as lines take effect in the order they
        // are read. This setenv line both sets the flag in the record and is exported to the
        // environment.
        r.read("setenv FORWARD_COMPATIBLE 1\nfuture-option x");
        EXPECT_TRUE(r.o.forward_compatible);
        const std::string text = local.read();
        EXPECT_NE(text.find("Unrecognized option or missing parameter(s) in [TEST]:2: future-option"),
                  std::string::npos);
        EXPECT_EQ(text.find("Options error"), std::string::npos) << text;
        bool exported = false;
        // Walks the whole list instead of looking at the first item, so the check does not depend
        // on where the variable was placed.
        for (env_item* e = r.es->list; e; e = e->next)
            exported |= !std::strcmp(e->string, "FORWARD_COMPATIBLE=1");
        EXPECT_TRUE(exported);
    }
    {
        // "dev" without its parameter on the command line.
        testing::LogDir local;
        OptionsRecord r;
        char name[] = "dev";
        // Entries after the name are null, which is how a missing parameter looks to option_add.
        // The name is a char array because the function takes non-const strings.
        char* p[17] = {name};
        option_add(&r.o, p, nullptr, 0, 0, LOG_OPTIONS_ERROR, OPTION_CLASS_ALL, r.es);
        EXPECT_NE(
            local.read().find("Unrecognized option or missing parameter(s) in [CMD-LINE]:1: dev (2.3.14)"),
            std::string::npos);
    }
    {
        // "setenv opt": the rest is the option; its warning level covers the
        // option's own errors, not the unknown-option report.
        testing::LogDir local;
        OptionsRecord r;
        // The first line sets dev as if written alone. The second is unknown and remains an error
        // in spite of the prefix. The third has no option after "opt", so "setenv opt" is itself
        // reported.
        r.read("setenv opt dev tun7\nsetenv opt future-thing 1\nsetenv opt");
        EXPECT_STREQ(r.o.dev, "tun7");
        const std::string text = local.read();
        EXPECT_NE(
            text.find("Options error: Unrecognized option or missing parameter(s) in [TEST]:2: future-thing"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("in [TEST]:3: setenv opt (2.3.14)"), std::string::npos) << text;
    }
}

// Reads several script lines into one record to show which are replaced, refused, rewritten or
// kept with a complaint.
TEST_F(OptionTable, ScriptsAndTheirChecks) {
    testing::LogDir local;
    OptionsRecord r;
    // The second up line replaces the first and logs a warning. "route-up a b" is refused for
    // having two parameters, while the quoted up command counts as one although it contains
    // spaces.
    r.read("up /bin/true\nup \"/bin/sh -c x\"\nroute-up a b\nipchange /bin/echo,arg\ndown /no/such/program");
    EXPECT_STREQ(r.o.up_script, "/bin/sh -c x");
    // A refused line leaves the field null and does not store its first word.
    EXPECT_EQ(r.o.route_script, nullptr);
    // The comma in "/bin/echo,arg" becomes a space, which lets a command with an argument be
    // written as one parameter.
    EXPECT_STREQ(r.o.ipchange, "/bin/echo arg");
    EXPECT_STREQ(r.o.down_script, "/no/such/program");  // kept though it fails the check
    EXPECT_TRUE(r.o.user_script_used);
    const std::string text = local.read();
    EXPECT_NE(text.find("Multiple --up scripts defined.  The previously configured script is overridden."),
              std::string::npos);
    EXPECT_NE(
        text.find("the --route-up directive should have at most 1 parameter.  To pass a list of arguments"),
        std::string::npos);
    EXPECT_NE(text.find("--down script fails with '/no/such/program': No such file or directory"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Please correct this error."), std::string::npos);
}

// A pushed list may carry only the pull classes; a connection block only
// connection-entry keywords. Everything that names files or commands or
// acts on the process is refused there with an error.
TEST_F(OptionTable, PermissionMaskEnforced) {
    // Several entries would be noticed at once if the mask were checked after the action: "help"
    // and "version" would end the test process and "cd /" would change its folder. Reaching the
    // next line is therefore part of the test.
    const char* refused[] = {"up /bin/true",
                             "down /bin/true",
                             "route-up /bin/true",
                             "ipchange /bin/true",
                             "route-pre-down /bin/true",
                             "config /etc/passwd",
                             "cd /",
                             "log /tmp/x",
                             "log-append /tmp/x",
                             "writepid /tmp/x",
                             "status /tmp/x",
                             "script-security 3",
                             "setenv A 1",
                             "setenv-safe A 1",
                             "win-sys /tmp",
                             "help",
                             "version",
                             "show-net",
                             "show-gateway",
                             "dhcp-internal 1",
                             "rdns-internal",
                             "allow-nonadmin",
                             "chroot /tmp",
                             "daemon",
                             "dev tun9",
                             "connection [[INLINE]] x"};
    for (const char* line : refused) {
        // The two masks are tried separately, since a keyword may be open to one and closed to the
        // other. "proto tcp-client", for instance, is refused from a peer further down but is a
        // connection-entry keyword.
        for (unsigned mask : {OPTION_PULL_MASK, OPTION_CLASS_CONNECTION}) {
            // With a shared log, the refusal of one line would satisfy the check for all that
            // follow.
            testing::LogDir local;
            debug_level_set(4);
            OptionsRecord r;
            r.read(line, mask);
            const std::string text = local.read();
            EXPECT_NE(text.find("cannot be used in this context ([TEST])"), std::string::npos) << line << "\n"
                                                                                               << text;
            // The message alone does not prove that nothing was stored. These checks look at the
            // record, the process-wide script level and the environment, which "up", "writepid",
            // "dev", "script-security" and "setenv" would have changed.
            EXPECT_EQ(r.o.up_script, nullptr) << line;
            EXPECT_EQ(r.o.writepid, nullptr) << line;
            EXPECT_EQ(r.o.dev, nullptr) << line;
            EXPECT_EQ(script_security_get(), SSEC_BUILT_IN) << line;
            EXPECT_EQ(r.es->list, nullptr) << line;
        }
    }
    // Allowed from a peer: routes (validated), addresses, timers.
    {
        testing::LogDir local;
        OptionsRecord r;
        // Of three routes one is stored: the second has a name where an address is required, and
        // the third has a netmask that is not an address. The refusals do not stop the reading, as
        // the ping and verb lines after them still take effect.
        r.read(
            "route 10.1.0.0 255.255.0.0\nroute host.example\nroute 10.2.0.0 255.255.0.x\nifconfig 10.8.0.2 "
            "10.8.0.1\nping 10\nverb 3\nproto tcp-client",
            OPTION_PULL_MASK);
        ASSERT_NE(r.o.routes, nullptr);
        EXPECT_EQ(r.o.routes->n, 1);
        EXPECT_STREQ(r.o.ifconfig_local, "10.8.0.2");
        EXPECT_EQ(r.o.ping_send_timeout, 10);
        EXPECT_EQ(r.o.verbosity, 3);
        EXPECT_EQ(r.o.ce.proto, 1);  // connection-entry keyword: not from a peer
        const std::string text = local.read();
        EXPECT_NE(text.find("route parameter network/IP 'host.example' must be a valid address"),
                  std::string::npos);
        EXPECT_NE(text.find("route parameter netmask '255.255.0.x' must be an IP address"),
                  std::string::npos);
    }
    // Without the pull class routes are not validated.
    {
        OptionsRecord r;
        // The same line that was refused from a peer above is stored here, because a local
        // configuration may name a host in a route.
        r.read("route host.example");
        EXPECT_EQ(r.o.routes->n, 1);
    }
}

TEST_F(OptionTable, EnvironmentAndMiscKeywords) {
    testing::LogDir local;
    OptionsRecord r;
    // The first two setenv names are handled specially: one sets a socket flag and the other logs
    // that the configuration is generic. Neither reaches the environment, and the lines after them
    // are still processed.
    r.read(
        "setenv REMOTE_RANDOM_HOSTNAME\nsetenv GENERIC_CONFIG 1\nsetenv NAME value\nsetenv-safe MYVAR a\n"
        "socket-flags TCP_NODELAY BOGUS\ninetd wait nowait\nwin-sys env\nservice ev 1\nuser nobody\n"
        "client-nat snat 10.0.0.0 255.0.0.0 1.0.0.0");
    // The two bits come from different lines, "setenv REMOTE_RANDOM_HOSTNAME" and "socket-flags".
    // BOGUS is reported without discarding the valid flag before it.
    EXPECT_EQ(r.o.sockflags, SOCKET_FLAG_RANDOM_HOSTNAME | SOCKET_FLAG_TCP_NODELAY);
    std::vector<std::string> env;
    for (env_item* e = r.es->list; e; e = e->next)
        env.emplace_back(e->string);
    // The order shows that a new item goes to the front of the list: MYVAR was set after NAME.
    // Variables from setenv-safe get the TUNNEL_ prefix, which keeps them apart from names set by
    // plain setenv.
    EXPECT_EQ(env, (std::vector<std::string>{"TUNNEL_MYVAR=a", "NAME=value"}));
    // Two mode words in one line contradict each other, so an error is logged and the field ends
    // at -1. "inetd nowait mydaemon" further down has one mode and one name and gives 2.
    EXPECT_EQ(r.o.inetd, -1);
    EXPECT_STREQ(r.o.exit_event_name, "ev");
    EXPECT_TRUE(r.o.exit_event_initial_state);
    ASSERT_NE(r.o.client_nat, nullptr);
    EXPECT_EQ(r.o.client_nat->n, 1);
    const std::string text = local.read();
    EXPECT_NE(text.find("this is a generic configuration and cannot directly be used"), std::string::npos);
    EXPECT_NE(text.find("unknown socket flag: BOGUS"), std::string::npos);
    EXPECT_NE(text.find("when --inetd is used with two parameters"), std::string::npos);
    EXPECT_NE(text.find("NOTE: --win-sys env is default from Tunnel v1.0.\t This entry will now be ignored."),
              std::string::npos);
    EXPECT_NE(text.find("NOTE: --user option is not implemented on Windows"), std::string::npos);
    // Parameters joined beyond 255 characters (only the command line can
    // carry that much) overflow the echo text.
    std::string a(200, 'e'), b(100, 'f');
    char name[] = "echo";
    char* p[17] = {name, a.data(), b.data()};
    option_add(&r.o, p, nullptr, 0, 0, LOG_OPTIONS_ERROR, OPTION_CLASS_ALL, r.es);
    EXPECT_NE(local.read().find("echo/parameter option overflow"), std::string::npos);
    // The "win-sys env" line only logs a note, so the path is still the one from SetUp.
    EXPECT_STREQ(win_sys_path_get(), "C:\\Windows");

    // Uses a second record because the first already has its inetd field set by the refused line.
    OptionsRecord d;
    d.read("inetd nowait mydaemon\ndaemon\ndaemon again");
    EXPECT_EQ(d.o.inetd, 2);
    // The getter takes no record, so this is process-wide state that outlives d.
    EXPECT_EQ(inetd_descriptor_get(), 0);
    EXPECT_TRUE(d.o.daemon);
    // The word "again" in the message is the parameter of the ignored line, not part of the fixed
    // text.
    EXPECT_NE(local.read().find("WARNING: Multiple --daemon directives specified, ignoring --daemon again."),
              std::string::npos);
}

TEST_F(OptionTable, CdAndMtuDiscEndTheProcess) {
    OptionsRecord r;
    // EXPECT_EXIT runs the line in a child process, so r is unchanged here and can be used again.
    // The child's messages can still be checked, as they go to the log folder that log() reads.
    EXPECT_EXIT(r.read("cd /no/such/folder/at/all"), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log().find("cd to '/no/such/folder/at/all' failed"), std::string::npos);
    EXPECT_EXIT(r.read("mtu-disc yes"), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log().find("--mtu-disc is not supported on this OS"), std::string::npos);
    // A fatal caller's level ends at the first error.
    EXPECT_EXIT(r.read("port 0", OPTION_CLASS_ALL, LOG_OPTIONS_ERROR | LOG_FATAL),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(OptionTable, StandaloneKeywordsEndTheProcess) {
    // Must list the same keywords as kStandalone. Those are skipped in the test of every keyword,
    // so this is where their action is run. "dhcp-internal" is the one that needs a parameter.
    const char* lines[] = {"help",
                           "version",
                           "show-gateway",
                           "show-adapters",
                           "show-net",
                           "show-valid-subnets",
                           "dhcp-internal 7",
                           "rdns-internal",
                           "allow-nonadmin"};
    // Outside a namespace of its own no adapter may be granted: with none in
    // the inventory the grant ends at its first check.
    qor::platform::adapters::setList({});
    for (const char* line : lines) {
        OptionsRecord r;
        // The exit code is 1 even where the keyword did its work, as for "help". The 42 makes a
        // keyword that simply returns fail the test instead of passing unnoticed.
        EXPECT_EXIT(
            {
                r.read(line);
                std::exit(42);  // reached only when the keyword did not end the process
            },
            ::testing::ExitedWithCode(1), "")
            << line;
    }
    // Undoes the empty inventory, which is process-wide and which TearDown does not touch. It
    // comes after the loop because each child process needs to see the empty list.
    qor::platform::adapters::resetList();
    EXPECT_NE(log().find("There are no TAP-Windows adapters on this system."), std::string::npos);
}

TEST_F(OptionTable, UsageAndVersion) {
    OptionsRecord r;
    // The usage text goes to the log rather than to the terminal, so it can be examined after the
    // child process has ended.
    EXPECT_EXIT(r.read("help"), ::testing::ExitedWithCode(1), "");
    const std::string text = log();
    ASSERT_EQ(
        text.find("Tunnel 1.0.0 Linux [IPv6]\n\nGeneral Options:\n--config file   : Read configuration"), 0u)
        << text.substr(0, 200);
    // The seven filled values.
    EXPECT_NE(text.find("connection retries (default=5)."), std::string::npos);
    // Together with the lines around it this covers all seven numbers, the tunnel type line
    // holding two of them. 5, 1194, 1500 and 1 match the defaults of a fresh record, so a changed
    // default has to be changed here as well.
    EXPECT_NE(text.find("--lport port    : TCP/UDP port # for local (default=1194)."), std::string::npos);
    EXPECT_NE(text.find("--rport port    : TCP/UDP port # for remote (default=1194)."), std::string::npos);
    EXPECT_NE(text.find("TCP/UDP MTU from it (default=1500)."), std::string::npos);
    EXPECT_NE(text.find("(default TUN=0 TAP=32)."), std::string::npos);
    EXPECT_NE(text.find("--verb n        : Set output verbosity to n (default=1):"), std::string::npos);
    // A leftover placeholder would mean that the text was logged without its values being filled
    // in.
    EXPECT_EQ(text.find("%d"), std::string::npos);
    // Entries in order: section headings and a sample of synopses.
    const char* order[] = {"General Options:",
                           "--config file",
                           "--help",
                           "--version",
                           "Tunnel Options:",
                           "--local host",
                           "--remote host [port]",
                           "--http-proxy s p [up] [auth]",
                           "--ignore-unkown-option opt1 opt2 ...",
                           "--mtu-disc type",
                           "--verb n",
                           "--gremlin mask",
                           "General Standalone Options:",
                           "--show-gateway  : Show info about default gateway."};
    // Each search starts at the position of the previous match. An entry that is present but too
    // early in the text is therefore not found, and the assertion names it.
    size_t at = 0;
    for (const char* o : order) {
        const size_t next = text.find(o, at);
        ASSERT_NE(next, std::string::npos) << o;
        at = next;
    }
    // Measures each line from its start to the newline, which is not counted. The limit of 80 thus
    // applies to the visible characters.
    size_t longest = 0, start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
        longest = std::max(longest, nl - start);
    EXPECT_LE(longest, 80u);

    // The usage text in the fixture's log already contains the same "Tunnel 1.0.0" banner. Without
    // a new folder the checks on the version output would pass on that old text.
    testing::LogDir v;
    debug_level_set(1);
    EXPECT_EXIT(r.read("version"), ::testing::ExitedWithCode(1), "");
    const std::string vt = v.read();
    EXPECT_NE(vt.find("Tunnel 1.0.0 Linux [IPv6]"), std::string::npos) << vt;
    EXPECT_NE(vt.find("library versions: "), std::string::npos);
    EXPECT_NE(vt.find("Compile time defines: N/A"), std::string::npos);

    testing::LogDir quiet;
    // At level 0 the version text is not logged, but the exit code is still 1, so the keyword ends
    // the process whether or not its output is shown.
    debug_level_set(0);
    EXPECT_EXIT(r.read("version"), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(quiet.read().find("Tunnel 1.0.0"), std::string::npos);
}

}  // namespace
}  // namespace tunproxy
