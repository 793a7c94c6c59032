/*
 * Checks two sources of system facts: settings held inside the process, which a test can override
 * and reset, and the live environment, which is read again on every lookup here. The first test
 * resets before and after itself because its overrides outlive it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sysinfo/sysinfo.h"

namespace qor::platform::sysinfo {
namespace {

TEST(SysInfo, DefaultsAndOverrides) {
    resetDefaults();
    EXPECT_EQ(windowsVersion().major, 10);
    EXPECT_EQ(environmentVariable("SystemRoot"), std::optional<std::string>("C:\\Windows"));
    setSystemRoot(std::nullopt);
    EXPECT_FALSE(environmentVariable("SystemRoot").has_value());
    setWindowsVersion({6, 1});
    EXPECT_EQ(windowsVersion().minor, 1);
    set64BitSystem(false);
    EXPECT_FALSE(is64BitSystem());
    resetDefaults();
    // The expected value follows the pointer size of the test build, so it holds for 32-bit and
    // 64-bit builds.
    EXPECT_EQ(is64BitSystem(), sizeof(void*) == 8);
    EXPECT_EQ(environmentVariable("SystemRoot"), std::optional<std::string>("C:\\Windows"));
}

TEST(SysInfo, OtherVariablesAndTempPathComeFromTheEnvironment) {
    ::setenv("QOR_SYSINFO_X", "v", 1);
    EXPECT_EQ(environmentVariable("QOR_SYSINFO_X"), std::optional<std::string>("v"));
    ::unsetenv("QOR_SYSINFO_X");
    EXPECT_FALSE(environmentVariable("QOR_SYSINFO_X").has_value());
    ::setenv("TMPDIR", "/var/tmp", 1);
    // The result ends in a slash even though TMPDIR has none.
    EXPECT_EQ(tempPath(), "/var/tmp/");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(tempPath(), "/tmp/");
}

}  // namespace
}  // namespace qor::platform::sysinfo
