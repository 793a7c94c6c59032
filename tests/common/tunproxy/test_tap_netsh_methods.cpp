// Netsh address methods and the texts of a tuntap record, with the command
// runner recording and the net-command lock in a private folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/road/tap_netsh.h"
#include "common/tunproxy/base/win32.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/process/process.h"
#include "platform/resolvconf/resolvconf.h"
#include "support_logdir.h"
#include "support_options.h"
#include "testing/platformfakes/resolver.h"
#include "testing/platformfakes/runner.h"

namespace tunproxy {
namespace {

namespace proc = qor::platform::process;
namespace netcmdlock = qor::platform::netcmdlock;

// Checks which commands the netsh address and DNS functions issue, and the short texts made from a
// tunnel record. The NetshMethods fixture swaps in a recording runner, a sleep that returns at
// once and a private lock folder. Tests build a current server chain, call the function and
// compare commands() with the exact command lines in order. One test takes the recording runner
// out again to follow the commands down to the resolver backend. The NetshTexts tests need no
// fixture, as they format values from records filled in by hand or from fixed tables.
void noSleep(uint32_t) {}

// The separator is added once the text is non-empty, so the result has no leading space. Argument
// boundaries are lost: one argument "a b" and two arguments "a" and "b" give the same text.
std::string joined(const proc::RunRequest& r) {
    std::string s;
    for (const std::string& a : r.argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Whatever SetUp changes in the process layer, the hooks and the lock directory is global, so
// TearDown has to undo it or the next test would inherit it.
class NetshMethods : public ::testing::Test {
protected:
    void SetUp() override {
        debug_level_set(3);
        oldLockDir_ = netcmdlock::lockDirectory();
        netcmdlock::setLockDirectory(log_.dir() + "/locks");
        runner_ = std::make_shared<qor::testing::RecordingRunner>();
        proc::setCommandRunner(runner_);
        set_system_dir("C:\\Windows", nullptr);
        engine_hooks_update([](engine_hooks& h) { h.netsh_sleep = noSleep; });
    }
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) { h.netsh_sleep = nullptr; });
        proc::setCommandRunner(nullptr);
        net_command_semaphore_close();
        netcmdlock::setLockDirectory(oldLockDir_);
    }
    // The list is rebuilt from the runner at each call and holds everything since the last
    // runner_->clear(). A test that checks two calls separately must clear in between.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& r : runner_->requests())
            out.push_back(joined(r));
        return out;
    }
    // An adapter's server chain from texts.
    static void chain(std::vector<ip_address_entry>& store, const std::vector<const char*>& texts) {
        // The vector gets its final size before any pointer into it is taken. Growing it inside
        // the loop could move the entries and leave the next links dangling.
        store.resize(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            std::snprintf(store[i].address, sizeof store[i].address, "%s", texts[i]);
            // The last entry ends the chain with null: two texts give store[0] pointing to
            // store[1], and store[1] pointing nowhere. The chain is valid only while store lives
            // and is not resized.
            store[i].next = i + 1 < texts.size() ? &store[i + 1] : nullptr;
        }
    }
    testing::LogDir log_;
    std::string oldLockDir_;
    std::shared_ptr<qor::testing::RecordingRunner> runner_;
};

constexpr uint32_t k8888 = 0x08080808;
constexpr const char* kNetsh = "C:\\Windows\\system32\\netsh.exe";

TEST_F(NetshMethods, ServersAlreadySetRunNothing) {
    std::vector<ip_address_entry> cur;
    chain(cur, {"8.8.8.8"});
    // The wanted list and the current chain both hold just 8.8.8.8. With the last argument true
    // they are compared, and a match is logged in place of running netsh.
    netsh_set_servers("dns", &k8888, 1, cur.data(), "tun0", true);
    EXPECT_TRUE(commands().empty());
    EXPECT_NE(log_.read().find("NETSH: \"tun0\" dns 8.8.8.8 [already set]"), std::string::npos)
        << log_.read();
}

TEST_F(NetshMethods, ServersThatDifferAreReplaced) {
    std::vector<ip_address_entry> cur;
    chain(cur, {"1.1.1.1", "8.8.8.8"});
    // The wanted server is in the current chain, but second of two, so the lists differ. The old
    // entries are deleted first and the new list is then written from scratch.
    netsh_set_servers("dns", &k8888, 1, cur.data(), "tun0", true);
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              std::string(kNetsh) + " interface ip delete dns tun0 all",
                              std::string(kNetsh) + " interface ip set dns tun0 static 8.8.8.8",
                          }));
    runner_->clear();
    const uint32_t two[] = {0x01010101, k8888};
    // With the last argument false and no chain, nothing is compared. The first server goes in
    // with "set ... static" and the second with "add", which keeps the one before it.
    netsh_set_servers("wins", two, 2, nullptr, "tun0", false);
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              std::string(kNetsh) + " interface ip delete wins tun0 all",
                              std::string(kNetsh) + " interface ip set wins tun0 static 1.1.1.1",
                              std::string(kNetsh) + " interface ip add wins tun0 8.8.8.8",
                          }));
    runner_->clear();
    // The current chain is read up to its first bad entry: order matters too.
    chain(cur, {"8.8.8.8", "1.1.1.1", "bogus"});
    // This is the same pair as the current chain in the opposite order, so a comparison that
    // ignored order would wrongly report it as already set.
    const uint32_t rev[] = {0x01010101, k8888};
    netsh_set_servers("dns", rev, 2, cur.data(), "tun0", true);
    // The three commands are one delete, one set for the first server and one add for the second.
    EXPECT_EQ(commands().size(), 3u);
}

