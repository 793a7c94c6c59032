#pragma once
// Event sets: wait on several manual-reset events at once, each registered
// for reading or writing with a caller's value, and learn which fired. The
// set holds at most 64 entries, the limit the engine's wait has always had.

#include <cstdint>

namespace qor::platform::kernel {
class Event;
}

namespace tunproxy {

using wait_event = qor::platform::kernel::Event;

// The read and write events of one source (device or link endpoint); either
// may be null when the source has none. A source whose I/O waits on a
// descriptor names it as the direction's pending descriptor (-1: none); a
// wait then also ends when that descriptor is ready. The record must outlive
// its registration in a set.
struct rw_handle {
    wait_event* read = nullptr;
    wait_event* write = nullptr;
    int read_pending_fd = -1;
    int write_pending_fd = -1;
};

constexpr unsigned EVENT_READ = 1;
constexpr unsigned EVENT_WRITE = 2;
// Set-up flags of we_init.
constexpr unsigned EVENT_METHOD_US_TIMEOUT = 1;  // accepted, no effect
constexpr unsigned EVENT_METHOD_FAST = 2;        // rebuilt before every wait

constexpr int WSA_MAXIMUM_WAIT_EVENTS = 64;

struct event_set_return {
    unsigned rwflags = 0;
    void* arg = nullptr;
};

struct we_set;

// The operations a caller reaches a set through, in this order.
struct event_set_functions {
    void (*free)(we_set* wes);
    void (*reset)(we_set* wes);
    void (*del)(we_set* wes, const rw_handle* event);
    void (*ctl)(we_set* wes, const rw_handle* event, unsigned rwflags, void* arg);
    int (*wait)(we_set* wes, int64_t sec, int64_t usec, event_set_return* out, int max_out);
};

struct we_set {
    event_set_functions func;
    bool fast = false;
    wait_event** events = nullptr;        // capacity entries
    const rw_handle** sources = nullptr;  // the registered record of each entry
    event_set_return* returns = nullptr;  // parallel to events
    int n_events = 0;
    int capacity = 0;
};

we_set* we_init(int* maxevents, unsigned flags);
void we_destroy(we_set* wes);
void we_clear(we_set* wes);
void we_remove(we_set* wes, const rw_handle* event);
void we_ctl(we_set* wes, const rw_handle* event, unsigned rwflags, void* arg);
int we_wait(we_set* wes, int64_t sec, int64_t usec, event_set_return* out, int max_out);
void we_set_events(we_set* wes, int i, const rw_handle* event, unsigned rwflags, void* arg);

// Milliseconds a wait of sec seconds and usec microseconds lasts: 0 only for
// 0/0, otherwise rounded to the nearest millisecond and at least 1.
int we_timeout_ms(int64_t sec, int64_t usec);

}  // namespace tunproxy
