#pragma once
// Power and session events of the desktop: suspend and resume from logind's
// PrepareForSleep signal on the system bus, and the end of the session (or of
// the program) from SIGTERM, SIGHUP and SIGINT. Each event reaches one
// callback on the watcher's own thread; signal handlers only write a byte to
// a pipe, so the callback may do anything a thread may do (typically post to
// the window thread).

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace qor::platform::power {

enum class PowerEventKind { Suspend, Resume, SessionEnd };

struct PowerEvent {
    PowerEventKind kind;
    int signal = 0;  // SessionEnd: the signal that asked for it
};

using PowerCallback = std::function<void(const PowerEvent&)>;

class IPowerEvents {
public:
    virtual ~IPowerEvents() = default;
    // Starts watching; false when already started.
    virtual bool start(PowerCallback callback) = 0;
    // Stops watching and restores the signals' former handling; no callback
    // runs once it has returned. Must not be called from the callback.
    virtual void stop() = 0;
};

struct PowerOptions {
    bool watchSleep = true;
    std::vector<int> sessionSignals = {SIGTERM, SIGHUP, SIGINT};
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

    // What start() could watch.
    bool watchingSleep() const;
    bool watchingSignals() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qor::platform::power
