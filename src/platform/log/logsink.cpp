#include "platform/log/logsink.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qor::platform {
namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
LogSink& sinkSlot() {
    static LogSink s;
    return s;
}
std::atomic<LogCrashFlush> g_crashFlush{nullptr};

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Whether any of the eight bytes of w is below 0x20 or at or above 0x7f
// (the "has less" and "has more" tests of bytes in a word: exact as to
// whether there is one).
bool outsidePrintable(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    const uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
    const uint64_t above = ((w + kOnes * (127 - 0x7E)) | w) & kHigh;
    return (below | above) != 0;
}

// The length of the well-formed UTF-8 sequence at p (n bytes available),
// 0 when the bytes there are none (or not all of one are there).
size_t sequenceLength(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (!continuation(p[i])) return 0;
    return len;
}

}  // namespace

void setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    sinkSlot() = std::move(sink);
}

void logLine(LogLevel level, std::string_view text) {
    const std::string escaped = escapeLogText(text);
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = sinkSlot();
    }
    if (sink) {
        sink(level, escaped);
        return;
    }
    static const char* names[] = {"debug", "info", "warning", "error"};
    std::fprintf(stderr, "[%s] %s\n", names[static_cast<int>(level)], escaped.c_str());
}

size_t escapeLogText(char* out, size_t cap, std::string_view text, bool keepLineFeeds) {
    static const char kDigits[] = "0123456789abcdef";
    if (cap == 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t at = 0, i = 0;
    auto fits = [&](size_t len) { return at + len <= cap - 1; };
    auto escapeByte = [&](unsigned char c) {
        out[at++] = '\\';
        out[at++] = 'x';
        out[at++] = kDigits[c >> 4];
        out[at++] = kDigits[c & 0x0F];
    };
    while (i < n) {
        // Printable ASCII runs, the usual text, in one step, looked at eight
        // bytes at a time.
        size_t run = i;
        while (run + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + run, 8);
            if (outsidePrintable(w)) break;
            run += 8;
        }
        while (run < n && p[run] >= 0x20 && p[run] < 0x7F)
            ++run;
        if (run > i) {
            const size_t take = std::min(run - i, cap - 1 - at);
            std::memcpy(out + at, p + i, take);
            at += take;
            i += take;
            if (i < run) break;
            continue;
        }
        const unsigned char c = p[i];
        if (c == '\t' || (c == '\n' && keepLineFeeds)) {
            if (!fits(1)) break;
            out[at++] = static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t len = c >= 0x80 ? sequenceLength(p + i, n - i) : 0;
        // U+0080-U+009F: C2 80 to C2 9F.
        const bool c1 = len == 2 && c == 0xC2 && p[i + 1] <= 0x9F;
        if (len > 0 && !c1) {
            if (!fits(len)) break;
            std::memcpy(out + at, p + i, len);
            at += len;
            i += len;
            continue;
        }
        const size_t count = c1 ? 2 : 1;
        if (!fits(4 * count)) break;
        for (size_t k = 0; k < count; ++k)
            escapeByte(p[i + k]);
        i += count;
    }
    out[at] = 0;
    return at;
}

std::string escapeLogText(std::string_view text, bool keepLineFeeds) {
    std::string out(text.size() * 4 + 1, '\0');
    out.resize(escapeLogText(out.data(), out.size(), text, keepLineFeeds));
    return out;
}

size_t wholeUtf8Length(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // The start of the last sequence: at most three continuation bytes back.
    size_t start = n;
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
        if (!continuation(p[n - back])) {
            start = n - back;
            break;
        }
    }
    if (start == n || p[start] < 0xC2) return n;
    const size_t want = p[start] >= 0xF0 ? 4 : p[start] >= 0xE0 ? 3 : 2;
    if (n - start >= want) return n;
    // Cut short: what is there must be the beginning of a well-formed
    // sequence; anything else is left for the escape to show.
    unsigned char padded[4] = {p[start], 0x80, 0x80, 0x80};
    for (size_t k = 1; k < n - start; ++k)
        padded[k] = p[start + k];
    if (p[start] == 0xE0 && n - start == 1) padded[1] = 0xA0;
    if (p[start] == 0xF0 && n - start == 1) padded[1] = 0x90;
    return sequenceLength(padded, want) ? start : n;
}

void setLogCrashFlush(LogCrashFlush flush) {
    g_crashFlush.store(flush, std::memory_order_release);
}

void flushLogForCrash() {
    if (LogCrashFlush f = g_crashFlush.load(std::memory_order_acquire)) f();
}

}  // namespace qor::platform
