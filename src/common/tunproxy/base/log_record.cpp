#include "common/tunproxy/base/log_record.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tunproxy {

namespace {

// --- the program's read-only data -----------------------------------------

// The read-only segments of the executable (its code, string literals and
// constants): mapped from the file and never written or unmapped while the
// process lives. Shared libraries are left out: one may be unloaded.
struct ReadOnlyRanges {
    static constexpr int kMax = 8;
    uintptr_t lo[kMax] = {};
    uintptr_t hi[kMax] = {};
    int n = 0;
};

ReadOnlyRanges scanReadOnly() {
    ReadOnlyRanges r;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* out = static_cast<ReadOnlyRanges*>(data);
            // The executable comes first.
            for (int i = 0; i < info->dlpi_phnum && out->n < ReadOnlyRanges::kMax; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
                out->lo[out->n] = info->dlpi_addr + ph.p_vaddr;
                out->hi[out->n] = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
                ++out->n;
            }
            return 1;  // the executable only
        },
        &r);
    return r;
}

// --- conversions ----------------------------------------------------------

enum class Length : uint8_t { none, hh, h, l, ll, j, z, t };

// One conversion of a format, where it stands and what it takes. Plain
// data: a layout's room on the stack costs nothing until it is filled.
struct Conversion {
    uint16_t at;      // offset of its '%' in the format
    uint8_t textLen;  // from '%' to the conversion character, inclusive
    char conv;        // '%' for "%%"
    Length length;
    bool starWidth;
    bool starPrec;
    bool bare;          // no flag, width or precision
    int16_t precision;  // digits given; -1 none
};

// The conversion at p (just past its '%'), as far as it can be replayed;
// false for anything else. "%%" is a conversion of its own ('%').
bool parseSpec(const char* p, Conversion* s) {
    *s = Conversion{0, 0, 0, Length::none, false, false, false, -1};
    const char* start = p - 1;
    if (*p == '%') {
        s->textLen = 2;
        s->conv = '%';
        return true;
    }
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'')
        ++p;
    auto digits = [](const char*& q, int* value) {
        long v = 0;
        while (*q >= '0' && *q <= '9') {
            v = v * 10 + (*q - '0');
            if (v > kLogRecordMaxField) return false;
            ++q;
        }
        *value = static_cast<int>(v);
        return *q != '$';  // positional arguments are not replayed
    };
    int width = 0;
    if (*p == '*') {
        s->starWidth = true;
        ++p;
        if (*p >= '0' && *p <= '9') return false;  // "*n$"
    } else if (!digits(p, &width)) {
        return false;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            s->starPrec = true;
            ++p;
            if (*p >= '0' && *p <= '9') return false;
        } else {
            int prec = 0;
            if (!digits(p, &prec)) return false;
            s->precision = static_cast<int16_t>(prec);
        }
    }
    const char* lengthAt = p;
    switch (*p) {
        case 'h':
            ++p;
            s->length = *p == 'h' ? (++p, Length::hh) : Length::h;
            break;
        case 'l':
            ++p;
            s->length = *p == 'l' ? (++p, Length::ll) : Length::l;
            break;
        case 'q':
            ++p;
            s->length = Length::ll;
            break;
        case 'j':
            ++p;
            s->length = Length::j;
            break;
        case 'z':
        case 'Z':
            ++p;
            s->length = Length::z;
            break;
        case 't':
            ++p;
            s->length = Length::t;
            break;
        default:
            break;
    }
    switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            break;
        case 'c':
        case 's':
        case 'p':
            if (s->length != Length::none) return false;  // wide characters
            break;
        default:
            return false;  // floating point, %n, %m, ...
    }
    s->conv = *p;
    const auto len = static_cast<size_t>(p - start) + 1;
    s->bare = lengthAt == start + 1;  // nothing but a length before the conversion
    if (len >= 64) return false;
    s->textLen = static_cast<uint8_t>(len);
    return true;
}

