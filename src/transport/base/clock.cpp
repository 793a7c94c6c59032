/*
 * Reads wall time from the system clock and durations from the steady clock, and turns both into
 * integer counts. SystemClock puts them behind IClock, whose millisecond count goes through the
 * virtual steadyNow, so a substitute clock steers it too.
 */
#include "transport/base/clock.h"

namespace qor {

namespace {

class SystemClock final : public IClock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::now();
    }
    int64_t wallMicros() const override { return Clock::nowMicros(); }
};

template <class D>
uint64_t sinceEpoch(std::chrono::steady_clock::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<D>(t.time_since_epoch()).count());
}

}  // namespace

Timeval Clock::nowTimeval() {
    int64_t us = nowMicros();
    Timeval tv;
    // Division truncates towards zero: -1 µs gives 0 s and -1 µs, which the correction below turns
    // into -1 s and 999,999 µs.
    tv.seconds = us / 1000000;
    tv.microseconds = static_cast<int32_t>(us % 1000000);
    if (tv.microseconds < 0) {  // before 1970: keep the microseconds positive
        tv.microseconds += 1000000;
        tv.seconds -= 1;
    }
    return tv;
}

int64_t Clock::nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t Clock::nowMillis() {
    return static_cast<uint64_t>(nowMicros()) / 1000;
}

int64_t Clock::nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t Clock::steadyMillis() {
    return sinceEpoch<std::chrono::milliseconds>(steadyNow());
}
uint64_t Clock::steadyMicros() {
    return sinceEpoch<std::chrono::microseconds>(steadyNow());
}

uint64_t IClock::steadyMillis() const {
    return sinceEpoch<std::chrono::milliseconds>(steadyNow());
}

const IClock& systemClock() {
    // Built on the first call; the language makes this initialisation thread-safe.
    static const SystemClock clock;
    return clock;
}

}  // namespace qor
