// Route options and route lists: entries from options, list expansion,
// the redirection and its undo as route.exe command lines on the recording
// command runner, environment export and the netmask helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/base/win32.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/process/process.h"
#include "support_logdir.h"
#include "testing/platformfakes/runner.h"

namespace tunproxy {
namespace {

namespace proc = qor::platform::process;
namespace netcmdlock = qor::platform::netcmdlock;

// Numeric texts only; "three.example" stands for a name with three addresses.
int fakeLookup(const char* host, const addrinfo* hints, addrinfo** res) {
    // The hints are const, so a copy takes the extra flag. AI_NUMERICHOST makes getaddrinfo parse
    // the text without asking a name server, so a name such as "gw.invalid" fails at once, with or
    // without a network.
    addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    if (!std::strcmp(host, "three.example")) {
        addrinfo *a = nullptr, *b = nullptr, *c = nullptr;
        if (getaddrinfo("10.3.0.1", nullptr, &h, &a) || getaddrinfo("10.3.0.2", nullptr, &h, &b) ||
            getaddrinfo("10.3.0.3", nullptr, &h, &c))
            return EAI_FAIL;
        a->ai_next = b;
        b->ai_next = c;
        *res = a;
        return 0;
    }
    return getaddrinfo(host, nullptr, &h, res) == 0 ? 0 : EAI_NONAME;
}

uint32_t ip(const char* t) {
    in_addr a{};
    inet_pton(AF_INET, t, &a);
    return ntohl(a.s_addr);
}

std::string joined(const proc::RunRequest& r) {
    std::string s;
    for (size_t i = 1; i < r.argv.size(); ++i)
        s += (i > 1 ? " " : "") + r.argv[i];
    return s;
}

// Runs each test against process-wide state that SetUp replaces and TearDown puts back: the
// resolver hooks, the lock directory and the command runner. The runner records the commands, and
// the tests compare them with expected texts. Lists made with gc_ belong to it and are not freed
// by hand.
class RouteOptions : public ::testing::Test {
protected:
    void SetUp() override {
        debug_level_set(4);
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = fakeLookup;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        oldLockDir_ = netcmdlock::lockDirectory();
        netcmdlock::setLockDirectory(log_.dir() + "/locks");
        runner_ = std::make_shared<qor::testing::RecordingRunner>();
        proc::setCommandRunner(runner_);
        set_system_dir("C:\\Windows", nullptr);
        rl_ = route_list_new(8, gc_.get());
    }
    void TearDown() override {
        proc::setCommandRunner(nullptr);
        net_command_semaphore_close();
        netcmdlock::setLockDirectory(oldLockDir_);
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
    }
    // A list as route_list_init leaves it on a LAN 192.168.0.0/24.
    void physical(route_list* rl) {
        // Both flag words are assigned, not extended, so bits from an earlier step, such as
        // RTSA_DEFAULT_METRIC or RGI_ON_LINK, are gone after this call. Tests that need another
        // state must change it after calling physical.
        rl->rgi.flags = RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED;
        rl->rgi.gateway_addr = ip("192.168.0.1");
        rl->rgi.gateway_netmask = ip("255.255.255.0");
        rl->rgi.adapter_index = 2;
        rl->spec.flags = RTSA_REMOTE_ENDPOINT | RTSA_REMOTE_HOST;
        rl->spec.remote_endpoint = ip("10.8.0.1");
        rl->spec.remote_host = ip("203.0.113.5");
    }
    // Drains the runner: each call returns what was run since the record was last cleared and then
    // clears it. Tests rely on this to compare one step at a time, and sometimes call it just to
    // discard commands.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& r : runner_->requests())
            out.push_back(joined(r));
        runner_->clear();
        return out;
    }
    testing::LogDir log_;
    std::string oldLockDir_;
    std::shared_ptr<qor::testing::RecordingRunner> runner_;
    gc_scope gc_;
    route_list* rl_ = nullptr;
};

TEST_F(RouteOptions, EntryFromOptionTable) {
    physical(rl_);
    struct Row {
        const char* name;
        route_option ro;
        bool default_metric;
        bool ok;
        const char* network;
        const char* netmask;
        const char* gateway;
        int metric;  // -1: not defined
        const char* message;
    } rows[] = {
        {"vpn gateway by default",
         {"10.1.0.0", "255.255.0.0", nullptr, nullptr},
         false,
         true,
         "10.1.0.0",
         "255.255.0.0",
         "10.8.0.1",
         -1,
         nullptr},
        {"host netmask by default",
         {"10.1.2.3", "default", nullptr, nullptr},
         false,
         true,
         "10.1.2.3",
         "255.255.255.255",
         "10.8.0.1",
         -1,
         nullptr},
        {"keywords",
         {"remote_host", nullptr, "net_gateway", nullptr},
         false,
         true,
         "203.0.113.5",
         "255.255.255.255",
         "192.168.0.1",
         -1,
         nullptr},
        {"net_gateway network",
         {"net_gateway", nullptr, "vpn_gateway", "3"},
         false,
         true,
         "192.168.0.1",
         "255.255.255.255",
         "10.8.0.1",
         3,
         nullptr},
        {"list's default metric",
         {"10.2.0.0", "255.255.0.0", "10.8.0.9", nullptr},
         true,
         true,
         "10.2.0.0",
         "255.255.0.0",
         "10.8.0.9",
         9,
         nullptr},
        {"network default",
         {"default", nullptr, nullptr, nullptr},
         false,
         false,
         nullptr,
         nullptr,
         nullptr,
         0,
         "Tunnel ROUTE: failed to parse/resolve route for host/network: default"},
        {"negative metric",
         {"10.4.0.0", "255.255.0.0", nullptr, "-5"},
         false,
         false,
         nullptr,
         nullptr,
         nullptr,
         0,
         "Tunnel ROUTE: route metric for network 10.4.0.0 (-5) must be >= 0"},
        {"bad netmask",
         {"10.5.0.0", "255.255.0.x", nullptr, nullptr},
         false,
         false,
         nullptr,
         nullptr,
         nullptr,
         0,
         "Tunnel ROUTE: failed to parse/resolve route for host/network: 10.5.0.0"},
        {"bad gateway",
         {"10.6.0.0", nullptr, "gw.invalid", nullptr},
         false,
         false,
         nullptr,
         nullptr,
         nullptr,
         0,
         "Tunnel ROUTE: failed to parse/resolve route for host/network: 10.6.0.0"},
    };
    for (const Row& r : rows) {
        // The flags are rebuilt for each row, so only the row that asks for the default metric has
        // it switched on. The value 9 is stored in all rows, and the others must ignore it because
        // the bit is missing.
        rl_->spec.flags =
            RTSA_REMOTE_ENDPOINT | RTSA_REMOTE_HOST | (r.default_metric ? RTSA_DEFAULT_METRIC : 0);
        rl_->spec.default_metric = 9;
        route_entry e;
        EXPECT_EQ(route_entry_from_option(&e, &r.ro, rl_), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(e.flags & ROUTE_DEFINED, ROUTE_DEFINED) << r.name;
            EXPECT_EQ(e.network, ip(r.network)) << r.name;
            EXPECT_EQ(e.netmask, ip(r.netmask)) << r.name;
            EXPECT_EQ(e.gateway, ip(r.gateway)) << r.name;
            // The metric has a meaning only with its flag set. Mapping an unset flag to -1 lets
            // one comparison check both the flag and the value.
            EXPECT_EQ((e.flags & ROUTE_METRIC_DEFINED) ? e.metric : -1, r.metric) << r.name;
        } else {
            EXPECT_EQ(e.flags, 0u) << r.name;
            EXPECT_NE(log_.read().find(r.message), std::string::npos) << r.name << "\n" << log_.read();
        }
    }
    // Negative metric: both texts; no gateway anywhere: its own text too.
    rl_->spec.flags = 0;
    route_entry e;
    route_option none{"10.7.0.0", nullptr, nullptr, nullptr};
    EXPECT_FALSE(route_entry_from_option(&e, &none, rl_));
    EXPECT_NE(log_.read().find("Tunnel needs a gateway parameter for a --route option"), std::string::npos);
    route_option vpn{"10.7.0.0", nullptr, "vpn_gateway", nullptr};
    EXPECT_FALSE(route_entry_from_option(&e, &vpn, rl_));
    EXPECT_NE(log_.read().find("Tunnel ROUTE: vpn_gateway undefined"), std::string::npos);
}

// One option naming a host with three addresses expands to three routes. A list with room for two
// keeps the first two in resolver order and logs the loss.
TEST_F(RouteOptions, ExpansionBeyondCapacity) {
    route_option_list* opt = route_option_list_new(4, gc_.get());
    route_option_list_append(opt, "three.example", "255.255.255.255", "10.8.0.1", nullptr);
    route_list* rl = route_list_new(2, gc_.get());
    route_list_init(rl, opt, nullptr, 0, 0, nullptr);
    ASSERT_EQ(rl->n, 2);
    EXPECT_EQ(rl->routes[0].network, ip("10.3.0.1"));
    EXPECT_EQ(rl->routes[1].network, ip("10.3.0.2"));
    const std::string log = log_.read();
    const std::string dropped =
        "routes dropped because number of expanded routes is greater than route list capacity (2)";
    ASSERT_NE(log.find(dropped), std::string::npos) << log;
    EXPECT_EQ(log.find(dropped, log.find(dropped) + 1), std::string::npos);  // once
}

// EXPECT_EXIT runs its statement in a child process, so the fatal exit does not end the test, and
// opt in this process keeps its single entry for the copy and clone below. The empty pattern
// accepts whatever the child writes to stderr; the message itself is looked up in the log.
TEST_F(RouteOptions, OptionListLimitsAreFatal) {
    route_option_list* opt = route_option_list_new(1, gc_.get());
    route_option_list_append(opt, "10.0.0.0", nullptr, nullptr, nullptr);
    EXPECT_EXIT(route_option_list_append(opt, "10.0.0.1", nullptr, nullptr, nullptr),
                ::testing::ExitedWithCode(1), "");
    EXPECT_NE(
        log_.read().find("Tunnel ROUTE: cannot add more than 1 routes -- please increase the max-routes"),
        std::string::npos);
    route_option_list* small = route_option_list_new(0, gc_.get());
    EXPECT_EXIT(route_option_list_copy(small, opt), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log_.read().find(
                  "number of route options in src (1) is greater than route list capacity in dest (0)"),
              std::string::npos);
    route_option_list* clone = route_option_list_clone(opt, nullptr);
    EXPECT_EQ(clone->n, 1);
    EXPECT_STREQ(clone->routes[0].network, "10.0.0.0");
    std::free(clone);
}

TEST_F(RouteOptions, RedirectAndUndoSequences) {
    struct Row {
        const char* name;
        unsigned flags;
        int locality;
        std::vector<std::string> redirect;
        std::vector<std::string> undo;
    } rows[] = {
        {"def1",
         RG_ENABLE | RG_REROUTE_GW | RG_DEF1,
         TLA_NONLOCAL,
         {"ADD 203.0.113.5 MASK 255.255.255.255 192.168.0.1",
          "ADD 198.51.100.53 MASK 255.255.255.255 192.168.0.1", "ADD 0.0.0.0 MASK 128.0.0.0 10.8.0.1",
          "ADD 128.0.0.0 MASK 128.0.0.0 10.8.0.1"},
         {"DELETE 203.0.113.5 MASK 255.255.255.255 192.168.0.1",
          "DELETE 198.51.100.53 MASK 255.255.255.255 192.168.0.1", "DELETE 0.0.0.0 MASK 128.0.0.0 10.8.0.1",
          "DELETE 128.0.0.0 MASK 128.0.0.0 10.8.0.1"}},
        {"replace default",
         RG_ENABLE | RG_REROUTE_GW,
         TLA_NONLOCAL,
         {"ADD 203.0.113.5 MASK 255.255.255.255 192.168.0.1",
          "ADD 198.51.100.53 MASK 255.255.255.255 192.168.0.1", "DELETE 0.0.0.0 MASK 0.0.0.0 192.168.0.1",
          "ADD 0.0.0.0 MASK 0.0.0.0 10.8.0.1"},
         {"DELETE 203.0.113.5 MASK 255.255.255.255 192.168.0.1",
          "DELETE 198.51.100.53 MASK 255.255.255.255 192.168.0.1", "DELETE 0.0.0.0 MASK 0.0.0.0 10.8.0.1",
          "ADD 0.0.0.0 MASK 0.0.0.0 192.168.0.1"}},
        {"local: no host route",
         RG_ENABLE | RG_REROUTE_GW | RG_DEF1 | RG_LOCAL,
         TLA_NONLOCAL,
         {"ADD 198.51.100.53 MASK 255.255.255.255 192.168.0.1", "ADD 0.0.0.0 MASK 128.0.0.0 10.8.0.1",
          "ADD 128.0.0.0 MASK 128.0.0.0 10.8.0.1"},
         {"DELETE 198.51.100.53 MASK 255.255.255.255 192.168.0.1", "DELETE 0.0.0.0 MASK 128.0.0.0 10.8.0.1",
          "DELETE 128.0.0.0 MASK 128.0.0.0 10.8.0.1"}},
        {"auto-local, remote host local",
         RG_ENABLE | RG_AUTO_LOCAL,
         TLA_LOCAL,
         {"ADD 198.51.100.53 MASK 255.255.255.255 192.168.0.1"},
         {"DELETE 198.51.100.53 MASK 255.255.255.255 192.168.0.1"}},
    };
    for (const Row& r : rows) {
        route_list_clear(rl_);
        physical(rl_);
        rl_->flags = r.flags;
        rl_->spec.remote_host_local = r.locality;
        bypass_address_add(&rl_->spec.bypass, ip("198.51.100.53"));
        redirect_default_route_to_vpn(rl_, nullptr, ROUTE_METHOD_EXE, nullptr);
        EXPECT_EQ(commands(), r.redirect) << r.name;
        // The flag is set in the auto-local row as well, although the default route was not
        // touched there. It marks that there is something to undo, in that row just the bypass
        // route.
        EXPECT_TRUE(rl_->iflags & RL_DID_REDIRECT_DEFAULT_GATEWAY) << r.name;
        undo_redirect_default_route_to_vpn(rl_, nullptr, ROUTE_METHOD_EXE, nullptr);
        EXPECT_EQ(commands(), r.undo) << r.name;
        // With iflags back to zero nothing is recorded as done, which is why the second undo below
        // runs no command and cannot delete routes twice.
        EXPECT_EQ(rl_->iflags, 0u) << r.name;
        undo_redirect_default_route_to_vpn(rl_, nullptr, ROUTE_METHOD_EXE, nullptr);  // second undo: nothing
        EXPECT_TRUE(commands().empty()) << r.name;
    }
    EXPECT_NE(log_.read().find("ROUTE remote_host is LOCAL"), std::string::npos);
}

// Each row takes away one thing the redirect needs: the VPN gateway, the physical gateway or the
// remote host address. The redirect has to refuse before its first command, since a half-done
// change could cut the tunnel off from its peer. So neither a command nor an iflags bit may
// remain.
TEST_F(RouteOptions, RedirectRefusals) {
    struct Row {
        const char* name;
        void (*spoil)(route_list*);
        const char* message;
    } rows[] = {
        {"no vpn gateway", [](route_list* rl) { rl->spec.flags &= ~RTSA_REMOTE_ENDPOINT; },
         "NOTE: unable to redirect default gateway -- VPN gateway parameter (--route-gateway or --ifconfig) "
         "is missing"},
        {"no physical gateway", [](route_list* rl) { rl->rgi.flags = 0; },
         "NOTE: unable to redirect default gateway -- Cannot read current default gateway from system"},
        {"no remote host", [](route_list* rl) { rl->spec.flags &= ~RTSA_REMOTE_HOST; },
         "NOTE: unable to redirect default gateway -- Cannot obtain current remote host address"},
    };
    for (const Row& r : rows) {
        route_list_clear(rl_);
        physical(rl_);
        rl_->flags = RG_ENABLE | RG_REROUTE_GW;
        r.spoil(rl_);
        redirect_default_route_to_vpn(rl_, nullptr, ROUTE_METHOD_EXE, nullptr);
        EXPECT_TRUE(commands().empty()) << r.name;
        EXPECT_EQ(rl_->iflags, 0u) << r.name;
        EXPECT_NE(log_.read().find(r.message), std::string::npos) << r.name;
    }
}

TEST_F(RouteOptions, AddCommandMetricInterfaceAndDeleteOrder) {
    physical(rl_);
    rl_->rgi.flags |= RGI_ON_LINK;
    route_entry r;
    r.flags = ROUTE_DEFINED | ROUTE_METRIC_DEFINED;
    r.network = ip("10.9.0.0");
    r.netmask = ip("255.255.0.0");
    r.gateway = ip("10.8.0.1");
    r.metric = 5;
    route_add(&r, nullptr, ROUTE_METHOD_EXE, &rl_->rgi, nullptr);
    // The two calls differ only in ROUTE_REF_GW. It makes the command name the interface from
    // rl_->rgi, adapter 2, while METRIC 5 appears in both because the entry has its metric flag
    // set.
    route_add(&r, nullptr, ROUTE_METHOD_EXE | ROUTE_REF_GW, &rl_->rgi, nullptr);
    EXPECT_EQ(commands(), (std::vector<std::string>{"ADD 10.9.0.0 MASK 255.255.0.0 10.8.0.1 METRIC 5",
                                                    "ADD 10.9.0.0 MASK 255.255.0.0 10.8.0.1 METRIC 5 IF 2"}));
    EXPECT_TRUE(r.flags & ROUTE_ADDED);
    // A host route through the physical gateway inside its subnet names the interface.
    route_entry local;
    local.flags = ROUTE_DEFINED;
    local.network = ip("192.168.0.77");
    local.netmask = 0xFFFFFFFF;
    local.gateway = ip("192.168.0.1");
    EXPECT_EQ(route_is_local(&local, &rl_->rgi), 1);
    route_add(&local, nullptr, ROUTE_METHOD_EXE, &rl_->rgi, nullptr);
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"ADD 192.168.0.77 MASK 255.255.255.255 192.168.0.1 IF 2"}));
    // A failing route.exe leaves the route marked not added.
    runner_->setDefaultExitCode(1);
    // The same entry was added successfully just before, so the failed command must clear
    // ROUTE_ADDED and not merely leave it unset. A stale flag would claim a route that this call
    // did not set up.
    route_add(&local, nullptr, ROUTE_METHOD_EXE, &rl_->rgi, nullptr);
    EXPECT_FALSE(local.flags & ROUTE_ADDED);
    EXPECT_NE(log_.read().find("ERROR: Windows route add command failed"), std::string::npos);
    runner_->setDefaultExitCode(0);
    // The failed ADD was recorded too. Discarding it here keeps it out of the list of adds
    // compared below.
    commands();

    // routes_delete_all removes the added entries in reverse order.
    route_list* rl = route_list_new(3, gc_.get());
    physical(rl);
    for (const char* n : {"10.1.0.0", "10.2.0.0", "10.3.0.0"}) {
        route_entry& e = rl->routes[rl->n++];
        e.flags = ROUTE_DEFINED;
        e.network = ip(n);
        e.netmask = ip("255.255.0.0");
        e.gateway = ip("10.8.0.1");
    }
    routes_add_all(rl, nullptr, nullptr, ROUTE_METHOD_EXE, nullptr);
    std::vector<std::string> adds;
    for (const std::string& c : commands())
        if (c.rfind("ADD", 0) == 0) adds.push_back(c);
    EXPECT_EQ(adds, (std::vector<std::string>{"ADD 10.1.0.0 MASK 255.255.0.0 10.8.0.1",
                                              "ADD 10.2.0.0 MASK 255.255.0.0 10.8.0.1",
                                              "ADD 10.3.0.0 MASK 255.255.0.0 10.8.0.1"}));
    // The three entries can be deleted because routes_add_all marked them as added. This time the
    // whole record is compared, so an extra command would fail the test.
    routes_delete_all(rl, nullptr, nullptr, ROUTE_METHOD_EXE, nullptr);
    EXPECT_EQ(commands(), (std::vector<std::string>{"DELETE 10.3.0.0 MASK 255.255.0.0 10.8.0.1",
                                                    "DELETE 10.2.0.0 MASK 255.255.0.0 10.8.0.1",
                                                    "DELETE 10.1.0.0 MASK 255.255.0.0 10.8.0.1"}));
    EXPECT_EQ(rl->n, 0);
    EXPECT_EQ(rl->capacity, 3);
}

