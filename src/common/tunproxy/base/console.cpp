#include "common/tunproxy/base/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/win32_signal.h"

namespace tunproxy {

namespace {

int g_in = -1;
int g_out = -1;

bool write_all(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t w = ::write(fd, text, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        text += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

// Reads one line (up to cap bytes, the LF included) without taking bytes of
// the next line, so a second prompt on piped input gets its own line.
ssize_t read_line(int fd, char* out, size_t cap) {
    size_t n = 0;
    while (n < cap) {
        const ssize_t r = ::read(fd, out + n, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        if (out[n++] == '\n') return static_cast<ssize_t>(n);
    }
    // A line longer than the area: its tail is dropped here so it cannot
    // become the answer to the next prompt (bounded for endless input).
    if (n == cap) {
        char c = 0;
        for (int i = 0; i < 65536; ++i) {
            const ssize_t r = ::read(fd, &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || c == '\n') break;
        }
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

void console_fds_set(int in_fd, int out_fd) {
    g_in = in_fd;
    g_out = out_fd;
}

bool console_get_input(const char* prompt, bool echo, char* input) {
    TUN_ASSERT_AT("console.c", 61, prompt);
    TUN_ASSERT_AT("console.c", 62, input);
    input[0] = '\0';
    const engine_hooks& hooks = engine_hooks_get();
    if (hooks.console_input) return hooks.console_input(prompt, echo, input, CONSOLE_INPUT_SIZE);
    win32_signal* const source = hooks.console_signal_source;

    const int in = g_in >= 0 ? g_in : STDIN_FILENO;
    int out = g_out;
    if (out < 0) {
        const int saved = log_original_stderr();
        out = saved >= 0 ? saved : STDERR_FILENO;
    }
    if (::fcntl(in, F_GETFD) < 0 || ::fcntl(out, F_GETFD) < 0) return false;
    if (source && source->mode == WSO_MODE_SERVICE && exit_event_signaled(source)) return false;
    termios saved_mode{};
    bool mode_changed = false;
    if (::isatty(in) && ::tcgetattr(in, &saved_mode) == 0) {
        termios m = saved_mode;
        m.c_lflag |= ICANON | ISIG;
        if (echo)
            m.c_lflag |= ECHO;
        else
            m.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        if (::tcsetattr(in, TCSAFLUSH, &m) == 0) mode_changed = true;
    }
    // The prompt follows the mode change, so whatever is typed after it
    // appears is read under the asked echo mode.
    if (!write_all(out, prompt)) {
        if (mode_changed) ::tcsetattr(in, TCSAFLUSH, &saved_mode);
        return false;
    }

    char raw[CONSOLE_INPUT_SIZE];
    const ssize_t got = read_line(in, raw, sizeof raw);
    bool ok = got >= 0;
    if (ok) {
        const size_t n = static_cast<size_t>(got) < CONSOLE_INPUT_SIZE - 1 ? static_cast<size_t>(got)
                                                                           : CONSOLE_INPUT_SIZE - 1;
        std::memcpy(input, raw, n);
        input[n] = '\0';
        string_chomp(input);
    }
    // A typed password must not stay in a stack buffer after use.
    explicit_bzero(raw, sizeof raw);

    if (!echo) write_all(out, "\r\n");
    if (mode_changed) ::tcsetattr(in, TCSAFLUSH, &saved_mode);
    if (ok && source && exit_event_signaled(source)) ok = false;
    return ok;
}

}  // namespace tunproxy
