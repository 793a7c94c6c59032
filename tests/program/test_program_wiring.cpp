// The program's wiring, run in this process on an Xvfb display of the test's
// own (as root in namespaces of its own) with stand-ins for the desktop
// facilities: what each facility is handed at start-up, what the
// single-instance lock's answer leads to, and the way power and session
// events reach the main window and its locks reach the platform. The window is read through the dump the
// program writes on SIGUSR1, as for the real binary.
#include <glib.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/text.h"
#include "app/user_center.h"
#include "program/program.h"
#include "testing/logcapture/log_lines.h"
#include "testing/netns/netns.h"
#include "testing/platformfakes/desktop.h"
#include "testing/support/ci.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/xdrive/xdrive.h"
#include "testing/xvfb/suite.h"

namespace qor::program {
namespace {

namespace fs = std::filesystem;
namespace xd = testing::xdrive;
namespace in = platform::instance;
namespace pw = platform::power;
using namespace std::chrono_literals;
using testing::support::readFile;
using testing::support::scaled;
using testing::support::ScopedEnv;
using testing::support::TempDir;
using testing::support::writeFile;

// Bounds of a quiet machine's plain build with a wide margin; the window kit
// scales them for sanitizer builds and busy machines (a loop of the test's
// own scales its bound itself). A start takes longest.
constexpr auto kStartLimit = 60s;
constexpr auto kPageLimit = 30s;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The warnings and criticals of GLib, GObject, GDK and GTK while it lives
// (a widget used after its end shows there first).
class ToolkitComplaints {
public:
    ToolkitComplaints() {
        for (const char* domain : kDomains)
            ids_.push_back(g_log_set_handler(
                domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                &ToolkitComplaints::record, this));
    }
    ~ToolkitComplaints() {
        for (size_t i = 0; i < ids_.size(); ++i)
            g_log_remove_handler(kDomains[i], ids_[i]);
    }
    std::string text() const {
        std::lock_guard lock(m_);
        return text_;
    }

private:
    static constexpr const char* kDomains[] = {"GLib", "GLib-GObject", "GLib-GIO", "Gdk", "Gtk"};
    static void record(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
        auto* c = static_cast<ToolkitComplaints*>(self);
        std::lock_guard lock(c->m_);
        c->text_.append(domain ? domain : "").append(": ").append(message ? message : "").append("\n");
    }
    std::vector<guint> ids_;
    mutable std::mutex m_;
    std::string text_;
};

std::string g_privateError;

class ProgramWiring : public testing::XvfbSuite {
public:
    // As root the program's start in this process (the tunnel state's lock
    // in /run, the recovery of the resolver and of a killed run's routes)
    // stays in network and mount namespaces of the test's own: entered
    // first, while the process has one thread, so the display lives there
    // too.
    static void SetUpTestSuite() {
        if (::geteuid() == 0) g_privateError = testing::netns::enterPrivateNetns();
        XvfbSuite::SetUpTestSuite();
    }

protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(g_privateError.empty(), g_privateError);
        QOR_REQUIRE_PREREQ(running(), missing());
        ASSERT_FALSE(dir_.path().empty());
        install_ = dir_.path() + "/install";
        fs::create_directories(install_);
        fs::create_directories(dir_.path() + "/run");
        ::chmod((dir_.path() + "/run").c_str(), 0700);
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
        app::setExeDirectoryOverride(app::Utf8ToWide(install_));
        env_.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", display()));
        env_.emplace_back(std::make_unique<ScopedEnv>("GDK_BACKEND", "x11"));
        env_.emplace_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", nullptr));
        env_.emplace_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", nullptr));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", dir_.path() + "/run"));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir_.path() + "/config"));
        env_.emplace_back(std::make_unique<ScopedEnv>("QOR_UI_DUMP", dumpPath()));

        platform_.crash = crash;
        platform_.instance = instance;
        platform_.tun = tun;
        // Links stay out: the program then opens none.
        platform_.power = power;
        platform_.privilege = privilege;
    }

    void TearDown() override {
        // The program enters the folder of its executable.
        if (!cwd_.empty()) {
            EXPECT_EQ(::chdir(cwd_.c_str()), 0);
        }
        app::setExeDirectoryOverride(L"");
        env_.clear();
    }

    // The service's calls go to a closed port on loopback.
    void writeServiceSettings() { writeFile(iniPath(), "[service]\napiHost=127.0.0.1:1\n"); }

    std::string dumpPath() const { return dir_.path() + "/dump.txt"; }
    std::string iniPath() const { return install_ + "/app.ini"; }

    // Runs the program on this thread and `drive` on a thread of its own,
    // which reads and clicks the window; once drive returns, the end of the
    // session (SIGTERM) closes the program. The program's exit status.
    int run(const std::function<void(xd::ProgramWindow&)>& drive) {
        // The dump's signal is taken by the program's own thread only.
        sigset_t dumpSignals, old;
        sigemptyset(&dumpSignals);
        sigaddset(&dumpSignals, SIGUSR1);
        sigaddset(&dumpSignals, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &dumpSignals, &old);
        std::atomic<bool> ended{false};
        std::thread driver([&] {
            {
                xd::ProgramWindow window(::getpid(), dumpPath(), display());
                drive(window);
            }
            const auto end = std::chrono::steady_clock::now() + scaled(kPageLimit);
            while (!ended && std::chrono::steady_clock::now() < end) {
                // Dropped until the program watches, and once it stopped.
                power->emit({pw::PowerEventKind::SessionEnd, SIGTERM});
                std::this_thread::sleep_for(50ms);
            }
            if (!ended) {
                std::fprintf(stderr, "the program did not end on SIGTERM\n");
                std::abort();
            }
        });
        ::testing::internal::CaptureStderr();
        const int code = runProgram(platform_);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(has(err, "threads left")) << err;
        ended = true;
        driver.join();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        EXPECT_EQ(complaints_.text(), "");
        return code;
    }

    std::shared_ptr<testing::RecordingCrashHandler> crash =
        std::make_shared<testing::RecordingCrashHandler>();
    std::shared_ptr<testing::FakeInstanceLock> instance = std::make_shared<testing::FakeInstanceLock>();
    std::shared_ptr<testing::FakeTunCheck> tun = std::make_shared<testing::FakeTunCheck>();
    std::shared_ptr<testing::FakePowerEvents> power = std::make_shared<testing::FakePowerEvents>();
    std::shared_ptr<testing::FakePrivilegeCheck> privilege =
        std::make_shared<testing::FakePrivilegeCheck>(true);
    testing::LogLines log;
    ToolkitComplaints complaints_;

    TempDir dir_{"qor_wiring"};
    std::string install_, cwd_;
    ProgramPlatform platform_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

