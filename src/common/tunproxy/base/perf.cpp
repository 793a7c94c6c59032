/*
 * Measures how long nested sections of work take, charging time to the innermost open section
 * only. perf_enter pushes a metric, interrupts the meter below it and starts its own; perf_leave
 * stops the top meter, resumes the one below and pops. Calls must therefore pair up in strict
 * nesting order. Finished runs are summed per metric in a shared table that perf_print_profile
 * reads.
 */
#include "common/tunproxy/base/perf.h"

#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"

namespace tunproxy {

namespace {

// Indexed by perf_metric, so the order must follow the enum exactly.
const char* const kNames[PERF_N] = {
    "PERF_BIO_READ_PLAINTEXT",
    "PERF_BIO_WRITE_PLAINTEXT",
    "PERF_BIO_READ_CIPHERTEXT",
    "PERF_BIO_WRITE_CIPHERTEXT",
    "PERF_TLS_MULTI_PROCESS",
    "PERF_IO_WAIT",
    "PERF_EVENT_LOOP",
    "PERF_MULTI_CREATE_INSTANCE",
    "PERF_MULTI_CLOSE_INSTANCE",
    "PERF_MULTI_SHOW_STATS",
    "PERF_MULTI_BCAST",
    "PERF_MULTI_MCAST",
    "PERF_SCRIPT",
    "PERF_READ_IN_LINK",
    "PERF_PROC_IN_LINK",
    "PERF_READ_IN_TUN",
    "PERF_PROC_IN_TUN",
    "PERF_PROC_OUT_LINK",
    "PERF_PROC_OUT_TUN",
    "PERF_PROC_OUT_TUN_MTCP",
};

// Process-wide and unlocked: the meters belong to the instance's thread.
perf_record g_table[PERF_N];
// Holds metric numbers, not records; the entry at g_depth - 1 is the running one.
int g_stack[PERF_STACK_SIZE];
int g_depth = 0;

void state_check(const perf_record* p, int wanted) {
    if (p->state != wanted) TUN_MSG(LOG_FATAL, "PERF: bad state actual=%d wanted=%d", p->state, wanted);
}

bool read_time(perf_record* p) {
    tod_value tv;
    if (time_of_day_from_tick(&tv) != 0) return false;
    p->start_sec = static_cast<int>(tv.sec);
    p->start_usec = tv.usec;
    return true;
}

void meter_start(perf_record* p) {
    state_check(p, 0);
    // The clock is read inside the assertion, so the start time depends on the macro evaluating
    // its condition.
    TUN_ASSERT_TEXT("perf.c", 184, read_time(p), "!gettimeofday (&p->start, NULL)");
    p->state = 1;
    p->sofar = 0;
}

// Adds the time since the last start or resume to sofar, in seconds. time_delta_usec limits one
// stretch to 600 seconds.
void meter_add_stretch(perf_record* p) {
    tod_value now;
    TUN_ASSERT_TEXT("perf.c", 175, time_of_day_from_tick(&now) == 0, "!gettimeofday (&current, NULL)");
    p->sofar +=
        static_cast<double>(time_delta_usec(p->start_sec, p->start_usec, now.sec, now.usec)) / 1000000.0;
    p->start_sec = 0;
    p->start_usec = 0;
}

// sofar covers the stretches between interruptions but no nested time: a section running 2 ms,
// then a nested one of 3 ms, then 1 ms more, records 3 ms.
void meter_stop(perf_record* p) {
    state_check(p, 1);
    meter_add_stretch(p);
    p->sum += p->sofar;
    if (p->sofar > p->max) p->max = p->sofar;
    p->count += 1.0;
    p->state = 0;
    p->sofar = 0;
}

void meter_interrupt(perf_record* p) {
    state_check(p, 1);
    meter_add_stretch(p);
    p->state = 2;
}

void meter_resume(perf_record* p) {
    state_check(p, 2);
    TUN_ASSERT_TEXT("perf.c", 214, read_time(p), "!gettimeofday (&p->start, NULL)");
    p->state = 1;
}

void push_index(int metric) {
    // Checked before metric is used as an index. The limit leaves the last slot unused, so at most
    // 63 sections can be open.
    if (g_depth >= PERF_STACK_SIZE - 1 || metric < 0 || metric >= PERF_N)
        TUN_MSG(LOG_FATAL, "PERF: push_perf_index: stack push error");
    // A metric has a single record with one state and one start time, so it cannot be open twice;
    // recursion into the same section is fatal.
    for (int i = 0; i < g_depth; ++i) {
        if (g_stack[i] == metric) {
            perf_dump_stack();
            TUN_MSG(LOG_FATAL, "PERF: push_perf_index %s failed", kNames[metric]);
        }
    }
    g_stack[g_depth++] = metric;
}

perf_record* top() {
    return g_depth >= 1 ? &g_table[g_stack[g_depth - 1]] : nullptr;
}
perf_record* below_top() {
    return g_depth >= 2 ? &g_table[g_stack[g_depth - 2]] : nullptr;
}

}  // namespace

int64_t time_delta_usec(int64_t a_sec, int a_usec, int64_t b_sec, int b_usec) {
    constexpr int64_t kBound = 600000000;
    const int64_t ds = b_sec - a_sec;
    // Seconds this far apart exceed the bound whatever the microseconds say, and returning early
    // keeps the multiplication below from overflowing. Within range, 10 s 900000 us to 12 s 100000
    // us gives 2000000 - 800000 = 1200000.
    if (ds > 610) return kBound;
    if (ds < -610) return -kBound;
    int64_t d = ds * 1000000 + (b_usec - a_usec);
    if (d > kBound) d = kBound;
    if (d < -kBound) d = -kBound;
    return d;
}

void perf_enter(int metric) {
    // Pushed first, so that below_top is the section that was running until now.
    push_index(metric);
    if (perf_record* prev = below_top()) meter_interrupt(prev);
    perf_record* cur = top();
    TUN_ASSERT_TEXT("perf.c", 230, cur != nullptr, "cur");
    meter_start(cur);
}

void perf_leave() {
    perf_record* cur = top();
    TUN_ASSERT_TEXT("perf.c", 246, cur != nullptr, "cur");
    meter_stop(cur);
    if (perf_record* prev = below_top()) meter_resume(prev);
    if (g_depth < 1 || g_depth > PERF_STACK_SIZE) TUN_MSG(LOG_FATAL, "PERF: pop_perf_index: stack pop error");
    // The pop comes last because top and below_top both work from g_depth.
    --g_depth;
}

void perf_print_profile() {
    if (debug_level_get() < 1) return;
    TUN_MSG(1, "LATENCY PROFILE (mean and max are in milliseconds)");
    for (int i = 0; i < PERF_N; ++i) {
        const perf_record& p = g_table[i];
        // Skips metrics with no finished run, which also avoids dividing by zero. Sums are in
        // seconds: 0.006 over 2 runs prints a mean of 3.000.
        if (p.count > 0)
            TUN_MSG(1, "%s n=%.0f mean=%.3f max=%.3f", kNames[i], p.count, p.sum / p.count * 1000.0,
                    p.max * 1000.0);
    }
}

// For the running meter, sofar leaves out the current stretch, which is added only when the meter
// is interrupted or stopped.
void perf_dump_stack() {
    if (debug_level_get() < 1) return;
    TUN_MSG(1, "PERF STATE");
    TUN_MSG(1, "Stack:");
    for (int i = 0; i < g_depth; ++i) {
        const perf_record& p = g_table[g_stack[i]];
        TUN_MSG(1, "[%d] %s state=%d start=[%d/%d] sofar=%f sum=%f max=%f count=%f", i, kNames[g_stack[i]],
                p.state, p.start_sec, p.start_usec, p.sofar, p.sum, p.max, p.count);
    }
}

// Points into the live table, so the values change as metering goes on; null for a metric out of
// range.
const perf_record* perf_record_get(int metric) {
    return metric >= 0 && metric < PERF_N ? &g_table[metric] : nullptr;
}

const char* perf_metric_name(int metric) {
    return metric >= 0 && metric < PERF_N ? kNames[metric] : nullptr;
}

// Call it with no section open: a perf_leave still due afterwards would find an empty stack and
// fail its assertion.
void perf_reset() {
    for (perf_record& p : g_table)
        p = perf_record{};
    g_depth = 0;
}

}  // namespace tunproxy
