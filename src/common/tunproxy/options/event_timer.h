#pragma once
// A coarse interval timer on the cached process time: it fires when its
// interval has passed since its last firing and tells the caller how long
// it may sleep.

#include <cstdint>

namespace tunproxy {

struct event_timer {
    bool armed = false;
    int interval = 0;  // seconds, never negative
    int64_t last = 0;  // cached time of the last firing
};

// A caller's wake-up: the soonest time it must look again.
struct wakeup_time {
    int64_t sec = 0;
    int64_t usec = 0;
};

void event_timer_set(event_timer* et, int interval, int64_t last);
void event_timer_clear(event_timer* et);
bool event_timer_defined(const event_timer* et);
// Fires (true, last = now) when last + interval - now <= 0; with a wake-up,
// lowers its seconds to the seconds left (the full interval after a firing),
// microseconds 0, when that is sooner.
bool event_timer_trigger(event_timer* et, wakeup_time* wakeup);

}  // namespace tunproxy
