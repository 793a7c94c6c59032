#pragma once
// A client without root gets what the tunnel needs from the root helper:
// how the helper is reached (a socket named by QOR_HELPER_SOCKET, or
// `qorhelper` beside the executable started through pkexec), and the link
// opened at the first connect, whose adapters then stand in for the
// platform's root calls. A root client has no link and sets nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

class HelperLink {
public:
    HelperLink(HelperPlan plan, std::string deviceName);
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
    // Opens the helper (again, once lost), says hello, takes the exemption
    // and sets the seams; true while it stands.
    bool ensure();

private:
    HelperPlan plan_;
    std::string deviceName_;
    std::mutex m_;
    std::shared_ptr<platform::privhelper::HelperChannel> channel_;
    std::shared_ptr<platform::privhelper::RemoteSession> session_;
};

}  // namespace qor::program
