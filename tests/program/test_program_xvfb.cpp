// qorclient as a user starts it, on an Xvfb display of the test's own: it
// maps its window, shows the splash and then the privacy page (screenshots
// kept as artifacts; the page checked through the window dump the program
// writes on SIGUSR1), and SIGTERM closes it with exit 0 and nothing left.
// A second copy says so and leaves no settings; a crash leaves its record
// beside the executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/support.h"
#include "testing/xvfb/xvfb.h"

// Last: Xlib's macros (None, Status) would hit gtest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::testing::support::eventually;
using qor::testing::support::readFile;
using qor::testing::support::TempDir;

// An Xvfb server for the suite, on a display number it picks itself.
using qor::testing::Xvfb;

Xvfb* g_xvfb = nullptr;
std::string g_xvfbError;

// A copy of the executable in a folder of its own (its "app.ini", "dumps"
// and logs stay there), started with the display, a runtime folder for the
// instance lock and a dump path.
class Client {
public:
    // sameMachine: a copy whose /run and /var/lib this one shares (as root);
    // uid: the user it runs as (as root; 0 keeps root); blocker: a path made
    // a folder in the copy's own file system view before it starts.
    Client(const std::string& install, const std::string& runtime, const std::string& cwd = "",
           const Client* sameMachine = nullptr, uid_t uid = 0, const std::string& blocker = "")
        : install_(install), dumpPath_(install + "/ui-dump.txt") {
        fs::create_directories(install);
        fs::copy_file(QOR_CLIENT_EXE, exe(), fs::copy_options::overwrite_existing);
        if (uid != 0 && chown(install.c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << install;
        const std::string machineNs =
            sameMachine ? "/proc/" + std::to_string(sameMachine->pid()) + "/ns/mnt" : std::string();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            if (chdir((cwd.empty() ? install : cwd).c_str()) != 0) _exit(120);
            // As root the program would keep its lock and state files in the
            // machine's /run and /var/lib: here they are private to it.
            if (geteuid() == 0 && !machineNs.empty()) {
                const int nsFd = open(machineNs.c_str(), O_RDONLY | O_CLOEXEC);
                if (nsFd < 0 || setns(nsFd, CLONE_NEWNS) != 0) _exit(123);
            } else if (geteuid() == 0) {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("qor-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
                    mount("qor-lib", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                    _exit(122);
            }
            if (!blocker.empty()) {
                const size_t slash = blocker.rfind('/');
                mkdir(blocker.substr(0, slash).c_str(), 0755);
                if (mkdir(blocker.c_str(), 0755) != 0) _exit(125);
            }
            setenv("DISPLAY", g_xvfb->display().c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            setenv("QOR_UI_DUMP", dumpPath_.c_str(), 1);
            // No session bus of the test's user: GTK would look for one.
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            const int out = open((install + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) dup2(out, 2);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(124);
            execl(exe().c_str(), exe().c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
    }
    ~Client() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string exe() const { return install_ + "/qorclient"; }
    pid_t pid() const { return pid_; }
    std::string stderrText() const { return readFile(install_ + "/stderr.txt"); }

    // The program takes SIGUSR1 (until then it would end the process).
    bool takesDumpSignal() const {
        // Blocked and caught: a mask inherited across the exec (the program not
        // yet at its own set-up) shows the block without the handler.
        const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
        auto marked = [&](const char* field) {
            const size_t at = status.find(field);
            if (at == std::string::npos) return false;
            return ((std::stoull(status.substr(at + 7), nullptr, 16) >> (SIGUSR1 - 1)) & 1) != 0;
        };
        return marked("SigBlk:") && marked("SigCgt:");
    }
    // A fresh dump of the windows; empty when none came within the time.
    std::string dump(std::chrono::milliseconds limit = 3s) {
        std::error_code ec;
        fs::remove(dumpPath_, ec);
        if (!eventually([&] { return takesDumpSignal(); }, limit)) return "";
        if (kill(pid_, SIGUSR1) != 0) return "";
        if (!eventually([&] { return fs::exists(dumpPath_); }, limit)) return "";
        return readFile(dumpPath_);
    }
    // Dumps until one satisfies `pred` (bounded); the last dump. The bound
    // leaves room for a sanitizer build's start on a busy machine.
    std::string dumpUntil(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds limit = 30s) {
        std::string last;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            last = dump();
            if (pred(last)) return last;
            std::this_thread::sleep_for(100ms);
        }
        return last;
    }
    // The wait status once it ended; -1 when it did not end in time.
    int waitExit(std::chrono::milliseconds limit = 10s) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    std::string install_;
    std::string dumpPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

bool has(const std::string& dump, const std::string& line) {
    return dump.find(line) != std::string::npos;
}

unsigned long mainXid(const std::string& dump) {
    std::smatch m;
    static const std::regex re("window LAYOUT:XML_MAINWND shown=1 [^\n]* xid=0x([0-9a-f]+)");
    return std::regex_search(dump, m, re) ? std::stoul(m[1].str(), nullptr, 16) : 0;
}

struct Shot {
    bool saved = false;
    int width = 0, height = 0;
    size_t colours = 0;
};

// The window's pixels from the X server as a PNG artifact.
Shot screenshot(unsigned long xid, const std::string& name) {
    Shot s;
    Display* d = XOpenDisplay(g_xvfb->display().c_str());
    if (!d) return s;
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, xid, &a) && a.map_state == IsViewable) {
        XImage* img = XGetImage(d, xid, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                AllPlanes, ZPixmap);
        if (img) {
            s.width = a.width;
            s.height = a.height;
            cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
            auto* data = cairo_image_surface_get_data(surf);
            const int stride = cairo_image_surface_get_stride(surf);
            std::set<unsigned long> colours;
            for (int y = 0; y < a.height; ++y)
                for (int x = 0; x < a.width; ++x) {
                    const unsigned long px = XGetPixel(img, x, y);
                    colours.insert(px & 0xffffff);
                    *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) =
                        static_cast<uint32_t>(px & 0xffffff);
                }
            s.colours = colours.size();
            cairo_surface_mark_dirty(surf);
            fs::create_directories(QOR_TEST_ARTIFACTS);
            s.saved =
                cairo_surface_write_to_png(surf, (std::string(QOR_TEST_ARTIFACTS) + "/" + name).c_str()) ==
                CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surf);
            XDestroyImage(img);
        }
    }
    XCloseDisplay(d);
    return s;
}

// Shots until the window is drawn (an undrawn window reads back one colour).
Shot drawnShot(unsigned long xid, const std::string& name, size_t minColours) {
    Shot s;
    eventually(
        [&] {
            s = screenshot(xid, name);
            return s.saved && s.colours >= minColours;
        },
        5s);
    return s;
}

bool lockFree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_xvfb = new Xvfb;
        if (!g_xvfb->start(g_xvfbError)) {
            delete g_xvfb;
            g_xvfb = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete g_xvfb;
        g_xvfb = nullptr;
    }
    void SetUp() override {
        if (!g_xvfb) FAIL() << "no Xvfb: " << g_xvfbError;
        fs::create_directories(runtime());
        chmod(runtime().c_str(), 0700);
    }
    std::string runtime() const { return dir.path() + "/run"; }
    // The copy's instance lock: as root the machine's, in the copy's own
    // /run (gone with the copy); else its own in the runtime folder.
    std::string lockPath(const Client& c) const {
        if (geteuid() == 0) return "/proc/" + std::to_string(c.pid()) + "/root/run/qorclient/instance.lock";
        return runtime() + "/qorclient.lock";
    }
    TempDir dir;
};

const char* kSplashShown = "page name=tab_velmar_splash_page visible";
const char* kPrivacyShown = "button name=privacy_accept_btn visible text=确认";

TEST_F(Program, ShowsTheSplashThenThePrivacyPageAndClosesOnSigterm) {
    Client c(dir.path() + "/install", runtime());
    std::string d = c.dumpUntil([](const std::string& s) { return mainXid(s) != 0; });
    ASSERT_NE(mainXid(d), 0u) << d << c.stderrText();
    EXPECT_TRUE(has(d, "size=370x600")) << d;
    EXPECT_TRUE(has(d, kSplashShown)) << d;
    EXPECT_FALSE(has(d, kPrivacyShown));
    const Shot splash = drawnShot(mainXid(d), "program_splash_xvfb.png", 10);
    EXPECT_TRUE(splash.saved);
    EXPECT_EQ(splash.width, 370);
    EXPECT_EQ(splash.height, 600);
    EXPECT_GE(splash.colours, 10u);  // the splash gradient, not an undrawn window

    d = c.dumpUntil([](const std::string& s) { return has(s, kPrivacyShown); });
    ASSERT_TRUE(has(d, kPrivacyShown)) << d;
    EXPECT_TRUE(has(d, "button name=privacy_reject_btn visible text=取消")) << d;
    EXPECT_TRUE(has(d, "imgbtn name=btn_close visible")) << d;
    const Shot privacy = drawnShot(mainXid(d), "program_privacy_xvfb.png", 20);
    EXPECT_TRUE(privacy.saved);
    EXPECT_GT(privacy.colours, 20u);  // text, buttons, greys: not a blank window
    EXPECT_FALSE(lockFree(lockPath(c)));

    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    const int status = c.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << c.stderrText();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(has(c.stderrText(), "threads left")) << c.stderrText();
    EXPECT_TRUE(lockFree(lockPath(c)));
    // Closed the full way: the settings were saved.
    EXPECT_TRUE(has(readFile(dir.path() + "/install/app.ini"), "hidePrivacy=0"));
}

// The end of the session (SIGHUP) and an interrupt close the same full way
// as SIGTERM: the settings are written again on the way out.
TEST_F(Program, SessionEndAndInterruptCloseTheFullWay) {
    for (int sig : {SIGHUP, SIGINT}) {
        const std::string install = dir.path() + "/install-" + std::to_string(sig);
        Client c(install, runtime());
        ASSERT_NE(mainXid(c.dumpUntil([](const std::string& s) { return mainXid(s) != 0; })), 0u)
            << c.stderrText();
        ASSERT_TRUE(fs::remove(install + "/app.ini")) << sig;
        ASSERT_EQ(kill(c.pid(), sig), 0);
        const int status = c.waitExit();
        ASSERT_TRUE(WIFEXITED(status)) << sig << " " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
        EXPECT_TRUE(fs::exists(install + "/app.ini")) << sig;
        EXPECT_TRUE(lockFree(lockPath(c))) << sig;
    }
}

// As root the second copy is another user's, with a runtime folder of its
// own, on the same machine (the same /run): one copy per machine, whoever
// starts it.
TEST_F(Program, ASecondCopySaysSoAndLeavesNoSettings) {
    Client first(dir.path() + "/first", runtime());
    ASSERT_NE(mainXid(first.dumpUntil([](const std::string& s) { return mainXid(s) != 0; })), 0u)
        << first.stderrText();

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
    Client second(dir.path() + "/second", asRoot ? otherRuntime : runtime(), "", &first, otherUser);
    const std::string d = second.dumpUntil([](const std::string& s) { return has(s, "只能运行一个实例!"); });
    EXPECT_TRUE(has(d, "name=msgtext visible text=只能运行一个实例!")) << d;
    EXPECT_TRUE(has(d, "name=msgtitle visible text=错误")) << d;
    EXPECT_FALSE(has(d, "XML_MAINWND")) << d;
    ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
    const int status = second.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir.path() + "/second/app.ini"));

