/*
 * Carries status lines out to the log, a file and a callback, or reads a status file back line by
 * line. A sink opened here owns its descriptor, path copy and read buffer until it is closed. Its
 * failed flag is sticky: open, flush and printf can set it, further prints then do nothing, and
 * close reports it through its return value. To replace a report in place, rewind first, print
 * each line, then flush to cut off the old tail.
 */
#include "common/tunproxy/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/error.h"
#include "common/tunproxy/platform.h"

namespace tunproxy {

namespace {
constexpr int kReadBufSize = 512;

void log_line(int msg_level, const char* text) {
    const unsigned flags = static_cast<unsigned>(msg_level);
    TUN_MSG(flags, "%s", text);
}
}  // namespace

const char* status_mode_name(unsigned mode) {
    switch (mode) {
        case STATUS_READ:
            return "READ";
        case STATUS_WRITE:
            return "WRITE";
        case STATUS_READ | STATUS_WRITE:
            return "READ/WRITE";
        default:
            return "UNDEF";
    }
}

// A file that cannot be opened still gives a sink, marked failed, so a non-null result is no proof
// of success.
status_sink* status_sink_open(const char* path, int refresh_secs, int msg_level, unsigned mode) {
    if (!path && msg_level < 0) return nullptr;
    auto* so = new status_sink;
    so->mode_flags = mode;
    so->msg_level = msg_level;
    if (path) {
        int flags = 0;
        switch (mode) {
            case STATUS_READ:
                flags = O_RDONLY;
                break;
            case STATUS_WRITE:
                flags = O_WRONLY | O_CREAT | O_TRUNC;
                break;
            case STATUS_READ | STATUS_WRITE:
                // Without O_TRUNC the old contents stay readable until the caller rewinds and
                // writes over them.
                flags = O_RDWR | O_CREAT;
                break;
            default:
                assertion_failed_break("status.c", 91, "0");
        }
        so->fd = platform_open_regular(path, flags);
        if (so->fd < 0) {
            TUN_MSG(LOG_WARNING, "Note: cannot open %s for %s", path, status_mode_name(mode));
            so->failed = true;
        } else {
            so->file_name = strdup(path);
            if (!so->file_name) fatal_out_of_memory();
            if (mode & STATUS_READ) so->read_buf = buffer_alloc(kReadBufSize);
        }
    } else {
        // With no file there is nothing to read, so the requested mode is replaced by write-only.
        so->mode_flags = STATUS_WRITE;
    }
    if ((so->mode_flags & STATUS_WRITE) && refresh_secs > 0) event_timer_set(&so->refresh, refresh_secs, 0);
    return so;
}

bool status_sink_trigger(status_sink* so) {
    return so && event_timer_trigger(&so->refresh, nullptr);
}

bool status_sink_trigger_wakeup(status_sink* so, wakeup_time* wakeup) {
    return so && event_timer_trigger(&so->refresh, wakeup);
}

void status_sink_rewind(status_sink* so) {
    if (so && so->fd >= 0) ::lseek(so->fd, 0, SEEK_SET);
}

void status_sink_flush(status_sink* so) {
    if (!so) return;
    if (so->fd >= 0 && (so->mode_flags & STATUS_WRITE)) {
        // The offset marks the end of the new report: after a rewind of a 500-byte file and 300
        // bytes of output, pos is 300 and the last 200 bytes are cut.
        const off_t pos = ::lseek(so->fd, 0, SEEK_CUR);
        if (pos >= 0 && ::ftruncate(so->fd, pos) != 0) so->failed = true;
    }
    if (so->read_buf.data) {
        TUN_ASSERT_TEXT("status.c", 178, buf_init(&so->read_buf, 0), "buf_init (&so->read_buf, 0)");
    }
}

bool status_sink_close(status_sink* so) {
    if (!so) return false;
    bool ok = !so->failed;
    if (so->fd >= 0 && ::close(so->fd) < 0) ok = false;
    std::free(so->file_name);
    buffer_free(&so->read_buf);
    delete so;
    return ok;
}

void status_sink_printf(status_sink* so, const char* format, ...) {
    if (!so || !(so->mode_flags & STATUS_WRITE)) return;
    char text[STATUS_LINE_MAX + 2];  // the line, "\n" and the NUL
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length it wanted, so n above STATUS_LINE_MAX means the text was cut;
    // such a line is dropped whole and fails the sink.
    const int n = std::vsnprintf(text, STATUS_LINE_MAX + 1, format, args);
    va_end(args);
    if (n < 0 || n > STATUS_LINE_MAX) so->failed = true;
    if (so->failed) return;
    if (so->msg_level >= 0) log_line(so->msg_level, text);
    if (so->fd >= 0) {
        text[n] = '\n';
        const ssize_t w = ::write(so->fd, text, static_cast<size_t>(n) + 1);
        // The newline was only for the file; the NUL goes back so the callback gets a terminated
        // string.
        text[n] = '\0';
        if (w != n + 1) {
            so->failed = true;
            return;
        }
    }
    if (so->callback.func) {
        int len = n;
        while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n'))
            text[--len] = '\0';
        so->callback.func(so->callback.arg1, so->callback.arg2, text);
    }
}

// Appends to buf without clearing it. A blank line returns true with nothing added, and a last
// line without a newline still counts; false means nothing was read.
bool status_sink_read_line(status_sink* so, buffer* buf) {
    if (!so || so->fd < 0 || !(so->mode_flags & STATUS_READ)) return false;
    TUN_ASSERT_TEXT("status.c", 229, buffer_valid(&so->read_buf), "buf_defined (&so->read_buf)");
    TUN_ASSERT_TEXT("status.c", 230, buffer_valid(buf), "buf_defined (buf)");
    bool took = false;
    for (;;) {
        if (BLEN(&so->read_buf) == 0) {
            buf_init(&so->read_buf, 0);
            const ssize_t r =
                ::read(so->fd, buffer_ptr(&so->read_buf), static_cast<size_t>(so->read_buf.capacity));
            if (r <= 0) break;
            so->read_buf.len = static_cast<int>(r);
        }
        const int c = buffer_read_u8(&so->read_buf);
        took = true;
        if (c == '\r') continue;
        if (c == '\n') break;
        // Characters that do not fit are dropped but still consumed, so the next call begins at
        // the next line.
        if (buf_safe(buf, 1)) buffer_write_u8(buf, static_cast<uint8_t>(c));
    }
    buffer_null_terminate(buf);
    return took;
}

}  // namespace tunproxy
