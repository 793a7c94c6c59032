#pragma once
// Latency meters for nested sections of work: a fixed table of metrics, a
// stack of the ones being measured (the top runs, those below it are
// interrupted) and a profile printed to the log.

#include <cstdint>

namespace tunproxy {

enum perf_metric : int {
    PERF_BIO_READ_PLAINTEXT = 0,
    PERF_BIO_WRITE_PLAINTEXT,
    PERF_BIO_READ_CIPHERTEXT,
    PERF_BIO_WRITE_CIPHERTEXT,
    PERF_TLS_MULTI_PROCESS,
    PERF_IO_WAIT,
    PERF_EVENT_LOOP,
    PERF_MULTI_CREATE_INSTANCE,
    PERF_MULTI_CLOSE_INSTANCE,
    PERF_MULTI_SHOW_STATS,
    PERF_MULTI_BCAST,
    PERF_MULTI_MCAST,
    PERF_SCRIPT,
    PERF_READ_IN_LINK,
    PERF_PROC_IN_LINK,
    PERF_READ_IN_TUN,
    PERF_PROC_IN_TUN,
    PERF_PROC_OUT_LINK,
    PERF_PROC_OUT_TUN,
    PERF_PROC_OUT_TUN_MTCP,
    PERF_N
};

constexpr int PERF_STACK_SIZE = 64;

struct perf_record {
    int state = 0;  // 0 idle, 1 running, 2 interrupted
    int start_sec = 0;
    int start_usec = 0;
    double sofar = 0;
    double sum = 0;
    double max = 0;
    double count = 0;
};

void perf_enter(int metric);
void perf_leave();
void perf_print_profile();
void perf_dump_stack();

// The record of a metric (tests and the dump read it).
const perf_record* perf_record_get(int metric);
const char* perf_metric_name(int metric);
// Clears the table and the stack (tests).
void perf_reset();

// Difference b - a in microseconds, clamped to +/-600,000,000; seconds more
// than 610 apart give the bound at once.
int64_t time_delta_usec(int64_t a_sec, int a_usec, int64_t b_sec, int b_usec);

}  // namespace tunproxy