bool isSigned(char conv) {
    return conv == 'd' || conv == 'i';
}

// The tags of a %s argument.
constexpr uint8_t kNullText = 0;
constexpr uint8_t kReadOnlyText = 1;  // the pointer
constexpr uint8_t kCopiedText = 2;    // uint16 length, the bytes

// The message text is cut at kTextCut bytes: a string longer than that
// shows no more of itself, and copying one more byte keeps the replayed
// length past the cut whenever the original was.
constexpr size_t kTextCut = 1280;

struct Writer {
    char* out;
    size_t cap;
    size_t n;
    bool ok = true;
    void put(const void* p, size_t k) {
        if (!ok || n + k > cap) {
            ok = false;
            return;
        }
        std::memcpy(out + n, p, k);
        n += k;
    }
    template <class T>
    void value(T v) {
        put(&v, sizeof v);
    }
};

struct Reader {
    const char* p;
    const char* end;
    bool ok = true;
    template <class T>
    T value() {
        T v{};
        if (!ok || static_cast<size_t>(end - p) < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        return v;
    }
    const char* bytes(size_t k) {
        if (!ok || static_cast<size_t>(end - p) < k) {
            ok = false;
            return nullptr;
        }
        const char* at = p;
        p += k;
        return at;
    }
};

// The output of the replay: what vsnprintf into (out, cap) would hold.
struct Text {
    char* out;
    size_t cap;
    size_t written = 0;  // bytes in out
    size_t total = 0;    // bytes of the whole text
    void put(const char* p, size_t k) {
        const size_t room = cap - 1 - written;
        const size_t take = std::min(k, room);
        std::memcpy(out + written, p, take);
        written += take;
        total += k;
    }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// snprintf of one conversion with its '*' values and its argument.
template <class T>
int formatOne(char* buf, size_t cap, const char* spec, const Conversion& s, int width, int prec, T v) {
    if (s.starWidth && s.starPrec) return std::snprintf(buf, cap, spec, width, prec, v);
    if (s.starWidth) return std::snprintf(buf, cap, spec, width, v);
    if (s.starPrec) return std::snprintf(buf, cap, spec, prec, v);
    return std::snprintf(buf, cap, spec, v);
}
#pragma GCC diagnostic pop

template <class Signed, class Unsigned>
int formatInteger(char* buf, size_t cap, const char* spec, const Conversion& s, int width, int prec,
                  uint64_t raw) {
    if (isSigned(s.conv)) return formatOne(buf, cap, spec, s, width, prec, static_cast<Signed>(raw));
    return formatOne(buf, cap, spec, s, width, prec, static_cast<Unsigned>(raw));
}

}  // namespace

bool log_read_only(const void* p) {
    static const ReadOnlyRanges ranges = scanReadOnly();
    const auto a = reinterpret_cast<uintptr_t>(p);
    for (int i = 0; i < ranges.n; ++i)
        if (a >= ranges.lo[i] && a < ranges.hi[i]) return true;
    return false;
}

namespace {

// The conversions of a format, found once per format for both sides: the
// thread that logs takes the arguments by them, the replay formats by them.
// A format is read-only data, so what was found for its address holds for
// the life of the process. The conversions follow the head in memory.
struct FormatLayout {
    static constexpr int kMaxConversions = 32;
    const char* format;
    bool replayable;
    uint8_t count;
    const Conversion* conversions() const { return reinterpret_cast<const Conversion*>(this + 1); }
};

// A layout made where the cache has no room (or on the replay's side before
// it has one): on the caller's stack.
struct ParsedFormat {
    FormatLayout head;
    Conversion conversion[FormatLayout::kMaxConversions];
};
static_assert(offsetof(ParsedFormat, conversion) == sizeof(FormatLayout));
static_assert(alignof(Conversion) <= alignof(FormatLayout));

// Whether each conversion can be replayed; `out` holds them.
void parseFormat(const char* format, ParsedFormat* out) {
    out->head.format = format;
    out->head.replayable = false;
    out->head.count = 0;
    for (const char* at = std::strchr(format, '%'); at; at = std::strchr(at, '%')) {
        Conversion c;
        if (out->head.count == FormatLayout::kMaxConversions || at - format > UINT16_MAX ||
            !parseSpec(at + 1, &c))
            return;
        c.at = static_cast<uint16_t>(at - format);
        out->conversion[out->head.count++] = c;
        at += c.textLen;
    }
    out->head.replayable = true;
}

// One cache for the whole process, read without a lock by every thread that
// logs and by the replay (in a crash signal's handler too): a table of
// layouts by format address, each written once into a pool of static memory
// and then published; nothing in it is ever changed or freed. A format that
// finds no room is parsed at each call instead.
class LayoutCache {
public:
    static constexpr size_t kSlots = 1024;
    static constexpr int kProbes = 16;
    static constexpr size_t kPoolBytes = 64 * 1024;

