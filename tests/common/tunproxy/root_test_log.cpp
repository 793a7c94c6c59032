// The engine's log as root, in mount namespaces of the test's own: a device
// named as the log stays that device, and a full file system loses lines
// without ending the writer. Each case runs in a child that unshares its
// mounts, so nothing it mounts or makes reaches the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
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

// A file system a few hundred KiB large fills with the log: the lines that
// fit are whole and in order, the rest are lost, and the writer goes on;
// once the full file is emptied, the next lines go in from its start. The
// child copies what the log holds out of its own mount for the test to read.
TEST_F(LogRoot, AFullFileSystemLosesLinesAndTheWriterGoesOn) {
    const std::string small = log_.dir() + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    const std::string full = log_.dir() + "/full.txt", after = log_.dir() + "/after.txt";
    const std::string filler(480, 'f');
    constexpr int kLines = 3000;  // 1.5 MB: four times what the file system holds
    EXPECT_EXIT(
        {
            ownMounts();
            if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=384k,mode=0700") != 0)
                failChild("mounting the small file system failed");
            const std::string path = small + "/app.log";
            auto copyOut = [&](const std::string& to) {
                std::ofstream(to, std::ios::binary) << testing::readFile(path);
            };
            log_state_reset();
            log_file_path_set(path.c_str());
            debug_level_set(3);
            for (int i = 0; i < kLines; ++i)
                log_message(LOG_PLAIN_LINE | 1, "packet %04d %s", i, filler.c_str());
            copyOut(full);
            if (::truncate(path.c_str(), 0) != 0) failChild("truncate failed");
            for (int i = 0; i < 5; ++i)
                log_message(LOG_PLAIN_LINE | 1, "after %d", i);
            copyOut(after);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    const std::string text = testing::withoutPadding(testing::readFile(full));
    auto line = [&](int i) {
        char head[32];
        std::snprintf(head, sizeof head, "packet %04d ", i);
        return head + filler + "\n";
    };
    size_t at = 0;
    int whole = 0;
    while (whole < kLines && text.compare(at, line(whole).size(), line(whole)) == 0)
        at += line(whole++).size();
    EXPECT_GE(whole, 100) << "the lines that fit";
    EXPECT_LT(whole, kLines) << "the file system never filled";
    EXPECT_EQ(at, text.size()) << "after line " << whole << ": " << text.substr(at, 80);
    EXPECT_EQ(testing::withoutPadding(testing::readFile(after)),
              "after 0\nafter 1\nafter 2\nafter 3\nafter 4\n");
}

}  // namespace
}  // namespace tunproxy
