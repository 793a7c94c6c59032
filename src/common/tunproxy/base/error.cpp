#include "common/tunproxy/base/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/log_file.h"
#include "common/tunproxy/base/log_record.h"
#include "common/tunproxy/base/platform.h"
#include "common/tunproxy/base/win32.h"
#include "platform/kernel/kernel.h"
#include "platform/log/logsink.h"
#include "transport/base/string_util.h"

namespace tunproxy {

namespace kernel = qor::platform::kernel;

namespace {

constexpr int kAreaSize = LOG_MESSAGE_MAX + 1;

struct LogState {
    LogState();
    std::atomic<int> verbosity{0};
    std::atomic<int> mute_limit{0};
    std::mutex mute_m;
    int mute_category = 0;
    int mute_count = 0;

    // The message file, its buffer and the thread that writes it.
    LogOutput* output;
    // The --log target once redirected: written and flushed line by line by
    // the caller, under fp_m (a console build's; not on the program's roads).
    std::mutex fp_m;
    FILE* fp = nullptr;
    FILE* stream = nullptr;  // log_file_get's stream onto the message file (made once)
    // Raised by log_state_reset: the per-thread time texts are made afresh
    // (the time zone may have changed with it).
    std::atomic<unsigned> time_generation{0};

    std::atomic<bool> timestamps_suppressed{false};
    std::atomic<bool> forked{false};
    std::atomic<bool> redirected{false};
    std::atomic<int> saved_stderr{-1};
    std::atomic<const char*> prefix{nullptr};
    // Read by every line without a lock: a record once set stays alive.
    std::atomic<const log_output_callback*> cb{nullptr};

    std::atomic<unsigned> check_info{0};
    std::atomic<unsigned> check_verbose{0};
    std::atomic<int> check_delay{0};
};

LogState& st() {
    static LogState* s = new LogState;  // never destroyed: threads may log during exit
    return *s;
}

size_t drop_notice(char* out, size_t cap, unsigned long long lines, const char* why);
size_t render_record(const char* rec, size_t n, char* out, size_t cap);

// A path that names what the log never writes (a link, a socket, ...) is
// refused once, with a line on the console, until the path is set again or
// the log is reset.
void refused_notice(const std::string& path, const char* why) {
    char text[512];
    const int n = std::snprintf(text, sizeof text, "Warning: log file %s is %s; its lines are not written\n",
                                path.c_str(), why);
    if (n > 0) {
        ssize_t w = ::write(log_original_stderr(), text, std::min(static_cast<size_t>(n), sizeof text - 1));
        (void)w;
    }
}

LogState::LogState() {
    LogOutputHooks hooks;
    hooks.dropNotice = drop_notice;
    hooks.render = render_record;
    hooks.refused = refused_notice;
    output = new LogOutput(hooks);
    // A program that ends through exit() writes out what is queued; a crash
    // signal does it through the crash handler.
    std::atexit([] { st().output->endThread(); });
    qor::platform::setLogCrashFlush([] { st().output->flushForCrash(); });
}

// The bytes of the stream's writes, escaped like a line's text (their line
// feeds kept), go where the lines go.
ssize_t stream_write(void*, const char* data, size_t n) {
    LogState& s = st();
    thread_local std::string text;
    text.resize(n * 4 + 1);
    text.resize(qor::platform::escapeLogText(text.data(), text.size(), std::string_view(data, n), true));
    {
        std::lock_guard lock(s.fp_m);
        if (s.fp) {
            std::fwrite(text.data(), 1, text.size(), s.fp);
            std::fflush(s.fp);
            return static_cast<ssize_t>(n);
        }
    }
    s.output->put(text.data(), text.size());
    return static_cast<ssize_t>(n);
}

// The signed decimal text of v at out (at least 12 bytes); its length.
size_t decimal_text(int v, char* out) {
    return log_decimal(v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v), v < 0, out);
}

// printf's text of a format made only of plain text and %d, %i, %u (with an
// l, ll or z length), %s and %%, the same bytes as vsnprintf's, at out (size
// cap), and its length; -1, with nothing taken from the arguments, for any
// other format, and -1 when the text does not fit.
int quick_format(char* out, size_t cap, const char* format, va_list args) {
    for (const char* f = format; *f; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f == '%') continue;
        const char* length = f;
        if (*f == 'z') {
            ++f;
        } else {
            for (int k = 0; k < 2 && *f == 'l'; ++k)
                ++f;
        }
        if (*f != 'd' && *f != 'i' && *f != 'u' && *f != 's') return -1;
        if (*f == 's' && f != length) return -1;  // %ls is a wide string
    }
    size_t n = 0;
    auto room = [&](size_t k) { return n + k < cap; };
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            if (!room(1)) return -1;
            out[n++] = *f;
            continue;
        }
        ++f;
        if (*f == '%') {
            if (!room(1)) return -1;
            out[n++] = '%';
            continue;
        }
        int longs = 0;
        bool size = false;
        if (*f == 'z') {
            size = true;
            ++f;
        } else {
            while (longs < 2 && *f == 'l') {
                ++longs;
                ++f;
            }
        }
        if (*f == 's') {
            const char* text = va_arg(args, const char*);
            if (!text) text = "(null)";
            const size_t k = std::strlen(text);
            if (!room(k)) return -1;
            std::memcpy(out + n, text, k);
            n += k;
            continue;
        }
        const bool isSigned = *f != 'u';
        unsigned long long magnitude;
        bool negative = false;
        if (isSigned) {
            long long v = size         ? static_cast<long long>(va_arg(args, ssize_t))
                          : longs == 2 ? va_arg(args, long long)
                          : longs == 1 ? va_arg(args, long)
                                       : va_arg(args, int);
            negative = v < 0;
            magnitude =
                negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        } else {
            magnitude = size         ? va_arg(args, size_t)
                        : longs == 2 ? va_arg(args, unsigned long long)
                        : longs == 1 ? va_arg(args, unsigned long)
                                     : va_arg(args, unsigned);
        }
        char digits[24];
        const size_t k = log_decimal(magnitude, negative, digits);
        if (!room(k)) return -1;
        std::memcpy(out + n, digits, k);
        n += k;
    }
    out[n] = 0;
    return static_cast<int>(n);
}

