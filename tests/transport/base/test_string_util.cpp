/*
 * Tests the text and file helpers: path and string pieces, conversions between UTF-8, wide text
 * and UTF-16LE, the UTF-8 encoder and whole-file reads and writes. Outputs are mostly filled with
 * a marker beforehand, which shows whether a call appends, replaces or, on failure, leaves its
 * output alone. Conversions are run in both directions on the same table, so the two sides cannot
 * drift apart. The file tests work in a temporary directory of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "transport/base/string_util.h"

namespace qor {
namespace {

TEST(StringUtil, PathsAndPieces) {
    const std::pair<std::wstring, std::wstring> names[] = {{L"C:\\a\\b/c.exe", L"c.exe"},
                                                           {L"c.exe", L"c.exe"},
                                                           {L"C:\\dir\\", L""},
                                                           {L"", L""},
                                                           {L"/x/y", L"y"}};
    for (const auto& [path, name] : names)
        EXPECT_EQ(getFileNamePart(path), name);
    // Both kinds of slash count and the later one wins: here the slash is at index 1 and the
    // backslash at 3.
    EXPECT_EQ(lastPathSeparator(L"a/b\\c"), 3u);
    EXPECT_EQ(lastPathSeparator(L"abc"), std::wstring::npos);

    struct Split {
        std::string text;
        std::vector<std::string> pieces;
    };
    // Empty pieces are dropped, so leading, trailing and doubled separators add nothing, and text
    // made only of separators gives no pieces.
    const Split splits[] = {
        {",a,,b,", {"a", "b"}}, {"", {}}, {"abc", {"abc"}}, {",,,", {}}, {"x,y", {"x", "y"}}};
    for (const auto& c : splits) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> out{"kept"};
        EXPECT_EQ(splitString(c.text, ',', out), 0);
        std::vector<std::string> expect{"kept"};
        expect.insert(expect.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expect);  // appended, not replaced
    }

    struct Replace {
        std::string text, from, to, result;
    };
    // The scan goes left to right and goes on after each match: in "aaa" the first two characters
    // become b, and the single a that is left no longer matches. An empty search text changes
    // nothing. Scanning the inserted text again would never end for x to xx.
    const Replace replaces[] = {{"aaa", "aa", "b", "ba"},
                                {"ab", "abc", "x", "ab"},
                                {"abc", "", "x", "abc"},
                                {"a.b.c", ".", "::", "a::b::c"},
                                {"xx", "x", "xx", "xxxx"}};  // no rescan of replaced text
    for (const auto& c : replaces) {
        std::string t = c.text;
        replaceAll(t, c.from, c.to);
        EXPECT_EQ(t, c.result) << c.text << " / " << c.from;
    }

    EXPECT_TRUE(endsWith("abc", "bc"));
    // A suffix longer than the text must give false and not an index below zero.
    EXPECT_FALSE(endsWith("abc", "abcd"));
    EXPECT_TRUE(endsWith("abc", ""));
    EXPECT_FALSE(endsWith("abc", "ab"));
    EXPECT_EQ(toLowerString("Ab.CD-\xC3\x84z"), "ab.cd-\xC3\x84z");  // ASCII only
}

TEST(StringUtil, TextConversions) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    };
    const Case good[] = {
        {"ascii", "abc", L"abc"},
        {"two-byte", "\xC3\xA4", L"\u00E4"},
        {"cjk", "\xE6\x8F\x90\xE7\xA4\xBA", L"\u63D0\u793A"},
        {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"empty", "", L""},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.name);
        std::wstring w;
        ASSERT_TRUE(narrowToWide(c.utf8, w));
        EXPECT_EQ(w, c.wide);
        std::string n;
        ASSERT_TRUE(wideToNarrow(c.wide, n));
        EXPECT_EQ(n, c.utf8);
        std::string le;
        ASSERT_TRUE(wideToUtf16le(c.wide, le));
        std::wstring back;
        ASSERT_TRUE(utf16leToWide(le, back));
        EXPECT_EQ(back, c.wide);
    }
    std::string le;
    ASSERT_TRUE(wideToUtf16le(L"A\U0001F600", le));
    // U+1F600 less 0x10000 is 0xF600. Its top ten bits, 0x3D, give the high half 0xD83D and its
    // low ten, 0x200, the low half 0xDE00, each stored low byte first. The explicit length keeps
    // the zero bytes in the expected string.
    EXPECT_EQ(le, std::string("A\0\x3D\xD8\x00\xDE", 6));

    // Stops at the first zero, as the C conversions did.
    std::wstring w;
    ASSERT_TRUE(narrowToWide(std::string("ab\0cd", 5), w));
    EXPECT_EQ(w, L"ab");

    // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong slash, an
    // encoded surrogate, a stray continuation byte and a value past U+10FFFF.
    const std::string badUtf8[] = {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "a\x80", "\xF4\x90\x80\x80"};
    for (const auto& b : badUtf8) {
        std::wstring out = L"untouched";
        EXPECT_FALSE(narrowToWide(b, out));
        EXPECT_EQ(out, L"untouched");
    }
    std::string n = "untouched";
    // The strict conversion refuses a lone surrogate, whereas appendUtf8 below encodes one.
    EXPECT_FALSE(wideToNarrow(std::wstring(1, static_cast<wchar_t>(0xD800)), n));
    EXPECT_EQ(n, "untouched");
    // An odd number of bytes, a high surrogate with nothing after it, and a low surrogate with no
    // high one before it.
    const std::string badUtf16[] = {std::string("a", 1), std::string("\x00\xD8", 2),
                                    std::string("\x00\xDC\x41\x00", 4)};
    for (const auto& b : badUtf16) {
        std::wstring out = L"untouched";
        EXPECT_FALSE(utf16leToWide(b, out));
        EXPECT_EQ(out, L"untouched");
    }
}

// The one encoder every layer writes UTF-8 with: each length's first and
// last code point as RFC 3629 encodes them; a surrogate half in the same
// layout (as JSON readers decode a lone escape of one), and a value past
// U+10FFFF, which no layout holds, as U+FFFD.
TEST(StringUtil, AppendUtf8EncodesAsRfc3629) {
    // For example, 0x800 is the first value to need three bytes: its bits split into 0000, 100000
    // and 000000, which gives E0 A0 80.
    const struct {
        char32_t cp;
        std::string bytes;
    } rows[] = {
        {0x00, std::string("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, "\xED\xA0\x80"},
        {0xDFFF, "\xED\xBF\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<unsigned long>(r.cp));
        // The leading x shows that the encoder appends and does not replace.
        std::string out = "x";
        appendUtf8(out, r.cp);
        EXPECT_EQ(out, "x" + r.bytes);
    }
}

class FileUtil : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/qor-base-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
        // tmpl then holds the real path.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw when cleaning up fails.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_F(FileUtil, WriteAndReadWholeFiles) {
    std::string path = dir_ + "/f.bin";
    // Steps of 7 run through the 256 byte values, zero and line ends included, so stopping at a
    // zero or translating line ends would show.
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(writeStringToFile(path, data), 0);
    std::string out = "old";
    EXPECT_TRUE(readFileToString(path, out));
    EXPECT_EQ(out, data);

    // The file held 10000 bytes before, so any left over would show up in the next read.
    EXPECT_EQ(writeStringToFile(path, "short"), 0);  // truncates
    EXPECT_TRUE(readFileToString(path, out));
    EXPECT_EQ(out, "short");
    EXPECT_EQ(writeStringToFile(path, ""), 0);
    EXPECT_TRUE(readFileToString(path, out));
    EXPECT_EQ(out, "");

    // Failures: a missing file leaves the output alone; a write that cannot
    // open its file reports failure instead of success.
    out = "kept";
    EXPECT_FALSE(readFileToString(dir_ + "/missing", out));
    EXPECT_EQ(out, "kept");
    EXPECT_NE(writeStringToFile(dir_ + "/no/such/dir/f", "x"), 0);
    EXPECT_NE(writeStringToFile(dir_, "x"), 0);  // a directory
}

}  // namespace
}  // namespace qor
