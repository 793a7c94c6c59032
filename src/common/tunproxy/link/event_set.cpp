/*
 * Keeps a list of events, each with one direction and a caller's value, and waits on them with
 * poll. we_init builds the set with three parallel arrays, we_ctl and we_remove edit the entries,
 * and we_wait copies out the values of those that are ready. Entries 0 to n_events-1 must stay in
 * step across the arrays, so code that moves one moves all three parts. Their order matters, since
 * the lowest ready index is reported first. A fast set is emptied with we_clear and refilled by
 * appending, while a normal set is searched and changed in place.
 */
#include "common/tunproxy/link/event_set.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/error.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

namespace {

constexpr unsigned TRACE = 8 | log_category(0x46);
constexpr unsigned LIMIT_ERROR = 1 | log_category(0x0A);

bool traced() {
    return debug_level_get() > 7;
}

// Rejects a negative count and a product that would overflow size_t. A count of 0 still asks for
// one element, because calloc may return null for zero bytes and null is taken here as out of
// memory. The memory is zeroed and is released with std::free.
void* checked_array(int n, size_t element) {
    if (n < 0 || static_cast<size_t>(n) > SIZE_MAX / element) {
        TUN_MSG(LOG_FATAL, "attemped allocation of excessively large array");
    }
    void* p = std::calloc(static_cast<size_t>(n) > 0 ? static_cast<size_t>(n) : 1, element);
    if (!p) fatal_out_of_memory();
    return p;
}

// Filled by position, so the order must match the fields of event_set_functions.
const event_set_functions we_functions = {we_destroy, we_clear, we_remove, we_ctl, we_wait};

// When the set is full this logs, returns false and leaves the set unchanged.
bool we_append(we_set* wes, const rw_handle* event, unsigned rwflags, void* arg) {
    if (wes->n_events < wes->capacity) {
        we_set_events(wes, wes->n_events, event, rwflags, arg);
        ++wes->n_events;
        return true;
    }
    TUN_MSG(LIMIT_ERROR, "Error: Windows resource limit WSA_MAXIMUM_WAIT_EVENTS (%d) has been exceeded",
            WSA_MAXIMUM_WAIT_EVENTS);
    return false;
}

// Closes the gap by shifting later entries down, which keeps their order. Deleting index 1 of 4
// moves 2 to 1 and 3 to 2, so indices above the deleted one that were looked up earlier are stale
// afterwards.
void we_del_index(we_set* wes, int index) {
    TUN_ASSERT_TEXT("event", 226, index >= 0 && index < wes->n_events, "index >= 0 && index < wes->n_events");
    for (int i = index; i < wes->n_events - 1; ++i) {
        wes->events[i] = wes->events[i + 1];
        wes->returns[i] = wes->returns[i + 1];
        wes->sources[i] = wes->sources[i + 1];
    }
    --wes->n_events;
}

// Finds the entries by event pointer, not by the address of the record, and leaves -1 for a
// direction that is not registered. The assertions hold the rule of at most one entry per
// direction in a normal set.
void we_get_rw_indices(const we_set* wes, const rw_handle* event, int* ri, int* wi) {
    *ri = *wi = -1;
    for (int i = 0; i < wes->n_events; ++i) {
        wait_event* h = wes->events[i];
        if (event->read && h == event->read) {
            TUN_ASSERT_AT("event", 250, *ri == -1);
            *ri = i;
        } else if (event->write && h == event->write) {
            TUN_ASSERT_AT("event", 255, *wi == -1);
            *wi = i;
        }
    }
}

// A descriptor of -1 is skipped by poll, so an entry without a pending descriptor can still fill
// its place in the array.
pollfd pending_source(const we_set* wes, int i) {
    const rw_handle* h = wes->sources[i];
    if (!h) return {-1, 0, 0};
    if (wes->returns[i].rwflags == EVENT_READ) return {h->read_pending_fd, POLLIN, 0};
    return {h->write_pending_fd, POLLOUT, 0};
}

// Polls with a zero timeout, so it does not block. Error and hang-up bits count as ready too, as
// they do in wait_any.
bool entry_is_set(const we_set* wes, int i) {
    if (wes->events[i] && wes->events[i]->isSet()) return true;
    pollfd p = pending_source(wes, i);
    return p.fd >= 0 && ::poll(&p, 1, 0) == 1 && p.revents != 0;
}

// Waits up to timeout_ms (0: only polls) for any entry's event or pending
// descriptor. Returns the lowest signalled index, -2 on time-out, -1 on failure.
int wait_any(const we_set* wes, int timeout_ms) {
    // Entry i owns two places: 2i for its event and 2i+1 for its pending descriptor, so entry 5
    // uses 10 and 11. Capacity is capped at 64, so 128 places are enough.
    pollfd fds[2 * WSA_MAXIMUM_WAIT_EVENTS];
    int n = wes->n_events;
    for (int i = 0; i < n; ++i) {
        int fd = wes->events[i] ? wes->events[i]->pollFd() : -1;
        // poll would silently ignore a negative descriptor, so an event without one fails the wait
        // instead of being missed.
        if (wes->events[i] && fd < 0) return -1;
        fds[2 * i] = {fd, POLLIN, 0};
        fds[2 * i + 1] = pending_source(wes, i);
    }
    // A fixed end time keeps interruptions from stretching the wait: if 250 ms are asked for and a
    // signal arrives after 100, the next poll gets 150.
    const int64_t deadline = static_cast<int64_t>(qor::platform::kernel::tickCount64()) + timeout_ms;
    int left = timeout_ms;
    for (;;) {
        int r = ::poll(fds, static_cast<nfds_t>(2 * n), left);
        // An interrupted poll is no failure; it falls through to the deadline check and is retried
        // with the time left.
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0) {
            for (int i = 0; i < n; ++i) {
                if (fds[2 * i].revents & (POLLERR | POLLNVAL)) return -1;
                if (fds[2 * i].revents & POLLIN) return i;
                // A failed or closed descriptor is ready too: its I/O completes with the error.
                if (fds[2 * i + 1].revents) return i;
            }
        }
        int64_t now = static_cast<int64_t>(qor::platform::kernel::tickCount64());
        if (now >= deadline) return -2;
        left = static_cast<int>(deadline - now);
    }
}

}  // namespace