TEST_F(RouteOptions, Ipv6Routes) {
    route_ipv6_option_list* opt = route_ipv6_option_list_new(4, gc_.get());
    route_ipv6_option_list_append(opt, "2001:db8:1::77/48", nullptr, nullptr);
    route_ipv6_option_list_append(opt, "2001:db8:2::/64", "fe80::1", "-1");
    route_ipv6_option_list_append(opt, "bad/200", nullptr, nullptr);
    route_ipv6_list* rl6 = route_ipv6_list_new(4, gc_.get());
    // The result is false because two options are rejected, one for its metric -1 and one for its
    // 200 prefix bits, yet the good one is still in the list. Having neither gateway nor metric of
    // its own, it takes 2001:db8::1 and 7 from the arguments.
    EXPECT_FALSE(route_ipv6_list_init(rl6, opt, "2001:db8::1", 7, nullptr));
    ASSERT_EQ(rl6->n, 1);
    EXPECT_EQ(rl6->routes[0].netbits, 48);
    EXPECT_EQ(rl6->routes[0].metric, 7);
    tuntap_t tt;
    tt.type = dev_kind::tun;
    tt.ipv6 = true;
    tt.adapter_index = 12;
    tt.actual_name = const_cast<char*>("tun0");
    // For this tun device the command names the next hop fe80::8 and not the route's gateway. The
    // host bits of 2001:db8:1::77 are masked off to give 2001:db8:1::/48, while the entry itself
    // keeps them, as the export below shows.
    add_route_ipv6(&rl6->routes[0], &tt, 0, nullptr);
    const auto reqs = runner_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].argv, (std::vector<std::string>{"C:\\Windows\\system32\\netsh.exe", "interface", "ipv6",
                                                      "add", "route", "2001:db8:1::/48", "interface=12",
                                                      "fe80::8", "store=active"}));
    tt.ipv6 = false;
    runner_->clear();
    delete_route_ipv6(&rl6->routes[0], &tt, 0, nullptr);
    EXPECT_TRUE(runner_->requests().empty());
    EXPECT_NE(log_.read().find("delete_route_ipv6(): not deleting 2001:db8:1::/48, no IPv6 on if tun0"),
              std::string::npos);
    tt.actual_name = nullptr;
    env_set* es = env_set_new();
    route_ipv6_list_export_env(rl6, es);
    std::vector<std::string> env;
    for (env_item* e = es->list; e; e = e->next)
        env.emplace_back(e->string);
    env_set_free(es);
    EXPECT_NE(std::find(env.begin(), env.end(), "route_ipv6_network_1=2001:db8:1::77/48"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "route_ipv6_gateway_1=2001:db8::1"), env.end());
}

