#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/power/power.h"
#include "testing/fakes/call_log.h"
#include "testing/support/ci.h"
#include "testing/support/support.h"

extern char** environ;

namespace qor::platform::power {
namespace {

using qor::testing::support::eventually;
using qor::testing::support::TempDir;
using qor::testing::support::writeFile;

struct Recorder {
    qor::testing::CallLog<PowerEvent> events;
    PowerCallback callback() {
        return [this](const PowerEvent& e) { events.add(e); };
    }
};

// Log lines of the platform layers, captured for one test.
struct LogCapture {
    LogCapture() {
        setLogSink([this](LogLevel, std::string_view text) {
            std::lock_guard lock(m);
            lines.emplace_back(text);
        });
    }
    ~LogCapture() { setLogSink({}); }
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        return lines;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_.empty())
            ::unsetenv(name_);
        else
            ::setenv(name_, old_.c_str(), 1);
    }
    const char* name_;
    std::string old_;
};

// --- session end from signals ------------------------------------------

std::atomic<int> g_formerHandlerRuns{0};
void formerHandler(int) {
    ++g_formerHandlerRuns;
}

TEST(PowerSignals, EachSignalBecomesOneSessionEndOnTheWatcherThread) {
    Recorder rec;
    LinuxPowerEvents power(PowerOptions{false, {SIGTERM, SIGHUP, SIGINT}});
    ASSERT_TRUE(power.start(rec.callback()));
    EXPECT_FALSE(power.start(rec.callback()));
    EXPECT_TRUE(power.watchingSignals());
    EXPECT_FALSE(power.watchingSleep());

    int expected = 0;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        ASSERT_EQ(::kill(::getpid(), sig), 0);  // the process lives on
        ASSERT_TRUE(rec.events.waitForCount(++expected));
    }
    // One sent to a thread other than the watcher's takes the same road.
    std::thread other([] {
        ::pthread_kill(::pthread_self(), SIGTERM);
        ::usleep(1000);
    });
    other.join();
    ASSERT_TRUE(rec.events.waitForCount(++expected));
    power.stop();

    const auto events = rec.events.calls();
    ASSERT_EQ(events.size(), 4u);
    const int signals[] = {SIGTERM, SIGHUP, SIGINT, SIGTERM};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, PowerEventKind::SessionEnd);
        EXPECT_EQ(events[i].signal, signals[i]);
    }
}

TEST(PowerSignals, StopRestoresTheFormerHandlingAndNoCallbackFollows) {
    struct sigaction sa {};
    sa.sa_handler = formerHandler;
    ::sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &sa, nullptr), 0);

    Recorder rec;
    {
        LinuxPowerEvents power(PowerOptions{false, {SIGHUP}});
        ASSERT_TRUE(power.start(rec.callback()));
        ::kill(::getpid(), SIGHUP);
        ASSERT_TRUE(rec.events.waitForCount(1));
        EXPECT_EQ(g_formerHandlerRuns.load(), 0);
        power.stop();
        power.stop();  // twice is harmless
    }
    ::kill(::getpid(), SIGHUP);
    EXPECT_EQ(g_formerHandlerRuns.load(), 1);
    EXPECT_EQ(rec.events.count(), 1u);

    // A new watcher does not see what arrived in between.
    LinuxPowerEvents again(PowerOptions{false, {SIGHUP}});
    ASSERT_TRUE(again.start(rec.callback()));
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(rec.events.waitForCount(2));
    again.stop();
    EXPECT_EQ(rec.events.count(), 2u);
}

TEST(PowerSignals, MissingSourcesAreLoggedOnceAndLeftOut) {
    TempDir dir("power-nobus");
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus");
    LogCapture log;
    Recorder rec;
    LinuxPowerEvents first;
    ASSERT_TRUE(first.start(rec.callback()));
    EXPECT_FALSE(first.watchingSleep());
    EXPECT_TRUE(first.watchingSignals());

    // A second watcher cannot have the signals as well.
    LinuxPowerEvents second;
    ASSERT_TRUE(second.start(rec.callback()));
    EXPECT_FALSE(second.watchingSignals());
    second.stop();
    ASSERT_TRUE(second.start(rec.callback()));
    second.stop();

    // The first still hears them.
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(rec.events.waitForCount(1));
    first.stop();

    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);  // one for the bus, one for the signals
    EXPECT_NE(lines[0].find("system bus"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("signals"), std::string::npos) << lines[1];
}

