#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <atomic>
#include <optional>
#include <thread>
#include <regex>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/launch/launch.h"
#include "platform/log/logsink.h"
#include "testing/netns/netns.h"
#include "testing/support/ci.h"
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
        // Started by hand, not through sudo or pkexec (the elevated tests
        // set these themselves).
        for (const char* v : {"SUDO_UID", "PKEXEC_UID"}) {
            if (const char* was = std::getenv(v)) elevated_.emplace_back(v, was);
            ::unsetenv(v);
        }
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        ::unsetenv("LOG");
        ::unsetenv("PROBE_FD");
        for (const char* v : {"SUDO_UID", "PKEXEC_UID"})
            ::unsetenv(v);
        for (const auto& [name, value] : elevated_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::string waitForLog(const std::string& expectedEnd) {
        eventually([&] { return readFile(log_).find(expectedEnd) != std::string::npos; },
                   std::chrono::seconds(5));
        return readFile(log_);
    }
    TempDir dir_{"launch-test"};
    std::string oldPath_, bin_, log_;
    std::vector<std::pair<std::string, std::string>> elevated_;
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

// Each opener is reaped as soon as it ends, without waiting for another
// link, and its end is reported: exit status 0 opened the link, anything
// else did not (xdg-open: 3 a tool is missing, 4 the action failed).
TEST_F(LaunchTest, EachOpenerIsReapedAsItEndsAndItsOutcomeReported) {
    struct Case {
        const char* ending;
        bool opened;
        const char* says;
    };
    const Case cases[] = {
        {"exit 0", true, ""},
        {"exit 3", false, "exit status 3"},
        {"exit 4", false, "exit status 4"},
        {"kill -KILL $$", false, "signal 9"},
    };
    XdgLinkOpener opener;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        std::remove(log_.c_str());
        writeScript(bin_ + "/xdg-open", "echo $$ > \"$LOG\"\n" + std::string(c.ending) + "\n");
        std::mutex m;
        std::optional<LaunchResult> ended;
        const LaunchResult started = opener.openLink("https://example.com/pay", [&](const LaunchResult& r) {
            std::lock_guard lock(m);
            ended = r;
        });
        ASSERT_TRUE(started.ok) << started.message;
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard lock(m);
                return ended.has_value();
            },
            std::chrono::seconds(5)));
        std::lock_guard lock(m);
        EXPECT_EQ(ended->ok, c.opened) << ended->message;
        EXPECT_NE(ended->message.find(c.says), std::string::npos) << ended->message;
        const pid_t pid = static_cast<pid_t>(std::stol(readFile(log_)));
        // Gone, not a zombie waiting for the next link.
        EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// What an opener prints (xdg-open without a browser: a screenful on