    // The first goes on undisturbed.
    EXPECT_NE(mainXid(first.dump()), 0u);
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    const int firstStatus = first.waitExit();
    ASSERT_TRUE(WIFEXITED(firstStatus));
    EXPECT_EQ(WEXITSTATUS(firstStatus), 0);
}

// A lock that cannot be taken at all (a folder in its place) does not stop
// the start, and the log says so once it has its file.
TEST_F(Program, AnUnusableLockIsLoggedAndTheProgramStartsAnyway) {
    const std::string blocker =
        geteuid() == 0 ? "/run/qorclient/instance.lock" : runtime() + "/qorclient.lock";
    Client c(dir.path() + "/install", runtime(), "", nullptr, 0, blocker);
    ASSERT_NE(mainXid(c.dumpUntil([](const std::string& s) { return mainXid(s) != 0; })), 0u)
        << c.stderrText();
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    const int status = c.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = readFile(dir.path() + "/install/app.log");
    EXPECT_TRUE(has(log, "single-instance lock unusable")) << log;
}

TEST_F(Program, ACrashStartedElsewhereLeavesItsRecordBesideTheExecutable) {
    const std::string elsewhere = dir.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    Client c(dir.path() + "/install", runtime(), elsewhere);
    ASSERT_NE(mainXid(c.dumpUntil([](const std::string& s) { return mainXid(s) != 0; })), 0u)
        << c.stderrText();
    ASSERT_EQ(kill(c.pid(), SIGSEGV), 0);
    const int status = c.waitExit();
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

}  // namespace
