#include "platform/resolvconf/resolvconf.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>

#include "platform/log/logsink.h"

namespace qor::platform::resolvconf {
namespace {

struct State {
    std::mutex m;
    std::map<std::string, InterfaceDns> items;
    std::shared_ptr<IResolverBackend> backend;
    std::string livePath = "/etc/resolv.conf";
    std::string stateDir = "/var/lib/qorclient";
    HostView host;
};

State& state() {
    static auto* s = new State;  // used until exit
    return *s;
}

std::shared_ptr<IResolverBackend> chooseBackend(const std::string& livePath, const std::string& stateDir) {
    if (ResolvedBackend::runs()) return std::make_shared<ResolvedBackend>();
    return std::make_shared<ResolvConfFile>(livePath, stateDir + "/resolv.conf.saved");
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

std::string savedCopyPath() {
    return stateDirectory() + "/resolv.conf.saved";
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
    State& s = state();
    std::lock_guard lock(s.m);
    if (!s.backend) {
        s.backend = chooseBackend(s.livePath, s.stateDir);
        logLine(LogLevel::Info, "resolver configuration through " + s.backend->name());
    }
    return s.backend;
}

void setBackend(std::shared_ptr<IResolverBackend> b) {
    State& s = state();
    std::lock_guard lock(s.m);
    s.backend = std::move(b);
}

bool setInterfaceDns(const InterfaceDns& entry) {
    {
        State& s = state();
        std::lock_guard lock(s.m);
        s.items[entry.interfaceName] = entry;
    }
    if (entry.servers.empty()) return true;  // nothing for the resolver
    bool ok = backend()->apply(entry);
    if (!ok) logLine(LogLevel::Warning, "DNS servers of " + entry.interfaceName + " could not be configured");
    return ok;
}

void clearInterface(const std::string& interfaceName) {
    bool had = false;
    {
        State& s = state();
        std::lock_guard lock(s.m);
        had = s.items.erase(interfaceName) > 0;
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
    s.items.clear();
}

}  // namespace qor::platform::resolvconf
