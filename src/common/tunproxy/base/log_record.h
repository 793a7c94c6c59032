#pragma once
// A message's raw material, taken on the thread that logs and turned into
// its text later, on the log's own thread.
//
// The thread that logs keeps the format pointer (a text of the program's
// read-only data, so it stays as it is for the life of the process), the
// arguments in binary (integers and pointers as they were passed, the bytes
// of each %s string copied, unless the string is read-only data as well)
// and whatever else the line needs (time, thread id, layout). Replaying the
// record gives byte for byte what vsnprintf gave at the call: every
// conversion is handed to snprintf again, on its own, with the value it had.
// Only what can be replayed that way is taken: %d %i %u %o %x %X %c %s %p and
// %% with the flags "-+ #0'", a width and a precision (digits or '*', up to
// kMaxField) and the lengths hh h l ll q j z Z t. Anything else (floating
// point, %n, %m, wide characters, positional arguments, a format that is not
// read-only data) is refused, and the caller formats the line itself.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace tunproxy {

// What the line needs besides the message text; fixed when the message is
// logged.
struct LogRecordHead {
    const char* format = nullptr;
    const char* prefix = nullptr;  // nullptr: no prefix (and no separator)
    int64_t sec = 0;               // time of day
    int32_t usec = 0;
    int32_t tid = 0;        // the logging thread's id
    uint32_t layout = 0;    // LogRecordHead::k* bits
    uint32_t argBytes = 0;  // bytes of arguments after the head

    static constexpr uint32_t kPlain = 1;      // no time text, no thread id
    static constexpr uint32_t kShowUs = 2;     // the " us=" part of the time text
    static constexpr uint32_t kNoNewline = 4;  // no line feed
};

// The decimal text of a number (its magnitude, and whether it is negative)
// at out, which has room for 21 bytes; its length. Shared by the log's
// formatting on both sides: the thread that logs and the replay.
inline size_t log_decimal(uint64_t magnitude, bool negative, char* out) {
    char tmp[20];
    size_t k = 0;
    do {
        tmp[k++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    size_t n = 0;
    if (negative) out[n++] = '-';
    while (k)
        out[n++] = tmp[--k];
    return n;
}

// Widths and precisions beyond this (and '*' values beyond it) are refused:
// the C library formats larger fields with a heap block, and a record may
// be replayed in a crash signal's handler.
constexpr int kLogRecordMaxField = 512;
// The longest record.
constexpr size_t kLogRecordMax = 4096;

// Whether p points into the program's own read-only data (its string
// literals among it).
bool log_read_only(const void* p);

// Whether the format can be replayed (it is read-only data, and each of its
// conversions can be): the arguments may still make a record impossible.
bool log_format_replayable(const char* format);

// Writes the record of (head, format, args) into out (capacity cap); its
// length, or 0 when the format or an argument cannot be replayed exactly or
// the record would not fit. args is consumed either way (hand in a copy).
size_t log_record_make(char* out, size_t cap, const LogRecordHead& head, const char* format, va_list args);

// The head of a record made by log_record_make (n bytes at rec); false
// when the bytes are no such record.
bool log_record_head(const char* rec, size_t n, LogRecordHead* head);

// The message text of a record, as vsnprintf(out, cap, format, args) would
// have written it at the call (cap at most 1,281: longer strings were not
// copied whole): at most cap - 1 bytes and a NUL at out; the length of the
// whole text when it is shorter than cap, else a length of at least cap.
// -1 when the bytes are no record. Takes no lock and no heap block: it may
// run in a crash signal's handler.
int log_record_text(const char* rec, size_t n, char* out, size_t cap);

}  // namespace tunproxy
