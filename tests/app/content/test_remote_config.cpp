// Remote configuration replies applied to the application context, the
// game icon fetch, the updater file and the e-mail sign-in checks.

#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/content/remote_config.h"
#include "app/settings_store.h"
#include "app/text.h"
#include "appconfig.pb.h"
#include "protos/proto_io.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/backend/backend.h"
#include "../app_test_support.h"

using namespace qor::app;

namespace {

std::string reply(int code, std::vector<std::pair<int, std::string>> items) {
    ::app::GetAppConfigResponse r;
    r.set_code(code);
    r.set_string_5("");
    for (auto& [version, content] : items) {
        auto* d = r.add_datas();
        d->set_version(version);
        d->set_name("x");
        d->set_content(content);
    }
    return qor::proto::serializeMessage(r);
}

DeviceIdProbe probe() {
    DeviceIdProbe p;
    p.cpuid = [] { return CpuidLeaf0{0xd, 1, 2, 3}; };
    p.volumeSerial = [] { return std::optional<uint32_t>(42); };
    return p;
}

class RemoteConfig : public apptest::InstallDir {
protected:
    void SetUp() override {
        InstallDir::SetUp();
        ctx = std::make_shared<AppContext>(fakes.services(), probe());
    }
    qor::appfakes::FakeServices fakes;
    std::shared_ptr<AppContext> ctx;
};

TEST_F(RemoteConfig, RequestNamesTheItemAndTheHeldVersion) {
    ctx->updateInfo.version = 7;
    ::app::GetAppConfigRequest q;
    ASSERT_EQ(qor::proto::parseMessage(buildAppConfigRequest(ConfigItem::UpdateInfo,
                                                             heldConfigVersion(*ctx, ConfigItem::UpdateInfo)),
                                       q),
              qor::proto::ParseResult::Ok);
    ASSERT_EQ(q.metas_size(), 1);
    EXPECT_EQ(q.metas(0).name(), "windows.update");
    EXPECT_EQ(q.metas(0).version(), 7);
    EXPECT_STREQ(configItemName(ConfigItem::ClusterNames), "clustername");
    EXPECT_STREQ(configItemName(ConfigItem::HomepageInfo), "vpnconfig");
    EXPECT_STREQ(configItemName(ConfigItem::GameConfig), "appconf.ini");
}

TEST_F(RemoteConfig, ReplyTable) {
    struct Case {
        const char* what;
        std::string body;
        bool applied;
    } cases[] = {
        {"code 0, one item", reply(0, {{5, "payment_title=Buy now\npayment_url=https://pay.example/"}}),
         true},
        {"code 0, two items: the first", reply(0, {{6, "payment_title=First"}, {9, "payment_title=Second"}}),
         true},
        {"non-zero code", reply(3, {{8, "payment_title=Nope"}}), false},
        {"code 0 without items", reply(0, {}), false},
        {"not a message", "\xff\xff\xff\xff", false},
    };
    for (const auto& c : cases) {
        ctx->homepageInfo = HomepageInfo{};
        ctx->homepageInfo.paymentTitle = L"old";
        EXPECT_EQ(applyConfigReply(*ctx, ConfigItem::HomepageInfo, c.body), c.applied) << c.what;
        if (c.applied)
            EXPECT_NE(ctx->homepageInfo.paymentTitle, L"old") << c.what;
        else
            EXPECT_EQ(ctx->homepageInfo.paymentTitle, L"old") << c.what;
    }
    ASSERT_TRUE(applyConfigReply(*ctx, ConfigItem::HomepageInfo, cases[0].body));
    EXPECT_EQ(ctx->homepageInfo.paymentTitle, L"Buy now");
    EXPECT_EQ(ctx->homepageInfo.paymentUrl, L"https://pay.example/");
    EXPECT_EQ(ctx->homepageInfo.version, 5);

    ASSERT_TRUE(applyConfigReply(*ctx, ConfigItem::ClusterNames, reply(0, {{3, "tokyo.en=Tokyo"}})));
    EXPECT_EQ(ctx->clusterNames[L"tokyo.en"], L"Tokyo");
    EXPECT_EQ(ctx->clusterNamesVersion, 3);
}

TEST_F(RemoteConfig, UpdateTextsWithLineBreaksAreSavedAndReadBack) {
    ASSERT_TRUE(applyConfigReply(
        *ctx, ConfigItem::UpdateInfo,
        reply(0, {{2, "updateInfo=line one\\r\\nline two\ndownloadUrl=https://dl.example/c"}})));
    // The parser gives what the service sent; a real line break is the
    // case that used to stop the save at that key.
    ctx->updateInfo.updateInfo = L"line one\r\nline two \\ end";
    ctx->hidePrivacy = true;
    ctx->gameConfigVersion = 12;
    ASSERT_TRUE(ctx->saveSettings());
    // Keys after the update text are still written.
    CIniAppSettings ini(iniPathW());
    EXPECT_EQ(ini.GetInt(L"games", L"gameConfigVersion"), 12);
    AppContext again(fakes.services(), probe());
    again.loadSettings();
    EXPECT_EQ(again.updateInfo.updateInfo, L"line one\r\nline two \\ end");
    EXPECT_EQ(again.updateInfo.downloadUrl, L"https://dl.example/c");
}

// 1,001 levels: past the JSON library's own stack limit, where its reader
// throws instead of failing.
std::string nestedArrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(RemoteConfig, GamesOfTheArrayAreAllTaken) {
    struct Case {
        const char* what;
        std::string body;
        GameConfigOutcome outcome;
        size_t games;  // afterwards, starting from one old game
    } cases[] = {
        {"three", reply(0, {{1, R"(a=1
games=[{"name":"A","url":"https://i/a"},{"name":"B","url":"https://i/b"},{"name":"C","url":"https://i/c"}]
b=2)"}}),
         GameConfigOutcome::Applied, 3},
        {"one", reply(0, {{1, R"(games=[{"name":"Only","url":"https://i/o"}])"}}), GameConfigOutcome::Applied,
         1},
        {"empty array", reply(0, {{1, "games=[]"}}), GameConfigOutcome::Applied, 0},
        {"comments allowed", reply(0, {{1, "games=[/* c */{\"name\":\"A\",\"url\":\"u\"}]"}}),
         GameConfigOutcome::Applied, 1},
        {"no games key: kept", reply(0, {{1, "other=1"}}), GameConfigOutcome::Applied, 1},
        {"not JSON", reply(0, {{1, "games=[{"}}), GameConfigOutcome::NotJson, 1},
        {"nested 1,001 deep", reply(0, {{1, "games=" + nestedArrays(1001)}}), GameConfigOutcome::NotJson, 1},
        {"objects nested 1,001 deep",
         reply(0, {{1, "games=[" +
                           [] {
                               std::string s;
                               for (int i = 0; i < 1001; ++i)
                                   s += "{\"a\":";
                               return s + "1" + std::string(1001, '}');
                           }() +
                           "]"}}),
         GameConfigOutcome::NotJson, 1},
        {"no items", reply(0, {}), GameConfigOutcome::NoItem, 1},
        {"non-zero code", reply(1, {{1, "games=[]"}}), GameConfigOutcome::Ignored, 1},
    };
    for (const auto& c : cases) {
        ctx->games = {{L"Old", L"https://i/old"}};
        std::remove(iniPath().c_str());
        std::vector<std::wstring> icons;
        EXPECT_EQ(applyGameConfigReply(*ctx, c.body, icons), c.outcome) << c.what;
        EXPECT_EQ(ctx->games.size(), c.games) << c.what;
        const bool saved = access(iniPath().c_str(), F_OK) == 0;
        EXPECT_EQ(saved, c.outcome == GameConfigOutcome::Applied) << c.what;
    }
    ctx->games.clear();
    std::vector<std::wstring> icons;
    applyGameConfigReply(*ctx, cases[0].body, icons);
    EXPECT_EQ(ctx->games.back().name, L"C");
    EXPECT_EQ(ctx->games.back().url, L"https://i/c");
    EXPECT_EQ(icons, (std::vector<std::wstring>{L"https://i/a", L"https://i/b", L"https://i/c"}));
}

// 3,000 games (a 415 KB reply) once made app.ini too large to read back: the
// list is cut, and the settings saved with it still load.
TEST_F(RemoteConfig, AHugeGameListIsCutAndTheSettingsStillLoad) {
    apptest::LogLines log;
    std::string games = "games=[";
    for (int i = 0; i < 3000; ++i) {
        if (i) games += ",";
        games += R"({"name":"Game number )" + std::to_string(i) + R"(","url":"https://icons.example/games/)" +
                 std::string(80, 'p') + std::to_string(i) + R"(.png"})";
    }
    games += "]";
    // One game with a name and one with a URL far past anything real.
    const std::string odd = R"(games=[{"name":")" + std::string(100000, 'n') +
                            R"(","url":"https://i/a"},{"name":"B","url":"https://i/)" +
                            std::string(200000, 'u') + R"("},{"name":"C","url":"https://i/c"}])";
    writeFile(iniPath(), "[service]\nrpcHost=back.example\n");
    ctx->hidePrivacy = true;
    std::vector<std::wstring> icons;
    ASSERT_EQ(applyGameConfigReply(*ctx, reply(0, {{1, games}}), icons), GameConfigOutcome::Applied);
    EXPECT_GT(ctx->games.size(), 0u);
    EXPECT_LT(ctx->games.size(), 3000u);
    EXPECT_EQ(icons.size(), ctx->games.size());
    EXPECT_EQ(ctx->games.front().name, L"Game number 0");
    EXPECT_TRUE(log.has("game configuration cut")) << log.text();
    AppContext back(fakes.services(), probe());
    back.loadSettings();
    EXPECT_TRUE(back.hidePrivacy);
    CIniAppSettings ini(Utf8ToWide(iniPath()));
    EXPECT_EQ(ini.GetString(L"service", L"rpcHost"), L"back.example");

