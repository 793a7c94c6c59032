/*
 * Gathers helpers for the option code: path and pid file handling, netmask counting, log-friendly
 * text, compatibility flags and the building of argument arrays. Most results that are strings or
 * arrays are allocated from the caller's gc_arena, so they live as long as that arena and are not
 * freed one by one. Argument arrays end with a null slot, and extended_arg_array picks the builder
 * that fits the input. The compatibility flags are the one piece of state kept between calls.
 */
#include "common/tunproxy/options/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/base/platform.h"
#include "common/tunproxy/base/tokenizer.h"
#include "common/tunproxy/base/win32.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

namespace {

namespace kernel = qor::platform::kernel;

// Has to be called straight after the failing call, before anything else can overwrite errno, and
// before a message that uses LOG_WITH_SYSERR.
void syserr_from_errno() {
    kernel::setLastError(kernel::errorFromErrno(errno));
}

// Bits set here stay set across calls until compat_flags_reset clears them.
unsigned g_compat_flags = 0;

// Less-than, greater-than, colon, double quote, slash, backslash, pipe,
// question mark, asterisk.
constexpr unsigned kPathBad = CC_LESS_THAN | CC_GREATER_THAN | CC_COLON | CC_DOUBLE_QUOTE | CC_SLASH |
                              CC_BACKSLASH | CC_PIPE | CC_QUESTION_MARK | CC_ASTERISK;

// make_arg_array and the empty case of extended_arg_array write no terminator themselves, so they
// depend on the slots starting out null.
const char** array_alloc(size_t slots, gc_arena* gc) {
    const size_t bytes = array_size_checked(slots, sizeof(const char*), 0);
    return static_cast<const char**>(gc_arena_malloc(bytes, true, gc));
}

}  // namespace

// Only name is cleaned; dir is used as given. A name such as "../x" becomes ".._x", so it cannot
// lead out of dir. Returns null when name is null or is refused after cleaning.
const char* join_safe_path(const char* dir, const char* name, gc_arena* gc) {
    if (!name) return nullptr;
    char* safe = string_replace_bad_chars_copy(name, CC_PRINT, kPathBad, '_', gc);
    if (!std::strcmp(safe, ".") || !std::strcmp(safe, "..") || !win_safe_filename(safe)) return nullptr;
    const size_t dlen = dir ? std::strlen(dir) : 0;
    // The 16 spare bytes cover the slash and the terminator.
    const size_t size = std::strlen(safe) + dlen + 16;
    auto* out = static_cast<char*>(gc_arena_malloc(size, true, gc));
    if (dir)
        std::snprintf(out, size, "%s/%s", dir, safe);
    else
        std::snprintf(out, size, "%s", safe);
    return out;
}

bool is_absolute_path(const char* path) {
    return path && path[0] == '/';
}

bool file_readable(const char* path) {
    bool ok = false;
    if (path) {
        const int fd = platform_open(path, O_RDONLY);
        // Opening is the whole test, so the descriptor is closed at once. Of the failures, only
        // EACCES is worth a warning; a missing file just gives false.
        if (fd >= 0) {
            ::close(fd);
            ok = true;
        } else if (errno == EACCES) {
            syserr_from_errno();
            TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "Could not access file '%s'", path);
        }
    }
    if (debug_level_get() >= 7)
        TUN_MSG(LOG_DEBUG_TRACE, "TEST FILE '%s' [%d]", path ? path : "UNDEF", ok ? 1 : 0);
    return ok;
}

void write_pid_file(const char* path) {
    if (!path) return;
    // A pid file often sits in a shared folder: never write through a link.
    const int fd = platform_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!f) {
        // errno is saved first, because the close below could change it. That close is for a
        // failed fdopen, where the descriptor is still owned here.
        syserr_from_errno();
        if (fd >= 0) ::close(fd);
        TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Open error on pid file %s", path);
        return;
    }
    std::fprintf(f, "%u\n", static_cast<unsigned>(::getpid()));
    // The number may still sit in the stdio buffer, so a full disk can show up only here. fclose
    // also closes the descriptor.
    if (std::fclose(f)) {
        syserr_from_errno();
        TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Close error on pid file %s", path);
    }
}

int bit_count8(unsigned value) {
    int n = 0;
    for (unsigned v = value & 0xFFu; v; v >>= 1)
        n += static_cast<int>(v & 1u);
    return n;
}

int netmask_bit_count(const char* text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!text || std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) < 4) return -1;
    return bit_count8(a) + bit_count8(b) + bit_count8(c) + bit_count8(d);
}

const char* printable_copy(const char* text, gc_arena* gc) {
    if (!text) return nullptr;
    return string_replace_bad_chars_copy(text, CC_PRINT, CC_CR | CC_NEWLINE, '.', gc);
}

const char* system_error_text(uint32_t code, gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    buffer_append_printf(&out, "%s", win32_error_text(code, gc));
    return BSTR(&out);
}

const char* randomize_hostname(const char* host, gc_arena*) {
    TUN_MSG(LOG_WARNING, "WARNING: hostname randomization disabled when crypto support is not compiled");
    return host;
}

void seed_random() {
    tod_value tv;
    // If the clock cannot be read, the generator keeps its current seed.
    if (time_of_day_from_tick(&tv) == 0) std::srand(static_cast<unsigned>(tv.sec ^ tv.usec));
}