// The time of day of a line logged now. It moves on with the engine's
// millisecond tick: a thread asks the clock's shared (locked) state only when
// the tick has moved on since its last line (or the log was reset).
tod_value line_time(unsigned generation) {
    struct Cached {
        const engine_hooks* hooks = nullptr;
        uint32_t tick = 0;
        unsigned generation = 0;
        tod_value tv;
        bool valid = false;
    };
    thread_local Cached cached;
    const engine_hooks* hooks = &engine_hooks_get();
    const uint32_t tick = hooks->time_of_day.tick ? hooks->time_of_day.tick() : kernel::tickCount();
    if (!cached.valid || cached.tick != tick || cached.hooks != hooks || cached.generation != generation) {
        time_of_day_from_tick(&cached.tv);
        cached.tick = tick;
        cached.hooks = hooks;
        cached.generation = generation;
        cached.valid = true;
    }
    return cached.tv;
}

// The texts of the last line's stamp, kept by whoever builds lines: the
// ctime text of a second, made once per second (and again after
// log_state_reset, which may come with another time zone), and the digits
// of the last microseconds and thread id (lines come in runs of them).
struct LineTexts {
    int64_t sec = 0;
    unsigned generation = 0;
    bool valid = false;
    size_t len = 0;
    char text[64] = {};
    struct Number {
        int value = 0;
        size_t len = 0;  // 0: none yet
        char text[12] = {};
    };
    Number usec;
    Number tid;
};

// The decimal text of v at out, through the cache of its last value.
size_t number_text(int v, LineTexts::Number& cache, char* out) {
    if (cache.len == 0 || cache.value != v) {
        cache.len = decimal_text(v, cache.text);
        cache.value = v;
    }
    std::memcpy(out, cache.text, cache.len);
    return cache.len;
}

// What a line holds besides its text.
struct LineStamp {
    bool plain = false;  // no time text, no thread id
    bool newline = true;
    bool show_us = false;
    int64_t sec = 0;
    int usec = 0;
    int tid = 0;
};

// The time text of the line at `out` (room for 64 bytes); its length.
size_t time_text(char* out, const LineStamp& stamp, LineTexts& cache, unsigned generation) {
    if (!cache.valid || cache.sec != stamp.sec || cache.generation != generation) {
        time_t t = static_cast<time_t>(stamp.sec);
        if (!ctime_r(&t, cache.text)) cache.text[0] = 0;
        cache.len = std::strlen(cache.text);
        if (cache.len && cache.text[cache.len - 1] == '\n') cache.text[--cache.len] = 0;
        cache.sec = stamp.sec;
        cache.generation = generation;
        cache.valid = true;
    }
    std::memcpy(out, cache.text, cache.len);
    size_t n = cache.len;
    if (stamp.show_us && stamp.usec) {
        std::memcpy(out + n, " us=", 4);
        n += 4 + number_text(stamp.usec, cache.usec, out + n + 4);
    }
    return n;
}

// The room a line of a text of `len` bytes needs at most.
size_t line_room(const char* prefix, const char* sep, size_t len) {
    return 64 + 24 + std::strlen(prefix) + std::strlen(sep) + len + 3;
}

// One line in the log's layout at `out` (line_room() bytes): time text, a
// blank, prefix and separator, the text, " tid:" and the thread id, the line
// end, and a blank after it; or, plain, prefix, separator, text and line
// end. Its length.
size_t build_line(char* out, const LineStamp& stamp, const char* prefix, const char* sep, const char* text,
                  size_t len, LineTexts& cache, unsigned generation) {
    size_t n = 0;
    auto put = [&](const char* p, size_t k) {
        std::memcpy(out + n, p, k);
        n += k;
    };
    if (stamp.plain) {
        put(prefix, std::strlen(prefix));
        put(sep, std::strlen(sep));
        put(text, len);
        if (stamp.newline) out[n++] = '\n';
        return n;
    }
    n = time_text(out, stamp, cache, generation);
    out[n++] = ' ';
    put(prefix, std::strlen(prefix));
    put(sep, std::strlen(sep));
    put(text, len);
    put(" tid:", 5);
    n += number_text(stamp.tid, cache.tid, out + n);
    if (stamp.newline) out[n++] = '\n';
    out[n++] = ' ';
    return n;
}

