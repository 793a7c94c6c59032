// qorhelper: the small root program that makes the network changes for a
// qorclient running as the signed-in user, and for nobody else.
//
//   qorhelper --stdin
//       Started through pkexec: fd 0 is its end of the client's socketpair;
//       serves that one connection and ends with it.
//   qorhelper --socket PATH --allow-uid UID [--lock-dir DIR] [--state-dir DIR]
//             [--run-dir DIR] [--resolv-conf FILE] [--log-file FILE]
//       Started by root itself (scripts/run.sh through sudo, tests): listens
//       on PATH (in a folder of root's alone) for clients of that uid, one at
//       a time, until SIGTERM or SIGINT. The folder options move the
//       helper's own state (tests); they are refused under pkexec, where the
//       caller chose the command line.
//
// Either way, what a client was given goes back when its connection ends,
// and when the helper is told to end (after the client, told first, has had
// a few seconds to take its tunnel down itself). Its log goes to a file of root's
// (/var/log/qorhelper.log unless told otherwise), never to a descriptor the
// caller holds: a reader that stops reading must not stop the helper. The
// log is bounded per minute, per account and in all, however often a client
// reconnects; what is left out is counted in it.

#include <signal.h>
#include <sys/signalfd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/leftovers/leftovers.h"
#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/privhelper/logbudget.h"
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
                 "[--run-dir DIR] [--resolv-conf FILE] [--log-file FILE]\n",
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

constexpr const char* kDefaultLog = "/var/log/qorhelper.log";

// The log file, root's alone: opened without following a link, appended to.
// -1 when it cannot be had (the helper then logs nowhere rather than to its
// caller).
int openLog(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
        (st.st_mode & 077)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole log's bound, whoever's its lines are (each account has its own
// within it): lines past it are counted, and the count written first when
// lines may be written again, or at the end.
ph::LogBudget& wholeLog() {
    static ph::LogBudget budget(300, std::chrono::minutes(1));
    return budget;
}
int logSinkFd = -1;

// The longest line written: a line is the helper's own words with a few
// fields, never a whole reply or file.
constexpr size_t kLongestLine = 1024;

void writeLine(int fd, LogLevel level, std::string_view text) {
    char stamp[32] = {};
    const time_t now = ::time(nullptr);
    tm t{};
    ::gmtime_r(&now, &t);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &t);
    std::string line = std::string(stamp) + " [" + std::to_string(::getpid()) + "] " +
                       (level >= LogLevel::Warning ? "warning: " : "") +
                       std::string(text.substr(0, kLongestLine)) + "\n";
    // A full disk or a slow one drops the line, never stops the helper.
    (void)!::write(fd, line.data(), line.size());
}

std::string leftOutText(uint64_t count) {
    return "helper: " + std::to_string(count) + " lines were not logged (too many in a minute)";
}

// At the end: what was left out and not said yet is said, past the bound.
void sayLeftOut() {
    ph::logLeftOutLines();
    if (logSinkFd < 0) return;
    for (const auto& [key, count] : wholeLog().takeDropped())
        writeLine(logSinkFd, LogLevel::Warning, leftOutText(count));
}

// Standard output and error to the null device: whatever the caller holds
// at their other end is never written to, so never waited on.
void detachOutput() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
    bool stdinMode = false;
    std::string socketPath, lockDir, stateDir, runDir, resolvConf, logFile;
    std::optional<uid_t> allowUid;
    bool folderOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--stdin") {
            stdinMode = true;
        } else if (a == "--socket" || a == "--allow-uid" || a == "--lock-dir" || a == "--state-dir" ||
                   a == "--run-dir" || a == "--resolv-conf" || a == "--log-file") {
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
                 : a == "--log-file"  ? logFile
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
    {
        const int log = openLog(logFile.empty() ? kDefaultLog : logFile);
        detachOutput();
        if (log >= 0) {
            static int logFd = log;
            qor::platform::setLogSink([](LogLevel level, std::string_view text) {
                uint64_t dropped = 0;
                if (!wholeLog().admit(0, ph::LogBudget::Clock::now(), dropped)) return;
                if (dropped > 0) writeLine(logFd, LogLevel::Warning, leftOutText(dropped));
                writeLine(logFd, level, text);
            });
            logSinkFd = logFd;
        } else {
            qor::platform::setLogSink([](LogLevel, std::string_view) {});
        }
    }
    namespace rc = qor::platform::resolvconf;
    if (!lockDir.empty()) qor::platform::netcmdlock::setLockDirectory(lockDir);
    if (!stateDir.empty()) rc::setStateDirectory(stateDir);
    if (!runDir.empty()) rc::setRunDirectory(runDir);
    if (!resolvConf.empty()) rc::setResolvConfPath(resolvConf);
    // The resolver file stops lookups outside the tunnel while the tunnel's
    // servers are in, whoever of the helper and its guard is left.
    rc::setFailClosed(true);
    // One owner of the machine's tunnel state, root client or helper: it
    // alone recovers and sweeps. A helper on standard input beside another's
    // live tunnel serves none and touches nothing of it. The claim is then
    // let go: each tunnel takes it while its device stands, so an idle
    // helper keeps no other account from connecting.
    bool anotherOwner = false;
    const std::string notOwner = qor::platform::netcmdlock::claimTunnelOwner(&anotherOwner);
    if (anotherOwner && stdinMode) {
        logLine(LogLevel::Warning, "helper: another account's connection is running; nothing is served");
        return 3;
    }
    if (notOwner.empty()) {
        rc::recoverAfterCrash();
        qor::platform::leftovers::sweep();
        ph::removeStrayDevices();
    } else {
        logLine(LogLevel::Warning, "helper: " + notOwner + "; nothing is recovered or swept");
    }
    qor::platform::netcmdlock::releaseTunnelOwner();

    // SIGTERM, SIGINT and SIGHUP end the serving loop: a client is told
    // first and takes its tunnel down through the helper (its window says so
    // before anything of the tunnel goes), within a bound; then the helper
    // gives back what is left.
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
        sayLeftOut();
        return 0;
    }
    std::string error;
    ph::BoundName bound;
    ph::OwnedFd listener(ph::listenAt(socketPath, *allowUid, &error, &bound));
    if (!listener) {
        logLine(LogLevel::Error, "helper: " + error);
        return 1;
    }
    logLine(LogLevel::Info, "helper: listening on " + socketPath + " for uid " + std::to_string(*allowUid));
    ph::serveListener(listener.get(), *allowUid, stopFd.get());
    // In the folder it was made in, and only while it is that socket: the
    // path may lead elsewhere by now.
    ph::removeBoundName(bound);
    logLine(LogLevel::Info, "helper: ended");
    sayLeftOut();
    return 0;
}
