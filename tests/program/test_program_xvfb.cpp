// qorclient as a user starts it, on an Xvfb display of the test's own: it
// maps its window, shows the splash and then the privacy page (screenshots
// kept as artifacts; the page checked through the window dump the program
// writes on SIGUSR1), and SIGTERM closes it with exit 0 and nothing left.
// A second copy says so and leaves no settings; a crash leaves its record
// beside the executable; an HTTPS call held past the end's bounds is let
// go and named in the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/backend/backend.h"
#include "testing/support/ci.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/xdrive/xdrive.h"
#include "testing/xvfb/suite.h"

namespace {

namespace fs = std::filesystem;
namespace xd = qor::testing::xdrive;
using namespace std::chrono_literals;
using qor::testing::support::readFile;
using qor::testing::support::TempDir;

// An Xvfb server for the suite, on a display number it picks itself.
using qor::testing::XvfbSuite;

// Bounds of a quiet machine's plain build with a wide margin; the kit
// scales them for sanitizer builds and busy machines. A start takes longest.
constexpr auto kStartLimit = 60s;
constexpr auto kPageLimit = 30s;

// A copy of the executable in a folder of its own (its "app.ini", "dumps"
// and logs stay there), started with the display and a runtime folder for
// the instance lock. As root the program would keep its lock and state files
// in the machine's /run and /var/lib: here they are private to it, or shared
// with `sameMachine`. uid: the user it runs as (as root; 0 keeps root);
// blocker: a path made a folder in the copy's own file system view before it
// starts.
std::unique_ptr<xd::Program> start(const std::string& install, const std::string& runtime,
                                   const std::string& cwd = "", const xd::Process* sameMachine = nullptr,
                                   uid_t uid = 0, const std::string& blocker = "",
                                   const std::vector<std::string>& env = {}) {
    xd::ProgramSetup s;
    s.env = env;
    s.exe = QOR_CLIENT_EXE;
    s.install = install;
    s.display = XvfbSuite::display();
    s.runtime = runtime;
    s.cwd = cwd;
    s.isolation.privateMounts = geteuid() == 0 && !sameMachine;
    s.isolation.mountsOf = geteuid() == 0 && sameMachine ? sameMachine->pid() : 0;
    s.isolation.uid = uid;
    s.isolation.folderInside = blocker;
    return std::make_unique<xd::Program>(s);
}

// The wait status once it ended; -1 when it did not end in time.
int waitExit(xd::Program& c) {
    return c.waitExit(10s).value_or(-1);
}

bool has(const std::string& dump, const std::string& line) {
    return dump.find(line) != std::string::npos;
}

// The window's pixels from the X server as a PNG artifact, once drawn (an
// undrawn window reads back one colour).
xd::Shot drawnShot(xd::Program& c, unsigned long xid, const std::string& name, size_t minColours) {
    return c.window().screenshot(std::string(QOR_TEST_ARTIFACTS) + "/" + name, minColours, 5s, xid);
}

// Whether the process has a handler of its own for sig (its start-up has
// reached the point where the signal is the program's to handle).
bool catches(pid_t pid, int sig) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

bool lockFree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

class Program : public XvfbSuite {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(running(), missing());
        fs::create_directories(runtime());
        chmod(runtime().c_str(), 0700);
    }
    std::string runtime() const { return dir.path() + "/run"; }
    // The copy's instance lock: as root the machine's, in the copy's own
    // /run (gone with the copy); else its own in the runtime folder.
    std::string lockPath(const xd::Program& c) const {
        if (geteuid() == 0) return "/proc/" + std::to_string(c.pid()) + "/root/run/qorclient/instance.lock";
        return runtime() + "/qorclient.lock";
    }
    TempDir dir;
};

const char* kSplashShown = "page name=tab_velmar_splash_page visible";
const char* kPrivacyShown = "button name=privacy_accept_btn visible text=确认";

