// The outside-input readers: JSON of any shape or depth comes back as a
// value or a failure, never as an exception; base64 as the system decoder
// reads it (RFC 4648 alphabet, line breaks and blanks anywhere).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <string>
#include <vector>

#include "app/input/base64_text.h"
#include "app/input/json_input.h"

using namespace qor::app;

namespace {

std::string nest(size_t depth, const std::string& open, const std::string& close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i)
        s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i)
        s += close;
    return s;
}

TEST(JsonInput, ParsesOrFailsWithoutThrowing) {
    struct Row {
        const char* what;
        std::string text;
        bool ok;
    };
    const std::vector<Row> table = {
        {"reply object", R"({"code":200,"result":"QQ=="})", true},
        {"comments allowed", "// note\n{\"code\":1} /* end */", true},
        {"catalogue depth", R"({"vip":[{"pid":"a","duration":1}],"svip":[]})", true},
        {"empty", "", false},
        {"html", "<html>busy</html>", false},
        {"cut short", R"({"code":)", false},
        {"1,000 arrays", nest(1000, "[", "]"), false},
        {"2 KB of [ then ]", std::string(2048, '[') + std::string(2048, ']'), false},
        {"1,001 objects", nest(1001, "{\"a\":", "}"), false},
        {"unclosed 100,000 arrays", std::string(100000, '['), false},
    };
    for (const auto& r : table) {
        Json::Value v(42);
        std::string why;
        bool ok = false;
        EXPECT_NO_THROW(ok = parseJsonInput(r.text, v, why)) << r.what;
        EXPECT_EQ(ok, r.ok) << r.what;
        if (r.ok) {
            EXPECT_TRUE(v.isObject()) << r.what;
        } else {
            EXPECT_EQ(v, Json::Value(42)) << r.what << ": out untouched";
            EXPECT_FALSE(why.empty()) << r.what;
            EXPECT_EQ(why.find('\n'), std::string::npos) << r.what;
        }
    }
}

// jsoncpp's own default reader with the depth limit the application sets:
// the reference the scan must agree with.
bool libraryReads(const std::string& text, Json::Value* out = nullptr) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kJsonInputDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
    } catch (const Json::Exception&) {
        return false;
    }
    if (out) *out = root;
    return true;
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The scan judges a document as the library does and finds the members and
// elements that the library's tree holds; a difference is shown with the
// document.
void expectScanAgrees(const std::string& text) {
    Json::Value tree;
    const bool expected = libraryReads(text, &tree);
    JsonScan scan;
    std::string why;
    ASSERT_EQ(scanJsonInput(text, scan, why), expected) << printable(text) << " (" << why << ")";
    if (!expected) return;
    Json::Value root;
    ASSERT_TRUE(parseJsonInput(scan.root, root, why, scan.values)) << printable(text) << ": " << why;
    ASSERT_EQ(root, tree) << printable(text);
    if (tree.isObject()) {
        std::optional<std::string_view> members[2];
        findJsonMembers(scan.root, {"k", "a"}, members);
        for (int i = 0; i < 2; ++i) {
            const char* name = i == 0 ? "k" : "a";
            ASSERT_EQ(members[i].has_value(), tree.isMember(name)) << printable(text) << " member " << name;
            if (!members[i]) continue;
            Json::Value member;
            ASSERT_TRUE(parseJsonInput(*members[i], member, why, scan.values)) << printable(text);
            EXPECT_EQ(member, tree[name]) << printable(text) << " member " << name;
        }
    }
    if (tree.isArray()) {
        Json::ArrayIndex i = 0;
        forEachJsonElement(scan.root, [&](std::string_view e) {
            Json::Value element;
            EXPECT_TRUE(i < tree.size() && parseJsonInput(e, element, why, scan.values) && element == tree[i])
                << printable(text) << " element " << i;
            ++i;
            return true;
        });
        EXPECT_EQ(i, tree.size()) << printable(text);
    }
}

