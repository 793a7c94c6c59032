// A message's raw material turned back into its text: into a room of any
// size, the replay writes exactly what vsnprintf writes into it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/tunproxy/base/log_record.h"

namespace tunproxy {
namespace {

// The record of a call with this format and these arguments (the format a
// string literal, as at every call site).
std::vector<char> recordOf(const char* format, ...) {
    alignas(8) char rec[kLogRecordMax];
    va_list args;
    va_start(args, format);
    const size_t n = log_record_make(rec, sizeof rec, LogRecordHead{}, format, args);
    va_end(args);
    return std::vector<char>(rec, rec + n);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// vsnprintf into a room of `cap` bytes (and one more, to see it untouched),
// every byte of it set beforehand.
std::string printfRoom(size_t cap, int* total, const char* format, ...) {
    std::string room(cap + 1, '\x7e');
    va_list args;
    va_start(args, format);
    *total = std::vsnprintf(room.data(), cap, format, args);
    va_end(args);
    return room;
}
#pragma GCC diagnostic pop

// Each room from one byte to past the text's end: the replay leaves it
// byte for byte as vsnprintf does (the text cut to the room, its NUL, the
// rest untouched, nothing written past it) and returns the same length.
TEST(LogRecordText, FillsAnyRoomAsVsnprintfDoes) {
    struct Row {
        const char* name;
        std::vector<char> record;
        std::function<std::string(size_t, int*)> printed;
    };
    const std::string heap = "text on the heap";
    const char* onHeap = heap.c_str();
    const Row rows[] = {
        {"plain", recordOf("abcdefgh"), [](size_t cap, int* n) { return printfRoom(cap, n, "abcdefgh"); }},
        {"numbers", recordOf("[%d|%u|%x]", -42, 7u, 255u),
         [](size_t cap, int* n) { return printfRoom(cap, n, "[%d|%u|%x]", -42, 7u, 255u); }},
        {"strings", recordOf("%s and %s", "a literal", onHeap),
         [=](size_t cap, int* n) { return printfRoom(cap, n, "%s and %s", "a literal", onHeap); }},
        {"fields", recordOf("%-8s|%06d|%.3s", "ab", 12, "abcdef"),
         [](size_t cap, int* n) { return printfRoom(cap, n, "%-8s|%06d|%.3s", "ab", 12, "abcdef"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.record.empty());
        int length = 0;
        r.printed(1, &length);
        for (size_t cap = 1; cap <= static_cast<size_t>(length) + 2; ++cap) {
            SCOPED_TRACE("room " + std::to_string(cap));
            int total = 0;
            const std::string want = r.printed(cap, &total);
            std::string got(cap + 1, '\x7e');
            EXPECT_EQ(log_record_text(r.record.data(), r.record.size(), got.data(), cap), total);
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
}  // namespace tunproxy
