#pragma once
// The tunnel engine's message log ("app.log"), its flags word and call-site
// rule, the fatal stops, and the texts of error codes and times.
//
// Call-site rule: a module that reports does
//     if (log_enabled(flags)) log_message(flags, ...);
//     if (flags & LOG_FATAL) fatal_stop();
// The TUN_MSG() helper below does exactly that.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

// --- message flags word ---
constexpr unsigned LOG_LEVEL_MASK = 0xF;
constexpr unsigned LOG_FATAL = 1u << 4;
constexpr unsigned LOG_ERROR = 1u << 5;
constexpr unsigned LOG_WARNING = 1u << 6;
constexpr unsigned LOG_DEBUG = 1u << 7;
constexpr unsigned LOG_WITH_SYSERR = 1u << 8;
constexpr unsigned LOG_NO_MUTE = 1u << 11;
constexpr unsigned LOG_PLAIN_LINE = 1u << 12;
constexpr unsigned LOG_USAGE = 1u << 13;
constexpr unsigned LOG_NO_FILE = 1u << 14;
constexpr unsigned LOG_OPTIONS_ERROR = 1u << 15;
constexpr unsigned LOG_NO_NEWLINE = 1u << 16;
constexpr unsigned LOG_NO_PREFIX = 1u << 17;
constexpr unsigned LOG_MUTE_CATEGORY_SHIFT = 24;
constexpr unsigned LOG_MUTE_CATEGORY_MASK = 0xFFu << LOG_MUTE_CATEGORY_SHIFT;
constexpr unsigned log_category(unsigned c) {
    return c << LOG_MUTE_CATEGORY_SHIFT;
}

// Flag words several modules write with (mute category, flags, level).
// I/O traces of the overlapped records, written at verbosity 9.
constexpr unsigned LOG_IO_TRACE = log_category(0x46) | LOG_DEBUG | 9;
constexpr unsigned LOG_IO_ERROR_TRACE = LOG_IO_TRACE | LOG_WITH_SYSERR;
// Debug traces at verbosity 7 (MTU, MSS, routes, name lookups, file tests).
constexpr unsigned LOG_DEBUG_TRACE = log_category(0x46) | LOG_DEBUG | 7;
// Level-1 errors of packet and proxy I/O, with and without the system error.
constexpr unsigned LOG_IO_ERROR = log_category(0x01) | LOG_ERROR | 1;
constexpr unsigned LOG_IO_SYSERR = LOG_IO_ERROR | LOG_WITH_SYSERR;
// Route and adapter command traces at verbosity 6.
constexpr unsigned LOG_ROUTE_TRACE = log_category(0x45) | LOG_DEBUG | 6;
// Set-up traces at verbosity 4 (DNS filters, signal handling).
constexpr unsigned LOG_SETUP_TRACE = log_category(0x34) | 4;
// Adapter lists printed as plain lines, and their warnings.
constexpr unsigned LOG_PLAIN_INFO = LOG_PLAIN_LINE | 1;
constexpr unsigned LOG_PLAIN_WARNING = LOG_PLAIN_LINE | LOG_WARNING;

// Verbosity ceiling and the longest message text (characters, NUL excluded).
constexpr int LOG_VERBOSITY_MAX = 15;
constexpr int LOG_MESSAGE_MAX = 1279;

// Output callback: receives every message (without time text) besides the file.
struct log_output_callback {
    void* arg = nullptr;
    void (*func)(void* arg, unsigned flags, const char* text) = nullptr;
};

