/*
 * Gathers stop and restart requests from POSIX signals, console keys and a named exit event into
 * one latched signal number, and offers console titles and socket readiness events next to it.
 * win32_signal_open selects the source, pending_signal_get polls it, and win32_signal_close
 * restores the terminal and the signal handlers. A latched number stays until pending_signal_clear
 * or until a control event replaces it with SIGNAL_TERM. The network part follows its own order:
 * start, then poll through reset_net_event_win32, then stop or close.
 */
#include "common/tunproxy/base/win32_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/tunproxy/base/error.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

namespace kernel = qor::platform::kernel;

namespace {

// The signal cell of this module: the latched signal number and whether it
// came from a control event.
std::atomic<int> g_signal{0};
std::atomic<bool> g_received{false};

// Control events arrive as POSIX signals; the handler only records the code
// and the work is done on the thread that asks for pending signals.
std::atomic<int> g_ctrl_code{-1};
// There is one set of saved handlers, so opens and closes must alternate; a second install would
// save this module's own handler as the old one.
struct sigaction g_old_int {};
struct sigaction g_old_quit {};
bool g_handlers_installed = false;

// Guards the named events, the open exit event and the titles. It is not recursive, so
// win_trigger_event must not be called with it held.
std::mutex g_m;
// Weak pointers let an event live as long as some opener holds it; an expired entry is replaced at
// the next open of that name.
std::map<std::string, std::weak_ptr<kernel::Event>> g_named_events;
std::shared_ptr<kernel::Event> g_open_exit_event;
std::string g_saved_title;
bool g_title_saved = false;
std::string g_current_title;

// Runs in signal context, hence just one atomic store. SIGINT gives code 0 and SIGQUIT code 1, the
// two codes win_ctrl_handler accepts.
extern "C" void on_ctrl_signal(int sig) {
    g_ctrl_code.store(sig == SIGQUIT ? 1 : 0);
}

void install_ctrl_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_ctrl_signal;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, &sa, &g_old_int) != 0 || ::sigaction(SIGQUIT, &sa, &g_old_quit) != 0) {
        kernel::setLastError(kernel::errorFromErrno(errno));
        TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "WARN: SetConsoleCtrlHandler failed");
        return;
    }
    g_handlers_installed = true;
}

void remove_ctrl_handler() {
    if (!g_handlers_installed) return;
    ::sigaction(SIGINT, &g_old_int, nullptr);
    ::sigaction(SIGQUIT, &g_old_quit, nullptr);
    g_handlers_installed = false;
}

void win_trigger_event() {
    std::lock_guard lock(g_m);
    if (g_open_exit_event) g_open_exit_event->set();
}

void write_title(const std::string& title) {
    // Keeps the escape sequence out of output that goes to a file or a pipe.
    if (!::isatty(STDOUT_FILENO)) return;
    std::string seq = "\033]0;" + title + "\007";
    ssize_t r = ::write(STDOUT_FILENO, seq.data(), seq.size());
    (void)r;
}

}  // namespace

void win32_signal_clear(win32_signal* ws) {
    *ws = win32_signal{};
}

