#pragma once
// The option-driven path's one notion of "now": whole seconds with a
// microseconds part, read by its timers and schedules instead of the clock.
// A new clock reading never moves it backwards, and a forward jump of more
// than a day that an earlier backward step can absorb is absorbed.

#include <cstdint>

namespace tunproxy {

int64_t cached_now_get();
int64_t cached_now_adjust_get();
int64_t cached_now_usec_get();

// Applies one reading of the system clock (seconds).
void cached_time_update(int64_t system_seconds);
// The same with the microseconds of a time-of-day reading.
void cached_time_update_usec(int64_t seconds, int64_t microseconds);
// Reads the engine's time of day and applies it (the instance's refresh).
void cached_time_refresh();
// Back to zero (tests; the values otherwise live with the process).
void cached_time_reset();

}  // namespace tunproxy