// Worked values: 1 s and 2500 us give 1000 + 3000/1000 = 1003 ms, while 0 s and 400 us round to 0
// and are raised to 1, so a short wait does not turn into a pure poll. The upper cap is there
// because poll takes an int.
int we_timeout_ms(int64_t sec, int64_t usec) {
    if (sec == 0 && usec == 0) return 0;
    int64_t ms = sec * 1000 + (usec + 500) / 1000;
    if (ms < 1) ms = 1;
    if (ms > INT_MAX) ms = INT_MAX;
    return static_cast<int>(ms);
}

// Writes the accepted maximum back through maxevents, capped at 64. Capacity is twice that, since
// a source registered for both directions takes two entries, but is capped as well: 10 gives 20,
// 40 gives 64.
we_set* we_init(int* maxevents, unsigned flags) {
    TUN_ASSERT_TEXT("event", 580, *maxevents > 0, "*maxevents > 0");
    if (traced()) log_message(TRACE, "WE_INIT maxevents=%d flags=0x%08x", *maxevents, flags);
    auto* wes = static_cast<we_set*>(checked_array(1, sizeof(we_set)));
    // The memory comes from calloc, so the object is constructed in place; we_destroy runs the
    // destructor by hand before freeing.
    new (wes) we_set();
    wes->func = we_functions;
    wes->fast = (flags & EVENT_METHOD_FAST) != 0;
    if (*maxevents > WSA_MAXIMUM_WAIT_EVENTS) *maxevents = WSA_MAXIMUM_WAIT_EVENTS;
    wes->capacity = *maxevents * 2 < WSA_MAXIMUM_WAIT_EVENTS ? *maxevents * 2 : WSA_MAXIMUM_WAIT_EVENTS;
    wes->events = static_cast<wait_event**>(checked_array(wes->capacity, sizeof(wait_event*)));
    wes->returns = static_cast<event_set_return*>(checked_array(wes->capacity, sizeof(event_set_return)));
    wes->sources = static_cast<const rw_handle**>(checked_array(wes->capacity, sizeof(rw_handle*)));
    if (traced()) log_message(TRACE, "WE_INIT maxevents=%d capacity=%d", *maxevents, wes->capacity);
    return wes;
}