TEST_F(NetshMethods, FailedServerCommandIsFatal) {
    runner_->setDefaultExitCode(1);
    // EXPECT_EXIT runs the call in a child process, so the exit with status 1 can be checked
    // without ending the test program.
    EXPECT_EXIT(netsh_set_servers("dns", &k8888, 1, nullptr, "tun0", false), ::testing::ExitedWithCode(1),
                "");
}

TEST_F(NetshMethods, AddressWithoutTestIsSet) {
    tap_options to;
    netsh_set_address_and_servers(&to, "tun0", 0x0A000001, 0xFFFFFF00, NI_IP_NETMASK);
    EXPECT_EQ(commands(),
              (std::vector<std::string>{std::string(kNetsh) +
                                        " interface ip set address tun0 static 10.0.0.1 255.255.255.0"}));
}

TEST_F(NetshMethods, AdaptiveWaitRounds) {
    tuntap_t tt;
    // The dynamic method goes on waiting for all 50 rounds, more than the adaptive method allows
    // below.
    tt.options.ip_win32_type = IP_WIN32_DYNAMIC;
    adaptive_wait_reset(&tt);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(adaptive_wait_round(&tt));
    tt.options.ip_win32_type = IP_WIN32_ADAPTIVE;
    adaptive_wait_reset(&tt);
    // The adaptive method needs a name for its netsh command. The record merely borrows this
    // literal, so the pointer is taken out again after the last round.
    tt.actual_name = const_cast<char*>("tun9");
    int rounds = 0;
    // The bound of 100 makes a function that never says stop fail the count check below instead of
    // hanging the test.
    while (adaptive_wait_round(&tt) && rounds < 100)
        ++rounds;
    EXPECT_EQ(rounds, 39);  // the 40th call says stop
    tt.actual_name = nullptr;
    EXPECT_NE(log_.read().find("NOTE: now trying netsh (this may take some time)"), std::string::npos);
    ASSERT_FALSE(commands().empty());
    // The record was given no address, hence the zeros. As this is the first command recorded, the
    // 50 dynamic rounds before it ran none.
    EXPECT_EQ(commands()[0], std::string(kNetsh) + " interface ip set address tun9 static 0.0.0.0 0.0.0.0");
}

TEST_F(NetshMethods, DnsFlushRunsFourCommandsInOrder) {
    dns_flush_commands();
    // The order matters: the cache service is stopped and started before its contents are flushed
    // and the names registered again.
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "C:\\Windows\\system32\\net.exe stop dnscache",
                              "C:\\Windows\\system32\\net.exe start dnscache",
                              "C:\\Windows\\system32\\ipconfig.exe /flushdns",
                              "C:\\Windows\\system32\\ipconfig.exe /registerdns",
                          }));
    EXPECT_FALSE(net_command_semaphore().locked);
}

// Reading these options is expected to end the process with status 1. The exit with 42 is reached
// only if read() returns, so the two outcomes cannot be confused.
TEST_F(NetshMethods, RegisterDnsInternalWithoutSystemFolderRunsTheCommands) {
    // The helper process started for --register-dns knows no system folder:
    // it runs its commands all the same and ends normally, never on an assertion.
    EXPECT_EXIT(
        {
            set_system_dir(nullptr, nullptr);
            testing::OptionsRecord r;
            r.read("verb 3\nregister-dns\nrdns-internal");
            std::exit(42);
        },
        ::testing::ExitedWithCode(1), "");
    // The child process wrote these lines, and the parent can see them because the log is a file.
    // Both the start and the end text must be there to show that the run was not cut short.
    const std::string text = log_.read();
    EXPECT_EQ(text.find("Assertion"), std::string::npos) << text;
    EXPECT_NE(text.find("Start net commands..."), std::string::npos) << text;
    EXPECT_NE(text.find("End net commands..."), std::string::npos) << text;
}

