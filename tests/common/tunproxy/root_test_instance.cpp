// A whole instance from its options in a network namespace of the test's
// own: the device opens, the up and route-up scripts run, the routes go in,
// the link is brought up; SIGUSR1 with persist-tun keeps the device and
// SIGTERM takes routes and device away and runs the down script.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "common/tunproxy/error.h"
#include "common/tunproxy/instance.h"
#include "common/tunproxy/misc.h"
#include "common/tunproxy/option_checks.h"
#include "common/tunproxy/tap.h"
#include "common/tunproxy/win32.h"
#include "platform/adapters/adapters.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/tun/tun.h"
#include "support_logdir.h"
#include "support_options.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/platformfakes/resolver.h"

namespace tunproxy {
namespace {

namespace ad = qor::platform::adapters;
namespace nl = qor::platform::netlink;

// The link as the instance sees it here: made, prepared and connected
// without a socket; the remote is a documentation address.
struct FakeLink {
    int created = 0, phase1 = 0, phase2 = 0, closed = 0;
    int mode = -1;
} g_link;
link_socket* fakeCreate() {
    ++g_link.created;
    return reinterpret_cast<link_socket*>(&g_link);
}
void fakePhase1(instance_context*, int mode) {
    ++g_link.phase1;
    g_link.mode = mode;
}
void fakePhase2(instance_context*) {
    ++g_link.phase2;
}
void fakeClose(link_socket*) {
    ++g_link.closed;
}
uint32_t fakeRemote(const link_socket*) {
    return 0xC0000205;
}  // 192.0.2.5
void noSleep(int) {}

class InstanceRoot : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = qor::testing::netns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(qor::testing::netns::haveTun(), "no /dev/net/tun");
        ad::resetList();
        qor::platform::tun::setDriverInfo({});
        qor::platform::resolvconf::reset();
        qor::platform::resolvconf::setBackend(std::make_shared<qor::testing::RecordingResolver>());
        resolver_hooks_set(testing::numericLookup, nullptr, nullptr);
        debug_level_set(4);
        set_system_dir("C:\\Windows", nullptr);  // command texts name the system folder
        g_link = FakeLink{};
        instance_link_ops ops;
        ops.create = fakeCreate;
        ops.phase1 = fakePhase1;
        ops.phase2 = fakePhase2;
        ops.close = fakeClose;
        ops.current_remote_ipv4 = fakeRemote;
        instance_link_ops_set(&ops);
        instance_sleep_set(noSleep);
        ASSERT_TRUE(signal_handlers_install());
        signal_clear(&siginfo_static());
        hook_ = log_.dir() + "/hook.sh";
        calls_ = log_.dir() + "/calls";
        std::ofstream(hook_) << "#!/bin/sh\necho \"$script_type $script_context $dev $*\" >> " << calls_
                             << "\n";
        ASSERT_EQ(chmod(hook_.c_str(), 0755), 0);
        options_set_defaults(&c_.opts);
        c_.sigctx.sig = &siginfo_static();
    }
    void TearDown() override {
        signal_clear(&siginfo_static());
        siginfo_static().pending = SIG_NUM_TERM;
        close_instance_context(&c_, CLOSE_FREE_GC);
        signal_clear(&siginfo_static());
        signal_handlers_restore();
        instance_link_ops_set(nullptr);
        instance_sleep_set(nullptr);
        resolver_hooks_set(nullptr, nullptr, nullptr);
        script_security_set(SSEC_BUILT_IN);
        ad::resetList();
    }
    void read(const std::string& text) {
        env_set* es = env_set_new();
        config_text_read("[TEST]", &c_.opts, text.c_str(), 0, 0x8000u | 0x40u, OPTION_CLASS_ALL, es);
        env_set_free(es);
        options_postprocess(&c_.opts);
    }
    // What the instance's loop does once the link is up: the routes wait
    // for their delay (5 s by default for a tun device; 0 here).
    void up() {
        instance_up(&c_, false, 0);
        EXPECT_TRUE(instance_route_delay_check(&c_, nullptr));
    }
    // A real signal through the handlers, latched the way the program does.
    static void deliver(int signo) {
        ASSERT_EQ(kill(getpid(), signo), 0);
        int latched = 0;
        for (int i = 0; i < 100 && !latched; ++i)
            latched = signal_latch_poll();
        ASSERT_NE(latched, 0);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(calls_);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    static bool hasRoute(const char* dest, const char* via) {
        std::vector<nl::ForwardRow> rows;
        nl::LinuxRouteTable::dump(rows);
        for (const nl::ForwardRow& r : rows) {
            char d[16], h[16];
            inet_ntop(AF_INET, &r.dest, d, sizeof d);
            inet_ntop(AF_INET, &r.nextHop, h, sizeof h);
            if (std::string(d) == dest && std::string(h) == via) return true;
        }
        return false;
    }
    static bool linkExists(const char* name) {
        nl::LinkInfo li;
        return nl::linkByName(name, li) == 0;
    }

    testing::LogDir log_;
    std::string hook_, calls_;
    instance_context c_;
};

TEST_F(InstanceRoot, InitRestartWithPersistTunAndTerminate) {
    read(
        "dev tun\ntopology subnet\nifconfig 10.8.0.1 255.255.255.0\nroute-gateway 10.8.0.2\nremote "
        "192.0.2.5\nproto udp\npersist-tun\nscript-security 2\n"
        "route-method ipapi\nroute-delay 0\nroute 10.77.0.0 255.255.0.0\nup " +
        hook_ + "\ndown " + hook_ + "\nroute-up " + hook_ + "\nverb 4");
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(siginfo_static().pending, 0) << log_.read();
    ASSERT_NE(c_.c1.tun, nullptr);
    EXPECT_TRUE(calls().size() == 1 && !hasRoute("10.77.0.0", "10.8.0.2")) << "routes wait for the link";
    up();
    EXPECT_NE(log_.read().find("Initialization Sequence Completed"), std::string::npos);
    const std::string dev = c_.c1.tun->actual_name;
    EXPECT_TRUE(linkExists("qortap0"));
    EXPECT_TRUE(hasRoute("10.77.0.0", "10.8.0.2")) << log_.read();
    EXPECT_EQ(g_link.created, 1);
    EXPECT_EQ(g_link.phase1, 1);
    EXPECT_EQ(g_link.phase2, 1);
    EXPECT_EQ(g_link.mode, 0) << "connect, no listening";
    // The up script gets the device, the MTUs, the addresses and "init".
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "up init " + dev + " " + dev + " 1500 1500 10.8.0.1 255.255.255.0 init",
                           "route-up init " + dev + " "}));
    c_.first_init = false;

    deliver(SIGUSR1);
    EXPECT_EQ(siginfo_static().pending, SIG_NUM_USR1);
    close_instance_context(&c_, 0);
    EXPECT_EQ(g_link.closed, 1);
    EXPECT_TRUE(linkExists("qortap0")) << "persist-tun keeps the device";
    EXPECT_TRUE(hasRoute("10.77.0.0", "10.8.0.2"));
    EXPECT_EQ(calls().size(), 2u) << "no down script without up-restart";

    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(siginfo_static().pending, 0);
    EXPECT_NE(log_.read().find("Preserving previous TUN/TAP instance: " + dev), std::string::npos);
    EXPECT_EQ(g_link.created, 2);
    EXPECT_EQ(g_link.phase2, 2);
    EXPECT_EQ(calls().size(), 2u) << "the kept device is not brought up again";
    up();
    EXPECT_TRUE(hasRoute("10.77.0.0", "10.8.0.2"));
    ASSERT_EQ(calls().size(), 3u);
    // A new run has a new environment: the up variables are not in it.
    EXPECT_EQ(calls()[2].substr(0, 9), "route-up ");

    deliver(SIGTERM);
    close_instance_context(&c_, 0);
    EXPECT_EQ(c_.c1.tun, nullptr);
    EXPECT_FALSE(linkExists("qortap0"));
    EXPECT_FALSE(hasRoute("10.77.0.0", "10.8.0.2"));
    const std::vector<std::string> all = calls();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3], "down init " + dev + " " + dev + " 1500 1500 10.8.0.1 255.255.255.0 init");
}

