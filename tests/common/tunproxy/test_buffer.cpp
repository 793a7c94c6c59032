/*
 * Checks the limits of a fixed-capacity byte buffer and of the arena, string and buffer-list
 * helpers around it. A buffer keeps its readable bytes at data + offset for len bytes: writes
 * extend len, reads and advances move offset forward, and prepends move it back into the headroom.
 * Requests that do not fit report false, null or -1, whereas oversized allocations and broken
 * preconditions end the process and are covered by the death tests. Memory comes either from the
 * heap, where the test frees it, or from an arena that releases its blocks together.
 */
#include <gtest/gtest.h>

#include "tests/common/tunproxy/support_logdir.h"

#include <cstring>
#include <string>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/base/error.h"

namespace tunproxy {
namespace {

// Copies by length instead of stopping at a NUL, so expected values can contain zero bytes, such
// as "ab\0" with length 3.
std::string readable(const buffer& b) {
    return std::string(reinterpret_cast<const char*>(buffer_ptr(&b)), BLEN(&b));
}

TEST(Buffer, SizeLimitAllowsJustUnderOneMillion) {
    buffer b = buffer_alloc(999999);
    EXPECT_EQ(b.capacity, 999999);
    EXPECT_EQ(b.len, 0);
    buffer_free(&b);
    EXPECT_EQ(b.data, nullptr);
}

// The heap and the arena allocation enforce the same limit. The second statement is a block so
// that its gc_scope lives inside the code that is expected to die.
TEST(BufferDeathTest, SizeOfOneMillionIsFatal) {
    EXPECT_FATAL_LOGGED(buffer_alloc(1000000), "fatal buffer size error, size=1000000");
    EXPECT_FATAL_LOGGED(
        {
            gc_scope gc;
            buffer_alloc_gc(1000000, gc.get());
        },
        "fatal buffer size error, size=1000000");
}

TEST(Buffer, AppendPrintfCutsAndReportsOverflow) {
    uint8_t block[8];
    buffer b;
    buffer_set_write(&b, block, sizeof block);
    ASSERT_TRUE(buf_write(&b, "12345", 5));
    // Three bytes are free after "12345" and one goes to the NUL, so "ab" is kept, len becomes 7
    // and block[7] holds the terminator. False tells the caller that text was cut, not that
    // nothing was written.
    EXPECT_FALSE(buffer_append_printf(&b, "%s", "abcdef"));
    EXPECT_EQ(b.len, 7);
    EXPECT_EQ(readable(b), "12345ab");
    EXPECT_EQ(block[7], 0);

    // Full now: nothing changes.
    buffer before = b;
    EXPECT_FALSE(buffer_append_printf(&b, "x"));
    EXPECT_EQ(b.len, before.len);
}

TEST(Buffer, AppendPrintfConcatenates) {
    gc_scope gc;
    buffer b = buffer_alloc_gc(32, gc.get());
    EXPECT_TRUE(buffer_append_printf(&b, "%d", 12));
    EXPECT_TRUE(buffer_append_printf(&b, "-%s", "ab"));
    EXPECT_STREQ(BSTR(&b), "12-ab");
    EXPECT_EQ(b.len, 5);
}

TEST(Buffer, SafeAndAdvanceBounds) {
    buffer big = buffer_alloc(999999);
    EXPECT_FALSE(buf_safe(&big, 1000000));
    EXPECT_TRUE(buf_safe(&big, 999999));
    EXPECT_FALSE(buf_safe(&big, -1));
    buffer_free(&big);

    buffer b = buffer_alloc(16);
    ASSERT_TRUE(buf_write(&b, "abcd", 4));
    // A refused advance must leave offset and len alone, so that the caller can go on with the
    // same buffer.
    EXPECT_FALSE(buf_advance(&b, 5));
    EXPECT_EQ(b.offset, 0);
    EXPECT_EQ(b.len, 4);
    EXPECT_FALSE(buf_advance(&b, -1));
    // Consuming the four bytes leaves offset 4 and len 0. Reading then gives -1, which no byte
    // value from 0 to 255 can equal.
    EXPECT_TRUE(buf_advance(&b, 4));
    EXPECT_EQ(buffer_read_u8(&b), -1);
    const char src[16] = "0123456789abcde";
    EXPECT_FALSE(buf_write(&b, src, 13));  // 4 + 13 > 16
    EXPECT_TRUE(buf_write(&b, src, 12));
    buffer_free(&b);
}

TEST(Buffer, InvalidBufferChangesNothing) {
    // A default-constructed buffer has no storage. Even requests for zero bytes, such as advancing
    // by 0 or buf_init with no headroom, fail on it.
    buffer z;
    EXPECT_FALSE(buffer_valid(&z));
    EXPECT_EQ(BLEN(&z), 0);
    EXPECT_EQ(buffer_ptr(&z), nullptr);
    EXPECT_FALSE(buf_write(&z, "a", 1));
    EXPECT_FALSE(buf_advance(&z, 0));
    EXPECT_FALSE(buffer_append_printf(&z, "a"));
    EXPECT_EQ(buffer_write_alloc(&z, 1), nullptr);
    EXPECT_EQ(buffer_read_u8(&z), -1);
    EXPECT_FALSE(buf_init(&z, 0));
}

TEST(Buffer, ReadU8PrependAndWriteU32) {
    buffer b = buffer_alloc(32);
    ASSERT_TRUE(buf_init(&b, 12));
    ASSERT_TRUE(buffer_write_u32(&b, 0x01020304));
    EXPECT_EQ(readable(b), std::string("\x01\x02\x03\x04", 4));
    // 13 bytes exceed the headroom of 12, so null comes back and nothing moves; the next call
    // still starts from offset 12 and ends at 10.
    EXPECT_EQ(buffer_prepend(&b, 13), nullptr);
    uint8_t* p = buffer_prepend(&b, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.offset, 10);
    EXPECT_EQ(b.len, 6);
    // Hands the remaining 10 bytes of headroom to sub, which points into b's storage and must not
    // be freed on its own. b grows over that area: offset falls to 0 and len rises from 6 to 16.
    buffer sub = buffer_sub_prepend(&b);
    EXPECT_EQ(sub.capacity, 10);
    EXPECT_EQ(sub.data, b.data);
    EXPECT_EQ(b.offset, 0);
    buffer none = buffer_sub_prepend(&b);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.capacity, 0);
    // Skips the 10 bytes given to sub and the 2 prepended ones, which leaves 4 of 16; reading the
    // 0x01 leaves 3.
    EXPECT_TRUE(buf_advance(&b, 12));
    EXPECT_EQ(buffer_read_u8(&b), 1);
    EXPECT_EQ(b.len, 3);
    buffer_free(&b);
}

TEST(Buffer, IncLenAssignClone) {
    buffer b = buffer_alloc(8);
    ASSERT_TRUE(buf_init(&b, 2));
    // With offset 2, a len of 6 fills the 8 bytes. One more would pass the capacity and -7 would
    // take len below 0, so both are refused and -6 then empties the buffer.
    EXPECT_TRUE(buf_inc_len(&b, 6));
    EXPECT_FALSE(buf_inc_len(&b, 1));
    EXPECT_FALSE(buf_inc_len(&b, -7));
    EXPECT_TRUE(buf_inc_len(&b, -6));
    ASSERT_TRUE(buf_write(&b, "xyz", 3));

    // The clone keeps capacity and offset, and with them the headroom, but has its own storage and
    // needs its own buffer_free.
    buffer c = buffer_clone(&b);
    EXPECT_EQ(c.capacity, 8);
    EXPECT_EQ(c.offset, 2);
    EXPECT_EQ(readable(c), "xyz");
    EXPECT_NE(c.data, b.data);

    buffer d = buffer_alloc(8);
    EXPECT_TRUE(buffer_assign(&d, &b));
    EXPECT_EQ(d.offset, 2);
    EXPECT_EQ(readable(d), "xyz");
    buffer small = buffer_alloc(3);
    EXPECT_FALSE(buffer_assign(&small, &b));  // offset 2 + 3 bytes do not fit in 3
    buffer_free(&small);
    buffer_free(&d);
    buffer_free(&c);
    buffer_free(&b);
}

TEST(Buffer, TerminationAndLineHelpers) {
    struct Case {
        const char* name;
        std::string content;
        int capacity;
        void (*op)(buffer*);
        std::string want;  // readable bytes afterwards
    };
    // Null termination produces a NUL that counts in len: it is appended when there is room, an
    // existing one is kept, and in a full buffer it overwrites the last byte. Chomping removes the
    // line ending and ends with one counted NUL. Stripping takes a newline off the end but leaves
    // one inside the text.
    const Case cases[] = {
        {"null_terminate_full_replaces_last", "abcd", 4, buffer_null_terminate, std::string("abc\0", 4)},
        {"null_terminate_appends", "ab", 4, buffer_null_terminate, std::string("ab\0", 3)},
        {"null_terminate_keeps_existing", std::string("ab\0", 3), 4, buffer_null_terminate,
         std::string("ab\0", 3)},
        {"chomp_drops_crlf_and_nul", std::string("ab\r\n\0", 5), 8, buffer_chomp, std::string("ab\0", 3)},
        {"strip_trailing_newline", "ab\n", 8, buffer_strip_trailing_newline, "ab"},
        {"strip_only_final_newline", "a\nb", 8, buffer_strip_trailing_newline, "a\nb"},
        {"to_one_line", "a\nb\n", 8, buffer_to_one_line, "a|b|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer b = buffer_alloc(c.capacity);
        ASSERT_TRUE(buf_write(&b, c.content.data(), static_cast<int>(c.content.size())));
        c.op(&b);
        EXPECT_EQ(readable(b), c.want);
        buffer_free(&b);
    }
}

TEST(Buffer, AppendStringFillsFreeSpace) {
    buffer b = buffer_alloc(6);
    // Succeeds although the text is cut to "abcde" plus the NUL; buffer_append_printf returns
    // false in the same situation.
    EXPECT_TRUE(buffer_append_string(&b, "abcdefgh"));
    EXPECT_STREQ(BSTR(&b), "abcde");
    EXPECT_EQ(b.len, 5);
    EXPECT_TRUE(buffer_append_string(&b, "z"));  // one byte free: only the NUL fits
    EXPECT_EQ(b.len, 5);
    // Counting the terminator as data makes len equal to the capacity, so not even a NUL fits and
    // the next append fails.
    ASSERT_TRUE(buf_inc_len(&b, 1));
    EXPECT_FALSE(buffer_append_string(&b, "z"));
    buffer_free(&b);
}

TEST(Buffer, MarkTruncated) {
    buffer b = buffer_alloc(16);
    ASSERT_TRUE(buf_write(&b, "0123456789abcde", 15));
    // The marker takes 9 characters plus a NUL and goes at the very end of the 16 bytes,
    // overwriting the tail of the text; hence the check at 16 - 10 = 6.
    buffer_mark_truncated(&b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data) + 6), "[more...]");
    buffer_free(&b);

