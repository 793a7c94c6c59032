// qorhelper: the small root program that makes the network changes for a
// qorclient running as the signed-in user, and for nobody else.
//
//   qorhelper --stdin
//       Started through pkexec: fd 0 is its end of the client's socketpair;
//       serves that one connection and ends with it.
//   qorhelper --socket PATH --allow-uid UID [--lock-dir DIR] [--state-dir DIR]
//             [--run-dir DIR] [--resolv-conf FILE]
//       Started by root itself (scripts/run.sh through sudo, tests): listens
//       on PATH for clients of that uid, one at a time, until SIGTERM or
//       SIGINT. The folder options move the helper's own state (tests); they
//       are refused under pkexec, where the caller chose the command line.
//
// Either way, what a client was given goes back when its connection ends,
// and when the helper is told to end.

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/leftovers/leftovers.h"
#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/privhelper/protocol.h"
#include "platform/privhelper/server.h"
#include "platform/resolvconf/resolvconf.h"

namespace ph = qor::platform::privhelper;
using qor::platform::LogLevel;
using qor::platform::logLine;

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "qorhelper: %s\nusage: qorhelper --stdin\n"
                 "       qorhelper --socket PATH --allow-uid UID [--lock-dir DIR] [--state-dir DIR] "
                 "[--run-dir DIR] [--resolv-conf FILE]\n",
                 why);
    return 2;
}

std::optional<uid_t> uidOf(std::string_view text) {
    const auto v = ph::parseUnsigned(text, 0xFFFFFFFEu);
    if (!v) return std::nullopt;
    return static_cast<uid_t>(*v);
}

// Who started pkexec: it says so in PKEXEC_UID; else whoever owns the parent.
std::optional<uid_t> invokingUid() {
    if (const char* v = std::getenv("PKEXEC_UID")) return uidOf(v);
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(::getppid())).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

}  // namespace

int main(int argc, char** argv) {
    bool stdinMode = false;
    std::string socketPath, lockDir, stateDir, runDir, resolvConf;
    std::optional<uid_t> allowUid;
    bool folderOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--stdin") {
            stdinMode = true;
        } else if (a == "--socket" || a == "--allow-uid" || a == "--lock-dir" || a == "--state-dir" ||
                   a == "--run-dir" || a == "--resolv-conf") {
            const char* v = value();
            if (!v || !*v) return usage("an option without its value");
            if (a == "--socket") {
                socketPath = v;
            } else if (a == "--allow-uid") {
                allowUid = uidOf(v);
                if (!allowUid) return usage("--allow-uid takes a user id");
            } else {
                folderOptions = true;
                (a == "--lock-dir"    ? lockDir
                 : a == "--state-dir" ? stateDir
                 : a == "--run-dir"   ? runDir
                                      : resolvConf) = v;
            }
        } else {
            return usage("unknown argument");
        }
    }
    if (stdinMode == !socketPath.empty()) return usage("either --stdin or --socket");
    if (!stdinMode && !allowUid) return usage("--socket needs --allow-uid");
    if (::geteuid() != 0) return usage("must run as root");
    // Under pkexec the command line is the caller's: nothing of its choosing
    // may name where the helper writes.
    if (std::getenv("PKEXEC_UID") && (folderOptions || !stdinMode))
        return usage("under pkexec only --stdin is taken");

    ::umask(077);
    namespace rc = qor::platform::resolvconf;
    if (!lockDir.empty()) qor::platform::netcmdlock::setLockDirectory(lockDir);
    if (!stateDir.empty()) rc::setStateDirectory(stateDir);
    if (!runDir.empty()) rc::setRunDirectory(runDir);
    if (!resolvConf.empty()) rc::setResolvConfPath(resolvConf);
    // The resolver file stops lookups outside the tunnel while the tunnel's
    // servers are in, whoever of the helper and its guard is left.
    rc::setFailClosed(true);
    // One owner of the machine's tunnel state, root client or helper: it
    // alone recovers and sweeps. A helper on standard input serves one
    // connect and holds it for its life; beside another's live tunnel it
    // serves none and touches nothing of it.
    bool anotherOwner = false;
    const std::string notOwner = qor::platform::netcmdlock::claimTunnelOwner(&anotherOwner);
    if (anotherOwner && stdinMode) {
        logLine(LogLevel::Warning, "helper: another account's connection is running; nothing is served");
        return 3;
    }
    if (notOwner.empty()) {
        rc::recoverAfterCrash();
        qor::platform::leftovers::sweep();
    } else {
        logLine(LogLevel::Warning, "helper: " + notOwner + "; nothing is recovered or swept");
    }
    if (!stdinMode) qor::platform::netcmdlock::releaseTunnelOwner();

    // SIGTERM, SIGINT and SIGHUP end the serving loop, which then gives back.
    sigset_t stops;
    ::sigemptyset(&stops);
    ::sigaddset(&stops, SIGTERM);
    ::sigaddset(&stops, SIGINT);
    ::sigaddset(&stops, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ph::OwnedFd stopFd(::signalfd(-1, &stops, SFD_CLOEXEC));
    if (!stopFd) return usage("no signalfd");

    if (stdinMode) {
        const auto uid = invokingUid();
        ucred peer{};
        if (!uid || !ph::peerAllowed(0, *uid, &peer)) {
            logLine(LogLevel::Warning, "helper: standard input is not a connection of the invoking user");
            return 1;
        }
        ph::serveConnection(0, peer, stopFd.get());
        return 0;
    }
    std::string error;
    ph::OwnedFd listener(ph::listenAt(socketPath, *allowUid, &error));
    if (!listener) {
        logLine(LogLevel::Error, "helper: " + error);
        return 1;
    }
    logLine(LogLevel::Info, "helper: listening on " + socketPath + " for uid " + std::to_string(*allowUid));
    ph::serveListener(listener.get(), *allowUid, stopFd.get());
    ::unlink(socketPath.c_str());
    logLine(LogLevel::Info, "helper: ended");
    return 0;
}
