#pragma once
// A private D-Bus daemon of a test (system or session type), listening on a
// socket in a temporary folder of its own with a configuration written there;
// the daemon is ended and the folder removed with the object.

#include <sys/types.h>

#include <memory>
#include <string>

#include "testing/process/process.h"
#include "testing/support/support.h"

namespace qor::testing {

class PrivateBus {
public:
    enum class Kind { System, Session };
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts dbus-daemon and waits (at most 5 s, scaled) for its socket; false with
    // the reason in `error`.
    bool start(Kind kind, std::string& error);
    // Ends the daemon at once (SIGKILL), as a bus that goes away.
    void kill();
    // "unix:path=..." ("" before start).
    const std::string& address() const { return address_; }
    pid_t pid() const;

private:
    std::unique_ptr<support::TempDir> dir_;
    std::string address_;
    std::unique_ptr<process::Process> daemon_;
};

}  // namespace qor::testing