    buffer roomy = buffer_alloc(16);
    ASSERT_TRUE(buf_write(&roomy, "0123", 4));
    buffer_mark_truncated(&roomy);
    EXPECT_EQ(readable(roomy), "0123");
    buffer_free(&roomy);
}

TEST(Buffer, PrefixIndexAndTokens) {
    gc_scope gc;
    buffer b = buffer_from_string("ab,cd", gc.get());
    EXPECT_EQ(b.capacity, 6);
    EXPECT_TRUE(buffer_starts_with(&b, "ab,"));
    EXPECT_FALSE(buffer_starts_with(&b, "ab,cde"));
    // The result counts from 1: the comma is the third byte, so 3 is the number of bytes up to and
    // including it.
    EXPECT_EQ(buffer_index_of_byte(&b, ','), 3);
    EXPECT_EQ(buffer_index_of_byte(&b, 'z'), -1);

    char line[TOKEN_LINE_SIZE];
    // Reading consumes the token and its separator. The last token ends with the buffer instead of
    // a comma, and once nothing is left the call returns false, which can end a read loop.
    EXPECT_TRUE(buffer_read_token(&b, ',', line));
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(readable(b), "cd");
    EXPECT_TRUE(buffer_read_token(&b, ',', line));
    EXPECT_STREQ(line, "cd");
    EXPECT_FALSE(buffer_read_token(&b, ',', line));

    buffer c = buffer_from_string("prefix:rest", gc.get());
    EXPECT_FALSE(buffer_skip_prefix(&c, "nope"));
    EXPECT_TRUE(buffer_skip_prefix(&c, "prefix:"));
    EXPECT_EQ(readable(c), "rest");
}

