#pragma once
// Stand-ins for the desktop facilities of src/platform (crash handler, single
// instance, power events, TUN check, privilege check), for the tests of the
// program's wiring.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crash/crash.h"
#include "platform/instance/instance.h"
#include "platform/power/power.h"
#include "platform/privilege/privilege.h"
#include "platform/tuncheck/tuncheck.h"
#include "testing/fakes/call_log.h"

namespace qor::testing {

// Records the folders it was installed with; arms nothing.
class RecordingCrashHandler : public platform::crash::ICrashHandler {
public:
    platform::crash::InstallResult install(const std::string& dumpFolder) override;
    CallLog<std::string> installs;
    std::atomic<bool> folderReady{true};
};

// Answers `result`; counts the calls.
class FakeInstanceLock : public platform::instance::IInstanceLock {
public:
    explicit FakeInstanceLock(platform::instance::Acquire result = platform::instance::Acquire::Acquired)
        : result(result) {}
    platform::instance::Acquire acquire() override {
        ++calls;
        return result.load();
    }
    int error() const override { return result == platform::instance::Acquire::Failed ? 13 /* EACCES */ : 0; }
    std::atomic<platform::instance::Acquire> result;
    std::atomic<int> calls{0};
};

// emit() hands an event to the started callback, on the calling thread (a
// test may call it from any thread, as the real watcher's thread would);
// stop() waits for a callback under way, as the real one does.
// The delay locks asked for are recorded in `locks`, in order: "hold sleep",
// "free sleep" (holdSleep), "suspend handled", "block WHY" and "release WHY"
// (blockShutdown and the end of its lock).
class FakePowerEvents : public platform::power::IPowerEvents {
public:
    bool start(platform::power::PowerCallback callback) override;
    void stop() override;
    void holdSleep(bool wanted) override;
    void suspendHandled() override;
    platform::power::Inhibitor blockShutdown(const std::string& why) override;
    CallLog<std::string> locks;
    // False when not started (the event is dropped, as after a real stop()).
    bool emit(const platform::power::PowerEvent& event);
    bool started() const;

private:
    mutable std::mutex m_;
    std::mutex calling_;  // held while a callback runs
    platform::power::PowerCallback callback_;
};

// Answers `status`; counts the checks.
class FakeTunCheck : public platform::tuncheck::ITunCheck {
public:
    platform::tuncheck::TunStatus check() override;
    void setAvailable(bool available, int error = 0);
    std::atomic<int> checks{0};

private:
    std::mutex m_;
    platform::tuncheck::TunStatus status_{true, 0};
};

class FakePrivilegeCheck : public platform::privilege::IPrivilegeCheck {
public:
    explicit FakePrivilegeCheck(bool sufficient = true) { setSufficient(sufficient); }
    platform::privilege::PrivilegeStatus check() override;
    void setSufficient(bool sufficient);

private:
    std::mutex m_;
    platform::privilege::PrivilegeStatus status_;
};

}  // namespace qor::testing
