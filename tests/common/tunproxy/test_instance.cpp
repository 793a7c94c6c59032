// Instance set-up and teardown without a device of the system: the restart
// pause, profile selection, the frame, warnings, timers, the refusal to
// start without a remote, and the close order on a "null" device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tunproxy/engine_hooks.h"
#include "common/tunproxy/cached_time.h"
#include "common/tunproxy/error.h"
#include "common/tunproxy/instance.h"
#include "common/tunproxy/link_proto.h"
#include "common/tunproxy/misc.h"
#include "common/tunproxy/option_checks.h"
#include "common/tunproxy/status.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "tests/common/tunproxy/support_options.h"

namespace tunproxy {
namespace {

using testing::countOf;

std::vector<int> g_slept;
void recordSleep(int seconds) {
    g_slept.push_back(seconds);
}

class Instance : public ::testing::Test {
protected:
    void SetUp() override {
        debug_level_set(4);
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = testing::numericLookup;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        const instance_link_ops none;  // these instances run without a link
        instance_link_ops_set(&none);
        engine_hooks_update([](engine_hooks& h) { h.instance_sleep = recordSleep; });
        g_slept.clear();
        options_set_defaults(&c_.opts);
        c_.sigctx.sig = &sig_;
    }
    void TearDown() override {
        close_instance_context(&c_, CLOSE_FREE_GC);
        instance_link_ops_set(nullptr);
        engine_hooks_update([](engine_hooks& h) { h.instance_sleep = nullptr; });
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        script_security_set(SSEC_BUILT_IN);
    }
    void read(const std::string& text) {
        env_set* es = env_set_new();
        config_text_read("[TEST]", &c_.opts, text.c_str(), 0, 0x8000u | 0x40u, OPTION_CLASS_ALL, es);
        env_set_free(es);
        options_postprocess(&c_.opts);
    }
    std::string log() const { return dir_.read(); }

