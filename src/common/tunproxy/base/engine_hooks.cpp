// The process's one set of engine hooks.
#include "common/tunproxy/base/engine_hooks.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace tunproxy {
namespace {

const engine_hooks kBuiltIn{};

struct HookStore {
    std::mutex m;
    // Every set ever installed: a reader that took the previous one may
    // still be using it, so none is freed (they are few and small).
    std::deque<engine_hooks> sets;
    std::atomic<const engine_hooks*> current{&kBuiltIn};
};

HookStore& store() {
    static auto* s = new HookStore;  // never destroyed: hooks are read during exit
    return *s;
}

}  // namespace

void engine_hooks_set(const engine_hooks& hooks) {
    HookStore& s = store();
    std::lock_guard lock(s.m);
    s.sets.push_back(hooks);
    s.current.store(&s.sets.back(), std::memory_order_release);
}

const engine_hooks& engine_hooks_get() {
    return *store().current.load(std::memory_order_acquire);
}

}  // namespace tunproxy