TEST_F(InstanceRoot, UpRestartRunsDownAndUpAcrossARestart) {
    read(
        "dev tun\ntopology subnet\nifconfig 10.8.0.1 255.255.255.0\nroute-gateway 10.8.0.2\nremote "
        "192.0.2.5\npersist-tun\nup-restart\nscript-security 2\nup " +
        hook_ + "\ndown " + hook_);
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(siginfo_static().pending, 0) << log_.read();
    c_.first_init = false;
    deliver(SIGUSR1);
    close_instance_context(&c_, 0);
    init_instance(&c_, nullptr, 0);
    const std::vector<std::string> all = calls();
    ASSERT_EQ(all.size(), 3u) << log_.read();
    EXPECT_EQ(all[0].substr(0, 8), "up init ");
    EXPECT_EQ(all[1].substr(0, 13), "down restart ");
    EXPECT_EQ(all[2].substr(0, 11), "up restart ");
    EXPECT_TRUE(linkExists("qortap0"));
}

TEST_F(InstanceRoot, ScriptsDoNotRunBelowScriptSecurityTwo) {
    read(
        "dev tun\ntopology subnet\nifconfig 10.8.0.1 255.255.255.0\nroute-gateway 10.8.0.2\nremote "
        "192.0.2.5\nscript-security 1\nroute-delay 0\nroute-up " +
        hook_);
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(siginfo_static().pending, 0) << log_.read();
    up();
    EXPECT_TRUE(calls().empty());
    const std::string text = log_.read();
    EXPECT_NE(text.find("NOTE: starting with Tunnel 1.0, '--script-security 2' or higher is required"),
              std::string::npos);
    EXPECT_NE(text.find("WARNING: Failed running command (--route-up)"), std::string::npos) << text;
}

// The device's owner takes it down when the engine stops on a fatal error,
// so no routes or device are left behind.
TEST_F(InstanceRoot, AbortTakesTheOpenedDeviceDown) {
    read(
        "dev tun\ntopology subnet\nifconfig 10.8.0.1 255.255.255.0\nroute-gateway 10.8.0.2\nremote "
        "192.0.2.5\nroute-method ipapi\nroute 10.77.0.0 "
        "255.255.0.0\nscript-security 2\nroute-delay 0\ndown " +
        hook_);
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    up();
    ASSERT_TRUE(hasRoute("10.77.0.0", "10.8.0.2")) << log_.read();
    abort_open_tun();
    EXPECT_FALSE(linkExists("qortap0"));
    EXPECT_FALSE(hasRoute("10.77.0.0", "10.8.0.2"));
    EXPECT_EQ(calls().size(), 1u);
    abort_open_tun();  // nothing owned any more: nothing happens
}

}  // namespace
}  // namespace tunproxy
