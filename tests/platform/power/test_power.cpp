#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/power/power.h"
#include "testing/dbus/private_bus.h"
#include "testing/fakes/call_log.h"
#include "testing/support/ci.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"

namespace qor::platform::power {
namespace {

using qor::testing::support::ScopedEnv;
namespace support = qor::testing::support;

using qor::testing::support::eventually;
using qor::testing::support::TempDir;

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

// Emits PrepareForSleep on bus and waits until the bus has routed it (a
// round trip on the same connection comes back after it).
void emitSleepOn(sd_bus* bus, bool starting) {
    ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", starting ? 1 : 0),
              0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", &error, &reply, ""),
              0);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

// --- suspend and resume from a private bus standing in for the system's --

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const bool started = daemon_.start(qor::testing::PrivateBus::Kind::System, error);
        QOR_REQUIRE_PREREQ(started, error);
        env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", daemon_.address());
    }
    void TearDown() override { env_.reset(); }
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
    static void emitSleep(sd_bus* bus, bool starting) { emitSleepOn(bus, starting); }

    qor::testing::PrivateBus daemon_;
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(PrivateBus, PrepareForSleepFromLogindIsSuspendThenResume) {
    sd_bus* logind = connect("org.freedesktop.login1");
    sd_bus* impostor = connect(nullptr);
    ASSERT_TRUE(logind && impostor);

    Recorder rec;
    std::atomic<pid_t> watcher{0};
    LinuxPowerEvents power(PowerOptions{true, {}});
    ASSERT_TRUE(power.start([&](const PowerEvent& e) {
        watcher = support::currentTid();
        rec.events.add(e);
    }));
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

    // Stopped: the thread that hands events on is gone, so a signal the bus
    // routes now reaches no one.
    EXPECT_FALSE(support::threadAlive(watcher));
    emitSleep(logind, true);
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
    power.holdSleep(true);
    power.stop();
    EXPECT_FALSE(power.holdingSleep());
    ASSERT_TRUE(power.start(rec.callback()));
    power.stop();
    // No lock to be had: the caller goes on without it.
    EXPECT_FALSE(power.blockShutdown("Saving Settings").held());
    EXPECT_FALSE(power.blockShutdown("Saving Settings").held());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("logind"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("shutdown"), std::string::npos) << lines[1];
}

// logind's lock side on the private bus: Inhibit hands out one end of a pipe
// per lock and the lock ends when every copy of that end is closed (the
// other end reads as hung up), as logind's own locks do. Takes and releases
// go to `journal` in the order they happen.
class StandInLogind {
public:
    explicit StandInLogind(qor::testing::CallLog<std::string>& journal) : journal_(journal) {
        if (sd_bus_open_system(&bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
            return;
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
            SD_BUS_VTABLE_END,
        };
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", vtable, this) < 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& l : locks_)
            ::close(l.fd);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }

    // Emits PrepareForSleep and waits until the bus has routed it.
    void emitSleep(bool starting) {
        std::lock_guard lock(m_);
        emitSleepOn(bus_, starting);
    }
    // Locks of this kind whose holder has not let go, at this moment.
    int held(const std::string& what) {
        std::lock_guard lock(m_);
        int n = 0;
        for (auto& l : locks_) {
            pollfd p{l.fd, POLLIN, 0};
            if (l.what == what && ::poll(&p, 1, 0) == 0) ++n;
        }
        return n;
    }
    // Who asked and why, per lock taken.
    std::vector<std::pair<std::string, std::string>> askers() {
        std::lock_guard lock(m_);
        return askers_;
    }

private:
    struct Lock {
        std::string what;
        int fd;
    };
    static int onInhibit(sd_bus_message* m, void* user, sd_bus_error*) {
        auto* self = static_cast<StandInLogind*>(user);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        if (r < 0) return r;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
        self->journal_.add(std::string("inhibit ") + what + " " + mode);
        self->askers_.emplace_back(who, why);
        r = sd_bus_reply_method_return(m, "h", fds[1]);
        ::close(fds[1]);
        self->locks_.push_back({what, fds[0]});
        return r;
    }
    // Serves calls and watches the locks' ends; bounded by the owner's stop.
    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard lock(m_);
                while (sd_bus_process(bus_, nullptr) > 0) {}
                for (auto it = locks_.begin(); it != locks_.end();) {
                    pollfd p{it->fd, POLLIN, 0};
                    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
                        journal_.add("release " + it->what);
                        ::close(it->fd);
                        it = locks_.erase(it);
                    } else {
                        fds.push_back({it->fd, POLLIN, 0});
                        ++it;
                    }
                }
                fds.push_back({sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0});
            }
            ::poll(fds.data(), fds.size(), 20);
        }
    }

    qor::testing::CallLog<std::string>& journal_;
    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::mutex m_;
    std::vector<Lock> locks_;
    std::vector<std::pair<std::string, std::string>> askers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool contains(const std::vector<std::string>& journal, const std::string& entry, size_t times = 1) {
    return static_cast<size_t>(std::count(journal.begin(), journal.end(), entry)) >= times;
}