// Accepts null. The events and rw_handle records are not freed, as the set just points to them.
void we_destroy(we_set* wes) {
    if (!wes) return;
    std::free(wes->events);
    std::free(wes->returns);
    std::free(wes->sources);
    wes->~we_set();
    std::free(wes);
}

// Resetting the count is enough, because later appends overwrite the old entries.
void we_clear(we_set* wes) {
    TUN_ASSERT_TEXT("event", 418, wes->fast, "wes->fast");
    wes->n_events = 0;
}

// Drops the entries of both directions in one pass. kept does not run ahead of i, so compacting in
// place overwrites no entry that is still to be read.
void we_remove(we_set* wes, const rw_handle* event) {
    TUN_ASSERT_TEXT("event", 425, !wes->fast, "!wes->fast");
    int kept = 0;
    for (int i = 0; i < wes->n_events; ++i) {
        wait_event* h = wes->events[i];
        bool match = h && (h == event->read || h == event->write);
        if (!match) {
            wes->events[kept] = h;
            wes->returns[kept] = wes->returns[i];
            wes->sources[kept] = wes->sources[i];
            ++kept;
        }
    }
    wes->n_events = kept;
}

// Writes slot i without touching n_events. we_append passes the first free slot and we_ctl an
// existing one, which is why the bound is capacity. An entry holds exactly one direction; reading
// and writing together need two.
void we_set_events(we_set* wes, int i, const rw_handle* event, unsigned rwflags, void* arg) {
    TUN_ASSERT_TEXT("event", 201, i >= 0 && i < wes->capacity, "i >= 0 && i < wes->capacity");
    if (rwflags == EVENT_READ) {
        TUN_ASSERT_TEXT("event", 205, event->read != nullptr, "event->read != NULL");
        wes->events[i] = event->read;
    } else if (rwflags == EVENT_WRITE) {
        TUN_ASSERT_TEXT("event", 210, event->write != nullptr, "event->write != NULL");
        wes->events[i] = event->write;
    } else {
        TUN_MSG(LOG_FATAL, "fatal error in we_set_events: rwflags=%d", static_cast<int>(rwflags));
    }
    wes->returns[i].rwflags = rwflags;
    wes->returns[i].arg = arg;
    wes->sources[i] = event;
}

