/*
 * Turns logind sleep signals and Unix session signals into events for one callback, and holds
 * logind delay locks. start() opens the system bus and installs the handlers on the caller's
 * thread, then launches a watcher thread that polls three sources: a wake pipe, the process-wide
 * signal pipe and the bus. Callers on other threads set atomic flags and write a byte to the wake
 * pipe; the watcher then brings the sleep lock into line with those flags. stop() undoes this in
 * order, joining the watcher before it frees what the watcher used. The shutdown lock goes a
 * separate way, on a short-lived bus connection in the calling thread.
 */
#include "platform/power/power.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log/logsink.h"

namespace qor::platform::power {
namespace {

// The signal pipe lives as long as the process: a handler that runs while a
// watcher stops never writes to a closed (or reused) descriptor.
int g_signalPipe[2] = {-1, -1};
// True while one watcher has its handlers installed. The pipe is shared by the whole process, so
// two watchers at once would take each other's bytes.
std::atomic<bool> g_signalsOwned{false};

bool signalPipe() {
    static std::once_flag once;
    // Tried once per process: if the pipe cannot be made, both ends stay -1 and later calls return
    // false too.
    std::call_once(once, [] {
        if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_signalPipe[0] = g_signalPipe[1] = -1;
    });
    return g_signalPipe[0] >= 0;
}

void onSessionSignal(int sig) {
    // The handler can interrupt a thread between a failed call and its look at errno, so the write
    // must not leave its own value there.
    const int saved = errno;
    // The byte is the signal number itself: SIGTERM (15) travels as 15 and comes out as
    // PowerEvent::signal 15.
    const unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe drops the byte: the events already queued end the session anyway.
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
    errno = saved;
}

// Each missing source is told once per process, however often watching starts.
void logOnce(std::atomic<bool>& told, const std::string& text) {
    // The exchange lets one caller see false, so threads that fail together still log one line.
    if (!told.exchange(true)) logLine(LogLevel::Warning, text);
}
std::atomic<bool> g_toldNoBus{false}, g_toldNoLogind{false}, g_toldBusLost{false}, g_toldSignals{false};
std::atomic<bool> g_toldNoSleepLock{false}, g_toldNoShutdownLock{false};

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kSleepWhy = "The tunnel is taken down before the machine sleeps";
// A hung bus must not hold up its caller for sd-bus's default 25 s.
constexpr uint64_t kCallTimeoutUs = 3 * 1000 * 1000;

// logind's Inhibit in "delay" mode: the lock is the descriptor it hands out
// (a copy of ours); closing it releases the lock. -1 with the reason in
// `error` when logind refuses or is not there.
int takeDelayLock(sd_bus* bus, const char* what, const std::string& who, const std::string& why,
                  std::string& error) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kLogind, kLogindPath, kLogindManager, "Inhibit", &e, &reply, "ssss", what,
                               who.c_str(), why.c_str(), "delay");
    int fd = -1;
    if (r >= 0) {
        int borrowed = -1;
        r = sd_bus_message_read(reply, "h", &borrowed);
        if (r >= 0) {
            // The message owns the descriptor it carries and closes it when unreferenced below, so
            // the lock has to be duplicated first. The lower bound of 3 keeps the copy off the
            // standard streams.
            fd = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) r = -errno;
        }
    }
    // A D-Bus error reply brings its own text; a local failure has just the negative errno in r.
    // The text is copied here, before the error is freed.
    if (r < 0) error = e.message ? e.message : std::strerror(-r);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return fd;
}

}  // namespace