    icons.clear();
    ASSERT_EQ(applyGameConfigReply(*ctx, reply(0, {{2, odd}}), icons), GameConfigOutcome::Applied);
    ASSERT_EQ(ctx->games.size(), 1u);
    EXPECT_EQ(ctx->games.front().name, L"C");
    EXPECT_TRUE(log.has("2 games left out")) << log.text();
}

// What replies store in app.ini is bounded in bytes where it enters, so
// that a save never drops the user's own settings: a 128-game list of long
// names and icon URLs in four-byte characters once made app.ini 1.1 MB (a
// bound that counted characters let them by), an update text of 2 MB did
// the same, and the save then lost the token and every change. Replies at
// their longest, all at once, still leave a file the store writes and
// reads back.
TEST_F(RemoteConfig, WhatRepliesStoreIsBoundedInBytesAndTheSettingsAlwaysSave) {
    const std::string gamepad = "\xF0\x9F\x8E\xAE";  // U+1F3AE, four bytes
    const auto times = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const auto games = [](const std::string& name, const std::string& url) {
        std::string list = "games=[";
        for (int i = 0; i < 128; ++i)
            list += std::string(i ? "," : "") + R"({"name":")" + name + R"(","url":")" + url + R"("})";
        return list + "]";
    };
    const std::string host = "https://icons.example/";
    struct Case {
        const char* what;
        std::string games;   // a game configuration, or
        std::string update;  // an update configuration
    } cases[] = {
        {"128 games of 64 four-byte characters, icon URLs of 1,024 characters",
         games(times(gamepad, 64), host + times(gamepad, 1024 - host.size())), ""},
        {"update texts of 2 MB", "", "updateInfo=" + std::string(2 * 1024 * 1024, '\\') + "\nminVersion=1.0"},
        // The longest that real replies come near: plain names of 256 bytes,
        // URLs of 1,024, update texts of 4,096 bytes that double when stored
        // escaped.
        {"128 games at the longest plain name and URL",
         games(std::string(256, 'n'), host + std::string(1024 - host.size(), 'u')), ""},
        {"update texts at the longest", "",
         "minVersion=" + std::string(4096, '\\') + "\nmaxVersion=" + std::string(4096, '\\') +
             "\nupdateInfo=" + std::string(4096, '\\') + "\ndownloadUrl=" + std::string(4096, '\\')},
    };
    // The user's own settings, and the longest token and server list that
    // a sign-in and an access-server reply leave.
    writeFile(iniPath(), "[service]\napiHost=back.example\n");
    ctx->hidePrivacy = true;
    ctx->token = std::string(4096, 't');
    for (int i = 0; i < 64; ++i)
        ctx->servers.push_back("udp://" + std::string(253, 'a' + i % 26) + ":" + std::to_string(60000 + i));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::wstring> icons;
        if (!c.games.empty()) applyGameConfigReply(*ctx, reply(0, {{1, c.games}}), icons);
        if (!c.update.empty()) applyConfigReply(*ctx, ConfigItem::UpdateInfo, reply(0, {{1, c.update}}));
        EXPECT_TRUE(ctx->saveSettings());
        EXPECT_LE(readFile(iniPath()).size(), 1024u * 1024u);
        AppContext back(fakes.services(), probe());
        back.loadSettings();
        EXPECT_EQ(back.token, ctx->token);
        EXPECT_TRUE(back.hidePrivacy);
        EXPECT_EQ(back.servers, ctx->servers);
        CIniAppSettings ini(iniPathW());
        EXPECT_EQ(ini.GetString(L"service", L"apiHost"), L"back.example");
    }
    // The last two were taken whole.
    EXPECT_EQ(ctx->games.size(), 128u);
    EXPECT_EQ(ctx->updateInfo.downloadUrl.size(), 4096u);
}

