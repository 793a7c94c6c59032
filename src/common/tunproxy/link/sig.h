#pragma once
// The engine's five signals: names, the process-wide pending signal, what a
// received signal means (restart, exit or statistics), the exit notification
// that lets an instance tell its peer it is leaving, and the statistics
// report. Signals arrive from the process signal source (console keys or an
// exit event) or, for a program that runs the option-driven path, from
// sigaction handlers that only latch the number.

#include <cstdint>

#include "common/tunproxy/options/event_timer.h"

namespace tunproxy {

struct status_sink;
struct tuntap_t;
struct win32_signal;

constexpr int SIG_NUM_HUP = 1;
constexpr int SIG_NUM_INT = 2;
constexpr int SIG_NUM_USR1 = 10;
constexpr int SIG_NUM_USR2 = 12;
constexpr int SIG_NUM_TERM = 15;

// Asks the instance to send its exit notice again.
constexpr int EXIT_NOTICE_SEND = 6;

struct signal_state {
    int pending = 0;             // signal number, 0 none
    bool hard = false;           // raised from outside (not by the engine itself)
    const char* text = nullptr;  // constant text naming the cause, or null
};

// The process-wide state.
signal_state& siginfo_static();

// What the signal handling needs of an instance. The instance context
// embeds one of these; tests fill it directly.
struct signal_context {
    signal_state* sig = nullptr;         // the process-wide state or the instance's copy
    int remap_sigusr1 = 0;               // option: what a SIGUSR1 becomes (0 = stays)
    int explicit_exit_notification = 0;  // connection entry's option, seconds
    event_timer exit_notice_timer;
    int64_t explicit_exit_notification_time_wait = 0;
    int pending_notice = 0;
    event_timer* coarse_wakeup = nullptr;   // cleared when the notification starts
    win32_signal* signal_source = nullptr;  // closed when the notification starts
    // Traffic counters of the statistics report.
    uint64_t tap_bytes_read = 0;
    uint64_t tap_bytes_written = 0;
    uint64_t link_bytes_read = 0;
    uint64_t link_bytes_written = 0;
    uint64_t link_bytes_read_auth = 0;
    const tuntap_t* tuntap = nullptr;  // an open device adds its driver text
};

int signal_from_name(const char* name);
const char* signal_text_name(int sig, bool upper);
const char* signal_cause_text(int sig, const char* text);
void raise_sigterm();
void raise_signal_soft(int sig, const char* text);
void signal_clear(signal_state* si);
void raise_exit_signal(signal_context* c);
void log_signal(const signal_state* si, const char* title, unsigned flags);
void write_statistics(signal_context* c, status_sink* so);
// True when the caller must restart or exit; false when the signal was
// absorbed here.
bool handle_pending_signal(signal_context* c);
void apply_sigusr1_remap(signal_context* c);
void exit_notice_start(signal_context* c);
void exit_notice_tick(signal_context* c);

// sigaction handlers for SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 that
// only latch the number; only the option-driven program installs them.
bool signal_handlers_install();
void signal_handlers_restore();
// Moves a latched signal into the process-wide state as a hard one; returns
// its number (0 when none was latched).
int signal_latch_poll();

}  // namespace tunproxy
