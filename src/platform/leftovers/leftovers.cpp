#include "platform/leftovers/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"

namespace qor::platform::leftovers {
namespace {

constexpr const char* kPrefix = "leftovers-";
constexpr const char* kCgroupRoot = "/sys/fs/cgroup/";
constexpr const char* kCgroupName = "qorclient-";

struct Record {
    std::vector<netlink::ForwardRow> routes;
    std::vector<std::string> cgroups;
};

std::mutex gMutex;
Record gOwn;  // this process's, guarded by gMutex

// The metric a record without one means: every pin an earlier version
// recorded was added with it.
constexpr uint32_t kPinMetric = 1;
// The protocol of the rows the engine adds (network management): a deletion
// with it removes only the route of that metric the program added.
constexpr uint32_t kOurProto = 3;

bool sameRoute(const netlink::ForwardRow& a, const netlink::ForwardRow& b) {
    return a.dest == b.dest && a.mask == b.mask && a.nextHop == b.nextHop && a.ifIndex == b.ifIndex &&
           a.metric1 == b.metric1;
}

// "route DEST MASK HOP INDEX METRIC": the first four fields are what an
// earlier version wrote and reads (it ignores the rest of the line).
std::string text(const Record& r) {
    std::string out;
    char line[112];
    for (const auto& row : r.routes) {
        std::snprintf(line, sizeof line, "route %08x %08x %08x %u %u\n", row.dest, row.mask, row.nextHop,
                      row.ifIndex, row.metric1);
        out += line;
    }
    for (const auto& c : r.cgroups)
        out += "cgroup " + c + "\n";
    return out;
}

Record parse(const std::string& t) {
    Record r;
    std::istringstream in(t);
    for (std::string line; std::getline(in, line);) {
        netlink::ForwardRow row;
        unsigned dest = 0, mask = 0, hop = 0, index = 0, metric = kPinMetric;
        const int n =
            std::sscanf(line.c_str(), "route %8x %8x %8x %u %u", &dest, &mask, &hop, &index, &metric);
        if (n == 4 || n == 5) {
            row.dest = dest;
            row.mask = mask;
            row.nextHop = hop;
            row.ifIndex = index;
            row.metric1 = metric;
            r.routes.push_back(row);
        } else if (line.compare(0, 7, "cgroup ") == 0) {
            r.cgroups.push_back(line.substr(7));
        }
    }
    return r;
}

std::string ownPath() {
    return netcmdlock::lockDirectory() + "/" + kPrefix + std::to_string(::getpid());
}

// Written to a new file renamed over the old one: a kill never leaves half.
void writeOwn() {
    const std::string path = ownPath();
    if (gOwn.routes.empty() && gOwn.cgroups.empty()) {
        ::unlink(path.c_str());
        return;
    }
    ::mkdir(netcmdlock::lockDirectory().c_str(), 0700);
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logLine(LogLevel::Warning, "leftovers: cannot record at " + tmp);
        return;
    }
    const std::string t = text(gOwn);
    const bool ok = ::write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        logLine(LogLevel::Warning, "leftovers: cannot record at " + path);
    }
}

std::string readText(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20))
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Only a cgroup of this program, inside the cgroup v2 hierarchy.
bool ourCgroup(const std::string& dir) {
    if (dir.compare(0, std::strlen(kCgroupRoot), kCgroupRoot) != 0) return false;
    if (dir.find("/../") != std::string::npos || dir.find("/./") != std::string::npos) return false;
    const size_t slash = dir.rfind('/');
    return dir.compare(slash + 1, std::strlen(kCgroupName), kCgroupName) == 0;
}

}  // namespace

void recordRoute(const netlink::ForwardRow& row) {
    std::lock_guard lock(gMutex);
    for (const auto& r : gOwn.routes)
        if (sameRoute(r, row)) return;
    gOwn.routes.push_back(row);
    writeOwn();
}

void forgetRoute(const netlink::ForwardRow& row) {
    std::lock_guard lock(gMutex);
    auto& v = gOwn.routes;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& r) { return sameRoute(r, row); }), v.end());
    writeOwn();
}

void recordCgroup(const std::string& dir) {
    std::lock_guard lock(gMutex);
    if (std::find(gOwn.cgroups.begin(), gOwn.cgroups.end(), dir) == gOwn.cgroups.end())
        gOwn.cgroups.push_back(dir);
    writeOwn();
}

void forgetCgroup(const std::string& dir) {
    std::lock_guard lock(gMutex);
    auto& v = gOwn.cgroups;
    v.erase(std::remove(v.begin(), v.end(), dir), v.end());
    writeOwn();
}

Swept sweep() {
    Swept out;
    const std::string dir = netcmdlock::lockDirectory();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    std::vector<std::pair<pid_t, std::string>> dead;
    const size_t plen = std::strlen(kPrefix);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, plen, kPrefix) != 0) continue;
        char* endp = nullptr;
        const long pid = std::strtol(name.c_str() + plen, &endp, 10);
        if (!endp || *endp || pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still runs
        dead.emplace_back(static_cast<pid_t>(pid), dir + "/" + name);
    }
    ::closedir(d);
    auto table = netlink::routeTable();
    for (const auto& [pid, path] : dead) {
        const Record r = parse(readText(path));
        for (const auto& row : r.routes) {
            // Exactly the route the record names: never a route of the
            // user's to the same place that differs in metric or protocol.
            netlink::ForwardRow del = row;
            del.type = netlink::kRouteTypeIndirect;
            del.proto = kOurProto;
            const uint32_t st = table->deleteForwardEntry(del);
            if (st == netlink::kRouteOk || st == netlink::kRouteNotFound) ++out.routes;
        }
        for (const auto& c : r.cgroups) {
            if (!ourCgroup(c)) {
                logLine(LogLevel::Warning, "leftovers: ignoring cgroup " + c);
                continue;
            }
            if (::rmdir(c.c_str()) == 0 || errno == ENOENT) ++out.cgroups;
        }
        ::unlink(path.c_str());
        ++out.records;
        logLine(LogLevel::Info, "leftovers: swept what process " + std::to_string(pid) + " left");
    }
    return out;
}

}  // namespace qor::platform::leftovers