// stderr) goes to the program's log, line by line and bounded, never to
// the terminal the program was started from.
TEST_F(LaunchTest, WhatTheOpenerPrintsGoesToTheLogNotTheTerminal) {
    std::mutex m;
    std::vector<std::string> logged;
    setLogSink([&](LogLevel, std::string_view line) {
        std::lock_guard lock(m);
        logged.emplace_back(line);
    });
    struct Case {
        const char* what;
        std::string script;
        std::function<void(const std::vector<std::string>&)> check;
    };
    const std::vector<Case> cases = {
        {"no browser: stderr and stdout, in order",
         "echo 'xdg-open: no method available for opening it' >&2; echo 'out line'\n"
         "printf 'esc \\033[31m red\\n' >&2; printf 'c1 \\233 csi\\n' >&2; printf 'no newline at the end' "
         ">&2; exit 3\n",
         [](const std::vector<std::string>& lines) {
             EXPECT_EQ(lines, (std::vector<std::string>{
                                  "xdg-open: xdg-open: no method available for opening it",
                                  "xdg-open: out line", "xdg-open: esc \\x1b[31m red",
                                  "xdg-open: c1 \\x9b csi", "xdg-open: no newline at the end"}));
         }},
        {"a flood: 40 lines logged, each cut at 400 bytes, the rest dropped",
         "i=0; while [ $i -lt 2000 ]; do printf '%0500d\\n' $i >&2; i=$((i+1)); done; exit 4\n",
         [](const std::vector<std::string>& lines) {
             ASSERT_EQ(lines.size(), 41u);
             EXPECT_EQ(lines[0], "xdg-open: " + std::string(400, '0') + " [cut]");
             EXPECT_EQ(lines[39].size(), lines[0].size());
             EXPECT_EQ(lines[40], "xdg-open: further output not logged");
         }},
    };
    const std::string terminal = dir_.path() + "/terminal";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(m);
            logged.clear();
        }
        writeScript(bin_ + "/xdg-open", c.script);
        // The terminal: this process's standard output and error, for the
        // time of the open.
        std::fflush(nullptr);
        const int savedOut = ::dup(1), savedErr = ::dup(2);
        const int term = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(term, 1);
        ::dup2(term, 2);
        ::close(term);
        std::mutex em;
        bool ended = false;
        XdgLinkOpener opener;
        const LaunchResult started = opener.openLink("https://example.com/pay", [&](const LaunchResult&) {
            std::lock_guard lock(em);
            ended = true;
        });
        const bool done = started.ok && eventually(
                                            [&] {
                                                std::lock_guard lock(em);
                                                return ended;
                                            },
                                            std::chrono::seconds(20));
        std::fflush(nullptr);
        ::dup2(savedOut, 1);
        ::dup2(savedErr, 2);
        ::close(savedOut);
        ::close(savedErr);
        ASSERT_TRUE(started.ok) << started.message;
        ASSERT_TRUE(done);
        // The last line without a newline comes when the pipe ends.
        eventually(
            [&] {
                std::lock_guard lock(m);
                return !logged.empty() && (logged.size() >= 4);
            },
            std::chrono::seconds(5));
        const std::string printed = readFile(terminal);
        EXPECT_EQ(printed.size(), 0u) << printed.substr(0, 200);
        std::lock_guard lock(m);
        c.check(logged);
    }
    setLogSink({});
}

