#pragma once
// Byte buffers and the gc arena: the two facilities every module of the
// tunnel engine handles bytes and texts with. A function that returns a text
// takes an optional arena; with one the result lives until the arena is freed,
// without one it is on the heap and the caller frees it with free().

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tunproxy {

// Largest size any buffer may have (exclusive): allocators treat larger sizes
// as fatal, buf_safe refuses growth of this much or more.
constexpr int BUF_SIZE_MAX = 1000000;

struct gc_entry;

// A chain of heap blocks freed all at once.
struct gc_arena {
    gc_entry* list = nullptr;
};

// A window of readable bytes inside a block of fixed capacity.
struct buffer {
    int capacity = 0;
    int offset = 0;
    int len = 0;
    uint8_t* data = nullptr;
};

// Frees the arena when it leaves scope (for code that keeps an arena on its stack).
struct gc_scope {
    gc_arena gc;
    gc_scope() = default;
    gc_scope(const gc_scope&) = delete;
    gc_scope& operator=(const gc_scope&) = delete;
    ~gc_scope();
    gc_arena* get() { return &gc; }
};

// --- arena and allocation ---
void* gc_arena_malloc(size_t size, bool zero, gc_arena* gc);
void gc_arena_free_all(gc_arena* gc);
void gc_arena_adopt(gc_arena* dest, gc_arena* src);
char* gc_strdup(const char* str, gc_arena* gc);
size_t array_size_checked(size_t n, size_t element_size, size_t extra);

buffer buffer_alloc(size_t size);
buffer buffer_alloc_gc(size_t size, gc_arena* gc);
void buffer_set_read(buffer* buf, const uint8_t* data, size_t size);
void buffer_set_write(buffer* buf, uint8_t* data, size_t size);
buffer buffer_from_string(const char* str, gc_arena* gc);
buffer buffer_clone(const buffer* buf);
void buffer_free(buffer* buf);
void buffer_zero_record(buffer* buf);
void buffer_clear(buffer* buf);

// --- accessors ---
inline bool buffer_valid(const buffer* buf) {
    return buf && buf->data != nullptr && buf->len >= 0;
}
inline uint8_t* buffer_ptr(const buffer* buf) {
    return buffer_valid(buf) ? buf->data + buf->offset : nullptr;
}
inline int BLEN(const buffer* buf) {
    return buffer_valid(buf) ? buf->len : 0;
}
inline uint8_t* buffer_end(const buffer* buf) {
    return buffer_valid(buf) ? buf->data + buf->offset + buf->len : nullptr;
}
inline uint8_t* buffer_last_byte(const buffer* buf) {
    return (buffer_valid(buf) && buf->len > 0) ? buffer_end(buf) - 1 : nullptr;
}
inline int buffer_forward_capacity(const buffer* buf) {
    if (!buffer_valid(buf)) return 0;
    int r = buf->capacity - buf->offset - buf->len;
    return r < 0 ? 0 : r;
}
inline int buffer_forward_capacity_total(const buffer* buf) {
    if (!buffer_valid(buf)) return 0;
    int r = buf->capacity - buf->offset;
    return r < 0 ? 0 : r;
}
// The readable bytes as a NUL-terminated text (callers make sure of the NUL).
inline char* BSTR(const buffer* buf) {
    return reinterpret_cast<char*>(buffer_ptr(buf));
}

// --- buffer operations ---
bool buf_safe(const buffer* buf, int n);
bool buf_init(buffer* buf, int offset);
bool buf_write(buffer* buf, const void* src, int n);
uint8_t* buffer_write_alloc(buffer* buf, int n);
bool buffer_write_u8(buffer* buf, uint8_t byte);
bool buffer_write_u32(buffer* buf, uint32_t value);
bool buf_copy(buffer* dest, const buffer* src);
bool buffer_assign(buffer* dest, const buffer* src);
bool buf_advance(buffer* buf, int n);
bool buf_inc_len(buffer* buf, int n);
uint8_t* buffer_prepend(buffer* buf, int n);
buffer buffer_sub_prepend(buffer* buf);
int buffer_read_u8(buffer* buf);
bool buffer_append_printf(buffer* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool buffer_append_vprintf(buffer* buf, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
bool buffer_append_string(buffer* buf, const char* str);
void buffer_null_terminate(buffer* buf);
void buffer_chomp(buffer* buf);
void buffer_strip_trailing_newline(buffer* buf);
void buffer_to_one_line(buffer* buf);
void buffer_mark_truncated(buffer* buf);
bool buffer_starts_with(const buffer* buf, const char* text);
bool buffer_skip_prefix(buffer* buf, const char* text);
int buffer_index_of_byte(const buffer* buf, uint8_t byte);
constexpr int TOKEN_LINE_SIZE = 256;
bool buffer_read_token(buffer* buf, char delimiter, char line[TOKEN_LINE_SIZE]);
void buffer_write_string_file(const buffer* buf, const char* filename, int fd);

// --- texts and strings ---
bool bounded_snprintf(char* dest, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool bounded_vsnprintf(char* dest, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void strncpy_terminated(char* dest, const char* src, size_t size);
int integer_clamp(int value, int minimum, int maximum);
char* format_hex(const uint8_t* data, int n, int group, const char* separator, gc_arena* gc);
constexpr int TERMINATE_AT_CAPACITY = 128;
void string_terminate_at(char str[TERMINATE_AT_CAPACITY], int len);
void string_chomp(char* str);
const char* skip_leading_blanks(const char* str);
void string_wipe(char* str);
int string_array_count(const char* const* array);
char* string_array_join(const char* const* array, gc_arena* gc);
const char* text_or_null_mark(const char* str);

// Character classes for the class tests.
constexpr unsigned CC_ANY = 0x1;
constexpr unsigned CC_NULL = 0x2;
constexpr unsigned CC_ALNUM = 0x4;
constexpr unsigned CC_ALPHA = 0x8;
constexpr unsigned CC_ASCII = 0x10;
constexpr unsigned CC_CNTRL = 0x20;
constexpr unsigned CC_DIGIT = 0x40;
constexpr unsigned CC_PRINT = 0x80;
constexpr unsigned CC_PUNCT = 0x100;
constexpr unsigned CC_SPACE = 0x200;
constexpr unsigned CC_XDIGIT = 0x400;
constexpr unsigned CC_BLANK = 0x800;
constexpr unsigned CC_NEWLINE = 0x1000;
constexpr unsigned CC_CR = 0x2000;
constexpr unsigned CC_BACKSLASH = 0x4000;
constexpr unsigned CC_UNDERBAR = 0x8000;
constexpr unsigned CC_DASH = 0x10000;
constexpr unsigned CC_DOT = 0x20000;
constexpr unsigned CC_COMMA = 0x40000;
constexpr unsigned CC_COLON = 0x80000;
constexpr unsigned CC_SLASH = 0x100000;
constexpr unsigned CC_SINGLE_QUOTE = 0x200000;
constexpr unsigned CC_DOUBLE_QUOTE = 0x400000;
constexpr unsigned CC_REVERSE_QUOTE = 0x800000;
constexpr unsigned CC_AT = 0x1000000;
constexpr unsigned CC_EQUAL = 0x2000000;
constexpr unsigned CC_LESS_THAN = 0x4000000;
constexpr unsigned CC_GREATER_THAN = 0x8000000;
constexpr unsigned CC_PIPE = 0x10000000;
constexpr unsigned CC_QUESTION_MARK = 0x20000000;
constexpr unsigned CC_ASTERISK = 0x40000000;

bool char_in_class(char c, unsigned flags);
bool char_in_class_excluding(char c, unsigned allowed, unsigned excluded);
bool string_chars_in_class(const char* str, unsigned allowed, unsigned excluded);
bool string_replace_bad_chars(char* str, unsigned allowed, unsigned excluded, char replacement);
char* string_replace_bad_chars_copy(const char* str, unsigned allowed, unsigned excluded, char replacement,
                                    gc_arena* gc);
void string_replace_leading(char* str, char match, char replacement);

// --- buffer lists ---
struct buffer_entry {
    buffer buf;
    buffer_entry* next = nullptr;
};

struct buffer_list {
    buffer_entry* head = nullptr;
    buffer_entry* tail = nullptr;
    int size = 0;
    int max_size = 0;  // 0 = no limit
};

buffer_list* buffer_list_new();
void buffer_list_free(buffer_list* ol);
bool buffer_list_defined(const buffer_list* ol);
void buffer_list_reset(buffer_list* ol);
void buffer_list_push(buffer_list* ol, const char* str);
buffer_entry* buffer_list_push_data(buffer_list* ol, const void* data, size_t size);
buffer* buffer_list_peek(buffer_list* ol);
void buffer_list_pop(buffer_list* ol);
void buffer_list_advance(buffer_list* ol, int n);
void buffer_list_aggregate(buffer_list* ol, size_t max_len);
buffer_list* buffer_list_file(const char* filename, int max_line_len);

}  // namespace tunproxy
