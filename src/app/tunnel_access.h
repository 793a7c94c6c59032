#pragma once
// How asking for the rights the tunnel needs went, and what the window says
// of it. Without root the rights come from the root helper, which pkexec
// starts once the administrator's permission is given.

#include <string>

namespace qor::app {

enum class TunnelAccess {
    kAsking,         // not an answer yet: the administrator's permission is being asked
    kGranted,        // the tunnel may come up
    kNeedsRoot,      // no helper to be had: only a start as root connects
    kRefused,        // the permission was not given (prompt dismissed, wrong password)
    kNoAgent,        // nobody could be asked (no authentication agent), or not allowed at all
    kTimedOut,       // no answer within the wait
    kHelperEnded,    // the helper could not be reached, or ended before it answered
    kAnotherTunnel,  // another account's tunnel stands on this machine: nothing of it is touched
    kWithdrawn,      // the connect that asked was cancelled meanwhile
};

// The status line's text while asking and for each failure; empty for
// kGranted and kWithdrawn, which show nothing of their own.
std::wstring tunnelAccessText(TunnelAccess access);

}  // namespace qor::app
