/*
 * Checks the pack format byte by byte, from both the reading and the writing side. Maps are
 * written to known bytes and read back, then cut or altered input is read to see which code is
 * thrown, what the map still holds and where the cursor stands. Later tests cover single values,
 * the nesting bound and a writer that overwrites in the middle of its target. Small helpers turn
 * number lists into byte strings and thrown codes into plain integers, so that most cases fit in
 * tables.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "transport/base/pack.h"

namespace qor {
namespace {

using Map = std::map<std::string, std::string>;

// Takes ints so that a table can mix numbers and characters. Zero bytes are kept, whereas a plain
// string literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b)
        s += static_cast<char>(v);
    return s;
}

std::string packMap(const Map& m) {
    std::string out;
    // The writer works on out by reference, so the bytes are there as soon as writeMap returns.
    PackWriter w(out);
    w.writeMap(m);
    return out;
}

// Reads a map and reports the thrown code (0 when none).
int readMapCode(const std::string& in, Map& out) {
    PackReader r(in);
    try {
        // Entries go into the map as they are read, so those before the failing one stay in out
        // after a throw.
        r.readMap(out);
    } catch (PACKRETCODE c) {
        return c;
    }
    return 0;
}

TEST(PackMap, WrittenBytesAndReadBack) {
    struct Case {
        const char* name;
        Map map;
        std::string packed;
    };
    // The header is 0x0A, two 0x40 bytes and a two-byte count; each key and value then has a
    // four-byte length. The map a=1 therefore takes 5 + (4 + 1) + (4 + 1) = 15 bytes.
    const Case cases[] = {
        {"empty", {}, bytes({0x0A, 0x40, 0x40, 0x00, 0x00})},
        {"one entry",
         {{"a", "1"}},
         bytes({0x0A, 0x40, 0x40, 0x00, 0x01, 0, 0, 0, 1, 0x61, 0, 0, 0, 1, 0x31})},
        {"keys sorted bytewise, empty value",
         {{"b", ""}, {"A", "x"}},
         bytes(
             {0x0A, 0x40, 0x40, 0x00, 0x02, 0, 0, 0, 1, 'A', 0, 0, 0, 1, 'x', 0, 0, 0, 1, 'b', 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packMap(c.map), c.packed);
        Map back;
        EXPECT_EQ(readMapCode(c.packed, back), 0);
        EXPECT_EQ(back, c.map);
    }
}

TEST(PackMap, ReadFailures) {
    struct Case {
        const char* name;
        std::string in;
        int code;
        Map kept;  // what the map holds afterwards
    };
    const std::string one = bytes({0, 0, 0, 1, 'k', 0, 0, 0, 1, 'v'});
    // Code 3 means the input ended early, 5 that a type was not the expected one. From 0x40 up the
    // high nibble is the type, so 0x4A is type 0x40 and not a map. The length 0xFFFFFFFF must fail
    // the bounds check without wrapping around. An entry is kept only when both its key and its
    // value were read.
    const Case cases[] = {
        {"count 2, one entry present", bytes({0x0A, 0x40, 0x40, 0x00, 0x02}) + one, 3, {{"k", "v"}}},
        {"first byte type 11", bytes({0x0B, 0x40, 0x40, 0x00, 0x00}), 5, {}},
        {"first byte 0x4A is type 64", bytes({0x4A, 0x00, 0x00}), 5, {}},
        {"empty input", "", 3, {}},
        {"header cut before count", bytes({0x0A, 0x40, 0x40, 0x00}), 3, {}},
        {"header cut inside children", bytes({0x0A, 0x40}), 3, {}},
        {"key length 0xFFFFFFFF", bytes({0x0A, 0x40, 0x40, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 'k'}), 3, {}},
        {"value length beyond end",
         bytes({0x0A, 0x40, 0x40, 0x00, 0x01, 0, 0, 0, 1, 'k', 0, 0, 0, 9, 'v'}),
         3,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Map m;
        EXPECT_EQ(readMapCode(c.in, m), c.code);
        EXPECT_EQ(m, c.kept);
    }
}

TEST(PackMap, AddsToExistingEntriesAndLaterDuplicateWins) {
    // The count is of entries, not of distinct keys: both entries for k are read, and the second
    // overwrites the first.
    std::string in = bytes(
        {0x0A, 0x40, 0x40, 0x00, 0x02, 0, 0, 0, 1, 'k', 0, 0, 0, 1, '1', 0, 0, 0, 1, 'k', 0, 0, 0, 1, '2'});
    Map m{{"old", "x"}};
    EXPECT_EQ(readMapCode(in, m), 0);
    EXPECT_EQ(m, (Map{{"old", "x"}, {"k", "2"}}));
}

TEST(PackMap, EntryCountLimit) {
    Map full;
    for (size_t i = 0; i < kPackMaxMapEntries; ++i)
        full[std::to_string(i)] = "";
    std::string packed = packMap(full);
    // Both count bytes are 0xFF, so the limit of 65535 entries is the largest number the two-byte
    // field can hold.
    EXPECT_EQ(static_cast<uint8_t>(packed[3]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(packed[4]), 0xFF);
    Map back;
    EXPECT_EQ(readMapCode(packed, back), 0);
    EXPECT_EQ(back.size(), kPackMaxMapEntries);

    // One more must be refused, not written with a wrapped count of 0.
    full["extra"] = "";
    // The size is checked before anything is written, so a refused map leaves both the target and
    // the cursor as they were.
    std::string out = "keep";
    PackWriter w(out);
    EXPECT_THROW(w.writeMap(full), std::length_error);
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(w.pos(), 0u);
}

TEST(PackReader, ShortReadsThrowAndKeepPosition) {
    struct Case {
        const char* name;
        std::string in;
        int (*read)(PackReader&);
    };
    // The casts to int only give the lambdas one common signature; the results are not used. In
    // the string cases the length itself can be read but the body cannot, and the position must
    // still go back to 0, before the length.
    const Case cases[] = {
        {"u8 of nothing", "", [](PackReader& r) { return static_cast<int>(r.readU8()); }},
        {"u16 of 1 byte", bytes({1}), [](PackReader& r) { return static_cast<int>(r.readU16()); }},
        {"u32 of 3 bytes", bytes({1, 2, 3}), [](PackReader& r) { return static_cast<int>(r.readU32()); }},
        {"u64 of 7 bytes", bytes({1, 2, 3, 4, 5, 6, 7}),
         [](PackReader& r) { return static_cast<int>(r.readU64()); }},
        {"string length 0xFFFFFFFF", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
         [](PackReader& r) { return static_cast<int>(r.readString().size()); }},
        {"string length 2 with 1 byte", bytes({0, 0, 0, 2, 'a'}),
         [](PackReader& r) { return static_cast<int>(r.readString().size()); }},
        {"short string length 5 with 4 bytes", bytes({5, 'a', 'b', 'c', 'd'}),
         [](PackReader& r) { return static_cast<int>(r.readShortString().size()); }},
        {"bytes beyond end", bytes({1, 2}),
         [](PackReader& r) { return static_cast<int>(r.readBytes(3).size()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackReader r(c.in);
        try {
            c.read(r);
            // Reached only when the read did not throw; a wrong code is caught by the check in the
            // handler.
            ADD_FAILURE() << "no throw";
        } catch (PACKRETCODE code) {
            EXPECT_EQ(code, PACKRET_SHORT_BUFFER);
        }
        EXPECT_EQ(r.pos(), 0u);
    }
}

TEST(PackReader, ScalarsAreBigEndianAndSequential) {
    // The scalars take 1 + 2 + 4 + 8 = 15 bytes, the short string 1 + 2 and the long one 4 + 3,
    // which makes 25 and leaves nothing remaining.
    std::string in = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                            0x77, 0x88, 0x02, 'h',  'i',  0,    0,    0,    3,    'a',  'b',  'c'});
    PackReader r(in);
    EXPECT_EQ(r.readU8(), 0x01);
    EXPECT_EQ(r.readU16(), 0x0203);
    EXPECT_EQ(r.readU32(), 0x04050607u);
    EXPECT_EQ(r.readU64(), 0x1122334455667788ull);
    EXPECT_EQ(r.readShortString(), "hi");
    EXPECT_EQ(r.readString(), "abc");
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(PackReader, ValuesAndNestingBound) {
    {
        // 0x50 has one child, type 10 two; bytes >= 0x40 split into nibbles.
        std::string in = bytes({0x50, 0x0A, 0x4F, 0x05});
        PackReader r(in);
        // 0x4F gives type 0x40 with 0x0F as its small value, while 0x05 lies below 0x40 and is a
        // type as it stands. Together they are the two children of 0x0A, so the four bytes are
        // used up.
        PackValue v = r.readValue();
        EXPECT_EQ(v.type, 0x50);
        ASSERT_EQ(v.children.size(), 1u);
        EXPECT_EQ(v.children[0].type, 10);
        ASSERT_EQ(v.children[0].children.size(), 2u);
        EXPECT_EQ(v.children[0].children[0].type, 0x40);
        EXPECT_EQ(v.children[0].children[0].small, 0x0F);
        EXPECT_EQ(v.children[0].children[1].type, 5);
        EXPECT_EQ(r.remaining(), 0u);
    }
    // Nesting just inside the bound reads; one deeper, and a deep hostile
    // input, throw 5 instead of exhausting the stack.
    auto nested = [](size_t depth) { return std::string(depth - 1, '\x50') + '\x01'; };
    {
        // The string is depth - 1 wrappers of one child each plus the leaf 0x01, so the bound
        // counts the leaf as a level too.
        std::string in = nested(kPackMaxDepth);
        PackReader r(in);
        EXPECT_NO_THROW(r.readValue());
    }
    for (size_t depth : {size_t(kPackMaxDepth) + 1, size_t(1) << 20}) {
        SCOPED_TRACE(depth);
        std::string in = nested(depth);
        PackReader r(in);
        try {
            r.readValue();
            ADD_FAILURE() << "no throw";
        } catch (PACKRETCODE code) {
            EXPECT_EQ(code, PACKRET_BAD_TYPE);
        }
        // In a run of 0x0A each byte opens another type 10 as its first child, so readMap nests as
        // well while passing its header. The bound must be hit before the bytes run out, or the
        // code would be the one for short input.
        std::string asMap = std::string(depth, '\x0A');
        Map m;
        EXPECT_EQ(readMapCode(asMap, m), PACKRET_BAD_TYPE);
    }
}

TEST(PackWriter, OverwritesAndExtendsAtCursor) {
    struct Case {
        const char* name;
        std::string target;
        size_t pos;
        void (*write)(PackWriter&);
        std::string expect;
        size_t endPos;
    };
    // A write starts at the cursor, replaces what is there and grows the target only past its end.
    // With "abcd" and position 3, a two-byte write replaces d with A and appends B, so the cursor
    // ends at 5. A short string has a one-byte length and is cut to 32 characters, giving 33
    // bytes.
    const Case cases[] = {
        {"u16 inside", "abcd", 1, [](PackWriter& w) { w.writeU16(0x4142); }, "aABd", 3},
        {"u16 at last byte extends", "abcd", 3, [](PackWriter& w) { w.writeU16(0x4142); }, "abcAB", 5},
        {"u64 high half first", "", 0, [](PackWriter& w) { w.writeU64(0x0102030405060708ull); },
         bytes({1, 2, 3, 4, 5, 6, 7, 8}), 8},
        {"short string cut at 32", "", 0, [](PackWriter& w) { w.writeShortString(std::string(40, 'z')); },
         std::string(1, '\x20') + std::string(32, 'z'), 33},
        {"string with length", "", 0, [](PackWriter& w) { w.writeString("xy"); },
         bytes({0, 0, 0, 2, 'x', 'y'}), 6},
        {"bytes at end", "ab", 2, [](PackWriter& w) { w.writeBytes("cd"); }, "abcd", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string t = c.target;
        PackWriter w(t);
        w.setPos(c.pos);
        c.write(w);
        EXPECT_EQ(t, c.expect);
        EXPECT_EQ(w.pos(), c.endPos);
    }
    std::string t = "ab";
    PackWriter w(t);
    // The cursor may stand at the end, as in the last case above, but not beyond it, so no gap can
    // arise in the target.
    EXPECT_THROW(w.setPos(3), std::out_of_range);
}

}  // namespace
}  // namespace qor