// bus, match and phase need no mutex: start() sets up the bus before the thread exists, the
// watcher alone uses them while it runs, and stop() touches them after the join.
struct LinuxPowerEvents::Impl {
    PowerOptions options;
    PowerCallback callback;
    std::thread thread;
    int wake[2] = {-1, -1};
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    // The former handling of each signal that was really replaced, for releaseSignals() to put
    // back.
    std::vector<std::pair<int, struct sigaction>> saved;
    bool started = false;
    // Read by the watcher thread and by callers while it runs.
    std::atomic<bool> sleepOn{false};
    std::atomic<bool> signalsOn{false};
    // The sleep delay lock: what callers want, and the lock's descriptor
    // (taken and released on the watcher thread, then by stop()).
    std::atomic<bool> sleepWanted{false};
    // Set by suspendHandled() on any thread and consumed by updateSleepLock() on the watcher.
    std::atomic<bool> suspendDone{false};
    std::atomic<int> sleepLock{-1};
    // Where the machine stands, as logind told the watcher thread.
    enum class Phase { Awake, Suspending, Handled } phase = Phase::Awake;
    // Guards the wake pipe's write end against stop() closing it.
    std::mutex wakeMutex;

    static int onPrepareForSleep(sd_bus_message* m, void* user, sd_bus_error*) {
        auto* self = static_cast<Impl*>(user);
        // sd-bus stores a "b" value in an int, so a bool here would be overrun.
        int starting = 0;
        if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
        if (starting) {
            // The lock stays until the suspend has been handled; an earlier
            // "handled" belongs to no suspend.
            self->suspendDone = false;
            self->phase = Phase::Suspending;
            self->callback(PowerEvent{PowerEventKind::Suspend, 0});
        } else {
            // The phase changes first because updateSleepLock() takes a lock only while Awake. The
            // lock is asked for before the callback hears of the resume.
            self->phase = Phase::Awake;
            self->updateSleepLock();
            self->callback(PowerEvent{PowerEventKind::Resume, 0});
        }
        return 0;
    }

    void releaseSleepLock() {
        // Swapping in -1 before closing means a second call finds nothing to close.
        const int fd = sleepLock.exchange(-1);
        if (fd >= 0) ::close(fd);
    }

    // Watcher thread: the lock follows what is wanted while awake; after the
    // suspend was handled it goes until the resume.
    void updateSleepLock() {
        // One sleep runs like this: Suspending keeps the lock, suspendHandled() moves the phase to
        // Handled and the lock is closed, then the resume sets Awake and a new lock is taken if
        // still wanted.
        if (phase == Phase::Suspending && suspendDone.exchange(false)) phase = Phase::Handled;
        // A "handled" that arrives while awake is dropped, so it cannot release the lock early in
        // the next suspend.
        if (phase == Phase::Awake) suspendDone = false;
        if (!sleepWanted || phase == Phase::Handled) {
            releaseSleepLock();
            return;
        }
        // logind takes no new sleep lock once a suspend has begun.
        if (phase != Phase::Awake || sleepLock >= 0 || !bus || !sleepOn) return;
        std::string error;
        const int fd = takeDelayLock(bus, "sleep", options.who, kSleepWhy, error);
        if (fd < 0) {
            logOnce(g_toldNoSleepLock, "power: no sleep delay from logind (" + error +
                                           "); a suspend may not wait for the disconnect");
            return;
        }
        sleepLock = fd;
    }

    // 'q' ends the watcher, and other bytes make it run updateSleepLock(). Without a running
    // watcher the write end is -1 and nothing is sent, but the caller's flag stays set and run()
    // looks at it first.
    void wakeWatcher(char what) {
        std::lock_guard lock(wakeMutex);
        if (wake[1] >= 0) {
            // A full pipe drops the byte: the watcher looks at the state anyway.
            [[maybe_unused]] ssize_t n = ::write(wake[1], &what, 1);
        }
    }

    // Both unref calls return null, which clears the members, so a repeated call does nothing. A
    // sleep lock already held is a separate descriptor and is not released here.
    void dropBus() {
        if (match) match = sd_bus_slot_unref(match);
        if (bus) bus = sd_bus_flush_close_unref(bus);
        sleepOn = false;
    }