// Slots 0 and 2 are filled and slot 1 is counted but undefined. The names are numbered by exported
// route, not by slot, so the entry in slot 2 becomes route_network_2.
TEST_F(RouteOptions, EnvironmentExport) {
    route_list* rl = route_list_new(3, gc_.get());
    route_entry& a = rl->routes[rl->n++];
    a.flags = ROUTE_DEFINED | ROUTE_METRIC_DEFINED;
    a.network = ip("10.1.0.0");
    a.netmask = ip("255.255.0.0");
    a.gateway = ip("10.8.0.1");
    a.metric = 4;
    rl->n++;  // undefined entry: skipped, numbering goes on
    route_entry& c = rl->routes[rl->n++];
    c.flags = ROUTE_DEFINED;
    c.network = ip("10.2.0.0");
    c.netmask = ip("255.255.0.0");
    c.gateway = ip("10.8.0.1");
    env_set* es = env_set_new();
    route_list_export_env(rl, es);
    std::vector<std::string> env;
    for (env_item* e = es->list; e; e = e->next)
        env.emplace_back(e->string);
    env_set_free(es);
    // Sorting takes the order of the set out of the comparison. Comparing the full list also
    // proves that no route_metric_2 is exported for the entry without a metric.
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{"route_gateway_1=10.8.0.1", "route_gateway_2=10.8.0.1",
                                             "route_metric_1=4", "route_netmask_1=255.255.0.0",
                                             "route_netmask_2=255.255.0.0", "route_network_1=10.1.0.0",
                                             "route_network_2=10.2.0.0"}));
    gc_scope gc;
    EXPECT_STREQ(route_entry_text(&a, gc.get()),
                 "ROUTE network 10.1.0.0 netmask 255.255.0.0 gateway 10.8.0.1 metric 4");
}

