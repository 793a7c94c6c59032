// The driver's process handling: what a started program sees of the test's
// own environment, and a wait for the window that ends once the program has
// (the process itself: tests/testing/test_process.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testing/support/support.h"
#include "testing/support/timing.h"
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

// A program that ends before its window shows ends the wait for the window
// there, not at the bound, and the failure says how it ended; it is left for
// its owner to reap.
TEST(XdriveProcess, AWaitForTheWindowEndsOnceTheProgramHasEnded) {
    struct Case {
        const char* script;
        const char* said;
        bool exited;
        int code;
    };
    for (const Case& c : {Case{"exit 3", "exit status 3", true, 3},
                          Case{"kill -9 $$", "killed by signal 9", false, SIGKILL}}) {
        support::TempDir dir;
        xd::ProcessSetup s;
        s.argv = {"/bin/sh", "-c", c.script};
        s.env = xd::environmentWith();
        s.cwd = dir.path();
        xd::Process p(s);
        ASSERT_GT(p.pid(), 0);
        xd::ProgramWindow w(p.pid(), dir.path() + "/ui-dump.txt", ":0");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(w.mainWindow(60s), 0u);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, support::scaled(60s) / 2) << c.script;
        EXPECT_TRUE(w.ended());
        EXPECT_NE(w.failure().find(c.said), std::string::npos) << c.script << ": " << w.failure();
        const auto status = p.waitExit(10s);
        ASSERT_TRUE(status.has_value()) << c.script;
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(*status)) << *status;
            EXPECT_EQ(WEXITSTATUS(*status), c.code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
            EXPECT_EQ(WTERMSIG(*status), c.code);
        }
    }
}

}  // namespace