// The library's reader is lenient in ways a strict JSON reader is not; the
// scan follows it in each.
TEST(JsonScan, JudgesDocumentsAsTheLibraryDoes) {
    const std::vector<std::string> table = {
        // Text after the root value, a byte-order mark, a NUL read as the end.
        "{\"a\":1} xyz", "\xEF\xBB\xBF{}", std::string("[1]\0[", 5), std::string("[1,\0]", 5), "[1]]",
        // Trailing commas, but no comment before the closing bracket of an array.
        "{\"a\":1,}", "[1,2,]", "[1,\n]", "[1,//c\n]", "[/*x*/]", "[1,/*x*/]", "{/*x*/}", "{\"a\":1,//c\n}",
        "[,1]", "[1,,2]", "{,}",
        // After a comment that follows a member's value, any one token serves
        // as the comma; a comment between a name and its colon is refused.
        "{\"a\":1/**/x}", "{\"a\":1/**/\"b\":2}", "{\"a\":1/**/]\"b\":2}", "{\"a\":1/**/x,\"b\":2}",
        "{\"a\":1/**/{}", "{\"a\"/*c*/:1}", "{\"a\":1 x}", "{\"a\":1/x",
        // Comments anywhere else, unterminated ones after the root.
        "/*a*/[1]", "//x\n[1]", "[1]//c", "[1]/*c", "[1/*c*/,2]", "[/*x*/1]", "/*/[1]", "/*a/",
        // Numbers: a lone minus is 0, a plus is read, an overflow is refused.
        "1.", "-", "[-]", "+1", "[+]", "007", "-.5", ".5", "1e", "1e+", "1E+2", "[1ee5]", "[1.2.3]", "[--1]",
        "1e308", "1e309", "-1e309", "1e-400", "18446744073709551616", "-9223372036854775809",
        std::string(400, '9'), "[1true]", "0x10", "-Infinity", "NaN",
        // Literals: the root's may be followed by anything, an element's not.
        "truex", "[truex]", "tru", "nul", "[nullx]",
        // Strings: escapes checked, control bytes and lone low surrogates kept,
        // a high surrogate needs a second escape of any value.
        "\"a\tb\"", "[\"a\x01\"]", "[\"\\u0000\"]", "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\u0041\"",
        "\"\\udc00\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"abc", "[\"a\\\"]", "'a'", "[\"a\"\"b\"]",
        // Names: only strings.
        "{1:2}", "{\"a\" 1}", "{\"a\":}", "{\"a\":1 \"b\":2}", "{\"\\u006b\":1,\"k\":2}",
        // Empty and blank.
        "", " ", "[", "\x0b[1]", "[1\x0b]", "[1\f]",
        // The depth limit: a value at depth 63 is read, one at 64 is not.
        std::string(63, '[') + "1" + std::string(63, ']'), std::string(64, '[') + "1" + std::string(64, ']'),
        std::string(64, '[') + std::string(64, ']'), std::string(65, '[') + std::string(65, ']')};
    for (const auto& text : table)
        expectScanAgrees(text);
}

// A member is found by its name as the library decodes it, whatever
// escapes write it.
TEST(JsonScan, MembersAreFoundByTheNameTheLibraryReads) {
    for (const char* written :
         {"k", "\\u006b", "\\u006B", "caf\\u00e9", "\\u00e9", "\\u4e00", "\\ud83d\\ude00", "\\ud800\\u0041",
          "\\udc00", "\\u0000", "\\n\\t\\b\\f\\r", "\\\"\\/\\\\", "a\\u0062c", "\\u0076ip"}) {
        const std::string text = std::string(R"({"x":0,")") + written + R"(":[1,"v"],"y":0})";
        SCOPED_TRACE(text);
        Json::Value tree;
        ASSERT_TRUE(libraryReads(text, &tree));
        std::string name;
        for (const auto& n : tree.getMemberNames())
            if (n != "x" && n != "y") name = n;
        JsonScan scan;
        std::string why;
        ASSERT_TRUE(scanJsonInput(text, scan, why));
        std::optional<std::string_view> found[3];
        findJsonMembers(scan.root, {name, name + "z", name.substr(0, name.size() - 1)}, found);
        ASSERT_TRUE(found[0].has_value());
        EXPECT_EQ(*found[0], R"([1,"v"])");
        EXPECT_FALSE(found[1].has_value());
        EXPECT_FALSE(found[2].has_value());
    }
}

// Documents built from the grammar's pieces, then broken at random places:
// the scan and the library agree on every one (seeded: the same documents
// in every run).
TEST(JsonScan, AgreesWithTheLibraryOnGeneratedDocuments) {
    std::mt19937 rng(20261214);
    const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    const std::vector<std::string> gaps = {"",     "",      "",      " ",     "\n", "\t",
                                           "\r\n", "/*c*/", "//c\n", "/**/ ", "/*/"};
    const std::vector<std::string> scalars = {"0",
                                              "-1",
                                              "12.5",
                                              "1e5",
                                              "-0.5e-3",
                                              "1.",
                                              "-",
                                              "+1",
                                              "1e400",
                                              "1e-400",
                                              "99999999999999999999999",
                                              "1E+2",
                                              "007",
                                              ".5",
                                              "1e",
                                              "-.",
                                              "true",
                                              "false",
                                              "null",
                                              "tru",
                                              "\"a\"",
                                              "\"\"",
                                              "\"\\u0041\"",
                                              "\"\\ud83d\\ude00\"",
                                              "\"\\ud800\\u0041\"",
                                              "\"\\udc00\"",
                                              "\"\\n\\t\\/\"",
                                              "\"\\x\"",
                                              "\"a\x01b\"",
                                              "\"\\ud800\"",
                                              "\"x\\\"y\"",
                                              "\"\xe6\x9c\x88\""};
    const std::vector<std::string> breaks = {"{",  "}", "[", "]", ",", ":",  "\"", "/", "*",
                                             "\n", "1", "e", "-", "t", "\\", " ",  "x", std::string(1, '\0')};
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        if (depth > 66 || rng() % 8 < 3) return pick(scalars);
        const bool object = rng() % 2;
        std::string s = object ? "{" : "[";
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            s += pick(gaps);
            if (object) s += (rng() % 2 ? "\"k\"" : "\"\\u0061\"") + pick(gaps) + ":" + pick(gaps);
            s += value(depth + 1) + pick(gaps);
            if (i + 1 < n || rng() % 4 == 0) s += ",";
        }
        return s + pick(gaps) + (object ? "}" : "]");
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text = pick(gaps) + value(rng() % 60 == 0 ? 60 : 0) + pick(gaps);
        for (int m = static_cast<int>(rng() % 3); m > 0 && !text.empty(); --m) {
            const size_t at = rng() % text.size();
            const std::string piece = pick(breaks);
            switch (rng() % 3) {
                case 0:
                    text.insert(at, piece);
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                default:
                    text[at] = piece[0];
                    break;
            }
        }
        expectScanAgrees(text);
        if (::testing::Test::HasFailure()) break;
    }
}