TEST_F(Program, ShowsTheSplashThenThePrivacyPageAndClosesOnSigterm) {
    auto c = start(dir.path() + "/install", runtime());
    ASSERT_NE(c->window().mainWindow(kStartLimit), 0u) << c->window().failure() << "\n" << c->output();
    std::string d = c->window().lastDump();
    EXPECT_TRUE(has(d, "size=370x600")) << d;
    EXPECT_TRUE(has(d, kSplashShown)) << d;
    EXPECT_FALSE(has(d, kPrivacyShown));
    const xd::Shot splash = drawnShot(*c, xd::mainXid(d), "program_splash_xvfb.png", 10);
    EXPECT_TRUE(splash.saved);
    EXPECT_EQ(splash.width, 370);
    EXPECT_EQ(splash.height, 600);
    EXPECT_GE(splash.colours, 10u);  // the splash gradient, not an undrawn window

    // The dump also says when the screen shows the page it describes: one
    // shot then, without a retry, is the white privacy page, not the blue
    // splash before it (the road walk's screenshots rely on it).
    d = c->window().dumpUntil([](const std::string& s) { return has(s, kPrivacyShown) && xd::mainDrawn(s); },
                              kPageLimit);
    ASSERT_TRUE(has(d, kPrivacyShown) && xd::mainDrawn(d)) << c->window().failure() << "\n" << d;
    EXPECT_TRUE(has(d, "button name=privacy_reject_btn visible text=取消")) << d;
    EXPECT_TRUE(has(d, "imgbtn name=btn_close visible")) << d;
    const xd::Shot privacy = c->window().screenshot(
        std::string(QOR_TEST_ARTIFACTS) + "/program_privacy_xvfb.png", 0, 0ms, xd::mainXid(d));
    EXPECT_TRUE(privacy.saved);
    EXPECT_GT(privacy.colours, 20u);  // text, buttons, greys: not a blank window
    EXPECT_GT(privacy.light, privacy.width * privacy.height / 2);
    EXPECT_FALSE(lockFree(lockPath(*c)));

    ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
    const int status = waitExit(*c);
    ASSERT_TRUE(WIFEXITED(status)) << status << c->output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(has(c->output(), "threads left")) << c->output();
    EXPECT_TRUE(lockFree(lockPath(*c)));
    // Closed the full way: the settings were saved.
    EXPECT_TRUE(has(readFile(dir.path() + "/install/app.ini"), "hidePrivacy=0"));
}

// Started as `qorclient 0<&- 1>&- 2>&-`, the program once had its own files
// on those numbers (an eventfd, the dumps folder, the crash handler's probe
// pipe), and what it wrote to standard error went into them. Each closed one
// is the null device instead, from the start to the end of the run.
TEST_F(Program, StartedWithStandardDescriptorsClosedItsTerminalIsTheNullDevice) {
    const std::string install = dir.path() + "/install";
    xd::ProgramSetup s;
    s.exe = QOR_CLIENT_EXE;
    s.install = install;
    s.display = XvfbSuite::display();
    s.runtime = runtime();
    s.isolation.privateMounts = geteuid() == 0;
    s.closeStandard = true;
    xd::Program c(s);
    ASSERT_TRUE(c.started()) << c.failure();
    ASSERT_NE(c.window().mainWindow(kStartLimit), 0u) << c.window().failure();
    struct stat null {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    for (int fd = 0; fd <= 2; ++fd) {
        const std::string link = "/proc/" + std::to_string(c.pid()) + "/fd/" + std::to_string(fd);
        struct stat st {};
        ASSERT_EQ(stat(link.c_str(), &st), 0) << link;
        char target[256] = {};
        [[maybe_unused]] const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev) << fd << " is " << target;
    }
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    const int status = waitExit(c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::exists(install + "/app.log"));
}

// The end of the session (SIGHUP) and an interrupt close the same full way
// as SIGTERM: the settings are written again on the way out.
TEST_F(Program, SessionEndAndInterruptCloseTheFullWay) {
    for (int sig : {SIGHUP, SIGINT}) {
        const std::string install = dir.path() + "/install-" + std::to_string(sig);
        auto c = start(install, runtime());
        ASSERT_NE(c->window().mainWindow(kStartLimit), 0u) << c->window().failure() << "\n" << c->output();
        ASSERT_TRUE(fs::remove(install + "/app.ini")) << sig;
        ASSERT_EQ(kill(c->pid(), sig), 0);
        const int status = waitExit(*c);
        ASSERT_TRUE(WIFEXITED(status)) << sig << " " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
        EXPECT_TRUE(fs::exists(install + "/app.ini")) << sig;
        EXPECT_TRUE(lockFree(lockPath(*c))) << sig;
    }
}

