// The shared text forms against outside references: addresses as RFC 5737's
// documentation blocks write them (bytes in network order), hexadecimal as
// RFC 4648's base16 test vectors.
#include "platform/textform/textform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace tf = qor::platform::textform;

uint32_t fromBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

TEST(TextForm, DottedQuadWritesTheBytesInNetworkOrder) {
    const struct {
        uint32_t address;
        const char* text;
    } rows[] = {
        {fromBytes(192, 0, 2, 1), "192.0.2.1"},
        {fromBytes(198, 51, 100, 254), "198.51.100.254"},
        {fromBytes(203, 0, 113, 0), "203.0.113.0"},
        {fromBytes(0, 0, 0, 0), "0.0.0.0"},
        {fromBytes(255, 255, 255, 255), "255.255.255.255"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tf::dottedQuad(r.address), r.text);
}

TEST(TextForm, HexBothWaysAsBase16AndRefusesWhatIsNot) {
    // RFC 4648 section 10: BASE16("foobar") = "666F6F626172".
    const std::string foobar = "foobar";
    const auto* bytes = reinterpret_cast<const uint8_t*>(foobar.data());
    // Output is lower case, while the table below shows that input may be upper, lower or mixed.
    EXPECT_EQ(tf::hexOf(bytes, foobar.size()), "666f6f626172");
    EXPECT_EQ(tf::hexOf(bytes, 0), "");
    const struct {
        const char* hex;
        std::vector<uint8_t> bytes;
    } good[] = {
        {"", {}},
        {"666F6F626172", {'f', 'o', 'o', 'b', 'a', 'r'}},
        {"666f6f", {'f', 'o', 'o'}},
        {"00ff7F80", {0x00, 0xFF, 0x7F, 0x80}},
    };
    for (const auto& r : good) {
        SCOPED_TRACE(r.hex);
        const auto got = tf::bytesFromHex(r.hex);
        // An empty string is a success holding no bytes, which is distinct from a refusal. The
        // assert also guards the dereference below.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, r.bytes);
    }
    // Odd lengths fail, and so does a bad character in either half of a pair. "0x66" and "-1" have
    // even lengths, so only their characters can rule them out.
    for (const char* bad : {"6", "666", "6g", "g6", " 66", "66 ", "0x66", "-1"})
        EXPECT_FALSE(tf::bytesFromHex(bad)) << bad;
    // These include the direct neighbours of the three digit ranges, such as '/' before '0' and
    // ':' after '9'. The explicit length 8 keeps the trailing NUL in the string.
    for (const char c : std::string("/:@G`g \0", 8))
        EXPECT_EQ(tf::hexDigitValue(c), -1) << static_cast<int>(c);
    EXPECT_EQ(tf::hexDigitValue('0'), 0);
    EXPECT_EQ(tf::hexDigitValue('9'), 9);
    EXPECT_EQ(tf::hexDigitValue('a'), 10);
    EXPECT_EQ(tf::hexDigitValue('F'), 15);
}

}  // namespace
