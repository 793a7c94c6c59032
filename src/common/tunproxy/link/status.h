#pragma once
// Status output: short text lines to a file rewritten in place at each
// report, to the log at a chosen level and to an optional receiver, in any
// combination; the file can also be read back line by line.
//
// A report is status_sink_rewind, the lines, then status_sink_flush (which
// cuts the file where the report ended, so a shorter report leaves no tail).

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/options/event_timer.h"

namespace tunproxy {

constexpr unsigned STATUS_READ = 1u;
constexpr unsigned STATUS_WRITE = 2u;
// Longest line (characters); a longer one marks the record failed.
constexpr int STATUS_LINE_MAX = 511;

struct status_callback {
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    void (*func)(void* arg1, void* arg2, const char* line) = nullptr;
};

struct status_sink {
    unsigned mode_flags = 0;
    char* file_name = nullptr;  // heap copy, null without a file
    int fd = -1;
    int msg_level = -1;  // log flags for each line, -1 for no logging
    status_callback callback;
    buffer read_buf;  // read-ahead, only when opened for reading
    event_timer refresh;
    bool failed = false;  // sticky: a failed open, a cut line or a short write
};

const char* status_mode_name(unsigned mode);

// Null when there is neither a path nor a log level. mode is STATUS_READ,
// STATUS_WRITE or both; without a path the record writes to the log only.
status_sink* status_sink_open(const char* path, int refresh_secs, int msg_level, unsigned mode);
bool status_sink_trigger(status_sink* so);
bool status_sink_trigger_wakeup(status_sink* so, wakeup_time* wakeup);
void status_sink_rewind(status_sink* so);
void status_sink_flush(status_sink* so);
// False for a null record, a failed one or a failing close; frees the record.
bool status_sink_close(status_sink* so);
void status_sink_printf(status_sink* so, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line into buf (CR dropped, bytes past buf's room dropped), NUL
// terminated; false when nothing was left to read.
bool status_sink_read_line(status_sink* so, buffer* buf);

}  // namespace tunproxy