// --- writer ---
void log_message(unsigned flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_message_va(unsigned flags, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
bool log_enabled(unsigned flags);
bool log_level_enabled(unsigned flags);
bool log_should_print(unsigned flags);

// Reports by the call-site rule: level and mute tests, then the fatal stop
// for LOG_FATAL whatever the tests gave.
#define TUN_MSG(flags, ...)                                                                        \
    do {                                                                                           \
        unsigned msg_flags_ = (flags);                                                             \
        if (::tunproxy::log_enabled(msg_flags_)) ::tunproxy::log_message(msg_flags_, __VA_ARGS__); \
        if (msg_flags_ & ::tunproxy::LOG_FATAL) ::tunproxy::fatal_stop();                          \
    } while (false)

// Reports without the fatal stop (call sites that hand an error code back).
#define TUN_MSG_NOSTOP(flags, ...)                                                                 \
    do {                                                                                           \
        unsigned msg_flags_ = (flags);                                                             \
        if (::tunproxy::log_enabled(msg_flags_)) ::tunproxy::log_message(msg_flags_, __VA_ARGS__); \
    } while (false)

// Assertion in the engine's form: module name, line and expression text.
#define TUN_ASSERT_AT(module, line, expr)                                     \
    do {                                                                      \
        if (!(expr)) ::tunproxy::assertion_failed_break(module, line, #expr); \
    } while (false)

// The same with the expression text given (where the tested form differs
// from the text the engine reports).
#define TUN_ASSERT_TEXT(module, line, expr, text)                            \
    do {                                                                     \
        if (!(expr)) ::tunproxy::assertion_failed_break(module, line, text); \
    } while (false)

[[noreturn]] void fatal_stop();
[[noreturn]] void assertion_failed_break(const char* module, int line, const char* expression);
[[noreturn]] void fatal_out_of_memory();

// --- state ---
// The log's settings back to their start (verbosity 1, no mute, time stamps
// on, no --log target, the low layers' lines into this log), and the message
// file started afresh: the next line opens (and empties) it.
void log_state_reset();
// Only the settings back to their start (verbosity 1, no mute, time stamps
// on, the low layers' lines into this log); the message file (or --log
// target) is kept: the lines it holds stay, and the next ones follow them.
void log_settings_reset();
// Ends the message file's writer thread after writing out what is queued
// (a program does so before main returns, so no thread of it outlives main;
// exit() does it too); the lines after it are written by their own threads.
void log_file_end_threads();
// Writes out the lines queued so far, as far as the file takes them now
// (a full disk or a stalled reader is not waited for); a test does it
// before it reads the file whole.
void log_flush();
// For a process about to end without exit() (_Exit): no line is queued
// from here on (each is written by its own thread) and every line logged
// so far goes out, those other threads are still copying in included, with
// a line saying what was dropped. The fatal stop does it.
void log_write_out_for_exit();
// Lines the log's writer formatted from the raw material of their call (the
// usual ones; the rest are formatted by the thread that logs) since the
// process started: for tests and benchmarks.
unsigned long long log_lines_formatted_by_writer();
bool debug_level_set(int level);
int debug_level_get();
int log_mute_limit_get();
bool log_mute_limit_set(int n);
void log_timestamps_suppress();
void log_mark_forked();
const char* log_prefix_get();
const log_output_callback* log_output_callback_get();
// Test and tooling hooks for the two process-wide values no road sets.
void log_prefix_set(const char* prefix);
void log_output_callback_set(const log_output_callback* cb);

// A stream onto the message file (opened now when none is open): what is
// printed there goes in like a line, escaped but for its line feeds;
// nullptr when the file cannot be opened (the line is dropped and the next
// one tries again).
FILE* log_file_get();

// Settings of the message file: its path ("app.log" in the current directory
// by default) and the size after which it is rotated once to "<path>.1"
// (64 MiB by default; 0 = no limit). A change takes effect at the next open.
void log_file_path_set(const char* path);
std::string log_file_path_get();
void log_file_limit_set(long bytes);

// Routes the lines of the low layers (qor::platform::logLine) into this log.
void log_install_platform_sink();

// --- system-call results ---
// The TAP device record is opaque here; the adapter code installs the hook
// that describes its driver (engine_hooks).
using tap_driver_info_hook = const char* (*)(const void* tt, gc_arena* gc);
void syscall_result_report(int status, const char* description, const void* tt);
void syscall_check_levels_set();
void syscall_check_levels_reset();
unsigned syscall_check_info_level();
unsigned syscall_check_verbose_level();
void syscall_check_error_delay_set(int ms);
int syscall_check_error_delay_get();
bool syscall_error_ignored(uint32_t code);

// --- texts ---
const char* win32_error_text(uint32_t code, gc_arena* gc);
const char* log_time_text(int64_t seconds, int microseconds, bool show_us, gc_arena* gc);
struct time_value {
    int64_t sec = 0;
    int usec = 0;
};
const char* timeval_text(const time_value* tv, gc_arena* gc);
const char* timeval_abs_text(const time_value* tv, gc_arena* gc);
const char* log_flags_text(unsigned flags, gc_arena* gc);

// --- event-rate limiter ---
struct frequency_limit {
    int max = 0;
    int per = 0;
    int n = 0;
    int64_t reset = 0;
};
frequency_limit* frequency_limit_new(int max, int per);
bool frequency_limit_event_allowed(frequency_limit* f);
void frequency_limit_free(frequency_limit* f);
// The engine's current time in seconds used by the limiter (wall clock
// unless engine_hooks gives another).
using now_seconds_fn = int64_t (*)();

// --- console-build helpers ---
void daemon_log_warning();
void log_redirect_to_file(const char* filename, bool append);
void log_redirect_to_wide_file(const wchar_t* filename, bool append);
int log_original_stderr();

// fatal_exit detaches the registered tunnel device and prints the profile
// through hooks the instance and platform code fill in (engine_hooks).
struct fatal_exit_hooks {
    void (*detach_device)() = nullptr;
    void (*print_profile)() = nullptr;
};
[[noreturn]] void fatal_exit(int status);

}  // namespace tunproxy
