// The engine's log as root, in mount namespaces of the test's own: a device
// named as the log stays that device, and a full file system costs lines
// (counted and said) but never holds up the threads that log. Each case runs in a child that unshares its
// mounts, so nothing it mounts or makes reaches the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

using testing::LogDir;

// Ends the child with a reason on its standard error.
[[noreturn]] void failChild(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

// The child's own mounts: whatever it mounts from here on stays with it.
void ownMounts() {
    if (::unshare(CLONE_NEWNS) != 0) failChild("unshare(CLONE_NEWNS) failed");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        failChild("making / private failed");
}

class LogRoot : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(qor::testing::netns::haveRoot(), "needs root (mounts, device nodes)");
    }
    LogDir log_;
};

// The fuzz targets named "/dev/null" as the log, as any user may: as root,
// each run used to put a regular file in the device's place. Here /dev is a
// small tmpfs of the child's own holding a null device node; the log writes
// more than a growth step into it, twice (two runs), through its stream too,
// and --log / --log-append are pointed at it. The node stays the device.
TEST_F(LogRoot, TheNullDeviceNamedAsTheLogStaysTheDevice) {
    EXPECT_EXIT(
        {
            ownMounts();
            if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "size=64k,mode=0755") != 0)
                failChild("mounting /dev failed");
            if (::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)) != 0 || ::chmod("/dev/null", 0666) != 0)
                failChild("mknod failed");
            auto checkNode = [](const char* after) {
                struct stat st {};
                if (::lstat("/dev/null", &st) != 0)
                    failChild(std::string("/dev/null is gone after ") + after);
                if (!S_ISCHR(st.st_mode) || st.st_rdev != ::makedev(1, 3) || (st.st_mode & 0777) != 0666)
                    failChild(std::string("/dev/null is no longer the device after ") + after);
                std::vector<std::string> names;
                for (const auto& e : std::filesystem::directory_iterator("/dev"))
                    names.push_back(e.path().filename().string());
                if (names != std::vector<std::string>{"null"}) failChild("/dev holds more: " + names.back());
            };
            const std::string filler(400, 'n');
            for (int run = 0; run < 2; ++run) {
                log_state_reset();
                log_file_path_set("/dev/null");
                debug_level_set(15);
                for (int i = 0; i < 3000; ++i)
                    log_message(1, "line %04d %s", i, filler.c_str());
                FILE* stream = log_file_get();
                if (!stream) failChild("no stream onto the device");
                std::fprintf(stream, "usage\n");
            }
            checkNode("the log's lines");
            for (bool append : {false, true}) {
                log_redirect_to_file("/dev/null", append);
                if (log_original_stderr() != STDERR_FILENO) failChild("--log took the device");
            }
            checkNode("--log and --log-append");
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The log's disk fills (a tmpfs of the child's own, 256 KiB): the threads
// that log never wait for it. The writer keeps what the disk refused and
// tries again after a pause, the lines that find no room in its buffer are
// dropped, and once the disk has room again every line logged is either in
// the file (whole, in order) or counted in the one line that says how many
// were dropped and why. The child copies the file out of its own mount for
// the test to read.
TEST_F(LogRoot, AFullDiskDropsLinesCountsThemAndSaysSoOnceItHasRoom) {
    const std::string small = log_.dir() + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    const std::string copy = log_.dir() + "/copy.txt";
    const std::string filler(100, 'f');
    constexpr int kLines = 60000;  // about 7 MB: the file system holds 256 KiB
    EXPECT_EXIT(
        {
            ownMounts();
            if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0)
                failChild("mounting the small file system failed");
            const std::string path = small + "/app.log";
            log_state_reset();
            log_file_path_set(path.c_str());
            debug_level_set(3);
            std::atomic<bool> done{false};
            // Written out now and then (which never waits for the disk
            // either), so that lines are dropped for the full disk, not
            // for a burst faster than the writer formats.
            std::thread logger([&] {
                for (int i = 0; i < kLines; ++i) {
                    log_message(LOG_PLAIN_LINE | 1, "packet %05d %s", i, filler.c_str());
                    if (i % 1000 == 999) log_flush();
                }
                done = true;
            });
            const bool returned =
                qor::testing::support::eventually([&] { return done.load(); }, std::chrono::seconds(30));
            logger.join();
            if (!returned) failChild("the logging calls did not return");
            if (testing::readFile(path).size() > 256 * 1024) failChild("the file system never filled");
            if (::mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=64m") != 0)
                failChild("making room failed");
            if (!qor::testing::support::eventually(
                    [&] {
                        const std::string text = testing::readFile(path);
                        return text.find(" log line(s) dropped: ") != std::string::npos && text.back() == ' ';
                    },
                    std::chrono::seconds(30)))
                failChild("no line said what was dropped: " + std::to_string(testing::readFile(path).size()));
            std::ofstream(copy, std::ios::binary) << testing::readFile(path);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    const std::string text = testing::readFile(copy);
    const std::regex notice(
        " ?[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [0-9]{4} ([0-9]+) log line\\(s\\) "
        "dropped: No space left on device tid:[0-9]+");
    const testing::NumberedLines gotLines = testing::countNumberedLines(text, "packet", filler, notice);
    EXPECT_EQ(gotLines.notices, 1);
    EXPECT_GT(gotLines.dropped, 0u);
    EXPECT_EQ(gotLines.kept + gotLines.dropped, static_cast<unsigned long long>(kLines));
}

}  // namespace
}  // namespace tunproxy
