#pragma once
// Small helpers the tunnel code expects from a system library: IPv6 address
// text conversion, a time of day that never runs backwards, path splitting.

#include <cstddef>
#include <cstdint>

namespace tunproxy {

int ipv6_text_to_bytes(const char* text, uint8_t out[16]);
const char* ipv6_bytes_to_text(const uint8_t in[16], char out[64]);

// Time of day built from the monotonic millisecond tick and one wall-clock
// anchor: later calls never see an earlier time, except after a jump of ten
// seconds or more, which is taken as a real change of the clock.
struct tod_value {
    int64_t sec = 0;
    int32_t usec = 0;
};
int time_of_day_from_tick(tod_value* out);
void time_of_day_anchor();

// The tick (u32 milliseconds that wrap) and wall clock (seconds) it is built
// from: the system's, unless engine_hooks gives others.
struct time_of_day_source {
    uint32_t (*tick)() = nullptr;
    int64_t (*wall)() = nullptr;
};
// Forgets the anchor and the last values (tests).
void time_of_day_state_reset();

const char* path_dirname(char* path);
const char* path_basename(const char* path);
const void* memory_last_byte(const void* region, size_t len, int byte);
int unsupported_call_stub();
int64_t time_now();

}  // namespace tunproxy
