/*
 * Checks how different sources end up as one pending signal: the exit event, control events and
 * console keys, all read through pending_signal_get. The pending signal is shared by the whole
 * process and stays set until it is cleared, so the fixture clears it around each test. The last
 * test covers a separate part, the read and write events of a socket, from start through reset to
 * stop and close.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/win32_signal.h"
#include "platform/kernel/kernel.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "testing/support/support.h"

namespace tunproxy {
namespace {

class SignalTest : public ::testing::Test {
protected:
    void SetUp() override { pending_signal_clear(); }
    void TearDown() override { pending_signal_clear(); }
    testing::LogDir dir_;
};

TEST_F(SignalTest, ExitEventLatchesTerm) {
    win32_signal ws;
    win32_signal_open(&ws, WSO_FORCE_SERVICE, "tunnel-exit-a", false);
    EXPECT_EQ(ws.mode, WSO_MODE_SERVICE);
    EXPECT_EQ(pending_signal_get(&ws), 0);
    // Setting the event does not itself record a signal; the next pending_signal_get sees the
    // event and latches SIGNAL_TERM.
    ws.exit_event->set();
    EXPECT_TRUE(exit_event_signaled(&ws));
    EXPECT_EQ(pending_signal_get(&ws), SIGNAL_TERM);
    ws.exit_event->reset();
    EXPECT_EQ(pending_signal_get(&ws), SIGNAL_TERM);  // latched
    win32_signal_close(&ws);
    EXPECT_EQ(ws.mode, WSO_MODE_NONE);
}

TEST_F(SignalTest, SignalledExitEventAtOpenIsFatal) {
    // Opening runs in a child because an exit event that is already set ends the process.
    EXPECT_EXIT(
        {
            win32_signal ws;
            win32_signal_open(&ws, WSO_FORCE_SERVICE, "tunnel-exit-b", true);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("ERROR: Exit Event ('tunnel-exit-b') is signaled"), std::string::npos);
}

TEST_F(SignalTest, ControlEvents) {
    debug_level_set(4);
    win32_signal ws;
    win32_signal_open(&ws, WSO_FORCE_SERVICE, "tunnel-exit-c", false);
    // An unhandled code is refused and logged, and leaves no signal pending.
    EXPECT_FALSE(win_ctrl_handler(2));
    EXPECT_EQ(pending_signal_get(&ws), 0);
    ::raise(SIGINT);  // Ctrl-C: recorded by the handler, acted on here
    EXPECT_EQ(pending_signal_get(&ws), SIGNAL_TERM);
    // Termination by Ctrl-C also sets the exit event, so whatever watches the event learns of it
    // as well.
    EXPECT_TRUE(ws.exit_event->isSet());
    EXPECT_TRUE(win_ctrl_handler(5));  // already terminating: accepted
    win32_signal_close(&ws);
    std::string text = dir_.read();
    EXPECT_NE(text.find("win_ctrl_handler: signal (code=2) not handled"), std::string::npos);
    EXPECT_NE(text.find("win_ctrl_handler: signal received (code=0)"), std::string::npos);
}

TEST_F(SignalTest, ConsoleKeysTable) {
    // Escape sequences from the terminal are folded into one key code, which then maps to a
    // signal: ESC O P becomes 59 and then SIGNAL_USR1. A plain x keeps its character code and
    // raises nothing.
    struct Case {
        std::string bytes;
        int key;
        int sig;
    } cases[] = {{"\x03", 3, SIGNAL_TERM},    {"\x1bOS", 62, SIGNAL_TERM},  {"\x1bOP", 59, SIGNAL_USR1},
                 {"\x1bOQ", 60, SIGNAL_USR2}, {"\x1b[13~", 61, SIGNAL_HUP}, {"x", 'x', 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        win32_signal ws;
        // Mode and descriptor are filled in by hand, without win32_signal_open, so that a pipe can
        // stand in for the console.
        ws.mode = WSO_MODE_CONSOLE;
        ws.console_fd = fds[0];
        EXPECT_FALSE(keyboard_input_available(&ws));
        // With the pipe still empty the read must return 0 at once; a blocking read would hang
        // here, since nothing has been written yet.
        EXPECT_EQ(win32_keyboard_get(&ws), 0);
        ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(win32_keyboard_get(&ws), c.key);
        // The first read consumed the whole sequence, so it is written again for
        // pending_signal_get to read.
        ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(pending_signal_get(&ws), c.sig);
        // The signal is latched and would otherwise carry over into the next row.
        pending_signal_clear();
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

TEST_F(SignalTest, NetworkEventsOfAUdpSocket) {
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The bind left the port at 0, so the kernel chose one; this fetches it for the sendto below.
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);

    net_event_win32 ne;
    net_event_win32_init(&ne);
    net_event_win32_start(&ne, FD_READ_EVENT | FD_WRITE_EVENT, rx);
    EXPECT_TRUE(::fcntl(rx, F_GETFL) & O_NONBLOCK);
    ASSERT_TRUE(ne.handle.read && ne.handle.write);
    // Reset recomputes the events from the socket's present state. Nothing has arrived yet, so the
    // read bit and its event must be clear.
    reset_net_event_win32(&ne);
    EXPECT_EQ(ne.event_mask & FD_READ_EVENT, 0u);
    EXPECT_FALSE(ne.handle.read->isSet());
    net_event_win32_reset_write(&ne);
    // An idle UDP socket has room to send, so its write event stays set even after a reset.
    EXPECT_TRUE(ne.handle.write->isSet());

    ASSERT_EQ(::sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
    const bool readable = qor::testing::support::eventually(
        [&] {
            // The read event is refreshed by this call, so each attempt must reset before it
            // looks.
            reset_net_event_win32(&ne);
            return ne.handle.read->isSet();
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(readable);
    EXPECT_NE(ne.event_mask & FD_READ_EVENT, 0u);

    // Stop forgets the socket but keeps the event handles; close drops those too. The sockets
    // remain the test's own to close.
    net_event_win32_stop(&ne);
    EXPECT_EQ(ne.sd, -1);
    EXPECT_TRUE(ne.handle.read);  // kept
    net_event_win32_close(&ne);
    EXPECT_FALSE(ne.handle.read);
    ::close(rx);
    ::close(tx);
}

}  // namespace
}  // namespace tunproxy