    const FormatLayout* find(const char* format) const {
        size_t i = slotOf(format);
        for (int probe = 0; probe < kProbes; ++probe, i = (i + 1) & (kSlots - 1)) {
            const FormatLayout* l = slots_[i].load(std::memory_order_acquire);
            if (!l) return nullptr;
            if (l->format == format) return l;
        }
        return nullptr;
    }

    // The cached layout of the format once it is parsed; `scratch` holds it
    // when the cache has no room.
    const FormatLayout* get(const char* format, ParsedFormat* scratch) {
        if (const FormatLayout* l = find(format)) return l;
        // Only read-only data keeps its text at its address: any other
        // format is formatted by its caller.
        if (!log_read_only(format)) {
            scratch->head = FormatLayout{format, false, 0};
            return &scratch->head;
        }
        parseFormat(format, scratch);
        const size_t bytes =
            (sizeof(FormatLayout) + scratch->head.count * sizeof(Conversion) + 7) & ~size_t{7};
        const size_t at = used_.fetch_add(bytes, std::memory_order_relaxed);
        if (at + bytes > kPoolBytes) return &scratch->head;
        auto* l = reinterpret_cast<FormatLayout*>(pool_ + at);
        std::memcpy(static_cast<void*>(l), scratch, bytes);
        size_t i = slotOf(format);
        for (int probe = 0; probe < kProbes; ++probe, i = (i + 1) & (kSlots - 1)) {
            const FormatLayout* seen = nullptr;
            if (slots_[i].compare_exchange_strong(seen, l, std::memory_order_acq_rel)) return l;
            if (seen->format == format) return seen;  // another thread was first
        }
        return &scratch->head;
    }

private:
    static size_t slotOf(const char* format) {
        const auto a = reinterpret_cast<uintptr_t>(format);
        return ((a >> 3) ^ (a >> 13)) & (kSlots - 1);
    }
    std::atomic<const FormatLayout*> slots_[kSlots] = {};
    std::atomic<size_t> used_{0};
    alignas(8) char pool_[kPoolBytes] = {};
};

constinit LayoutCache g_layouts;

}  // namespace

bool log_format_replayable(const char* format) {
    ParsedFormat scratch;
    return format && g_layouts.get(format, &scratch)->replayable;
}

size_t log_record_make(char* out, size_t cap, const LogRecordHead& head, const char* format, va_list args) {
    if (!format || cap < sizeof(LogRecordHead)) return 0;
    ParsedFormat scratch;
    const FormatLayout* layout = g_layouts.get(format, &scratch);
    if (!layout->replayable) return 0;
    Writer w{out, cap, sizeof(LogRecordHead)};
    for (int i = 0; i < layout->count; ++i) {
        const Conversion& s = layout->conversions()[i];
        if (s.conv == '%') continue;
        if (s.starWidth) {
            const int v = va_arg(args, int);
            if (v < -kLogRecordMaxField || v > kLogRecordMaxField) return 0;
            w.value<int32_t>(v);
        }
        int precision = s.precision;
        if (s.starPrec) {
            precision = va_arg(args, int);
            // A negative precision counts as none; a large one is refused
            // for numbers (a string's precision only limits what is read).
            if (precision > kLogRecordMaxField && s.conv != 's') return 0;
            w.value<int32_t>(precision);
        }
        switch (s.conv) {
            case 's': {
                const char* text = va_arg(args, const char*);
                if (!text) {
                    w.value<uint8_t>(kNullText);
                } else if (log_read_only(text)) {
                    w.value<uint8_t>(kReadOnlyText);
                    w.value(text);
                } else {
                    const size_t most = precision >= 0 ? std::min<size_t>(precision, kTextCut) : kTextCut;
                    const auto len = static_cast<uint16_t>(::strnlen(text, most));
                    w.value<uint8_t>(kCopiedText);
                    w.value(len);
                    w.put(text, len);
                }
                break;
            }
            case 'p':
                w.value(va_arg(args, void*));
                break;
            case 'c':
                w.value<uint64_t>(static_cast<uint64_t>(va_arg(args, int)));
                break;
            default: {
                uint64_t v = 0;
                const bool sign = isSigned(s.conv);
                switch (s.length) {
                    case Length::none:
                    case Length::hh:
                    case Length::h:
                        v = sign ? static_cast<uint64_t>(va_arg(args, int)) : va_arg(args, unsigned);
                        break;
                    case Length::l:
                        v = sign ? static_cast<uint64_t>(va_arg(args, long)) : va_arg(args, unsigned long);
                        break;
                    case Length::ll:
                        v = sign ? static_cast<uint64_t>(va_arg(args, long long))
                                 : va_arg(args, unsigned long long);
                        break;
                    case Length::j:
                        v = sign ? static_cast<uint64_t>(va_arg(args, intmax_t)) : va_arg(args, uintmax_t);
                        break;
                    case Length::z:
                        v = sign ? static_cast<uint64_t>(va_arg(args, ssize_t)) : va_arg(args, size_t);
                        break;
                    case Length::t:
                        v = static_cast<uint64_t>(va_arg(args, ptrdiff_t));
                        break;
                }
                w.value(v);
                break;
            }
        }
    }
    if (!w.ok) return 0;
    LogRecordHead h = head;
    h.format = format;
    h.argBytes = static_cast<uint32_t>(w.n - sizeof(LogRecordHead));
    std::memcpy(out, &h, sizeof h);
    return w.n;
}

bool log_record_head(const char* rec, size_t n, LogRecordHead* head) {
    if (n < sizeof(LogRecordHead)) return false;
    std::memcpy(head, rec, sizeof *head);
    return head->format && n == sizeof(LogRecordHead) + head->argBytes;
}

int log_record_text(const char* rec, size_t n, char* out, size_t cap) {
    LogRecordHead head;
    if (cap == 0 || !log_record_head(rec, n, &head)) return -1;
    Reader r{rec + sizeof head, rec + n};
    Text text{out, cap};
    char spec[64];
    char piece[kTextCut + kLogRecordMaxField + 64];
    char copied[kTextCut + 1];
    // One conversion at `at`; false when the record does not hold what it
    // takes.
    auto convert = [&](const char* at, const Conversion& s) -> bool {
        if (s.conv == '%') {
            text.put("%", 1);
            return true;
        }
        // The plainest conversions (most of them) without the C library:
        // %s, and %d %i %u in their full width, come out the same.
        if (s.bare && s.conv == 's') {
            const auto tag = r.value<uint8_t>();
            if (tag == kNullText) {
                text.put("(null)", 6);
            } else if (tag == kReadOnlyText) {
                const char* arg = r.value<const char*>();
                if (!r.ok || !arg) return false;
                text.put(arg, std::strlen(arg));
            } else {
                const auto len = r.value<uint16_t>();
                const char* bytes = r.bytes(len);
                if (!r.ok || tag != kCopiedText) return false;
                text.put(bytes, len);
            }
            return true;
        }
        if (s.bare && s.length != Length::hh && s.length != Length::h && s.conv != 'c' && s.conv != 'p' &&
            (isSigned(s.conv) || s.conv == 'u')) {
            const auto raw = r.value<uint64_t>();
            if (!r.ok) return false;
            const bool negative = isSigned(s.conv) && static_cast<int64_t>(raw) < 0;
            const uint64_t magnitude = negative ? 0 - raw : raw;
            const size_t k = log_decimal(magnitude, negative, piece);
            text.put(piece, k);
            return true;
        }
        std::memcpy(spec, at, s.textLen);
        spec[s.textLen] = 0;
        const int width = s.starWidth ? r.value<int32_t>() : 0;
        const int prec = s.starPrec ? r.value<int32_t>() : 0;
        int k = 0;
        switch (s.conv) {
            case 's': {
                const auto tag = r.value<uint8_t>();
                const char* arg = nullptr;
                if (tag == kReadOnlyText) {
                    arg = r.value<const char*>();
                } else if (tag == kCopiedText) {
                    const auto len = r.value<uint16_t>();
                    const char* bytes = r.bytes(len);
                    if (bytes && len <= kTextCut) {
                        std::memcpy(copied, bytes, len);
                        copied[len] = 0;
                        arg = copied;
                    }
                }
                if (!r.ok || (tag != kNullText && !arg)) return false;
                k = formatOne(piece, sizeof piece, spec, s, width, prec, arg);
                break;
            }
            case 'p':
                k = formatOne(piece, sizeof piece, spec, s, width, prec, r.value<void*>());
                break;
            case 'c':
                k = formatOne(piece, sizeof piece, spec, s, width, prec,
                              static_cast<int>(r.value<uint64_t>()));
                break;
            default: {
                const auto raw = r.value<uint64_t>();
                switch (s.length) {
                    case Length::none:
                    case Length::hh:
                    case Length::h:
                        k = formatInteger<int, unsigned>(piece, sizeof piece, spec, s, width, prec, raw);
                        break;
                    case Length::l:
                        k = formatInteger<long, unsigned long>(piece, sizeof piece, spec, s, width, prec,
                                                               raw);
                        break;
                    case Length::ll:
                        k = formatInteger<long long, unsigned long long>(piece, sizeof piece, spec, s, width,
                                                                         prec, raw);
                        break;
                    case Length::j:
                        k = formatInteger<intmax_t, uintmax_t>(piece, sizeof piece, spec, s, width, prec,
                                                               raw);
                        break;
                    case Length::z:
                        k = formatInteger<ssize_t, size_t>(piece, sizeof piece, spec, s, width, prec, raw);
                        break;
                    case Length::t:
                        k = formatInteger<ptrdiff_t, ptrdiff_t>(piece, sizeof piece, spec, s, width, prec,
                                                                raw);
                        break;
                }
                break;
            }
        }
        if (!r.ok || k < 0) return false;
        text.put(piece, std::min(static_cast<size_t>(k), sizeof piece - 1));
        return true;
    };
    ParsedFormat scratch;
    const FormatLayout* layout = g_layouts.get(head.format, &scratch);
    if (!layout->replayable) return -1;  // not made by log_record_make
    const char* f = head.format;
    for (int i = 0; i < layout->count; ++i) {
        const Conversion& next = layout->conversions()[i];
        const char* at = head.format + next.at;
        text.put(f, static_cast<size_t>(at - f));
        if (!convert(at, next)) return -1;
        f = at + next.textLen;
    }
    text.put(f, std::strlen(f));
    out[text.written] = 0;
    return static_cast<int>(text.total);
}
}  // namespace tunproxy