// The stamp of a line of `flags` logged now by the calling thread.
LineStamp stamp_now(unsigned flags) {
    LogState& s = st();
    LineStamp stamp;
    stamp.plain = (flags & LOG_PLAIN_LINE) || s.timestamps_suppressed.load(std::memory_order_relaxed);
    stamp.newline = !(flags & LOG_NO_NEWLINE);
    if (!stamp.plain) {
        stamp.show_us = s.verbosity.load(std::memory_order_relaxed) >= 4;
        const tod_value tv = line_time(s.time_generation.load(std::memory_order_relaxed));
        stamp.sec = tv.sec;
        stamp.usec = tv.usec;
        stamp.tid = kernel::currentThreadId();
    }
    return stamp;
}

// A message text as the file holds it: cut at the longest length on a whole
// character (an escape is never cut in two), every control character
// escaped. `text` (len bytes) goes into `out` (kAreaSize bytes); the
// escaped length.
size_t file_text(const char* text, size_t len, char* out) {
    if (len >= static_cast<size_t>(LOG_MESSAGE_MAX))
        len = qor::platform::wholeUtf8Length(std::string_view(text, len));
    return qor::platform::escapeLogText(out, kAreaSize, std::string_view(text, len));
}

// The escaped texts of recent records, by format and argument bytes. A
// record's text follows from its format and its argument bytes alone (a
// string is either copied in or read-only data, which never changes), so a
// record with the same bytes as a kept one has the same text: the
// per-packet traces, most of them the same texts packet after packet (one
// format often with a few arguments, "enter %s" of each function), are then
// neither replayed nor escaped again. Static memory only: the replay may
// run in a crash signal's handler.
class RecordTexts {
public:
    static constexpr size_t kSlots = 128;
    static constexpr size_t kMaxArgs = 64;
    static constexpr size_t kMaxText = 192;

    struct Slot {
        const char* format = nullptr;
        size_t argBytes = 0;
        size_t len = 0;
        char args[kMaxArgs];
        char text[kMaxText];
    };

    // The slot of a record of this format with these argument bytes: it
    // holds their text when matches() says so.
    Slot& slotFor(const char* format, const char* args, size_t argBytes) {
        uint64_t h = reinterpret_cast<uintptr_t>(format) * 0x9E3779B97F4A7C15ull;
        uint64_t word = 0;
        std::memcpy(&word, args, std::min<size_t>(argBytes, sizeof word));
        h ^= word * 0xC2B2AE3D27D4EB4Full;
        if (argBytes > sizeof word) {
            std::memcpy(&word, args + argBytes - sizeof word, sizeof word);
            h ^= (word + argBytes) * 0x165667B19E3779F9ull;
        }
        return slots_[(h >> 32) & (kSlots - 1)];
    }
    static bool matches(const Slot& s, const char* format, const char* args, size_t argBytes) {
        return s.format == format && s.argBytes == argBytes && std::memcmp(s.args, args, argBytes) == 0;
    }
    // Keeps a record's text in its slot, replacing what it held (a text or
    // arguments too long to keep leave the slot empty).
    static void keep(Slot& s, const char* format, const char* args, size_t argBytes, const char* text,
                     size_t len) {
        if (argBytes > kMaxArgs || len > kMaxText) {
            s.format = nullptr;
            return;
        }
        s.format = format;
        s.argBytes = argBytes;
        std::memcpy(s.args, args, argBytes);
        std::memcpy(s.text, text, len);
        s.len = len;
    }

private:
    Slot slots_[kSlots];
};

// The writer's side of a message logged as a record: the text replayed from
// the format and the arguments the call had, then made a line as the
// calling thread would have made it. Runs under the log's lock only, so one
// set of areas serves; takes no heap block (it may run in a crash signal's
// handler).
size_t render_record(const char* rec, size_t n, char* out, size_t cap) {
    struct Areas {
        char text[kAreaSize];
        char escaped[kAreaSize];
        LineTexts texts;
        RecordTexts recent;
    };
    static Areas areas;
    LogRecordHead head;
    if (!log_record_head(rec, n, &head)) return 0;
    const char* args = rec + sizeof head;
    RecordTexts::Slot& kept = areas.recent.slotFor(head.format, args, head.argBytes);
    const char* escaped = kept.text;
    size_t len = kept.len;
    if (!RecordTexts::matches(kept, head.format, args, head.argBytes)) {
        const int formatted = log_record_text(rec, n, areas.text, kAreaSize);
        if (formatted < 0) return 0;
        len = formatted < kAreaSize ? static_cast<size_t>(formatted) : std::strlen(areas.text);
        len = file_text(areas.text, len, areas.escaped);
        escaped = areas.escaped;
        RecordTexts::keep(kept, head.format, args, head.argBytes, escaped, len);
    }
    const char* prefix = head.prefix ? head.prefix : "";
    const char* sep = head.prefix ? " " : "";
    if (line_room(prefix, sep, len) > cap) return LogOutputHooks::kNoRoom;
    LineStamp stamp;
    stamp.plain = head.layout & LogRecordHead::kPlain;
    stamp.newline = !(head.layout & LogRecordHead::kNoNewline);
    stamp.show_us = head.layout & LogRecordHead::kShowUs;
    stamp.sec = head.sec;
    stamp.usec = head.usec;
    stamp.tid = head.tid;
    return build_line(out, stamp, prefix, sep, escaped, len, areas.texts,
                      st().time_generation.load(std::memory_order_relaxed));
}