TEST(Buffer, ReadTokenCutsLongLineAt255) {
    std::string longText(300, 'x');
    gc_scope gc;
    buffer b = buffer_from_string(longText.c_str(), gc.get());
    char line[TOKEN_LINE_SIZE];
    // Returns true although 45 of the 300 characters do not fit, so the result alone does not
    // reveal a cut token.
    EXPECT_TRUE(buffer_read_token(&b, ',', line));
    EXPECT_EQ(std::strlen(line), 255u);
}

TEST(Arena, AllocationsAreFreedTogetherAndAdopted) {
    gc_arena a{};
    gc_arena b{};
    for (int i = 0; i < 10; ++i) {
        // The true argument asks for zeroed memory. Filling each block after its check means that
        // a later block overlapping it would be caught.
        auto* p = static_cast<uint8_t*>(gc_arena_malloc(100, true, &a));
        for (int k = 0; k < 100; ++k)
            ASSERT_EQ(p[k], 0);
        std::memset(p, 0xAB, 100);
    }
    char* s = gc_strdup("hello", &b);
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(gc_strdup(nullptr, &b), nullptr);
    // Moves b's blocks to a without copying them, so s keeps its address and freeing a releases
    // both sets.
    gc_arena_adopt(&a, &b);
    EXPECT_EQ(b.list, nullptr);
    EXPECT_STREQ(s, "hello");  // still alive, now owned by a
    gc_arena_adopt(&a, &b);    // empty source: nothing
    gc_arena_adopt(nullptr, &a);
    gc_arena_free_all(&a);
    EXPECT_EQ(a.list, nullptr);
    gc_arena_free_all(&a);  // twice is harmless

    // Without an arena the caller owns the block.
    char* heap = gc_strdup("x", nullptr);
    EXPECT_STREQ(heap, "x");
    std::free(heap);
}

