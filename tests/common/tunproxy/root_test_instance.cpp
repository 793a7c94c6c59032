// A whole instance from its options in a network namespace of the test's
// own: the device opens, the up and route-up scripts run, the routes go in,
// the link is brought up; SIGUSR1 with persist-tun keeps the device and
// SIGTERM takes routes and device away and runs the down script.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/fragment.h"
#include "common/tunproxy/link/link_socket.h"
#include "common/tunproxy/instance/instance.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/option_checks.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/base/win32.h"
#include "platform/adapters/adapters.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/tun/tun.h"
#include "support_logdir.h"
#include "support_options.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/platformfakes/resolver.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace tunproxy {
namespace {

namespace ad = qor::platform::adapters;
namespace nl = qor::platform::netlink;

// A wait bound in milliseconds, scaled (testing/support/timing.h).
int scaledMs(std::chrono::milliseconds bound) {
    return static_cast<int>(qor::testing::support::scaled(bound).count());
}

// The link as the instance sees it here: made, prepared and connected
// without a socket; the remote is a documentation address.
struct FakeLink {
    // Counts of the calls made through each operation. Tests compare them across a restart, where
    // a kept device must still get a new link.
    int created = 0, phase1 = 0, phase2 = 0, closed = 0;
    // -1 means phase 1 has not run yet, which keeps an untouched value apart from the 0 the tests
    // expect.
    int mode = -1;
} g_link;
link_socket* fakeCreate() {
    ++g_link.created;
    // The address serves only as a non-null handle. It points to no real link, so it may go only
    // to these fakes, which ignore it; tests that use the real link put the real operations back
    // before init.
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
    // The value is in host order with the first octet on top: C0 is 192, 00 is 0, 02 is 2 and 05
    // is 5. It matches the remote named in the configurations.
    return 0xC0000205;
}  // 192.0.2.5
void noSleep(int) {}

// Gives each test a network namespace, a log folder, a hook script and an instance context, with
// the link replaced by the fakes above. A test reads its options, runs init_context_level1 once
// and init_instance for each run, then delivers a signal and closes the context. Much of the state
// is process-wide (hooks, signal state, script security, adapter list), so SetUp and TearDown have
// to mirror each other.
class InstanceRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // This comes first because the devices and routes made later belong to whichever namespace
        // the process is in at that moment.
        const std::string why = qor::testing::netns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(qor::testing::netns::haveTun(), "no /dev/net/tun");
        ad::resetList();
        qor::platform::tun::setDriverInfo({});
        qor::platform::resolvconf::reset();
        qor::platform::resolvconf::setBackend(std::make_shared<qor::testing::RecordingResolver>());
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = testing::numericLookup;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        debug_level_set(4);
        set_system_dir("C:\\Windows", nullptr);  // command texts name the system folder
        // The counters are global and would otherwise carry over from the test before.
        g_link = FakeLink{};
        instance_link_ops ops;
        ops.create = fakeCreate;
        ops.phase1 = fakePhase1;
        ops.phase2 = fakePhase2;
        ops.close = fakeClose;
        ops.current_remote_ipv4 = fakeRemote;
        instance_link_ops_set(&ops);
        engine_hooks_update([](engine_hooks& h) { h.instance_sleep = noSleep; });
        ASSERT_TRUE(signal_handlers_install());
        // The handlers and the instance share this one signal state. A signal left pending by an
        // earlier test would look like a failed init.
        signal_clear(&siginfo_static());
        hook_ = log_.dir() + "/hook.sh";
        calls_ = log_.dir() + "/calls";
        // Each run of the hook appends one line: script type, context, device, then the arguments.
        // The number of lines is thus the number of script runs. The stream is a temporary, so the
        // file is flushed and closed before anything executes it.
        std::ofstream(hook_) << "#!/bin/sh\necho \"$script_type $script_context $dev $*\" >> " << calls_
                             << "\n";
        ASSERT_EQ(chmod(hook_.c_str(), 0755), 0);
        options_set_defaults(&c_.opts);
        // The context looks at the same state that delivered signals end up in, which is how a
        // test steers the following close.
        c_.sigctx.sig = &siginfo_static();
    }
    void TearDown() override {
        signal_clear(&siginfo_static());
        // A pending SIGTERM makes the close below take the device away even under persist-tun,
        // whatever state the test stopped in.
        siginfo_static().pending = SIG_NUM_TERM;
        close_instance_context(&c_, CLOSE_FREE_GC);
        signal_clear(&siginfo_static());
        signal_handlers_restore();
        // The operations are restored only after the close, because a context opened with the fake
        // handle must also be closed by fakeClose.
        instance_link_ops_set(nullptr);
        engine_hooks_update([](engine_hooks& h) { h.instance_sleep = nullptr; });
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        // The level is process-wide and the configurations raise it, so it goes back for the next
        // test.
        script_security_set(SSEC_BUILT_IN);
        ad::resetList();
    }
    // Parses the text as a configuration and then runs the post-processing, which must see the
    // complete set of options. The environment set serves only the parsing and is freed before
    // that step.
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
        // A true result means the routes have been dealt with, so callers may look for them right
        // away. Their configurations need route-delay 0.
        EXPECT_TRUE(instance_route_delay_check(&c_, nullptr));
    }
    // A real signal through the handlers, latched the way the program does.
    static void deliver(int signo) {
        ASSERT_EQ(kill(getpid(), signo), 0);
        // The handler may run on another thread, later (bounded, scaled).
        int latched = 0;
        qor::testing::support::eventually(
            [&] {
                // The lambda keeps the value of the successful poll for the check after the wait.
                // Polling also passes the signal on to the shared state, where the tests then read
                // it as pending.
                latched = signal_latch_poll();
                return latched != 0;
            },
            std::chrono::seconds(5));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(latched, 0);
    }
    // A hook that never ran leaves no file; the stream then fails to open and the list is empty,
    // which is what the script-security test relies on.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(calls_);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Asks the kernel's table rather than the engine's own record, so a route counts only if it
    // really went in. Destination and next hop must both match; the mask is not compared.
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

    // Declared before the context, so the log folder is destroyed after it. It also holds the hook
    // and its output.
    testing::LogDir log_;
    std::string hook_, calls_;
    instance_context c_;
};

