#pragma once
// A clock that moves only when the test says so.

#include <atomic>
#include <chrono>

#include "transport/base/clock.h"

namespace qor::testing {

class ManualClock final : public IClock {
public:
    explicit ManualClock(int64_t wallMicros = 1700000000LL * 1000000) : wall_(wallMicros) {}

    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(steady_.load()));
    }
    int64_t wallMicros() const override { return wall_.load(); }

    // Moves both clocks forward.
    void advance(std::chrono::microseconds d) {
        steady_ += d.count();
        wall_ += d.count();
    }
    // Moves only the wall clock (a user changing the system time).
    void setWall(int64_t micros) { wall_ = micros; }

private:
    std::atomic<int64_t> steady_{1000000};
    std::atomic<int64_t> wall_;
};

}  // namespace qor::testing