TEST(ArenaDeathTest, HugeArrayIsFatal) {
    // Count times element size plus extra bytes: 10 * 4 + 2 = 42. The fatal case asks for
    // 0x40000000 * 8, which is 2^33 bytes.
    EXPECT_EQ(array_size_checked(10, 4, 2), 42u);
    EXPECT_FATAL_LOGGED(array_size_checked(0x40000000, 8, 0),
                        "attemped allocation of excessively large array");
}

TEST(Strings, BoundedFormattingAndCopies) {
    char out[6];
    EXPECT_TRUE(bounded_snprintf(out, sizeof out, "%s", "abcde"));
    EXPECT_FALSE(bounded_snprintf(out, sizeof out, "%s", "abcdef"));
    EXPECT_STREQ(out, "abcde");
    EXPECT_FALSE(bounded_snprintf(out, 0, "x"));

    char dst[4];
    strncpy_terminated(dst, "abcdef", sizeof dst);
    EXPECT_STREQ(dst, "abc");

    // The last row has its bounds swapped, lo 10 and hi 0: 5 is below lo, so lo wins and 10 comes
    // back.
    struct {
        int v, lo, hi, want;
    } clamps[] = {{5, 0, 10, 5}, {-1, 0, 10, 0}, {11, 0, 10, 10}, {5, 10, 0, 10}};
    for (auto c : clamps)
        EXPECT_EQ(integer_clamp(c.v, c.lo, c.hi), c.want);
}

TEST(Strings, FormatHex) {
    const uint8_t bytes[] = {0x00, 0x1A, 0xFF};
    gc_scope gc;
    // The third argument is the number of bytes per group. The separator goes between groups, not
    // after the last one, and a null separator joins them directly.
    EXPECT_STREQ(format_hex(bytes, 3, 1, ":", gc.get()), "00:1a:ff");
    EXPECT_STREQ(format_hex(bytes, 3, 1, nullptr, gc.get()), "001aff");
    const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_STREQ(format_hex(eight, 8, 4, " ", gc.get()), "01020304 05060708");
    EXPECT_STREQ(format_hex(bytes, 0, 1, ":", gc.get()), "");
    char* heap = format_hex(bytes, 1, 1, ":", nullptr);
    EXPECT_STREQ(heap, "00");
    std::free(heap);
}

