// The escape every line of the log goes through, against the well-formed
// UTF-8 byte sequences of the Unicode standard (its table 3-7) and the C0
// and C1 control ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/logsink.h"

namespace qor::platform {
namespace {

TEST(LogEscape, ControlsAndMalformedBytesAreEscapedTextIsKept) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"printable ASCII", "route 0.0.0.0/1 via 10.0.0.1 ~!", "route 0.0.0.0/1 via 10.0.0.1 ~!"},
        {"C0 and DEL", std::string("a\0b\x01\n\r\x1b\x1f\x7f", 9), "a\\x00b\\x01\\x0a\\x0d\\x1b\\x1f\\x7f"},
        {"tab stays", "a\tb", "a\tb"},
        {"controls past the first words",
         "abcdefgh~ijklmno\x7fpqrstuvw\x1f"
         "0123456789",
         "abcdefgh~ijklmno\\x7fpqrstuvw\\x1f0123456789"},
        {"two, three and four bytes",
         "\xc2\xa0\xc3\xa9\xdf\xbf\xe0\xa0\x80\xe6\x9c\x88\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xc3\xa9\xdf\xbf\xe0\xa0\x80\xe6\x9c\x88\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"C1 as UTF-8, first and last", "\xc2\x80-\xc2\x9b-\xc2\x9f", "\\xc2\\x80-\\xc2\\x9b-\\xc2\\x9f"},
        {"raw C1 bytes",
         "\x9b"
         "1m\x85",
         "\\x9b1m\\x85"},
        {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf",
         "\\xc0\\xaf\\xc1\\xbf\\xe0\\x9f\\xbf\\xf0\\x8f\\xbf\\xbf"},
        {"surrogate and beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80",
         "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xf5\\x80"},
        {"sequence cut short by another",
         "\xe6\x9c"
         "a\xf0\x9f\x98",
         "\\xe6\\x9ca\\xf0\\x9f\\x98"},
        {"backslash stays", "C:\\x\\y", "C:\\x\\y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeLogText(c.in), c.want);
        // Escaping again changes nothing.
        EXPECT_EQ(escapeLogText(c.want), c.want);
    }
    EXPECT_EQ(escapeLogText("two\nlines\r\n", true), "two\nlines\\x0d\n");
}

TEST(LogEscape, ABoundedTextIsCutBeforeWhatWouldNotFitWhole) {
    struct Case {
        const char* name;
        std::string in;
        size_t cap;  // NUL included
        std::string want;
    };
    const std::vector<Case> cases = {
        {"plain", "abcdef", 4, "abc"},
        {"escape", "ab\x1b", 6, "ab"},
        {"escape that fits", "ab\x1b", 7, "ab\\x1b"},
        {"character", "ab\xe6\x9c\x88", 5, "ab"},
        {"character that fits", "ab\xe6\x9c\x88", 6, "ab\xe6\x9c\x88"},
        {"C1 pair", "a\xc2\x9b", 8, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(c.cap, 'X');
        const size_t n = escapeLogText(out.data(), c.cap, c.in);
        EXPECT_EQ(out.substr(0, n), c.want);
        EXPECT_EQ(out[n], '\0');
    }
}

TEST(LogEscape, WholeUtf8LengthDropsOnlyACharacterCutShort) {
    struct Case {
        std::string in;
        size_t want;
    };
    const std::vector<Case> cases = {
        {"abc", 3},        {"ab\xe6\x9c\x88", 5}, {"ab\xe6\x9c", 2}, {"ab\xe6", 2}, {"ab\xf0\x9f\x98", 2},
        {"ab\xc3", 2},     {"ab\x9c", 3},  // a lone continuation byte: not a cut character
        {"ab\xe0\x80", 4},                 // not the start of any character: the escape shows it
        {"ab\xed\xa0", 4},                 // a surrogate's start
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wholeUtf8Length(c.in), c.want) << escapeLogText(c.in);
}

// A line of a layer below the log, with no log to take it, goes to the
// terminal: escaped there too.
TEST(LogEscape, LinesWithoutALogReachTheTerminalEscaped) {
    setLogSink({});
    ::testing::internal::CaptureStderr();
    logLine(LogLevel::Error, "bad name \"x\x1b]0;owned\x07\x9b\"");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[error] bad name \"x\\x1b]0;owned\\x07\\x9b\"\n");
    std::string seen;
    setLogSink([&](LogLevel, std::string_view text) { seen = text; });
    logLine(LogLevel::Info, "bell\ahere");
    setLogSink({});
    EXPECT_EQ(seen, "bell\\x07here");
}

}  // namespace
}  // namespace qor::platform
