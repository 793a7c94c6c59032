#include "platform/resolvconf/resolvconf.h"

#include <arpa/inet.h>

#include <mutex>

#include "platform/kernel/calllog.h"

namespace qor::platform::resolvconf {
namespace {

struct Store {
    std::mutex m;
    std::vector<InterfaceDns> items;
    unsigned flushes = 0;
};

Store& store() {
    static Store s;
    return s;
}

std::string describe(const InterfaceDns& e) {
    std::string t = "dns " + e.interfaceName;
    for (uint32_t a : e.servers) {
        char b[INET_ADDRSTRLEN] = {};
        in_addr in{a};
        inet_ntop(AF_INET, &in, b, sizeof b);
        t += " ";
        t += b;
    }
    if (!e.domain.empty()) t += " domain " + e.domain;
    return t;
}

}  // namespace

void setInterfaceDns(const InterfaceDns& entry) {
    Store& s = store();
    std::lock_guard lock(s.m);
    kernel::callLog().record("resolvconf", describe(entry));
    for (auto& e : s.items) {
        if (e.interfaceName == entry.interfaceName) {
            e = entry;
            return;
        }
    }
    s.items.push_back(entry);
}

void clearInterface(const std::string& interfaceName) {
    Store& s = store();
    std::lock_guard lock(s.m);
    for (auto it = s.items.begin(); it != s.items.end(); ++it) {
        if (it->interfaceName == interfaceName) {
            kernel::callLog().record("resolvconf", "clear " + interfaceName);
            s.items.erase(it);
            return;
        }
    }
}

std::optional<InterfaceDns> interfaceDns(const std::string& interfaceName) {
    Store& s = store();
    std::lock_guard lock(s.m);
    for (const auto& e : s.items)
        if (e.interfaceName == interfaceName) return e;
    return std::nullopt;
}

std::vector<InterfaceDns> all() {
    Store& s = store();
    std::lock_guard lock(s.m);
    return s.items;
}

bool flushCache() {
    Store& s = store();
    std::lock_guard lock(s.m);
    ++s.flushes;
    kernel::callLog().record("resolvconf", "flush");
    return true;
}

unsigned flushCount() {
    Store& s = store();
    std::lock_guard lock(s.m);
    return s.flushes;
}

void reset() {
    Store& s = store();
    std::lock_guard lock(s.m);
    s.items.clear();
    s.flushes = 0;
}

}  // namespace qor::platform::resolvconf
