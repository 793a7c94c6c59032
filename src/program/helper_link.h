#pragma once
// A client without root gets what the tunnel needs from the root helper:
// how the helper is reached (a socket named by QOR_HELPER_SOCKET, or the
// installed `qorhelper` started through pkexec), and the link
// opened at the first connect, whose adapters then stand in for the
// platform's root calls. A root client has no link and sets nothing.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/tunnel_access.h"

namespace qor::platform::privhelper {
class HelperChannel;
class RemoteSession;
}  // namespace qor::platform::privhelper

namespace qor::program {

struct HelperPlan {
    enum class Way { Alone, Socket, Pkexec };
    Way way = Way::Alone;
    std::string socketPath;  // Socket
    std::string helperPath;  // Pkexec: the helper, every link resolved
    std::string pkexecPath;  // Pkexec
    std::string refused;     // Alone: why the helper there was not taken
};

// The system's pkexec: never one the user's PATH names.
inline constexpr const char* kSystemPkexec = "/usr/bin/pkexec";

// What the machine offers: the environment's variables, whether a path is
// an executable file, why a helper may not be started as root ("" when it
// may; else the path it resolves to in `resolved`), and where pkexec is.
struct HelperProbe {
    std::string pkexec = kSystemPkexec;  // absolute
    std::function<std::string(const char* name)> env;
    std::function<bool(const std::string& path)> executable;
    std::function<std::string(const std::string& path, std::string* resolved)> refusal;
};
HelperProbe systemHelperProbe();

// What lstat says of a path (nullopt: nothing there).
struct PathFacts {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};
using PathLookup = std::function<std::optional<PathFacts>(const std::string& path)>;

// Root runs only a file nobody but root could have put there: a regular
// file of root's that no other account can write, in folders (up to "/")
// of root's that no other account can write, no link on the way. Group
// write counts only for root's own group. "" when `path` (absolute, links
// already resolved) passes; else why not.
std::string helperRefusal(const std::string& path, const PathLookup& lookup);

// Alone for a privileged process (it works alone, as always); else the
// socket when QOR_HELPER_SOCKET names one, else pkexec when `helperPath` is
// an executable the check lets root run and the probe's pkexec is there.
HelperPlan planHelper(bool privileged, const std::string& helperPath, const HelperProbe& probe);

// How long a pkexec start may wait for the administrator's password.
inline constexpr std::chrono::milliseconds kPasswordBound = std::chrono::minutes(2);

class HelperLink {
public:
    HelperLink(HelperPlan plan, std::string deviceName,
               std::chrono::milliseconds passwordBound = kPasswordBound);
    // The seams back to the process's own; the helper gives back what it
    // holds when the connection closes.
    ~HelperLink();
    HelperLink(const HelperLink&) = delete;
    HelperLink& operator=(const HelperLink&) = delete;

    bool available() const { return plan_.way != HelperPlan::Way::Alone; }
    // The client's lock folder (its records of what it left) and the
    // resolver layer's state folders moved to "$XDG_RUNTIME_DIR/qorclient"
    // (0700): nothing it writes needs root, and it reads none of root's
    // state. False when there is none.
    bool useOwnFolders();
    // A ticket for one open, taken where the connect is asked (before the
    // worker that opens runs), so that a withdraw() right after it counts.
    uint64_t ask();
    // Opens the helper (again, once lost), says hello, takes the exemption
    // and sets the seams; kGranted while it stands, else why not (each
    // failure logged in its own words). `asking` hears, on this thread,
    // when the pkexec start begins to wait for the administrator's
    // permission. A `ticket` of ask() ends early once withdrawn; 0 never is.
    app::TunnelAccess ensure(uint64_t ticket = 0, const std::function<void()>& asking = {});
    // Every ticket taken so far is withdrawn: an open under way ends at
    // once, the pkexec it started (and its password prompt) with it, and
    // one not yet begun does not start.
    void withdraw();

private:
    app::TunnelAccess failure(platform::privhelper::HelperChannel& channel, uint64_t ticket,
                              const std::string& why);
    bool withdrawnLocked(uint64_t ticket) const { return ticket != 0 && ticket <= withdrawnUpTo_; }
    void dropLocked();

    HelperPlan plan_;
    std::string deviceName_;
    std::chrono::milliseconds passwordBound_;
    std::mutex m_;  // one open at a time; held while it waits
    std::shared_ptr<platform::privhelper::HelperChannel> channel_;
    std::shared_ptr<platform::privhelper::RemoteSession> session_;
    std::mutex pendingMutex_;  // never held while waiting
    uint64_t tickets_ = 0;
    uint64_t withdrawnUpTo_ = 0;
    std::shared_ptr<platform::privhelper::HelperChannel> pending_;  // the open under way
};

}  // namespace qor::program
