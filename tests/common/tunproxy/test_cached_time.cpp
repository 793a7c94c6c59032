#include <gtest/gtest.h>

#include <cstdint>

#include "common/tunproxy/options/cached_time.h"

namespace tunproxy {
namespace {

struct Step {
    int64_t reading;
    int64_t now;
    int64_t adjust;
    const char* why;
};

// Each row applies one clock reading to the state the rows above left behind;
// the expected values are worked out by hand beside each row.
TEST(CachedTime, StepTable) {
    cached_time_reset();
    const Step steps[] = {
        {1000000, 1000000, 0, "first reading is later than 0"},
        {999995, 1000000, 0, "5 s back: ignored, no correction"},
        {999998, 1000000, 0, "still below the cached time"},
        {1000001, 1000001, 0, "passes the cached time again"},
        {996401, 1000001, 3600, "one hour back: correction grows by 3600"},
        {996402, 1000002, 3600, "996402 + 3600"},
        {800000, 1000002, 200002, "back again: 3600 + (1000002 - 803600)"},
        // real 1100002, overshoot 99999 > 86400 and correction 200002 >= it:
        // correction 200002 - 99999, cached time one second on.
        {900000, 1000003, 100003, "day-long jump absorbed"},
        {900001, 1000004, 100003, "900001 + 100003"},
        // real 1200004, overshoot 199999 > correction 100003: taken as is.
        {1100001, 1200004, 100003, "jump larger than the correction"},
    };
    for (const Step& s : steps) {
        cached_time_update(s.reading);
        EXPECT_EQ(cached_now_get(), s.now) << s.why;
        EXPECT_EQ(cached_now_adjust_get(), s.adjust) << s.why;
    }
}

TEST(CachedTime, MicrosecondsFollowTheSecond) {
    cached_time_reset();
    struct Row {
        int64_t sec, usec, want_now, want_usec;
    } rows[] = {
        {500, 700, 500, 700}, {500, 300, 500, 700},  // same second, smaller: ignored
        {500, 900, 500, 900},                        // same second, larger: taken
        {501, 100, 501, 100},                        // new second: taken even though smaller
        {495, 50, 501, 100},                         // 6 s back, smaller microseconds: nothing changes
        {495, 999, 501, 999},                        // the cached second stayed and 999 > 100: taken
    };
    for (const Row& r : rows) {
        cached_time_update_usec(r.sec, r.usec);
        EXPECT_EQ(cached_now_get(), r.want_now);
        EXPECT_EQ(cached_now_usec_get(), r.want_usec);
    }
}

}  // namespace
}  // namespace tunproxy