// --- suspend and resume from a private bus standing in for the system's --

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon is not installed");
        socket_ = dir_.path() + "/system_bus_socket";
        const std::string config = dir_.path() + "/bus.conf";
        writeFile(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>unix:path=" +
                      socket_ +
                      "</listen><auth>EXTERNAL</auth>"
                      "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/></policy>"
                      "</busconfig>\n");
        const std::string configArg = "--config-file=" + config;
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
        ASSERT_EQ(::posix_spawn(&daemon_, "/usr/bin/dbus-daemon", nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(5)));
        env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket_);
    }
    void TearDown() override {
        env_.reset();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }
    // A connection to the private bus, owning `name` when one is given.
    sd_bus* connect(const char* name) {
        sd_bus* bus = nullptr;
        EXPECT_GE(sd_bus_open_system(&bus), 0);
        if (bus && name) {
            EXPECT_GE(sd_bus_request_name(bus, name, 0), 0);
        }
        return bus;
    }
    // Emits PrepareForSleep and waits until the bus has routed it (a round
    // trip on the same connection comes back after it).
    static void emitSleep(sd_bus* bus, bool starting) {
        ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "b", starting ? 1 : 0),
                  0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", &error, &reply, ""),
                  0);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }

    TempDir dir_{"power-bus"};
    std::string socket_;
    pid_t daemon_ = -1;
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(PrivateBus, PrepareForSleepFromLogindIsSuspendThenResume) {
    sd_bus* logind = connect("org.freedesktop.login1");
    sd_bus* impostor = connect(nullptr);
    ASSERT_TRUE(logind && impostor);

    Recorder rec;
    LinuxPowerEvents power(PowerOptions{true, {}});
    ASSERT_TRUE(power.start(rec.callback()));
    ASSERT_TRUE(power.watchingSleep());
    EXPECT_FALSE(power.watchingSignals());

    // Anyone may send a signal of that name; only logind's counts.
    emitSleep(impostor, true);
    emitSleep(logind, true);
    ASSERT_TRUE(rec.events.waitForCount(1));
    emitSleep(impostor, false);
    emitSleep(logind, false);
    ASSERT_TRUE(rec.events.waitForCount(2));
    power.stop();

    const auto events = rec.events.calls();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, PowerEventKind::Suspend);
    EXPECT_EQ(events[1].kind, PowerEventKind::Resume);

    // Stopped: nothing more arrives.
    emitSleep(logind, true);
    ::usleep(50 * 1000);
    EXPECT_EQ(rec.events.count(), 2u);
    sd_bus_flush_close_unref(impostor);
    sd_bus_flush_close_unref(logind);
}

TEST_F(PrivateBus, BusWithoutLogindIsLoggedOnceAndLeftOut) {
    LogCapture log;
    Recorder rec;
    LinuxPowerEvents power(PowerOptions{true, {SIGTERM}});
    ASSERT_TRUE(power.start(rec.callback()));
    EXPECT_FALSE(power.watchingSleep());
    EXPECT_TRUE(power.watchingSignals());
    power.stop();
    ASSERT_TRUE(power.start(rec.callback()));
    power.stop();
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("logind"), std::string::npos) << lines[0];
}

// The watcher loses its bus (the daemon ends): signals still arrive.
TEST_F(PrivateBus, LosingTheBusKeepsTheSignals) {
    sd_bus* logind = connect("org.freedesktop.login1");
    ASSERT_TRUE(logind);
    Recorder rec;
    LinuxPowerEvents power(PowerOptions{true, {SIGTERM}});
    ASSERT_TRUE(power.start(rec.callback()));
    ASSERT_TRUE(power.watchingSleep());
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(rec.events.waitForCount(1));
    EXPECT_EQ(rec.events.calls()[0].kind, PowerEventKind::SessionEnd);
    power.stop();
    sd_bus_close_unref(logind);
}

}  // namespace
}  // namespace qor::platform::power
