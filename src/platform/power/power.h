#pragma once
// Power and session events of the desktop: suspend and resume from logind's
// PrepareForSleep signal on the system bus, and the end of the session (or of
// the program) from SIGTERM, SIGHUP and SIGINT. Each event reaches one
// callback on the watcher's own thread; signal handlers only write a byte to
// a pipe, so the callback may do anything a thread may do (typically post to
// the window thread). logind's delay locks hold sleep back until a suspend is
// handled, and a shutdown while settings are written.

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qor::platform::power {

enum class PowerEventKind { Suspend, Resume, SessionEnd };

struct PowerEvent {
    PowerEventKind kind;
    int signal = 0;  // SessionEnd: the signal that asked for it
};

using PowerCallback = std::function<void(const PowerEvent&)>;

// A held delay lock; released when reset or destroyed. Empty when none was
// taken.
class Inhibitor {
public:
    Inhibitor() = default;
    explicit Inhibitor(std::function<void()> release) : release_(std::move(release)) {}
    ~Inhibitor() { reset(); }
    Inhibitor(Inhibitor&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
    Inhibitor& operator=(Inhibitor&& o) noexcept {
        if (this != &o) {
            reset();
            release_ = std::exchange(o.release_, nullptr);
        }
        return *this;
    }
    Inhibitor(const Inhibitor&) = delete;
    Inhibitor& operator=(const Inhibitor&) = delete;
    bool held() const { return static_cast<bool>(release_); }
    void reset() {
        if (auto r = std::exchange(release_, nullptr)) r();
    }

private:
    std::function<void()> release_;
};

class IPowerEvents {
public:
    virtual ~IPowerEvents() = default;
    // Starts watching; false when already started.
    virtual bool start(PowerCallback callback) = 0;
    // Stops watching and restores the signals' former handling; no callback
    // runs once it has returned. Must not be called from the callback. A
    // sleep delay still held is released.
    virtual void stop() = 0;
    // While wanted (the tunnel is up) a delay lock on sleep is held, so the
    // Suspend event can be handled before the machine sleeps. Any thread.
    virtual void holdSleep(bool wanted) = 0;
    // The Suspend event has been handled: the lock goes for this sleep and
    // is taken again on resume while still wanted. Any thread.
    virtual void suspendHandled() = 0;
    // A delay lock on shutdown, held while the result lives; taken before
    // this returns. Empty when it cannot be taken.
    virtual Inhibitor blockShutdown(const std::string& why) = 0;
};

struct PowerOptions {
    bool watchSleep = true;
    std::vector<int> sessionSignals = {SIGTERM, SIGHUP, SIGINT};
    // Who asks logind for its locks.
    std::string who = "qorclient";
};

// logind over sd-bus (the bus of DBUS_SYSTEM_BUS_ADDRESS, else the system's)
// and signal handlers. A source that is missing (no system bus, logind not
// running, the signals already taken by another watcher) is logged once per
// process and left out; the others still work.
class LinuxPowerEvents : public IPowerEvents {
public:
    explicit LinuxPowerEvents(PowerOptions options = {});
    ~LinuxPowerEvents() override;
    LinuxPowerEvents(const LinuxPowerEvents&) = delete;
    LinuxPowerEvents& operator=(const LinuxPowerEvents&) = delete;

    bool start(PowerCallback callback) override;
    void stop() override;
    void holdSleep(bool wanted) override;
    void suspendHandled() override;
    // On a connection of its own: callable from any thread, started or not.
    Inhibitor blockShutdown(const std::string& why) override;

    // What start() could watch.
    bool watchingSleep() const;
    bool watchingSignals() const;
    // A sleep delay lock is held now.
    bool holdingSleep() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qor::platform::power