// Queues the message as a record for the writer to format, when everything
// of it can be replayed there exactly and nothing must see its text now (an
// output callback, the --log redirection); false when the caller formats
// it itself.
bool log_as_record(unsigned flags, uint32_t code, const char* format, va_list args) {
    LogState& s = st();
    if ((flags & (LOG_NO_FILE | LOG_OPTIONS_ERROR)) || ((flags & LOG_WITH_SYSERR) && code)) return false;
    if (s.redirected.load(std::memory_order_relaxed)) return false;
    if (!s.forked.load(std::memory_order_relaxed)) {
        if (const log_output_callback* cb = s.cb.load(); cb && cb->func) return false;
    }
    // A format that cannot be replayed is refused by log_record_make below
    // (one look-up of the format, not two); the stamp is then wasted, which
    // is rare.
    const LineStamp stamp = stamp_now(flags);
    LogRecordHead head;
    const char* prefix = s.prefix.load();
    head.prefix = (flags & LOG_NO_PREFIX) ? nullptr : prefix;
    head.sec = stamp.sec;
    head.usec = stamp.usec;
    head.tid = stamp.tid;
    head.layout = (stamp.plain ? LogRecordHead::kPlain : 0) | (stamp.show_us ? LogRecordHead::kShowUs : 0) |
                  (stamp.newline ? 0 : LogRecordHead::kNoNewline);
    alignas(8) thread_local char record[kLogRecordMax];
    va_list copy;
    va_copy(copy, args);
    const size_t n = log_record_make(record, sizeof record, head, format, copy);
    va_end(copy);
    if (n == 0) return false;
    s.output->put(record, n, LogItem::record);
    return true;
}

// The line the log's writer adds once it can write again after dropping
// lines, in the layout of the other lines.
size_t drop_notice(char* out, size_t cap, unsigned long long lines, const char* why) {
    char text[kAreaSize];
    const int n = std::snprintf(text, sizeof text, "%llu log line(s) dropped: %s", lines, why);
    if (n <= 0) return 0;
    const size_t len = std::min(static_cast<size_t>(n), sizeof text - 1);
    char line[kAreaSize + 128];
    thread_local LineTexts cache;
    const size_t k = build_line(line, stamp_now(1), "", "", text, len, cache,
                                st().time_generation.load(std::memory_order_relaxed));
    const size_t taken = std::min(k, cap);
    std::memcpy(out, line, taken);
    return taken;
}

// The caller's two text areas, kept per thread so a line takes no heap
// block. A message written while the thread is inside the writer already
// (the output callback logging) takes blocks of its own arena instead.
struct TextAreas {
    char a[kAreaSize];
    char b[kAreaSize];
    bool busy;
};
thread_local TextAreas t_areas;

void set_last_error_from_errno() {
    kernel::setLastError(kernel::errorFromErrno(errno));
}

std::string wide_to_utf8(const wchar_t* w) {
    std::string out;
    for (; w && *w; ++w)
        qor::appendUtf8(out, static_cast<char32_t>(*w));
    return out;
}

int64_t default_now() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

void log_message(unsigned flags, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    log_message_va(flags, format, ap);
    va_end(ap);
}

