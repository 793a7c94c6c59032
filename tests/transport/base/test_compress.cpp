#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <string>

#include "transport/base/compress.h"

namespace qor {
namespace {

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string repetitive(size_t n) {
    std::string s;
    while (s.size() < n)
        s += "GET /index.html HTTP/1.1\r\nHost: example\r\n";
    s.resize(n);
    return s;
}

TEST(BodyCompression, RoundTripsAndThreshold) {
    struct Case {
        const char* name;
        std::string body;
        char flag;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"one byte", "x", 0},
        {"255 bytes stored", randomBytes(255, 1), 0},
        {"256 bytes compressed", randomBytes(256, 2), 1},
        {"256 repetitive", repetitive(256), 1},
        {"datagram sized random", randomBytes(1350, 3), 1},
        {"64 KiB repetitive", repetitive(64 * 1024), 1},
        {"2 MiB zeros (ratio near the block limit)", std::string(2u << 20, '\0'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string packed = compressBody(c.body);
        ASSERT_FALSE(packed.empty());
        EXPECT_EQ(packed[0], c.flag);
        if (c.flag == 0) {
            EXPECT_EQ(packed.substr(1), c.body);
        }
        EXPECT_EQ(decompressBody(packed), c.body);
    }
    EXPECT_EQ(compressBody(randomBytes(255, 1)).size(), 256u);
    EXPECT_LT(compressBody(repetitive(64 * 1024)).size(), 4096u);
}

TEST(BodyCompression, InvalidInputIsHandedOnUnchanged) {
    std::string good = compressBody(repetitive(4096));
    std::string truncated = good.substr(0, good.size() / 2);
    // A literal run announcing far more bytes than follow.
    std::string lying = std::string("\x01\xF0\xFF\xFF\xFF\xFF", 6) + "abc";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"flag 0 alone", std::string(1, '\0'), ""},
        {"flag 2",
         "\x02"
         "abc",
         "\x02"
         "abc"},
        {"flag 0xFF", "\xFF", "\xFF"},
        {"flag 1 alone", "\x01", "\x01"},
        {"truncated block", truncated, truncated},
        {"literal run beyond input", lying, lying},
        {"random garbage after flag 1", "\x01" + randomBytes(500, 9), "\x01" + randomBytes(500, 9)},
    };
    // The buffer-reusing form gives the same bytes whatever out held before.
    std::string out(3000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decompressBody(c.in), c.out);
        decompressBodyInto(c.in, out);
        EXPECT_EQ(out, c.out);
    }
}

TEST(BodyCompression, OutputCeiling) {
    std::string body(100000, 'a');
    std::string packed = compressBody(body);
    EXPECT_EQ(decompressBody(packed, body.size()), body);
    // A block that needs more than the ceiling is treated as invalid at once.
    EXPECT_EQ(decompressBody(packed, body.size() - 1), packed);
    std::string out = "left over";
    decompressBodyInto(packed, out, body.size());
    EXPECT_EQ(out, body);
    decompressBodyInto(compressBody("short"), out);
    EXPECT_EQ(out, "short");
}

TEST(BodyCompression, CorruptBlocksFailInOneAttempt) {
    // Many corrupt variants of a real block: each must come back unchanged or
    // as some body, never hang; the ctest timeout catches a loop.
    std::string good = compressBody(repetitive(8192));
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::string bad = good;
        for (int k = 0; k < 3; ++k)
            bad[1 + rng() % (bad.size() - 1)] = static_cast<char>(rng());
        std::string out = decompressBody(bad);
        EXPECT_LE(out.size(), 8192u * 255);
    }
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// Appending keeps what was there and adds a body that reads back; a short
// body is stored (flag 0), a long repetitive one compressed (flag 1).
TEST(BodyCompression, AppendedBodyFollowsThePrefix) {
    const std::string shortBody = "tiny";
    const std::string longBody(4000, 'a');
    for (const std::string* body : {&shortBody, &longBody}) {
        std::string out = "PREFIX";
        appendCompressedBody(*body, out);
        ASSERT_GT(out.size(), 6u);
        EXPECT_EQ(out.substr(0, 6), "PREFIX");
        EXPECT_EQ(out[6], body->size() < 256 ? '\0' : '\1');
        EXPECT_EQ(decompressBody(std::string_view(out).substr(6)), *body);
    }
}

}  // namespace
}  // namespace qor
