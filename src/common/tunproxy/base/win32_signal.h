#pragma once
// Signal sources of a console build of the engine: an exit event or the
// console's keys (F1-F4, Ctrl-C), console control events, and the network
// events of a socket collected into an event pair. Nothing on the client's
// roads uses them.

#include <termios.h>

#include <cstdint>
#include <memory>

namespace qor::platform::kernel {
class Event;
}

namespace tunproxy {

constexpr int WSO_MODE_NONE = 0;
constexpr int WSO_MODE_SERVICE = 1;  // an exit event
constexpr int WSO_MODE_CONSOLE = 2;  // keys of the console
constexpr int WSO_FORCE_SERVICE = 1;
constexpr int WSO_FORCE_CONSOLE = 2;

// Signal numbers latched by the sources.
constexpr int SIGNAL_HUP = 1;
constexpr int SIGNAL_USR1 = 10;
constexpr int SIGNAL_USR2 = 12;
constexpr int SIGNAL_TERM = 15;

struct win32_signal {
    int mode = WSO_MODE_NONE;
    std::shared_ptr<qor::platform::kernel::Event> exit_event;
    int console_fd = -1;
    termios saved_mode{};
    bool console_mode_changed = false;
};

void win32_signal_clear(win32_signal* ws);
// kind: WSO_FORCE_CONSOLE for the console, else the exit event of that name
// (events of one name are shared within the process).
void win32_signal_open(win32_signal* ws, int kind, const char* exit_event_name,
                       bool exit_event_initial_state);
void win32_signal_close(win32_signal* ws);
// Handles a console control event: 0 Ctrl-C, 1 Ctrl-Break, others refused.
bool win_ctrl_handler(unsigned long code);
int pending_signal_get(win32_signal* ws);
bool exit_event_signaled(win32_signal* ws);
int win32_keyboard_get(win32_signal* ws);
bool keyboard_input_available(win32_signal* ws);
void win32_pause(win32_signal* ws);
// Forgets a latched signal (after the caller has acted on it).
void pending_signal_clear();

void set_console_title(const char* text);
void console_title_save();
void console_title_restore();
void console_title_clear();

// --- network events of a socket ---
constexpr unsigned FD_READ_EVENT = 1;
constexpr unsigned FD_WRITE_EVENT = 2;
constexpr unsigned FD_OOB_EVENT = 4;
constexpr unsigned FD_CLOSE_EVENT = 32;

struct event_pair {
    std::shared_ptr<qor::platform::kernel::Event> read;
    std::shared_ptr<qor::platform::kernel::Event> write;
};

struct net_event_win32 {
    event_pair handle;
    int sd = -1;
    unsigned event_mask = 0;
};

void init_net_event_win32(event_pair* ev, unsigned events, int sd, unsigned flags);
void close_net_event_win32(event_pair* ev, int sd, unsigned flags);
void net_event_win32_init(net_event_win32* ne);
void net_event_win32_start(net_event_win32* ne, unsigned network_events, int sd);
void reset_net_event_win32(net_event_win32* ne);
void net_event_win32_reset_write(net_event_win32* ne);
void net_event_win32_stop(net_event_win32* ne);
void net_event_win32_close(net_event_win32* ne);

}  // namespace tunproxy
