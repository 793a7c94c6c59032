/*
 * Pairs an atomic flag, which lets a wait on a set object return without locking, with a condition
 * variable for sleeping.
 */
#include "transport/base/primitives.h"

namespace qor {

uint32_t WaitObject::wait(uint32_t ms) {
    if (signalled_.load(std::memory_order_acquire)) return kSignalled;
    std::unique_lock<std::mutex> lk(m_);
    bool ok = cv_.wait_for(lk, std::chrono::milliseconds(ms),
                           [this] { return signalled_.load(std::memory_order_acquire); });
    return ok ? kSignalled : kTimedOut;
}

int WaitObject::set() {
    {
        // Storing under the mutex keeps a waiter from missing the wake-up between checking the
        // flag and going to sleep.
        std::lock_guard<std::mutex> lk(m_);
        signalled_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    return 1;
}

}  // namespace qor