// A page the program wrote is the one file an opener takes, and only while
// it is still the file written: private, one name, not swapped.
TEST_F(LaunchTest, TheProgramsOwnPageIsTheOnlyFileOpened) {
    const std::string folder = dir_.path() + "/程序 dir";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::string error;
    auto page = TemporaryPage::create(folder, "alipay_", ".htm", "<form>pay</form>", &error);
    ASSERT_NE(page, nullptr) << error;
    const std::string name = page->path().substr(folder.size() + 1);
    EXPECT_EQ(page->path(), folder + "/" + name);
    EXPECT_TRUE(std::regex_match(name, std::regex("alipay_[A-Za-z0-9]{6}\\.htm"))) << name;
    struct stat st {};
    ASSERT_EQ(::lstat(page->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(page->path()), "<form>pay</form>");
    // Percent-encoded as a URL's path (RFC 3986, UTF-8 bytes).
    const std::string url = "file://" + dir_.path() + "/%E7%A8%8B%E5%BA%8F%20dir/" + name;
    EXPECT_EQ(page->url(), url);

    XdgLinkOpener opener;
    ASSERT_TRUE(opener.openLink(url).ok);
    EXPECT_EQ(waitForLog("fd-"), "1\n" + url + "\nfd-closed\n");

    const std::string other = folder + "/other.htm";
    writeFile(other, "x");
    for (const std::string& bad :
         {std::string("file:///etc/passwd"), "file://localhost" + url.substr(7), "file:" + url.substr(7),
          "file://" + dir_.path() + "/%E7%A8%8B%E5%BA%8F%20dir/./" + name, url + "%00", url + "%2",
          "file://" + dir_.path() + "/%E7%A8%8B%E5%BA%8F%20dir/other.htm"}) {
        const LaunchResult r = opener.openLink(bad);
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_EQ(r.error, EINVAL) << bad;
        EXPECT_FALSE(openRefusal(bad).empty()) << bad;
    }
    // A second name for the page, or another file in its place: refused.
    const std::string alias = folder + "/alias.htm";
    ASSERT_EQ(::link(page->path().c_str(), alias.c_str()), 0);
    EXPECT_FALSE(openRefusal(url).empty());
    ASSERT_EQ(::unlink(alias.c_str()), 0);
    EXPECT_EQ(openRefusal(url), "");
    ASSERT_EQ(::chmod(page->path().c_str(), 0644), 0);
    EXPECT_FALSE(openRefusal(url).empty());
    ASSERT_EQ(::chmod(page->path().c_str(), 0600), 0);
    ASSERT_EQ(::rename(other.c_str(), page->path().c_str()), 0);
    ASSERT_EQ(::chmod(page->path().c_str(), 0600), 0);
    EXPECT_FALSE(openRefusal(url).empty());
    // Its end removes only the file it wrote: the one put there stays.
    page.reset();
    EXPECT_EQ(readFile(folder + "/" + name), "x");
    EXPECT_FALSE(openRefusal(url).empty());

    // A page's end removes it, and its link is refused from then on.
    auto second = TemporaryPage::create(folder, "alipay_", ".htm", "", &error);
    ASSERT_NE(second, nullptr) << error;
    const std::string path = second->path(), secondUrl = second->url();
    EXPECT_EQ(openRefusal(secondUrl), "");
    second.reset();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(openRefusal(secondUrl).empty());

    // No page where the folder is missing or relative.
    for (const std::string& f : {dir_.path() + "/missing", std::string("relative")}) {
        error.clear();
        EXPECT_EQ(TemporaryPage::create(f, "alipay_", ".htm", "x", &error), nullptr) << f;
        EXPECT_FALSE(error.empty()) << f;
    }
}

// The whole environment of the test process, put back at its end.
class SavedEnvironment {
public:
    SavedEnvironment() {
        for (char** e = environ; e && *e; ++e)
            saved_.emplace_back(*e);
    }
    ~SavedEnvironment() {
        ::clearenv();
        for (const auto& item : saved_) {
            const size_t eq = item.find('=');
            ::setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
        }
    }

private:
    std::vector<std::string> saved_;
};

constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4243;

// Root started through sudo or pkexec: links open as the invoking user.
// The user is a stand-in account (ids no one on the machine has) with a
// home, a runtime folder with a session bus socket and an X authority of
// its own, all in the test's folder.
class ElevatedLaunchTest : public LaunchTest {
protected:
    void SetUp() override {
        LaunchTest::SetUp();
        QOR_REQUIRE_PREREQ(::geteuid() == 0, "opening links as another user needs root");
        // The user walks through the test's folder to the stand-in opener.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
        home_ = dir_.path() + "/home";
        runtimeBase_ = dir_.path() + "/run";
        runtime_ = runtimeBase_ + "/" + std::to_string(kUser);
        out_ = dir_.path() + "/out";
        rootXauth_ = dir_.path() + "/root.xauth";
        for (const auto& [path, mode, owned] : {std::tuple{home_, 0700, true},
                                                {runtimeBase_, 0755, false},
                                                {runtime_, 0700, true},
                                                {out_, 0700, true}}) {
            ASSERT_EQ(::mkdir(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
            if (owned) {
                ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0) << path;
            }
        }
        writeFile(home_ + "/.Xauthority", "user cookie");
        ASSERT_EQ(::chown((home_ + "/.Xauthority").c_str(), kUser, kGroup), 0);
        writeFile(rootXauth_, "root cookie");
        // The session bus: a socket of the user's in the runtime folder.
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string bus = runtime_ + "/bus";
        ASSERT_LT(bus.size(), sizeof a.sun_path);
        std::memcpy(a.sun_path, bus.c_str(), bus.size());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(s);
        ASSERT_EQ(::chown(bus.c_str(), kUser, kGroup), 0);

        account_.uid = kUser;
        account_.gid = kGroup;
        account_.name = "linkuser";
        account_.home = home_;
        account_.groups = {kGroup, kGroup + 1, kGroup + 2};
        users_.runtimeBase = runtimeBase_;
        users_.lookup = [this](uid_t uid) -> std::optional<UserAccount> {
            if (uid != account_.uid || !known_) return std::nullopt;
            return account_;
        };
        log_ = out_ + "/record";
        // What the stand-in records: its ids and groups as the kernel has
        // them, its folder, its whole environment, and the page it was
        // given when it can read it.
        writeScript(bin_ + "/xdg-open",
                    "{ grep -E '^(Uid|Gid|Groups):' /proc/$$/status; echo \"cwd=$(readlink /proc/$$/cwd)\";"
                    " tr '\\0' '\\n' < /proc/$$/environ | sort;"
                    " case \"$1\" in file://*) echo \"page=$(cat \"${1#file://}\")\";; esac; echo end; }"
                    " > \"" +
                        log_ + ".tmp\"; mv \"" + log_ + ".tmp\" \"" + log_ + "\"\n");
        // A root environment of a sudo or pkexec start, and nothing else.
        path_ = bin_ + ":/usr/local/bin:/usr/bin:/bin";
        ::clearenv();
        for (const auto& [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
                 {"PATH", path_},
                 {"HOME", "/root"},
                 {"USER", "root"},
                 {"MAIL", "/var/mail/root"},
                 {"SUDO_USER", "linkuser"},
                 {"SUDO_GID", std::to_string(kGroup)},
                 {"SUDO_COMMAND", "/opt/qorclient/qorclient"},
                 {"DISPLAY", ":77"},
                 {"XAUTHORITY", rootXauth_},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
                 {"LANG", "C.UTF-8"},
                 {"LC_TIME", "C"},
                 {"XDG_CURRENT_DESKTOP", "TEST"}})
            ::setenv(k, v.c_str(), 1);
    }
    std::string recordWhenDone() {
        eventually([&] { return readFile(log_).find("end\n") != std::string::npos; },
                   std::chrono::seconds(5));
        return readFile(log_);
    }
    SavedEnvironment environment_;  // made before SetUp clears it
    std::string home_, runtimeBase_, runtime_, out_, rootXauth_, path_;
    UserAccount account_;
    bool known_ = true;
    UserDirectory users_;
};

TEST_F(ElevatedLaunchTest, LinksOpenAsTheInvokingUserWithTheirSession) {
    const std::string pages = dir_.path() + "/pages";
    ASSERT_EQ(::mkdir(pages.c_str(), 0755), 0);
    for (const char* via : {"SUDO_UID", "PKEXEC_UID"}) {
        SCOPED_TRACE(via);
        ::setenv(via, std::to_string(kUser).c_str(), 1);
        std::string error;
        auto page = TemporaryPage::create(pages, "alipay_", ".htm", "<form>pay</form>", &error);
        ASSERT_NE(page, nullptr) << error;
        XdgLinkOpener opener(users_);
        for (const std::string& url : {std::string("https://example.com/terms"), page->url()}) {
            std::remove(log_.c_str());
            const LaunchResult r = opener.openLink(url);
            ASSERT_TRUE(r.ok) << r.message;
            const std::string expected =
                "Uid:\t4242\t4242\t4242\t4242\n"
                "Gid:\t4243\t4243\t4243\t4243\n"
                "Groups:\t4243 4244 4245 \n"
                "cwd=" +
                home_ +
                "\n"
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                runtime_ +
                "/bus\n"
                "DISPLAY=:77\n"
                "HOME=" +
                home_ +
                "\n"
                "LANG=C.UTF-8\n"
                "LC_TIME=C\n"
                "LOGNAME=linkuser\n"
                "PATH=" +
                path_ +
                "\n"
                "USER=linkuser\n"
                "XAUTHORITY=" +
                home_ +
                "/.Xauthority\n"
                "XDG_CURRENT_DESKTOP=TEST\n"
                "XDG_RUNTIME_DIR=" +
                runtime_ + "\n" + (url == page->url() ? "page=<form>pay</form>\n" : "") + "end\n";
            EXPECT_EQ(recordWhenDone(), expected);
        }
        // The page went to the user who reads it, and stays private.
        struct stat st {};
        ASSERT_EQ(::stat(page->path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ::unsetenv(via);
    }
}

// When the invoking user cannot be taken on, nothing is opened: never as
// root instead. The stand-in would leave its record if it ran at all.
TEST_F(ElevatedLaunchTest, WhatCannotRunAsTheUserIsRefusedNeverRunAsRoot) {
    ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int error;
    };
    const std::vector<Case> cases = {
        {"the user is unknown", [this] { known_ = false; }, EPERM},
        // More groups than the kernel takes (NGROUPS_MAX, 65536).
        {"the groups cannot be taken on",
         [this] {
             for (gid_t g = 0; g < 70000; ++g)
                 account_.groups.push_back(100000 + g);
         },
         EINVAL},
        {"the user may not run the opener", [this] { ASSERT_EQ(::chmod(bin_.c_str(), 0700), 0); }, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        known_ = true;
        account_.groups = {kGroup};
        ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
        c.arrange();
        XdgLinkOpener opener(users_);
        const LaunchResult r = opener.openLink("https://example.com/pay");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error) << r.message;
        EXPECT_FALSE(r.message.empty());
        EXPECT_NE(::access(log_.c_str(), F_OK), 0) << readFile(log_);
    }
    // Mended, it runs, as the user.
    known_ = true;
    account_.groups = {kGroup};
    ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);
    XdgLinkOpener opener(users_);
    ASSERT_TRUE(opener.openLink("https://example.com/pay").ok);
    EXPECT_EQ(recordWhenDone().substr(0, 22), "Uid:\t4242\t4242\t4242\t42");
}

// The cgroup v2 folder of a /proc/<pid>/cgroup text, relative to the
// hierarchy's root.
std::string cgroupIn(const std::string& procCgroup) {
    const auto loc = dnsfilter::locateCgroup2(readFile("/proc/self/mountinfo"), procCgroup);
    return loc ? loc->path : std::string("(none)");
}
std::string cgroupOf(pid_t pid) {
    return cgroupIn(readFile("/proc/" + std::to_string(pid) + "/cgroup"));
}

// The program's exemption is a mark on its own sockets: taking it, again
// and again while programs start (the way a connect and a disconnect take
// and give it), moves no process, so whatever it starts (a browser the
// opener starts, the updater, pkexec) runs where the program runs, never
// exempt, and no start needs to move out of a cgroup the user may not
// write.
TEST_F(LaunchTest, ProgramsItStartsRunWhereTheProgramRunsWhateverItsExemption) {
    QOR_REQUIRE_PREREQ(qor::testing::netns::haveRoot(), "needs root");
    const std::string why = qor::testing::netns::enterPrivateNetns();
    QOR_REQUIRE_PREREQ(why.empty(), why);
    qor::testing::netns::OwnCgroup cgroup;
    ASSERT_EQ(cgroup.error(), "");
    QOR_REQUIRE_PREREQ(!cgroup.dir().empty(), "no cgroup v2 here");
    const std::string starting = cgroupOf(::getpid());
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread exemption([&] {
        while (!stop.load() && taken.load() < 100000) {
            const dnsfilter::Exemption ex = dnsfilter::ownExemption();
            if (ex.kind != dnsfilter::Exemption::Kind::Mark) break;
            taken.fetch_add(1);
        }
    });

    const std::string probe = bin_ + "/probe";
    writeScript(probe, "cat /proc/$$/cgroup > \"$1\"\n");
    writeScript(bin_ + "/xdg-open", "cat /proc/$$/cgroup > \"$LOG\"\n");
    const std::string detached = dir_.path() + "/detached";
    for (int i = 0; i < 20; ++i) {
        const std::string spawned = dir_.path() + "/spawned" + std::to_string(i);
        pid_t pid = -1;
        ASSERT_EQ(spawnProgram(probe, {"probe", spawned}, -1, false, pid), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(cgroupIn(readFile(spawned)), starting) << "start " << i;
    }
    ASSERT_TRUE(spawnDetached(probe, {"probe", detached}).ok);
    std::optional<LaunchResult> ended;
    std::mutex m;
    XdgLinkOpener opener;
    ASSERT_TRUE(opener
                    .openLink("https://example.com/",
                              [&](const LaunchResult& r) {
                                  std::lock_guard lock(m);
                                  ended = r;
                              })
                    .ok);
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard lock(m);
            return ended.has_value() && ended->ok;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return !readFile(detached).empty(); }, std::chrono::seconds(30)));
    stop = true;
    exemption.join();
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(cgroupIn(readFile(detached)), starting) << "spawnDetached";
    EXPECT_EQ(cgroupIn(readFile(log_)), starting) << "the link opener";
    EXPECT_EQ(cgroupOf(::getpid()), starting) << "the program was moved";
}

}  // namespace
}  // namespace qor::platform::launch
