/*
 * Holds the process-wide pending signal and decides what it means for an instance. The sigaction
 * handlers store a number in an atomic, signal_latch_poll later moves it into the shared state as
 * a hard signal, and the raise functions write a pending signal directly. handle_pending_signal
 * then either absorbs it, by writing statistics or starting the exit notification, or returns true
 * so that the caller restarts or exits. A started notification is driven by exit_notice_tick,
 * which requests notices until the configured seconds are over and then raises a soft SIGTERM.
 */
#include "common/tunproxy/link/sig.h"

#include <cinttypes>
#include <csignal>
#include <cstring>
#include <atomic>

#include "common/tunproxy/options/cached_time.h"
#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/status.h"
#include "common/tunproxy/road/tap_netsh.h"
#include "common/tunproxy/base/win32_signal.h"

namespace tunproxy {

namespace {

struct signame {
    int number;
    const char* upper;
    const char* lower;
};

const signame kSignals[] = {
    {SIG_NUM_INT, "SIGINT", "sigint"},    {SIG_NUM_TERM, "SIGTERM", "sigterm"},
    {SIG_NUM_HUP, "SIGHUP", "sighup"},    {SIG_NUM_USR1, "SIGUSR1", "sigusr1"},
    {SIG_NUM_USR2, "SIGUSR2", "sigusr2"},
};

signal_state g_siginfo;

// Written only by the handler; read and cleared on the instance's thread.
std::atomic<int> g_latched{0};
// g_saved runs parallel to this array: the former action of kHandled[i] is kept in g_saved[i], and
// both install and restore rely on that index.
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
struct sigaction g_saved[sizeof kHandled / sizeof kHandled[0]];
bool g_installed = false;

// Runs in signal context, so it does no more than an atomic store. If two signals arrive between
// polls, the later number replaces the earlier one.
extern "C" void on_engine_signal(int sig) {
    g_latched.store(sig);
}

// The engine's numbers are those of this system; the table keeps them
// explicit so a port elsewhere still speaks the same numbers.
int engine_number(int os_sig) {
    switch (os_sig) {
        case SIGINT:
            return SIG_NUM_INT;
        case SIGTERM:
            return SIG_NUM_TERM;
        case SIGHUP:
            return SIG_NUM_HUP;
        case SIGUSR1:
            return SIG_NUM_USR1;
        case SIGUSR2:
            return SIG_NUM_USR2;
        // An empty latch holds 0 and ends here too, which tells signal_latch_poll that nothing
        // arrived.
        default:
            return 0;
    }
}

}  // namespace

signal_state& siginfo_static() {
    return g_siginfo;
}

// The match is exact on the upper-case spelling: "SIGHUP" gives 1, while "sighup", an unknown name
// or null gives -1.
int signal_from_name(const char* name) {
    if (!name) return -1;
    for (const signame& s : kSignals)
        if (!std::strcmp(name, s.upper)) return s.number;
    return -1;
}

const char* signal_text_name(int sig, bool upper) {
    for (const signame& s : kSignals)
        if (s.number == sig) return upper ? s.upper : s.lower;
    return "UNKNOWN";
}

const char* signal_cause_text(int sig, const char* text) {
    return text ? text : signal_text_name(sig, false);
}

void raise_sigterm() {
    g_siginfo.pending = SIG_NUM_TERM;
    g_siginfo.hard = true;
}

// Replaces whatever was pending. The text pointer is stored without a copy, so the string must
// live as long as the state refers to it, as a literal does.
void raise_signal_soft(int sig, const char* text) {
    g_siginfo.pending = sig;
    g_siginfo.hard = false;
    g_siginfo.text = text;
}

void signal_clear(signal_state* si) {
    if (!si) return;
    si->pending = 0;
    si->hard = false;
    si->text = nullptr;
}

void raise_exit_signal(signal_context* c) {
    signal_state* si = c->sig;
    // A SIGTERM that is already pending keeps its hard or soft mark and gets just the new text.
    if (si->pending != SIG_NUM_TERM) {
        si->pending = SIG_NUM_TERM;
        si->hard = false;
    }
    si->text = "exit-with-notification";
}

void log_signal(const signal_state* si, const char* title, unsigned flags) {
    if (log_enabled(flags)) {
        const char* t = title ? title : "process";
        if (!si) {
            log_message(flags, "Unknown signal received");
        } else {
            const char* hs = si->hard ? "hard" : "soft";
            const char* text = si->text ? si->text : "";
            switch (si->pending) {
                case SIG_NUM_HUP:
                case SIG_NUM_USR1:
                    log_message(flags, "%s[%s,%s] received, %s restarting",
                                signal_text_name(si->pending, true), hs, text, t);
                    break;
                case SIG_NUM_INT:
                case SIG_NUM_TERM:
                    log_message(flags, "%s[%s,%s] received, %s exiting", signal_text_name(si->pending, true),
                                hs, text, t);
                    break;
                // SIGUSR2 and 0 also land here, as this report knows texts for restart and exit
                // signals only.
                default:
                    log_message(flags, "Unknown signal %d [%s,%s] received by %s", si->pending, hs, text, t);
                    break;
            }
        }
    }
    // Stands outside the log_enabled test, so a fatal flag stops the program even when the message
    // itself is filtered out.
    if (flags & LOG_FATAL) fatal_stop();
}

void write_statistics(signal_context* c, status_sink* so) {
    // The time and driver texts are allocated from this arena, so it has to outlive the printf
    // calls that use them.
    gc_scope gc;
    status_sink_rewind(so);
    status_sink_printf(so, "Tunnel STATISTICS");
    status_sink_printf(so, "Updated,%s", log_time_text(time_now(), 0, false, gc.get()));
    status_sink_printf(so, "TUN/TAP read bytes,%" PRIu64, c->tap_bytes_read);
    status_sink_printf(so, "TUN/TAP write bytes,%" PRIu64, c->tap_bytes_written);
    status_sink_printf(so, "TCP/UDP read bytes,%" PRIu64, c->link_bytes_read);
    status_sink_printf(so, "TCP/UDP write bytes,%" PRIu64, c->link_bytes_written);
    status_sink_printf(so, "Auth read bytes,%" PRIu64, c->link_bytes_read_auth);
    if (c->tuntap) {
        if (const char* info = tap_driver_info_text(c->tuntap, gc.get()))
            status_sink_printf(so, "TAP-WIN32 driver status,\"%s\"", info);
    }
    status_sink_printf(so, "END");
    status_sink_flush(so);
}

// With nothing pending this falls through to the final true, so call it while a signal is pending.
bool handle_pending_signal(signal_context* c) {
    signal_state* si = c->sig;
    // A defined timer means the exit notification is running. A hard restart request is dropped so
    // the exit goes on; a soft one becomes SIGTERM and is judged by the next test.
    if ((si->pending == SIG_NUM_USR1 || si->pending == SIG_NUM_HUP) &&
        event_timer_defined(&c->exit_notice_timer)) {
        if (si->hard) {
            TUN_MSG(1, "Ignoring %s received during exit notification", signal_text_name(si->pending, true));
            signal_clear(si);
            return false;
        }
        TUN_MSG(1, "Converting soft %s received during exit notification to SIGTERM",
                signal_text_name(si->pending, true));
        raise_exit_signal(c);
    }
    if (si->pending == SIG_NUM_TERM || si->pending == SIG_NUM_INT) {
        // A zero start time means no notification has begun. With the option at 3, the first
        // SIGTERM starts one and is absorbed; a second one within those seconds, or the one
        // exit_notice_tick raises, finds the time set and returns true.
        if (c->explicit_exit_notification && !c->explicit_exit_notification_time_wait) {
            exit_notice_start(c);
            return false;
        }
        return true;
    }
    if (si->pending == SIG_NUM_USR2) {
        status_sink* so = status_sink_open(nullptr, 0, 1, STATUS_WRITE);
        write_statistics(c, so);
        status_sink_close(so);
        signal_clear(si);
        return false;
    }
    return true;
}

// Changes the number and leaves the hard mark and text alone. A remap of 15, for example, sends a
// restart request down the exit path if handle_pending_signal runs afterwards.
void apply_sigusr1_remap(signal_context* c) {
    if (c->sig->pending == SIG_NUM_USR1 && c->remap_sigusr1) c->sig->pending = c->remap_sigusr1;
}

void exit_notice_start(signal_context* c) {
    TUN_MSG(1, "SIGTERM received, sending exit notification to peer");
    event_timer_set(&c->exit_notice_timer, 1, 0);
    if (c->coarse_wakeup) event_timer_clear(c->coarse_wakeup);
    signal_clear(c->sig);
    if (c->signal_source) win32_signal_close(c->signal_source);
    // Doubles as the mark that the notification has started, which handle_pending_signal and the
    // assertion in exit_notice_tick test for non-zero.
    c->explicit_exit_notification_time_wait = cached_now_get();
}

void exit_notice_tick(signal_context* c) {
    if (!event_timer_trigger(&c->exit_notice_timer, nullptr)) return;
    TUN_ASSERT_TEXT("sig.c", 384, c->explicit_exit_notification_time_wait && c->explicit_exit_notification,
                    "c->c2.explicit_exit_notification_time_wait && c->options.ce.explicit_exit_notification");
    // With a start at 1000 and an option of 3, ticks up to 1002 request a notice; the first tick
    // at 1003 or later ends the timer and raises SIGTERM.
    if (cached_now_get() < c->explicit_exit_notification_time_wait + c->explicit_exit_notification) {
        c->pending_notice = EXIT_NOTICE_SEND;
    } else {
        event_timer_clear(&c->exit_notice_timer);
        c->sig->pending = SIG_NUM_TERM;
        c->sig->hard = false;
        c->sig->text = "exit-with-notification";
    }
}

bool signal_handlers_install() {
    // A second pass would save the engine's own handler as the former action, and restore could
    // then not bring the real one back.
    if (g_installed) return true;
    struct sigaction sa {};
    sa.sa_handler = on_engine_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    size_t done = 0;
    for (; done < sizeof kHandled / sizeof kHandled[0]; ++done) {
        if (::sigaction(kHandled[done], &sa, &g_saved[done]) != 0) break;
    }
    if (done != sizeof kHandled / sizeof kHandled[0]) {
        TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "Cannot install the signal handlers");
        // done is the index that failed, so the rollback covers the entries before it: a failure
        // at index 2 restores 1 and then 0.
        while (done-- > 0)
            ::sigaction(kHandled[done], &g_saved[done], nullptr);
        return false;
    }
    g_installed = true;
    return true;
}

void signal_handlers_restore() {
    if (!g_installed) return;
    for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; ++i)
        ::sigaction(kHandled[i], &g_saved[i], nullptr);
    g_installed = false;
}

int signal_latch_poll() {
    // Reading and clearing in one step keeps a signal that arrives in between from being lost. An
    // empty latch leaves the shared state untouched.
    const int sig = engine_number(g_latched.exchange(0));
    if (sig) {
        g_siginfo.pending = sig;
        g_siginfo.hard = true;
        g_siginfo.text = nullptr;
    }
    return sig;
}

}  // namespace tunproxy