TEST(RouteHelpers, NetmaskBitsAndKeywords) {
    struct Row {
        const char *net, *mask;
        bool ok;
        int bits;
    } rows[] = {{"10.0.0.0", "255.0.0.0", true, 8},        {"10.1.0.0", "255.0.0.0", false, -1},
                {"10.1.2.3", "255.255.255.255", true, -1}, {"0.0.0.0", "0.0.0.0", true, 0},
                {"10.0.0.0", "255.0.255.0", false, -1},    {"192.168.4.0", "255.255.252.0", true, 22}};
    for (const Row& r : rows) {
        int bits = 99;
        EXPECT_EQ(netmask_to_netbits(ip(r.net), ip(r.mask), &bits), r.ok) << r.net << "/" << r.mask;
        if (r.ok) {
            EXPECT_EQ(bits, r.bits) << r.net << "/" << r.mask;
        }
    }
    EXPECT_EQ(netbits_to_netmask(24), ip("255.255.255.0"));
    EXPECT_EQ(netbits_to_netmask(32), ip("255.255.255.255"));
    EXPECT_EQ(netbits_to_netmask(0), 0u);
    EXPECT_EQ(netbits_to_netmask(33), 0u);
    EXPECT_TRUE(route_gateway_is_keyword("net_gateway"));
    EXPECT_FALSE(route_gateway_is_keyword("Net_gateway"));
    EXPECT_FALSE(route_parm_defined("default"));
    EXPECT_FALSE(route_parm_defined(nullptr));
    EXPECT_TRUE(route_parm_defined("1.2.3.4"));
    route_bypass rb;
    // Eight addresses fill the table. After that an address already in it still succeeds, as
    // nothing has to be stored, while a ninth new one is refused.
    for (uint32_t i = 1; i <= 8; ++i)
        EXPECT_TRUE(bypass_address_add(&rb, i));
    EXPECT_TRUE(bypass_address_add(&rb, 3));  // present already
    EXPECT_FALSE(bypass_address_add(&rb, 9));
    in6_addr a{};
    int bits = 0;
    EXPECT_TRUE(ipv6_prefix_parse("2001:db8::/32", &a, &bits, LOG_WARNING));
    EXPECT_EQ(bits, 32);
    EXPECT_TRUE(ipv6_prefix_parse("::1", &a, &bits, LOG_WARNING));
    EXPECT_EQ(bits, 64);  // no "/bits": a /64
    // Rejected in turn: a length above 128, a slash without digits, a length with a trailing
    // letter, and IPv4 text.
    EXPECT_FALSE(ipv6_prefix_parse("2001:db8::/129", &a, &bits, LOG_WARNING));
    EXPECT_FALSE(ipv6_prefix_parse("2001:db8::/", &a, &bits, LOG_WARNING));
    EXPECT_FALSE(ipv6_prefix_parse("2001:db8::/12x", &a, &bits, LOG_WARNING));
    EXPECT_FALSE(ipv6_prefix_parse("10.0.0.0/8", &a, &bits, LOG_WARNING));
}

TEST_F(RouteOptions, BlockLocalSplitsTheLan) {
    physical(rl_);
    rl_->flags = RG_ENABLE | RG_BLOCK_LOCAL;
    rl_->spec.remote_host_local = TLA_NONLOCAL;
    route_block_local_add(rl_);
    ASSERT_EQ(rl_->n, 2);
    EXPECT_EQ(rl_->routes[0].network, ip("192.168.0.0"));
    EXPECT_EQ(rl_->routes[0].netmask, ip("255.255.255.128"));
    EXPECT_EQ(rl_->routes[1].network, ip("192.168.0.128"));
    EXPECT_EQ(rl_->routes[1].gateway, ip("10.8.0.1"));
    EXPECT_EQ(rl_->spec.bypass.n_bypass, 1);
    EXPECT_EQ(rl_->spec.bypass.bypass[0], ip("192.168.0.1"));
}

}  // namespace
}  // namespace tunproxy
