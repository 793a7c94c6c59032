/*
 * Checks AES-CBC at three levels: the raw core on whole blocks, the text functions that derive an
 * IV and fill with zeros, and the variant that puts a length before the data. The raw core and the
 * prepared key are held to published vectors, which gives the upper levels a firm base. The text
 * functions are compared with the openssl tool as well, so a mistake shared by both directions
 * would still show. The remaining tests pin the failure behaviour, which differs by level: false
 * from the raw core, empty output or an exception from the others.
 */
#include "transport/net/string_cipher.h"

#include "transport/base/pack.h"
#include "testing/support/support.h"

#include <gtest/gtest.h>

#include "testing/netns/require.h"
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

namespace qor {
namespace {

using qor::testing::support::fromHex;
using qor::testing::support::toHex;

// NIST SP 800-38A, F.2.1 to F.2.6: CBC with the same IV and plaintext.
TEST(StringCipher, NistCbcVectorsThroughRawCore) {
    const std::string iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        const char* name;
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = fromHex(c.key);
        std::string out;
        ASSERT_TRUE(aesCbcEncryptRaw(key, iv, plain, out));
        EXPECT_EQ(toHex(out), c.cipher);
        std::string back;
        // Deciphers the published ciphertext and not the output above, so each direction is judged
        // by itself.
        ASSERT_TRUE(aesCbcDecryptRaw(key, iv, fromHex(c.cipher), back));
        EXPECT_EQ(back, plain);
    }
}

// The prepared key against the same NIST vectors, call after call: the
// context keeps running between calls, so every call must still start from
// its own IV. Starting at block 2 with IV = cipher block 1 must give the
// rest of the vector (the CBC chaining rule).
TEST(StringCipher, PreparedKeyNistCbcVectorsAcrossCalls) {
    const std::string iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::pair<const char*, const char*> cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& [keyHex, cipherHex] : cases) {
        SCOPED_TRACE(keyHex);
        const AesCbcKey key(fromHex(keyHex));
        ASSERT_TRUE(key.valid());
        const std::string want = fromHex(cipherHex);
        // One key object serves all rounds and alternates between both directions, so state left
        // by any call would spoil a later comparison.
        for (int round = 0; round < 3; ++round) {
            std::string out(plain.size(), '\0');
            ASSERT_TRUE(key.encrypt(plain.data(), plain.size(), out.data(), iv.data()));
            EXPECT_EQ(toHex(out), cipherHex) << round;
            // The vector has four blocks, 64 bytes. Skipping the first leaves 48, and the first
            // cipher block takes the place of the IV.
            std::string tail(48, '\0');
            ASSERT_TRUE(key.encrypt(plain.data() + 16, 48, tail.data(), want.data()));
            EXPECT_EQ(tail, want.substr(16)) << round;
            std::string inPlace = plain;
            // Input and output are the same buffer here, so the prepared key must also work in
            // place.
            ASSERT_TRUE(key.encrypt(inPlace.data(), inPlace.size(), inPlace.data(), iv.data()));
            EXPECT_EQ(inPlace, want);

            std::string back(want.size(), '\0');
            ASSERT_TRUE(key.decrypt(want.data(), want.size(), back.data(), iv.data()));
            EXPECT_EQ(back, plain);
            // Writes only 48 bytes into the 64-byte buffer. The last 16 still hold the earlier
            // result, which is why the comparison cuts the string.
            ASSERT_TRUE(key.decrypt(want.data() + 16, 48, back.data(), want.data()));
            EXPECT_EQ(back.substr(0, 48), plain.substr(16));
            ASSERT_TRUE(key.decrypt(inPlace.data(), inPlace.size(), inPlace.data(), iv.data()));
            EXPECT_EQ(inPlace, plain);
        }
    }
    // A bad key length does not throw here. The object is built, valid() is false, and each later
    // call must return false.
    const AesCbcKey bad(std::string(33, 'k'));
    EXPECT_FALSE(bad.valid());
    std::string buf(16, 'x');
    EXPECT_FALSE(bad.encrypt(buf.data(), 16, buf.data(), iv.data()));
    EXPECT_FALSE(bad.decrypt(buf.data(), 16, buf.data(), iv.data()));
    const AesCbcKey good(std::string(16, 'k'));
    // The key is good this time, which leaves the length of 15 as the reason for the refusal.
    EXPECT_FALSE(good.encrypt(buf.data(), 15, buf.data(), iv.data())) << "not whole blocks";
}

TEST(StringCipher, RawCoreRefusesBadShapes) {
    // Every call below breaks exactly one rule: a key of 15 bytes, an IV of 15, a plaintext of 17
    // and a ciphertext of 31. The output keeps its old text because a refused call must not write
    // to it.
    const std::string key(16, 'k'), iv(16, 'i');
    std::string out = "untouched";
    EXPECT_FALSE(aesCbcEncryptRaw(std::string(15, 'k'), iv, std::string(16, 'a'), out));
    EXPECT_FALSE(aesCbcEncryptRaw(key, std::string(15, 'i'), std::string(16, 'a'), out));
    EXPECT_FALSE(aesCbcEncryptRaw(key, iv, std::string(17, 'a'), out));
    EXPECT_FALSE(aesCbcDecryptRaw(key, iv, std::string(31, 'a'), out));
    EXPECT_EQ(out, "untouched");
}

