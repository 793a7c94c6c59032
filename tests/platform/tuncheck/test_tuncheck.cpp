/*
 * Runs the TUN device check on paths it must refuse, each with its own errno, and then on the
 * machine's real device, which needs root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/tuncheck/tuncheck.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"

namespace qor::platform::tuncheck {
namespace {

TEST(TunCheck, OnlyAnOpenableCharacterDeviceCounts) {
    qor::testing::support::TempDir dir("tuncheck");
    const std::string file = dir.path() + "/tun";
    qor::testing::support::writeFile(file, "");
    struct Case {
        std::string path;
        int error;
    };
    // An empty regular file can be opened, so existence and a successful open are not enough: it
    // must still be refused, with ENODEV. EISDIR is what open(2) gives for a directory when write
    // access is asked.
    for (const Case& c :
         {Case{dir.path() + "/missing", ENOENT}, Case{file, ENODEV}, Case{dir.path(), EISDIR}}) {
        const TunStatus s = DeviceTunCheck(c.path).check();
        EXPECT_FALSE(s.available) << c.path;
        EXPECT_EQ(s.error, c.error) << c.path;
    }
}

// The real device: present and usable for root (CI), which must not skip.
TEST(TunCheck, RealDeviceForRoot) {
    QOR_REQUIRE_PREREQ(::geteuid() == 0 && ::access("/dev/net/tun", F_OK) == 0,
                       "needs root and /dev/net/tun");
    const TunStatus s = DeviceTunCheck().check();
    EXPECT_TRUE(s.available);
    EXPECT_EQ(s.error, 0);
}

}  // namespace
}  // namespace qor::platform::tuncheck