unsigned long mainWindow(xd::ProgramWindow& w) {
    return w.mainWindow(kStartLimit);
}

// The system resources come from "res.tar" beside the executable (here an
// archive the toolkit cannot read, which it names in its report), the
// crash records go to "dumps" beside the executable, and an unprivileged
// start says that connecting needs root.
TEST_F(ProgramWiring, StartUpHandsEachFacilityWhatItNeeds) {
    writeServiceSettings();
    writeFile(install_ + "/res.tar", std::string(700, 'x'));
    privilege->setSufficient(false);
    const int code = run([](xd::ProgramWindow& w) {
        EXPECT_NE(mainWindow(w), 0u) << w.failure() << "\n" << w.lastDump();
    });
    EXPECT_EQ(code, 0);

    EXPECT_TRUE(has(log.text(), "UI definition: system resources " + install_ + "/res.tar: ")) << log.text();
    char exe[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(crash->installs.calls(),
              std::vector<std::string>{fs::path(exe).parent_path().string() + "/dumps"});
    EXPECT_TRUE(has(log.text(), "not privileged: the pages work, connecting needs root")) << log.text();
}

// Held elsewhere: the prompt and no window, and no settings written;
// unusable: the program starts all the same and says why in its log.
TEST_F(ProgramWiring, TheInstanceLockDecidesBetweenTheWindowAndThePrompt) {
    struct Case {
        in::Acquire lock;
        bool window;
        const char* logged;  // "": nothing about the lock
    };
    const Case cases[] = {
        {in::Acquire::Acquired, true, ""},
        {in::Acquire::HeldElsewhere, false, ""},
        {in::Acquire::Failed, true, "single-instance lock unusable (errno 13): starting anyway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lock));
        fs::remove(iniPath());
        instance->result = c.lock;
        instance->calls = 0;
        const size_t logBefore = log.text().size();
        const int code = run([&](xd::ProgramWindow& w) {
            if (c.window) {
                EXPECT_NE(mainWindow(w), 0u) << w.failure() << "\n" << w.lastDump();
                return;
            }
            const std::string d = w.dumpUntil(
                [](const std::string& s) { return xd::showsText(s, "只能运行一个实例!"); }, kStartLimit);
            EXPECT_TRUE(has(d, "name=msgtext visible text=只能运行一个实例!")) << d;
            EXPECT_TRUE(has(d, "name=msgtitle visible text=错误")) << d;
            EXPECT_EQ(xd::mainXid(d), 0u) << d;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(instance->calls.load(), 1);
        // A closed window has saved the settings; the prompt wrote none.
        EXPECT_EQ(fs::exists(iniPath()), c.window);
        const std::string logged = log.text().substr(logBefore);
        if (*c.logged) {
            EXPECT_TRUE(has(logged, c.logged)) << logged;
        } else {
            EXPECT_FALSE(has(logged, "single-instance lock")) << logged;
        }
    }
}

// Connected, the sleep is held; a suspend takes the tunnel down, frees the
// sleep and lets the machine go; the resume after it checks the TUN device
// and reconnects (refused here: not privileged); the end of the session
// blocks the shutdown while the settings are written, then closes.
TEST_F(ProgramWiring, PowerEventsReachTheMainWindowAndItsLocksReachThePlatform) {
    writeServiceSettings();
    const int code = run([&](xd::ProgramWindow& w) {
        ASSERT_NE(mainWindow(w), 0u) << w.failure() << "\n" << w.lastDump();
        // As the access client reports a connection.
        ASSERT_TRUE(app::runOnWindowThread(app::MainDialogMessageNotify::instance()->window(), [] {
            auto& c = app::UserCenter::instance()->connection;
            c.begin();
            c.askForServers();
            c.startLogin();
            c.loggedIn();
        }));
        // A resume while nothing was suspended changes nothing but lets the
        // window see the connection.
        ASSERT_TRUE(power->emit({pw::PowerEventKind::Resume}));
        ASSERT_TRUE(power->locks.waitForCount(1, 10s));
        EXPECT_EQ(power->locks.calls(), std::vector<std::string>{"hold sleep"});
        EXPECT_EQ(tun->checks.load(), 0);

        privilege->setSufficient(false);
        ASSERT_TRUE(power->emit({pw::PowerEventKind::Suspend}));
        ASSERT_TRUE(power->locks.waitForCount(3, 10s));
        EXPECT_EQ(power->locks.calls(),
                  (std::vector<std::string>{"hold sleep", "free sleep", "suspend handled"}));

        ASSERT_TRUE(power->emit({pw::PowerEventKind::Resume}));
        const std::string d = w.dumpUntil(
            [](const std::string& s) { return xd::showsText(s, "加速需要以 root 权限运行本程序"); },
            kPageLimit);
        EXPECT_TRUE(xd::showsText(d, "加速需要以 root 权限运行本程序")) << d;
        EXPECT_EQ(tun->checks.load(), 1);

        fs::remove(iniPath());
        ASSERT_TRUE(power->emit({pw::PowerEventKind::SessionEnd, SIGHUP}));
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(power->locks.calls(),
              (std::vector<std::string>{"hold sleep", "free sleep", "suspend handled",
                                        "block Saving Settings", "release Saving Settings"}));
    EXPECT_TRUE(fs::exists(iniPath()));
    EXPECT_FALSE(power->started());
}

}  // namespace
}  // namespace qor::program
