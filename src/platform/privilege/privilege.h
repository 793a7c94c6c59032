#pragma once
// What the tunnel needs from the process (root, or at least CAP_NET_ADMIN for
// the device, routes and filters), the text a connect attempt shows without
// it, and the display variables a program started through sudo or pkexec
// needs to open its window on the invoking user's display.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qor::platform::privilege {

struct PrivilegeStatus {
    bool root = false;      // effective user id 0
    bool netAdmin = false;  // CAP_NET_ADMIN in the effective set
    bool sufficient() const { return root || netAdmin; }
};

class IPrivilegeCheck {
public:
    virtual ~IPrivilegeCheck() = default;
    virtual PrivilegeStatus check() = 0;
};

// geteuid() and the capability sets of this process (capget).
class ProcessPrivilegeCheck : public IPrivilegeCheck {
public:
    PrivilegeStatus check() override;
};

// The status line of a connect attempt without the privileges.
const std::string& insufficientPrivilegeText();

// --- display of an elevated start (read only: nothing here sets a variable) ---

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment currentEnvironment();

// Who started the program through sudo (SUDO_UID) or pkexec (PKEXEC_UID);
// nullopt when neither did.
struct InvokingUser {
    uid_t uid = 0;
    std::string via;  // "sudo" or "pkexec"
};
std::optional<InvokingUser> invokingUser(const Environment& env);

// Answers about the invoking user's files, injectable for tests.
struct DisplayProbe {
    std::function<bool(const std::string& path)> exists;
    std::function<std::string(uid_t uid)> homeOf;  // empty when unknown
};
DisplayProbe systemDisplayProbe();

// The display variables the program should run with: DISPLAY, XAUTHORITY,
// WAYLAND_DISPLAY and XDG_RUNTIME_DIR as they are, plus, for an elevated
// start that lost them, the invoking user's own: the Wayland socket
// "/run/user/<uid>/wayland-0" (an absolute WAYLAND_DISPLAY) and
// "~<user>/.Xauthority", each only when it exists. DISPLAY is never guessed.
Environment displayEnvironment(const Environment& env, const DisplayProbe& probe);

}  // namespace qor::platform::privilege
