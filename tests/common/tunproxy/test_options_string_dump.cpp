// Options compatibility strings and the settings dump / environment export.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/options/options_string.h"
#include "common/tunproxy/options/settings_dump.h"
#include "common/tunproxy/base/socket_addr.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "tests/common/tunproxy/support_options.h"

namespace tunproxy {
namespace {

using testing::numericLookup;

using testing::countOf;
using testing::OptionsRecord;

// Collects the text of every message (no time, no thread mark).
std::vector<std::string> g_lines;
// Receives each log message as a callback. The text is copied into a std::string, so the pointer
// has to be valid only during the call. The context argument is ignored, which is why the lines go
// to a global.
void collect(void*, unsigned, const char* text) {
    g_lines.emplace_back(text);
}

// The fixture routes log messages into g_lines, so that the tests can compare whole message lists.
// Only a pointer to cb_ is registered, so it has to be withdrawn before the fixture is destroyed;
// TearDown, which GoogleTest runs before the destructor, does this first. The resolver hooks are
// set and cleared around each test as well.
class OptionsViews : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings dump depends on this level: it prints at 4 and stays silent at 3, as the
        // end of the golden test shows.
        debug_level_set(4);
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = numericLookup;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        // g_lines is global and outlives a test, so lines left by the previous one are removed
        // before the callback starts to add new ones.
        g_lines.clear();
        cb_.func = collect;
        // func has to be filled in before this call, since messages may arrive from here on.
        log_output_callback_set(&cb_);
    }
    void TearDown() override {
        log_output_callback_set(nullptr);
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
    }
    testing::LogDir dir_;
    // Has to be a member and not a local of SetUp, because the logger is given its address and the
    // test body runs after SetUp has returned.
    log_output_callback cb_;
};

TEST_F(OptionsViews, CompatibilityStringItems) {
    OptionsRecord r;
    r.read("dev tun\nproto udp");
    frame f;
    // The tun-mtu item is worked out from these two fields as link_mtu minus extra_frame. Here
    // 1500 - 0 gives 1500; with the 4 set further down, 1500 - 4 gives 1496, while the link-mtu
    // item stays 1500.
    f.link_mtu = 1500;
    f.extra_frame = 0;
    gc_scope gc;
    EXPECT_STREQ(options_string(&r.o, &f, nullptr, false, gc.get()),
                 "V4,dev-type tun,link-mtu 1500,tun-mtu 1500,proto UDPv4");
    // Reads into the same record, so dev tun remains from the first call while proto is replaced.
    // tcp6-server is written as TCPv4_SERVER: the string does not tell the two address families
    // apart. fragment adds only the bare mtu-dynamic item, without the 1300.
    r.read("ifconfig 10.8.0.1 10.8.0.2\ntun-ipv6\nfragment 1300\nproto tcp6-server");
    f.extra_frame = 4;
    EXPECT_STREQ(options_string(&r.o, &f, nullptr, false, gc.get()),
                 "V4,dev-type tun,link-mtu 1500,tun-mtu 1496,proto TCPv4_SERVER,tun-ipv6,ifconfig 10.8.0.1 "
                 "10.8.0.2,mtu-dynamic");
    // As the peer should see it: the roles and the ifconfig pair turn round.
    EXPECT_STREQ(options_string(&r.o, &f, nullptr, true, gc.get()),
                 "V4,dev-type tun,link-mtu 1500,tun-mtu 1496,proto TCPv4_CLIENT,tun-ipv6,ifconfig 10.8.0.2 "
                 "10.8.0.1,mtu-dynamic");
    // A record with no options read at all: the missing device appears as a placeholder instead of
    // being left out, and the protocol falls back to UDPv4. The frame is still the one with
    // extra_frame 4, hence 1496.
    OptionsRecord nodev;
    EXPECT_STREQ(options_string(&nodev.o, &f, nullptr, false, gc.get()),
                 "V4,dev-type [unknown-dev-type],link-mtu 1500,tun-mtu 1496,proto UDPv4");
    // The version is the part of the string before the first comma.
    EXPECT_STREQ(options_string_version("V4,dev-type tun", gc.get()), "V4");
}

