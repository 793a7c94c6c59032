/*
 * Turns system clock readings into a cached time by adding a running offset, which grows after a
 * backward step and shrinks after a large forward one.
 */
#include "common/tunproxy/options/cached_time.h"

#include "common/tunproxy/base/compat.h"

namespace tunproxy {

namespace {
// Only the instance's thread updates these; no lock.
int64_t g_now = 0;
int64_t g_adjust = 0;
int64_t g_usec = 0;
constexpr int64_t kOneDay = 86400;
constexpr int64_t kBackwardSlack = 10;
}  // namespace

int64_t cached_now_get() {
    return g_now;
}
int64_t cached_now_adjust_get() {
    return g_adjust;
}
int64_t cached_now_usec_get() {
    return g_usec;
}

void cached_time_update(int64_t system_seconds) {
    int64_t real = system_seconds + g_adjust;
    if (real > g_now) {
        // With now 200000, offset 100000 and reading 200000, real is 300000 and overshoot 99999:
        // the offset drops to 1 and now becomes 200001.
        const int64_t overshoot = real - g_now - 1;
        if (overshoot > kOneDay && g_adjust >= overshoot) {
            g_adjust -= overshoot;
            real -= overshoot;
        }
        g_now = real;
    } else if (real < g_now - kBackwardSlack) {
        // With now 1000, a reading of 900 adds 100, so the next reading, 901, gives 1001.
        g_adjust += g_now - real;
    }
}

void cached_time_update_usec(int64_t seconds, int64_t microseconds) {
    const int64_t before = g_now;
    cached_time_update(seconds);
    // Within one second the microseconds only rise.
    if (g_now > before || (g_now == before && microseconds > g_usec)) g_usec = microseconds;
}

void cached_time_refresh() {
    tod_value tv;
    if (time_of_day_from_tick(&tv) == 0) cached_time_update_usec(tv.sec, tv.usec);
}

void cached_time_reset() {
    g_now = 0;
    g_adjust = 0;
    g_usec = 0;
}

}  // namespace tunproxy
