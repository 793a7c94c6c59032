/*
 * Keeps one process-wide, mutex-guarded adapter list and converts between GUIDs and device paths.
 * Readers get copies made under the lock, so replacing the list never alters what a caller holds.
 * The path conversions are pure text work and do not consult the list.
 */
#include "platform/adapters/adapters.h"

#include <mutex>

#include "platform/kernel/calllog.h"

namespace qor::platform::adapters {
namespace {

constexpr const char* kPathPrefix = "\\\\.\\Global\\";
constexpr const char* kPathSuffix = ".tap";

struct Store {
    std::mutex m;
    std::vector<TapAdapter> items{defaultAdapter()};
};

Store& store() {
    static Store s;
    return s;
}

}  // namespace

TapAdapter defaultAdapter() {
    return TapAdapter{"{6D3F1A2B-4C5E-4F70-8A91-B2C3D4E5F601}", "qortap0", "qortap0", kTapComponentId};
}

std::vector<TapAdapter> list() {
    Store& s = store();
    std::lock_guard lock(s.m);
    kernel::callLog().record("adapters", "list " + std::to_string(s.items.size()));
    return s.items;
}

void setList(std::vector<TapAdapter> adapters) {
    Store& s = store();
    std::lock_guard lock(s.m);
    s.items = std::move(adapters);
}

// Takes no lock here: setList locks the same non-recursive mutex.
void resetList() {
    setList({defaultAdapter()});
}

// The match is exact, letter case included; among duplicates the first in list order wins.
std::optional<TapAdapter> byGuid(const std::string& guid) {
    Store& s = store();
    std::lock_guard lock(s.m);
    for (const auto& a : s.items)
        if (a.guid == guid) return a;
    return std::nullopt;
}

std::optional<TapAdapter> byInterfaceName(const std::string& name) {
    Store& s = store();
    std::lock_guard lock(s.m);
    for (const auto& a : s.items)
        if (a.interfaceName == name) return a;
    return std::nullopt;
}

std::string devicePath(const std::string& guid) {
    return kPathPrefix + guid + kPathSuffix;
}

std::optional<std::string> guidFromDevicePath(const std::string& path) {
    const std::string prefix = kPathPrefix, suffix = kPathSuffix;
    // Prefix and suffix take 11 and 4 characters, so a path of 15 is refused: the GUID is never
    // empty and the length below cannot wrap.
    if (path.size() <= prefix.size() + suffix.size()) return std::nullopt;
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    std::string guid = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Refuses further path levels; the GUID's own form is not checked.
    if (guid.find('\\') != std::string::npos) return std::nullopt;
    return guid;
}

}  // namespace qor::platform::adapters
