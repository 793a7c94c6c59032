// Post-processing of an options record: derived values, the remote list
// turned into connection entries, every consistency rule with its text, and
// the file checks (the "not writable" case as an unprivileged user).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/option_checks.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/base/socket_addr.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "tests/common/tunproxy/support_options.h"

namespace tunproxy {
namespace {

using testing::numericLookup;

using testing::countOf;
using testing::OptionsRecord;

// The fixture puts one state in front of each test: debug level 4, numericLookup as the resolver,
// and no sleep or signal hook. The hooks are set without naming an object, so they would outlast
// the test. TearDown therefore clears all three, and a later test does not inherit numericLookup.
// GoogleTest builds the members before SetUp and destroys them after TearDown, so dir_ exists for
// the whole of that span.
class Postprocess : public ::testing::Test {
protected:
    void SetUp() override {
        debug_level_set(4);
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = numericLookup;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
    }
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
    }
    // It serves two purposes in the tests: read() gives the logged text so far, and dir() gives a
    // real directory in which file checks can find or miss a path.
    testing::LogDir dir_;
};

// Table test with one small configuration per rule. options_postprocess has to return after a
// complaint, since an exit would end the loop at that row. Many rows break more than one rule;
// "dev tun" with lladdr, for example, also has no ifconfig. For that reason the search accepts
// other text around the expected message.
TEST_F(Postprocess, EveryRuleHasItsText) {
    struct Row {
        const char* config;
        // Holds the message without its "Options error: " prefix, which the loop adds. The match
        // is a substring search, so the beginning of a longer message is enough here.
        const char* text;
    } rows[] = {
        {"verb 1", "You must define TUN/TAP device (--dev)"},
        {"dev tap\nproto tcp",
         "--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or --proto "
         "tcp-client"},
        {"dev tap\nproto tcp6",
         "--proto tcp6 is ambiguous in this context.  Please specify --proto tcp6-server or --proto "
         "tcp6-client"},
        {"dev tap\ndaemon\ninetd", "only one of --daemon or --inetd may be specified"},
        {"dev tap\ninetd\nremote h", "--local or --remote cannot be used with --inetd"},
        {"dev tap\ninetd\nproto tcp-client\nremote h", "--proto tcp-client cannot be used with --inetd"},
        {"dev tap\ninetd nowait", "--inetd nowait can only be used with --proto tcp-server"},
        {"dev tap\ninetd nowait\nproto tcp-server", "--inetd nowait can only be used in TLS mode"},
        {"dev tun\ninetd nowait", "--inetd nowait only makes sense in --dev tap mode"},
        {"dev tun\nlladdr 00:11:22:33:44:55", "--lladdr can only be used in --dev tap mode"},
        {"dev tap\nconnect-retry 3",
         "--connect-retry doesn't make sense unless also used with --proto tcp-client or tcp6-client"},
        {"dev tap\nconnect-timeout 3",
         "--connect-timeout doesn't make sense unless also used with --proto tcp-client or tcp6-client"},
        {"dev tap\ntun-mtu 1400\nlink-mtu 1450",
         "only one of --tun-mtu or --link-mtu may be defined (note that --ifconfig implies --link-mtu 1500)"},
        {"dev tap\nproto tcp-server\nmtu-test", "--mtu-test only makes sense with --proto udp"},
        {"dev tap\nlocal 10.0.0.1\nremote 10.0.0.1", "--remote and --local addresses are the same"},
        {"dev tun\nifconfig 10.8.0.1 10.8.0.2\nremote 10.8.0.2",
         "--local and --remote addresses must be distinct from --ifconfig addresses"},
        {"dev tun\nifconfig 10.8.0.1 10.8.0.2\nlocal 10.8.0.1",
         "--local addresses must be distinct from --ifconfig addresses"},
        {"dev tun\nifconfig 10.8.0.1 10.8.0.1",
         "local and remote/netmask --ifconfig addresses must be different"},
        {"dev tap\nbind\nnobind", "--bind and --nobind can't be used together"},
        {"dev tap\nlocal 1.2.3.4\nnobind\nremote h",
         "--local and --nobind don't make sense when used together"},
        {"dev tap\nlport 5000\nnobind\nremote h", "--lport and --nobind don't make sense when used together"},
        {"dev tap\nnobind", "--nobind doesn't make sense unless used with --remote"},
        {"dev tun", "On Windows, --ifconfig is required when --dev tun is used"},
        {"dev tap\nip-win32 netsh",
         "On Windows, --ip-win32 doesn't make sense unless --ifconfig is also used"},
        {"dev tap\nip-win32 netsh\ndhcp-option DOMAIN x",
         "--dhcp-options requires --ip-win32 dynamic or adaptive"},
        {"dev tap\nproto tcp-server\nfragment 1300", "--fragment can only be used with --proto udp"},
        {"dev tap\nproto tcp-server\nexplicit-exit-notify",
         "--explicit-exit-notify can only be used with --proto udp"},
        {"dev tap\nproto tcp-client", "--remote MUST be used in TCP Client mode"},
        {"dev tap\nhttp-proxy p 8080\nremote h",
         "--http-proxy MUST be used in TCP Client mode (i.e. --proto tcp-client)"},
        {"dev tap\nproto tcp-client\nremote h\nhttp-proxy-retry",
         "--http-proxy not specified but other http proxy options present"},
        {"dev tap\nproto tcp-client\nremote h\nhttp-proxy p 8080\nsocks-proxy s",
         "--http-proxy can not be used together with --socks-proxy"},
        {"dev tap\nproto tcp-server\nsocks-proxy s", "--socks-proxy can not be used in TCP Server mode"},
        {"dev tap\nproto tcp-server\n<connection>\nremote h\n</connection>",
         "TCP server mode allows at most one --remote address"},
    };
    for (const Row& r : rows) {
        // A fresh log for each row, so that a message from an earlier row cannot satisfy a later
        // one. Reading from the fixture's dir_ here would lose that separation.
        testing::LogDir local;
        // Set again on every pass so that each row starts from level 4, whatever the row before it
        // did; the first row, for one, carries its own verb line.
        debug_level_set(4);
        OptionsRecord rec;
        rec.read(r.config);
        // Reading the text must not complain by itself. Without this check a parser error could be
        // mistaken for the result of a consistency rule. Being an ASSERT, it ends the whole test
        // at the first such row.
        ASSERT_EQ(local.read().find("Options error"), std::string::npos) << r.config << "\n" << local.read();
        options_postprocess(&rec.o);
        const std::string text = local.read();
        EXPECT_NE(text.find("Options error: " + std::string(r.text)), std::string::npos) << r.config << "\n"
                                                                                         << text;
    }
}

TEST_F(Postprocess, CleanConfigurationHasNoComplaint) {
    OptionsRecord r;
    // Counterpart to the table of errors: tun with an ifconfig pair, one remote whose address
    // differs from both ends of that pair, and a keepalive. None of the rules may fire.
    r.read("dev tun\nifconfig 10.8.0.1 10.8.0.2\nremote vpn.example 1194\nverb 3\nkeepalive 10 60");
    options_postprocess(&r.o);
    EXPECT_EQ(dir_.read().find("Options error"), std::string::npos) << dir_.read();
    // keepalive 10 60 is expanded into separate timers: send after 10, time out after 60, and
    // restart as the action. The pair arrives unscaled.
    EXPECT_EQ(r.o.ping_send_timeout, 10);
    EXPECT_EQ(r.o.ping_rec_timeout, 60);
    EXPECT_EQ(r.o.ping_rec_timeout_action, PING_RESTART_ACTION);
    EXPECT_STREQ(r.o.ce.remote, "vpn.example");  // a single remote loads into the main entry
    EXPECT_EQ(r.o.connection_list, nullptr);
    EXPECT_TRUE(r.o.route_delay_defined);
    // The configuration has no route-delay line, so both the value 5 and the defined flag are
    // derived during post-processing.
    EXPECT_EQ(r.o.route_delay, 5);
}

TEST_F(Postprocess, ProtocolOutsideTheTableIsFatal) {
    OptionsRecord r;
    r.read("dev tap");
    // Written straight into the record, past the parser, to give the verifier a protocol number
    // that its table does not cover.
    r.o.ce.proto = 9;
    // Unlike the rules in the table test, which report and return, this case ends the process with
    // code 1. EXPECT_EXIT runs the call in a child process, so the test program itself carries on.
    // Only the verify step is called, so nothing can change proto beforehand.
    EXPECT_EXIT(options_postprocess_verify(&r.o), ::testing::ExitedWithCode(1), "");
}

// Runs the mutate step alone, without verification, so a record may be incomplete and still show
// its derived values. Each block starts with a new record because options read earlier would
// otherwise carry over.
TEST_F(Postprocess, MutateOutcomes) {
    {
        OptionsRecord r;
        // Two remotes make a list of two entries in the order given. The first names no protocol
        // and takes tcp-client from the proto line, stored as 3; the second brings its own udp,
        // stored as 1.
        r.read("dev tap\nproto tcp-client\nremote a.example 443\nremote b.example 80 udp\nport 1195");
        options_postprocess_mutate(&r.o);
        ASSERT_NE(r.o.connection_list, nullptr);
        ASSERT_EQ(r.o.connection_list->len, 2);
        const connection_entry* a = r.o.connection_list->array[0];
        const connection_entry* b = r.o.connection_list->array[1];
        EXPECT_STREQ(a->remote, "a.example");
        EXPECT_EQ(a->remote_port, 443);
        EXPECT_EQ(a->proto, 3);
        EXPECT_FALSE(a->bind_local);  // tcp-client without local, lport or bind
        // The port line gives 1195 as the local port, but this entry does not bind, so its copy is
        // reset to 0. The udp entry below still binds and keeps 1195.
        EXPECT_EQ(a->local_port, 0);
        EXPECT_STREQ(b->remote, "b.example");
        EXPECT_EQ(b->proto, 1);
        EXPECT_TRUE(b->bind_local);
        EXPECT_EQ(b->local_port, 1195);
        EXPECT_EQ(a->tun_mtu_extra, 32);  // tap
        EXPECT_TRUE(a->tun_mtu_extra_defined);
        // Neither tun-mtu nor link-mtu is configured; with no choice made, the tun MTU is the one
        // marked as defined.
        EXPECT_TRUE(a->tun_mtu_defined);
    }
    {
        OptionsRecord r;
        // Forcing a protocol does not shorten the list. The udp entry stays at index 0 with
        // CONNECTION_DISABLED set, and the tcp-client entry at index 1 stays usable, so the length
        // is still 2.
        r.read("dev tun\nremote a 1 udp\nremote b 2 tcp-client\nproto-force tcp-client");
        options_postprocess_mutate(&r.o);
        ASSERT_EQ(r.o.connection_list->len, 2);
        EXPECT_EQ(r.o.connection_list->array[0]->flags & CONNECTION_DISABLED, CONNECTION_DISABLED);
        EXPECT_EQ(r.o.connection_list->array[1]->flags & CONNECTION_DISABLED, 0u);
        EXPECT_EQ(r.o.connection_list->array[0]->tun_mtu_extra, 0);  // tun
    }
    {
        OptionsRecord r;
        r.read("dev tun\nremote a\nproto-force udp");
        options_postprocess_mutate(&r.o);
        ASSERT_NE(r.o.connection_list, nullptr);  // forced even for one remote
        EXPECT_EQ(r.o.connection_list->len, 1);
    }
    {
        OptionsRecord r;
        // One configuration for several independent derivations. With tcp-client, local binding
        // would be dropped as in the first block, but lport counts as an explicit wish to bind,
        // which a plain port line does not.
        r.read(
            "dev tap\nproto tcp-client\nlport 4000\nremote a\nifconfig-noexec\nmssfix\nfragment "
            "1200\nroute-delay 2");
        options_postprocess_mutate(&r.o);
        EXPECT_TRUE(r.o.ce.bind_local);  // lport keeps it
        EXPECT_EQ(r.o.ce.local_port, 4000);
        // ifconfig-noexec is traded for another setting: the type becomes 0, where the golden dump
        // shows 3 for a record without that option, and the flag itself is cleared again.
        EXPECT_EQ(r.o.tuntap_options.ip_win32_type, 0);
        EXPECT_FALSE(r.o.ifconfig_noexec);
        // mssfix was given without a number, so it takes the fragment size: fragment 1200 leads to
        // mssfix 1200.
        EXPECT_EQ(r.o.ce.mssfix, 1200);
        // An explicit route-delay is kept; the derived 5 seen in the clean configuration applies
        // only where the user gave none.
        EXPECT_EQ(r.o.route_delay, 2);
    }
    {
        OptionsRecord r;
        r.read("dev tap\nproto udp\nsocks-proxy s 1080");
        options_postprocess_mutate(&r.o);
        // A udp entry normally keeps its local binding, as the second remote in the first block
        // does; using a SOCKS proxy turns it off.
        EXPECT_FALSE(r.o.ce.bind_local);
    }
}

TEST_F(Postprocess, FileChecks) {
    OptionsRecord r;
    // Only the writepid path is meant to fail, since its parent folder does not exist. The chroot
    // target is the existing log directory, and the status name contains no folder part.
    r.read("writepid " + dir_.dir() + "/missing/dir/pid\nstatus [[INLINE]]\nchroot " + dir_.dir());
    // True means that at least one check failed; the single bad path is enough to set it.
    EXPECT_TRUE(options_postprocess_files(&r.o));
    const std::string text = dir_.read();
    EXPECT_NE(
        text.find("--writepid fails with '" + dir_.dir() + "/missing/dir/pid': No such file or directory"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Please correct these errors."), std::string::npos);
    // "[[INLINE]]" is not special for --status: its folder is the working one.
    EXPECT_EQ(text.find("--status fails"), std::string::npos) << text;
    // The result is true for a problem and false for none. The two special names pass only with
    // their matching flag; without CHECK_ALLOW_INLINE the third call treats "[[INLINE]]" as an
    // ordinary file name, finds no such file and reports a problem.
    EXPECT_TRUE(file_access_check(CHECK_FILE | CHECK_ALLOW_STDIN, "stdin", R_OK, "x") == false);
    EXPECT_TRUE(file_access_check(CHECK_FILE | CHECK_ALLOW_INLINE, "[[INLINE]]", R_OK, "x") == false);
    EXPECT_TRUE(file_access_check(CHECK_FILE, "[[INLINE]]", R_OK, "--x"));
}

TEST_F(Postprocess, NotWritableAsAnUnprivilegedUser) {
    // root passes every access test, so the check runs as nobody.
    ASSERT_EQ(::chmod(dir_.dir().c_str(), 0755), 0);
    // The directory was opened to mode 0755 first because the child, running as another user,
    // needs search permission on it to reach this file at all.
    const std::string file = dir_.dir() + "/status.txt";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Mode 0444 takes the write bit from everybody, the owner included, so the check also works
    // when the tests are not run as root.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    // Privileges are dropped in the child process only, so the test program keeps its own user.
    // The exit codes keep the outcomes apart: 2 when dropping privileges failed, 3 when the check
    // reported a problem, 4 when it found none. Only 3 passes.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::exit(2);
            std::exit(file_access_check(CHECK_DIRECTORY | CHECK_WRITABLE_IF_EXISTS, file.c_str(), R_OK | W_OK,
                                        "--status")
                          ? 3
                          : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tunproxy
