/*
 * Runs a coarse timer in whole seconds off the cached process time, so a firing is noticed only
 * when a caller polls it.
 */
#include "common/tunproxy/options/event_timer.h"

#include "common/tunproxy/options/cached_time.h"

namespace tunproxy {

void event_timer_set(event_timer* et, int interval, int64_t last) {
    et->armed = true;
    et->interval = interval < 0 ? 0 : interval;
    et->last = last;
}

void event_timer_clear(event_timer* et) {
    *et = event_timer{};
}

bool event_timer_defined(const event_timer* et) {
    return et && et->armed;
}

bool event_timer_trigger(event_timer* et, wakeup_time* wakeup) {
    if (!event_timer_defined(et)) return false;
    const int64_t now = cached_now_get();
    int64_t left = et->last + et->interval - now;
    bool fired = false;
    if (left <= 0) {
        // Counting restarts from now, so late polls never cause catch-up firings: last 100,
        // interval 10, now 135 fires once, then next at 145.
        et->last = now;
        left = et->interval;
        fired = true;
    }
    if (wakeup && left < wakeup->sec) {
        wakeup->sec = left;
        wakeup->usec = 0;
    }
    return fired;
}

}  // namespace tunproxy
