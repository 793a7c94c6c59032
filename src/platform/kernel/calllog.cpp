/*
 * Keeps one process-wide list of layer and text pairs behind a mutex, with an atomic switch that
 * record() checks before locking. CallLog objects carry no state, so each instance works on the
 * same store. Switching recording off keeps the gathered entries until clear().
 */
#include "platform/kernel/calllog.h"

#include <atomic>
#include <mutex>

namespace qor::platform::kernel {
namespace {
struct Store {
    std::mutex m;
    std::atomic<bool> on{false};
    std::vector<std::pair<std::string, std::string>> items;
};
Store& store() {
    static Store s;
    return s;
}
}  // namespace

void CallLog::setEnabled(bool on) {
    store().on.store(on);
}
bool CallLog::enabled() const {
    return store().on.load();
}

void CallLog::record(std::string_view layer, std::string_view text) {
    Store& s = store();
    // Checked before the mutex is taken, so a call racing with setEnabled(false) may still append
    // its entry.
    if (!s.on.load()) return;
    std::lock_guard lock(s.m);
    // Bounded so a test that forgets to switch recording off cannot grow it forever.
    if (s.items.size() >= 100000) s.items.erase(s.items.begin(), s.items.begin() + 50000);
    // With 100000 entries stored, the trim leaves the newest 50000 and this append makes 50001.
    s.items.emplace_back(std::string(layer), std::string(text));
}

std::vector<std::string> CallLog::entries() const {
    Store& s = store();
    std::lock_guard lock(s.m);
    std::vector<std::string> out;
    out.reserve(s.items.size());
    for (const auto& [layer, text] : s.items)
        out.push_back(layer + ": " + text);
    return out;
}

std::vector<std::string> CallLog::entriesOf(std::string_view layer) const {
    Store& s = store();
    std::lock_guard lock(s.m);
    std::vector<std::string> out;
    for (const auto& [l, text] : s.items)
        if (l == layer) out.push_back(text);
    return out;
}

void CallLog::clear() {
    Store& s = store();
    std::lock_guard lock(s.m);
    s.items.clear();
}

CallLog& callLog() {
    static CallLog log;
    return log;
}

}  // namespace qor::platform::kernel