// As root the second copy is another user's, with a runtime folder of its
// own, on the same machine (the same /run): one copy per machine, whoever
// starts it.
TEST_F(Program, ASecondCopySaysSoAndLeavesNoSettings) {
    auto first = start(dir.path() + "/first", runtime());
    ASSERT_NE(first->window().mainWindow(kStartLimit), 0u) << first->window().failure() << "\n"
                                                           << first->output();

    const bool asRoot = geteuid() == 0;
    const uid_t otherUser = asRoot ? 65534 : 0;
    const std::string otherRuntime = dir.path() + "/run-other";
    fs::create_directories(otherRuntime);
    if (asRoot) {
        // The other user reaches its copy's folder, and nothing else of ours.
        chmod(dir.path().c_str(), 0711);
        ASSERT_EQ(chown(otherRuntime.c_str(), otherUser, otherUser), 0);
    }
    chmod(otherRuntime.c_str(), 0700);
    auto second =
        start(dir.path() + "/second", asRoot ? otherRuntime : runtime(), "", first.get(), otherUser);
    const std::string d = second->window().dumpUntil(
        [](const std::string& s) { return has(s, "只能运行一个实例!"); }, kStartLimit);
    EXPECT_TRUE(has(d, "name=msgtext visible text=只能运行一个实例!")) << d;
    EXPECT_TRUE(has(d, "name=msgtitle visible text=错误")) << d;
    EXPECT_FALSE(has(d, "XML_MAINWND")) << d;
    // Centred on the screen as the main window is, and titled by its
    // caption for the task bar and the window list.
    unsigned long box = 0;
    ASSERT_NE(xd::findShown(xd::parseDump(d), "msgtext", "", &box), nullptr) << d;
    // Drawn: its white ground, not what lay on the screen there before.
    const xd::Shot shot = second->window().screenshotWhen(
        std::string(QOR_TEST_ARTIFACTS) + "/second_copy_box_xvfb.png",
        [](const xd::Shot& s) { return s.light > s.width * s.height / 2; }, 5s, box);
    EXPECT_TRUE(shot.saved);
    EXPECT_GT(shot.light, shot.width * shot.height / 2);
    const xd::Placement at = second->window().placement(box);
    EXPECT_TRUE(at.mapped);
    EXPECT_EQ(at.title, "错误");
    EXPECT_GT(at.width, 0);
    EXPECT_NEAR(at.x + at.width / 2, at.screenWidth / 2, 1) << at.x << "," << at.y;
    EXPECT_NEAR(at.y + at.height / 2, at.screenHeight / 2, 1) << at.x << "," << at.y;
    ASSERT_EQ(kill(second->pid(), SIGTERM), 0);
    const int status = waitExit(*second);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir.path() + "/second/app.ini"));
    // Nothing of its start on the terminal, nor in a log.
    EXPECT_FALSE(has(second->output(), "[info]") || has(second->output(), "[warning]")) << second->output();
    EXPECT_FALSE(fs::exists(dir.path() + "/second/app.log"));

    // The first goes on undisturbed.
    EXPECT_NE(xd::mainXid(first->window().dump()), 0u);
    ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
    const int firstStatus = waitExit(*first);
    ASSERT_TRUE(WIFEXITED(firstStatus));
    EXPECT_EQ(WEXITSTATUS(firstStatus), 0);
}