// Covers two functions that apply different standards: options_cmp_equal judges the complete
// strings, while options_warning reports item by item and passes over some differences. The remote
// strings are char arrays and not literals because both functions take them as writable buffers.
TEST_F(OptionsViews, CompareAndDifferenceReport) {
    const char* local = "V4,dev-type tun,link-mtu 1500,tun-mtu 1500,proto UDPv4";
    {
        char remote[] = "V4,dev-type tun,link-mtu 1500,tun-mtu 1500,proto TCPv4_CLIENT";
        // sizeof on the array counts the closing null byte as well, so the length handed over
        // covers the whole buffer.
        EXPECT_FALSE(options_cmp_equal(remote, local, sizeof remote));
        g_lines.clear();
        options_warning(remote, local);
        EXPECT_TRUE(g_lines.empty());  // only the proto item differs: no report
    }
    {
        // Two kinds of difference in one string: tun-mtu exists on both sides with other values,
        // and mtu-dynamic exists on the remote side only. Each has its own wording. The whole list
        // is compared, so an extra line for one of the matching items would fail the test.
        char remote[] = "V4,dev-type tun,link-mtu 1500,tun-mtu 1400,proto UDPv4,mtu-dynamic";
        g_lines.clear();
        options_warning(remote, local);
        EXPECT_EQ(
            g_lines,
            (std::vector<std::string>{
                "WARNING: 'tun-mtu' is used inconsistently, local='tun-mtu 1500', remote='tun-mtu 1400'",
                "WARNING: 'mtu-dynamic' is present in remote config but missing in local config, "
                "remote='mtu-dynamic'"}));
    }
    {
        char remote[] = "V5,dev-type tap";
        g_lines.clear();
        // When the versions differ, the comparison is not counted as a failure: the result is true
        // although dev-type differs too and other items are absent. The differences are only
        // logged, after a note that the check may be skewed.
        EXPECT_TRUE(options_cmp_equal(remote, local, sizeof remote));
        ASSERT_FALSE(g_lines.empty());
        EXPECT_EQ(g_lines[0], "NOTE: Options consistency check may be skewed by version differences");
        // The bare version item has no name of its own and is reported under the name 'version'.
        // It is searched for anywhere in the list because the other differing items add lines that
        // this test does not pin down.
        EXPECT_NE(
            std::find(g_lines.begin(), g_lines.end(),
                      "WARNING: 'version' is used inconsistently, local='version V4', remote='version V5'"),
            g_lines.end());
    }
    {
        char same[] = "V4,dev-type tun,link-mtu 1500,tun-mtu 1500,proto UDPv4";
        EXPECT_TRUE(options_cmp_equal(same, local, sizeof same));
        char empty[] = "x";
        // With length 0 there is nothing to compare, and the result is true even though "x" does
        // not match the local string.
        EXPECT_TRUE(options_cmp_equal(empty, local, 0));
        // The hex escape ends before the n, which is not a hex digit, so the item is t, a control
        // byte, n. The report must not pass that byte on to the log; it shows a dot in its place,
        // as in t.n.
        char ctl[] = "V4,dev-type t\x01n";
        g_lines.clear();
        options_warning(ctl, "V4,dev-type tun");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0],
                  "WARNING: 'dev-type' is used inconsistently, local='dev-type tun', remote='dev-type t.n'");
    }
}

