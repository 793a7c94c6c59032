// Text conversions, digests, paths, dumps, small texts, the configuration
// parsers, the version comparison and the country table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>
#include <filesystem>

#include "app/text.h"

using namespace qor::app;

namespace {

// Checks the text helpers against fixed expectations, mostly as tables of input and expected
// output walked by one loop. The conversion tests also run text both ways, so an error in one
// direction cannot hide behind the other. The path tests share a fixture that points the
// executable folder at a fresh temporary directory, while one plain test reads the real folder.
// The parser tests pin which value wins when a key comes twice, and the last test walks the
// country table by index, including the row behind its end.
struct Conversion {
    std::string utf8;
    std::wstring wide;
};

TEST(TextConversion, Utf8ToWideTable) {
    const std::vector<Conversion> table = {
        {"", L""},
        {"abc", L"abc"},
        {"\xE4\xB8\xAD\xE6\x96\x87", L"\u4E2D\u6587"},            // 中文
        {"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},  // outside the BMP
        {std::string("ab\0cd", 5), L"ab"},                        // stops at NUL
        {"\xFF", L"\uFFFD"},
        {"a\xC3", L"a\uFFFD"},          // cut sequence
        {"\xC0\xAF", L"\uFFFD\uFFFD"},  // overlong lead, lone continuation
        {"x\x80y", L"x\uFFFDy"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(Utf8ToWide(row.utf8), row.wide) << row.utf8;
        // The ANSI conversion must treat its bytes as UTF-8 too, so each row holds for both
        // functions.
        EXPECT_EQ(AnsiToWide(row.utf8), row.wide) << row.utf8;
    }
}

TEST(TextConversion, WideToUtf8RoundTripsValidText) {
    const std::vector<std::wstring> texts = {L"", L"plain", L"\u6709\u65B0\u7684\u7248\u672C",
                                             L"\u00E9t\u00E9",
                                             std::wstring(1, wchar_t(0x20AC)) + wchar_t(0x1F600)};
    // Only well-formed text comes back unchanged. A lone surrogate turns into U+FFFD on the way
    // out, so it is checked apart from this loop.
    for (const auto& t : texts) {
        EXPECT_EQ(Utf8ToWide(WideToUtf8(t)), t);
        EXPECT_EQ(AnsiToWide(WideToAnsi(t)), t);
    }
    EXPECT_EQ(WideToUtf8(L"\u4E2D"), "\xE4\xB8\xAD");
    EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(TextConversion, Utf16leBytes) {
    // "a" U+4E2D U+1F600 -> 61 00 | 2D 4E | 3D D8 00 DE
    const std::wstring text = std::wstring(L"a\u4E2D") + wchar_t(0x1F600);
    // The explicit length of 8 is needed because the bytes contain NULs, at which a plain literal
    // would end.
    const std::string bytes("\x61\x00\x2D\x4E\x3D\xD8\x00\xDE", 8);
    EXPECT_EQ(toUtf16le(text), bytes);
    EXPECT_EQ(fromUtf16le(bytes), text);
    EXPECT_EQ(fromUtf16le(std::string("\x00\xD8\x41\x00", 4)), L"\uFFFDA");  // unpaired high surrogate
}

TEST(Digest, PublishedVectors) {
    struct Row {
        std::string input;
        bool md5;
        std::wstring hex;
    };
    // The text is 56 bytes long. With the padding byte and the 8-byte length that makes 65, one
    // more than a 64-byte block, so the digest has to run over a second block.
    const std::string million448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::vector<Row> table = {
        {"", true, L"d41d8cd98f00b204e9800998ecf8427e"},                // RFC 1321
        {"abc", true, L"900150983cd24fb0d6963f7d28e17f72"},             // RFC 1321
        {"message digest", true, L"f96b697d7cb7938d525a2f31aaf161d0"},  // RFC 1321
        {"abc", false, L"a9993e364706816aba3e25717850c26c9cd0d89d"},    // FIPS 180
        {million448, false, L"84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& r : table)
        EXPECT_EQ(hashHex(r.input.data(), r.input.size(), r.md5), r.hex) << r.input;
}

TEST(Base64, LineBreaksEvery64AndAtTheEnd) {
    std::string bytes;
    // 60 bytes encode to 80 characters, which gives one full line of 64 and a rest of 16, each
    // closed by CR LF.
    for (int i = 0; i < 60; ++i)
        bytes.push_back(static_cast<char>(i));
    // Computed with an outside base64 tool.
    const std::string flat =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7";
    const std::string expected = flat.substr(0, 64) + "\r\n" + flat.substr(64) + "\r\n";
    EXPECT_EQ(base64Encode(bytes), expected);
    EXPECT_EQ(base64Decode(expected), bytes);
    EXPECT_EQ(base64Decode(flat), bytes);
    // Characters outside the alphabet yield an empty result, and so does a length that is no
    // multiple of four, as in the next check.
    EXPECT_EQ(base64Decode("@@@@"), "");
    EXPECT_EQ(base64Decode("abc"), "");
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/qor_text_XXXXXX";
        // mkdtemp replaces the X characters in place, so the string holds the real folder name
        // only after this call has succeeded.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        setExeDirectoryOverride(Utf8ToWide(dir));
    }
    void TearDown() override {
        // The override outlives the fixture object, and RealExecutableFolder below expects the
        // program's own folder, so the temporary one must not stay set.
        setExeDirectoryOverride(L"");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir;
};

TEST_F(TempDir, CacheNameIsMd5OfUtf16leUrl) {
    // md5 of the UTF-16LE bytes, computed outside (the UTF-8 md5 would be
    // 7bf52e279f944c12b767320fbe341ea9).
    const std::wstring url = L"https://img.example.com/\u6E38\u620F/\u5C01\u9762.png";
    const std::wstring path = getCacheImagePath(url);
    EXPECT_EQ(path, Utf8ToWide(dir) + L"/cache/ca0514577f861820c6188b13e51bd83a.png");
    EXPECT_EQ(getCacheImagePath(url), path);
    // Asking for the path is enough to create the cache folder; nothing has been written into it
    // here.
    struct stat st {};
    EXPECT_EQ(stat((dir + "/cache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Outside the BMP the hash runs over the surrogate pair D83D DE00. The address has no
    // extension, yet the cached name ends in .png.
    const std::wstring emoji = std::wstring(L"https://a.example/") + wchar_t(0x1F600);
    EXPECT_EQ(getCacheImagePath(emoji), Utf8ToWide(dir) + L"/cache/ed849296ce968ea965822faaece3bde7.png");
}

TEST_F(TempDir, SettingsPathsSitBesideTheExecutable) {
    EXPECT_EQ(getAppIniPath(), Utf8ToWide(dir) + L"/app.ini");
    EXPECT_EQ(getUpdaterIniPath(), Utf8ToWide(dir) + L"/updater.ini");
}

TEST(Paths, RealExecutableFolder) {
    char buf[4096] = {};
    // readlink adds no terminator. The zeroed buffer and the size less one leave a NUL behind the
    // path.
    ASSERT_GT(readlink("/proc/self/exe", buf, sizeof buf - 1), 0);
    std::string exe = buf;
    EXPECT_EQ(WideToUtf8(getExeDirectory()), exe.substr(0, exe.rfind('/')));
}

TEST(HexDump, SeventeenBytesMakeTwoAlignedLines) {
    const std::string bytes = "ABCDEFGHIJKLMNOPQ";
    // The second line carries one byte, so blanks stand in for the other 15. Twelve characters and
    // 46 blanks end the hex part at column 58, as on a full line, and both text columns start at
    // column 60.
    const std::wstring expected =
        L"00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\r\n"
        L"00000010  51" +
        std::wstring(46, L' ') + L"  |Q" + std::wstring(15, L' ') + L"|\r\n";
    EXPECT_EQ(hexDumpLines(bytes), expected);
    EXPECT_EQ(hexDumpLines(bytes.data(), 0), L"");
    const std::string odd("\x00\x7F\x20~", 4);
    // The text column begins at offset 60 and is 18 wide: two bars around 16 places. NUL and 7F
    // appear as dots, while the blank and the tilde stay as they are.
    EXPECT_EQ(hexDumpLines(odd).substr(60, 18), L"|.. ~" + std::wstring(12, L' ') + L"|");
}

TEST(SmallTexts, SizesAndDays) {
    struct Row {
        double value;
        bool space;
        std::wstring text;
    };
    // The unit follows the magnitude, so -2048 becomes -2kB. 1536 / 1024 is 1.5 and shows as 2.
    // Plain bytes have their blank behind the B even when no space is asked for.
    const std::vector<Row> table = {
        {1536, true, L"2 kB"},    {512, false, L"512B "},  {0, false, L"0B "},
        {1048576, true, L"1 MB"}, {-2048, false, L"-2kB"}, {3.0 * 1073741824.0, false, L"3GB"},
    };
    for (const auto& r : table)
        EXPECT_EQ(formatSizeText(r.value, r.space), r.text) << r.value;
    EXPECT_EQ(formatSizeText(std::nan(""), true), L"nan");
    // Only whole days count: 259205 seconds give 3, and one second short of a day gives 0.
    EXPECT_EQ(formatDaysText(3 * 86400 + 5), L"3\u5929");
    EXPECT_EQ(formatDaysText(86399), L"0\u5929");
}

TEST(SmallTexts, XorBytes) {
    // 0x41 ^ 0x20 is 0x61, so "A" becomes "a". Applying the same key twice restores the input.
    EXPECT_EQ(xorBytes("AB", 0x20), "ab");
    EXPECT_EQ(xorBytes(xorBytes("secret", 0x5A), 0x5A), "secret");
}

TEST(VersionLess, Table) {
    struct Row {
        const char* a;
        const char* b;
        bool less;
    };
    // Parts compare as numbers, since as text "1.0.10" would sort before "1.0.9". Missing parts
    // count as zero, so "1.0" and "1.0.0" are equal and neither is less.
    const Row table[] = {
        {"1.0.9", "1.0.10", true}, {"1.0.10", "1.0.9", false},      {"1.0", "1.0.0", false},
        {"1.0.0", "1.0", false},   {"2", "1.9.9.9", false},         {"1.2.3.4", "1.2.3.5", true},
        {"", "0.0.0.1", true},     {"1.0.0.0.9", "1.0.0.0", false},
    };
    for (const auto& r : table)
        EXPECT_EQ(versionLess(r.a, r.b), r.less) << r.a << " < " << r.b;
}

TEST(ConfigParsers, UpdateInfoDropsOneCrAndSplitsAtTheFirstEquals) {
    UpdateInfo info;
    // A later line replaces an earlier one with the same key, unknown keys and lines without an
    // equals sign are passed over, and the address keeps its second equals sign.
    parseUpdateInfo(
        L"minVersion=1.0.1\r\nmaxVersion=2.0.0\r\nfoo=bar\r\nnoequals\r\n"
        L"downloadUrl=http://x/a?b=c\r\nupdateInfo=first\nupdateInfo=second \r\r\n",
        info);
    EXPECT_EQ(info.minVersion, L"1.0.1");
    EXPECT_EQ(info.maxVersion, L"2.0.0");
    EXPECT_EQ(info.downloadUrl, L"http://x/a?b=c");
    EXPECT_EQ(info.updateInfo, L"second \r");  // only one CR goes; blanks stay
}

TEST(ConfigParsers, HomepageInfoKeys) {
    HomepageInfo h;
    parseHomepageInfo(
        L"homepage=https://h\nwin_homepage_title=T\nmac_tip_text=tip\nmac_tip_url=u\n"
        L"payment_title=P\npayment_url=https://p\nother=x",
        h);
    EXPECT_EQ(h.homepage, L"https://h");
    EXPECT_EQ(h.homepageTitle, L"T");
    EXPECT_EQ(h.tipText, L"tip");
    EXPECT_EQ(h.tipUrl, L"u");
    EXPECT_EQ(h.paymentTitle, L"P");
    EXPECT_EQ(h.paymentUrl, L"https://p");
}

TEST(ConfigParsers, ClusterNamesKeepTheFirstValue) {
    ClusterNames names;
    parseClusterNames(L"hk1=\u9999\u6E2F\r\njp=Tokyo\r\nhk1=other\r\n=empty key\r\n", names);
    // Four lines make three entries: the second hk1 neither adds one nor replaces the first, and
    // an empty key is stored like any other.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[L"hk1"], L"\u9999\u6E2F");
    EXPECT_EQ(names[L"jp"], L"Tokyo");
    EXPECT_EQ(names[L""], L"empty key");
}

TEST(CountryTable, RowsAndLookups) {
    ASSERT_EQ(countryCount(), 227u);
    const CountryEntry* t = countryTable();
    const std::vector<std::pair<std::wstring, int>> first = {
        {L"MP", 1}, {L"US", 1}, {L"AI", 1}, {L"GU", 1}, {L"VI", 1}};
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(t[i].iso, first[i].first);
        EXPECT_EQ(t[i].callingCode, first[i].second);
    }
    const std::vector<std::pair<std::wstring, int>> last = {
        {L"AZ", 994}, {L"GE", 995}, {L"KG", 996}, {L"UZ", 998}};
    for (size_t i = 0; i < last.size(); ++i) {
        // The table has 227 rows, so its last four are 223 to 226.
        EXPECT_EQ(t[223 + i].iso, last[i].first);
        EXPECT_EQ(t[223 + i].callingCode, last[i].second);
    }
    // Index 227 is the end marker behind the counted rows, with null texts and a code of -1, so a
    // walk can stop there without knowing the count.
    EXPECT_EQ(t[227].iso, nullptr);
    EXPECT_EQ(t[227].callingCode, -1);
    EXPECT_EQ(t[227].name, nullptr);
    // Rows ascend by calling code and equal codes may follow each other, hence less-or-equal. A
    // new row must go in at its place.
    for (size_t i = 1; i < 227; ++i)
        EXPECT_LE(t[i - 1].callingCode, t[i].callingCode) << i;

    EXPECT_EQ(callingCodeOf(L"CN"), 86);
    EXPECT_EQ(callingCodeOf(L"HK"), 852);
    EXPECT_EQ(callingCodeOf(L"MO"), 853);
    EXPECT_EQ(callingCodeOf(L"TW"), 886);
    EXPECT_EQ(callingCodeOf(L"cn"), 1);  // exact comparison
    // An unknown country falls back to 1, so the result alone does not tell it from a real country
    // with that code.
    EXPECT_EQ(callingCodeOf(L"XX"), 1);
    const auto codes = callingCodeSet();
    EXPECT_TRUE(codes.count(1) && codes.count(86) && codes.count(998));
    EXPECT_FALSE(codes.count(0));
}

}  // namespace
