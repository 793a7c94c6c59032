/*
 * Runs lines of text through split_parameter_line and checks the items, the returned count and the
 * text that reached the log. Most cases go through the split helper, which gives each line a fresh
 * log directory and arena and copies the results out before both disappear. The later tests call
 * the function directly, because there the label, the message flags or the ownership of the items
 * is the point. A rejected line returns 0, just as an empty one does, so the log is what tells the
 * two apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/tokenizer.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

struct Split {
    int count;
    std::vector<std::string> items;
    std::string log;
};

// Copies the items into strings before returning, because the pointers in p belong to the arena,
// which ends with this function. The array holds one slot more than the largest maximum and starts
// zeroed.
Split split(const std::string& line, int max = OPTION_MAX_PARAMETERS) {
    testing::LogDir dir;
    // A low verbosity would suppress the error text, and the rows that expect a message would then
    // find an empty log.
    debug_level_set(7);
    gc_scope gc;
    char* p[OPTION_MAX_PARAMETERS + 1] = {};
    Split s;
    s.count = split_parameter_line(line.c_str(), p, max, "SCRIPT-ARGV", 0, 0x46000087, gc.get());
    for (int i = 0; i < s.count; ++i)
        s.items.emplace_back(p[i]);
    s.log = dir.read();
    return s;
}

TEST(Tokenizer, Table) {
    using V = std::vector<std::string>;
    // A row with no items and no message is a blank or comment line; a row with no items but a
    // message is a rejected line.
    struct Case {
        const char* name;
        std::string line;
        V items;
        const char* message;  // part of the reported text, or "" for none
    };
    // The longest item accepted. One more character makes 257, which rejects the whole line
    // instead of cutting the item.
    const std::string p256(256, 'p');
    // The strings carry C++ escapes on top of the tokenizer's own, so "a\\b" is the three
    // characters a, backslash, b. A comment sign counts at the start of a word but not inside one,
    // and a closing quote ends its item even when letters follow directly.
    const Case cases[] = {
        {"empty", "", {}, ""},
        {"blanks", "  \t \r\n", {}, ""},
        {"hash_comment", "  # comment", {}, ""},
        {"semicolon_comment", "; comment", {}, ""},
        {"comment_after_blank", "a #b", {"a"}, ""},
        {"hash_inside_word", "a#b c", {"a#b", "c"}, ""},
        {"words", "netsh interface ip", {"netsh", "interface", "ip"}, ""},
        {"empty_double_quotes", "\"\"", {""}, ""},
        {"empty_single_quotes", "''", {""}, ""},
        {"double_quoted_blank", "a \"b c\" d", {"a", "b c", "d"}, ""},
        {"single_quoted_blank", "a 'b c' d", {"a", "b c", "d"}, ""},
        {"escaped_quote_in_double", "\"a\\\"b\"", {"a\"b"}, ""},
        {"double_backslash_in_double", "\"a\\\\b\"", {"a\\b"}, ""},
        {"backslash_blank_in_double", "\"a\\ b\"", {"a b"}, ""},
        {"backslash_literal_in_single", "'a\\b'", {"a\\b"}, ""},
        {"backslash_blank_unquoted", "a\\ b", {"a b"}, ""},
        {"backslash_quote_starts_unquoted", "\\\"ab", {"\"ab"}, ""},
        {"quote_inside_unquoted_is_literal", "ab\"cd", {"ab\"cd"}, ""},
        {"closing_quote_then_letters", "\"ab\"cd", {"ab", "cd"}, ""},
        {"backslash_blank_between_dropped", "a \\ b", {"a", "b"}, ""},
        {"lone_backslash_at_end_after_blank", "a \\", {"a"}, ""},
        {"backslash_letter_fails", "a\\b", {}, "Bad backslash ('\\') usage in SCRIPT-ARGV:0"},
        {"backslash_single_quote_fails", "a\\'", {}, "Bad backslash"},
        {"backslash_at_end_of_word", "ab\\", {}, "Residual parse state (2) in SCRIPT-ARGV:0"},
        {"unclosed_double", "a \"bc", {}, "No closing quotation (\") in SCRIPT-ARGV:0"},
        {"unclosed_single", "a 'bc", {}, "No closing single quotation (') in SCRIPT-ARGV:0"},
        {"param_256_accepted", p256, {p256}, ""},
        {"param_257_too_long", p256 + "q", {}, "Parameter at SCRIPT-ARGV:0 is too long (256 chars max)"},
        {"utf8_bytes_kept", "d\xc3\xa9j\xc3\xa0", {"d\xc3\xa9j\xc3\xa0"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Split s = split(c.line);
        EXPECT_EQ(s.items, c.items);
        // Failure discards the items already found: for a "bc the word a was complete, yet the
        // count is 0, not 1.
        EXPECT_EQ(s.count, static_cast<int>(c.items.size()));
        // Rows without a message demand an empty log, so an unexpected warning fails them too.
        if (*c.message)
            EXPECT_NE(s.log.find(c.message), std::string::npos) << s.log;
        else
            EXPECT_EQ(s.log, "");
    }
}

TEST(Tokenizer, LongParameterMessageShowsFirst255Characters) {
    Split s = split(std::string(300, 'x'));
    EXPECT_EQ(s.count, 0);
    // The text on both sides pins the length: with 254 or 256 x's between ": " and " tid:" the
    // search would fail.
    EXPECT_NE(s.log.find(": " + std::string(255, 'x') + " tid:"), std::string::npos);
}

TEST(Tokenizer, LineCutAtItemMaximumFails) {
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += "w" + std::to_string(i) + " ";
    // Twenty words against a maximum of 16 give 0 items, not the first 16.
    Split s = split(twenty);
    EXPECT_EQ(s.count, 0);
    EXPECT_NE(s.log.find("Too many parameters in SCRIPT-ARGV:0 (16 max)"), std::string::npos);

    // Exactly the maximum, or the maximum followed by blanks or a comment, is fine.
    std::string sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen += "w" + std::to_string(i) + " ";
    EXPECT_EQ(split(sixteen).count, 16);
    EXPECT_EQ(split(sixteen + "   # more").count, 16);
    EXPECT_EQ(split("a b", 2).count, 2);
    EXPECT_EQ(split("a b c", 2).count, 0);
    // The closing quote ends b, so c is a third item and exceeds the maximum of 2.
    EXPECT_EQ(split("a \"b\"c", 2).count, 0);
}

TEST(Tokenizer, LabelNoFilePrefixAndQuietLevel) {
    testing::LogDir dir;
    debug_level_set(3);
    char* p[4] = {};
    gc_scope gc;
    EXPECT_EQ(
        split_parameter_line("\"x", p, 4, "[CMD-LINE]", 1, LOG_NO_FILE | LOG_OPTIONS_ERROR | 1, gc.get()), 0);
    // LOG_NO_FILE: nothing in the file; a level above the verbosity: nothing at all.
    EXPECT_EQ(split_parameter_line("\"x", p, 4, "cfg", 3, 5, gc.get()), 0);
    EXPECT_EQ(dir.read(), "");
    // Level 1 is within the verbosity of 3, so this time the message is written, with label and
    // line number joined as cfg:3.
    EXPECT_EQ(split_parameter_line("\"x", p, 4, "cfg", 3, 1, gc.get()), 0);
    EXPECT_NE(dir.read().find("Options error: No closing quotation (\") in cfg:3"), std::string::npos);
}

TEST(Tokenizer, HeapItemsWithoutArena) {
    char* p[4] = {};
    // Without an arena each item is a heap allocation of its own, which the caller must free.
    ASSERT_EQ(split_parameter_line("ab cd", p, 4, "x", 0, 1, nullptr), 2);
    EXPECT_STREQ(p[0], "ab");
    EXPECT_STREQ(p[1], "cd");
    std::free(p[0]);
    std::free(p[1]);
}

TEST(TokenizerDeathTest, FatalLevelEndsTheProcess) {
    char* p[4] = {};
    // The same bad backslash merely returns 0 under the other flags; LOG_FATAL turns it into the
    // end of the process.
    EXPECT_FATAL_LOGGED(split_parameter_line("a\\b", p, 4, "x", 0, LOG_FATAL, nullptr), "x:0:");
}

}  // namespace
}  // namespace tunproxy
