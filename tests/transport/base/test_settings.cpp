/*
 * Covers the process-wide transport settings and the helpers that read them: the access URL, the
 * server key, strict base64, the client info message and the once flag for the FEC tables. Tests
 * change the shared settings in place through the reference that transportSettings() returns, and
 * the fixture puts them back afterwards. Functions that read the settings are expected to see such
 * a change at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imcommdata.pb.h"
#include "transport/base/client_info.h"
#include "transport/base/settings.h"

namespace qor {
namespace {

// Restores the process-wide settings after each case.
class Settings : public ::testing::Test {
protected:
    // This is a copy, so later changes through the reference do not reach it. The device id is not
    // saved; TearDown just empties it.
    void SetUp() override { saved_ = transportSettings(); }
    void TearDown() override {
        transportSettings() = saved_;
        deviceId().clear();
    }
    TransportSettings saved_;
};

TEST_F(Settings, DefaultsAndAccessUrl) {
    // A freshly built object shows the built-in defaults, whatever the shared settings hold at the
    // moment.
    const TransportSettings d;
    EXPECT_EQ(d.datagramKeyText, "q7Lm!x2Rz#Vb9Tn4");
    EXPECT_EQ(d.datagramKeyText.size(), 16u);
    EXPECT_EQ(d.windowsVersion, "6.2");
    EXPECT_EQ(datagramKeyText(), transportSettings().datagramKeyText);

    std::string key;
    ASSERT_TRUE(serverPublicKey(key, d));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(base64Encode(key), d.serverPublicKeyBase64);

    transportSettings().accessHost = "a.example";
    EXPECT_EQ(accessServerUrl(), "udp://a.example:443");
    transportSettings().datagramKeyText = "0123456789abcdef";
    EXPECT_EQ(datagramKeyText(), "0123456789abcdef");

    // A key setting that is not 32 bytes of base64 is refused.
    for (const char* bad : {"", "AAAA", "not base64!", "Qm9ZtX2bRk7LwP4nVc8HsJ3yGd6FaE1uNq5oTz0rWiA"}) {
        // "AAAA" is valid base64 but gives only three bytes, and the last text has 43 characters,
        // not a multiple of four. A refused key leaves the output alone.
        TransportSettings s;
        s.serverPublicKeyBase64 = bad;
        std::string out = "kept";
        EXPECT_FALSE(serverPublicKey(out, s)) << bad;
        EXPECT_EQ(out, "kept");
    }
}

TEST_F(Settings, Base64) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // "Zg==" leaves four zero bits after the byte f. In "Zh==" the last of those bits is set, so
    // it is refused even though the byte would be the same.
    const Case cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"+/+/", true, "\xFB\xFF\xBF"},
        {"Zg=", false, ""},       // length not a multiple of 4
        {"Zh==", false, ""},      // stray bits under the padding
        {"Z===", false, ""},      // too much padding
        {"Zg==Zg==", false, ""},  // padding inside
        {"Zm9v\n", false, ""},    // whitespace
        {"Zm-v", false, ""},      // url alphabet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "kept";
        EXPECT_EQ(base64Decode(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.bytes : "kept");
        if (c.ok) {
            // Refusing loose forms is what makes this hold: accepted text encodes back to exactly
            // itself.
            EXPECT_EQ(base64Encode(c.bytes), c.text);
        }
    }
}

TEST_F(Settings, FillClientInfo) {
    com::qor::im::proto::ClientInfo info;
    // A field that fillClientInfo does not set must keep its value.
    info.set_string_6("untouched");
    deviceId() = "dev-1";
    fillClientInfo(info);
    EXPECT_EQ(info.device_id(), "dev-1");
    EXPECT_EQ(info.app_id(), 22);
    EXPECT_EQ(info.app_version(), "1.0.0");
    EXPECT_EQ(info.language(), "cn");
    EXPECT_EQ(info.device_model(), "PC");
    EXPECT_EQ(info.os_name(), "WIN");
    EXPECT_EQ(info.os_version(), "6.2");
    EXPECT_EQ(info.platform(), 3);
    EXPECT_TRUE(info.has_language() && info.has_device_model() && info.has_os_name());
    // Protobuf reports true only when the required fields are set.
    EXPECT_TRUE(info.IsInitialized());
    EXPECT_EQ(info.string_6(), "untouched");
    EXPECT_FALSE(info.has_string_7());

    transportSettings().windowsVersion = "10.0";
    deviceId().clear();
    // Filling the same message again must replace the earlier values.
    fillClientInfo(info);
    EXPECT_EQ(info.os_version(), "10.0");
    EXPECT_TRUE(info.has_device_id());  // set even when empty
    EXPECT_EQ(info.device_id(), "");
}

TEST_F(Settings, FecTablesAreBuiltOnce) {
    // This test needs to be the first user of the flag in the process: if it had already been
    // passed, call_once would skip the lambda and builds would stay 0.
    std::atomic<int> builds{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { std::call_once(fecTablesOnceFlag(), [&] { ++builds; }); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(&fecTablesOnceFlag(), &fecTablesOnceFlag());
}

}  // namespace
}  // namespace qor
