#pragma once
// Locks, a one-shot wait object and a 64-bit id counter shared by every
// thread-owning object of the transport.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qor {

// The transport re-enters its own locks (an owner restarts its connection
// from inside a section that already holds its mutex), so both flavours are
// recursive. lock/unlock return 0 on success.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    int lock() {
        m_.lock();
        return 0;
    }
    int unlock() {
        m_.unlock();
        return 0;
    }
    bool tryLock() { return m_.try_lock(); }

    // lock()/unlock() also make it usable with std::lock_guard.
    std::recursive_mutex& native() { return m_; }

private:
    std::recursive_mutex m_;
};

// Same lock; kept as its own type because the session registry uses it.
class RawMutex : public Mutex {};

// Holds the mutex for the scope, released also when an exception leaves it.
class ScopedMutexLock {
public:
    explicit ScopedMutexLock(Mutex& m) : m_(m) { m_.lock(); }
    explicit ScopedMutexLock(Mutex* m) : ScopedMutexLock(*m) {}
    ~ScopedMutexLock() { m_.unlock(); }
    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

private:
    Mutex& m_;
};

// A manual-reset, never-cleared signal: once set, every wait returns at once.
// Held by shared pointer: the completing thread may outlive the waiter.
class WaitObject {
public:
    static constexpr uint32_t kSignalled = 0;
    static constexpr uint32_t kTimedOut = 258;

    static std::shared_ptr<WaitObject> create() { return std::make_shared<WaitObject>(); }

    // kSignalled when set (at once if it already was), kTimedOut after ms.
    uint32_t wait(uint32_t ms);
    // Sets the signal and wakes every waiter; returns 1 like a successful
    // event set.
    int set();
    bool isSet() const { return signalled_.load(std::memory_order_acquire); }
    // Nothing to release; kept so owners can close it the way they always did.
    int close() { return 1; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> signalled_{false};
};

// Lock-free 64-bit counter for request ids; increment returns the new value.
class AtomicCounter64 {
public:
    explicit AtomicCounter64(uint64_t start = 0) : v_(start) {}
    uint64_t increment() { return v_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint64_t value() const { return v_.load(std::memory_order_relaxed); }
    void set(uint64_t v) { v_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> v_;
};

}  // namespace qor
