/*
 * Converts IPv6 addresses, splits paths and derives a time of day from a millisecond tick added to
 * a wall-clock anchor. The time functions share one mutex-guarded state: the anchor, the last tick
 * and the last time reported, against which each reading is compared. The address and path helpers
 * keep no state of their own.
 */
#include "common/tunproxy/base/compat.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/tunproxy/base/engine_hooks.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

int ipv6_text_to_bytes(const char* text, uint8_t out[16]) {
    if (!text) return 0;
    char copy[66] = {};
    // Text beyond 65 characters is cut, and what remains is still too long for an IPv6 address, so
    // inet_pton rejects it and out stays untouched.
    std::strncat(copy, text, 65);
    in6_addr addr{};
    if (inet_pton(AF_INET6, copy, &addr) != 1) return 0;
    std::memcpy(out, &addr, 16);
    return 1;
}

const char* ipv6_bytes_to_text(const uint8_t in[16], char out[64]) {
    in6_addr addr{};
    std::memcpy(&addr, in, 16);
    return inet_ntop(AF_INET6, &addr, out, 64);
}

namespace {

uint32_t system_tick() {
    return qor::platform::kernel::tickCount();
}
int64_t system_wall() {
    return qor::platform::kernel::wallSeconds();
}
uint32_t tick_now() {
    auto tick = engine_hooks_get().time_of_day.tick;
    return (tick ? tick : system_tick)();
}
int64_t wall_now() {
    auto wall = engine_hooks_get().time_of_day.wall;
    return (wall ? wall : system_wall)();
}

struct TodState {
    std::mutex m;
    int64_t base = 0;
    uint32_t last_tick = 0;
    int64_t last_sec = 0;
    int last_ms = 0;
    bool bad_prev = false;
};

TodState& tod() {
    static TodState s;
    return s;
}

// The caller must hold s.m, which is not recursive. With wall 1000 and tick 5400 the base becomes
// 995, so tick 7250 later reads as 1002 s and 250 ms.
void anchor_locked(TodState& s) {
    uint32_t t = tick_now();
    s.last_tick = t;
    s.base = wall_now() - t / 1000;
}

}  // namespace

int time_of_day_from_tick(tod_value* out) {
    TodState& s = tod();
    std::lock_guard lock(s.m);
    uint32_t now = tick_now();
    // A base of 0 means no anchor yet; a tick below the last one means the counter wrapped, which
    // would otherwise throw the time back by weeks.
    if (s.base == 0 || now < s.last_tick) s.base = wall_now() - tick_now() / 1000;
    s.last_tick = now;
    int64_t sec = s.base + now / 1000;
    int ms = static_cast<int>(now % 1000);
    bool bad = false;
    if (sec == s.last_sec) {
        if (ms < s.last_ms) {
            ms = s.last_ms;
            bad = true;
        }
    } else if (sec < s.last_sec) {
        bad = true;
        // A small step back keeps the time standing still; a large one is a
        // real change of the clock and is taken.
        if (sec > s.last_sec - 10) {
            // After second 100, a reading of 91 to 99 is held at 100, while 90 or less is
            // accepted.
            sec = s.last_sec;
            ms = s.last_ms;
        }
    }
    s.last_sec = sec;
    s.last_ms = ms;
    if (out) {
        out->sec = sec;
        out->usec = ms * 1000;
    }
    // Only the first bad reading in a run re-anchors, and the new base takes effect from the next
    // call, as out is already filled.
    if (bad && !s.bad_prev) anchor_locked(s);
    s.bad_prev = bad;
    return 0;
}

void time_of_day_anchor() {
    TodState& s = tod();
    std::lock_guard lock(s.m);
    anchor_locked(s);
}

void time_of_day_state_reset() {
    TodState& s = tod();
    std::lock_guard lock(s.m);
    s.base = 0;
    s.last_tick = 0;
    s.last_sec = 0;
    s.last_ms = 0;
    s.bad_prev = false;
}

// Cuts the caller's text in place, so path must be writable: "/a/b/" becomes "/a". The "." results
// are literals and must not be modified.
const char* path_dirname(char* path) {
    if (!path) return ".";
    char sep;
    if (std::strchr(path, '/'))
        sep = '/';
    else if (std::strchr(path, '\\'))
        sep = '\\';
    else
        return ".";
    size_t end = std::strlen(path);
    while (end > 0 && path[end - 1] == sep)
        --end;
    if (end == 0) {
        // Nothing but separators.
        path[std::strlen(path) == 2 ? 2 : 1] = 0;
        return path;
    }
    size_t start = end;
    while (start > 0 && path[start - 1] != sep)
        --start;
    if (start == 0) return ".";
    size_t cut = start;
    while (cut > 0 && path[cut - 1] == sep)
        --cut;
    // The parent is the root: "/a" gives "/", while exactly two leading separators are kept, so
    // "//a" gives "//".
    if (cut == 0)
        path[start == 2 ? 2 : 1] = 0;
    else
        path[cut] = 0;
    return path;
}

// Points into path; a trailing separator yields an empty text, and backslashes count only when no
// slash occurs.
const char* path_basename(const char* path) {
    if (!path) return nullptr;
    const char* p = std::strrchr(path, '/');
    if (!p) p = std::strrchr(path, '\\');
    return p ? p + 1 : path;
}

const void* memory_last_byte(const void* region, size_t len, int byte) {
    const auto* p = static_cast<const unsigned char*>(region);
    for (size_t i = len; i > 0; --i)
        if (p[i - 1] == static_cast<unsigned char>(byte)) return p + i - 1;
    return nullptr;
}

int unsupported_call_stub() {
    errno = EFAULT;
    return -1;
}

int64_t time_now() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace tunproxy
