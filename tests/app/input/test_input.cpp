// The outside-input readers: JSON of any shape or depth comes back as a
// value or a failure, never as an exception; base64 as the system decoder
// reads it (RFC 4648 alphabet, line breaks and blanks anywhere).
#include <gtest/gtest.h>

#include <optional>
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