TEST(Strings, SmallTextHelpers) {
    char t[TERMINATE_AT_CAPACITY];
    std::memset(t, 'a', sizeof t);
    // At 128 the NUL lands at index 127 and costs one character, whereas at 3 it lands at index 3.
    // A position of 129 is fatal, as the death test below shows.
    string_terminate_at(t, 128);
    EXPECT_EQ(std::strlen(t), 127u);
    string_terminate_at(t, 3);
    EXPECT_STREQ(t, "aaa");

    char line[] = "text\r\n\r\n";
    string_chomp(line);
    EXPECT_STREQ(line, "text");
    EXPECT_STREQ(skip_leading_blanks(" \t x "), "x ");
    char secret[] = "pw";
    string_wipe(secret);
    EXPECT_EQ(secret[0], 0);
    EXPECT_EQ(secret[1], 0);

    const char* arr[] = {"netsh", "interface", "ip", nullptr};
    EXPECT_EQ(string_array_count(arr), 3);
    EXPECT_EQ(string_array_count(nullptr), 0);
    gc_scope gc;
    EXPECT_STREQ(string_array_join(arr, gc.get()), "netsh interface ip");
    std::string big(300, 'q');
    const char* arr2[] = {big.c_str(), "tail", nullptr};
    EXPECT_EQ(std::strlen(string_array_join(arr2, gc.get())), 255u);
    EXPECT_STREQ(text_or_null_mark(nullptr), "[NULL]");
    EXPECT_STREQ(text_or_null_mark("x"), "x");

    char lead[] = "--opt";
    string_replace_leading(lead, '-', '+');
    EXPECT_STREQ(lead, "++opt");
}

TEST(StringsDeathTest, AssertionsAreFatal) {
    EXPECT_FATAL_LOGGED(string_terminate_at(nullptr, 129), "Assertion failed at buffer:");
    EXPECT_FATAL_LOGGED(buffer_from_string(nullptr, nullptr), "Assertion failed at buffer:");
    char s[] = "x";
    // With '\0' as the character to match, a leading run could continue through the terminator and
    // past the end of the string.
    EXPECT_FATAL_LOGGED(string_replace_leading(s, '\0', 'y'),
                        "Assertion failed at buffer:885 (match != '\\0')");
}

