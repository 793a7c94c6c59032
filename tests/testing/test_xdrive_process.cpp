// The driver's process handling: what a started program sees of the test's
// own environment (the process itself: tests/testing/test_process.cpp).
#include <gtest/gtest.h>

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

}  // namespace
