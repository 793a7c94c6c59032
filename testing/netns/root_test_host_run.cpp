// The end-of-program check of the host's /run judges what this process left
// there, not what other programs on the machine add meanwhile. Judged on the
// private /run of the test's own mount namespace, never on the host's.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"

namespace {

namespace ns = qor::testing::netns;
namespace support = qor::testing::support;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

bool touch(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    close(fd);
    return true;
}

TEST(HostRunCheck, ListsWhatThisProcessLeftAndNotWhatOthersAdded) {
    const std::string why = ns::enterPrivateNetns();
    QOR_REQUIRE_PREREQ(why.empty(), why);
    const std::set<std::string> before = ns::runEntries("/run");

    // Another program makes a namespace of its own meanwhile.
    const support::ProgramRun other = support::runProgram({"ip", "netns", "add", "qor-other-prog"});
    ASSERT_EQ(other.exitCode, 0) << other.err;
    EXPECT_THAT(ns::leftInRun("/run", before, true), IsEmpty());

    // The kit's own namespace, still there.
    std::string error;
    auto own = ns::PeerNamespace::create(
        {"qor-own-ns", "qor-own0", "qor-own1", "10.231.0.1", "10.231.0.2", 24}, &error);
    ASSERT_TRUE(own) << error;
    // That namespace mounted under a name the kit never gave (a test's own
    // bind mount), and the program's lock folder.
    const std::string stray = "/run/netns/qor-stray";
    ASSERT_TRUE(touch(stray));
    ASSERT_EQ(mount(("/proc/self/fd/" + std::to_string(own->fd())).c_str(), stray.c_str(), nullptr, MS_BIND,
                    nullptr),
              0);
    ASSERT_EQ(mkdir("/run/qorclient", 0700), 0);
    ASSERT_TRUE(touch("/run/qorclient/held.lock"));
    EXPECT_THAT(
        ns::leftInRun("/run", before, true),
        UnorderedElementsAre("/netns/qor-own-ns", "/netns/qor-stray", "/qorclient", "/qorclient/held.lock"));
    // The program's lock folder is not this process's doing where the program
    // under test wrote to a /run of its own.
    EXPECT_THAT(ns::leftInRun("/run", before, false),
                UnorderedElementsAre("/netns/qor-own-ns", "/netns/qor-stray"));

    // Gone with the kit's clean-up, its name is free again; a plain file left
    // under that name (an unlink that failed) still counts.
    const std::string ownPath = own->path();
    own.reset();
    EXPECT_THAT(ns::leftInRun("/run", before, false), UnorderedElementsAre("/netns/qor-stray"));
    ASSERT_TRUE(touch(ownPath));
    EXPECT_THAT(ns::leftInRun("/run", before, false),
                UnorderedElementsAre("/netns/qor-own-ns", "/netns/qor-stray"));

    // What this test made, removed again.
    EXPECT_EQ(umount2(stray.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(unlink(stray.c_str()), 0);
    EXPECT_EQ(unlink(ownPath.c_str()), 0);
    EXPECT_EQ(unlink("/run/qorclient/held.lock"), 0);
    EXPECT_EQ(rmdir("/run/qorclient"), 0);
    const support::ProgramRun gone = support::runProgram({"ip", "netns", "delete", "qor-other-prog"});
    EXPECT_EQ(gone.exitCode, 0) << gone.err;
    EXPECT_THAT(ns::leftInRun("/run", before, true), IsEmpty());
}

}  // namespace