// Plays the program's outer loop by hand through three stages: a first run, a restart by SIGUSR1
// that keeps the device, and an end by SIGTERM that removes everything.
TEST_F(InstanceRoot, InitRestartWithPersistTunAndTerminate) {
    read(
        "dev tun\ntopology subnet\nifconfig 10.8.0.1 255.255.255.0\nroute-gateway 10.8.0.2\nremote "
        "192.0.2.5\nproto udp\npersist-tun\nscript-security 2\n"
        "route-method ipapi\nroute-delay 0\nroute 10.77.0.0 255.255.0.0\nup " +
        hook_ + "\ndown " + hook_ + "\nroute-up " + hook_ + "\nverb 4");
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    // init_instance returns nothing; a failed set-up shows as a pending signal.
    ASSERT_EQ(siginfo_static().pending, 0) << log_.read();
    ASSERT_NE(c_.c1.tun, nullptr);
    // The single call so far is the up script. The route-up script and the routes belong to the
    // later step in up().
    EXPECT_TRUE(calls().size() == 1 && !hasRoute("10.77.0.0", "10.8.0.2")) << "routes wait for the link";
    up();
    EXPECT_NE(log_.read().find("Initialization Sequence Completed"), std::string::npos);
    // Copied because the device object is gone by the time the last check needs its name.
    const std::string dev = c_.c1.tun->actual_name;
    EXPECT_TRUE(linkExists("qortap0"));
    EXPECT_TRUE(hasRoute("10.77.0.0", "10.8.0.2")) << log_.read();
    EXPECT_EQ(g_link.created, 1);
    EXPECT_EQ(g_link.phase1, 1);
    EXPECT_EQ(g_link.phase2, 1);
    // The three leading words come from the script's environment, the rest are its arguments.
    // route-up gets no arguments, which leaves the blank at the end of its line.
    EXPECT_EQ(g_link.mode, 0) << "connect, no listening";
    // The up script gets the device, the MTUs, the addresses and "init".
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "up init " + dev + " " + dev + " 1500 1500 10.8.0.1 255.255.255.0 init",
                           "route-up init " + dev + " "}));
    // Clears the mark of the first run, as the outer loop must do before it goes round again.
    c_.first_init = false;

    deliver(SIGUSR1);
    EXPECT_EQ(siginfo_static().pending, SIG_NUM_USR1);
    // The close reads the pending signal to decide what to keep: with SIGUSR1 and persist-tun the
    // link goes, while device and routes stay.
    close_instance_context(&c_, 0);
    EXPECT_EQ(g_link.closed, 1);
    EXPECT_TRUE(linkExists("qortap0")) << "persist-tun keeps the device";
    EXPECT_TRUE(hasRoute("10.77.0.0", "10.8.0.2"));
    EXPECT_EQ(calls().size(), 2u) << "no down script without up-restart";

    init_instance(&c_, nullptr, 0);
    // The test did not clear SIGUSR1 itself, so this also shows that a new run starts by dropping
    // the old signal.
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
    // In order these are up, route-up, route-up of the second run, and down. The final down
    // reports "init" even after a restart, unlike the one run for SIGUSR1 under up-restart.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3], "down init " + dev + " " + dev + " 1500 1500 10.8.0.1 255.255.255.0 init");
}

