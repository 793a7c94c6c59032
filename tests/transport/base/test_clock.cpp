#include <gtest/gtest.h>

#include <chrono>

#include "testing/fakes/manual_clock.h"
#include "transport/base/clock.h"

namespace qor {
namespace {

using namespace std::chrono_literals;

TEST(Clock, WallClockUnitsAgree) {
    int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Timeval tv = Clock::nowTimeval();
    int64_t us = Clock::nowMicros();
    uint64_t ms = Clock::nowMillis();
    int64_t s = Clock::nowSeconds();

    // Well after 2020 and not in 32-bit trouble: seconds are 64-bit.
    EXPECT_GT(s, 1577836800);
    EXPECT_GE(tv.microseconds, 0);
    EXPECT_LT(tv.microseconds, 1000000);
    int64_t tvMicros = tv.seconds * 1000000 + tv.microseconds;
    EXPECT_GE(tvMicros, before);
    EXPECT_LE(tvMicros, us);
    EXPECT_GE(ms, static_cast<uint64_t>(us / 1000));
    EXPECT_LE(ms - static_cast<uint64_t>(us / 1000), 60000u);  // same clock, taken moments apart
    EXPECT_LE(s - us / 1000000, 60);
}

TEST(Clock, MonotonicIsSeparateFromWall) {
    // The system clocks: the monotonic one never goes back.
    uint64_t a = Clock::steadyMillis();
    uint64_t b = systemClock().steadyMillis();
    uint64_t c = Clock::steadyMillis();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    EXPECT_GT(systemClock().wallSeconds(), 1577836800);

    // A wall-clock jump (user changes the time) must not move durations.
    testing::ManualClock clock;
    auto t0 = clock.steadyNow();
    int64_t w0 = clock.wallMicros();
    clock.setWall(w0 - 3600LL * 1000000);
    EXPECT_EQ(clock.steadyNow(), t0);
    clock.advance(1500ms);
    EXPECT_EQ(clock.steadyNow() - t0, 1500ms);
    EXPECT_EQ(clock.wallMicros(), w0 - 3600LL * 1000000 + 1500000);
    EXPECT_EQ(clock.wallMillis(), static_cast<uint64_t>(clock.wallMicros() / 1000));
}

}  // namespace
}  // namespace qor
