/*
 * Checks how the engine names, logs, handles and latches signals, and how it reads a line from a
 * console. The handling tests put a signal into a state their context points to, then read back
 * the state, the log and the exit notice timer on a cached clock starting at 1000. The console
 * tests replace the console's descriptors with a pseudo-terminal or pipes, so prompts and input
 * can be seen from the other side. The raised signal, the clock and the console descriptors belong
 * to the process, so tests that change them reset them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/options/cached_time.h"
#include "common/tunproxy/base/console.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/sig.h"
#include "common/tunproxy/base/win32_signal.h"
#include "platform/kernel/kernel.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "testing/support/timing.h"

namespace tunproxy {
namespace {

TEST(SignalNames, Table) {
    struct Row {
        int number;
        const char* upper;
        const char* lower;
    } rows[] = {{2, "SIGINT", "sigint"},
                {15, "SIGTERM", "sigterm"},
                {1, "SIGHUP", "sighup"},
                {10, "SIGUSR1", "sigusr1"},
                {12, "SIGUSR2", "sigusr2"}};
    for (const Row& r : rows) {
        EXPECT_EQ(signal_from_name(r.upper), r.number);
        EXPECT_STREQ(signal_text_name(r.number, true), r.upper);
        EXPECT_STREQ(signal_text_name(r.number, false), r.lower);
        EXPECT_EQ(signal_from_name(r.lower), -1);  // upper-case names only
    }
    EXPECT_STREQ(signal_text_name(3, true), "UNKNOWN");
    EXPECT_STREQ(signal_cause_text(15, nullptr), "sigterm");
    EXPECT_STREQ(signal_cause_text(15, "why"), "why");
}

// state_ is reached through ctx_.sig, so a test assigns state_, runs the engine call on ctx_ and
// finds the result in state_. The clock stands at 1000 until a test moves it, which makes timer
// results exact.
class EngineSignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        debug_level_set(3);
        cached_time_reset();
        cached_time_update(1000);
        ctx_.sig = &state_;
    }
    void TearDown() override { cached_time_reset(); }
    testing::LogDir dir_;
    signal_state state_;
    signal_context ctx_;
};

TEST_F(EngineSignalTest, LogSignalTexts) {
    signal_state soft_usr1{10, false, "init_instance"};
    log_signal(&soft_usr1, nullptr, 1);
    signal_state hard_term{15, true, nullptr};
    // A null text leaves the part after the comma empty, and an instance name takes the place of
    // "process".
    log_signal(&hard_term, "inst", 1);
    signal_state odd{7, true, "x"};
    log_signal(&odd, nullptr, 1);
    log_signal(nullptr, nullptr, 1);
    const std::string log = dir_.read();
    EXPECT_NE(log.find("SIGUSR1[soft,init_instance] received, process restarting"), std::string::npos) << log;
    EXPECT_NE(log.find("SIGTERM[hard,] received, inst exiting"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown signal 7 [hard,x] received by process"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown signal received"), std::string::npos) << log;
}

// A running exit notification changes the outcome: a hard SIGHUP is dropped and a soft SIGUSR1
// turns into SIGTERM. With a notification count set, the first SIGTERM is used up to start the
// notice; once a start time such as 999 is stored, SIGTERM passes through. True goes with a signal
// that stays pending, false with one that is used up.
TEST_F(EngineSignalTest, HandlePendingSignalTable) {
    struct Row {
        const char* name;
        int pending;
        bool hard;
        bool notice_running;  // exit notification timer armed
        int exit_notification;
        int64_t time_wait;
        bool want_result;
        int want_pending;
        const char* want_text;
        const char* want_log;
    } rows[] = {
        {"hard HUP during notice", 1, true, true, 2, 1000, false, 0, nullptr,
         "Ignoring SIGHUP received during exit notification"},
        {"soft USR1 during notice", 10, false, true, 2, 1000, true, 15, "exit-with-notification",
         "Converting soft SIGUSR1 received during exit notification to SIGTERM"},
        {"TERM starts notice", 15, true, false, 2, 0, false, 0, nullptr,
         "SIGTERM received, sending exit notification to peer"},
        {"INT without notification", 2, true, false, 0, 0, true, 2, nullptr, nullptr},
        {"TERM after notice started", 15, false, false, 2, 999, true, 15, nullptr, nullptr},
        {"USR2 writes statistics", 12, true, false, 0, 0, false, 0, nullptr, "Tunnel STATISTICS"},
        {"HUP restarts", 1, true, false, 0, 0, true, 1, nullptr, nullptr},
        {"USR1 restarts", 10, false, false, 0, 0, true, 10, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        state_ = signal_state{r.pending, r.hard, nullptr};
        ctx_ = signal_context{};
        // Resetting the context also drops its pointer to the state, so it has to be set again.
        ctx_.sig = &state_;
        ctx_.explicit_exit_notification = r.exit_notification;
        ctx_.explicit_exit_notification_time_wait = r.time_wait;
        ctx_.tap_bytes_read = 5;
        if (r.notice_running) event_timer_set(&ctx_.exit_notice_timer, 1, 0);
        EXPECT_EQ(handle_pending_signal(&ctx_), r.want_result) << r.name;
        EXPECT_EQ(state_.pending, r.want_pending) << r.name;
        if (r.want_text) {
            EXPECT_STREQ(state_.text, r.want_text) << r.name;
        }
        if (r.want_log) {
            EXPECT_NE(dir_.read().find(r.want_log), std::string::npos) << r.name;
        }
    }
    // The log still holds the statistics of the SIGUSR2 row: the 5 is the tap_bytes_read set in
    // the loop, and a counter left alone prints 0.
    const std::string log = dir_.read();
    EXPECT_NE(log.find("TUN/TAP read bytes,5"), std::string::npos) << log;
    EXPECT_NE(log.find("Auth read bytes,0"), std::string::npos) << log;
    EXPECT_NE(log.find("END"), std::string::npos) << log;
}

// The notice starts at 1000 and lasts the 2 seconds of explicit_exit_notification, so it ends at
// 1000 + 2 = 1002. Ticks before that ask for another notice; the tick at 1002 raises SIGTERM with
// its text and disarms the timer.
TEST_F(EngineSignalTest, ExitNotificationRunsItsSeconds) {
    state_ = signal_state{15, true, nullptr};
    ctx_.explicit_exit_notification = 2;
    EXPECT_FALSE(handle_pending_signal(&ctx_));
    EXPECT_EQ(ctx_.explicit_exit_notification_time_wait, 1000);
    EXPECT_TRUE(event_timer_defined(&ctx_.exit_notice_timer));

    // 1000 and 1001: the notice is asked for again; 1002: SIGTERM.
    for (int64_t t : {1000, 1001}) {
        cached_time_update(t);
        ctx_.pending_notice = 0;
        exit_notice_tick(&ctx_);
        EXPECT_EQ(ctx_.pending_notice, EXIT_NOTICE_SEND) << t;
        EXPECT_EQ(state_.pending, 0) << t;
    }
    cached_time_update(1002);
    ctx_.pending_notice = 0;
    exit_notice_tick(&ctx_);
    EXPECT_EQ(ctx_.pending_notice, 0);
    EXPECT_EQ(state_.pending, 15);
    EXPECT_STREQ(state_.text, "exit-with-notification");
    EXPECT_FALSE(event_timer_defined(&ctx_.exit_notice_timer));
}

TEST_F(EngineSignalTest, RemapAndRaise) {
    state_ = signal_state{10, true, nullptr};
    ctx_.remap_sigusr1 = 1;
    apply_sigusr1_remap(&ctx_);
    EXPECT_EQ(state_.pending, 1);
    raise_signal_soft(10, "ping-restart");
    EXPECT_EQ(siginfo_static().pending, 10);
    EXPECT_FALSE(siginfo_static().hard);
    raise_sigterm();
    EXPECT_EQ(siginfo_static().pending, 15);
    EXPECT_TRUE(siginfo_static().hard);
    EXPECT_STREQ(siginfo_static().text, "ping-restart");  // kept
    signal_clear(&siginfo_static());
    EXPECT_EQ(siginfo_static().pending, 0);
}

TEST_F(EngineSignalTest, HandlersLatchIntoTheState) {
    ASSERT_TRUE(signal_handlers_install());
    ::raise(SIGUSR2);
    // raise returns after the handler has run, so no wait is needed. The first poll moves the
    // latched 12 into the shared state as a hard signal and empties the latch; the second finds
    // nothing.
    EXPECT_EQ(signal_latch_poll(), 12);
    EXPECT_EQ(siginfo_static().pending, 12);
    EXPECT_TRUE(siginfo_static().hard);
    EXPECT_EQ(signal_latch_poll(), 0);
    signal_handlers_restore();
    signal_clear(&siginfo_static());
}

// A pty plays the terminal: the writer waits for the prompt, then types.
class ConsolePty {
public:
    ConsolePty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        // An early return leaves slave_ at -1, which ok() reports, since a constructor cannot use
        // the ASSERT macros.
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
    ~ConsolePty() {
        // Detaches the console first, so it is not left with a descriptor that is already closed.
        console_fds_set(-1, -1);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    int slave() const { return slave_; }
    // Reads what the terminal showed until `until` appears (bounded in time,
    // the bound scaled).
    std::string readUntil(const std::string& until, int ms = 5000) {
        const auto end =
            std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::milliseconds(ms));
        while (shown_.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
            // Waits in slices of 50 ms so that the deadline is checked again even when nothing
            // arrives. shown_ keeps growing over calls, so the result holds all output read since
            // construction.
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char b[256];
                const ssize_t n = ::read(master_, b, sizeof b);
                if (n > 0) shown_.append(b, static_cast<size_t>(n));
            }
        }
        return shown_;
    }
    void type(const char* text) {
        ASSERT_EQ(::write(master_, text, std::strlen(text)), (ssize_t)std::strlen(text));
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string shown_;
};

TEST(Console, PasswordOnTerminalDoesNotEcho) {
    for (bool echo : {false, true}) {
        ConsolePty pty;
        ASSERT_TRUE(pty.ok());
        console_fds_set(pty.slave(), pty.slave());
        char input[CONSOLE_INPUT_SIZE];
        bool ok = false;
        // console_get_input blocks, so it runs in a thread while this one plays the user. Typing
        // starts only after the prompt has shown, because text sent before echo is off could be
        // echoed by the terminal. ok and input may be read only after the join.
        std::thread reader([&] { ok = console_get_input("Enter Test Password:", echo, input); });
        pty.readUntil("Enter Test Password:");
        pty.type("hunter2\n");
        reader.join();
        ASSERT_TRUE(ok);
        EXPECT_STREQ(input, "hunter2");
        const std::string shown = pty.readUntil(echo ? "hunter2" : "\r\n", 500);
        if (echo) {
            EXPECT_NE(shown.find("hunter2"), std::string::npos) << shown;
        } else {
            EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
            // the line end written in place of the echo (the terminal may add its own CR)
            EXPECT_NE(shown.find("Enter Test Password:\r"), std::string::npos) << shown;
            EXPECT_NE(shown.find('\n'), std::string::npos) << shown;
        }
    }
}

TEST(Console, PipedLinesOneAtATime) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // Non-ASCII text comes back whole; the second line stays for the next prompt;
    // an over-long third line is cut and its tail does not answer the fourth.
    const std::string text =
        "\xe7\x94\xa8\xe6\x88\xb7 name\r\nsecond\n" + std::string(300, 'z') + "\nfourth\n";
    // All lines are written and the write end is closed before the first read, so no call can
    // block waiting for input.
    ASSERT_EQ(::write(in[1], text.data(), text.size()), (ssize_t)text.size());
    ::close(in[1]);
    console_fds_set(in[0], out[1]);
    char input[CONSOLE_INPUT_SIZE];
    ASSERT_TRUE(console_get_input("A:", true, input));
    EXPECT_STREQ(input, "\xe7\x94\xa8\xe6\x88\xb7 name");
    ASSERT_TRUE(console_get_input("B:", false, input));
    EXPECT_STREQ(input, "second");
    ASSERT_TRUE(console_get_input("C:", true, input));
    // The input is cut to 127 of the 300 letters; the other 173 are thrown away with the line end.
    EXPECT_EQ(std::string(input), std::string(127, 'z'));
    ASSERT_TRUE(console_get_input("D:", true, input));
    EXPECT_STREQ(input, "fourth");
    console_fds_set(-1, -1);
    char shown[64] = {};
    ASSERT_GT(::read(out[0], shown, sizeof shown - 1), 0);
    // Only the prompt without echo is followed by a line end, since the user's own Enter is not
    // shown there.
    EXPECT_STREQ(shown, "A:B:\r\nC:D:");
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
}

TEST(Console, SignalledExitEventEndsTheWait) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // A line is waiting before the call, so the refusal below cannot come from missing input.
    ASSERT_EQ(::write(in[1], "typed\n", 6), 6);
    console_fds_set(in[0], out[1]);
    win32_signal ws;
    win32_signal_open(&ws, WSO_FORCE_SERVICE, "console-test-exit", false);
    ws.exit_event->set();
    engine_hooks_update([&](engine_hooks& h) { h.console_signal_source = &ws; });
    char input[CONSOLE_INPUT_SIZE];
    EXPECT_FALSE(console_get_input("P:", true, input));  // the service is ending: no prompt
    EXPECT_STREQ(input, "");
    // The hook holds the address of ws, so it is cleared before ws is closed.
    engine_hooks_update([](engine_hooks& h) { h.console_signal_source = nullptr; });
    win32_signal_close(&ws);
    // The refused call left the pipe untouched, so the same line is still there for this one.
    EXPECT_TRUE(console_get_input("P:", true, input));
    EXPECT_STREQ(input, "typed");
    console_fds_set(-1, -1);
    for (int fd : {in[0], in[1], out[0], out[1]})
        ::close(fd);
}

}  // namespace
}  // namespace tunproxy