// The default topology (net30) gives the device a host address with the
// far end as peer; the route via that peer (the default route gateway)
// goes in, and comes out again at the end.
TEST_F(InstanceRoot, Net30RouteViaThePeerGoesIn) {
    read(
        "dev tun\nifconfig 10.8.0.1 10.8.0.2\nremote 192.0.2.5\nroute-method ipapi\nroute-delay 0\n"
        "route 10.77.0.0 255.255.0.0\nverb 4");
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(siginfo_static().pending, 0) << log_.read();
    ASSERT_NE(c_.c1.tun, nullptr);
    up();
    EXPECT_TRUE(hasRoute("10.77.0.0", "10.8.0.2")) << log_.read();
    // Finding the route in the table is not enough here; the gateway check must not have
    // complained about the peer address on the way.
    EXPECT_EQ(log_.read().find("not reachable on any active"), std::string::npos) << log_.read();

    deliver(SIGTERM);
    close_instance_context(&c_, 0);
    EXPECT_FALSE(hasRoute("10.77.0.0", "10.8.0.2"));
    EXPECT_FALSE(linkExists("qortap0"));
}

TEST_F(InstanceRoot, UpRestartRunsDownAndUpAcrossARestart) {
    read(
        "dev tun\ntopology subnet\nifconfig 10.8.0.1 255.255.255.0\nroute-gateway 10.8.0.2\nremote "
        "192.0.2.5\npersist-tun\nup-restart\nscript-security 2\nup " +
        hook_ + "\ndown " + hook_);
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(siginfo_static().pending, 0) << log_.read();
    // From here on the scripts are told "restart" instead of "init", which the last two of the
    // three recorded lines show.
    c_.first_init = false;
    deliver(SIGUSR1);
    close_instance_context(&c_, 0);
    init_instance(&c_, nullptr, 0);
    const std::vector<std::string> all = calls();
    // up() is never called, so no route-up line can mix in: the lines are the first up, the down
    // at the restart and the up after it.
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
    // The instance still comes up. A script refused by the level costs two log lines and does not
    // stop the run.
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
    // The call takes no context, since a fatal error can come from code that has none; it works on
    // the device registered as open.
    abort_open_tun();
    EXPECT_FALSE(linkExists("qortap0"));
    EXPECT_FALSE(hasRoute("10.77.0.0", "10.8.0.2"));
    // No up script is configured, so the one line is the down script.
    EXPECT_EQ(calls().size(), 1u);
    abort_open_tun();  // nothing owned any more: nothing happens
}

// A TCP listener on loopback inside the test's namespace.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener() {
        // Port 0 lets the kernel choose a free one, and getsockname reads it back for the
        // configuration.
        sockaddr_in a = qor::testing::netns::ipv4Endpoint("127.0.0.1", 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Returns a descriptor the caller must close, or -1 when no client came within the bound.
    int acceptOne() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, scaledMs(std::chrono::seconds(2))) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