void log_message_va(unsigned flags, const char* format, va_list args) {
    const uint32_t code = kernel::lastError();
    LogState& s = st();
    // The usual message (the per-packet traces among them) is formatted by
    // the log's writer thread, not by the thread that logs.
    if (log_as_record(flags, code, format, args)) {
        if ((flags & LOG_FATAL) && s.verbosity.load() >= 1 && log_should_print(1))
            log_message(1, "Exiting due to fatal error");
        return;
    }
    gc_scope gc;
    TextAreas& areas = t_areas;
    const bool nested = areas.busy;
    char* m1 = nested ? static_cast<char*>(gc_arena_malloc(kAreaSize, false, gc.get())) : areas.a;
    char* m2 = nested ? static_cast<char*>(gc_arena_malloc(kAreaSize, false, gc.get())) : areas.b;
    areas.busy = true;
    struct Release {
        TextAreas& areas;
        bool nested;
        ~Release() {
            if (!nested) areas.busy = false;
        }
    } release{areas, nested};

    int formatted;
    {
        // The usual formats take the quick road; anything else, or a text
        // that does not fit, the C library's.
        va_list copy;
        va_copy(copy, args);
        formatted = quick_format(m1, kAreaSize, format, copy);
        va_end(copy);
        if (formatted < 0) formatted = std::vsnprintf(m1, kAreaSize, format, args);
    }
    m1[kAreaSize - 1] = 0;
    // The text's length, known from the formatting unless a wrap below replaces it.
    size_t m1_len =
        formatted >= 0 && formatted < kAreaSize ? static_cast<size_t>(formatted) : std::strlen(m1);

    if ((flags & LOG_WITH_SYSERR) && code) {
        bounded_snprintf(m2, kAreaSize, "%s: %s (errno=%d)", m1, win32_error_text(code, gc.get()),
                         static_cast<int>(code));
        std::swap(m1, m2);
        m1_len = std::strlen(m1);
    }
    if (flags & LOG_OPTIONS_ERROR) {
        bounded_snprintf(m2, kAreaSize, "Options error: %s", m1);
        std::swap(m1, m2);
        m1_len = std::strlen(m1);
    }
    // Every line's text is escaped, whoever wrote it.
    m1_len = file_text(m1, m1_len, m2);
    std::swap(m1, m2);

    const char* prefix = s.prefix.load();
    const char* sep = " ";
    if ((flags & LOG_NO_PREFIX) || !prefix) prefix = sep = "";

    if (!s.forked.load()) {
        if (const log_output_callback* cb = s.cb.load(); cb && cb->func) {
            bounded_snprintf(m2, kAreaSize, "%s%s%s", prefix, sep, m1);
            cb->func(cb->arg, flags, m2);
        }
    }

    if (!(flags & LOG_NO_FILE)) {
        // The whole line is built first (in a buffer whose capacity the
        // thread keeps) and queued in one piece.
        thread_local std::string line;
        thread_local LineTexts cache;
        const size_t room = line_room(prefix, sep, m1_len);
        if (line.size() < room) line.resize(room);
        const size_t n = build_line(line.data(), stamp_now(flags), prefix, sep, m1, m1_len, cache,
                                    s.time_generation.load(std::memory_order_relaxed));
        if (s.redirected.load()) {
            std::lock_guard lock(s.fp_m);
            if (s.fp) {
                std::fwrite(line.data(), 1, n, s.fp);
                std::fflush(s.fp);
            }
        } else {
            s.output->put(line.data(), n);
        }
    }

    if ((flags & LOG_FATAL) && s.verbosity.load() >= 1 && log_should_print(1))
        log_message(1, "Exiting due to fatal error");
}

bool log_level_enabled(unsigned flags) {
    return st().verbosity.load() >= static_cast<int>(flags & LOG_LEVEL_MASK);
}

bool log_should_print(unsigned flags) {
    LogState& s = st();
    const int limit = s.mute_limit.load();
    if (limit <= 0 || (flags & LOG_NO_MUTE)) return true;
    const int c = static_cast<int>(flags >> LOG_MUTE_CATEGORY_SHIFT);
    bool note_triggered = false;
    int suppressed = 0;
    bool result = true;
    {
        std::lock_guard lock(s.mute_m);
        if (c && c == s.mute_category) {
            if (s.mute_count == limit) note_triggered = true;
            if (++s.mute_count > limit) result = false;
        } else {
            if (s.mute_count > limit) suppressed = s.mute_count - limit;
            s.mute_count = 1;
            s.mute_category = c;
        }
    }
    // The notes are written after the lock is dropped: writing them goes
    // through the writer, which must not wait on the mute lock.
    const bool verbose = s.verbosity.load() >= 1;
    if (note_triggered && verbose) log_message(LOG_NO_MUTE | 1, "NOTE: --mute triggered...");
    if (suppressed && verbose)
        log_message(LOG_NO_MUTE | 1, "%d variation(s) on previous %d message(s) suppressed by --mute",
                    suppressed, limit);
    return result;
}

bool log_enabled(unsigned flags) {
    return log_level_enabled(flags) && log_should_print(flags);
}

void fatal_stop() {
    // The lines that led here go out before the process ends.
    log_write_out_for_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

void assertion_failed_break(const char* module, int line, const char* expression) {
    if (log_should_print(LOG_FATAL)) {
        if (expression)
            log_message(LOG_FATAL, "Assertion failed at %s:%d (%s)", module, line, expression);
        else
            log_message(LOG_FATAL, "Assertion failed at %s:%d", module, line);
    }
    fatal_stop();
}

void fatal_out_of_memory() {
    static const char kText[] = "Tunnel: Out of Memory\n";
    ssize_t r = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)r;
    // Without allocating, and without waiting on a lock that may be ours.
    st().output->flushForCrash();
    std::_Exit(1);
}

void log_file_end_threads() {
    st().output->endThread();
}

void log_write_out_for_exit() {
    LogState& s = st();
    {
        std::lock_guard lock(s.fp_m);
        if (s.fp) std::fflush(s.fp);
    }
    s.output->finish();
}

void log_flush() {
    LogState& s = st();
    {
        std::lock_guard lock(s.fp_m);
        if (s.fp) std::fflush(s.fp);
    }
    s.output->flush();
}

