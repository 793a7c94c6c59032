/*
 * Checks how a string-keyed store turns typed values into text and back, and how it saves them to
 * an enciphered file and reads them again. The tests that touch the disk work in a TempDir, so no
 * file passes from one test to the next. Loading is what gives a store its path, so the round trip
 * must call load before save can succeed. The unreadable files are each damaged in a different
 * way, and an empty file is treated as a case of its own.
 */
#include "transport/kvstore/keyvaluestore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "transport/kvstore/mapfile.h"
#include "transport/net/string_cipher.h"
#include "testing/support/support.h"

namespace fs = std::filesystem;

namespace {

using qor::testing::support::readFile;
using qor::testing::support::writeFile;

// A private folder for one test.
struct TempDir : qor::testing::support::TempDir {
    TempDir() : qor::testing::support::TempDir("kvstore") {}
};

TEST(KeyValueStore, TypedValuesReadBackAsText) {
    qor::KeyValueStore store;
    store.setBool("b1", true);
    store.setBool("b0", false);
    store.setFloat("f", 1.5f);
    store.setDouble("d", -2.25);
    store.setInt("i", -7);
    store.setString("s", "00");
    store.setString("z", "12abc");

    // One row lists what every getter must give for the same stored text. The number getters take
    // the leading number and drop the rest, so "12abc" gives 12, and "-2.250000" read as an int
    // stops at the dot and gives -2.
    struct Case {
        const char* key;
        std::string text;
        int asInt;
        double asDouble;
        bool asBool;
    };
    const Case cases[] = {
        {"b1", "1", 1, 1.0, true},       {"b0", "0", 0, 0.0, false},
        {"f", "1.500000", 1, 1.5, true}, {"d", "-2.250000", -2, -2.25, true},
        {"i", "-7", -7, -7.0, true},     {"s", "00", 0, 0.0, true},  // only the exact text "0" is false
        {"z", "12abc", 12, 12.0, true},  {"absent", "", 0, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.getString(c.key), c.text);
        EXPECT_EQ(store.getInt(c.key), c.asInt);
        EXPECT_DOUBLE_EQ(store.getDouble(c.key), c.asDouble);
        EXPECT_FLOAT_EQ(store.getFloat(c.key), static_cast<float>(c.asDouble));
        EXPECT_EQ(store.getBool(c.key), c.asBool);
    }

    store.setInt("i", 42);  // overwrite
    EXPECT_EQ(store.getInt("i"), 42);
    store.erase("i");
    // Erasing a key that was never set must do no harm, and an erased key then reads like an
    // absent one.
    store.erase("never-there");
    EXPECT_EQ(store.getString("i"), "");
}

TEST(KeyValueStore, SaveAndLoadRoundTrip) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.path() + "/dbdata/qorkeyvals";
    {
        qor::KeyValueStore store;
        // The length 7 must be given, because the value starts with a zero byte and a plain C
        // string would end there and store nothing.
        store.setString("kUdpAccessServerEccPubKey", std::string("\0\x01\xff key", 7));
        EXPECT_FALSE(store.save()) << "no path before load";
        store.load(dir.path());  // creates dbdata, no file yet
        EXPECT_TRUE(fs::is_directory(dir.path() + "/dbdata"));
        EXPECT_EQ(store.path(), file);
        EXPECT_EQ(store.getString("kUdpAccessServerEccPubKey").size(), 7u) << "missing file changes nothing";
        store.setInt("n", 3);
        ASSERT_TRUE(store.save());
    }
    // Nothing may stay behind under the .tmp name once save has reported success.
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    const std::string bytes = readFile(file);
    ASSERT_FALSE(bytes.empty());
    // The file is AES-CBC output, so its size is a whole number of 16-byte blocks.
    EXPECT_EQ(bytes.size() % 16, 0u);

    qor::KeyValueStore again;
    // Set before the load to show that a loaded file replaces the whole map: "old" is not in the
    // file, so it must be gone and not merged in.
    again.setString("old", "replaced by the file");
    again.load(dir.path());
    EXPECT_EQ(again.getString("kUdpAccessServerEccPubKey"), std::string("\0\x01\xff key", 7));
    EXPECT_EQ(again.getInt("n"), 3);
    EXPECT_EQ(again.getString("old"), "");
}

TEST(KeyValueStore, KeyMustBeAnAesKeyLength) {
    qor::KeyValueStore store;
    EXPECT_FALSE(store.setKeyText(std::string(33, 'k')));  // would make the cipher yield nothing
    EXPECT_TRUE(store.setKeyText(std::string(16, 'k')));
    EXPECT_EQ(std::string(qor::kDefaultStoreKeyText).size(), 32u);
}

// Files that cannot be read are deleted; the values in memory stay.
TEST(KeyValueStore, UndecodableFileIsDeletedAndValuesStay) {
    const std::string key = qor::kDefaultStoreKeyText;
    std::string notAMap;  // deciphers to a valid length prefix over bytes that are no packed map
    qor::aesCbcEncryptWithLength(notAMap, key, "hello, not a map", qor::kvfile::kFileIvText);
    // A well-formed map under a different key. Its entry "a" must still read as empty after the
    // load, which shows that nothing leaked in.
    std::string otherKey = qor::kvfile::encodeMap({{"a", "1"}}, std::string(32, 'x'));
    std::string badLength;  // a length field larger than the plaintext
    // Uses the variant that adds no length of its own, so the first four bytes act as a forged
    // big-endian length, 0x7f000000, with only "abc" and the zero fill behind it.
    qor::aesCbcEncryptString(badLength, key, std::string("\x7f\0\0\0abc", 7), qor::kvfile::kFileIvText);

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"not whole blocks", "garbage"},
        {"not a packed map", notAMap},
        {"another key", otherKey},
        {"length beyond the text", badLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path() + "/dbdata");
        const std::string file = dir.path() + "/dbdata/qorkeyvals";
        writeFile(file, c.bytes);
        qor::KeyValueStore store;
        store.setString("keep", "me");
        EXPECT_NO_THROW(store.load(dir.path()));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(store.getString("keep"), "me");
        EXPECT_EQ(store.getString("a"), "");
    }
}

// An empty file is not handled like an undecodable one: the values stay, and so does the file.
TEST(KeyValueStore, EmptyFileChangesNothing) {
    TempDir dir;
    fs::create_directories(dir.path() + "/dbdata");
    writeFile(dir.path() + "/dbdata/qorkeyvals", "");
    qor::KeyValueStore store;
    store.setString("keep", "me");
    store.load(dir.path());
    EXPECT_EQ(store.getString("keep"), "me");
    EXPECT_TRUE(fs::exists(dir.path() + "/dbdata/qorkeyvals"));
}

}  // namespace