TEST(StringCipher, IvBlockFromText) {
    // A zero byte has to be joined in as a std::string, since a literal with one inside would be
    // cut short when converted.
    const std::string z(1, '\0');
    const std::pair<std::string, std::string> cases[] = {
        {"", "4827160395284716"},
        {"abc", "abc" + std::string(13, '\0')},
        {"0123456789abcdefXYZ", "0123456789abcdef"},
        {"ab" + z + "cd", "ab" + std::string(14, '\0')},  // stops at the first zero byte
        {z + "abc", std::string(16, '\0')},
    };
    // The block always has 16 bytes: longer text is cut, shorter text is filled with zeros. A text
    // that begins with a zero byte therefore gives sixteen zeros and not the built-in block.
    for (const auto& [text, block] : cases) {
        SCOPED_TRACE(toHex(text));
        EXPECT_EQ(ivBlockFromText(text), block);
    }
}

TEST(StringCipher, PaddingAndLengths) {
    const std::string key = "0123456789abcdef";
    // Sizes before and after enciphering. The result is rounded up to 16 and no extra block is
    // added: 16 stays 16, 17 becomes 32 and 0 stays 0.
    struct Case {
        size_t in;
        size_t out;
    };
    for (const Case& c :
         {Case{0, 0}, Case{1, 16}, Case{15, 16}, Case{16, 16}, Case{17, 32}, Case{32, 32}, Case{33, 48}}) {
        SCOPED_TRACE(c.in);
        std::string data(c.in, '\x5a');
        // Old content in the output shows that the functions replace it and do not append to it.
        std::string enc = "junk";
        aesCbcEncryptString(enc, key, data, "iv");
        ASSERT_EQ(enc.size(), c.out);
        std::string dec = "junk";
        aesCbcDecryptString(dec, key, enc, "iv");
        // The zero fill is not removed again: 17 bytes come back as 32, the last 15 of them zeros.
        // A caller that needs the exact size must carry it separately.
        EXPECT_EQ(dec, data + std::string(c.out - c.in, '\0'));
    }
    // Trailing bytes beyond the last whole block are ignored.
    std::string enc;
    aesCbcEncryptString(enc, key, std::string(16, 'q'), "");
    std::string dec;
    // Of these 20 bytes only the first 16 form a block. The 5 bytes of "short" further down form
    // none, so the result there is empty.
    aesCbcDecryptString(dec, key, enc + "1234", "");
    EXPECT_EQ(dec, std::string(16, 'q'));
    aesCbcDecryptString(dec, key, "short", "");
    EXPECT_EQ(dec, "");
}

TEST(StringCipher, IvTextRulesShowInCiphertext) {
    const std::string key = "0123456789abcdef";
    const std::string data = "some payload that spans blocks";
    // Key and data are fixed, so two results can differ only through the IV text.
    auto enc = [&](const std::string& iv) {
        std::string out;
        aesCbcEncryptString(out, key, data, iv);
        return out;
    };
    EXPECT_EQ(enc(""), enc("4827160395284716"));
    EXPECT_EQ(enc("0123456789abcdefTAIL"), enc("0123456789abcdef"));
    EXPECT_EQ(enc("abc"), enc(std::string("abc") + std::string(13, '\0')));
    EXPECT_NE(enc("abc"), enc("abd"));
}

TEST(StringCipher, WrongKeyLength) {
    for (size_t len : {0u, 15u, 17u, 33u}) {
        SCOPED_TRACE(len);
        const std::string key(len, 'k');
        std::string out = "junk";
        aesCbcEncryptString(out, key, "data", "");
        // Enciphering with a key of the wrong length clears the output instead of throwing, so a
        // caller has to look for an empty result.
        EXPECT_EQ(out, "");
        aesCbcEncryptWithLength(out, key, "data", "");
        EXPECT_EQ(out, "");
        EXPECT_THROW(aesCbcDecryptString(out, key, std::string(16, 'x'), ""), std::exception);
        // Deciphering throws even when there is no data, so the key is judged before the input is
        // looked at.
        EXPECT_THROW(aesCbcDecryptString(out, key, "", ""), std::exception);
    }
}