// Compares the complete dump line by line. A new, moved or renamed setting therefore has to be
// entered here at the same position.
TEST_F(OptionsViews, GoldenSettingsDump) {
    OptionsRecord r;
    // The record is only read, not post-processed, so the dump shows raw values. The keepalive
    // pair appears as 10 and 60 while the ping timers are still 0, and route_delay is 0. The
    // top-level remote is not yet in the main entry either, whose remote is expected as [UNDEF]
    // with port 1194, not 443.
    r.read(
        "dev tun\nproto tcp-client\nremote vpn.example 443\nhttp-proxy proxy.example 8080 auto\n"
        "ifconfig 10.8.0.1 10.8.0.2\nroute 10.1.0.0 255.255.0.0\ndhcp-option DNS 10.8.0.53\nkeepalive 10 60\n"
        "verb 4\nmute 20\n<connection>\nremote backup.example 1194 udp\n</connection>\n");
    g_lines.clear();
    settings_dump(&r.o);
    // Written from the field order and line forms of the dump; the values are
    // those of the sample above over the defaults.
    const std::vector<std::string> entry_default = {"  proto = tcp-client",
                                                    "  local = [UNDEF]",
                                                    "  local_port = 1194",
                                                    "  remote = [UNDEF]",
                                                    "  remote_port = 1194",
                                                    "  remote_float = DISABLED",
                                                    "  bind_defined = DISABLED",
                                                    "  bind_local = ENABLED",
                                                    "  connect_retry_seconds = 5",
                                                    "  connect_timeout = 10",
                                                    "  connect_retry_max = 0",
                                                    "BEGIN http_proxy",
                                                    "  server = 'proxy.example'",
                                                    "  port = 8080",
                                                    "  auth_method_string = [UNDEF]",
                                                    "  auth_file = [UNDEF]",
                                                    "  retry = DISABLED",
                                                    "  timeout = 5",
                                                    "  http_version = '1.0'",
                                                    "  user_agent = [UNDEF]",
                                                    "END http_proxy",
                                                    "  socks_proxy_server = [UNDEF]",
                                                    "  socks_proxy_port = 0",
                                                    "  socks_proxy_retry = DISABLED",
                                                    "  tun_mtu = 1500",
                                                    "  tun_mtu_defined = DISABLED",
                                                    "  link_mtu = 1500",
                                                    "  link_mtu_defined = DISABLED",
                                                    "  tun_mtu_extra = 0",
                                                    "  tun_mtu_extra_defined = DISABLED",
                                                    "  mtu_discover_type = -1",
                                                    "  fragment = 0",
                                                    "  mssfix = 1450",
                                                    "  explicit_exit_notification = 0"};
    // The expected list is put together in dump order: header, default profile, the numbered
    // profile, then the global settings.
    std::vector<std::string> want = {"Current Parameter Settings:", "  config = [UNDEF]", "  mode = 0",
                                     "Connection profiles [default]:"};
    want.insert(want.end(), entry_default.begin(), entry_default.end());
    want.push_back("Connection profiles [0]:");
    // The connection block starts as a copy of the main entry, so its expected lines are a copy
    // too, with only the differences replaced. The indexes are positions in entry_default: 0 is
    // the proto line and 3 the remote line. A line inserted before them would shift both.
    std::vector<std::string> entry0 = entry_default;
    entry0[0] = "  proto = udp";
    entry0[3] = "  remote = 'backup.example'";
    want.insert(want.end(), entry0.begin(), entry0.end());
    // Everything that belongs to the record as a whole and not to one connection. Most lines show
    // defaults; those set by the sample include dev, the ifconfig pair, keepalive, verbosity,
    // mute, the route and the DNS address. The route leaves out its gateway and metric, which
    // gives "default (not set)" twice.
    const std::vector<std::string> rest = {"Connection profiles END",
                                           "  remote_random = DISABLED",
                                           "  ipchange = [UNDEF]",
                                           "  dev = 'tun'",
                                           "  dev_type = [UNDEF]",
                                           "  dev_node = [UNDEF]",
                                           "  lladdr = [UNDEF]",
                                           "  topology = 1",
                                           "  tun_ipv6 = DISABLED",
                                           "  ifconfig_local = '10.8.0.1'",
                                           "  ifconfig_remote_netmask = '10.8.0.2'",
                                           "  ifconfig_noexec = DISABLED",
                                           "  ifconfig_nowarn = DISABLED",
                                           "  ifconfig_ipv6_local = [UNDEF]",
                                           "  ifconfig_ipv6_netbits = 0",
                                           "  ifconfig_ipv6_remote = [UNDEF]",
                                           "  shaper = 0",
                                           "  mtu_test = 0",
                                           "  mlock = DISABLED",
                                           "  keepalive_ping = 10",
                                           "  keepalive_timeout = 60",
                                           "  inactivity_timeout = 0",
                                           "  ping_send_timeout = 0",
                                           "  ping_rec_timeout = 0",
                                           "  ping_rec_timeout_action = 0",
                                           "  ping_timer_remote = DISABLED",
                                           "  remap_sigusr1 = 0",
                                           "  persist_tun = DISABLED",
                                           "  persist_local_ip = DISABLED",
                                           "  persist_remote_ip = DISABLED",
                                           "  persist_key = DISABLED",
                                           "  passtos = DISABLED",
                                           "  resolve_retry_seconds = 1000000000",
                                           "  username = [UNDEF]",
                                           "  groupname = [UNDEF]",
                                           "  chroot_dir = [UNDEF]",
                                           "  cd_dir = [UNDEF]",
                                           "  writepid = [UNDEF]",
                                           "  up_script = [UNDEF]",
                                           "  down_script = [UNDEF]",
                                           "  down_pre = DISABLED",
                                           "  up_restart = DISABLED",
                                           "  up_delay = DISABLED",
                                           "  daemon = DISABLED",
                                           "  inetd = 0",
                                           "  log = DISABLED",
                                           "  suppress_timestamps = DISABLED",
                                           "  nice = 0",
                                           "  verbosity = 4",
                                           "  mute = 20",
                                           "  gremlin = 0",
                                           "  status_file = [UNDEF]",
                                           "  status_file_version = 1",
                                           "  status_file_update_freq = 60",
                                           "  occ = ENABLED",
                                           "  rcvbuf = 0",
                                           "  sndbuf = 0",
                                           "  sockflags = 0",
                                           "  fast_io = DISABLED",
                                           "  route_script = [UNDEF]",
                                           "  route_default_gateway = [UNDEF]",
                                           "  route_default_metric = 0",
                                           "  route_noexec = DISABLED",
                                           "  route_delay = 0",
                                           "  route_delay_window = 30",
                                           "  route_delay_defined = DISABLED",
                                           "  route_nopull = DISABLED",
                                           "  route_gateway_via_dhcp = DISABLED",
                                           "  max_routes = 100",
                                           "  allow_pull_fqdn = DISABLED",
                                           "  route 10.1.0.0/255.255.0.0/default (not set)/default (not set)",
                                           "  show_net_up = DISABLED",
                                           "  route_method = 0",
                                           "  block_outside_dns = DISABLED",
                                           "  ip_win32_defined = DISABLED",
                                           "  ip_win32_type = 3",
                                           "  dhcp_masq_offset = 0",
                                           "  dhcp_lease_time = 31536000",
                                           "  tap_sleep = 0",
                                           "  dhcp_options = ENABLED",
                                           "  dhcp_renew = DISABLED",
                                           "  dhcp_pre_release = DISABLED",
                                           "  dhcp_release = DISABLED",
                                           "  domain = [UNDEF]",
                                           "  netbios_scope = [UNDEF]",
                                           "  netbios_node_type = 0",
                                           "  disable_nbt = DISABLED",
                                           "  DNS[0] = 10.8.0.53"};
    want.insert(want.end(), rest.begin(), rest.end());
    // The block copied the main entry, HTTP proxy record included.
    EXPECT_EQ(g_lines, want);

    g_lines.clear();
    // The record still holds verb 4, yet nothing is printed: what counts is the level set in the
    // logger, not the one stored in the options being dumped.
    debug_level_set(3);
    settings_dump(&r.o);
    EXPECT_TRUE(g_lines.empty());
}

