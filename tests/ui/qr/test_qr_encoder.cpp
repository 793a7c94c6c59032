// Encoder against the standard's worked example and tables, a hand-computed
// penalty table and hand-computed segment choices.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/qr/qr_encoder.h"

namespace qor::ui {
namespace {

TEST(QrEncoderTest, AnnexExampleVersion1MNumeric) {
    auto enc = std::make_unique<QrEncoder>();
    ASSERT_TRUE(enc->encodeData(QrEncoder::kLevelM, 1, false, -1, "01234567", 0));
    EXPECT_EQ(enc->version(), 1);
    EXPECT_EQ(enc->symbolSize(), 21);
    // Data codewords and the error-correction codewords of the standard's
    // worked example for "01234567" at 1-M.
    const std::vector<uint8_t> expected = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC,
                                           0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xA5, 0x24,
                                           0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55};
    ASSERT_EQ(enc->codewordCount(), 26);
    EXPECT_EQ(std::vector<uint8_t>(enc->codewords(), enc->codewords() + 26), expected);
}

TEST(QrEncoderTest, FormatWordsMatchTheStandardTable) {
    // 15-bit format words after the 101010000010010 mask, rows L, M, Q, H,
    // columns mask 0..7.
    const char* table[4][8] = {
        {"111011111000100", "111001011110011", "111110110101010", "111100010011101", "110011000101111",
         "110001100011000", "110110001000001", "110100101110110"},
        {"101010000010010", "101000100100101", "101111001111100", "101101101001011", "100010111111001",
         "100000011001110", "100111110010111", "100101010100000"},
        {"011010101011111", "011000001101000", "011111100110001", "011101000000110", "010010010110100",
         "010000110000011", "010111011011010", "010101111101101"},
        {"001011010001001", "001001110111110", "001110011100111", "001100111010000", "000011101100010",
         "000001001010101", "000110100001100", "000100000111011"},
    };
    for (int level = 0; level < 4; ++level)
        for (int mask = 0; mask < 8; ++mask)
            EXPECT_EQ(QrEncoder::formatBits(level, mask), std::stoul(table[level][mask], nullptr, 2))
                << "level " << level << " mask " << mask;
}

TEST(QrEncoderTest, VersionWordsMatchTheStandardTable) {
    const std::pair<int, const char*> table[] = {
        {7, "000111110010010100"},  {8, "001000010110111100"},  {9, "001001101010011001"},
        {10, "001010010011010011"}, {21, "010101011010000011"}, {40, "101000110001101001"},
    };
    for (auto [version, bits] : table)
        EXPECT_EQ(QrEncoder::versionBits(version), std::stoul(bits, nullptr, 2)) << version;
}

TEST(QrEncoderTest, DataCapacityAtTheTableCorners) {
    // Data codewords from the standard's capacity table.
    EXPECT_EQ(QrEncoder::dataCodewords(1, QrEncoder::kLevelL), 19);
    EXPECT_EQ(QrEncoder::dataCodewords(1, QrEncoder::kLevelH), 9);
    EXPECT_EQ(QrEncoder::dataCodewords(10, QrEncoder::kLevelM), 216);
    EXPECT_EQ(QrEncoder::dataCodewords(40, QrEncoder::kLevelL), 2956);
    EXPECT_EQ(QrEncoder::dataCodewords(40, QrEncoder::kLevelH), 1276);
    EXPECT_EQ(QrEncoder::dataCodewords(41, QrEncoder::kLevelH), 0);
}

// Square maps given as rows of '#' (dark) and '.' (light).
int penaltyOf(const std::vector<std::string>& rows) {
    std::vector<uint8_t> m;
    for (const auto& r : rows)
        for (char c : r)
            m.push_back(c == '#');
    return QrEncoder::penalty(m.data(), static_cast<int>(rows.size()), static_cast<int>(rows.size()));
}

TEST(QrEncoderTest, PenaltyTable) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        int expected;
    };
    const Case cases[] = {
        // 5 rows + 5 columns of run 5 (3 each) = 30; 16 blocks of 2x2 = 48;
        // 0% dark -> 100% light: 10 * (50 / 5) = 100.
        {"all light 5x5", {".....", ".....", ".....", ".....", "....."}, 30 + 48 + 100},
        // No runs, no blocks; 13 dark of 25 -> 48% light -> 10 * (2 / 5) = 0.
        {"checkerboard 5x5", {"#.#.#", ".#.#.", "#.#.#", ".#.#.", "#.#.#"}, 0},
        {"run of six in a 6x6",
         {"######", "#.#.#.", ".#.#.#", "#.#.#.", ".#.#.#", "#.#.#."},
         // Row 0: run 6 -> 4. Column 0: "##.#.#" no run. Blocks: none (row 1
         // alternates). Dark: 6 + 5 * 3 = 21 of 36 -> 15 light -> 41% -> 10 * (9 / 5) = 10.
         4 + 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(penaltyOf(c.rows), c.expected) << c.name;
}

TEST(QrEncoderTest, PenaltyCountsFinderLikeSequences) {
    // 11x11 light symbol, row 5 = four light, 1:1:3:1:1 sequence at columns
    // 4..10 ending at the edge. Hand count:
    //  finder-like: columns 0..3 light, then # . # # # . # at 4..10 -> bounded by light (col 3) and the edge,
    //  four light before -> 40. No column holds the sequence. runs: 10 all-light rows of 11 -> 9 each = 90;
    //  row 5's longest run is the 4 light modules before the sequence -> none. columns: columns 0..3 and 5, 9
    //  are all light (11 -> 9 each, 6 columns = 54); columns 4, 6, 7, 8, 10 have light runs of 5 above and
    //  below row 5 (3 + 3 each, 5 columns = 30). blocks: 2x2 light squares that avoid row 5: rows 0..4 give 4
    //  row pairs x 10 = 40, rows 6..10 another 40; pairs (4,5) and (5,6) keep the squares whose two row-5
    //  cells are light: columns 0..3 -> 3 squares each = 6; plus none around dark cells. Total 86 squares =
    //  258. balance: 5 dark of 121 -> 116 * 100 / 121 = 95 -> 10 * (45 / 5) = 90.
    std::vector<std::string> rows(11, std::string(11, '.'));
    rows[5] = "....#.###.#";
    EXPECT_EQ(penaltyOf(rows), 40 + 90 + 54 + 30 + 258 + 90);
}

struct SegmentCase {
    const char* text;
    std::vector<std::pair<QrEncoder::Mode, int>> segments;
};

TEST(QrEncoderTest, SegmentChoicesByHand) {
    // Costs at versions 1-9: numeric 4+10+..., alphanumeric 4+9+..., 8-bit 4+8+8n.
    const SegmentCase cases[] = {
        // 8-bit "a" = 20, 10 digits = 4+10+30+4 = 48; joined 8-bit of 11 = 100: kept apart.
        {"a1234567890", {{QrEncoder::kByte, 1}, {QrEncoder::kNumeric, 10}}},
        // 8-bit "a" = 20, "12" = 4+10+7 = 21; joined 8-bit of 3 = 36 < 41.
        {"a12", {{QrEncoder::kByte, 3}}},
        // "ABC" = 4+9+11+6 = 30, "123" = 24; one alphanumeric of 6 = 46 < 54.
        {"ABC123", {{QrEncoder::kAlphanumeric, 6}}},
        // "A" = 19, 12 digits = 54; alphanumeric 13 = 85 > 73: kept apart.
        {"A123456789012", {{QrEncoder::kAlphanumeric, 1}, {QrEncoder::kNumeric, 12}}},
        {"HELLO WORLD", {{QrEncoder::kAlphanumeric, 11}}},
        {"hello", {{QrEncoder::kByte, 5}}},
    };
    for (const auto& c : cases) {
        auto enc = std::make_unique<QrEncoder>();
        ASSERT_TRUE(enc->encodeData(QrEncoder::kLevelL, 0, true, -1, c.text, 0)) << c.text;
        std::vector<std::pair<QrEncoder::Mode, int>> got;
        for (int i = 0; i < enc->segmentCount(); ++i)
            got.emplace_back(enc->segmentMode(i), enc->segmentLength(i));
        EXPECT_EQ(got, c.segments) << c.text;
    }
}

TEST(QrEncoderTest, Utf8IsNeverKanjiUnlessShiftJisIsAsked) {
    // "点" in UTF-8 is E7 82 B9: E7 82 would pass a lead/trail range test.
    const char utf8[] = "\xE7\x82\xB9";
    auto enc = std::make_unique<QrEncoder>();
    ASSERT_TRUE(enc->encodeData(QrEncoder::kLevelM, 0, true, -1, utf8, 0));
    ASSERT_EQ(enc->segmentCount(), 1);
    EXPECT_EQ(enc->segmentMode(0), QrEncoder::kByte);

    // "点茗" in Shift-JIS (93 5F, E4 AA) with the switch: one Kanji segment
    // of two characters.
    enc = std::make_unique<QrEncoder>();
    enc->setShiftJisInput(true);
    ASSERT_TRUE(enc->encodeData(QrEncoder::kLevelM, 0, true, -1, "\x93\x5F\xE4\xAA", 0));
    ASSERT_EQ(enc->segmentCount(), 1);
    EXPECT_EQ(enc->segmentMode(0), QrEncoder::kKanji);
    EXPECT_EQ(enc->segmentLength(0), 4);

    // Trail byte 0x7F is not Shift-JIS: the pair stays 8-bit.
    enc = std::make_unique<QrEncoder>();
    enc->setShiftJisInput(true);
    ASSERT_TRUE(enc->encodeData(QrEncoder::kLevelM, 0, true, -1, "\x93\x7F", 0));
    EXPECT_EQ(enc->segmentMode(0), QrEncoder::kByte);
}

TEST(QrEncoderTest, RequestedVersionAndMask) {
    auto enc = std::make_unique<QrEncoder>();
    // 20 digits need version 2 at H; version 1 requested without growth fails.
    const char* digits = "12345678901234567890";
    EXPECT_FALSE(enc->encodeData(QrEncoder::kLevelH, 1, false, -1, digits, 0));
    ASSERT_TRUE(enc->encodeData(QrEncoder::kLevelH, 1, true, -1, digits, 0));
    EXPECT_EQ(enc->version(), 2);
    ASSERT_TRUE(enc->encodeData(QrEncoder::kLevelH, 5, false, 3, digits, 0));
    EXPECT_EQ(enc->version(), 5);
    EXPECT_EQ(enc->maskNo(), 3);
    EXPECT_EQ(enc->symbolSize(), 37);
    EXPECT_FALSE(enc->encodeData(4, 0, true, -1, digits, 0));
    EXPECT_FALSE(enc->encodeData(QrEncoder::kLevelH, 41, true, -1, digits, 0));
    EXPECT_FALSE(enc->encodeData(QrEncoder::kLevelH, 0, true, 8, digits, 0));
}

TEST(QrEncoderTest, LargeNumericFallsThroughToTheNextGroup) {
    // 1,000 digits fit a 10-bit count field but no version of 1-9 at L
    // (9-L holds 232 codewords): the encoder must go on to versions 10-26.
    std::string digits(1000, '7');
    auto enc = std::make_unique<QrEncoder>();
    ASSERT_TRUE(
        enc->encodeData(QrEncoder::kLevelL, 0, true, -1, digits.data(), static_cast<int>(digits.size())));
    // 4 + 12 + 333 * 10 + 4 = 3350 bits = 419 codewords: 13-L holds 428, 12-L 370.
    EXPECT_EQ(enc->version(), 13);
}

}  // namespace
}  // namespace qor::ui
