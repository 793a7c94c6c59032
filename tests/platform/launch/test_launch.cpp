#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/launch/launch.h"
#include "testing/support/support.h"

namespace qor::platform::launch {
namespace {

using qor::testing::support::eventually;
using qor::testing::support::readFile;
using qor::testing::support::TempDir;
using qor::testing::support::writeFile;

// Writes an executable shell script (the stand-in program, not how we start it).
void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// A fake xdg-open first on PATH that appends its argument count and each
// argument on a line of its own, and whether descriptor $PROBE_FD was open.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        bin_ = dir_.path() + "/bin";
        ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
        log_ = dir_.path() + "/argv.log";
        writeScript(
            bin_ + "/xdg-open",
            "{ printf '%s\\n' \"$#\" \"$@\"; if [ -e /proc/$$/fd/$PROBE_FD ]; then echo fd-open; else echo "
            "fd-closed; fi; } >> \"$LOG\"\n");
        ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
        ::setenv("LOG", log_.c_str(), 1);
        ::setenv("PROBE_FD", "999", 1);
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        ::unsetenv("LOG");
        ::unsetenv("PROBE_FD");
    }
    std::string waitForLog(const std::string& expectedEnd) {
        eventually([&] { return readFile(log_).find(expectedEnd) != std::string::npos; },
                   std::chrono::seconds(5));
        return readFile(log_);
    }
    TempDir dir_{"launch-test"};
    std::string oldPath_, bin_, log_;
};

TEST_F(LaunchTest, RefusedLinksStartNothingAndAcceptedOnesPassVerbatim) {
    XdgLinkOpener opener;
    for (const char* bad :
         {"", "file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "mailto:a@b.c",
          "-https://example.com", "https:/example.com", "https://", "http:///path", "https://exa mple.com/",
          "https://example.com/\n--help", "https://example.com/\t", "xdg-open https://example.com"}) {
        const LaunchResult r = opener.openLink(bad);
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_EQ(r.error, EINVAL) << bad;
        EXPECT_FALSE(r.message.empty()) << bad;
    }
    // Shell syntax in a link is just characters of its one argument.
    const std::string tricky = "https://pay.example.com/o?id=1;id&x=$(id)&y=`id`|cat>'q'\"";
    const LaunchResult r = opener.openLink(tricky);
    ASSERT_TRUE(r.ok) << r.message;
    const std::string log = waitForLog("fd-");
    EXPECT_EQ(log, "1\n" + tricky + "\nfd-closed\n");  // only the accepted link was ever started
}

TEST_F(LaunchTest, SchemesAreCaseInsensitiveAndOurDescriptorsStayHere) {
    // A descriptor some library opened without close-on-exec.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    ::setenv("PROBE_FD", std::to_string(fd).c_str(), 1);
    XdgLinkOpener opener;
    ASSERT_TRUE(opener.openLink("HTTP://Example.COM").ok);
    const std::string log = waitForLog("fd-");
    ::close(fd);
    EXPECT_EQ(log, "1\nHTTP://Example.COM\nfd-closed\n");
    EXPECT_EQ(linkRefusal("https://example.com/terms"), "");
}

TEST_F(LaunchTest, MissingXdgOpenIsAClearError) {
    ::setenv("PATH", dir_.path().c_str(), 1);  // holds no programs
    const LaunchResult r = XdgLinkOpener().openLink("https://example.com/");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_NE(r.message.find("xdg-open"), std::string::npos);
}

// The updater's start: its exact argument vector, a session of its own.
TEST_F(LaunchTest, DetachedProgramGetsItsArgvInItsOwnSession) {
    const std::string helper = bin_ + "/helper";
    writeScript(helper,
                "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                "{ printf '%s\\n' \"$#\" \"$@\"; if [ \"$sid\" = \"$$\" ]; then echo own-session; else echo "
                "shared-session; fi; } >> \"$LOG\"\n");
    const LaunchResult r = spawnDetached(helper, {"updater", "--install", "a b", "$(id)"});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(waitForLog("session\n"), "3\n--install\na b\n$(id)\nown-session\n");

    for (const auto& [path, err] :
         {std::pair<std::string, int>{"helper", EINVAL}, {"", EINVAL}, {dir_.path() + "/missing", ENOENT}}) {
        const LaunchResult bad = spawnDetached(path, {"x"});
        EXPECT_FALSE(bad.ok) << path;
        EXPECT_EQ(bad.error, err) << path;
    }
    EXPECT_FALSE(spawnDetached(helper, {}).ok);
}

}  // namespace
}  // namespace qor::platform::launch