// Exports a record that has been read but not post-processed. The names carry the suffix _1
// because the connection data is numbered from 1, even when there is just the main entry.
TEST_F(OptionsViews, EnvironmentExport) {
    OptionsRecord r;
    r.read("remote vpn.example 443\nverb 3\nsocks-proxy s 1081");
    // Filled in by hand because post-processing, which would load the single remote into the main
    // entry, is not run here. Only the name is set; the port stays at its default, so
    // remote_port_1 is expected to be 1194 although the remote line says 443.
    r.o.ce.remote = "vpn.example";
    // Planted so that the test can tell removal from mere omission: an export that just skipped
    // the missing local address would leave this old value behind.
    env_set_add(r.es, "local_1", "stale");
    settings_export(r.es, &r.o);
    std::vector<std::string> env;
    // Copies the linked list into a vector so that the checks below do not depend on the order in
    // which the variables are stored.
    for (env_item* e = r.es->list; e; e = e->next)
        env.emplace_back(e->string);
    // Compares the whole "name=value" text, so a variable with the right name and another value
    // does not count as found.
    auto has = [&](const std::string& s) { return std::find(env.begin(), env.end(), s) != env.end(); };
    EXPECT_TRUE(has("verb=3"));
    EXPECT_TRUE(has("daemon=0"));
    EXPECT_TRUE(has("daemon_log_redirect=0"));
    // The expected value is the id of the process running the test, since no daemon has been
    // started.
    EXPECT_TRUE(has("daemon_pid=" + std::to_string(::getpid())));
    EXPECT_TRUE(has("proto_1=udp"));
    EXPECT_TRUE(has("local_port_1=1194"));
    EXPECT_TRUE(has("remote_1=vpn.example"));
    EXPECT_TRUE(has("remote_port_1=1194"));
    EXPECT_TRUE(has("socks_proxy_server_1=s"));
    EXPECT_TRUE(has("socks_proxy_port_1=1081"));
    for (const std::string& e : env) {
        // rfind with start position 0 can match only at the very beginning, which makes it a
        // prefix test; a result other than 0 means that the entry has another name. The equals
        // sign is part of the prefix, so the test is for the exact name.
        EXPECT_NE(e.rfind("local_1=", 0), 0u) << e;  // no local address: removed
        EXPECT_NE(e.rfind("config=", 0), 0u) << e;   // no config file: not exported
    }
}

}  // namespace
}  // namespace tunproxy