// As root: another user holds the machine's lock with `flock -x` (a flock
// needs only read access) and no copy of the program runs. Root's copy
// still opens its window, and its log names the holder.
TEST_F(Program, AnotherUsersFlockOnTheMachineLockKeepsNoCopyOfRootsOut) {
    QOR_REQUIRE_PREREQ(geteuid() == 0, "needs root (the machine's lock, another user)");
    // The machine: a mount namespace with /run of its own, kept by a process.
    xd::ProcessSetup machine;
    machine.argv = {"/bin/sleep", "120"};
    machine.env = xd::environmentWith();
    machine.cwd = "/";
    machine.isolation.privateMounts = true;
    xd::Process machineNs(machine);
    ASSERT_GT(machineNs.pid(), 0);
    const std::string lockFile =
        "/proc/" + std::to_string(machineNs.pid()) + "/root/run/qorclient/instance.lock";
    {
        // Root's copy ran once since the machine started: the lock files are there.
        auto first = start(dir.path() + "/first", runtime(), "", &machineNs);
        ASSERT_NE(first->window().mainWindow(kStartLimit), 0u) << first->window().failure() << "\n"
                                                               << first->output();
        ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
        ASSERT_TRUE(WIFEXITED(waitExit(*first)));
    }
    ASSERT_TRUE(lockFree(lockFile));
    xd::ProcessSetup holder;
    holder.argv = {"/bin/sh", "-c", "exec 3</run/qorclient/instance.lock && flock -x 3 && exec sleep 120"};
    holder.env = xd::environmentWith();
    holder.cwd = "/";
    holder.isolation.mountsOf = machineNs.pid();
    holder.isolation.uid = 65534;
    xd::Process stranger(holder);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return !lockFree(lockFile); }));

    auto c = start(dir.path() + "/install", runtime(), "", &machineNs);
    const std::string d = c->window().dumpUntil(
        [](const std::string& s) { return xd::mainXid(s) != 0 || has(s, "只能运行一个实例!"); }, kStartLimit);
    EXPECT_NE(xd::mainXid(d), 0u) << d << c->output();
    EXPECT_FALSE(has(d, "只能运行一个实例!")) << d;
    ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
    const int status = waitExit(*c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = readFile(dir.path() + "/install/app.log");
    EXPECT_TRUE(has(log, "not a copy of this program: started anyway")) << log;
}

// A lock that cannot be taken at all (a folder in its place) does not stop
// the start: the copy runs on the lock of its program file, one per install
// folder, and the log says so once it has its file.
TEST_F(Program, AnUnusableLockIsLoggedAndTheProgramStartsAnyway) {
    const std::string blocker =
        geteuid() == 0 ? "/run/qorclient/instance.lock" : runtime() + "/qorclient.lock";
    auto c = start(dir.path() + "/install", runtime(), "", nullptr, 0, blocker);
    ASSERT_NE(c->window().mainWindow(kStartLimit), 0u) << c->window().failure() << "\n" << c->output();
    ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
    const int status = waitExit(*c);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = readFile(dir.path() + "/install/app.log");
    EXPECT_TRUE(has(log, "single-instance lock: " + blocker +
                             " unusable (errno 21): one copy per install folder only, by the lock on " +
                             dir.path() + "/install/qorclient"))
        << log;
}

// The inode of the file a path names now (0: none).
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether process pid has path open as it is named now (not a file deleted
// or replaced since).
bool writesInto(pid_t pid, const std::string& path) {
    const ino_t now = inodeOf(path);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0 && st.st_ino == now && now != 0) return true;
    }
    return false;
}