// While connected the watcher holds a sleep delay lock; a suspend is handed
// on with the lock still held, which goes once the suspend was handled (the
// tunnel is down) and comes back on resume while still wanted. A suspend
// while nothing is wanted takes nothing; stop() lets go.
TEST_F(PrivateBus, SleepWaitsForTheSuspendHandlingWhileConnected) {
    qor::testing::CallLog<std::string> journal;
    StandInLogind logind(journal);
    ASSERT_TRUE(logind.ok());
    LinuxPowerEvents power(PowerOptions{true, {}});
    ASSERT_TRUE(power.start(
        [&](const PowerEvent& e) { journal.add(e.kind == PowerEventKind::Suspend ? "suspend" : "resume"); }));
    ASSERT_TRUE(power.watchingSleep());
    const auto has = [&](const std::string& entry, size_t times = 1) {
        return journal.waitUntil([&](const auto& j) { return contains(j, entry, times); });
    };

    power.holdSleep(true);
    ASSERT_TRUE(has("inhibit sleep delay"));
    ASSERT_TRUE(eventually([&] { return power.holdingSleep(); }, std::chrono::seconds(5)));

    logind.emitSleep(true);
    ASSERT_TRUE(has("suspend"));
    EXPECT_EQ(logind.held("sleep"), 1);  // still held while the suspend is handled
    journal.add("disconnected");
    power.suspendHandled();
    ASSERT_TRUE(has("release sleep"));

    logind.emitSleep(false);
    ASSERT_TRUE(has("resume"));
    EXPECT_EQ(logind.held("sleep"), 1);
    power.holdSleep(false);
    ASSERT_TRUE(has("release sleep", 2));

    // Not connected: a suspend and resume take no lock.
    logind.emitSleep(true);
    ASSERT_TRUE(has("suspend", 2));
    power.suspendHandled();
    logind.emitSleep(false);
    ASSERT_TRUE(has("resume", 2));

    power.holdSleep(true);
    ASSERT_TRUE(has("inhibit sleep delay", 3));
    ASSERT_TRUE(eventually([&] { return power.holdingSleep(); }, std::chrono::seconds(5)));
    power.stop();
    ASSERT_TRUE(has("release sleep", 3));
    EXPECT_FALSE(power.holdingSleep());

    EXPECT_EQ(journal.calls(),
              (std::vector<std::string>{"inhibit sleep delay", "suspend", "disconnected", "release sleep",
                                        "inhibit sleep delay", "resume", "release sleep", "suspend", "resume",
                                        "inhibit sleep delay", "release sleep"}));
    for (const auto& [who, why] : logind.askers()) {
        EXPECT_EQ(who, "qorclient");
        EXPECT_FALSE(why.empty());
    }
}

// A hold asked for again while a suspend is being handled (the tunnel's
// state reported twice) keeps the lock: the machine sleeps only once the
// disconnect is done.
TEST_F(PrivateBus, ASecondHoldDuringASuspendKeepsTheSleepLock) {
    qor::testing::CallLog<std::string> journal;
    StandInLogind logind(journal);
    ASSERT_TRUE(logind.ok());
    std::atomic<pid_t> watcher{0};
    LinuxPowerEvents power(PowerOptions{true, {}});
    ASSERT_TRUE(power.start([&](const PowerEvent& e) {
        watcher = support::currentTid();
        journal.add(e.kind == PowerEventKind::Suspend ? "suspend" : "resume");
    }));
    ASSERT_TRUE(power.watchingSleep());
    const auto has = [&](const std::string& entry, size_t times = 1) {
        return journal.waitUntil([&](const auto& j) { return contains(j, entry, times); });
    };
    power.holdSleep(true);
    ASSERT_TRUE(has("inhibit sleep delay"));
    ASSERT_TRUE(eventually([&] { return power.holdingSleep(); }));
    logind.emitSleep(true);
    ASSERT_TRUE(has("suspend"));

    power.holdSleep(true);
    // Back in its poll after the hold's wake-up: the watcher has acted on it.
    ASSERT_TRUE(support::waitUntilBlockedIn(watcher, {SYS_poll}));
    EXPECT_TRUE(power.holdingSleep());
    EXPECT_EQ(logind.held("sleep"), 1) << "the machine may sleep with the tunnel up";

    power.suspendHandled();
    ASSERT_TRUE(has("release sleep"));
    power.stop();
    EXPECT_EQ(journal.calls(), (std::vector<std::string>{"inhibit sleep delay", "suspend", "release sleep"}));
}

// The session's end waits ("shutdown", "delay") while the settings are
// saved, asked on a connection of the caller's own (no watcher needed).
TEST_F(PrivateBus, ShutdownWaitsWhileTheSettingsAreSaved) {
    qor::testing::CallLog<std::string> journal;
    StandInLogind logind(journal);
    ASSERT_TRUE(logind.ok());
    LinuxPowerEvents power(PowerOptions{true, {}});
    {
        Inhibitor lock = power.blockShutdown("Saving Settings");
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(logind.held("shutdown"), 1);
        journal.add("save");
    }
    ASSERT_TRUE(journal.waitForCount(3));
    EXPECT_EQ(journal.calls(),
              (std::vector<std::string>{"inhibit shutdown delay", "save", "release shutdown"}));
    EXPECT_EQ(logind.askers(),
              (std::vector<std::pair<std::string, std::string>>{{"qorclient", "Saving Settings"}}));
}

// The watcher loses its bus (the daemon ends): signals still arrive.
TEST_F(PrivateBus, LosingTheBusKeepsTheSignals) {
    sd_bus* logind = connect("org.freedesktop.login1");
    ASSERT_TRUE(logind);
    Recorder rec;
    LinuxPowerEvents power(PowerOptions{true, {SIGTERM}});
    ASSERT_TRUE(power.start(rec.callback()));
    ASSERT_TRUE(power.watchingSleep());
    daemon_.kill();
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(rec.events.waitForCount(1));
    EXPECT_EQ(rec.events.calls()[0].kind, PowerEventKind::SessionEnd);
    power.stop();
    sd_bus_close_unref(logind);
}

}  // namespace
}  // namespace qor::platform::power