    testing::LogDir dir_;
    signal_state sig_;
    instance_context c_;
};

TEST_F(Instance, RestartPauseTable) {
    struct Row {
        const char* config;
        int override_;
        int seconds;
    } rows[] = {
        {"proto udp", 0, 2},
        {"proto udp6", 0, 2},
        {"proto udp\nsocks-proxy 127.0.0.1 1080\nconnect-retry 7", 0, 7},
        {"proto udp\nhttp-proxy 127.0.0.1 3128\nconnect-retry 9", 0, 9},
        {"proto tcp-client\nconnect-retry 4", 0, 4},
        {"proto tcp6-client\nconnect-retry 6", 0, 6},
        {"proto tcp-server", 0, 1},
        {"proto tcp6-server", 0, 1},
        {"proto tcp-client\nconnect-retry 4", -1, 0},  // -1: no pause at all
        {"proto udp", 30, 30},                         // a longer override wins
        {"proto tcp-client\nconnect-retry 8", 3, 8},   // a shorter one does not
        {"proto udp\ngremlin 1", 0, 0},
        {"proto udp\ngremlin 4", 0, 0},
        {"proto udp\ngremlin 8", 0, 2},  // bit 3 is not a network gremlin
    };
    for (const Row& r : rows) {
        options_gc_free(&c_.opts);
        options_set_defaults(&c_.opts);
        env_set* es = env_set_new();
        config_text_read("[TEST]", &c_.opts, r.config, 0, 0x8000u | 0x40u, OPTION_CLASS_ALL, es);
        env_set_free(es);
        c_.restart_sleep_override = r.override_;
        EXPECT_EQ(restart_pause_seconds(&c_), r.seconds) << r.config << " override " << r.override_;
        EXPECT_EQ(c_.restart_sleep_override, 0) << "the override is used once";
    }
}

TEST_F(Instance, RestartPauseSleepsAndLogsOnlyWhenThereIsOne) {
    read("dev null\nproto udp\nverb 3");
    c_.restart_sleep_override = 30;
    restart_pause(&c_);
    c_.restart_sleep_override = -1;
    restart_pause(&c_);
    EXPECT_EQ(g_slept, std::vector<int>{30});
    const std::string text = log();
    EXPECT_EQ(countOf(text, "Restart pause, 30 second(s)"), 1) << text;
    EXPECT_EQ(countOf(text, "Restart pause"), 1);
}

// A list of n entries; disabled[i] marks entry i disabled.
void makeList(options* o, const std::vector<bool>& disabled) {
    for (size_t i = 0; i < disabled.size(); ++i) {
        connection_entry* ce = connection_entry_add(o, LOG_WARNING);
        ce->remote = i == 0 ? "10.0.0.1" : (i == 1 ? "10.0.0.2" : "10.0.0.3");
        ce->flags = disabled[i] ? CONNECTION_DISABLED : 0;
    }
    o->connection_list->current = -1;
}

TEST_F(Instance, ProfilesSkipDisabledEntriesAndWrap) {
    makeList(&c_.opts, {false, true, false});
    std::vector<std::string> picked;
    for (int i = 0; i < 4; ++i) {
        select_next_profile(&c_.opts);
        picked.push_back(c_.opts.ce.remote);
    }
    EXPECT_EQ(picked, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(c_.opts.connection_list->cycles, 1);  // one wrap after the first pass

    // no_advance keeps the current entry once.
    c_.opts.connection_list->no_advance = true;
    select_next_profile(&c_.opts);
    EXPECT_STREQ(c_.opts.ce.remote, "10.0.0.3");
    EXPECT_FALSE(c_.opts.connection_list->no_advance);
}

TEST_F(Instance, RemoteHintReplacesTheRemoteOnlyInTheFirstCycle) {
    makeList(&c_.opts, {false});
    c_.opts.remote_ip_hint = "10.9.9.9";
    select_next_profile(&c_.opts);
    EXPECT_STREQ(c_.opts.ce.remote, "10.9.9.9");
    select_next_profile(&c_.opts);  // wraps: cycle 2
    EXPECT_STREQ(c_.opts.ce.remote, "10.0.0.1");
}

TEST_F(Instance, AllProfilesDisabledEndsWithNoUsableProfiles) {
    makeList(&c_.opts, {true, true, true});
    EXPECT_FATAL_LOGGED(select_next_profile(&c_.opts), "No usable connection profiles are present");
}

TEST_F(Instance, EmptyProfileListEndsTheSameWayInsteadOfReadingPastIt) {
    c_.opts.connection_list =
        static_cast<connection_list*>(gc_arena_malloc(sizeof(connection_list), true, &c_.opts.gc));
    c_.opts.connection_list->current = -1;
    EXPECT_FATAL_LOGGED(select_next_profile(&c_.opts), "No usable connection profiles are present");
}

TEST_F(Instance, StreamProfileFrameCarriesTheTwoByteLength) {
    // Hand computation: the defaults give link MTU 1500 (tun-mtu 1500, no
    // extras); udp adds nothing, tcp 2 bytes of length prefix.
    read("dev null");
    instance_frame_init(&c_);
    const frame udp = c_.c2.frame_;
    c_.c2 = instance_level2{};
    c_.opts.ce.proto = PROTO_TCPv4_CLIENT;
    instance_frame_init(&c_);
    const frame tcp = c_.c2.frame_;
    EXPECT_EQ(udp.extra_frame, 0);
    EXPECT_EQ(tcp.extra_frame, 2);
    EXPECT_EQ(udp.link_mtu, 1500);
    EXPECT_EQ(tcp.link_mtu, 1502);  // the tun MTU stays 1500
    EXPECT_EQ(udp.extra_link, 3);
    EXPECT_EQ(udp.extra_buffer, 12);  // 4 from finalising, 8 more here
    EXPECT_EQ(udp.align_flags & 0xE, 0xEu);
}

TEST_F(Instance, FrameWarnings) {
    read("dev null\nfragment 1200\nmtu-test\ntun-mtu 1400");
    instance_frame_init(&c_);
    const std::string text = log();
    EXPECT_NE(
        text.find("WARNING: using --fragment and --mtu-test together may produce an inaccurate MTU test "
                  "result"),
        std::string::npos);
    EXPECT_NE(
        text.find("WARNING: normally if you use --mssfix and/or --fragment, you should also set --tun-mtu "
                  "1500 (currently it is 1400)"),
        std::string::npos)
        << text;
}

TEST_F(Instance, ScriptSecurityNoteFollowsTheLevel) {
    struct Row {
        int level;
        const char* text;
    } rows[] = {
        {0,
         "NOTE: starting with Tunnel 1.0, '--script-security 2' or higher is required to call user-defined "
         "scripts or executables"},
        {1, "NOTE: starting with Tunnel 1.0, '--script-security 2' or higher is required"},
        {2,
         "NOTE: the current --script-security setting may allow this configuration to call user-defined "
         "scripts"},
        {3,
         "WARNING: the current --script-security setting may allow passwords to be passed to scripts via "
         "environmental variables"},
    };
    options o;
    options_set_defaults(&o);
    o.user_script_used = true;
    for (const Row& r : rows) {
        testing::LogDir d;
        script_security_set(r.level);
        instance_option_warnings(&o);
        const std::string text = d.read();
        EXPECT_NE(text.find(r.text), std::string::npos) << r.level << "\n" << text;
        EXPECT_EQ(countOf(text, "script-security"), 1) << "exactly one note at level " << r.level;
    }
    options_gc_free(&o);
}

TEST_F(Instance, OptionWarnings) {
    options o;
    options_set_defaults(&o);
    o.ping_send_timeout = 10;
    o.chroot_dir = "/var/empty";
    instance_option_warnings(&o);
    const std::string text = log();
    for (const char* w : {"WARNING: --ping should normally be used with --ping-restart or --ping-exit",
                          "without persist-tun -- this may cause restarts to fail",
                          "without persist-key -- this may cause restarts to fail",
                          "WARNING: you are using chroot without specifying user and group"})
        EXPECT_NE(text.find(w), std::string::npos) << w;
    options_gc_free(&o);
}

TEST_F(Instance, PingSendFiresAtTheFirstCheckOthersAfterTheirInterval) {
    c_.opts.ping_send_timeout = 10;
    c_.opts.ping_rec_timeout = 60;
    c_.opts.inactivity_timeout = 300;
    c_.opts.mtu_test = true;
    arm_timers(&c_, false);
    const int64_t now = cached_now_get();
    wakeup_time w{1000, 0};
    EXPECT_TRUE(event_timer_trigger(&c_.c2.ping_send_timer, &w));
    EXPECT_FALSE(event_timer_trigger(&c_.c2.ping_recv_timer, &w));
    EXPECT_FALSE(event_timer_trigger(&c_.c2.inactivity_timer, &w));
    EXPECT_FALSE(event_timer_trigger(&c_.c2.connect_wait_timer, &w));
    EXPECT_FALSE(event_timer_trigger(&c_.c2.mtu_test_timer, &w));
    EXPECT_FALSE(event_timer_defined(&c_.c2.options_check_timer)) << "no options texts: no check";
    EXPECT_EQ(w.sec, 1);  // the connect-wait timer is the soonest

    cached_time_update_usec(now + 3, 0);
    EXPECT_TRUE(event_timer_trigger(&c_.c2.connect_wait_timer, nullptr));
    EXPECT_TRUE(event_timer_trigger(&c_.c2.mtu_test_timer, nullptr));
    EXPECT_FALSE(event_timer_trigger(&c_.c2.ping_recv_timer, nullptr));
    cached_time_update_usec(now + 60, 0);
    EXPECT_TRUE(event_timer_trigger(&c_.c2.ping_recv_timer, nullptr));
    EXPECT_FALSE(event_timer_trigger(&c_.c2.inactivity_timer, nullptr));

    // Deferred arming leaves the start-up timers alone.
    instance_context d;
    d.opts = c_.opts;
    options_detach(&d.opts);
    arm_timers(&d, true);
    EXPECT_FALSE(event_timer_defined(&d.c2.connect_wait_timer));
    EXPECT_FALSE(event_timer_defined(&d.c2.mtu_test_timer));
    EXPECT_TRUE(event_timer_defined(&d.c2.ping_send_timer));
}

TEST_F(Instance, NoRemoteIsRefusedUnlessFloatAcknowledgesIt) {
    read("dev null\nproto udp");
    init_instance(&c_, nullptr, 0);
    EXPECT_EQ(sig_.pending, SIG_NUM_TERM);
    EXPECT_STREQ(sig_.text, "no-remote");
    EXPECT_EQ(c_.c1.tun, nullptr) << "nothing was opened";
    EXPECT_NE(log().find("Refusing to start without --remote"), std::string::npos);
}

TEST_F(Instance, NullDeviceRunsAndSigusr1KeepsStatusWhileSigtermClosesIt) {
    const std::string status = dir_.dir() + "/status";
    read("dev null\nproto udp\nfloat\npersist-tun\nstatus " + status + "\nverb 4");
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(sig_.pending, 0) << log();
    ASSERT_NE(c_.c1.tun, nullptr);
    ASSERT_NE(c_.c1.status, nullptr);
    EXPECT_NE(c_.c2.events, nullptr);
    EXPECT_NE(c_.c2.buffers, nullptr);
    EXPECT_TRUE(c_.c2.tun_opened);
    std::string text = log();
    EXPECT_NE(text.find("Tunnel built without OpenSSL"), std::string::npos);
    EXPECT_NE(text.find("Local Options String: '"), std::string::npos);

    sig_.pending = SIG_NUM_USR1;
    close_instance_context(&c_, 0);
    EXPECT_NE(c_.c1.tun, nullptr) << "persist-tun keeps the device";
    EXPECT_NE(c_.c1.status, nullptr) << "SIGUSR1 keeps the status output";
    EXPECT_EQ(c_.c2.events, nullptr);

    c_.first_init = false;
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(sig_.pending, 0);
    EXPECT_EQ(g_slept, std::vector<int>{2});
    EXPECT_FALSE(c_.c2.tun_opened);
    EXPECT_NE(log().find("Preserving previous TUN/TAP instance: null"), std::string::npos);

    sig_.pending = SIG_NUM_TERM;
    close_instance_context(&c_, 0);
    EXPECT_EQ(c_.c1.tun, nullptr);
    EXPECT_EQ(c_.c1.status, nullptr);
}

TEST_F(Instance, FragmentationAndShaperAreSetUpFromTheOptions) {
    read("dev null\nproto udp\nfloat\nfragment 1200\nverb 4");
    c_.opts.shaper = 50;  // below what the option takes: the shaper clamps it
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(sig_.pending, 0) << log();
    ASSERT_NE(c_.c2.frag_state, nullptr);
    // The fragment header is 4 bytes on top of the 1500-byte tun MTU;
    // fragments are cut at 1200 bytes; mssfix keeps its default of 1450.
    EXPECT_EQ(c_.c2.frame_.extra_frame, 4);
    EXPECT_EQ(c_.c2.frame_.link_mtu, 1504);
    EXPECT_EQ(c_.c2.frag_frame.link_mtu_dynamic, 1200);
    EXPECT_EQ(c_.c2.frame_.link_mtu_dynamic, 1450);
    EXPECT_EQ(c_.c2.shaper_.rate, 100) << "rates below 100 bytes per second are raised to 100";
    const std::string text = log();
    EXPECT_NE(text.find("Output Traffic Shaping initialized at 100 bytes per second"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Fragmentation MTU parms [ L:1504 D:1200"), std::string::npos);
    sig_.pending = SIG_NUM_TERM;
    close_instance_context(&c_, 0);
    EXPECT_EQ(c_.c2.frag_state, nullptr);
}

TEST_F(Instance, ChildAndCloneUseTheParentsDeviceWithoutOwningIt) {
    read("dev null\nproto udp\nfloat");
    init_context_level1(&c_);
    init_instance(&c_, nullptr, 0);
    ASSERT_EQ(sig_.pending, 0) << log();

    instance_context child;
    make_child_context(&child, &c_);
    EXPECT_EQ(child.context_mode, CM_CHILD_UDP);
    EXPECT_EQ(child.c1.tun, c_.c1.tun);
    EXPECT_FALSE(child.c1.tun_owned);
    EXPECT_EQ(child.c2.buffers, c_.c2.buffers);
    EXPECT_FALSE(child.c2.buffers_owned);
    EXPECT_EQ(child.c2.events, nullptr) << "a datagram child waits in its parent's set";
    ASSERT_NE(child.sigctx.sig, nullptr);
    EXPECT_NE(child.sigctx.sig, c_.sigctx.sig) << "a child has a signal state of its own";
    close_instance_context(&child, CLOSE_FREE_GC);
    EXPECT_NE(c_.c1.tun, nullptr);
    EXPECT_NE(c_.c2.buffers, nullptr);

    instance_context clone;
    clone_top_context(&clone, &c_);
    EXPECT_EQ(clone.context_mode, CM_TOP_CLONE);
    EXPECT_FALSE(clone.first_init);
    EXPECT_FALSE(clone.c1.tun_owned);
    EXPECT_TRUE(clone.c2.events_owned);
    EXPECT_NE(clone.c2.events, c_.c2.events);
    close_instance_context(&clone, CLOSE_FREE_GC);
    EXPECT_EQ(clone.c2.events, nullptr);
    EXPECT_NE(c_.c1.tun, nullptr) << "closing a clone leaves the top instance running";
    EXPECT_NE(c_.c2.events, nullptr);
}

TEST_F(Instance, SignalDuringThePauseEndsInitThroughItsExit) {
    read("dev null\nproto udp\nfloat");
    c_.first_init = false;
    engine_hooks_update(
        [](engine_hooks& h) { h.instance_sleep = [](int) { siginfo_static().pending = SIG_NUM_TERM; }; });
    c_.sigctx.sig = &siginfo_static();
    init_instance(&c_, nullptr, 0);
    EXPECT_EQ(siginfo_static().pending, SIG_NUM_TERM);
    EXPECT_STREQ(siginfo_static().text, "init_instance");
    EXPECT_EQ(c_.c1.tun, nullptr);
    signal_clear(&siginfo_static());
    c_.sigctx.sig = &sig_;
}

TEST_F(Instance, CloseFlagsTurnSigusr1IntoSighup) {
    struct Row {
        bool hard;
        unsigned flags;
        int after;
    } rows[] = {
        {false, 0, SIG_NUM_USR1},
        {false, CLOSE_USR1_TO_HUP, SIG_NUM_HUP},
        {true, CLOSE_HARD_USR1_TO_HUP, SIG_NUM_HUP},
        {false, CLOSE_HARD_USR1_TO_HUP, SIG_NUM_USR1},
    };
    for (const Row& r : rows) {
        sig_.pending = SIG_NUM_USR1;
        sig_.hard = r.hard;
        close_instance_context(&c_, r.flags | CLOSE_KEEP_INSTANCE);
        EXPECT_EQ(sig_.pending, r.after) << "hard " << r.hard << " flags " << r.flags;
    }
    signal_clear(&sig_);
}

TEST_F(Instance, RemapTurnsASigusr1LeftByInitIntoTheConfiguredSignal) {
    read("dev null\nproto udp\nfloat\nremap-usr1 SIGHUP");
    c_.first_init = false;
    c_.sigctx.sig = &siginfo_static();
    engine_hooks_update(
        [](engine_hooks& h) { h.instance_sleep = [](int) { raise_signal_soft(SIG_NUM_USR1, "test"); }; });
    init_instance_remap(&c_, nullptr, 0);
    EXPECT_EQ(siginfo_static().pending, SIG_NUM_HUP);
    signal_clear(&siginfo_static());
    c_.sigctx.sig = &sig_;
}

TEST_F(Instance, PullMaskAndPulledOptionReports) {
    EXPECT_EQ(pull_option_mask(&c_) & (OPTION_CLASS_ROUTE | OPTION_CLASS_IPWIN32),
              OPTION_CLASS_ROUTE | OPTION_CLASS_IPWIN32);
    c_.opts.route_nopull = true;
    EXPECT_EQ(pull_option_mask(&c_) & (OPTION_CLASS_ROUTE | OPTION_CLASS_IPWIN32), 0u);
    EXPECT_EQ(pull_option_mask(&c_) & OPTION_CLASS_SCRIPT, 0u) << "a peer never sets scripts";

    struct Row {
        unsigned cls;
        const char* text;
    } rows[] = {
        {OPTION_CLASS_TIMER, "OPTIONS IMPORT: timers and/or timeouts modified"},
        {OPTION_CLASS_SHAPER, "OPTIONS IMPORT: traffic shaper enabled"},
        {OPTION_CLASS_SOCKBUF, "OPTIONS IMPORT: --sndbuf/--rcvbuf options modified"},
        {OPTION_CLASS_SOCKFLAGS, "OPTIONS IMPORT: --socket-flags option modified"},
        {OPTION_CLASS_PERSIST, "OPTIONS IMPORT: --persist options modified"},
        {OPTION_CLASS_UP, "OPTIONS IMPORT: --ifconfig/up options modified"},
        {OPTION_CLASS_ROUTE, "OPTIONS IMPORT: route options modified"},
        {OPTION_CLASS_IPWIN32, "OPTIONS IMPORT: --ip-win32 and/or --dhcp-option options modified"},
        {OPTION_CLASS_SETENV, "OPTIONS IMPORT: environment modified"},
        {OPTION_CLASS_EXPLICIT_EXIT, "OPTIONS IMPORT: explicit notify parm(s) modified"},
    };
    c_.opts.verbosity = 4;
    for (const Row& r : rows) {
        testing::LogDir d;
        debug_level_set(4);
        apply_pulled_options(&c_, r.cls);
        EXPECT_NE(d.read().find(r.text), std::string::npos) << r.text;
    }
    debug_level_set(4);
    c_.opts.ce.proto = PROTO_TCPv4_CLIENT;
    c_.opts.ce.explicit_exit_notification = 2;
    apply_pulled_options(&c_, OPTION_CLASS_EXPLICIT_EXIT);
    EXPECT_EQ(c_.opts.ce.explicit_exit_notification, 0);
    EXPECT_NE(log().find("OPTIONS IMPORT: --explicit-exit-notify can only be used with --proto udp"),
              std::string::npos);
}

TEST_F(Instance, PushedExplicitExitNotifyIsTakenUnderThePullMask) {
    // A real pushed list through the reader: the instance's pull mask allows
    // the exit notification, and the classes the push changed drive what the
    // instance applies.
    read("dev null\nproto udp\nfloat");
    c_.opts.option_classes_taken = 0;
    const std::string list = "explicit-exit-notify 3,ping 7";
    buffer b;
    buffer_set_read(&b, reinterpret_cast<const uint8_t*>(list.data()), list.size());
    env_set* es = env_set_new();
    EXPECT_TRUE(pushed_options_apply(&c_.opts, &b, pull_option_mask(&c_), es));
    env_set_free(es);
    EXPECT_EQ(c_.opts.ce.explicit_exit_notification, 3);
    EXPECT_EQ(c_.opts.ping_send_timeout, 7);
    EXPECT_EQ(log().find("cannot be used in this context"), std::string::npos) << log();
    EXPECT_NE(c_.opts.option_classes_taken & OPTION_CLASS_EXPLICIT_EXIT, 0u);
    EXPECT_EQ(c_.opts.option_classes_taken & OPTION_CLASS_CONNECTION, 0u) << "not a connection option here";
    apply_pulled_options(&c_, c_.opts.option_classes_taken);
    EXPECT_EQ(c_.sigctx.explicit_exit_notification, 3);
    EXPECT_NE(log().find("OPTIONS IMPORT: explicit notify parm(s) modified"), std::string::npos);
    EXPECT_NE(log().find("OPTIONS IMPORT: timers and/or timeouts modified"), std::string::npos);
    // Other connection-entry keywords stay out of a push.
    buffer_set_read(&b, reinterpret_cast<const uint8_t*>("remote evil.example"), 19);
    es = env_set_new();
    pushed_options_apply(&c_.opts, &b, pull_option_mask(&c_), es);
    env_set_free(es);
    EXPECT_NE(log().find("option 'remote' cannot be used in this context ([PUSH-OPTIONS])"),
              std::string::npos);
}

TEST_F(Instance, ProcessHelpers) {
    struct Row {
        const char* node;
        const char* dev;
    } rows[] = {{"/dev/net/tun", "tun"}, {"C:\\dev\\tap3", "tap3"}, {"plain", "plain"}};
    for (const Row& r : rows) {
        options o;
        options_set_defaults(&o);
        o.dev_node = r.node;
        dev_from_dev_node(&o);
        EXPECT_STREQ(o.dev, r.dev) << r.node;
        o.dev = "given";
        dev_from_dev_node(&o);
        EXPECT_STREQ(o.dev, "given");
        options_gc_free(&o);
    }
    options o;
    options_set_defaults(&o);
    EXPECT_FALSE(check_mktun_options(&o));
    EXPECT_FALSE(become_daemon(&o));
    o.persist_config = true;
    o.dev = "tun0";
    EXPECT_FATAL_LOGGED(check_mktun_options(&o), "options --mktun and --rmtun are not available");
    o.ifconfig_local = "10.0.0.1";
    EXPECT_FATAL_LOGGED(check_mktun_options(&o),
                        "options --mktun or --rmtun should only be used together with --dev");
    o.daemon = true;
    EXPECT_FATAL_LOGGED(become_daemon(&o), "daemon() failed or unsupported");
    options_gc_free(&o);
}

}  // namespace
}  // namespace tunproxy