unsigned long long log_lines_formatted_by_writer() {
    return st().output->rendered();
}

namespace {

void reset_settings(LogState& s) {
    s.verbosity.store(1);
    s.mute_limit.store(0);
    {
        std::lock_guard lock(s.mute_m);
        s.mute_count = 0;
        s.mute_category = 0;
    }
    s.timestamps_suppressed.store(false);
}

}  // namespace

void log_state_reset() {
    LogState& s = st();
    reset_settings(s);
    s.redirected.store(false);
    {
        // The forgotten file is closed rather than leaked (after what was
        // queued for it); the next line opens (and empties) it again.
        std::lock_guard lock(s.fp_m);
        if (s.fp) std::fclose(s.fp);
        s.fp = nullptr;
    }
    s.output->reset();
    s.time_generation.fetch_add(1);
    log_install_platform_sink();
}

void log_settings_reset() {
    LogState& s = st();
    reset_settings(s);
    s.time_generation.fetch_add(1);
    log_install_platform_sink();
}

bool debug_level_set(int level) {
    st().verbosity.store(integer_clamp(level, 0, LOG_VERBOSITY_MAX));
    return true;
}
int debug_level_get() {
    return st().verbosity.load();
}
int log_mute_limit_get() {
    return st().mute_limit.load();
}
bool log_mute_limit_set(int n) {
    if (n < 0) return false;
    st().mute_limit.store(n);
    return true;
}
void log_timestamps_suppress() {
    st().timestamps_suppressed.store(true);
}
void log_mark_forked() {
    st().forked.store(true);
}
const char* log_prefix_get() {
    return st().prefix.load();
}

const log_output_callback* log_output_callback_get() {
    return st().cb.load();
}

// Every text or record set stays alive: another thread may be using an
// older one. Nothing on the roads sets them, so the lists stay tiny.
void log_prefix_set(const char* prefix) {
    static std::mutex m;
    static std::deque<std::string> texts;
    if (!prefix) {
        st().prefix.store(nullptr);
        return;
    }
    std::lock_guard lock(m);
    texts.emplace_back(prefix);
    st().prefix.store(texts.back().c_str());
}

void log_output_callback_set(const log_output_callback* cb) {
    static std::mutex m;
    static std::deque<log_output_callback> records;
    if (!cb) {
        st().cb.store(nullptr);
        return;
    }
    std::lock_guard lock(m);
    records.push_back(*cb);
    st().cb.store(&records.back());
}

FILE* log_file_get() {
    LogState& s = st();
    {
        std::lock_guard lock(s.fp_m);
        if (s.fp) return s.fp;
    }
    if (!s.output->openNow()) return nullptr;
    std::lock_guard lock(s.fp_m);
    if (!s.stream) {
        cookie_io_functions_t io{};
        io.write = stream_write;
        s.stream = ::fopencookie(nullptr, "w", io);
        if (s.stream) std::setvbuf(s.stream, nullptr, _IONBF, 0);
    }
    return s.stream;
}

void log_file_path_set(const char* path) {
    st().output->setPath((path && *path) ? path : "app.log");
}

std::string log_file_path_get() {
    return st().output->path();
}

void log_file_limit_set(long bytes) {
    st().output->setLimit(bytes);
}

void log_install_platform_sink() {
    using qor::platform::LogLevel;
    qor::platform::setLogSink([](LogLevel level, std::string_view text) {
        unsigned flags;
        switch (level) {
            case LogLevel::Debug:
                flags = LOG_DEBUG | 7;
                break;
            case LogLevel::Info:
                flags = 3;
                break;
            case LogLevel::Warning:
                flags = LOG_WARNING;
                break;
            default:
                flags = LOG_ERROR | LOG_NO_MUTE;
                break;
        }
        if (log_enabled(flags)) log_message(flags, "%.*s", static_cast<int>(text.size()), text.data());
    });
}

void syscall_result_report(int status, const char* description, const void* tt) {
    const uint32_t code = kernel::lastError();
    LogState& s = st();
    const unsigned verbose = s.check_verbose.load();
    const unsigned info = s.check_info.load();
    if (log_enabled(verbose)) {
        log_message(verbose, "%s %s returned %d", "", description, status);
        if (verbose & LOG_FATAL) fatal_stop();
    }
    if (status >= 0) return;
    gc_scope gc;
    const char* driver_text = nullptr;
    if (tt) {
        if (tap_driver_info_hook hook = engine_hooks_get().tap_driver_info) driver_text = hook(tt, gc.get());
    }
    if (syscall_error_ignored(code)) return;
    if (log_enabled(info)) {
        if (driver_text)
            log_message(info, "%s %s [%s]: %s (code=%d)", description, "", driver_text,
                        win32_error_text(code, gc.get()), static_cast<int>(code));
        else
            log_message(info, "%s %s: %s (code=%d)", description, "", win32_error_text(code, gc.get()),
                        static_cast<int>(code));
        if (info & LOG_FATAL) fatal_stop();
    }
    if (int delay = s.check_delay.load(); delay > 0) kernel::sleepMs(static_cast<uint32_t>(delay));
}