    void openBus() {
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            bus = nullptr;
            logOnce(g_toldNoBus, std::string("power: no system bus (") + std::strerror(-r) +
                                     "); suspend and resume are not watched");
            return;
        }
        sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int owned = 0;
        // Asks the bus daemon whether logind's name is owned, which does not start logind as a
        // call to it could.
        r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", kLogind);
        if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (r < 0 || !owned) {
            logOnce(g_toldNoLogind,
                    "power: logind is not on the system bus; suspend and resume are not watched");
            dropBus();
            return;
        }
        r = sd_bus_match_signal(bus, &match, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
                                onPrepareForSleep, this);
        if (r < 0) {
            logOnce(g_toldNoLogind, std::string("power: cannot watch logind (") + std::strerror(-r) +
                                        "); suspend and resume are not watched");
            dropBus();
            return;
        }
        // Set once the match is in place; until then updateSleepLock() takes no lock.
        sleepOn = true;
    }

    void takeSignals() {
        if (options.sessionSignals.empty()) return;
        // The pipe is checked first, so a failure there does not claim ownership that nobody would
        // give back.
        if (!signalPipe() || g_signalsOwned.exchange(true)) {
            logOnce(g_toldSignals, "power: session-end signals are taken elsewhere; they are not watched");
            return;
        }
        // Bytes a former watcher left unread are not this one's events.
        unsigned char junk[64];
        // The pipe is non-blocking, so the loop ends with -1 once it is empty.
        while (::read(g_signalPipe[0], junk, sizeof junk) > 0) {}
        struct sigaction sa {};
        sa.sa_handler = onSessionSignal;
        // System calls that the handler interrupts in other threads are resumed where the kernel
        // can do so, instead of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigemptyset(&sa.sa_mask);
        for (int sig : options.sessionSignals) {
            struct sigaction old {};
            if (::sigaction(sig, &sa, &old) == 0) saved.emplace_back(sig, old);
        }
        signalsOn = !saved.empty();
        // No handler could be installed, so ownership goes back for another watcher to try.
        if (!signalsOn) g_signalsOwned = false;
    }

    void releaseSignals() {
        // Handlers are restored before ownership is given up; otherwise the next watcher could
        // save ours as the former handling.
        for (auto& [sig, old] : saved)
            ::sigaction(sig, &old, nullptr);
        saved.clear();
        if (signalsOn.exchange(false)) g_signalsOwned = false;
    }

    void run() {
        // Honours a holdSleep() made before start(), whose wake-up byte had no pipe to go to.
        updateSleepLock();
        for (;;) {
            // Rebuilt each round, as signalsOn and the bus can change. poll() skips entries with a
            // negative descriptor.
            pollfd fds[3] = {{wake[0], POLLIN, 0}, {signalsOn ? g_signalPipe[0] : -1, POLLIN, 0}, {-1, 0, 0}};
            int timeoutMs = -1;
            if (bus) {
                const int fd = sd_bus_get_fd(bus);
                const int events = sd_bus_get_events(bus);
                if (fd < 0 || events < 0) {
                    logOnce(g_toldBusLost,
                            "power: system bus lost; suspend and resume are no longer watched");
                    dropBus();
                    continue;
                }
                fds[2].fd = fd;
                fds[2].events = static_cast<short>(events);
                uint64_t until = 0;
                // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX
                // means none.
                if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                    timespec now{};
                    ::clock_gettime(CLOCK_MONOTONIC, &now);
                    const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
                    // Rounded up, so that poll() does not return just before the deadline and
                    // spin: 1500 µs left gives (1500 + 999) / 1000 = 2 ms. The cap of 60000 ms
                    // keeps the value within an int.
                    timeoutMs =
                        until <= nowUs
                            ? 0
                            : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
                }
            }
            if (::poll(fds, 3, timeoutMs) < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                char buf[64];
                ssize_t n;
                bool quit = false;
                // Reads the pipe empty, since several requests may have gathered; a 'q' among them
                // wins over the rest.
                while ((n = ::read(wake[0], buf, sizeof buf)) > 0)
                    quit = quit || std::memchr(buf, 'q', static_cast<size_t>(n)) != nullptr;
                if (quit) return;
                updateSleepLock();
            }
            if (fds[1].revents & POLLIN) {
                unsigned char buf[64];
                ssize_t n;
                while ((n = ::read(g_signalPipe[0], buf, sizeof buf)) > 0)
                    for (ssize_t i = 0; i < n; ++i)
                        callback(PowerEvent{PowerEventKind::SessionEnd, buf[i]});
            }
            // Runs whatever poll() reported for the bus, because sd-bus may have a timeout due or
            // messages queued during a blocking call. onPrepareForSleep() is called from here.
            if (bus) {
                // Bounded: what is left waits for the next round.
                int r = 0;
                for (int i = 0; i < 64 && (r = sd_bus_process(bus, nullptr)) > 0; ++i) {}
                if (r < 0) {
                    logOnce(g_toldBusLost, std::string("power: system bus lost (") + std::strerror(-r) +
                                               "); suspend and resume are no longer watched");
                    dropBus();
                }
            }
        }
    }
};

