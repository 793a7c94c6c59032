#include "platform/backends/backends.h"

#include <mutex>
#include <utility>

namespace qor::platform::backends {
namespace {

struct Switch {
    std::mutex m;
    std::shared_ptr<const Backends> set = std::make_shared<const Backends>();
};

Switch& theSwitch() {
    static auto* s = new Switch;  // read until exit, by threads that outlive main
    return *s;
}

}  // namespace

std::shared_ptr<const Backends> current() {
    Switch& s = theSwitch();
    std::lock_guard lock(s.m);
    return s.set;
}

void publish(Backends set) {
    auto next = std::make_shared<const Backends>(std::move(set));
    Switch& s = theSwitch();
    std::shared_ptr<const Backends> old;
    {
        std::lock_guard lock(s.m);
        old = std::exchange(s.set, std::move(next));
    }
    // The old set's backends end here, outside the lock (an adapter's
    // destructor may call back into a getter).
}

void change(const std::function<void(Backends&)>& edit) {
    Switch& s = theSwitch();
    std::shared_ptr<const Backends> old;
    std::lock_guard lock(s.m);
    Backends next = *s.set;
    edit(next);
    old = std::exchange(s.set, std::make_shared<const Backends>(std::move(next)));
}

}  // namespace qor::platform::backends
