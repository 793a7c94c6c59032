// The netsh runner and the IPv6 address commands, with the command runner
// recording and the lock in a private folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/base/win32.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/process/process.h"
#include "support_logdir.h"
#include "testing/platformfakes/runner.h"

using namespace tunproxy;
namespace proc = qor::platform::process;
namespace netcmdlock = qor::platform::netcmdlock;

namespace {

// Runs the netsh command runner and the IPv6 address steps of a tunnel record without touching the
// machine. The fixture puts a recording runner behind the process layer, recordSleep behind the
// sleep hook and the net-command lock in a folder under the log directory, then undoes this in
// TearDown. The tests read back the recorded requests, the pauses in gSleeps and the log text.
// Pauses go to a global because the hook function has no fixture object to write to.
std::vector<uint32_t> gSleeps;
void recordSleep(uint32_t ms) {
    gSleeps.push_back(ms);
}

class TapNetsh : public ::testing::Test {
protected:
    void SetUp() override {
        // The old lock directory has to be read before it is replaced, since TearDown puts it back
        // for whatever test runs next in this process.
        oldLockDir_ = netcmdlock::lockDirectory();
        netcmdlock::setLockDirectory(log_.dir() + "/locks");
        runner_ = std::make_shared<qor::testing::RecordingRunner>();
        proc::setCommandRunner(runner_);
        set_system_dir("C:\\Windows", nullptr);
        gSleeps.clear();
        engine_hooks_update([](engine_hooks& h) { h.netsh_sleep = recordSleep; });
    }
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) { h.netsh_sleep = nullptr; });
        proc::setCommandRunner(nullptr);
        net_command_semaphore_close();
        netcmdlock::setLockDirectory(oldLockDir_);
    }
    tunproxy::testing::LogDir log_;
    std::string oldLockDir_;
    std::shared_ptr<qor::testing::RecordingRunner> runner_;
};

TEST_F(TapNetsh, RetriesUntilSuccessOrReportsTheFailure) {
    argv a;
    argv_format(&a, "%s%sc interface show", win_sys_path_get(), "\\system32\\netsh.exe");
    run_netsh_command(&a, 4, LOG_WARNING);
    EXPECT_EQ(runner_->requests().size(), 1u);
    // One pause of 1000 ms is recorded even though the first run succeeds, so the pause belongs to
    // each attempt and not to the retry.
    EXPECT_EQ(gSleeps, std::vector<uint32_t>{1000});
    EXPECT_FALSE(net_command_semaphore().locked);

    runner_->setDefaultExitCode(1);
    gSleeps.clear();
    run_netsh_command(&a, 2, LOG_WARNING);
    // The runner was not cleared, so the count is cumulative: 1 request from the successful call
    // plus 2 failed attempts gives 3.
    EXPECT_EQ(runner_->requests().size(), 3u);
    // Each failed attempt adds 1000 and then 4000, the last one included, so two attempts leave
    // four entries.
    EXPECT_EQ(gSleeps, (std::vector<uint32_t>{1000, 4000, 1000, 4000}));
    std::string text = log_.read();
    EXPECT_NE(text.find("ERROR: netsh command failed"), std::string::npos);
    EXPECT_NE(text.find("NETSH: command failed"), std::string::npos);
    EXPECT_FALSE(net_command_semaphore().locked);
    EXPECT_FATAL_LOGGED(run_netsh_command(&a, 1, LOG_FATAL), "NETSH: command failed");
    argv_free(&a);
}

TEST_F(TapNetsh, Ipv6AddressIsSetOnIfconfigAndRemovedOnClose) {
    // The address itself is set with rtnetlink (root test); here only when:
    // once at ifconfig, once at close, and no network-shell run for it.
    static std::vector<std::string> calls;
    // The vector is static so that the captureless lambda can reach it. It therefore outlives the
    // test body and must be emptied in case the test is repeated in one process.
    calls.clear();
    engine_hooks_update([](engine_hooks& h) {
        h.ipv6_address = [](tuntap_t* t, bool add) {
            calls.push_back(std::string(add ? "add " : "delete ") + std::to_string(t->adapter_index));
        };
    });
    tuntap_t* tt = init_tun("tun", nullptr, TOP_NET30, "10.8.0.1", "10.8.0.2", "2001:db8::1", 64,
                            "2001:db8::2", 0, 0, false, nullptr);
    // No device is opened here, so the fields an open would supply are filled in by hand. The
    // index 7 is what comes back as "add 7" and "delete 7".
    tt->ipv6 = true;
    tt->adapter_index = 7;
    tt->actual_name = gc_strdup("qortap0", nullptr);
    do_ifconfig(tt, "qortap0", 1500, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"add 7"}));
    close_tun(tt);
    // The hook may go only after close_tun, which makes the "delete 7" call through it.
    engine_hooks_update([](engine_hooks& h) { h.ipv6_address = nullptr; });
    EXPECT_EQ(calls, (std::vector<std::string>{"add 7", "delete 7"}));
    EXPECT_TRUE(runner_->requests().empty());

    tt = init_tun("tun", nullptr, TOP_NET30, "10.8.0.1", "10.8.0.2", "2001:db8::1", 64, "2001:db8::2", 0, 0,
                  false, nullptr);
    tt->ipv6 = true;
    EXPECT_FATAL_LOGGED(
        do_ifconfig(tt, "NULL", 1500, nullptr),
        "Error: When using --tun-ipv6, if you have more than one TAP-Windows adapter, you must also "
        "specify --dev-node");
    // With ipv6 cleared, close_tun has no IPv6 address to remove from a record whose set-up was
    // refused.
    tt->ipv6 = false;
    close_tun(tt);
}

}  // namespace
