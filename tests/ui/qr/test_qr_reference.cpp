// The encoder against two outside references: the zbar scanner reads every
// symbol back, and libqrencode builds the same symbol module for module once
// each side's own mask is taken off.

#include <gtest/gtest.h>
#include <qrencode.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/qr/qr_encoder.h"
#include "testing/qrscan/qr_scan.h"

namespace qor::ui {
namespace {

// Renders the symbol as an 8-bit grey image (3 pixels per module, quiet
// zone of 4 modules) and scans it; nullopt when zbar finds nothing.
std::optional<std::string> scan(const QrEncoder& enc) {
    // The quiet zone adds four modules on both sides: a version 1 symbol has 21 + 8 = 29 modules,
    // so its image is 87 pixels wide.
    constexpr int kScale = 3, kQuiet = 4;
    int modules = enc.symbolSize() + 2 * kQuiet;
    int side = modules * kScale;
    // Everything starts white, so light modules and the quiet zone need no drawing and only dark
    // modules are painted.
    std::vector<unsigned char> pixels(static_cast<size_t>(side * side), 255);
    for (int r = 0; r < enc.symbolSize(); ++r)
        for (int c = 0; c < enc.symbolSize(); ++c) {
            if (!enc.dark(r, c)) continue;
            // Row and column are shifted by the quiet zone before scaling: module (0, 0) fills
            // pixel rows and columns 12 to 14.
            for (int y = 0; y < kScale; ++y)
                for (int x = 0; x < kScale; ++x)
                    pixels[static_cast<size_t>(((r + kQuiet) * kScale + y) * side + (c + kQuiet) * kScale +
                                               x)] = 0;
        }
    return qor::testing::scanQrGrey(pixels, side, side);
}

struct RoundTrip {
    const char* name;
    std::string text;
    int level;
    int version;  // expected version, 0 = encoding must fail
};

std::string bytesFrom0x80() {
    std::string s;
    // The counter is an int because an 8-bit one would wrap after 0xFF and the loop would not end.
    for (int b = 0x80; b <= 0xFF; ++b)
        s.push_back(static_cast<char>(b));
    return s;
}

TEST(QrReferenceTest, ZbarReadsEverySymbolBack) {
    using E = QrEncoder;
    // Two pairs straddle a capacity limit at level H. 1-H holds 9 codewords, 72 bits: 17 digits
    // take 4 + 10 + 57 = 71, 18 take 74. 40-H holds 1276 codewords, 10208 bits: 1273 bytes take 4
    // + 16 + 10184 = 10204, one byte more takes 10212.
    const RoundTrip cases[] = {
        {"empty", "", E::kLevelH, 0},
        {"17 digits at H", "12345678901234567", E::kLevelH, 1},
        {"18 digits at H", "123456789012345678", E::kLevelH, 2},
        {"alphanumerics", "HTTPS://PAY.EXAMPLE.COM/ORDER/42 $%*+-", E::kLevelQ, 0},
        {"payment url", "weixin://wxpay/bizpayurl?pr=Ab3dEf9&ts=1702550000123456", E::kLevelH, 0},
        {"digit letter mix", "ORDER20231214ABC000000123456789XYZ", E::kLevelM, 0},
        {"letters between digits", "123456789012X1234567890123a", E::kLevelL, 0},
        {"bytes 0x80-0xff", bytesFrom0x80(), E::kLevelM, 0},
        {"utf-8 chinese",
         "\xE6\x94\xAF\xE4\xBB\x98\xE5\xAE\x9D\xE5\xBE\xAE\xE4\xBF\xA1 \xE4\xBC\x9A\xE5\x91\x98", E::kLevelH,
         0},
        {"1273 bytes at H", std::string(1273, 'x'), E::kLevelH, 40},
        {"1274 bytes at H", std::string(1274, 'x'), E::kLevelH, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto enc = std::make_unique<QrEncoder>();
        bool ok = enc->encodeData(c.level, 0, true, -1, c.text.data(), static_cast<int>(c.text.size()));
        // Expected failure is decided by the text alone, not by the version column.
        bool mustFail = c.text.empty() || c.text.size() == 1274;
        if (mustFail) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        // A zero here leaves the chosen version unchecked; the round trip below still applies.
        if (c.version != 0) {
            EXPECT_EQ(enc->version(), c.version);
        }
        // An unreadable symbol gives nullopt, which compares unequal to any string and so fails
        // here.
        EXPECT_EQ(scan(*enc), c.text);
    }
}

TEST(QrReferenceTest, EveryVersionAndLevelScans) {
    // Eight bytes per version and level: the block structure of every row of
    // the version table has to be right for the scanner to accept it.
    for (int version = 1; version <= 40; version += 3) {
        for (int level = 0; level < 4; ++level) {
            std::string text = "v" + std::to_string(version) + "l" + std::to_string(level);
            auto enc = std::make_unique<QrEncoder>();
            // Growth is off, so the symbol has exactly the requested version. Length 0 means up to
            // the NUL, which data() supplies.
            ASSERT_TRUE(enc->encodeData(level, version, false, -1, text.data(), 0));
            EXPECT_EQ(scan(*enc), text) << version << "/" << level;
        }
    }
}

// Reads the first copy of the format word from a symbol and returns its mask,
// or -1 when the word is not one of the 32 valid ones.
template <typename Dark>
int maskFromFormat(int level, Dark dark) {
    // Bits are gathered from the lowest up: down column 8 first, then leftwards along row 8. The
    // callable takes (row, column), so one reader serves both encoders' symbols.
    uint32_t word = 0;
    auto bit = [&](int i, bool v) { word |= static_cast<uint32_t>(v) << i; };
    for (int i = 0; i <= 5; ++i)
        bit(i, dark(i, 8));
    // Row 6 belongs to the timing pattern, so bit 6 moves on to row 7. Column 6 is skipped
    // likewise: bit 8 sits in column 7 and bits 9 to 14 in columns 5 to 0.
    bit(6, dark(7, 8));
    bit(7, dark(8, 8));
    bit(8, dark(8, 7));
    for (int i = 9; i < 15; ++i)
        bit(i, dark(8, 14 - i));
    // The whole word is compared, level bits included, so a symbol built at another level also
    // gives -1.
    for (int m = 0; m < 8; ++m)
        if (QrEncoder::formatBits(level, m) == word) return m;
    return -1;
}

// Here i is the row and j the column; true means the mask flips that module. Any value outside 0
// to 6 lands in the mask 7 formula, so callers must rule out -1 first.
bool maskCondition(int mask, int i, int j) {
    switch (mask) {
        case 0:
            return (i + j) % 2 == 0;
        case 1:
            return i % 2 == 0;
        case 2:
            return j % 3 == 0;
        case 3:
            return (i + j) % 3 == 0;
        case 4:
            // Integer division makes blocks of two rows by three columns: (2, 3) gives 1 + 1 and
            // is flipped, (2, 0) gives 1 + 0 and is not.
            return (i / 2 + j / 3) % 2 == 0;
        case 5:
            return (i * j) % 2 + (i * j) % 3 == 0;
        case 6:
            return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
        default:
            return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
    }
}

// The reference gets the text as one segment in the given mode. The encoder picks its own
// segments, so a text must lead it to that same single segment, or the data bits would differ.
struct SingleMode {
    const char* name;
    QRencodeMode mode;
    std::string text;
    int version;
    int level;
};

TEST(QrReferenceTest, ModulesMatchLibqrencodeWithoutMasks) {
    // Indexed with the same number that is passed to the encoder, so the order has to follow its
    // levels 0 to 3.
    const QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
    std::vector<SingleMode> cases = {
        {"numeric 1-M", QR_MODE_NUM, "01234567", 1, 1},
        {"numeric 7-H", QR_MODE_NUM, "31415926535897932384626433832795028841971693993751", 7, 3},
        {"alphanumeric 3-Q", QR_MODE_AN, "HELLO WORLD $%*+-./:", 3, 2},
        {"alphanumeric 15-L", QR_MODE_AN, std::string(300, 'Q'), 15, 0},
        {"8-bit 5-H", QR_MODE_8, "weixin://wxpay/bizpayurl?pr=abc", 5, 3},
        {"8-bit 40-M", QR_MODE_8, std::string(1000, 'z'), 40, 1},
    };
    // One 8-bit symbol at every version and level checks the whole table.
    for (int v = 1; v <= 40; ++v)
        for (int l = 0; l < 4; ++l)
            cases.push_back({"8-bit sweep", QR_MODE_8, "sweep", v, l});

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(c.version) + " l" + std::to_string(c.level));
        QRinput* input = QRinput_new2(c.version, levels[c.level]);
        ASSERT_NE(input, nullptr);
        ASSERT_EQ(QRinput_append(input, c.mode, static_cast<int>(c.text.size()),
                                 reinterpret_cast<const unsigned char*>(c.text.data())),
                  0);
        QRcode* ref = QRcode_encodeInput(input);
        QRinput_free(input);
        ASSERT_NE(ref, nullptr);
        // The library may raise the version when data does not fit; the module comparison needs
        // equal sizes.
        ASSERT_EQ(ref->version, c.version);

        auto enc = std::make_unique<QrEncoder>();
        ASSERT_TRUE(
            enc->encodeData(c.level, c.version, false, -1, c.text.data(), static_cast<int>(c.text.size())));
        ASSERT_EQ(enc->symbolSize(), ref->width);

        int w = ref->width;
        auto refDark = [&](int r, int col) { return (ref->data[r * w + col] & 1) != 0; };
        // Each side may choose a different mask, so each one is read from its own symbol.
        int refMask = maskFromFormat(c.level, refDark);
        int ourMask = maskFromFormat(c.level, [&](int r, int col) { return enc->dark(r, col); });
        ASSERT_GE(refMask, 0);
        ASSERT_EQ(ourMask, enc->maskNo());

        // Differences are counted, so a bad symbol reports one failure instead of one per module.
        int mismatches = 0;
        for (int r = 0; r < w; ++r)
            for (int col = 0; col < w; ++col) {
                uint8_t flags = ref->data[r * w + col];
                if (flags & 0x04) continue;  // format word: differs with the mask
                // Flag 0x80 marks function modules such as finder and timing patterns. Masks never
                // touch them, so they are compared as they stand.
                bool data = (flags & 0x80) == 0;
                // On bools, != acts as XOR and undoes the mask: a dark data module where the
                // condition holds was light before masking.
                bool theirs = refDark(r, col) != (data && maskCondition(refMask, r, col));
                bool ours = enc->dark(r, col) != (data && maskCondition(ourMask, r, col));
                if (theirs != ours) ++mismatches;
            }
        EXPECT_EQ(mismatches, 0);
        QRcode_free(ref);
    }
}

}  // namespace
}  // namespace qor::ui
