#pragma once
// A client without root gets what the tunnel needs from the root helper:
// how the helper is reached (a socket named by QOR_HELPER_SOCKET, or
// `qorhelper` beside the executable started through pkexec), and the link
// opened at the first connect, whose adapters then stand in for the
// platform's root calls. A root client has no link and sets nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    std::string helperPath;  // Pkexec: the helper beside the executable
    std::string pkexecPath;  // Pkexec
};

// What the machine offers: the environment's variables and whether a path
// is an executable file.
struct HelperProbe {
    std::function<std::string(const char* name)> env;
    std::function<bool(const std::string& path)> executable;
};
HelperProbe systemHelperProbe();

// Alone for a privileged process (it works alone, as always); else the
// socket when QOR_HELPER_SOCKET names one, else pkexec when `qorhelper`
// sits in exeDir and pkexec is on PATH.
HelperPlan planHelper(bool privileged, const std::string& exeDir, const HelperProbe& probe);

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