void syscall_check_levels_set() {
    st().check_info.store(LOG_IO_ERROR);
    st().check_verbose.store(LOG_IO_TRACE);
}
void syscall_check_levels_reset() {
    st().check_info.store(0);
    st().check_verbose.store(0);
}
unsigned syscall_check_info_level() {
    return st().check_info.load();
}
unsigned syscall_check_verbose_level() {
    return st().check_verbose.load();
}
void syscall_check_error_delay_set(int ms) {
    st().check_delay.store(ms < 0 ? 0 : ms);
}
int syscall_check_error_delay_get() {
    return st().check_delay.load();
}

bool syscall_error_ignored(uint32_t code) {
    return code == kernel::err::WsaEWouldBlock || code == kernel::err::WsaEInval;
}

const char* win32_error_text(uint32_t code, gc_arena* gc) {
    switch (code) {
        case 31:
            return "General failure (ERROR_GEN_FAILURE)";
        case 996:
            return "I/O Operation in progress (WSA_IO_INCOMPLETE)";
        case 997:
            return "I/O Operation in progress (ERROR_IO_PENDING)";
        case 10004:
            return "Interrupted system call (WSAEINTR)";
        case 10009:
            return "Bad file number (WSAEBADF)";
        case 10013:
            return "Permission denied (WSAEACCES)";
        case 10014:
            return "Bad address (WSAEFAULT)";
        case 10022:
            return "Invalid argument (WSAEINVAL)";
        case 10024:
            return "Too many open files (WSAEMFILE)";
        case 10035:
            return "Operation would block (WSAEWOULDBLOCK)";
        case 10036:
            return "Operation now in progress (WSAEINPROGRESS)";
        case 10037:
            return "Operation already in progress (WSAEALREADY)";
        case 10039:
            return "Destination address required (WSAEDESTADDRREQ)";
        case 10040:
            return "Message too long (WSAEMSGSIZE)";
        case 10041:
            return "Protocol wrong type for socket (WSAEPROTOTYPE)";
        case 10042:
            return "Bad protocol option (WSAENOPROTOOPT)";
        case 10043:
            return "Protocol not supported (WSAEPROTONOSUPPORT)";
        case 10044:
            return "Socket type not supported (WSAESOCKTNOSUPPORT)";
        case 10045:
            return "Operation not supported on socket (WSAEOPNOTSUPP)";
        case 10046:
            return "Protocol family not supported (WSAEPFNOSUPPORT)";
        case 10047:
            return "Address family not supported by protocol family (WSAEAFNOSUPPORT)";
        case 10048:
            return "Address already in use (WSAEADDRINUSE)";
        case 10050:
            return "Network is down (WSAENETDOWN)";
        case 10051:
            return "Network is unreachable (WSAENETUNREACH)";
        case 10052:
            return "Net dropped connection or reset (WSAENETRESET)";
        case 10053:
            return "Software caused connection abort (WSAECONNABORTED)";
        case 10054:
            return "Connection reset by peer (WSAECONNRESET)";
        case 10055:
            return "No buffer space available (WSAENOBUFS)";
        case 10056:
            return "Socket is already connected (WSAEISCONN)";
        case 10057:
            return "Socket is not connected (WSAENOTCONN)";
        case 10060:
            return "Connection timed out (WSAETIMEDOUT)";
        case 10061:
            return "Connection refused (WSAECONNREFUSED)";
        case 10062:
            return "Too many levels of symbolic links (WSAELOOP)";
        case 10063:
            return "File name too long (WSAENAMETOOLONG)";
        case 10064:
            return "Host is down (WSAEHOSTDOWN)";
        case 10065:
            return "No Route to Host (WSAEHOSTUNREACH)";
        case 10066:
            return "Directory not empty (WSAENOTEMPTY)";
        case 10067:
            return "Too many processes (WSAEPROCLIM)";
        case 10068:
            return "Too many users (WSAEUSERS)";
        case 10069:
            return "Disc Quota Exceeded (WSAEDQUOT)";
        case 10070:
            return "Stale NFS file handle (WSAESTALE)";
        case 10071:
            return "Too many levels of remote in path (WSAEREMOTE)";
        case 10091:
            return "Network SubSystem is unavailable (WSASYSNOTREADY)";
        case 10092:
            return "WINSOCK DLL Version out of range (WSAVERNOTSUPPORTED)";
        case 10093:
            return "Successful WSASTARTUP not yet performed (WSANOTINITIALISED)";
        case 11001:
            return "Host not found (WSAHOST_NOT_FOUND)";
        default:
            break;
    }
    auto text = kernel::systemErrorText(code);
    if (!text) return "[Unknown Win32 Error]";
    for (char& c : *text)
        if (c == '\r' || c == '\n') c = ' ';
    buffer out = buffer_alloc_gc(256, gc);
    buffer_append_printf(&out, "%s", text->c_str());
    return BSTR(&out);
}