// Console mode takes precedence: with WSO_FORCE_CONSOLE the exit event name is ignored.
void win32_signal_open(win32_signal* ws, int kind, const char* exit_event_name,
                       bool exit_event_initial_state) {
    win32_signal_clear(ws);
    if (kind == WSO_FORCE_CONSOLE) {
        ws->console_fd = STDIN_FILENO;
        termios mode{};
        if (::tcgetattr(ws->console_fd, &mode) == 0) {
            constexpr tcflag_t kInputBits = ICANON | ECHO | ISIG | ECHONL | IEXTEN;
            // With ICANON off, keys arrive without waiting for Enter. With ISIG off, Ctrl-C
            // arrives as byte 3 instead of raising SIGINT, which pending_signal_get relies on.
            if (mode.c_lflag & kInputBits) {
                ws->saved_mode = mode;
                mode.c_lflag &= ~kInputBits;
                if (::tcsetattr(ws->console_fd, TCSANOW, &mode) != 0) {
                    kernel::setLastError(kernel::errorFromErrno(errno));
                    TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Error: win32_signal_open: SetConsoleMode failed");
                }
                // Set only after a successful change, so that close does not write back a mode
                // that was never saved.
                ws->console_mode_changed = true;
            }
        }
        ws->mode = WSO_MODE_CONSOLE;
    } else if (exit_event_name) {
        std::shared_ptr<kernel::Event> ev;
        {
            std::lock_guard lock(g_m);
            // An event that is still alive is shared with its present state; the initial state
            // applies just to a newly made one.
            ev = g_named_events[exit_event_name].lock();
            if (!ev) {
                ev = std::make_shared<kernel::Event>(exit_event_initial_state);
                g_named_events[exit_event_name] = ev;
            }
        }
        // An exit event that is already set would end the session at once, so it is reported as
        // fatal instead.
        if (ev->isSet()) TUN_MSG(LOG_FATAL, "ERROR: Exit Event ('%s') is signaled", exit_event_name);
        ws->exit_event = ev;
        ws->mode = WSO_MODE_SERVICE;
        std::lock_guard lock(g_m);
        g_open_exit_event = ev;
    }
    install_ctrl_handler();
}

void win32_signal_close(win32_signal* ws) {
    if (ws->mode == WSO_MODE_SERVICE) {
        std::lock_guard lock(g_m);
        // Another open may have registered its own event since, and that one must stay.
        if (g_open_exit_event == ws->exit_event) g_open_exit_event.reset();
    }
    if (ws->mode == WSO_MODE_CONSOLE && ws->console_mode_changed) {
        if (::tcsetattr(ws->console_fd, TCSANOW, &ws->saved_mode) != 0) {
            kernel::setLastError(kernel::errorFromErrno(errno));
            TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Error: win32_signal_close: SetConsoleMode failed");
        }
    }
    remove_ctrl_handler();
    // Comes last, because the steps above need the mode, the exit event and the saved terminal
    // settings.
    win32_signal_clear(ws);
}

// Returns true for a handled code. Codes 0 and 1 latch SIGNAL_TERM over any other latched signal
// and set the exit event; once SIGNAL_TERM is latched, further codes change nothing.
bool win_ctrl_handler(unsigned long code) {
    TUN_MSG(LOG_SETUP_TRACE, "win_ctrl_handler: signal received (code=%lu)", code);
    if (g_signal.load() == SIGNAL_TERM) return true;
    if (code > 1) {
        TUN_MSG(LOG_SETUP_TRACE, "win_ctrl_handler: signal (code=%lu) not handled", code);
        return false;
    }
    g_received.store(true);
    g_signal.store(SIGNAL_TERM);
    win_trigger_event();
    return true;
}

void pending_signal_clear() {
    g_signal.store(0);
    g_received.store(false);
    // Also drops a control code that was recorded but not yet picked up, which would otherwise
    // latch again at the next poll.
    g_ctrl_code.store(-1);
}

bool exit_event_signaled(win32_signal* ws) {
    return ws->mode == WSO_MODE_SERVICE && ws->exit_event && ws->exit_event->isSet();
}

