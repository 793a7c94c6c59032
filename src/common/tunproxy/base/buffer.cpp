/*
 * Provides byte buffers, an allocation arena, bounded string helpers and a queue of buffers. A
 * buffer is a window of len bytes starting at offset inside capacity bytes: writers append behind
 * the window, readers take from its front, and prepending grows it backwards into the room before
 * offset. Operations that don't fit report failure through their result, while running out of
 * memory is fatal. Memory comes either from the heap, to be released by the caller, or from an
 * arena that frees all its blocks at once, and the two must not be mixed.
 */
#include "common/tunproxy/base/buffer.h"

#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/error.h"

namespace tunproxy {

// Each arena block carries its link in front of the payload; the header is
// padded so the payload keeps the strictest alignment.
struct alignas(std::max_align_t) gc_entry {
    gc_entry* next;
};

namespace {

// Sizes are kept below BUF_SIZE_MAX because callers cast them to the int fields of buffer right
// after this check.
void check_buffer_size(size_t size) {
    if (size > static_cast<size_t>(BUF_SIZE_MAX - 1))
        TUN_MSG(LOG_FATAL, "fatal buffer size error, size=%lu", static_cast<unsigned long>(size));
}

}  // namespace

gc_scope::~gc_scope() {
    gc_arena_free_all(&gc);
}

// With an arena the block is pushed at the front of its list and the caller gets the address
// behind the header, which must never go to free(). With a null arena it is a plain heap block
// that the caller frees.
void* gc_arena_malloc(size_t size, bool zero, gc_arena* gc) {
    void* ret;
    if (gc) {
        auto* e = static_cast<gc_entry*>(std::malloc(size + sizeof(gc_entry)));
        if (!e) fatal_out_of_memory();
        ret = e + 1;
        e->next = gc->list;
        gc->list = e;
    } else {
        // malloc(0) may return null, which would be mistaken for exhausted memory, so at least one
        // byte is requested.
        ret = std::malloc(size ? size : 1);
        if (!ret) fatal_out_of_memory();
    }
    if (zero && size) std::memset(ret, 0, size);
    return ret;
}

// Frees the newest block first, then leaves the arena empty and ready for use again.
void gc_arena_free_all(gc_arena* gc) {
    if (!gc) return;
    gc_entry* e = gc->list;
    while (e) {
        // The link lives inside the block, so it must be read before the block is freed.
        gc_entry* next = e->next;
        std::free(e);
        e = next;
    }
    gc->list = nullptr;
}

// Moves all blocks of src to the front of dest without copying, so pointers into them stay valid
// and now live as long as dest. With src A, B and dest C the result is A, B, C. The two must be
// different arenas.
void gc_arena_adopt(gc_arena* dest, gc_arena* src) {
    if (!dest || !src || !src->list) return;
    gc_entry* last = src->list;
    while (last->next)
        last = last->next;
    last->next = dest->list;
    dest->list = src->list;
    // Emptying src keeps the moved blocks from being freed a second time.
    src->list = nullptr;
}

// A null arena gives a heap copy for the caller to free; a null string gives null.
char* gc_strdup(const char* str, gc_arena* gc) {
    if (!str) return nullptr;
    size_t n = std::strlen(str) + 1;
    char* ret;
    if (gc) {
        ret = static_cast<char*>(gc_arena_malloc(n, false, gc));
    } else {
        ret = static_cast<char*>(std::calloc(1, n));
        if (!ret) fatal_out_of_memory();
    }
    std::memcpy(ret, str, n);
    return ret;
}

size_t array_size_checked(size_t n, size_t element_size, size_t extra) {
    unsigned long long total = static_cast<unsigned long long>(n) * element_size + extra;
    // The product may wrap even in 64 bits, so n is also checked by division. For 8-byte elements
    // n may be at most 536870911, which makes 4294967288 bytes and leaves room for an extra of up
    // to 7.
    if ((element_size && n > 0xFFFFFFFFull / element_size) || total > 0xFFFFFFFFull)
        TUN_MSG(LOG_FATAL, "attemped allocation of excessively large array");
    return static_cast<size_t>(total);
}

// The memory is zeroed and belongs to the caller, who releases it with buffer_free. Size 0 still
// gets a real byte, so data is non-null while capacity is 0.
buffer buffer_alloc(size_t size) {
    check_buffer_size(size);
    buffer buf;
    buf.data = static_cast<uint8_t*>(std::calloc(1, size ? size : 1));
    if (!buf.data) fatal_out_of_memory();
    buf.capacity = static_cast<int>(size);
    return buf;
}

// Only the first byte is cleared, enough to read as an empty string; the rest is uninitialised.
// When an arena is given, the buffer must not go to buffer_free.
buffer buffer_alloc_gc(size_t size, gc_arena* gc) {
    check_buffer_size(size);
    buffer buf;
    buf.data = static_cast<uint8_t*>(gc_arena_malloc(size, false, gc));
    buf.capacity = static_cast<int>(size);
    if (size) buf.data[0] = 0;
    return buf;
}

// Wraps the caller's memory without copying, so that memory must outlive the buffer and must not
// be released through it. The window covers everything, leaving no room to append. The const is
// cast away only to fit the field.
void buffer_set_read(buffer* buf, const uint8_t* data, size_t size) {
    check_buffer_size(size);
    buf->capacity = buf->len = static_cast<int>(size);
    buf->offset = 0;
    buf->data = const_cast<uint8_t*>(data);
}

// Wraps the caller's memory as an empty buffer to be filled; ownership stays with the caller.
void buffer_set_write(buffer* buf, uint8_t* data, size_t size) {
    check_buffer_size(size);
    buf->capacity = static_cast<int>(size);
    buf->offset = buf->len = 0;
    buf->data = data;
    if (size) data[0] = 0;
}

// The terminator counts in capacity but not in len: "abc" gives capacity 4 and len 3.
buffer buffer_from_string(const char* str, gc_arena* gc) {
    TUN_ASSERT_AT("buffer", 636, str);
    size_t n = std::strlen(str);
    check_buffer_size(n + 1);
    buffer buf;
    buf.data = reinterpret_cast<uint8_t*>(gc_strdup(str, gc));
    buf.capacity = static_cast<int>(n + 1);
    buf.len = static_cast<int>(n);
    return buf;
}

// Makes a heap copy whatever src was allocated from. The offset is kept, so the clone has the same
// room for prepending; bytes outside the window are zero rather than copied. An invalid src gives
// an empty record.
buffer buffer_clone(const buffer* src) {
    buffer buf;
    if (!buffer_valid(src)) return buf;
    buf.data = static_cast<uint8_t*>(std::calloc(1, src->capacity ? src->capacity : 1));
    if (!buf.data) fatal_out_of_memory();
    buf.capacity = src->capacity;
    buf.offset = src->offset;
    buf.len = src->len;
    if (src->len) std::memcpy(buf.data + buf.offset, src->data + src->offset, src->len);
    return buf;
}

// Only for heap memory. The record is reset afterwards, so a second call on the same record does
// nothing.
void buffer_free(buffer* buf) {
    if (!buf) return;
    std::free(buf->data);
    buffer_zero_record(buf);
}

// Forgets the memory without freeing it; the bytes must already be freed or have another owner.
void buffer_zero_record(buffer* buf) {
    if (buf) *buf = buffer{};
}

// Wipes the whole capacity, not just the window, and moves offset back to 0, which gives up any
// room kept for prepending.
void buffer_clear(buffer* buf) {
    if (!buf || !buf->data) return;
    if (buf->capacity > 0) std::memset(buf->data, 0, buf->capacity);
    buf->offset = buf->len = 0;
}

// Tells whether n more bytes fit behind the window. With capacity 100, offset 20 and len 30, n may
// be up to 50; the free 20 bytes in front don't count.
bool buf_safe(const buffer* buf, int n) {
    // A negative growth is refused too: every writer copies n bytes.
    return buffer_valid(buf) && n >= 0 && n < BUF_SIZE_MAX &&
           static_cast<long>(buf->offset) + buf->len + n <= buf->capacity;
}

// Empties the window and places it at offset, reserving that many bytes for later prepends. An
// offset equal to capacity is accepted but leaves nothing to write into.
bool buf_init(buffer* buf, int offset) {
    if (!buf || !buf->data || offset < 0 || offset > buf->capacity) return false;
    buf->offset = offset;
    buf->len = 0;
    return true;
}

// Writes all n bytes or none; a refusal leaves the buffer as it was.
bool buf_write(buffer* buf, const void* src, int n) {
    if (!buf_safe(buf, n)) return false;
    if (n) std::memcpy(buffer_end(buf), src, n);
    buf->len += n;
    return true;
}

// The returned bytes already count in len, so the caller must fill all n of them before the buffer
// is read.
uint8_t* buffer_write_alloc(buffer* buf, int n) {
    if (!buf_safe(buf, n)) return nullptr;
    uint8_t* ret = buffer_end(buf);
    buf->len += n;
    return ret;
}

bool buffer_write_u8(buffer* buf, uint8_t byte) {
    if (!buffer_valid(buf) || buf->offset + buf->len >= buf->capacity) return false;
    buf->data[buf->offset + buf->len] = byte;
    buf->len += 1;
    return true;
}

bool buffer_write_u32(buffer* buf, uint32_t value) {
    // Most significant byte first: 0x01020304 is stored as 01 02 03 04.
    uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return buf_write(buf, b, 4);
}

bool buf_copy(buffer* dest, const buffer* src) {
    if (!buffer_valid(src)) return false;
    return buf_write(dest, buffer_ptr(src), BLEN(src));
}

// Replaces the contents of dest and takes over src's offset, so both have the same room in front.
bool buffer_assign(buffer* dest, const buffer* src) {
    if (!buffer_valid(src)) return false;
    // This already empties dest, so if the write below doesn't fit, dest stays empty and its
    // former contents are gone.
    if (!buf_init(dest, src->offset)) return false;
    return buf_write(dest, buffer_ptr(src), BLEN(src));
}

// Drops n bytes from the front. They stay in memory and become room that buffer_prepend can take
// back.
bool buf_advance(buffer* buf, int n) {
    if (!buffer_valid(buf) || n < 0 || n > buf->len) return false;
    buf->offset += n;
    buf->len -= n;
    return true;
}

// Moves only the end of the window. A negative n cuts bytes off; a positive n takes in bytes that
// the caller has placed behind the window itself.
bool buf_inc_len(buffer* buf, int n) {
    if (!buffer_valid(buf)) return false;
    long newlen = static_cast<long>(buf->len) + n;
    if (newlen < 0 || buf->offset + newlen > buf->capacity) return false;
    buf->len = static_cast<int>(newlen);
    return true;
}

// Grows the window backwards and returns its new start for the caller to fill. With offset 20 and
// n 4 the window then starts at 16 and is 4 bytes longer. Null means too little room in front,
// with nothing changed.
uint8_t* buffer_prepend(buffer* buf, int n) {
    if (!buffer_valid(buf) || n < 0 || buf->offset < n) return nullptr;
    buf->offset -= n;
    buf->len += n;
    return buffer_ptr(buf);
}

// Returns an empty 10-byte buffer over space just prepended to buf. It shares buf's memory and
// must not be freed on its own, and the 10 bytes count in buf's len at once, filled or not.
// Without enough room its data is null.
buffer buffer_sub_prepend(buffer* buf) {
    constexpr int kSize = 10;
    buffer ret;
    uint8_t* p = buffer_prepend(buf, kSize);
    if (p) {
        ret.data = p;
        ret.capacity = kSize;
    }
    return ret;
}

// The result is an int so that -1 for no data stays distinct from the byte 0xFF, which reads as
// 255.
int buffer_read_u8(buffer* buf) {
    if (!buffer_valid(buf) || buf->len <= 0) return -1;
    int c = buf->data[buf->offset];
    buf->offset += 1;
    buf->len -= 1;
    return c;
}

// Appends formatted text whose terminator is stored but not counted in len. Text that doesn't fit
// is cut, kept and reported as false: with 8 bytes free, "abcdefghij" adds "abcdefg" and len grows
// by 7.
bool buffer_append_vprintf(buffer* buf, const char* format, va_list args) {
    if (!buffer_valid(buf)) return false;
    int cap = buffer_forward_capacity(buf);
    if (cap < 1) return false;
    char* ptr = reinterpret_cast<char*>(buffer_end(buf));
    int n = std::vsnprintf(ptr, static_cast<size_t>(cap), format, args);
    buf->data[buf->capacity - 1] = 0;
    // vsnprintf returns the length the full text would have had, so the stored length is measured
    // instead.
    buf->len += static_cast<int>(strnlen(ptr, static_cast<size_t>(cap)));
    return n >= 0 && n < cap;
}

bool buffer_append_printf(buffer* buf, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    bool ok = buffer_append_vprintf(buf, format, ap);
    va_end(ap);
    return ok;
}

// Cuts the string to the free space less one byte for the terminator and still returns true,
// unlike buffer_append_printf, which reports a cut.
bool buffer_append_string(buffer* buf, const char* str) {
    if (!buffer_valid(buf) || !str) return false;
    int cap = buffer_forward_capacity(buf);
    if (cap <= 0) return false;
    size_t n = strnlen(str, static_cast<size_t>(cap - 1));
    char* ptr = reinterpret_cast<char*>(buffer_end(buf));
    std::memcpy(ptr, str, n);
    ptr[n] = 0;
    buf->len += static_cast<int>(n);
    return true;
}

// Here the terminator does count in len. A full buffer gives up its last byte for it: "abcd" in
// capacity 4 becomes "abc" and a zero. One that already ends in zero is left alone.
void buffer_null_terminate(buffer* buf) {
    if (!buffer_valid(buf)) return;
    uint8_t* last = buffer_last_byte(buf);
    if (last && *last == 0) return;
    if (!buf_safe(buf, 1)) {
        if (buf->len <= 0) return;
        buf->len -= 1;
    }
    buffer_write_u8(buf, 0);
}

// Strips every trailing zero, CR and LF, then adds one counted terminator: "ab\\r\\n" plus a zero,
// len 5, ends as "ab" plus a zero, len 3.
void buffer_chomp(buffer* buf) {
    while (buffer_valid(buf) && buf->len > 0) {
        uint8_t c = *buffer_last_byte(buf);
        if (c == 0 || c == '\r' || c == '\n')
            buf->len -= 1;
        else
            break;
    }
    buffer_null_terminate(buf);
}

// Removes a single LF and leaves a CR before it. The LF must be the last counted byte, so a
// counted terminator behind it prevents the removal.
void buffer_strip_trailing_newline(buffer* buf) {
    uint8_t* last = buffer_last_byte(buf);
    if (last && *last == '\n') {
        *last = 0;
        buf->len -= 1;
    }
}

void buffer_to_one_line(buffer* buf) {
    uint8_t* p = buffer_ptr(buf);
    for (int i = 0; p && i < buf->len; ++i)
        if (p[i] == '\n') p[i] = '|';
}

// Overwrites the last 10 bytes of the capacity, 9 characters and the terminator, when at most one
// free byte is left. Text that fills the buffer exactly therefore gets the mark too.
void buffer_mark_truncated(buffer* buf) {
    static const char kMark[] = "[more...]";
    if (!buffer_valid(buf)) return;
    if (buffer_forward_capacity(buf) <= 1 && buffer_forward_capacity_total(buf) > 10)
        std::memcpy(buf->data + buf->capacity - sizeof kMark, kMark, sizeof kMark);
}

bool buffer_starts_with(const buffer* buf, const char* text) {
    if (!buffer_valid(buf) || !text) return false;
    size_t n = std::strlen(text);
    return static_cast<size_t>(buf->len) >= n && std::memcmp(buffer_ptr(buf), text, n) == 0;
}

// Consumes the prefix only on a full match; otherwise the window is unchanged.
bool buffer_skip_prefix(buffer* buf, const char* text) {
    if (!buffer_starts_with(buf, text)) return false;
    return buf_advance(buf, static_cast<int>(std::strlen(text)));
}

// Returns the position counted from 1, which is also the number of bytes up to and including the
// match: LF in "ab\\ncd" gives 3.
int buffer_index_of_byte(const buffer* buf, uint8_t byte) {
    const uint8_t* p = buffer_ptr(buf);
    for (int i = 0; p && i < buf->len; ++i)
        if (p[i] == byte) return i + 1;
    return -1;
}

// Takes bytes up to a delimiter, a zero byte or the end, and consumes the delimiter without
// storing it. With a comma, "a,,b" yields "a", "" and "b", and then false: an empty token in the
// middle still counts, and only the end with nothing collected is false.
bool buffer_read_token(buffer* buf, char delimiter, char line[TOKEN_LINE_SIZE]) {
    bool eol = false;
    int n = 0;
    int c;
    do {
        c = buffer_read_u8(buf);
        if (c < 0) eol = true;
        if (c <= 0 || c == static_cast<unsigned char>(delimiter)) c = 0;
        // A token too long for the line is still consumed whole, so the next call starts at the
        // next token; the excess is discarded.
        if (n < TOKEN_LINE_SIZE) line[n++] = static_cast<char>(c);
    } while (c);
    line[TOKEN_LINE_SIZE - 1] = 0;
    return !(eol && line[0] == 0);
}

// Writes up to the first zero byte or len, whichever comes first. It makes a single write() call,
// and a short write is treated as fatal rather than continued.
void buffer_write_string_file(const buffer* buf, const char* filename, int fd) {
    const char* text = BSTR(buf);
    size_t n = text ? strnlen(text, static_cast<size_t>(BLEN(buf))) : 0;
    ssize_t written = n ? ::write(fd, text, n) : 0;
    if (written < 0 || static_cast<size_t>(written) != n)
        TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Write error on file '%s'", filename);
}

bool bounded_vsnprintf(char* dest, size_t size, const char* format, va_list args) {
    if (!size) return false;
    int n = std::vsnprintf(dest, size, format, args);
    dest[size - 1] = 0;
    // A result equal to size means the terminator displaced the last character: "abcde" in 5 bytes
    // is stored as "abcd" and gives false.
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool bounded_snprintf(char* dest, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    bool ok = bounded_vsnprintf(dest, size, format, ap);
    va_end(ap);
    return ok;
}

// Unlike strncpy the result is terminated even when src is cut; the unused tail is filled with
// zeros.
void strncpy_terminated(char* dest, const char* src, size_t size) {
    if (!size) return;
    size_t n = strnlen(src, size);
    std::memcpy(dest, src, n);
    if (n < size) std::memset(dest + n, 0, size - n);
    dest[size - 1] = 0;
}

int integer_clamp(int value, int minimum, int maximum) {
    // For an inverted range the minimum wins.
    if (maximum < minimum) return minimum;
    if (value < minimum) return minimum;
    if (value > maximum) return maximum;
    return value;
}

// Two lower-case digits per byte, with the separator between groups: 01 02 0a ff in groups of 2
// with ":" gives "0102:0aff". With a null arena the caller frees the returned text.
char* format_hex(const uint8_t* data, int n, int group, const char* separator, gc_arena* gc) {
    if (group < 1) group = 1;
    if (n < 0) n = 0;
    size_t seplen = separator ? std::strlen(separator) : 0;
    // The example above reserves 1 * 2 + 8 + 2 = 12 bytes for 9 characters. The final 2 cover the
    // terminator and a spare byte, so that complete output isn't taken for truncated below.
    buffer out = buffer_alloc_gc(seplen * (n / group) + 2 * static_cast<size_t>(n) + 2, gc);
    for (int i = 0; i < n; ++i) {
        if (separator && i && !(i % group)) buffer_append_printf(&out, "%s", separator);
        buffer_append_printf(&out, "%02x", data[i]);
    }
    buffer_mark_truncated(&out);
    return BSTR(&out);
}

// Keeps the first len characters. A len equal to the capacity costs the last character, since the
// terminator needs its place.
void string_terminate_at(char str[TERMINATE_AT_CAPACITY], int len) {
    const int capacity = TERMINATE_AT_CAPACITY;
    TUN_ASSERT_AT("buffer", 495, len >= 0 && len <= capacity && capacity > 0);
    if (len < capacity)
        str[len] = 0;
    else
        str[capacity - 1] = 0;
}

void string_chomp(char* str) {
    if (!str) return;
    size_t n = std::strlen(str);
    while (n && (str[n - 1] == '\r' || str[n - 1] == '\n'))
        str[--n] = 0;
}

const char* skip_leading_blanks(const char* str) {
    while (str && (*str == ' ' || *str == '\t'))
        ++str;
    return str;
}

// Clears only up to the first zero byte; anything stored behind it remains.
void string_wipe(char* str) {
    if (str) std::memset(str, 0, std::strlen(str));
}

int string_array_count(const char* const* array) {
    int n = 0;
    if (array)
        while (array[n])
            ++n;
    return n;
}

// Joins with single blanks into a fixed 256 bytes, so a longer result is cut to 255 characters
// without notice. An empty or null array gives "".
char* string_array_join(const char* const* array, gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    for (int i = 0; array && array[i]; ++i) {
        if (i) buffer_append_printf(&out, " ");
        buffer_append_printf(&out, "%s", array[i]);
    }
    return BSTR(&out);
}

const char* text_or_null_mark(const char* str) {
    return str ? str : "[NULL]";
}

bool char_in_class(char ch, unsigned flags) {
    // The ctype functions need values from 0 to 255; a plain char above 0x7F could be negative.
    const int c = static_cast<unsigned char>(ch);
    if (!flags) return false;
    if (flags & CC_ANY) return true;
    if ((flags & CC_NULL) && c == 0) return true;
    if ((flags & CC_ALNUM) && std::isalnum(c)) return true;
    if ((flags & CC_ALPHA) && std::isalpha(c)) return true;
    if ((flags & CC_ASCII) && c < 0x80) return true;
    if ((flags & CC_CNTRL) && std::iscntrl(c)) return true;
    if ((flags & CC_DIGIT) && std::isdigit(c)) return true;
    // Bytes from 128 up count as printable, so UTF-8 text passes this class.
    if ((flags & CC_PRINT) && c >= 32 && c != 127) return true;
    if ((flags & CC_PUNCT) && std::ispunct(c)) return true;
    if ((flags & CC_SPACE) && std::isspace(c)) return true;
    if ((flags & CC_XDIGIT) && std::isxdigit(c)) return true;
    if ((flags & CC_BLANK) && (c == ' ' || c == '\t')) return true;
    if ((flags & CC_NEWLINE) && c == '\n') return true;
    if ((flags & CC_CR) && c == '\r') return true;
    if ((flags & CC_BACKSLASH) && c == '\\') return true;
    if ((flags & CC_UNDERBAR) && c == '_') return true;
    if ((flags & CC_DASH) && c == '-') return true;
    if ((flags & CC_DOT) && c == '.') return true;
    if ((flags & CC_COMMA) && c == ',') return true;
    if ((flags & CC_COLON) && c == ':') return true;
    if ((flags & CC_SLASH) && c == '/') return true;
    if ((flags & CC_SINGLE_QUOTE) && c == '\'') return true;
    if ((flags & CC_DOUBLE_QUOTE) && c == '"') return true;
    if ((flags & CC_REVERSE_QUOTE) && c == '`') return true;
    if ((flags & CC_AT) && c == '@') return true;
    if ((flags & CC_EQUAL) && c == '=') return true;
    if ((flags & CC_LESS_THAN) && c == '<') return true;
    if ((flags & CC_GREATER_THAN) && c == '>') return true;
    if ((flags & CC_PIPE) && c == '|') return true;
    if ((flags & CC_QUESTION_MARK) && c == '?') return true;
    if ((flags & CC_ASTERISK) && c == '*') return true;
    return false;
}

// Exclusion wins over permission; an excluded of 0 forbids nothing.
bool char_in_class_excluding(char c, unsigned allowed, unsigned excluded) {
    return char_in_class(c, allowed) && !(excluded && char_in_class(c, excluded));
}

bool string_chars_in_class(const char* str, unsigned allowed, unsigned excluded) {
    TUN_ASSERT_AT("buffer", 822, str);
    for (; *str; ++str)
        if (!char_in_class_excluding(*str, allowed, excluded)) return false;
    return true;
}

// Edits in place, which works because out never gets ahead of in. With CC_ALNUM allowed, "a/b c"
// becomes "a_b_c" for the replacement '_' and "abc" for 0, which deletes. Returns true when
// nothing had to be changed.
bool string_replace_bad_chars(char* str, unsigned allowed, unsigned excluded, char replacement) {
    TUN_ASSERT_AT("buffer", 841, str);
    bool all = true;
    char* out = str;
    for (const char* in = str; *in; ++in) {
        if (char_in_class_excluding(*in, allowed, excluded)) {
            *out++ = *in;
        } else {
            all = false;
            if (replacement) *out++ = replacement;
        }
    }
    *out = 0;
    return all;
}

char* string_replace_bad_chars_copy(const char* str, unsigned allowed, unsigned excluded, char replacement,
                                    gc_arena* gc) {
    char* copy = gc_strdup(str, gc);
    if (copy) string_replace_bad_chars(copy, allowed, excluded, replacement);
    return copy;
}

void string_replace_leading(char* str, char match, char replacement) {
    // A zero match would also match the terminator and run on past the end of the string.
    TUN_ASSERT_AT("buffer", 885, match != '\0');
    while (str && *str == match)
        *str++ = replacement;
}

buffer_list* buffer_list_new() {
    auto* ol = static_cast<buffer_list*>(std::calloc(1, sizeof(buffer_list)));
    if (!ol) fatal_out_of_memory();
    return ol;
}

void buffer_list_free(buffer_list* ol) {
    if (!ol) return;
    buffer_list_reset(ol);
    std::free(ol);
}

bool buffer_list_defined(const buffer_list* ol) {
    return ol && ol->head;
}

// Frees the entries but not the list itself, and max_size stays in force.
void buffer_list_reset(buffer_list* ol) {
    if (!ol) return;
    buffer_entry* e = ol->head;
    while (e) {
        buffer_entry* next = e->next;
        buffer_free(&e->buf);
        std::free(e);
        e = next;
    }
    ol->head = ol->tail = nullptr;
    ol->size = 0;
}

void buffer_list_push(buffer_list* ol, const char* str) {
    if (!str) return;
    size_t n = std::strlen(str);
    buffer_entry* e = buffer_list_push_data(ol, str, n + 1);
    // The terminator is copied but left out of len, so merged entries join into continuous text
    // without zeros between them.
    if (e) e->buf.len = static_cast<int>(n);
}

// Copies the data into a new entry at the tail. A max_size of 0 means no limit; at the limit
// nothing is queued and null is returned.
buffer_entry* buffer_list_push_data(buffer_list* ol, const void* data, size_t size) {
    if (!ol || !data) return nullptr;
    if (ol->max_size && ol->size >= ol->max_size) return nullptr;
    auto* e = static_cast<buffer_entry*>(std::calloc(1, sizeof(buffer_entry)));
    if (!e) fatal_out_of_memory();
    ++ol->size;
    if (ol->tail) {
        TUN_ASSERT_AT("buffer", 1012, ol->head);
        ol->tail->next = e;
    } else {
        TUN_ASSERT_AT("buffer", 1017, !ol->head);
        ol->head = e;
    }
    e->buf = buffer_alloc(size);
    if (size) std::memcpy(e->buf.data, data, size);
    e->buf.len = static_cast<int>(size);
    ol->tail = e;
    return e;
}

// The pointer leads into the list and is valid only until that entry is popped, merged or reset.
buffer* buffer_list_peek(buffer_list* ol) {
    if (!ol || !ol->head) return nullptr;
    return &ol->head->buf;
}

void buffer_list_pop(buffer_list* ol) {
    if (!ol || !ol->head) return;
    buffer_entry* e = ol->head;
    ol->head = e->next;
    --ol->size;
    if (!ol->head) ol->tail = nullptr;
    buffer_free(&e->buf);
    std::free(e);
}

void buffer_list_advance(buffer_list* ol, int n) {
    buffer* buf = buffer_list_peek(ol);
    if (!buf) return;
    // n may not exceed what is left in the first entry, as an advance never crosses into the next
    // one. The advance itself happens inside the assertion, so the macro must always evaluate its
    // argument.
    TUN_ASSERT_AT("buffer", 1097, buf_advance(buf, n));
    if (!BLEN(buf)) buffer_list_pop(ol);
}

// Merges entries from the head into one.
void buffer_list_aggregate(buffer_list* ol, size_t max_len) {
    if (!ol || !ol->head) return;
    size_t size = 0;
    int count = 0;
    buffer_entry* e = ol->head;
    // The limit is tested before an entry is added, so the last one may exceed it: three entries
    // of 40 with max_len 50 merge the first two into 80 bytes.
    while (e && size <= max_len) {
        size += static_cast<size_t>(BLEN(&e->buf));
        ++count;
        e = e->next;
    }
    if (count < 2) return;
    auto* merged = static_cast<buffer_entry*>(std::calloc(1, sizeof(buffer_entry)));
    if (!merged) fatal_out_of_memory();
    merged->buf = buffer_alloc(size);
    buffer_entry* f = ol->head;
    for (int i = 0; i < count; ++i) {
        buffer_entry* next = f->next;
        buf_copy(&merged->buf, &f->buf);
        buffer_free(&f->buf);
        std::free(f);
        f = next;
    }
    merged->next = f;
    ol->head = merged;
    // When everything was merged the old tail has been freed, so tail must move to the new entry.
    if (!f) ol->tail = merged;
    ol->size -= count - 1;
}

// Reads a file into a list the caller frees with buffer_list_free. Entries keep their LF, and a
// line longer than max_line_len - 1 is spread over several entries. An empty file gives an empty
// list, an unopenable one null.
buffer_list* buffer_list_file(const char* filename, int max_line_len) {
    if (!filename || max_line_len <= 1) return nullptr;
    FILE* fp = std::fopen(filename, "r");
    if (!fp) return nullptr;
    char* line = static_cast<char*>(std::malloc(static_cast<size_t>(max_line_len)));
    if (!line) {
        std::fclose(fp);
        return nullptr;
    }
    buffer_list* bl = buffer_list_new();
    while (std::fgets(line, max_line_len, fp))
        buffer_list_push(bl, line);
    std::free(line);
    std::fclose(fp);
    return bl;
}

}  // namespace tunproxy