// For a normal set rwflags is the wanted state, and the entries found are changed to match it.
void we_ctl(we_set* wes, const rw_handle* event, unsigned rwflags, void* arg) {
    if (traced()) {
        log_message(TRACE, "WE_CTL n=%d ev=%p rwflags=0x%04x arg=0x%08lx", wes->n_events,
                    static_cast<const void*>(event), rwflags, reinterpret_cast<unsigned long>(arg));
    }
    // A fast set is not searched, so registering the same source twice gives two entries. Write
    // goes in before read and therefore comes first when both are ready.
    if (wes->fast) {
        if (rwflags & EVENT_WRITE) {
            if (!we_append(wes, event, EVENT_WRITE, arg)) return;
        }
        if (rwflags & EVENT_READ) we_append(wes, event, EVENT_READ, arg);
        return;
    }
    if (rwflags > 3) {
        TUN_MSG(LOG_FATAL, "fatal error in we_ctl: rwflags=%d", static_cast<int>(rwflags));
        return;
    }
    int ri = -1, wi = -1;
    we_get_rw_indices(wes, event, &ri, &wi);
    // n counts the entries found; f is the index of the single one when n is 1.
    int n = (ri >= 0) + (wi >= 0);
    int f = ri >= 0 ? ri : wi;
    switch (n) {
        case 0:
            if (rwflags == 1) {
                we_append(wes, event, EVENT_READ, arg);
            } else if (rwflags == 2) {
                we_append(wes, event, EVENT_WRITE, arg);
            } else if (rwflags == 3) {
                if (we_append(wes, event, EVENT_WRITE, arg)) we_append(wes, event, EVENT_READ, arg);
            }
            break;
        // Changing direction rewrites the entry in place, so it keeps its position. Asking for
        // both (3) appends the missing direction and leaves the existing entry as it is.
        case 1:
            if (rwflags == 0) {
                we_del_index(wes, f);
            } else if (rwflags == 1 || rwflags == 2) {
                we_set_events(wes, f, event, rwflags, arg);
            } else if (ri == -1) {
                TUN_ASSERT_TEXT("event", 339, wi != -1, "wi != -1");
                we_append(wes, event, EVENT_READ, arg);
            } else {
                we_append(wes, event, EVENT_WRITE, arg);
            }
            break;
        // Removing one direction leaves the other entry untouched; a request for 3 changes
        // nothing.
        case 2:
            if (rwflags == 0) {
                we_remove(wes, event);
            } else if (rwflags == 1) {
                we_del_index(wes, wi);
            } else if (rwflags == 2) {
                we_del_index(wes, ri);
            }
            break;
        default:
            TUN_ASSERT_TEXT("event", 364, false, "0");
    }
}

// Returns the number of results written, 0 on time-out or -1 on failure. It looks without blocking
// first, and waits if nothing is ready yet.
int we_wait(we_set* wes, int64_t sec, int64_t usec, event_set_return* out, int max_out) {
    const int timeout = we_timeout_ms(sec, usec);
    if (traced()) {
        log_message(TRACE, "WE_WAIT enter n=%d to=%d", wes->n_events, timeout);
        for (int i = 0; i < wes->n_events; ++i) {
            log_message(TRACE, "[%d] ev=%p rwflags=0x%04x arg=0x%08lx", i, static_cast<void*>(wes->events[i]),
                        wes->returns[i].rwflags, reinterpret_cast<unsigned long>(wes->returns[i].arg));
        }
    }
    // The index just shows that something is ready; the loop then tests the entries one by one to
    // collect up to max_out of them.
    int status = wait_any(wes, 0);
    if (status >= 0 && status < wes->n_events) {
        int j = 0;
        for (int i = 0; i < wes->n_events && j < max_out; ++i) {
            if (entry_is_set(wes, i)) {
                out[j] = wes->returns[i];
                if (traced()) {
                    log_message(TRACE, "WE_WAIT leave [%d,%d] rwflags=0x%04x arg=0x%08lx", i, j,
                                out[j].rwflags, reinterpret_cast<unsigned long>(out[j].arg));
                }
                ++j;
            }
        }
        return j;
    }
    // After blocking, a single result is returned even if several entries fired. The wait resets
    // no event, so the others can be picked up by the first look of the next call.
    if (timeout > 0) {
        status = wait_any(wes, timeout);
        if (status >= 0 && status < wes->n_events && max_out >= 1) {
            out[0] = wes->returns[status];
            if (traced()) {
                log_message(TRACE, "WE_WAIT leave rwflags=0x%04x arg=0x%08lx", out[0].rwflags,
                            reinterpret_cast<unsigned long>(out[0].arg));
            }
            return 1;
        }
        if (status == -2) return 0;
        return -1;
    }
    return status == -1 ? -1 : 0;
}

}  // namespace tunproxy