TEST_F(NetshMethods, ServerCommandsReachTheResolverLayer) {
    // With the default runner the netsh commands are performed by the
    // resolver layer (a recording backend here), not looked up as programs;
    // on an interface that is there ("lo").
    proc::setCommandRunner(nullptr);
    // The test keeps its own pointer to the backend, so the recorded calls can still be read after
    // the layer has been handed it.
    auto resolver = std::make_shared<qor::testing::RecordingResolver>();
    qor::platform::resolvconf::reset();
    qor::platform::resolvconf::setBackend(resolver);
    const uint32_t servers[] = {0xC0000235, 0xC0000236};  // 192.0.2.53, 192.0.2.54 (host order)
    netsh_set_servers("dns", servers, 2, nullptr, "lo", false);
    netsh_set_servers("wins", nullptr, 0, nullptr, "lo", false);
    dns_flush_commands();
    // The dns part issues a delete, a set and an add but yields two applies, the second with the
    // list grown to both servers. The empty wins list leaves no call. Of the four flush commands
    // two arrive as "flush".
    EXPECT_EQ(resolver->calls(),
              (std::vector<std::string>{"apply lo 192.0.2.53", "apply lo 192.0.2.53 192.0.2.54", "flush",
                                        "flush"}));
    const std::string text = log_.read();
    EXPECT_EQ(text.find("NETSH: command failed"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: Windows ipconfig command failed"), std::string::npos)
        << text;  // /registerdns
    // The backend belongs to this test, so it is taken out and the layer reset before the next
    // test can reach it.
    qor::platform::resolvconf::setBackend(nullptr);
    qor::platform::resolvconf::reset();
}

TEST(NetshTexts, IpWin32Names) {
    // The index is the position in the list of names printed below, counted from 0, so "manual" is
    // 0 and "dynamic" 3. The match is case-sensitive, and an unknown or null name gives -1.
    EXPECT_EQ(ip_win32_type_index("dynamic"), 3);
    EXPECT_EQ(ip_win32_type_index("Dynamic"), -1);
    EXPECT_EQ(ip_win32_type_index("adaptive"), 4);
    EXPECT_EQ(ip_win32_type_index(nullptr), -1);
    gc_scope gc;
    EXPECT_STREQ(ip_win32_type_names(gc.get()), "[manual] [netsh] [ipapi] [dynamic] [adaptive]");
}

TEST(NetshTexts, IfconfigOptionsString) {
    // The returned texts belong to this scope and must not be used after it ends.
    gc_scope gc;
    tuntap_t tt;
    tt.local = 0x0A080005;
    tt.remote_netmask = 0x0A080006;
    tt.type = dev_kind::tun;
    tt.topology = TOP_NET30;
    EXPECT_STREQ(ifconfig_options_string(&tt, false, false, gc.get()), "");  // not set up
    // The addresses were already filled in above, yet the text stayed empty: this flag decides
    // whether there is anything to print.
    tt.did_ifconfig_setup = true;
    EXPECT_STREQ(ifconfig_options_string(&tt, false, false, gc.get()), "10.8.0.5 10.8.0.6");
    // The second argument asks for the pair as the other end would state it, so .5 and .6 change
    // places.
    EXPECT_STREQ(ifconfig_options_string(&tt, true, false, gc.get()), "10.8.0.6 10.8.0.5");
    // The third argument suppresses the text altogether, even for a record that is set up.
    EXPECT_STREQ(ifconfig_options_string(&tt, false, true, gc.get()), "");
    tt.topology = TOP_SUBNET;
    tt.remote_netmask = 0xFFFFFF00;
    // In subnet topology the second value is a netmask and not an endpoint, so the swap flag that
    // reversed the pair above has no effect here.
    EXPECT_STREQ(ifconfig_options_string(&tt, true, false, gc.get()), "10.8.0.5 255.255.255.0");
    tt.type = dev_kind::null;
    EXPECT_STREQ(ifconfig_options_string(&tt, false, false, gc.get()), "[undef]");
}

TEST(NetshTexts, TunStatusText) {
    gc_scope gc;
    // A null record is accepted and gives a fixed text, so callers need no check before logging.
    EXPECT_STREQ(tun_status_text(3, nullptr, gc.get()), "T?");
    tuntap_t tt;
    tt.rw_readiness = TUN_READY_READ;
    tt.reads.iostate = io_state::queued;
    tt.writes.iostate = io_state::immediate_return;
    // The first argument is a bit mask: 1 prints the read side, 2 the write side, 3 both. An
    // upper-case R means ready and the lower-case w not ready; Q stands for queued and 1 for an
    // immediate return.
    EXPECT_STREQ(tun_status_text(1, &tt, gc.get()), "TRQ");
    EXPECT_STREQ(tun_status_text(2, &tt, gc.get()), "Tw1");
    EXPECT_STREQ(tun_status_text(3, &tt, gc.get()), "TRQTw1");
    EXPECT_STREQ(tap_driver_info_text(&tt, gc.get()), nullptr);  // no device
}

TEST(NetshTexts, SubnetHelpEndsAfterLastPair) {
    ::testing::internal::CaptureStdout();
    print_tun_p2p_subnet_help();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The searched text is 11 characters long, so finding it at size minus 11 proves that nothing
    // follows the last pair.
    EXPECT_EQ(out.rfind("[253,254] \n"), out.size() - 11) << out;
    // Each pair is the two middle addresses of a block of four, so the pairs step by 4: 1-2, 5-6,
    // 9-10. A row holds five of them, which is why the line breaks between 18 and 21.
    EXPECT_NE(out.find("[  1,  2] [  5,  6] [  9, 10] [ 13, 14] [ 17, 18] \n[ 21, 22]"), std::string::npos);
    EXPECT_EQ(out.find("On Windows, point-to-point IP support (i.e. --dev tun)\n"), 0u);
}

}  // namespace
}  // namespace tunproxy