TEST(Strings, CharacterClasses) {
    struct Case {
        char c;
        unsigned mask;
        bool want;
    };
    // The byte 0xC3 counts as printable but neither as ASCII nor as alphanumeric. A tab is blank
    // while a newline has a class of its own, and a mask of 0 does not match even an ordinary
    // letter.
    const Case cases[] = {
        {'a', CC_ALNUM, true},     {'_', CC_ALNUM, false},        {'_', CC_UNDERBAR, true},
        {'\t', CC_BLANK, true},    {'\n', CC_BLANK, false},       {'\n', CC_NEWLINE, true},
        {'\x7f', CC_PRINT, false}, {' ', CC_PRINT, true},         {'\xc3', CC_PRINT, true},
        {'\xc3', CC_ALNUM, false}, {'\xc3', CC_ASCII, false},     {'\0', CC_NULL, true},
        {'F', CC_XDIGIT, true},    {'G', CC_XDIGIT, false},       {'=', CC_EQUAL, true},
        {'*', CC_ASTERISK, true},  {'?', CC_QUESTION_MARK, true}, {'x', 0, false},
        {'x', CC_ANY, true},       {'\\', CC_BACKSLASH, true},    {'"', CC_DOUBLE_QUOTE, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(char_in_class(c.c, c.mask), c.want) << "char " << int(c.c) << " mask " << c.mask;
    // Exclusion wins over inclusion: 'a' is alphanumeric but also alphabetic and is rejected,
    // while '1' passes.
    EXPECT_FALSE(char_in_class_excluding('a', CC_ALNUM, CC_ALPHA));
    EXPECT_TRUE(char_in_class_excluding('1', CC_ALNUM, CC_ALPHA));
    EXPECT_FALSE(char_in_class_excluding('1', 0, 0));
}

TEST(Strings, ReplaceBadChars) {
    char a[] = "a\tb";
    // False means that the text had to be changed, not that the call failed. A replacement of '\0'
    // deletes the bad character instead of ending the string there.
    EXPECT_FALSE(string_replace_bad_chars(a, CC_PRINT, 0, '\0'));
    EXPECT_STREQ(a, "ab");
    char b[] = "a\tb";
    EXPECT_FALSE(string_replace_bad_chars(b, CC_PRINT, 0, '_'));
    EXPECT_STREQ(b, "a_b");
    char c[] = "abc";
    EXPECT_TRUE(string_replace_bad_chars(c, CC_PRINT, 0, '_'));
    EXPECT_TRUE(string_chars_in_class("abc", CC_ALPHA, 0));
    EXPECT_FALSE(string_chars_in_class("ab1", CC_ALPHA, 0));
    gc_scope gc;
    EXPECT_STREQ(string_replace_bad_chars_copy("my-var", CC_ALNUM | CC_UNDERBAR, 0, 0, gc.get()), "myvar");
    EXPECT_EQ(string_replace_bad_chars_copy(nullptr, CC_ANY, 0, 0, gc.get()), nullptr);
}

TEST(BufferList, PushPeekPopAndLimit) {
    buffer_list* ol = buffer_list_new();
    EXPECT_FALSE(buffer_list_defined(ol));
    // The limit counts entries, not bytes, so a third push is refused with null and size stays 2.
    ol->max_size = 2;
    buffer_list_push(ol, "one");
    ASSERT_NE(buffer_list_push_data(ol, "two", 3), nullptr);
    EXPECT_EQ(buffer_list_push_data(ol, "three", 5), nullptr);
    EXPECT_EQ(buffer_list_push_data(ol, nullptr, 1), nullptr);
    EXPECT_EQ(ol->size, 2);
    buffer* head = buffer_list_peek(ol);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(BLEN(head), 3);
    EXPECT_STREQ(BSTR(head), "one");  // the NUL is kept, outside len

    buffer_list_advance(ol, 2);
    EXPECT_EQ(BLEN(buffer_list_peek(ol)), 1);
    buffer_list_advance(ol, 1);  // emptied: popped
    EXPECT_EQ(ol->size, 1);
    EXPECT_EQ(readable(*buffer_list_peek(ol)), "two");
    buffer_list_pop(ol);
    EXPECT_EQ(ol->head, nullptr);
    EXPECT_EQ(ol->tail, nullptr);
    buffer_list_pop(ol);
    EXPECT_EQ(buffer_list_peek(ol), nullptr);
    buffer_list_push(ol, "again");  // tail was reset with the last entry
    EXPECT_EQ(ol->head, ol->tail);
    buffer_list_free(ol);
    buffer_list_free(nullptr);
}

TEST(BufferList, AggregateIncludesTheEntryThatCrossesTheLimit) {
    buffer_list* ol = buffer_list_new();
    buffer_list_push_data(ol, "aaaa", 4);
    buffer_list_push_data(ol, "bbbb", 4);
    buffer_list_push_data(ol, "cccc", 4);
    buffer_list_push_data(ol, "dd", 2);
    // 4 + 4 = 8 <= 10 walks on; the third entry takes the total to 12 and ends the walk.
    buffer_list_aggregate(ol, 10);
    EXPECT_EQ(ol->size, 2);
    EXPECT_EQ(readable(*buffer_list_peek(ol)), "aaaabbbbcccc");
    buffer_list_pop(ol);
    EXPECT_EQ(readable(*buffer_list_peek(ol)), "dd");
    EXPECT_EQ(ol->head, ol->tail);
    buffer_list_aggregate(ol, 10);  // one entry: nothing
    EXPECT_EQ(ol->size, 1);
    buffer_list_free(ol);

    buffer_list* all = buffer_list_new();
    for (int i = 0; i < 3; ++i)
        buffer_list_push_data(all, "xxxx", 4);
    buffer_list_aggregate(all, 10);
    // The total reaches 4 + 4 + 4 = 12 at the last entry, so the old tail is merged too. tail must
    // then point at the one remaining entry, or the next push would link to a removed one.
    EXPECT_EQ(all->size, 1);
    EXPECT_EQ(all->head, all->tail);
    EXPECT_EQ(BLEN(buffer_list_peek(all)), 12);
    buffer_list_free(all);
}

TEST(BufferList, ReadsFileLineByLine) {
    char path[] = "/tmp/tunproxy-list-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "first\nsecond line\nlast";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    buffer_list* bl = buffer_list_file(path, 8);  // lines of at most 7 characters each
    ASSERT_NE(bl, nullptr);
    std::string joined;
    for (buffer_entry* e = bl->head; e; e = e->next)
        joined += readable(e->buf) + "|";
    // A limit of 8 leaves 7 characters per read, so "second line\n" becomes "second " and
    // "line\n". Newlines stay in the entries, and the final line needs none.
    EXPECT_EQ(joined, "first\n|second |line\n|last|");
    buffer_list_free(bl);
    unlink(path);
    EXPECT_EQ(buffer_list_file("/nonexistent/file", 8), nullptr);
}

}  // namespace
}  // namespace tunproxy