const char* log_time_text(int64_t seconds, int microseconds, bool show_us, gc_arena* gc) {
    buffer out = buffer_alloc_gc(64, gc);
    if (seconds == 0) {
        tod_value tv;
        time_of_day_from_tick(&tv);
        seconds = tv.sec;
        microseconds = tv.usec;
    }
    time_t t = static_cast<time_t>(seconds);
    char text[64] = {};
    if (!ctime_r(&t, text)) text[0] = 0;
    size_t n = std::strlen(text);
    if (n && text[n - 1] == '\n') text[n - 1] = 0;
    buffer_append_printf(&out, "%s", text);
    if (show_us && microseconds) buffer_append_printf(&out, " us=%d", microseconds);
    return BSTR(&out);
}

const char* timeval_text(const time_value* tv, gc_arena* gc) {
    buffer out = buffer_alloc_gc(64, gc);
    buffer_append_printf(&out, "[%lld/%d]", static_cast<long long>(tv->sec), tv->usec);
    return BSTR(&out);
}

const char* timeval_abs_text(const time_value* tv, gc_arena* gc) {
    return log_time_text(tv->sec, tv->usec, true, gc);
}

const char* log_flags_text(unsigned flags, gc_arena* gc) {
    buffer out = buffer_alloc_gc(16, gc);
    if (flags == 1) buffer_append_printf(&out, "I");
    if (flags & LOG_FATAL) buffer_append_printf(&out, "F");
    if (flags & LOG_ERROR) buffer_append_printf(&out, "N");
    if (flags & LOG_WARNING) buffer_append_printf(&out, "W");
    if (flags & LOG_DEBUG) buffer_append_printf(&out, "D");
    return BSTR(&out);
}

frequency_limit* frequency_limit_new(int max, int per) {
    TUN_ASSERT_AT("otime", 148, max >= 0 && per >= 0);
    auto* f = static_cast<frequency_limit*>(std::calloc(1, sizeof(frequency_limit)));
    if (!f) fatal_out_of_memory();
    f->max = max;
    f->per = per;
    return f;
}

bool frequency_limit_event_allowed(frequency_limit* f) {
    if (!f->per) return true;
    const now_seconds_fn clock = engine_hooks_get().limiter_clock;
    const int64_t now = (clock ? clock : default_now)();
    if (now >= f->reset + f->per) {
        f->reset = now;
        f->n = 0;
    }
    return ++f->n <= f->max;
}

void frequency_limit_free(frequency_limit* f) {
    std::free(f);
}

void daemon_log_warning() {
    TUN_MSG(LOG_WARNING,
            "Warning on use of --daemon/--inetd: this operating system lacks daemon logging "
            "features, therefore when I become a daemon, I won't be able to log status or error "
            "messages");
}

namespace {

void redirect_fd(int fd, const char* name, bool append, bool quiet, int assert_line) {
    LogState& s = st();
    if (append && ::lseek(fd, 0, SEEK_END) < 0 && !quiet) {
        set_last_error_from_errno();
        ::close(fd);
        TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Error: cannot seek to end of --log file: %s", name);
    }
    if (s.saved_stderr.load() < 0) s.saved_stderr.store(::dup(STDERR_FILENO));
    {
        std::unique_lock lock(s.fp_m);
        if (s.fp || s.output->isOpen()) {
            lock.unlock();
            ::close(fd);
            assertion_failed_break("tun_error", assert_line, "msgfp == NULL");
        }
        FILE* fp = ::fdopen(fd, "w");
        if (!fp) {
            lock.unlock();
            set_last_error_from_errno();
            ::close(fd);
            TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Error: --log redirect failed due to _fdopen");
        }
        s.fp = fp;
    }
    if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0)
        TUN_MSG(LOG_WARNING, "Error: --log redirect of stdout/stderr failed");
    s.redirected.store(true);
}

int open_log_target(const char* name, bool append) {
    // Never truncate through a link or write into a device or FIFO.
    return platform_open_regular(name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0640);
}

}  // namespace

void log_redirect_to_file(const char* filename, bool append) {
    if (st().redirected.load()) return;
    int fd = open_log_target(filename, append);
    if (fd < 0) {
        set_last_error_from_errno();
        TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "Warning: cannot open --log file: %s", filename);
        return;
    }
    redirect_fd(fd, filename, append, false, 505);
}

void log_redirect_to_wide_file(const wchar_t* filename, bool append) {
    if (st().redirected.load()) return;
    std::string name = wide_to_utf8(filename);
    int fd = open_log_target(name.c_str(), append);
    if (fd < 0) return;
    redirect_fd(fd, name.c_str(), append, true, 600);
}

int log_original_stderr() {
    int fd = st().saved_stderr.load();
    return fd >= 0 ? fd : STDERR_FILENO;
}

void fatal_exit(int status) {
    LogState& s = st();
    if (!s.forked.load()) {
        const fatal_exit_hooks hooks = engine_hooks_get().fatal_exit;
        if (hooks.detach_device) hooks.detach_device();
        win32_global_uninit();
        if (status == 0 && hooks.print_profile) hooks.print_profile();
    }
    fatal_stop();
}

}  // namespace tunproxy
