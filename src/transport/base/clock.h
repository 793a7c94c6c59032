#pragma once
// Two kinds of time, kept apart on purpose:
//  - wall time (Clock::now*): since 1970, only for values that leave the
//    process (login sequence, stored time stamps, request-id seeds);
//  - monotonic time (Clock::steady*, IClock::steadyNow): for every duration,
//    deadline and age, so a change of the system clock moves nothing.

#include <chrono>
#include <cstdint>

namespace qor {

struct Timeval {
    int64_t seconds = 0;       // since 1970-01-01 00:00:00 UTC
    int32_t microseconds = 0;  // 0 .. 999,999
};

class Clock {
public:
    // Wall clock.
    static Timeval nowTimeval();
    static int64_t nowMicros();
    static uint64_t nowMillis();
    static int64_t nowSeconds();

    // Monotonic clock (arbitrary origin).
    static std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }
    static uint64_t steadyMillis();
    static uint64_t steadyMicros();
};

// Injected where tests need to steer time (deadlines, ages, stamps).
class IClock {
public:
    virtual ~IClock() = default;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    virtual int64_t wallMicros() const = 0;

    uint64_t steadyMillis() const;
    uint64_t wallMillis() const { return static_cast<uint64_t>(wallMicros() / 1000); }
    int64_t wallSeconds() const { return wallMicros() / 1000000; }
};

// The real clocks; a process-wide instance that lives for the whole run.
const IClock& systemClock();

}  // namespace qor
