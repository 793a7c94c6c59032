/*
 * Remembers the DNS entry of each interface by name and passes it to one resolver backend. An
 * entry comes in through setInterfaceDns and goes to the backend at once, or, while changes are
 * held, waits as a pending name until releaseChanges sends it. A single mutex guards all the
 * state; it is not recursive and backend() takes it, so functions here finish with the state and
 * unlock before they call the backend. The backend is picked lazily, and changing a path or folder
 * it was built from drops it, so that the next call builds another.
 */
#include "platform/resolvconf/resolvconf.h"

#include <arpa/inet.h>

#include <map>
#include <set>
#include <mutex>

#include "platform/backends/backends.h"
#include "platform/log/logsink.h"

namespace qor::platform::resolvconf {
namespace {

struct State {
    std::mutex m;
    std::map<std::string, InterfaceDns> items;
    bool held = false;
    // Holds names only; the entry itself is read from items at release, so the last one set wins.
    std::set<std::string> pending;              // remembered while held, not yet applied
    std::shared_ptr<IResolverBackend> backend;  // the machine's, chosen at first use
    std::string livePath = "/etc/resolv.conf";
    std::string stateDir = "/var/lib/qorclient";
    std::string runDir = "/run/qorclient";
    HostView host;
};

State& state() {
    static auto* s = new State;  // used until exit
    return *s;
}

// Runs with the state's mutex held by backend(). The paths are therefore built from s here:
// savedCopyPath() and runDirectory() would lock the same mutex again, and an empty tunnel path
// would make the ResolvConfFile constructor call runDirectory().
std::shared_ptr<IResolverBackend> chooseBackend(const State& s) {
    if (ResolvedBackend::runs()) return std::make_shared<ResolvedBackend>();
    return std::make_shared<ResolvConfFile>(s.livePath, s.stateDir + "/resolv.conf.saved",
                                            std::function<std::string()>(), s.runDir + "/resolv.conf");
}

}  // namespace

void setResolvConfPath(const std::string& path) {
    State& s = state();
    std::lock_guard lock(s.m);
    s.livePath = path;
    s.backend.reset();
}

std::string resolvConfPath() {
    State& s = state();
    std::lock_guard lock(s.m);
    return s.livePath;
}

void setStateDirectory(const std::string& dir) {
    State& s = state();
    std::lock_guard lock(s.m);
    s.stateDir = dir;
    s.backend.reset();
}

std::string stateDirectory() {
    State& s = state();
    std::lock_guard lock(s.m);
    return s.stateDir;
}

// Must name the same file as chooseBackend does, since ResolvedBackend::recover looks there for
// the original that a file backend kept.
std::string savedCopyPath() {
    return stateDirectory() + "/resolv.conf.saved";
}

void setRunDirectory(const std::string& dir) {
    State& s = state();
    std::lock_guard lock(s.m);
    s.runDir = dir;
    s.backend.reset();
}

std::string runDirectory() {
    State& s = state();
    std::lock_guard lock(s.m);
    return s.runDir;
}

void setHostView(const std::string& rootPath, const std::string& netnsPath) {
    State& s = state();
    std::lock_guard lock(s.m);
    s.host = HostView{rootPath, netnsPath};
}

HostView hostView() {
    State& s = state();
    std::lock_guard lock(s.m);
    return s.host;
}

std::shared_ptr<IResolverBackend> backend() {
    // An installed backend wins on each call and is not cached in the state, so removing it falls
    // back to the machine's.
    if (auto set = backends::current()->resolver) return set;
    State& s = state();
    std::lock_guard lock(s.m);
    if (!s.backend) {
        s.backend = chooseBackend(s);
        logLine(LogLevel::Info, "resolver configuration through " + s.backend->name());
    }
    // The caller shares ownership: a setter that resets the cached backend meanwhile does not
    // destroy it under a running call.
    return s.backend;
}

void setBackend(std::shared_ptr<IResolverBackend> b) {
    {
        // The machine's is chosen anew once none is set.
        State& s = state();
        std::lock_guard lock(s.m);
        s.backend.reset();
    }
    backends::change([&](backends::Backends& set) { set.resolver = std::move(b); });
}

namespace {
bool applyEntry(const InterfaceDns& entry) {
    if (entry.servers.empty()) return true;  // nothing for the resolver
    bool ok = backend()->apply(entry);
    if (!ok) logLine(LogLevel::Warning, "DNS servers of " + entry.interfaceName + " could not be configured");
    return ok;
}
}  // namespace

bool setInterfaceDns(const InterfaceDns& entry) {
    {
        State& s = state();
        std::lock_guard lock(s.m);
        s.items[entry.interfaceName] = entry;
        if (s.held) {
            s.pending.insert(entry.interfaceName);
            // True here means remembered; whether the backend accepts the servers shows only in
            // the result of releaseChanges.
            return true;
        }
    }
    return applyEntry(entry);
}

void holdChanges() {
    State& s = state();
    std::lock_guard lock(s.m);
    // A flag, not a count: after two holds, one release or drop ends both.
    s.held = true;
}

bool releaseChanges() {
    std::vector<InterfaceDns> due;
    {
        State& s = state();
        std::lock_guard lock(s.m);
        s.held = false;
        for (const std::string& name : s.pending)
            if (auto it = s.items.find(name); it != s.items.end()) due.push_back(it->second);
        s.pending.clear();
    }
    bool ok = true;
    // Each entry is applied even after an earlier one failed, because applyEntry stands before the
    // && ok; with results true, false, true, all three run and the answer is false.
    for (const InterfaceDns& e : due)
        ok = applyEntry(e) && ok;
    return ok;
}

void dropHeldChanges() {
    State& s = state();
    std::lock_guard lock(s.m);
    s.held = false;
    // The entries stay in items, so interfaceDns and all still report them.
    s.pending.clear();
}

void clearInterface(const std::string& interfaceName) {
    bool had = false;
    {
        State& s = state();
        std::lock_guard lock(s.m);
        had = s.items.erase(interfaceName) > 0;
        // Never applied: nothing to take out.
        if (s.pending.erase(interfaceName) > 0) had = false;
    }
    if (had && !backend()->revert(interfaceName))
        logLine(LogLevel::Warning, "DNS servers of " + interfaceName + " could not be taken out");
}

std::optional<InterfaceDns> interfaceDns(const std::string& interfaceName) {
    State& s = state();
    std::lock_guard lock(s.m);
    auto it = s.items.find(interfaceName);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
}

std::vector<InterfaceDns> all() {
    State& s = state();
    std::lock_guard lock(s.m);
    std::vector<InterfaceDns> out;
    for (auto& [name, e] : s.items)
        out.push_back(e);
    return out;
}

bool flushCache() {
    return backend()->flushCaches();
}

void recoverAfterCrash() {
    backend()->recover();
}

void reset() {
    State& s = state();
    std::lock_guard lock(s.m);
    // Paths, host view and the chosen backend stay as they are.
    s.items.clear();
    s.pending.clear();
    s.held = false;
}

}  // namespace qor::platform::resolvconf