// A user without a runtime folder or home (nobody: /nonexistent) and no
// copy of root's since the machine started: no lock of the user's can be
// made, and the copies of one install share its app.ini and app.log. The
// second, started through a link to the same program, says so, and the
// first goes on writing the log that bears the name (the second's start
// note, of a res.tar that is no archive, goes nowhere).
TEST_F(Program, AUserWithoutRuntimeFolderOrHomeRunsOneCopyPerInstallFolder) {
    QOR_REQUIRE_PREREQ(geteuid() == 0, "needs root (a copy as another user)");
    constexpr uid_t kNobody = 65534;
    chmod(dir.path().c_str(), 0711);
    const std::string install = dir.path() + "/install";
    fs::create_directories(install);
    qor::testing::support::writeFile(install + "/res.tar", "not an archive");
    auto first = start(install, "", "", nullptr, kNobody);
    ASSERT_NE(first->window().mainWindow(kStartLimit), 0u) << first->window().failure() << "\n"
                                                           << first->output();
    const std::string log = install + "/app.log";
    ASSERT_TRUE(writesInto(first->pid(), log));
    const ino_t logBefore = inodeOf(log);

    const std::string linked = dir.path() + "/linked";
    fs::create_directories(linked);
    fs::create_symlink(install + "/qorclient", linked + "/qorclient");
    auto second = start(linked, "", "", first.get(), kNobody);
    const std::string d = second->window().dumpUntil(
        [](const std::string& s) { return has(s, "只能运行一个实例!") || xd::mainXid(s) != 0; }, kStartLimit);
    EXPECT_TRUE(has(d, "name=msgtext visible text=只能运行一个实例!")) << d << second->output();
    EXPECT_EQ(xd::mainXid(d), 0u) << d;
    ASSERT_EQ(kill(second->pid(), SIGTERM), 0);
    const int status = waitExit(*second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(has(second->output(), "[info]") || has(second->output(), "[warning]")) << second->output();

    EXPECT_EQ(inodeOf(log), logBefore);
    EXPECT_TRUE(writesInto(first->pid(), log));
    ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
    const int firstStatus = waitExit(*first);
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
    const std::string text = readFile(log);
    EXPECT_TRUE(has(text,
                    "single-instance lock: /nonexistent/.cache/qorclient.lock unusable (errno 2): one "
                    "copy per install folder only, by the lock on " +
                        install + "/qorclient"))
        << text;
    EXPECT_TRUE(has(text, "system resources " + install + "/res.tar")) << text;
}

// A copy that can take no lock at all starts, and never starts app.log
// afresh: another copy may be writing it. Here root's copy finds a folder
// in place of the machine's lock, and another user's process that is not
// this program (`flock -x`, then sleep) holds the program file.
TEST_F(Program, ACopyWithoutAnyLockLeavesAppLogAlone) {
    QOR_REQUIRE_PREREQ(geteuid() == 0, "needs root (the machine's lock, another user)");
    const std::string install = dir.path() + "/install";
    fs::create_directories(install);
    const std::string program = install + "/qorclient";
    fs::copy_file(QOR_CLIENT_EXE, program);
    const std::string log = install + "/app.log";
    qor::testing::support::writeFile(log, "a line of the copy that runs\n");
    const ino_t logBefore = inodeOf(log);
    chmod(dir.path().c_str(), 0711);
    xd::ProcessSetup holder;
    holder.argv = {"/bin/sh", "-c", "exec 3<\"$0\" && flock -x 3 && exec sleep 120", program};
    holder.env = xd::environmentWith();
    holder.cwd = "/";
    holder.isolation.uid = 65534;
    xd::Process stranger(holder);
    ASSERT_TRUE(qor::testing::support::eventually([&] { return !lockFree(program); }));

    auto c = start(install, runtime(), "", nullptr, 0, "/run/qorclient/instance.lock");
    ASSERT_NE(c->window().mainWindow(kStartLimit), 0u) << c->window().failure() << "\n" << c->output();
    ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
    const int status = waitExit(*c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << c->output();
    EXPECT_EQ(inodeOf(log), logBefore);
    EXPECT_EQ(readFile(log), "a line of the copy that runs\n");
    EXPECT_TRUE(has(c->output(),
                    "qorclient: single-instance lock unusable (errno 21): starting anyway, without "
                    "writing app.log\n"))
        << c->output();
}

// A copy started by a user who cannot write its folder counts as installed
// and keeps its log in the state folder under HOME; with a HOME the user
// cannot write either it runs without app.log, and says so once on the
// terminal, naming where it looked.
TEST_F(Program, ACopyThatCannotWriteItsLogSaysSoOnce) {
    QOR_REQUIRE_PREREQ(geteuid() == 0, "needs root (a copy as another user)");
    constexpr uid_t kNobody = 65534;
    chmod(dir.path().c_str(), 0711);
    const std::string install = dir.path() + "/install";
    fs::create_directories(install);
    // The window dump goes where the user can write; the install folder
    // stays root's.
    const std::string dumps = dir.path() + "/dumps";
    fs::create_directories(dumps);
    ASSERT_EQ(chown(dumps.c_str(), kNobody, kNobody), 0);
    xd::ProgramSetup s;
    s.exe = QOR_CLIENT_EXE;
    s.install = install;
    s.display = XvfbSuite::display();
    s.dump = dumps + "/ui-dump.txt";
    s.userOwnsInstall = false;
    s.isolation.privateMounts = true;
    s.isolation.uid = kNobody;
    const std::string home = dir.path() + "/home";
    fs::create_directories(home);
    s.env = {"HOME=" + home, "XDG_STATE_HOME=", "XDG_CACHE_HOME="};
    xd::Program c(s);
    ASSERT_NE(c.window().mainWindow(kStartLimit), 0u) << c.window().failure() << "\n" << c.output();
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    const int status = waitExit(c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(install + "/app.log"));
    EXPECT_FALSE(fs::exists(home + "/.local"));
    const std::string out = c.output();
    const std::string said = "qorclient: the log cannot be written to " + home +
                             "/.local/state/qorclient/app.log: Permission denied\n";
    const size_t at = out.find(said);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(said, at + 1), std::string::npos) << out;
}

// Without a display the program ends at once, naming the display it could
// not open (or saying that none is set).
TEST_F(Program, WithoutADisplayItSaysWhichDisplayItCouldNotOpen) {
    const std::string install = dir.path() + "/install";
    fs::create_directories(install);
    fs::copy_file(QOR_CLIENT_EXE, install + "/qorclient");
    // Sockets that are not there: a path display of X and of Wayland.
    const std::string x = dir.path() + "/no-x-server:0";
    const std::string wayland = dir.path() + "/no-compositor";
    const struct {
        std::vector<std::string> env;
        std::string said;
    } rows[] = {
        {{"DISPLAY=" + x}, "qorclient: cannot open the display (DISPLAY=" + x + ")\n"},
        {{"WAYLAND_DISPLAY=" + wayland},
         "qorclient: cannot open the display (WAYLAND_DISPLAY=" + wayland + ")\n"},
        {{}, "qorclient: no display (set DISPLAY or WAYLAND_DISPLAY)\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.said);
        xd::ProcessSetup p;
        p.argv = {install + "/qorclient"};
        std::vector<std::string> env = r.env;
        env.push_back("XDG_RUNTIME_DIR=" + runtime());
        p.env = xd::environmentWith(env);
        p.cwd = install;
        p.output = dir.path() + "/output.txt";
        p.isolation.privateMounts = geteuid() == 0;
        xd::Process c(p);
        const int status = c.waitExit(kPageLimit).value_or(-1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string output = readFile(p.output);
        EXPECT_TRUE(has(output, r.said)) << output;
        EXPECT_FALSE(fs::exists(install + "/app.log"));
    }
}

// What the start-up notices before the log has its file (a trust file that
// is no file, a res.tar that is no archive) once appeared nowhere: the
// log's start empties the file. The notes are in app.log once it runs. So
// is what the settings' load says (a stored token that does not open, the
// reason the user signs in again), which the tunnel object's start once
// dropped by starting the file again.
TEST_F(Program, NotesOfTheStartBeforeTheLogOpensReachTheLog) {
    const std::string install = dir.path() + "/install";
    fs::create_directories(install + "/trust.d");
    {
        std::ofstream ini(install + "/app.ini");
        ini << "[service]\ncaFile=" << install << "/trust.d\n[user]\ntoken=sbx1:AAAAAAAAAAAAAAAA\n";
        std::ofstream tar(install + "/res.tar");
        tar << "not an archive";
    }
    auto c = start(install, runtime());
    ASSERT_NE(c->window().mainWindow(kStartLimit), 0u) << c->window().failure() << "\n" << c->output();
    ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
    const int status = waitExit(*c);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = readFile(install + "/app.log");
    EXPECT_TRUE(has(log, "service.caFile \"" + install + "/trust.d\" is not a regular file")) << log;
    EXPECT_TRUE(has(log, "system resources " + install + "/res.tar")) << log;
    EXPECT_TRUE(has(log, "stored login token does not open with this user's key; signing in again")) << log;
    // The lower layers' lines of the start are the log's too, not the
    // terminal's. As root the copy has a /run of its own: no system bus,
    // and nothing of another copy's to keep the resolver's recovery back.
    EXPECT_FALSE(has(c->output(), "[info]") || has(c->output(), "[warning]")) << c->output();
    if (geteuid() == 0) {
        EXPECT_TRUE(has(log, "power: no system bus")) << log;
        EXPECT_TRUE(has(log, "resolver configuration through")) << log;
    }
}

TEST_F(Program, ACrashStartedElsewhereLeavesItsRecordBesideTheExecutable) {
    const std::string elsewhere = dir.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    auto c = start(dir.path() + "/install", runtime(), elsewhere);
    ASSERT_NE(c->window().mainWindow(kStartLimit), 0u) << c->window().failure() << "\n" << c->output();
    ASSERT_EQ(kill(c->pid(), SIGSEGV), 0);
    const int status = waitExit(*c);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const fs::path dumps = dir.path() + "/install/dumps";
    struct stat st {};
    ASSERT_EQ(stat(dumps.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(dumps))
        if (e.path().extension() == ".dmp") records.push_back(e.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(has(readFile(records[0]), "SIGSEGV") || has(readFile(records[0]), "signal 11"))
        << readFile(records[0]).substr(0, 400);
    EXPECT_FALSE(fs::exists(elsewhere + "/dumps"));
}

// A FIFO named res.tar beside the executable (an open for reading would
// wait for a writer forever) is left out: the window comes up, and SIGTERM
// ends the program whether it comes once the window is up or while the
// start-up is still under way (once the program handles it).
TEST_F(Program, AFifoNamedResTarHoldsNeitherTheStartNorSigterm) {
    for (const bool windowFirst : {false, true}) {
        SCOPED_TRACE(windowFirst ? "window first" : "during the start");
        const std::string install = dir.path() + "/install-" + std::to_string(windowFirst);
        fs::create_directories(install);
        ASSERT_EQ(mkfifo((install + "/res.tar").c_str(), 0600), 0);
        auto c = start(install, runtime());
        if (windowFirst) {
            ASSERT_NE(c->window().mainWindow(kStartLimit), 0u) << c->window().failure() << "\n"
                                                               << c->window().lastDump() << c->output();
        } else {
            ASSERT_TRUE(qor::testing::support::eventually([&] { return catches(c->pid(), SIGTERM); }))
                << c->output();
        }
        ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
        const int status = waitExit(*c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << c->output();
        struct stat st {};
        ASSERT_EQ(lstat((install + "/res.tar").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// Past the privacy page to the phone page, where a number asks for a code.
::testing::AssertionResult askForACode(xd::Program& c) {
    if (!c.window().click("privacy_accept_btn", kStartLimit) ||
        !c.window().click("velmar_phoneno_txt", kPageLimit) || !c.window().type("13800138000") ||
        !c.window().click("velmar_phoneno_btn", kPageLimit))
        return ::testing::AssertionFailure() << c.window().failure() << "\n" << c.output();
    return ::testing::AssertionSuccess();
}

// The phone page's code request answered with a reply the client cannot
// read (the error prompt opens inside the loading dialog's loop) or not
// answered at all (the loading dialog stays): SIGTERM then closes the
// dialogs' owner under them, and that is no GTK critical (fatal in every
// program test) and a clean exit.
TEST_F(Program, SigtermOverTheLoadingDialogOrItsErrorPromptEndsCleanly) {
    qor::testing::HttpReply garbage;
    garbage.headers = {{"Content-Type", "application/json"}};
    garbage.body = "\x01\xff not a reply {";
    qor::testing::HttpReply stalled;
    stalled.stall = true;
    const struct {
        const char* what;
        qor::testing::HttpReply reply;
        const char* shown;
    } rows[] = {
        {"garbage", garbage, "name=prompt_text visible text="},
        {"no answer", stalled, "xml_loading shown=1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qor::testing::Backend backend;
        backend.setRawRpcReply(r.reply);
        const std::string install = dir.path() + "/install-" + std::to_string(&r - rows);
        fs::create_directories(install);
        qor::testing::support::writeFile(install + "/app.ini",
                                         "[service]\napiHost=" + backend.host() +
                                             "\nserviceHost=localhost\ncaFile=" + backend.caFile() + "\n");
        auto c = start(install, runtime());
        ASSERT_TRUE(askForACode(*c));
        const std::string d =
            c->window().dumpUntil([&](const std::string& s) { return has(s, r.shown); }, kPageLimit);
        ASSERT_TRUE(has(d, r.shown)) << d << c->output();
        ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
        const int status = waitExit(*c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << c->output();
        EXPECT_FALSE(has(c->output(), "CRITICAL")) << c->output();
        EXPECT_TRUE(lockFree(lockPath(*c)));
    }
}

// A name server that takes every query and answers none, on port 53 (the C
// library's resolver asks no other) of a loopback address of the test's
// own: a lookup against it waits out every time-out it is given.
class SilentNameServer {
public:
    SilentNameServer() {
        for (int i = 1; i <= 8 && fd_ < 0; ++i) {
            const std::string address =
                "127.53." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(i);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                fd_ = fd;
                address_ = address;
            } else {
                failure_ = address + ":53: " + std::strerror(errno);
                if (fd >= 0) close(fd);
            }
        }
    }
    ~SilentNameServer() {
        if (fd_ >= 0) close(fd_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    bool ok() const { return fd_ >= 0; }
    const std::string& address() const { return address_; }
    const std::string& failure() const { return failure_; }
    // A query came (and waits unread).
    bool asked() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    std::string address_, failure_;
};

// An HTTPS call held where no abort reaches it (the lookup of its host,
// which the call waits for even once aborted) is let go at the end: the
// program still ends, with its status and without running its static
// destructors under that thread, and its log names the call, in order
// after the lines of the run.
TEST_F(Program, AnHttpsCallHeldInItsNameLookupIsLetGoAtTheEndAndNamedInTheLog) {
    QOR_REQUIRE_PREREQ(geteuid() == 0, "needs root (port 53, a resolver file of the copy's own)");
    SilentNameServer names;
    ASSERT_TRUE(names.ok()) << names.failure();
    const std::string install = dir.path() + "/install";
    const std::string etcUpper = dir.path() + "/etc-upper";
    fs::create_directories(install);
    fs::create_directories(etcUpper);
    fs::create_directories(dir.path() + "/etc-work");
    // The copy's own resolver file: the silent server alone, waited for as
    // long as the resolver allows (minutes), far past the end's bounds.
    qor::testing::support::writeFile(etcUpper + "/resolv.conf",
                                     "nameserver " + names.address() + "\noptions timeout:30 attempts:5\n");
    qor::testing::support::writeFile(install + "/app.ini",
                                     "[service]\napiHost=api.unanswered.example\nserviceHost=localhost\n");
    xd::ProgramSetup s;
    s.exe = QOR_CLIENT_EXE;
    s.install = install;
    s.display = XvfbSuite::display();
    s.runtime = runtime();
    s.isolation.privateMounts = true;
    s.isolation.etcUpper = etcUpper;
    s.isolation.etcWork = dir.path() + "/etc-work";
    xd::Program c(s);
    ASSERT_TRUE(askForACode(c));
    const std::string d =
        c.window().dumpUntil([](const std::string& t) { return has(t, "xml_loading shown=1"); }, kPageLimit);
    ASSERT_TRUE(has(d, "xml_loading shown=1")) << d << c.output();
    ASSERT_TRUE(qor::testing::support::eventually([&] { return names.asked(); })) << c.output();

    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    // The end waits for the aborted calls and then for their threads, each
    // within a bound of its own, before it lets this one go.
    const int status = c.waitExit(60s).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << c.output();
    EXPECT_FALSE(has(c.output(), "threads left")) << c.output();
    const std::string log = readFile(install + "/app.log");
    const size_t named =
        log.find("exit: HTTPS worker \"signup.SignupSendSmsCode\" still running; exiting without it");
    ASSERT_NE(named, std::string::npos) << log;
    const size_t started = log.find("resolver configuration through");
    EXPECT_LT(started, named) << log;
}

}  // namespace