// A tree costs about a hundred bytes per value: a text of more values than
// the caller takes is refused before anything is built, whatever its size.
TEST(JsonInput, TextsOfMoreValuesThanTakenAreRefused) {
    std::string zeros = "[0";
    for (int i = 1; i < 100000; ++i)
        zeros += ",0";
    zeros += "]";
    const struct {
        const char* what;
        std::string text;
        size_t limit;
        bool ok;
    } rows[] = {
        {"100,000 zeros, the default limit", zeros, kJsonInputValueLimit, false},
        {"100,000 zeros, a limit of all of them", zeros, 100001, true},
        {"100,000 zeros, one value short", zeros, 100000, false},
        {"an object of two members, limit 3", R"({"a":1,"b":[]})", 3, true},
        {"an object of two members, limit 2", R"({"a":1,"b":[]})", 2, false},
        {"one long text is one value", "\"" + std::string(1 << 20, 'x') + "\"", 1, true},
    };
    for (const auto& r : rows) {
        Json::Value v(42);
        std::string why;
        EXPECT_EQ(parseJsonInput(r.text, v, why, r.limit), r.ok) << r.what << ": " << why;
        if (!r.ok) {
            EXPECT_EQ(v, Json::Value(42)) << r.what;
        }
    }
}

TEST(JsonInput, MemberTextsAndScalarsAreReadOnlyWhenTheyCanBeTaken) {
    std::optional<std::string_view> m[6];
    const std::string doc = R"({"t":"caf\u00e9","n":12,"a":[1,2],"o":{"x":1},"b":true,"long":")" +
                            std::string(700, 'x') + R"("})";
    JsonScan scan;
    std::string why;
    ASSERT_TRUE(scanJsonInput(doc, scan, why));
    findJsonMembers(scan.root, {"t", "n", "a", "o", "b", "long"}, m);
    std::string text;
    EXPECT_EQ(jsonText(m[0], 5, text), JsonText::Ok);
    EXPECT_EQ(text, "caf\xc3\xa9");
    EXPECT_EQ(jsonText(m[0], 4, text), JsonText::TooLong);
    EXPECT_EQ(jsonText(m[1], 100, text), JsonText::NotText);
    EXPECT_EQ(jsonText(std::nullopt, 100, text), JsonText::NotText);
    EXPECT_EQ(jsonText(m[5], 700, text), JsonText::Ok);
    EXPECT_EQ(jsonText(m[5], 699, text), JsonText::TooLong);
    EXPECT_EQ(jsonScalar(m[1]), Json::Value(12));
    EXPECT_TRUE(jsonScalar(m[2]).isArray() && jsonScalar(m[2]).empty());
    EXPECT_TRUE(jsonScalar(m[3]).isObject() && jsonScalar(m[3]).empty());
    EXPECT_EQ(jsonScalar(m[4]), Json::Value(true));
    EXPECT_TRUE(jsonScalar(std::nullopt).isNull());
}

TEST(Base64Text, AcceptsWhatTheSystemDecoderAccepts) {
    struct Row {
        const char* what;
        std::string text;
        std::optional<std::string> bytes;
    };
    // RFC 4648 section 10 vectors, wrapped and padded in the ways writers do.
    const std::vector<Row> table = {
        {"flat", "Zm9vYmFy", "foobar"},
        {"empty", "", ""},
        {"CR LF every 4 and at the end", "Zm9v\r\nYmFy\r\n", "foobar"},
        {"LF only", "Zm9v\nYmE=\n", "fooba"},
        {"blanks and tabs", " Zm9v\tYg== ", "foob"},
        {"break inside the padding", "Zg=\r\n=", "f"},
        {"missing padding", "Zg", std::nullopt},
        {"letter outside the alphabet", "Zm9v\r\n!!!!", std::nullopt},
        {"URL-safe alphabet", "-_-_", std::nullopt},
        {"data after the padding", "Zg==Zg==", std::nullopt},
    };
    for (const auto& r : table)
        EXPECT_EQ(decodeBase64Text(r.text), r.bytes) << r.what;
}

}  // namespace
