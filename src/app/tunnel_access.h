#pragma once
// How asking for the rights the tunnel needs went, and what the window says
// of it. Without root the rights come from the root helper, which pkexec
// starts once the administrator's permission is given.

#include <string>

namespace qor::app {

enum class TunnelAccess {
    kAsking,             // not an answer yet: the administrator's permission is being asked
    kGranted,            // the tunnel may come up
    kNeedsRoot,          // no helper to be had: only a start as root connects
    kHelperNotRoot,      // the helper beside this copy is not root's (another account may change it): refused
    kRefused,            // the permission was not given (prompt dismissed, wrong password)
    kNoAgent,            // pkexec could not authorize: the authentication failed, no agent, or not allowed
    kTimedOut,           // no answer within the wait
    kHelperEnded,        // the helper ended before it answered, or since (a new connect starts it again)
    kHelperUnreachable,  // the helper's socket could not be reached: it is not running
    kAnotherTunnel,      // another account's tunnel stands on this machine: nothing of it is touched
    kWithdrawn,          // the connect that asked was cancelled meanwhile
};

// The status line's text while asking and for each failure; empty for
// kGranted and kWithdrawn, which show nothing of their own.
std::wstring tunnelAccessText(TunnelAccess access);

}  // namespace qor::app