// The IV-text rules, checked against an independent AES-CBC: the table gives
// the IV block each text must turn into, the tool enciphers with it.
TEST(StringCipher, CrossCheckWithOpensslTool) {
    QOR_REQUIRE_PREREQ(access("/usr/bin/openssl", X_OK) == 0, "no /usr/bin/openssl");
    struct Case {
        const char* name;
        std::string key;
        std::string ivText;
        const char* ivHex;
        std::string data;
    };
    const std::string z(1, '\0');
    const Case cases[] = {
        {"empty iv text uses the built-in one", "0123456789abcdef", "", "34383237313630333935323834373136",
         "hello"},
        {"short iv text zero-filled", "0123456789abcdef", "abc", "61626300000000000000000000000000",
         std::string(16, 'x')},
        {"long iv text cut at 16", std::string(24, 'K'), "ABCDEFGHIJKLMNOPQRS",
         "4142434445464748494a4b4c4d4e4f50", std::string(17, 'y')},
        {"iv text stops at zero byte", std::string(32, 'L'), "xy" + z + "zw",
         "78790000000000000000000000000000", "data with" + z + "zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ours;
        aesCbcEncryptString(ours, c.key, c.data, c.ivText);
        std::string padded = c.data;
        // Fills up to a whole block the way the text functions do. For "hello" that is 11 zeros,
        // and the outer remainder keeps data of exactly 16 bytes from growing by another block.
        padded.append((16 - padded.size() % 16) % 16, '\0');
        // The tool names the cipher by key bits, so a 24-byte key selects aes-192-cbc.
        const std::string bits = std::to_string(c.key.size() * 8);
        // -nopad stops the tool from adding its own padding, which would append a block and break
        // the comparison.
        auto run = qor::testing::support::runProgram({"/usr/bin/openssl", "enc", "-aes-" + bits + "-cbc",
                                                      "-nopad", "-K", toHex(c.key), "-iv", c.ivHex},
                                                     padded);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string& theirs = run.out;
        EXPECT_EQ(toHex(ours), toHex(theirs));
        std::string back;
        aesCbcDecryptString(back, c.key, theirs, c.ivText);
        EXPECT_EQ(back, padded);
    }
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

TEST(StringCipherWithLength, RoundTripsExactBytes) {
    const std::string z(1, '\0');
    const std::string key32(32, 'c');
    const std::string cases[] = {
        "", "a", "ends in zeros" + z + z + z, std::string(12, 'x'), z + z + z + z, std::string(1000, '\x7f')};
    for (const std::string& data : cases) {
        SCOPED_TRACE(data.size());
        std::string enc;
        aesCbcEncryptWithLength(enc, key32, data, "4827160395284716");
        EXPECT_EQ(enc.size() % 16, 0u);
        // Four bytes of length go in front of the data, so 12 bytes fill exactly one block, and
        // even empty data takes 16.
        EXPECT_GE(enc.size(), data.size() + 4);
        std::string dec = "junk";
        aesCbcDecryptWithLength(dec, key32, enc, "4827160395284716");
        // Zeros at the end of the data survive because the stored length, not the content, decides
        // where the fill begins.
        EXPECT_EQ(dec, data);
    }
    // The plaintext is the big-endian length, then the bytes.
    std::string enc;
    aesCbcEncryptWithLength(enc, key32, "hi", "");
    std::string raw;
    aesCbcDecryptString(raw, key32, enc, "");
    // Looks below the length handling by deciphering without it: 4 bytes of length, the 2 bytes of
    // "hi" and 10 zeros make up the block.
    EXPECT_EQ(raw, std::string("\0\0\0\x02hi", 6) + std::string(10, '\0'));
}

TEST(StringCipherWithLength, ShortOrForeignPlaintextThrowsShortBuffer) {
    const std::string key(16, 'k');
    // True only for the short-buffer code. A call that does not throw gives false, and an
    // exception of another type leaves the lambda and fails the test.
    auto throwsShort = [&](const std::string& data, const std::string& k) {
        std::string out;
        try {
            aesCbcDecryptWithLength(out, k, data, "");
        } catch (PACKRETCODE code) {
            return code == PACKRET_SHORT_BUFFER;
        }
        return false;
    };
    EXPECT_TRUE(throwsShort("", key));  // nothing to read a length from
    // A length field promising more than the block holds.
    std::string enc;
    // The length field says 0x20, which is 32, while only 12 bytes follow. The plain variant is
    // used because the one with length would write a correct prefix.
    aesCbcEncryptString(enc, key, std::string("\0\0\0\x20", 4) + "only twelve.", "");
    EXPECT_TRUE(throwsShort(enc, key));
    // Enciphered under another key: the length is garbage.
    aesCbcEncryptWithLength(enc, std::string(16, 'o'), "payload", "");
    // Key, data and IV are fixed, so the garbage length is the same on each run and this check
    // cannot come and go.
    EXPECT_TRUE(throwsShort(enc, key));
    std::string out;
    // A key of the wrong length is reported as a std::exception, so callers that catch only the
    // pack code do not see it.
    EXPECT_THROW(aesCbcDecryptWithLength(out, std::string(33, 'k'), enc, ""), std::exception);
}

}  // namespace
}  // namespace qor
