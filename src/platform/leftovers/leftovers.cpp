#include "platform/leftovers/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/process/process.h"

namespace qor::platform::leftovers {
namespace {

constexpr const char* kPrefix = "leftovers-";
constexpr const char* kCgroupRoot = "/sys/fs/cgroup/";
constexpr const char* kCgroupName = "qorclient-";

// The metric a record without one means: every pin an earlier version
// recorded was added with it.
constexpr uint32_t kPinMetric = 1;
// The protocol of the rows the engine adds (network management): a deletion
// with it removes only the route of that metric the program added.
constexpr uint32_t kOurProto = 3;

// A route as a record names it.
struct RouteKey {
    uint32_t dest = 0, mask = 0, nextHop = 0, ifIndex = 0, metric = kPinMetric, proto = kOurProto;
    auto operator<=>(const RouteKey&) const = default;
};

RouteKey keyOf(const netlink::ForwardRow& row) {
    // The root helper's rows carry its own protocol, and are deleted by it.
    return {row.dest,    row.mask,
            row.nextHop, row.ifIndex,
            row.metric1, row.proto == netlink::kHelperRouteProto ? netlink::kHelperRouteProto : kOurProto};
}

struct Record {
    std::set<RouteKey> routes;
    std::set<std::string> cgroups;
    bool empty() const { return routes.empty() && cgroups.empty(); }
};

// The lines of a record, replayed in order:
//   "route DEST MASK HOP INDEX METRIC [PROTO]"    a route added
//   "unroute DEST MASK HOP INDEX METRIC [PROTO]"  that route removed again
//   "cgroup DIR", "uncgroup DIR"          the same for a cgroup
// An earlier version wrote "route" lines of the first four fields and
// "cgroup" lines only, rewriting the file at each change, and reads nothing
// else (it skips the other lines). PROTO is written for the root helper's
// rows only; without it a line means the program's static rows.
std::string routeLine(const char* verb, const RouteKey& k) {
    char line[112];
    if (k.proto == kOurProto) {
        std::snprintf(line, sizeof line, "%s %08x %08x %08x %u %u\n", verb, k.dest, k.mask, k.nextHop,
                      k.ifIndex, k.metric);
    } else {
        std::snprintf(line, sizeof line, "%s %08x %08x %08x %u %u %u\n", verb, k.dest, k.mask, k.nextHop,
                      k.ifIndex, k.metric, k.proto);
    }
    return line;
}

bool parseRoute(const char* format, const std::string& line, RouteKey& k) {
    unsigned dest = 0, mask = 0, hop = 0, index = 0, metric = kPinMetric, proto = kOurProto;
    const int n = std::sscanf(line.c_str(), format, &dest, &mask, &hop, &index, &metric, &proto);
    if (n < 4 || n > 6) return false;
    if (proto != netlink::kHelperRouteProto) proto = kOurProto;
    k = {dest, mask, hop, index, metric, proto};
    return true;
}

void replay(Record& r, const std::string& line) {
    RouteKey k;
    if (parseRoute("route %8x %8x %8x %u %u %u", line, k)) {
        r.routes.insert(k);
    } else if (parseRoute("unroute %8x %8x %8x %u %u %u", line, k)) {
        r.routes.erase(k);
    } else if (line.compare(0, 7, "cgroup ") == 0) {
        r.cgroups.insert(line.substr(7));
    } else if (line.compare(0, 9, "uncgroup ") == 0) {
        r.cgroups.erase(line.substr(9));
    }
}

std::string text(const Record& r) {
    std::string out;
    for (const auto& k : r.routes)
        out += routeLine("route", k);
    for (const auto& c : r.cgroups)
        out += "cgroup " + c + "\n";
    return out;
}

// How many cgroups of a record are removed between two looks at the clock.
constexpr size_t kCgroupsPerLook = 256;

// The longest line a record may hold: "uncgroup " and the longest path the
// kernel takes. A longer one was not written by this program.
constexpr size_t kMaxLine = 16 + PATH_MAX;

// The whole file, read once from front to back, line by line; a last line
// without its newline (a write cut short by a kill) is left out, and so is a
// line past kMaxLine (however long: only kMaxLine bytes of a line are ever
// held).
Record readRecord(int fd, const std::string& path) {
    Record r;
    std::string line;
    bool tooLong = false;
    size_t skipped = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* p = buf;
        const char* const end = buf + n;
        while (p < end) {
            const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* const stop = nl ? nl : end;
            if (!tooLong && line.size() + static_cast<size_t>(stop - p) > kMaxLine) {
                tooLong = true;
                line.clear();
            }
            if (!tooLong) line.append(p, stop);
            if (!nl) break;
            if (tooLong)
                ++skipped;
            else
                replay(r, line);
            line.clear();
            tooLong = false;
            p = nl + 1;
        }
    }
    skipped += tooLong;
    if (skipped > 0)
        logLine(LogLevel::Warning, "leftovers: " + std::to_string(skipped) + " line(s) longer than " +
                                       std::to_string(kMaxLine) + " bytes skipped in " + path);
    return r;
}

bool writeAll(int fd, const std::string& t) {
    size_t done = 0;
    while (done < t.size()) {
        const ssize_t n = ::write(fd, t.data() + done, t.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Only what no other account could have written is acted on (this program
// runs as root): the lock folder's rule.
using netcmdlock::openOwnFolder;
using netcmdlock::ownedAlone;

// Written to a new file renamed over the old one: a kill never leaves half.
// Returns the file open for appending (-1 when it could not be written).
int replaceFile(const std::string& path, const std::string& t) {
    const std::string tmp = path + ".new";
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (!writeAll(fd, t) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return -1;
    }
    return fd;
}

// This process's record: what it names now, and the file it is appended to.
struct Own {
    Record live;
    int fd = -1;  // open for appending while the file exists
    std::string path;
    size_t lines = 0;    // lines the file holds
    bool stale = false;  // a write failed: the file may not say what `live` does
};

std::mutex gMutex;
Own gOwn;  // guarded by gMutex

std::string ownPath() {
    return netcmdlock::lockDirectory() + "/" + kPrefix + std::to_string(::getpid());
}

void closeOwn() {
    if (gOwn.fd >= 0) ::close(gOwn.fd);
    gOwn.fd = -1;
    gOwn.path.clear();
    gOwn.lines = 0;
}

// The record as `live` says, whole: at the first change, after a failed
// write, and when most of the file names what was undone.
void rewriteOwn() {
    closeOwn();
    const std::string path = ownPath();
    gOwn.stale = false;
    if (gOwn.live.empty()) {
        ::unlink(path.c_str());
        return;
    }
    const std::string dir = netcmdlock::lockDirectory();
    ::mkdir(dir.c_str(), 0700);
    // Never a file in a folder another account may change: it could have
    // put a link there to a file of root's.
    std::string why;
    const int dirFd = openOwnFolder(dir, why);
    const int fd = dirFd >= 0 ? replaceFile(path, text(gOwn.live)) : -1;
    if (dirFd >= 0) ::close(dirFd);
    if (fd < 0) {
        gOwn.stale = true;
        logLine(LogLevel::Warning, "leftovers: cannot record at " + path + (why.empty() ? "" : ": " + why));
        return;
    }
    gOwn.fd = fd;
    gOwn.path = path;
    gOwn.lines = gOwn.live.routes.size() + gOwn.live.cgroups.size();
}

// One change. The file is this process's own at its own path (a forked
// child starts a record of its own; so does a process whose lock directory
// moved).
void appendOwn(const std::string& line) {
    if (gOwn.live.empty()) {
        closeOwn();
        gOwn.stale = false;
        ::unlink(ownPath().c_str());
        return;
    }
    const size_t live = gOwn.live.routes.size() + gOwn.live.cgroups.size();
    // Rewritten once the undone lines outnumber the live ones: the file stays
    // within a small multiple of what it names, however long the run.
    if (gOwn.stale || gOwn.fd < 0 || gOwn.path != ownPath() || gOwn.lines + 1 > 2 * live + 64)
        return rewriteOwn();
    if (!writeAll(gOwn.fd, line)) {
        gOwn.stale = true;
        logLine(LogLevel::Warning, "leftovers: cannot record at " + gOwn.path);
        return;
    }
    ++gOwn.lines;
}

// Only a cgroup of this program, inside the cgroup v2 hierarchy.
bool ourCgroup(const std::string& dir) {
    if (dir.compare(0, std::strlen(kCgroupRoot), kCgroupRoot) != 0) return false;
    if (dir.find("/../") != std::string::npos || dir.find("/./") != std::string::npos) return false;
    const size_t slash = dir.rfind('/');
    return dir.compare(slash + 1, std::strlen(kCgroupName), kCgroupName) == 0;
}

// A record at this process's own path that this process did not write: one
// of a dead process that had the same id.
bool strangerAtOwnPath() {
    std::lock_guard lock(gMutex);
    return gOwn.live.empty();
}

}  // namespace

void recordRoute(const netlink::ForwardRow& row) {
    std::lock_guard lock(gMutex);
    const RouteKey k = keyOf(row);
    if (!gOwn.live.routes.insert(k).second) return;
    appendOwn(routeLine("route", k));
}

void forgetRoute(const netlink::ForwardRow& row) {
    std::lock_guard lock(gMutex);
    const RouteKey k = keyOf(row);
    if (!gOwn.live.routes.erase(k)) return;
    appendOwn(routeLine("unroute", k));
}

void recordCgroup(const std::string& dir) {
    std::lock_guard lock(gMutex);
    if (!gOwn.live.cgroups.insert(dir).second) return;
    appendOwn("cgroup " + dir + "\n");
}

void forgetCgroup(const std::string& dir) {
    std::lock_guard lock(gMutex);
    if (!gOwn.live.cgroups.erase(dir)) return;
    appendOwn("uncgroup " + dir + "\n");
}

Swept sweep(const SweepLimits& limits) {
    Swept out;
    const auto now = [&limits] { return limits.now ? limits.now() : std::chrono::steady_clock::now(); };
    const auto deadline = now() + limits.budget;
    const std::string dir = netcmdlock::lockDirectory();
    std::string why;
    const int dirFd = openOwnFolder(dir, why);
    if (dirFd < 0) {
        // Whatever lies there may have been put there by another account.
        if (!why.empty()) logLine(LogLevel::Warning, "leftovers: " + dir + ": " + why + ": nothing swept");
        return out;
    }
    DIR* d = ::fdopendir(::dup(dirFd));
    if (!d) {
        ::close(dirFd);
        return out;
    }
    std::vector<std::pair<pid_t, std::string>> dead;
    const size_t plen = std::strlen(kPrefix);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, plen, kPrefix) != 0) continue;
        char* endp = nullptr;
        const long pid = std::strtol(name.c_str() + plen, &endp, 10);
        // "<record>.new": a rewrite the process did not live to rename. It
        // may name a route the record does not yet (the one pinned last).
        if (!endp || (*endp && std::strcmp(endp, ".new") != 0) || pid <= 0) continue;
        if (pid == ::getpid()) {
            if (!strangerAtOwnPath()) continue;
        } else if (process::processRuns(static_cast<pid_t>(pid))) {
            continue;
        }
        dead.emplace_back(static_cast<pid_t>(pid), name);
    }
    ::closedir(d);
    auto table = netlink::routeTable();
    for (const auto& [pid, name] : dead) {
        if (now() >= deadline) {
            // Untouched: the next start goes on with it.
            logLine(LogLevel::Info, "leftovers: out of time before the record of process " +
                                        std::to_string(pid) + "; left for the next start");
            out.finished = false;
            break;
        }
        const std::string path = dir + "/" + name;
        // Never a link, a fifo or a file someone else may have written.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownedAlone(st)) {
            if (fd >= 0) ::close(fd);
            logLine(LogLevel::Warning, "leftovers: ignoring " + path + ": not a file of this user's alone");
            continue;
        }
        // Read whole (a line may undo one before it), in time that grows
        // with the file; what it names is then undone in the time left.
        Record r = readRecord(fd, path);
        ::close(fd);
        std::set<std::string> kept;
        size_t dropped = 0;
        std::string droppedWhy;
        bool outOfTime = false;
        size_t handled = 0;
        for (auto it = r.cgroups.begin(); it != r.cgroups.end(); ++it) {
            const std::string& c = *it;
            // The clock is asked every so many, so that each start gets on
            // with a record whose reading alone took the time.
            if (++handled % kCgroupsPerLook == 0 && now() >= deadline) {
                kept.insert(it, r.cgroups.end());
                outOfTime = true;
                break;
            }
            if (!ourCgroup(c)) {
                logLine(LogLevel::Warning, "leftovers: ignoring cgroup " + c);
                continue;
            }
            if (::rmdir(c.c_str()) == 0 || errno == ENOENT) {
                ++out.cgroups;
                continue;
            }
            // A path no folder can have: no later start could remove it.
            if (errno == ENAMETOOLONG || errno == ENOTDIR || errno == ELOOP) {
                if (dropped++ == 0) droppedWhy = c + ": " + std::strerror(errno);
                continue;
            }
            // Still in use (the killed copy's guard may not have ended yet):
            // a later start tries again.
            logLine(LogLevel::Info, "leftovers: cgroup " + c + " not removed yet (" + std::strerror(errno) +
                                        "): kept for the next start");
            kept.insert(kept.end(), c);
        }
        if (dropped > 0)
            logLine(LogLevel::Warning, "leftovers: dropped " + std::to_string(dropped) +
                                           " cgroup line(s) of process " + std::to_string(pid) +
                                           " that can never be removed (" + droppedWhy + ")");
        r.cgroups = std::move(kept);
        while (!r.routes.empty() && !outOfTime && now() < deadline) {
            // Exactly the route the record names: never a route of the
            // user's to the same place that differs in metric or protocol.
            const RouteKey k = *r.routes.begin();
            netlink::ForwardRow del;
            del.dest = k.dest;
            del.mask = k.mask;
            del.nextHop = k.nextHop;
            del.ifIndex = k.ifIndex;
            del.metric1 = k.metric;
            del.type = netlink::kRouteTypeIndirect;
            del.proto = k.proto;
            const uint32_t status = table->deleteForwardEntry(del);
            if (status == netlink::kRouteOk || status == netlink::kRouteNotFound) ++out.routes;
            r.routes.erase(r.routes.begin());
        }
        if (!r.empty()) {
            // The rest waits for the next start, in a record of the same name.
            const int left = replaceFile(path, text(r));
            if (left >= 0) ::close(left);
            if (outOfTime || !r.routes.empty()) {
                logLine(LogLevel::Info, "leftovers: " + std::to_string(r.routes.size()) + " routes and " +
                                            std::to_string(r.cgroups.size()) + " cgroups of process " +
                                            std::to_string(pid) + " left for the next start");
                out.finished = false;
                break;
            }
            continue;
        }
        ::unlinkat(dirFd, name.c_str(), 0);
        ++out.records;
        logLine(LogLevel::Info, "leftovers: swept what process " + std::to_string(pid) + " left");
    }
    ::close(dirFd);
    return out;
}

