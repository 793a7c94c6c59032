// systemd-resolved through resolvectl.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/log/logsink.h"
#include "platform/process/process.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/textform/textform.h"

namespace qor::platform::resolvconf {
namespace {

// The name becomes an argument of resolvectl, where a leading '-' would be read as an option.
// IF_NAMESIZE is 16 with the closing zero, so at most 15 characters pass.
bool safeIfName(const std::string& n) {
    return !n.empty() && n.size() < IF_NAMESIZE && n[0] != '-' &&
           std::all_of(n.begin(), n.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; });
}

// resolvectl reads a leading '~' as marking a routing-only domain, so a handed-out name must not
// bring its own.
bool safeDomain(const std::string& d) {
    return !d.empty() && d.size() < 254 && d[0] != '-' && d[0] != '~' &&
           std::all_of(d.begin(), d.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// True only for exit code 0. The log tells a program that ran and failed (its exit code) from one
// that did not start (the errno text).
bool run(const std::vector<std::string>& argv) {
    process::RunRequest req;
    req.argv = argv;
    process::RunResult r = process::commandRunner()->run(req);
    if (r.started && r.exitCode == 0) return true;
    std::string line;
    for (auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    logLine(LogLevel::Warning, line + (r.started ? " exited with " + std::to_string(r.exitCode)
                                                 : std::string(" did not run: ") + std::strerror(r.error)));
    return false;
}

// With PATH unset, "/usr/bin:/bin" is searched: the first ':' is at 8, so "/usr/bin" is tried,
// start becomes 9, and "/bin" is the last since no further ':' is found. Empty elements are
// skipped, not taken as the current folder.
bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Same namespace as the system's first process (or no way to tell).
bool sameAsInit(const char* ns) {
    struct stat self {
    }, init{};
    if (::stat((std::string("/proc/self/ns/") + ns).c_str(), &self) != 0) return true;
    if (::stat((std::string("/proc/1/ns/") + ns).c_str(), &init) != 0) return true;
    // The inode number is unique only within its device, so both must match.
    return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

}  // namespace

bool ResolvedBackend::runs(const std::string& socketPath) {
    // resolved serves the host's links: from another network namespace an
    // interface index would name a different link there.
    if (!sameAsInit("net")) return false;
    sockaddr_un sa{};
    // Keeps one byte of sun_path for the closing zero, which the zeroed struct supplies.
    if (socketPath.size() >= sizeof sa.sun_path) return false;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, socketPath.c_str(), socketPath.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting, rather than looking for the path, tells a listening service from a socket file
    // left behind; nothing is sent.
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    // The service alone is not enough, as apply, revert and flushCaches all go through resolvectl.
    return up && onPath("resolvectl");
}

bool ResolvedBackend::apply(const InterfaceDns& dns) {
    if (!safeIfName(dns.interfaceName)) return false;
    std::vector<std::string> servers = {"resolvectl", "dns", dns.interfaceName};
    for (uint32_t a : dns.servers)
        servers.push_back(textform::dottedQuad(a));
    // "~." routes every lookup to this link's servers first.
    std::vector<std::string> domains = {"resolvectl", "domain", dns.interfaceName};
    if (!dns.domain.empty()) {
        if (!safeDomain(dns.domain)) return false;
        domains.push_back(dns.domain);
    }
    domains.push_back("~.");
    return run(servers) && run(domains);
}

bool ResolvedBackend::revert(const std::string& interfaceName) {
    if (!safeIfName(interfaceName)) return false;
    // Drops the link's servers and domains together, so one command undoes both of apply's.
    return run({"resolvectl", "revert", interfaceName});
}

bool ResolvedBackend::flushCaches() {
    return run({"resolvectl", "flush-caches"});
}

void ResolvedBackend::recover() {
    // The temporary file backend takes its tunnel path from runDirectory(), which locks the state;
    // recoverAfterCrash calls here after backend() has let go of that lock.
    ResolvConfFile(resolvConfPath(), savedCopyPath()).recover();
}

}  // namespace qor::platform::resolvconf