void sleep_seconds(int n) {
    if (n > 0) kernel::sleepMs(static_cast<uint32_t>(n) * 1000u);
}

int tunnel_popen(const argv* a, const env_set*) {
    if (a && a->argc > 0 && a->items && a->items[0])
        TUN_MSG(LOG_WARNING, "tunnel_popen: execve function not available");
    else
        TUN_MSG(LOG_FATAL, "tunnel_popen: called with empty argv");
    return -1;
}

// Cuts the value after a session id or echo keyword, up to the next comma: "SESS_ID_abc,ping 5"
// becomes "SESS_ID,ping 5". The result is never longer than the input, so len + 1 bytes are
// enough.
const char* redact_control_message(const char* text, gc_arena* gc) {
    if (!text) return nullptr;
    const size_t len = std::strlen(text);
    auto* out = static_cast<char*>(gc_arena_malloc(len + 1, true, gc));
    size_t o = 0;
    bool redacting = false;
    int keep = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!std::strncmp(text + i, "SESS_ID_", 8)) {
            redacting = true;
            keep = 7;
        } else if (!std::strncmp(text + i, "echo ", 5)) {
            redacting = true;
            keep = 4;
        }
        // Tested before the copy, so the comma itself is kept.
        if (text[i] == ',') redacting = false;
        if (redacting) {
            if (keep > 0) {
                out[o++] = text[i];
                --keep;
            }
        } else {
            out[o++] = text[i];
        }
    }
    out[o] = '\0';
    return out;
}

// Bit 0 of the argument means "set", the remaining bits name the flag. Passing 3 stores 1 and
// returns true; passing 2 afterwards only asks, and also returns true.
bool compat_flag_test(unsigned flag) {
    if (flag & 1u) g_compat_flags |= flag >> 1;
    return (g_compat_flags & (flag >> 1)) != 0;
}

void compat_flags_reset() {
    g_compat_flags = 0;
}

const char** make_arg_array(const char* first, const char* line, gc_arena* gc) {
    const char** ret = array_alloc(MAKE_ARG_ARRAY_SLOTS, gc);
    int base = 0;
    if (first) ret[base++] = gc_strdup(first, gc);
    if (line) {
        const int max_parms = MAKE_ARG_ARRAY_SLOTS;
        // The tokenizer may have filled slots before it refused the line;
        // only a line it accepted is taken.
        char* parms[MAKE_ARG_ARRAY_SLOTS] = {};
        // The limit leaves out the slot used by first and one more, which stays null as the
        // terminator.
        const int n =
            split_parameter_line(line, parms, max_parms - base - 1, "make_arg_array", 0, LOG_WARNING, gc);
        TUN_ASSERT_TEXT("misc.c", 1101, n >= 0 && n + base + 1 <= max_parms,
                        "n >= 0 && n + base + 1 <= max_parms");
        for (int i = 0; i < n; ++i)
            ret[base + i] = parms[i];
    }
    return ret;
}

// Reads the text twice, first to count the lines and then to copy them, so the array can be sized
// exactly. text must not be null.
const char** inline_lines_array(const char* text, gc_arena* gc) {
    const size_t size = std::strlen(text);
    if (size > static_cast<size_t>(BUF_SIZE_MAX - 1))
        TUN_MSG(LOG_FATAL, "fatal buffer size error, size=%lu", static_cast<unsigned long>(size));
    char line[TOKEN_LINE_SIZE];
    buffer counter;
    buffer_set_read(&counter, reinterpret_cast<const uint8_t*>(text), size);
    size_t len = 0;
    while (buffer_read_token(&counter, '\n', line))
        ++len;
    const char** ret = array_alloc(len + 1, gc);
    buffer reader;
    buffer_set_read(&reader, reinterpret_cast<const uint8_t*>(text), size);
    size_t i = 0;
    while (buffer_read_token(&reader, '\n', line)) {
        TUN_ASSERT_TEXT("misc.c", 1132, i < len, "i < len");
        string_chomp(line);
        // line is overwritten by the next read, so each entry needs its own copy.
        ret[i++] = gc_strdup(skip_leading_blanks(line), gc);
    }
    TUN_ASSERT_TEXT("misc.c", 1136, i <= len, "i <= len");
    ret[i] = nullptr;
    return ret;
}

// Copies the pointers only; the strings are shared with the source array and have to outlive the
// result. A null array gives just the terminator.
const char** copy_arg_array(const char* const* array, gc_arena* gc) {
    size_t n = 0;
    while (array && array[n])
        ++n;
    const char** ret = array_alloc(n + 1, gc);
    for (size_t i = 0; i < n; ++i)
        ret[i] = array[i];
    ret[n] = nullptr;
    return ret;
}

const char** extended_arg_array(const char* const* array, gc_arena* gc) {
    size_t n = 0;
    while (array && array[n])
        ++n;
    // Must come before the general two-element case, which would split the inline text as a
    // parameter line. There {"cmd", "a b"} becomes {"cmd", "a", "b"}, while three or more elements
    // are taken unsplit.
    if (n == 2 && !std::strcmp(array[0], "[[INLINE]]")) return inline_lines_array(array[1], gc);
    if (n == 0) return array_alloc(1, gc);
    if (n == 1) return make_arg_array(array[0], nullptr, gc);
    if (n == 2) return make_arg_array(array[0], array[1], gc);
    return copy_arg_array(array, gc);
}

}  // namespace tunproxy