LinuxPowerEvents::LinuxPowerEvents(PowerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

LinuxPowerEvents::~LinuxPowerEvents() {
    stop();
}

// An empty callback or a failed wake pipe also gives false. A missing bus or signal source does
// not; watchingSleep() and watchingSignals() tell which ones work once this returns.
bool LinuxPowerEvents::start(PowerCallback callback) {
    Impl& d = *impl_;
    if (d.started || !callback) return false;
    {
        std::lock_guard lock(d.wakeMutex);
        if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    }
    d.callback = std::move(callback);
    if (d.options.watchSleep) d.openBus();
    d.takeSignals();
    d.started = true;
    d.thread = std::thread([&d] { d.run(); });
    return true;
}

void LinuxPowerEvents::stop() {
    Impl& d = *impl_;
    if (!d.started) return;
    // Order matters: signals go back first, then the watcher is told to quit and joined, and after
    // that its lock and bus can be released from this thread.
    d.releaseSignals();
    d.wakeWatcher('q');
    if (d.thread.joinable()) d.thread.join();
    d.releaseSleepLock();
    d.dropBus();
    {
        std::lock_guard lock(d.wakeMutex);
        ::close(d.wake[0]);
        ::close(d.wake[1]);
        d.wake[0] = d.wake[1] = -1;
    }
    // Reset for a later start(). sleepWanted is kept, so a new watcher takes the lock again if it
    // was still wanted.
    d.phase = Impl::Phase::Awake;
    d.callback = nullptr;
    d.started = false;
}

void LinuxPowerEvents::holdSleep(bool wanted) {
    // The flag is set before the byte is written, so the watcher that wakes for it finds the new
    // value.
    impl_->sleepWanted = wanted;
    impl_->wakeWatcher('u');
}

void LinuxPowerEvents::suspendHandled() {
    impl_->suspendDone = true;
    impl_->wakeWatcher('u');
}

Inhibitor LinuxPowerEvents::blockShutdown(const std::string& why) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        logOnce(g_toldNoShutdownLock,
                std::string("power: no shutdown delay (no system bus: ") + std::strerror(-r) + ")");
        return {};
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
    std::string error;
    const int fd = takeDelayLock(bus, "shutdown", impl_->options.who, why, error);
    // The lock lives in the duplicated descriptor, so it outlasts this connection.
    sd_bus_flush_close_unref(bus);
    if (fd < 0) {
        logOnce(g_toldNoShutdownLock, "power: no shutdown delay from logind (" + error + ")");
        return {};
    }
    return Inhibitor([fd] { ::close(fd); });
}

bool LinuxPowerEvents::holdingSleep() const {
    return impl_->sleepLock >= 0;
}

bool LinuxPowerEvents::watchingSleep() const {
    return impl_->sleepOn;
}

bool LinuxPowerEvents::watchingSignals() const {
    return impl_->signalsOn;
}

}  // namespace qor::platform::power