// Names, icon URLs and update texts are bounded in the UTF-8 bytes the
// service sends, not in characters: a name of 64 four-byte characters (256
// bytes) is taken and one of 65 is not; an update text of 1,024 (4,096
// bytes) is taken and one of 1,025 is refused.
TEST_F(RemoteConfig, GameNamesAndUpdateTextsAreBoundedInBytesNotCharacters) {
    const std::string gamepad = "\xF0\x9F\x8E\xAE";  // U+1F3AE, four bytes
    const auto times = [&](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += gamepad;
        return out;
    };
    const std::string host = "https://i/";
    const auto game = [](const std::string& name, const std::string& url) {
        return R"({"name":")" + name + R"(","url":")" + url + R"("})";
    };
    apptest::LogLines log;
    std::vector<std::wstring> icons;
    // 64 characters of a name, a URL of 1,024 bytes; then 65 characters, and
    // a URL of 254 characters that are 1,026 bytes.
    ASSERT_EQ(applyGameConfigReply(
                  *ctx,
                  reply(0, {{1, "games=[" + game(times(64), host + times(253) + "ab") + "," +
                                    game(times(65), host + "x") + "," + game("C", host + times(254)) + "," +
                                    game("D", host + "d") + "]"}}),
                  icons),
              GameConfigOutcome::Applied);
    ASSERT_EQ(ctx->games.size(), 2u);
    EXPECT_EQ(WideToUtf8(ctx->games.front().name), times(64));
    EXPECT_EQ(WideToUtf8(ctx->games.front().url).size(), 1024u);
    EXPECT_EQ(ctx->games.back().name, L"D");
    EXPECT_TRUE(log.has("2 games left out")) << log.text();

    ASSERT_TRUE(applyConfigReply(*ctx, ConfigItem::UpdateInfo, reply(0, {{4, "updateInfo=" + times(1024)}})));
    EXPECT_EQ(WideToUtf8(ctx->updateInfo.updateInfo), times(1024));
    for (const char* key : {"minVersion", "maxVersion", "updateInfo", "downloadUrl"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(applyConfigReply(*ctx, ConfigItem::UpdateInfo,
                                      reply(0, {{5, std::string(key) + "=" + times(1025)}})));
        EXPECT_EQ(ctx->updateInfo.version, 4);
        EXPECT_EQ(WideToUtf8(ctx->updateInfo.updateInfo), times(1024));
    }
}

TEST_F(RemoteConfig, GameIconsComeOnlyOverHttpOrHttps) {
    qor::testing::Backend backend;
    backend.addFile("icon.png", "PNGDATA");
    for (const wchar_t* url :
         {L"file:///etc/passwd", L"ftp://x/icon.png", L"javascript:alert(1)", L"/etc/passwd"}) {
        EXPECT_FALSE(downloadGameIcon(url)) << WideToUtf8(url);
        EXPECT_NE(access(WideToUtf8(getCacheImagePath(url)).c_str(), F_OK), 0);
    }
    EXPECT_TRUE(backend.fileRequests().empty());
}

// An icon server that sends without end once filled gigabytes of the cache:
// an icon is a few MB at most, and nothing of a refused one stays.
TEST_F(RemoteConfig, GameIconsAreCappedAndLeaveNothingWhenRefused) {
    qor::testing::ServerOptions plain;
    plain.tls = false;
    qor::testing::Backend backend(plain);
    backend.addFile("huge.png", std::string(20 * 1024 * 1024, 'P'));
    backend.addFile("icon.png", "PNGDATA");
    for (const char* path : {"/files/huge.png", "/unsized/huge.png"}) {
        const std::wstring url = Utf8ToWide(backend.url(path));
        EXPECT_FALSE(downloadGameIcon(url)) << path;
        EXPECT_NE(access(WideToUtf8(getCacheImagePath(url)).c_str(), F_OK), 0) << path;
    }
    const std::wstring small = Utf8ToWide(backend.url("/files/icon.png"));
    ASSERT_TRUE(downloadGameIcon(small));
    EXPECT_EQ(readFile(WideToUtf8(getCacheImagePath(small))), "PNGDATA");
    // Only the one icon in the cache, no part of the others.
    EXPECT_EQ(system(("test \"$(ls -A '" + install() + "/cache' | wc -l)\" = 1").c_str()), 0);
}

TEST_F(RemoteConfig, UpdaterFileHoldsTheThreeKeys) {
    ctx->updateInfo.downloadUrl = L"https://dl.example/client.run";
    ctx->forceUpdate = true;
    ASSERT_TRUE(ctx->writeUpdaterIni(4321));
    CIniAppSettings ini(Utf8ToWide(install() + "/updater.ini"));
    EXPECT_EQ(ini.GetString(L"General", L"downloadUrl"), L"https://dl.example/client.run");
    EXPECT_EQ(ini.GetInt(L"General", L"forceUpdate"), 1);
    EXPECT_EQ(ini.GetInt64(L"General", L"processId"), 4321);
}

TEST(InputChecks, EmailAndPassword) {
    struct Case {
        const wchar_t* text;
        bool ok;
    } emails[] = {
        {L"a.b-c_d@example.com", true}, {L"  user@mail.cn  ", true}, {L"x@abc.co.uk", true},
        {L"User9@EXAMPLE.COM", false},  {L"x@example.info", false},  {L"x@example", false},
        {L"no-at-sign.com", false},     {L"a b@example.com", false}, {L"", false},
    };
    for (const auto& c : emails)
        EXPECT_EQ(emailInputError(c.text).empty(), c.ok) << WideToUtf8(c.text);
    EXPECT_EQ(emailInputError(L"bad"), L"Email address invalid");

    Case passwords[] = {
        {L"12345", false}, {L"123456", true}, {L"  12345  ", false}, {L"   123456 ", true}, {L"", false}};
    for (const auto& c : passwords)
        EXPECT_EQ(passwordInputError(c.text).empty(), c.ok) << WideToUtf8(c.text);
    EXPECT_EQ(passwordInputError(L"1"), L"passowrd should be 6 chars length");
}

}  // namespace