TEST_F(InstanceRoot, TcpClientLinkConnectsAtInitAndSigtermClosesEverything) {
    // This must precede init_instance, because SetUp has installed the fakes and the real write
    // below needs a real endpoint.
    instance_link_ops_set(nullptr);  // the real link endpoint
    Listener server;
    read(
        "dev tun\ntopology subnet\nifconfig 10.8.0.1 255.255.255.0\nroute-gateway 10.8.0.2\nproto "
        "tcp-client\nremote 127.0.0.1 " +
        std::to_string(server.port) +
        "\nroute-method ipapi\nroute-delay 0\nroute 10.77.0.0 255.255.0.0\nscript-security 2\nup " + hook_ +
        "\ndown " + hook_);
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(siginfo_static().pending, 0) << log_.read();
    up();
    // Accepting this late works on a single thread: the kernel completes the handshake into the
    // listen queue, so the client's connect in init returns without an accept.
    const int peer = server.acceptOne();
    ASSERT_GE(peer, 0) << log_.read();
    EXPECT_TRUE(hasRoute("10.77.0.0", "10.8.0.2"));
    EXPECT_NE(
        log_.read().find("TCP connection established with [AF_INET]127.0.0.1:" + std::to_string(server.port)),
        std::string::npos);

    // A packet on the link goes out with its 2-byte length.
    buffer out = buffer_alloc(64);
    // Leaves room in front of the data, where the link puts its 2-byte length.
    out.offset = 16;
    buf_write(&out, "abc", 3);
    link_write(static_cast<link_endpoint*>(c_.c2.link), &out, nullptr);
    buffer_free(&out);
    uint8_t got[5] = {};
    // A stream may hand over its bytes in pieces, so the read waits for all 5: two of length and
    // three of data.
    ASSERT_EQ(::recv(peer, got, 5, MSG_WAITALL), 5);
    // The length is big-endian, 00 03. The literal is split because "\x03abc" would read a, b and
    // c as further hex digits.
    EXPECT_EQ(std::memcmp(got,
                          "\x00\x03"
                          "abc",
                          5),
              0);

    deliver(SIGTERM);
    close_instance_context(&c_, 0);
    pollfd p{peer, POLLIN, 0};
    // A closed connection also counts as readable, and the recv that follows then returns 0.
    ASSERT_EQ(::poll(&p, 1, scaledMs(std::chrono::seconds(2))), 1);
    EXPECT_EQ(::recv(peer, got, 1, 0), 0) << "the link is closed";
    ::close(peer);
    EXPECT_FALSE(linkExists("qortap0"));
    EXPECT_FALSE(hasRoute("10.77.0.0", "10.8.0.2"));
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].substr(0, 10), "down init ");
}

void noSleepMs(unsigned) {}