bool keyboard_input_available(win32_signal* ws) {
    TUN_ASSERT_TEXT("win32", 524, ws->mode == WSO_MODE_CONSOLE, "ws->mode == WSO_MODE_CONSOLE");
    pollfd p{ws->console_fd, POLLIN, 0};
    // A timeout of 0 makes this a plain check that does not block.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

int win32_keyboard_get(win32_signal* ws) {
    TUN_ASSERT_TEXT("win32", 497, ws->mode == WSO_MODE_CONSOLE, "ws->mode == WSO_MODE_CONSOLE");
    if (!keyboard_input_available(ws)) return 0;
    // Function keys send several bytes, so they are read in one go. One key code is returned per
    // call, and the remaining bytes of the read are dropped.
    unsigned char buf[8];
    const ssize_t n = ::read(ws->console_fd, buf, sizeof buf);
    if (n <= 0) return 0;
    // A lone escape byte is the Esc key itself; with more bytes it may start a function key
    // sequence.
    if (buf[0] != 0x1b || n == 1) return buf[0];
    // Function keys F1-F4 as their scan codes 59-62.
    if (n >= 3 && buf[1] == 'O' && buf[2] >= 'P' && buf[2] <= 'S') return 59 + (buf[2] - 'P');
    // The other common form of F1 to F4: ESC [ 1 4 ~ gives 59 + 3 = 62, which is F4.
    if (n >= 5 && buf[1] == '[' && buf[2] == '1' && buf[3] >= '1' && buf[3] <= '4' && buf[4] == '~')
        return 59 + (buf[3] - '1');
    return buf[0];
}

int pending_signal_get(win32_signal* ws) {
    // The exchange takes the code and empties the cell in one step, so each recorded code is
    // handled once.
    const int ctrl = g_ctrl_code.exchange(-1);
    if (ctrl >= 0) win_ctrl_handler(static_cast<unsigned long>(ctrl));
    // While a signal is latched, neither the keyboard nor the exit event is looked at, and
    // repeated calls return the same number.
    if (int s = g_signal.load()) return s;
    int sig = 0;
    if (ws->mode == WSO_MODE_SERVICE) {
        if (exit_event_signaled(ws)) sig = SIGNAL_TERM;
    } else if (ws->mode == WSO_MODE_CONSOLE) {
        switch (win32_keyboard_get(ws)) {
            case 3:   // Ctrl-C
            case 62:  // F4
                sig = SIGNAL_TERM;
                break;
            case 59:
                sig = SIGNAL_USR1;
                break;  // F1
            case 60:
                sig = SIGNAL_USR2;
                break;  // F2
            case 61:
                sig = SIGNAL_HUP;
                break;  // F3
            default:
                break;
        }
    }
    if (sig) g_signal.store(sig);
    return sig;
}

// Does nothing outside console mode. Otherwise poll waits without a time limit, so waiting costs
// no processor time.
void win32_pause(win32_signal* ws) {
    if (ws->mode != WSO_MODE_CONSOLE) return;
    TUN_MSG(LOG_PLAIN_LINE | 1, "Press any key to continue...");
    for (;;) {
        pollfd p{ws->console_fd, POLLIN, -1};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        if (win32_keyboard_get(ws)) return;
        // On a closed terminal poll returns at once and no key can be read, so the loop would spin
        // without this exit.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    }
}

void set_console_title(const char* text) {
    std::string title =
        std::string("[") + (text ? text : "") + "] Tunnel 1.0.0 F4:EXIT F1:USR1 F2:USR2 F3:HUP";
    {
        // The lock covers just the stored title; the terminal write comes after it, so a slow
        // terminal does not hold up other users of g_m.
        std::lock_guard lock(g_m);
        g_current_title = title;
    }
    write_title(title);
}

void console_title_save() {
    std::lock_guard lock(g_m);
    // The first save stands until console_title_clear, so nested saves do not overwrite the title
    // to go back to.
    if (g_title_saved) return;
    g_saved_title = g_current_title.substr(0, 255);
    g_title_saved = true;
}

void console_title_restore() {
    std::string title;
    {
        std::lock_guard lock(g_m);
        // The saved title is kept after a restore, so restoring again works until it is cleared.
        if (!g_title_saved) return;
        title = g_saved_title;
        g_current_title = title;
    }
    write_title(title);
}

void console_title_clear() {
    std::lock_guard lock(g_m);
    g_title_saved = false;
    g_saved_title.clear();
}

// --- network events ---

void init_net_event_win32(event_pair* ev, unsigned events, int sd, unsigned flags) {
    (void)events;  // every event is collected; the mask tells them apart
    // Bit 2 asks for a write event and bit 1 keeps events that already exist.
    // net_event_win32_start passes 3, so a restart reuses the events left by a stop.
    if (flags & 2) {
        if (!(flags & 1) || !ev->write) ev->write = std::make_shared<kernel::Event>();
    } else {
        ev->write.reset();
    }
    if (!(flags & 1) || !ev->read) ev->read = std::make_shared<kernel::Event>();
    // Selecting events makes the socket non-blocking.
    const int fl = ::fcntl(sd, F_GETFL);
    if (fl < 0 || ::fcntl(sd, F_SETFL, fl | O_NONBLOCK) < 0) {
        kernel::setLastError(kernel::errorFromErrno(errno));
        TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Error: init_net_event_win32: WSAEventSelect call failed");
    }
}

void close_net_event_win32(event_pair* ev, int sd, unsigned flags) {
    (void)sd;
    // ev->read->reset() makes the event unsignaled, while ev->read.reset() below gives up this
    // holder's reference. Unsignaling first matters to others that share the event.
    if (ev->read) ev->read->reset();
    if (ev->write) ev->write->reset();
    if (!(flags & 1)) {
        ev->read.reset();
        ev->write.reset();
    }
}

void net_event_win32_init(net_event_win32* ne) {
    *ne = net_event_win32{};
}

void net_event_win32_start(net_event_win32* ne, unsigned network_events, int sd) {
    // A running net event must be stopped or closed before it is started on another socket.
    TUN_ASSERT_TEXT("win32", 314, ne->sd < 0, "!socket_defined (ne->sd)");
    ne->sd = sd;
    ne->event_mask = 0;
    init_net_event_win32(&ne->handle, network_events, sd, 3);
}

void reset_net_event_win32(net_event_win32* ne) {
    // Polls with a timeout of 0 and adds what it finds to event_mask. Bits gather there across
    // calls until a start, stop or close clears them, whereas the read event follows the latest
    // poll alone.
    pollfd p{ne->sd, POLLIN | POLLOUT | POLLPRI, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & POLLNVAL)) {
        // POLLNVAL arrives in a successful poll, which does not set errno, so EBADF is supplied
        // for it.
        kernel::setLastError(kernel::errorFromErrno(p.revents & POLLNVAL ? EBADF : errno));
        TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR,
                "Error: reset_net_event_win32: WSAEnumNetworkEvents call failed");
        return;
    }
    if (p.revents & POLLIN) ne->event_mask |= FD_READ_EVENT;
    if (p.revents & POLLOUT) ne->event_mask |= FD_WRITE_EVENT;
    if (p.revents & POLLPRI) ne->event_mask |= FD_OOB_EVENT;
    if (p.revents & (POLLHUP | POLLERR)) ne->event_mask |= FD_CLOSE_EVENT;
    if (ne->handle.read) {
        if (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))
            ne->handle.read->set();
        else
            ne->handle.read->reset();
    }
}

void net_event_win32_reset_write(net_event_win32* ne) {
    if (!ne->handle.write) {
        TUN_MSG(LOG_WARNING, "Warning: SetEvent/ResetEvent failed in net_event_win32_reset_write");
        return;
    }
    // Uses the gathered mask and does not poll again, so the result is as recent as the last
    // reset_net_event_win32.
    if (ne->event_mask & FD_WRITE_EVENT)
        ne->handle.write->set();
    else
        ne->handle.write->reset();
}

void net_event_win32_stop(net_event_win32* ne) {
    // Passing 1 keeps the event objects, so holders of them stay valid across a stop and a new
    // start. The socket itself is not closed.
    close_net_event_win32(&ne->handle, ne->sd, 1);
    ne->sd = -1;
    ne->event_mask = 0;
}

void net_event_win32_close(net_event_win32* ne) {
    // Passing 0 also releases the event objects, after which the structure returns to its initial
    // state.
    close_net_event_win32(&ne->handle, ne->sd, 0);
    net_event_win32_init(ne);
}

}  // namespace tunproxy
