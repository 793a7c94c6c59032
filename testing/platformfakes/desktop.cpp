/*
 * Lets tests choose what the desktop facilities answer and see what was asked of them. The power
 * fake has two mutexes: m_ guards the stored callback, calling_ spans a whole emit(). emit() takes
 * calling_ before m_, while stop() lets go of m_ before taking calling_, so the two cannot
 * deadlock.
 */
#include "testing/platformfakes/desktop.h"

#include <cerrno>

namespace qor::testing {

platform::crash::InstallResult RecordingCrashHandler::install(const std::string& dumpFolder) {
    installs.add(dumpFolder);
    platform::crash::InstallResult r;
    r.handlerInstalled = true;
    r.folderReady = folderReady.load();
    r.error = r.folderReady ? 0 : ENOENT;
    r.dumpFolder = dumpFolder;
    return r;
}

bool FakePowerEvents::start(platform::power::PowerCallback callback) {
    std::lock_guard lock(m_);
    // A second start is refused until stop() has cleared the first callback.
    if (callback_ || !callback) return false;
    callback_ = std::move(callback);
    return true;
}

void FakePowerEvents::stop() {
    {
        std::lock_guard lock(m_);
        callback_ = nullptr;
    }
    // As the real watcher: no callback runs once stop() has returned (the
    // callback may use what its owner frees right after).
    std::lock_guard running(calling_);
}

bool FakePowerEvents::emit(const platform::power::PowerEvent& event) {
    // The callback must not call stop() or emit(), as its own thread already holds this
    // non-recursive mutex.
    std::lock_guard running(calling_);
    platform::power::PowerCallback cb;
    {
        std::lock_guard lock(m_);
        // Copied so that the callback runs without m_ and may call started().
        cb = callback_;
    }
    if (!cb) return false;
    cb(event);
    return true;
}

void FakePowerEvents::holdSleep(bool wanted) {
    locks.add(wanted ? "hold sleep" : "free sleep");
}

void FakePowerEvents::suspendHandled() {
    locks.add("suspend handled");
}

platform::power::Inhibitor FakePowerEvents::blockShutdown(const std::string& why) {
    locks.add("block " + why);
    // The release action keeps a pointer to this fake, so the fake must outlive the inhibitor.
    return platform::power::Inhibitor([this, why] { locks.add("release " + why); });
}

bool FakePowerEvents::started() const {
    std::lock_guard lock(m_);
    return static_cast<bool>(callback_);
}

platform::tuncheck::TunStatus FakeTunCheck::check() {
    ++checks;
    std::lock_guard lock(m_);
    return status_;
}

void FakeTunCheck::setAvailable(bool available, int error) {
    std::lock_guard lock(m_);
    // An unavailable device always carries an error: ENOENT when none is given.
    status_ = {available, available ? 0 : (error ? error : ENOENT)};
}

platform::privilege::PrivilegeStatus FakePrivilegeCheck::check() {
    std::lock_guard lock(m_);
    return status_;
}

void FakePrivilegeCheck::setSufficient(bool sufficient) {
    std::lock_guard lock(m_);
    status_ = {sufficient, sufficient};
}

}  // namespace qor::testing
