// The driver's process handling: what a started program sees of the test's
// own environment, and the stop that must end even a process that ignores
// SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testing/support/support.h"
#include "testing/xdrive/xdrive.h"

namespace xd = qor::testing::xdrive;
namespace support = qor::testing::support;
using namespace std::chrono_literals;

namespace {

TEST(XdriveProcess, TheTestsDesktopBusAndSettingsDoNotReachTheProgram) {
    const support::ScopedEnv display("DISPLAY", ":99");
    const support::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    const support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const support::ScopedEnv config("XDG_CONFIG_HOME", "/nonexistent/config");
    const support::ScopedEnv kept("QOR_XDRIVE_KEPT", "yes");
    const std::vector<std::string> env = xd::environmentWith({"DISPLAY=:7", "XDG_CONFIG_HOME=/t/config"});
    auto count = [&](const std::string& prefix) {
        return std::count_if(env.begin(), env.end(),
                             [&](const std::string& v) { return v.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("DISPLAY="), 1);
    EXPECT_EQ(count("DISPLAY=:7"), 1);
    EXPECT_EQ(count("XDG_CONFIG_HOME="), 1);
    EXPECT_EQ(count("XDG_CONFIG_HOME=/t/config"), 1);
    EXPECT_EQ(count("WAYLAND_DISPLAY="), 0);
    EXPECT_EQ(count("DBUS_SESSION_BUS_ADDRESS="), 0);
    EXPECT_EQ(count("QOR_XDRIVE_KEPT=yes"), 1);
}

// stop() sends SIGTERM and, where that is ignored, SIGKILL: either way the
// process has ended and been reaped when it returns.
TEST(XdriveProcess, StopEndsTheProcessEvenWhenItIgnoresSigterm) {
    struct Case {
        const char* script;
        int endedBy;
    };
    for (const Case& c : {Case{"echo ready; exec sleep 60", SIGTERM},
                          Case{"trap '' TERM; echo ready; exec sleep 60", SIGKILL}}) {
        support::TempDir dir;
        xd::ProcessSetup s;
        s.argv = {"/bin/sh", "-c", c.script};
        s.env = xd::environmentWith();
        s.cwd = dir.path();
        s.output = dir.path() + "/out.txt";
        xd::Process p(s);
        ASSERT_GT(p.pid(), 0);
        // Only once the shell has set its trap.
        ASSERT_TRUE(support::eventually([&] { return support::readFile(s.output) == "ready\n"; }, 10s))
            << c.script;
        const auto status = p.stop(5s);
        ASSERT_TRUE(status.has_value()) << c.script;
        EXPECT_TRUE(WIFSIGNALED(*status)) << c.script << " " << *status;
        EXPECT_EQ(WTERMSIG(*status), c.endedBy) << c.script;
        EXPECT_TRUE(p.ended());
        EXPECT_FALSE(p.signal(0)) << "a process that ended takes no signal";
    }
}

}  // namespace