// A link that cannot connect ends the set-up through its signal exit: the
// device it had opened is closed again and its down script runs.
TEST_F(InstanceRoot, LinkThatCannotConnectLeavesNothingBehind) {
    instance_link_ops_set(nullptr);
    engine_hooks_update([](engine_hooks& h) {
        h.link_sleep = noSleepMs;
        h.link_pending_signal = nullptr;
    });
    int port = 0;
    // Holding the port without listening makes each connect fail at once and keeps the number from
    // going to another socket.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
    {
        sockaddr_in a = qor::testing::netns::ipv4Endpoint("127.0.0.1", 0);
        ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    read("dev tun\ntopology subnet\nifconfig 10.8.0.1 255.255.255.0\nproto tcp-client\nremote 127.0.0.1 " +
         std::to_string(port) + "\nconnect-retry-max 2\nscript-security 2\nup " + hook_ + "\ndown " + hook_);
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    // Put back before the first check, since a failed ASSERT would leave the test and TearDown
    // does not reset these two hooks.
    engine_hooks_update([](engine_hooks& h) {
        h.link_sleep = nullptr;
        h.link_pending_signal = nullptr;
    });
    ::close(closed);
    // Failing to connect asks for a restart, not for an end. The text names the function that
    // raised it.
    EXPECT_EQ(siginfo_static().pending, SIG_NUM_USR1) << log_.read();
    EXPECT_STREQ(siginfo_static().text, "init_instance");
    EXPECT_EQ(c_.c1.tun, nullptr);
    EXPECT_FALSE(linkExists("qortap0"));
    const std::vector<std::string> all = calls();
    // The device opens before the link connects, so the up script has already run and needs its
    // matching down.
    ASSERT_EQ(all.size(), 2u) << log_.read();
    EXPECT_EQ(all[0].substr(0, 8), "up init ");
    EXPECT_EQ(all[1].substr(0, 10), "down init ");
    EXPECT_NE(all[1].find(" init"), std::string::npos);
}

// Two instances on "null" devices joined by their real links on loopback.
// The loop that moves packets between device side and link is the test's
// own: fragment (when the instance fragments), write on one link, read on
// the other, reassemble.
class InstancePair : public InstanceRoot {
protected:
    // Each side has a signal state of its own, so stopping one, or a failure in it, does not show
    // up as a signal on the other.
    struct Side {
        instance_context c;
        signal_state sig;
        // The cast holds only for links made by the real operations, which each pair test selects
        // first.
        link_endpoint* link() { return static_cast<link_endpoint*>(c.c2.link); }
    };
    // Both sides are closed before the base class restores the hooks and operations they were
    // opened with.
    void TearDown() override {
        for (Side* s : {&a_, &b_}) {
            s->sig.pending = SIG_NUM_TERM;
            close_instance_context(&s->c, CLOSE_FREE_GC);
        }
        InstanceRoot::TearDown();
    }
    // Does for one side what read() and the two init calls do for the single instance. For a TCP
    // server it returns only once the client has connected or a signal ends the wait.
    void start(Side& s, const std::string& config) {
        options_set_defaults(&s.c.opts);
        s.c.sigctx.sig = &s.sig;
        env_set* es = env_set_new();
        config_text_read("[TEST]", &s.c.opts, config.c_str(), 0, 0x8000u | 0x40u, OPTION_CLASS_ALL, es);
        env_set_free(es);
        options_postprocess(&s.c.opts);
        init_context_level1(&s.c);
        init_instance(&s.c, nullptr, 0);
    }
    // The socket is closed again so that the instance can bind the number itself. TCP and UDP
    // ports are separate, hence the type.
    static int freePort(int type) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a = qor::testing::netns::ipv4Endpoint("127.0.0.1", 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    // One packet from `from`'s device side to `to`'s; what arrives whole.
    static std::vector<uint8_t> forward(Side& from, Side& to, const std::vector<uint8_t>& packet) {
        // All packets of one datagram are collected before the first is sent, so the fragmenting
        // side is finished when the receiving starts.
        std::vector<std::vector<uint8_t>> wire;
        {
            buffer b = buffer_alloc(8192);
            buf_init(&b, 128);
            buf_write(&b, packet.data(), static_cast<int>(packet.size()));
            // A copy of the descriptor, not of the bytes. Fragmenting may point b at other
            // storage, and the block allocated here must still be the one freed.
            buffer keep = b;
            if (from.c.c2.frag_state) {
                frag_send(from.c.c2.frag_state, &b, &from.c.c2.frag_frame);
                if (BLEN(&b)) wire.emplace_back(buffer_ptr(&b), buffer_ptr(&b) + BLEN(&b));
                // frag_send yields at most the first piece and this loop fetches the rest. The
                // limit of 40 ends it if the sender never runs dry.
                for (int i = 0;
                     i < 40 && fragment_ready_to_send(from.c.c2.frag_state, &b, &from.c.c2.frag_frame); ++i)
                    wire.emplace_back(buffer_ptr(&b), buffer_ptr(&b) + BLEN(&b));
            } else {
                wire.emplace_back(packet);
            }
            buffer_free(&keep);
        }
        for (const auto& w : wire) {
            buffer out = buffer_alloc(8192);
            buf_init(&out, 128);
            buf_write(&out, w.data(), static_cast<int>(w.size()));
            int n = -1;
            // The sockets do not block, so a full one makes the write fail for a moment; it is
            // tried up to 100 times, 2 ms apart.
            for (int i = 0; i < 100 && n < 0; ++i) {
                n = link_write(from.link(), &out, &from.c.c1.addrs.actual);
                if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            buffer_free(&out);
            // A stream write counts its 2-byte length too.
            EXPECT_EQ(n, static_cast<int>(w.size()) + (link_is_stream(from.link()) ? 2 : 0));
        }
        // Read until a whole packet comes out, bounded in rounds and time.
        const bool stream = link_is_stream(to.link());
        const auto until =
            std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(2));
        for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < until; ++round) {
            // A datagram link queues a receive on each round, a stream link only when its read
            // set-up asks for more bytes.
            if (stream ? stream_read_setup(to.link()) : true) socket_queue_receive(to.link());
            buffer in;
            socket_address src{};
            const int n = link_read(to.link(), &in, &src);
            if (n <= 0) {
                // Nothing usable has come yet. Waiting up to 5 ms for data keeps the rounds from
                // being used up in a busy loop.
                pollfd p{to.link()->sd, POLLIN, 0};
                ::poll(&p, 1, 5);
                continue;
            }
            buffer copy = buffer_alloc(8192);
            buf_init(&copy, 128);
            buf_write(&copy, buffer_ptr(&in), n);
            buffer work = copy;
            // Leaves the buffer empty until the last missing fragment is in, so the outer loop
            // goes on reading after each earlier one.
            if (to.c.c2.frag_state) frag_receive(to.c.c2.frag_state, &work, &to.c.c2.frag_frame);
            std::vector<uint8_t> whole;
            if (BLEN(&work) > 0) whole.assign(buffer_ptr(&work), buffer_ptr(&work) + BLEN(&work));
            buffer_free(&copy);
            if (!whole.empty()) return whole;
        }
        // An empty result never equals a packet the tests send, so a timeout fails the caller's
        // comparison.
        return {};
    }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        // The i / 7 term keeps the bytes from repeating every 256, so swapped or shifted fragments
        // show up. With seed 60, byte 7 is 60 + 91 + 1 = 152, and sums above 255 wrap.
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(seed + i * 13 + i / 7);
        return v;
    }
    Side a_, b_;
};