int removeEmptyCgroups(const std::string& parent, std::chrono::seconds minAge) {
    if (parent.empty()) return 0;
    const int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return 0;
    // Only inside the cgroup v2 hierarchy: an empty folder elsewhere that
    // happens to bear the name is nobody's cgroup.
    struct statfs fs {};
    DIR* d = nullptr;
    if (::fstatfs(dirFd, &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC || !(d = ::fdopendir(::dup(dirFd)))) {
        ::close(dirFd);
        return 0;
    }
    std::set<std::string> own;
    {
        std::lock_guard lock(gMutex);
        own = gOwn.live.cgroups;
    }
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const size_t plen = std::strlen(kCgroupName);
    int removed = 0;
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, plen, kCgroupName) != 0 || name.size() == plen || name.size() > plen + 10 ||
            name.find_first_not_of("0123456789", plen) != std::string::npos)
            continue;
        const std::string path = parent + "/" + name;
        if (own.count(path)) continue;
        const long pid = std::strtol(name.c_str() + plen, nullptr, 10);
        // A copy that runs may be between making its cgroup and moving into
        // it: one of this pid namespace by its id, one of another by the
        // cgroup's age (it moves in at once; and retries should it lose it).
        if (pid != ::getpid() && process::processRuns(static_cast<pid_t>(pid))) continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Its time of change is its making (nothing is made in it later).
        if (wall.tv_sec - st.st_mtim.tv_sec < minAge.count()) continue;
        // The kernel refuses while a process (or a cgroup) is inside.
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) continue;
        ++removed;
        gone.push_back(path);
    }
    ::closedir(d);
    ::close(dirFd);
    for (const auto& path : gone)
        logLine(LogLevel::Info, "leftovers: removed " + path + ", an empty cgroup a killed copy left");
    return removed;
}

}  // namespace qor::platform::leftovers