TEST_F(InstancePair, DatagramLinksCarryFragmentedPacketsBothWays) {
    instance_link_ops_set(nullptr);
    const int pa = freePort(SOCK_DGRAM), pb = freePort(SOCK_DGRAM);
    const std::string common = "dev null\nproto udp\nfragment 400\nlocal 127.0.0.1\nremote 127.0.0.1\n";
    start(a_, common + "lport " + std::to_string(pa) + "\nrport " + std::to_string(pb));
    start(b_, common + "lport " + std::to_string(pb) + "\nrport " + std::to_string(pa));
    ASSERT_EQ(a_.sig.pending, 0) << log_.read();
    ASSERT_EQ(b_.sig.pending, 0) << log_.read();
    ASSERT_NE(a_.c.c2.frag_state, nullptr);
    // With a limit of 400, 60 bytes fit in one piece, while 1000 need at least three and 1400 at
    // least four.
    for (size_t n : {60u, 399u, 1000u, 1400u}) {
        const std::vector<uint8_t> p = pattern(n, static_cast<uint8_t>(n));
        EXPECT_EQ(forward(a_, b_, p), p) << n << " bytes a->b";
        EXPECT_EQ(forward(b_, a_, p), p) << n << " bytes b->a";
    }
}

TEST_F(InstancePair, StreamLinksCarryFramedPacketsBothWays) {
    instance_link_ops_set(nullptr);
    const int port = freePort(SOCK_STREAM);
    // The server waits for its client in init: it starts on a thread of its
    // own, bounded by the client's connect and a stop signal otherwise.
    std::promise<void> started;
    std::thread server([&] {
        start(a_,
              "dev null\nproto tcp-server\nfloat\nup-delay\nlocal 127.0.0.1\nlport " + std::to_string(port));
        started.set_value();
    });
    // Gives the server time to listen. If it is slower than that, the client's connect-retry
    // covers the gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    start(b_, "dev null\nproto tcp-client\nremote 127.0.0.1 " + std::to_string(port) + "\nconnect-retry 1");
    std::future<void> done = started.get_future();
    // If the server is still waiting, the stop signal set below ends its loop, so that join()
    // returns and the check after it reports the failure.
    if (done.wait_for(qor::testing::support::scaled(std::chrono::seconds(5))) != std::future_status::ready)
        a_.sig.pending = SIG_NUM_TERM;
    server.join();
    ASSERT_EQ(a_.sig.pending, 0) << log_.read();
    ASSERT_EQ(b_.sig.pending, 0) << log_.read();
    // The two extra bytes are the length in front of each packet on a stream.
    EXPECT_EQ(a_.c.c2.frame_.extra_frame, 2);
    for (size_t n : {1u, 100u, 1400u}) {
        const std::vector<uint8_t> p = pattern(n, static_cast<uint8_t>(n + 1));
        EXPECT_EQ(forward(b_, a_, p), p) << n << " bytes client->server";
        EXPECT_EQ(forward(a_, b_, p), p) << n << " bytes server->client";
    }
}

}  // namespace
}  // namespace tunproxy
