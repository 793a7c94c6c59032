// The settings store: value codecs, reads with defaults, writes, file
// safety, and "app.ini" as the context loads and saves it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/settings_store.h"
#include "app/token_protect.h"
#include "app_test_support.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/support/ci.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

using namespace qor::app;

namespace {

TEST(SettingsCodec, BinaryText) {
    struct Row {
        std::string bytes;
        std::wstring text;
    };
    // Low nibble first: 0x61 -> 'B' (1) then 'G' (6).
    const std::vector<Row> table = {
        {"", L""},
        {"a", L"BG"},
        {std::string("\x00\xFF\x10", 3), L"AAPPAB"},
    };
    for (const auto& r : table) {
        EXPECT_EQ(encodeBinaryText(r.bytes), r.text);
        std::string back;
        ASSERT_TRUE(decodeBinaryText(r.text, back));
        EXPECT_EQ(back, r.bytes);
    }
    std::string out = "kept";
    EXPECT_FALSE(decodeBinaryText(L"ABC", out));
    EXPECT_EQ(out, "kept");
}

TEST(SettingsCodec, MultiString) {
    EXPECT_EQ(encodeBinaryText(encodeMultiString({})), L"AAAA");
    EXPECT_EQ(encodeBinaryText(encodeMultiString({L"ab"})), L"BGAACGAAAAAAAAAA");
    std::string bytes;
    ASSERT_TRUE(decodeBinaryText(L"BGAACGAAAAAAAAAA", bytes));
    EXPECT_EQ(decodeMultiString(bytes), std::vector<std::wstring>{L"ab"});
    ASSERT_TRUE(decodeBinaryText(L"AAAA", bytes));
    EXPECT_TRUE(decodeMultiString(bytes).empty());
    EXPECT_TRUE(decodeMultiString("").empty());

    // U+1F600 travels as the surrogate pair D83D DE00.
    const std::vector<std::wstring> list = {std::wstring(1, wchar_t(0x1F600)) + L"x", L"\u4E2D", L"z"};
    const std::string enc = encodeMultiString(list);
    EXPECT_EQ(enc.substr(0, 4), std::string("\x3D\xD8\x00\xDE", 4));
    EXPECT_EQ(decodeMultiString(enc), list);
    // Data without the final terminators still yields its strings.
    EXPECT_EQ(decodeMultiString(std::string("a\0b\0", 4)), std::vector<std::wstring>{L"ab"});
}

TEST(SettingsCodec, LeadingInteger) {
    struct Row {
        std::wstring text;
        int64_t value;
    };
    const std::vector<Row> table = {
        {L"12abc", 12}, {L"abc", 0}, {L"", 0},  {L"  -7", -7},
        {L"+5", 5},     {L"1 2", 1}, {L"-", 0}, {L"99999999999999999999", INT64_MAX}};
    for (const auto& r : table)
        EXPECT_EQ(parseLeadingInt(r.text), r.value) << r.text.size();
}

using Store = apptest::InstallDir;

TEST_F(Store, ScalarReadsMissingAndEmpty) {
    writeFile(iniPath(), "[user]\r\nuid=12abc\r\nletters=abc\r\nempty=\r\nbig=3000000000\r\n");
    CIniAppSettings ini(iniPathW());
    EXPECT_EQ(ini.GetInt64(L"user", L"uid"), 12);
    EXPECT_EQ(ini.GetInt(L"user", L"letters"), 0);
    EXPECT_EQ(ini.GetString(L"user", L"empty"), L"");
    EXPECT_EQ(ini.GetStringDefault(L"user", L"empty", L"def"), L"");  // present, not missing
    EXPECT_EQ(ini.GetStringDefault(L"user", L"nokey", L"def"), L"def");
    EXPECT_EQ(ini.GetIntDefault(L"nosection", L"uid", 5), 5);
    EXPECT_EQ(ini.GetInt64Default(L"user", L"nokey", -3), -3);
    EXPECT_EQ(ini.GetInt64(L"user", L"big"), 3000000000LL);
    try {
        ini.GetString(L"user", L"nokey");
        FAIL() << "no exception";
    } catch (const CAppSettingsException& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code), 0x80070490u);  // HRESULT of 1168
        EXPECT_TRUE(e.isWin32);
        wchar_t buf[8];
        unsigned help = 9;
        EXPECT_TRUE(e.GetErrorMessage(buf, 8, &help));
        EXPECT_EQ(std::wstring(buf), L"Element");  // cut to the buffer
        EXPECT_EQ(help, 0u);
    }
}

TEST_F(Store, BinaryAndMultiStringFailures) {
    writeFile(iniPath(), "[s]\nodd=ABC\nempty=\nfour=AAAA\nab=BGAACGAAAAAAAAAA\n");
    CIniAppSettings ini(iniPathW());
    std::string bytes = "x";
    EXPECT_FALSE(ini.TryGetBinary(L"s", L"odd", bytes));
    EXPECT_TRUE(ini.TryGetBinary(L"s", L"empty", bytes));
    EXPECT_EQ(bytes, "");
    std::vector<std::wstring> list = {L"old"};
    EXPECT_FALSE(ini.TryGetMultiString(L"s", L"odd", list));
    EXPECT_FALSE(ini.TryGetMultiString(L"s", L"missing", list));
    EXPECT_TRUE(ini.TryGetMultiString(L"s", L"empty", list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(ini.TryGetMultiString(L"s", L"four", list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(ini.TryGetMultiString(L"s", L"ab", list));
    EXPECT_EQ(list, std::vector<std::wstring>{L"ab"});
}

TEST_F(Store, SectionCaseRules) {
    writeFile(iniPath(), "[User]\nuid=5\n[other]\nk=v\n");
    CIniAppSettings ini(iniPathW());
    std::vector<std::wstring> names;
    ini.GetSectionNames(names);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"User", L"other"}));
    // Profile access ignores case; a write reuses the existing section.
    EXPECT_EQ(ini.GetInt(L"user", L"UID"), 5);
    ini.SetInt(L"user", L"uid", 6);
    ini.GetSectionNames(names);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"User", L"other"}));
    EXPECT_EQ(ini.GetInt(L"USER", L"uid"), 6);
    std::vector<std::wstring> keys;
    ini.GetKeyNames(L"other", keys, true);
    EXPECT_EQ(keys, std::vector<std::wstring>{L"k=v"});

    // The loader matches names exactly: "User" is not "user".
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.loadSettings();
    EXPECT_EQ(ctx.uid, 0);
    ASSERT_TRUE(ctx.saveSettings());
    ini.GetSectionNames(names);
    EXPECT_EQ(
        std::count(names.begin(), names.end(), L"user") + std::count(names.begin(), names.end(), L"User"), 1);
}

TEST_F(Store, LongValuesAndValuesThatWouldBreakTheFile) {
    CIniAppSettings ini(iniPathW());
    const std::wstring longValue(10000, L'x');
    ini.SetString(L"s", L"long", longValue);
    EXPECT_EQ(ini.GetString(L"s", L"long"), longValue);  // whole, no cut
    // Line breaks and NUL are left out, so the value cannot start new lines.
    const struct {
        const wchar_t* key;
        std::wstring value;
        std::wstring stored;
    } rows[] = {
        {L"crlf", L"a\r\n[user]\r\ntoken=x", L"a[user]token=x"},
        {L"lf", L"line1\nline2\n", L"line1line2"},
        {L"cr", L"\rx\r", L"x"},
        {L"nul", std::wstring(L"be\0fore", 7), L"before"},
        {L"only", L"\r\n", L""},
    };
    for (const auto& r : rows)
        ini.SetString(L"s", r.key, r.value);
    ini.Commit();
    CIniAppSettings back(iniPathW());
    for (const auto& r : rows)
        EXPECT_EQ(back.GetString(L"s", r.key), r.stored) << r.stored.size();
    EXPECT_THROW(back.GetString(L"user", L"token"), CAppSettingsException);
    std::vector<std::wstring> names;
    back.GetSectionNames(names);
    EXPECT_EQ(names, std::vector<std::wstring>{L"s"});
    ini.WriteSection(L"g", {L"a=1", L"b=2"});
    EXPECT_EQ(ini.GetInt(L"g", L"b"), 2);
    ini.WriteSection(L"g", {L"c=3"});
    EXPECT_THROW(ini.GetInt(L"g", L"a"), CAppSettingsException);
    EXPECT_EQ(ini.GetInt(L"g", L"c"), 3);
    EXPECT_EQ(ini.GetString(L"s", L"long"), longValue);
}

TEST_F(Store, FileIsUtf8Mode0600AndLeavesNoTemporary) {
    CIniAppSettings ini(iniPathW());
    ini.SetString(L"update", L"updateInfo", L"\u6709\u65B0\u7684\u7248\u672C");
    ini.Commit();
    const std::string text = readFile(iniPath());
    EXPECT_NE(text.find("updateInfo=\xE6\x9C\x89\xE6\x96\xB0\xE7\x9A\x84\xE7\x89\x88\xE6\x9C\xAC"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(iniPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(system(("test -z \"$(ls '" + install() + "' | grep -v '^app.ini$')\"").c_str()), 0);
}

// A power cut right after a commit must find the old file or the new one,
// never an empty one: the data reaches the disk before the rename, and the
// rename before the commit returns.
TEST_F(Store, CommitSyncsTheDataThenRenamesThenSyncsTheFolder) {
    std::vector<std::string> calls;
    SettingsDiskCalls recorder;
    recorder.fsync = [&](int fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            calls.push_back("fsync ?");
        } else if (S_ISDIR(st.st_mode)) {
            calls.push_back("fsync folder");
        } else {
            // Opened for writing only: read through the descriptor's link.
            calls.push_back("fsync file " + readFile("/proc/self/fd/" + std::to_string(fd)));
        }
        return ::fsync(fd);
    };
    recorder.rename = [&](const char* from, const char* to) {
        calls.push_back(std::string("rename to ") + (std::strrchr(to, '/') ? std::strrchr(to, '/') + 1 : to));
        return ::rename(from, to);
    };
    setSettingsDiskCalls(recorder);
    {
        CIniAppSettings ini(iniPathW());
        ini.SetString(L"user", L"token", L"t1");
        ini.Commit();
    }
    setSettingsDiskCalls({});
    const std::vector<std::string> want = {"fsync file [user]\r\ntoken=t1\r\n", "rename to app.ini",
                                           "fsync folder"};
    EXPECT_EQ(calls, want);
    EXPECT_EQ(readFile(iniPath()), "[user]\r\ntoken=t1\r\n");
}

TEST_F(Store, ReadOnlyFileFailsTheSaveAndKeepsTheProcess) {
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.uid = 42;
    ASSERT_TRUE(ctx.saveSettings());
    const std::string before = readFile(iniPath());
    ASSERT_EQ(chmod(iniPath().c_str(), 0400), 0);
    ctx.uid = 43;
    EXPECT_FALSE(ctx.saveSettings());  // reported, not thrown
    EXPECT_EQ(readFile(iniPath()), before);
    // A folder that cannot hold the file fails the same way.
    qor::app::setExeDirectoryOverride(L"/nonexistent-folder-of-qor-tests");
    EXPECT_FALSE(ctx.saveSettings());
}

// A save the user asked for that cannot be written is told to the window,
// once while the file stays refused, and again after a save has gone
// through; the file keeps what it held.
TEST_F(Store, ARefusedSaveTheUserAskedForIsToldToTheWindowOnce) {
    auto port = std::make_shared<qor::appfakes::FakeWindowPort>();
    int window = 0;
    port->addWindow(&window);
    qor::app::setWindowPort(port);
    struct Uninstall {
        ~Uninstall() { qor::app::setWindowPort(nullptr); }
    } uninstall;
    const std::string tmp = iniPath() + ".tmp" + std::to_string(getpid());
    // What another program keeps beside the settings, up to 100 bytes under
    // the 1 MB the file may hold: the keys of a save no longer fit.
    const std::string head = "[user]\nuid=5\n[other]\n;";
    const std::string nearlyFull = head + std::string(1024 * 1024 - 100 - head.size() - 1, 'x') + "\n";
    const struct {
        const char* what;
        std::function<void()> refuse;
        std::function<void()> allow;
    } rows[] = {
        {"read-only file", [&] { ASSERT_EQ(chmod(iniPath().c_str(), 0400), 0); },
         [&] { ASSERT_EQ(chmod(iniPath().c_str(), 0600), 0); }},
        {"just under the size bound", [&] { writeFile(iniPath(), nearlyFull); },
         [&] { writeFile(iniPath(), "[user]\nuid=5\n"); }},
        {"every temporary name taken",
         [&] {
             writeFile(tmp, "");
             for (int i = 1; i < 8; ++i)
                 writeFile(tmp + "." + std::to_string(i), "");
         },
         [&] { ASSERT_EQ(system(("rm -f '" + tmp + "' '" + tmp + "'.*").c_str()), 0); }},
    };
    qor::appfakes::FakeServices fakes;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto told = [&] {
            size_t n = 0;
            for (const auto& m : port->messages())
                n +=
                    m.message == kWmSettingsNotSaved && m.window == &window && m.wParam == 0 && m.lParam == 0;
            return n;
        };
        const size_t before = told();
        writeFile(iniPath(), "[user]\nuid=5\n");
        r.refuse();
        const std::string kept = readFile(iniPath());
        AppContext ctx(fakes.services());
        ctx.loadSettings();
        ctx.hidePrivacy = true;
        EXPECT_FALSE(ctx.saveSettingsForUser(&window));
        EXPECT_EQ(told(), before + 1);
        EXPECT_FALSE(ctx.saveSettingsForUser(&window));  // said already
        EXPECT_FALSE(ctx.saveSettings());
        EXPECT_EQ(told(), before + 1);
        EXPECT_TRUE(readFile(iniPath()) == kept);  // (not printed: a megabyte)

        r.allow();
        EXPECT_TRUE(ctx.saveSettingsForUser(&window));
        EXPECT_EQ(told(), before + 1);
        r.refuse();
        EXPECT_FALSE(ctx.saveSettingsForUser(&window));  // refused anew: said anew
        EXPECT_EQ(told(), before + 2);
        r.allow();
    }
}

TEST_F(Store, AppIniRoundTripWithFiftyServersAndNoCleartextToken) {
    qor::appfakes::FakeServices fakes;
    AppContext out(fakes.services());
    out.deviceId = "0000000d756e654749656e696c65746e0123456789";
    out.lastLoggedInUser = 13800138000;
    out.lastCountryCode = L"\u4E2D\u56FD";
    out.countryCode = 852;
    out.uid = 9007199254740993;
    out.token = "tok-SECRET-123";
    // Many more than a reply usually hands out, all within what a stored list may hold.
    for (int i = 0; i < 50; ++i)
        out.servers.push_back("udp://server-" + std::to_string(i) + ".example.net:443");
    out.hidePrivacy = true;
    out.setRegions({}, 1700000123);
    out.skipTime = 1600000000;
    out.skipVersion = true;
    out.updateInfo = UpdateInfo{L"1.0.1", L"2.0.0", L"new", L"https://d/", 0};
    out.isGameAcc = false;
    out.gameConfigVersion = 7;
    out.games = {{L"g1", L"u1"}, {L"\u6E38\u620F", L"u2"}};
    ASSERT_TRUE(out.saveSettings());

    const std::string text = readFile(iniPath());
    EXPECT_EQ(text.find("tok-SECRET-123"), std::string::npos);
    EXPECT_NE(text.find("token=sbx1:"), std::string::npos);

    AppContext in(fakes.services());
    in.loadSettings();
    EXPECT_EQ(in.deviceId, out.deviceId);
    EXPECT_EQ(in.lastLoggedInUser, out.lastLoggedInUser);
    EXPECT_EQ(in.lastCountryCode, out.lastCountryCode);
    EXPECT_EQ(in.countryCode, 852);
    EXPECT_EQ(in.uid, out.uid);
    EXPECT_EQ(in.token, "tok-SECRET-123");
    EXPECT_EQ(in.servers, out.servers);
    EXPECT_TRUE(in.hidePrivacy);
    EXPECT_EQ(in.updateTime(), 1700000123);
    EXPECT_EQ(in.skipTime, 1600000000);
    EXPECT_TRUE(in.skipVersion);
    EXPECT_EQ(in.updateInfo.maxVersion, L"2.0.0");
    EXPECT_EQ(in.updateInfo.downloadUrl, L"https://d/");
    EXPECT_FALSE(in.isGameAcc);
    EXPECT_EQ(in.gameConfigVersion, 7);
    EXPECT_TRUE(in.games.empty());  // written only

    CIniAppSettings ini(iniPathW());
    std::vector<std::wstring> names;
    ASSERT_TRUE(ini.TryGetMultiString(L"games", L"gameName", names));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"g1", L"\u6E38\u620F"}));
}

// Whatever the back end sent, the file the program writes reads back: a
// commit that would pass the 1 MB a read takes fails and leaves the file as
// it was, and a token far longer than a real one is not stored at all.
TEST_F(Store, WhatTheProgramWritesAlwaysReadsBack) {
    apptest::LogLines log;
    writeFile(iniPath(), "[service]\nrpcHost=back.example\n[user]\nuid=5\n");
    {
        CIniAppSettings ini(iniPathW());
        ini.SetString(L"user", L"blob", std::wstring(1200 * 1024, L'x'));
        EXPECT_THROW(ini.Commit(), CAppSettingsException);
    }
    EXPECT_TRUE(log.has("not written")) << log.text();
    EXPECT_EQ(readFile(iniPath()), "[service]\nrpcHost=back.example\n[user]\nuid=5\n");

    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.loadSettings();
    ASSERT_EQ(ctx.uid, 5);
    ctx.token = std::string(1200 * 1024, 't');  // a 1.2 MB "token"
    ctx.hidePrivacy = true;
    EXPECT_TRUE(ctx.saveSettings());
    EXPECT_TRUE(log.has("login token of 1228800 bytes refused")) << log.text();
    struct stat st {};
    ASSERT_EQ(stat(iniPath().c_str(), &st), 0);
    EXPECT_LT(st.st_size, 64 * 1024);

    AppContext back(fakes.services());
    back.loadSettings();
    EXPECT_EQ(back.uid, 5);
    EXPECT_TRUE(back.hidePrivacy);
    EXPECT_TRUE(back.token.empty());
    CIniAppSettings ini(iniPathW());
    EXPECT_EQ(ini.GetString(L"service", L"rpcHost"), L"back.example");
}

// A NUL byte anywhere in the file costs its own line, never the lines after
// it, and the next commit keeps them.
TEST_F(Store, NulByteCostsOnlyItsLine) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string file;
    } rows[] = {
        {"in a value", "[user]\nuid=5\ntoken=a\0b\n[app]\nhidePrivacy=1\n"s},
        {"a line of its own", "[user]\nuid=5\n\0\n[app]\nhidePrivacy=1\n"s},
        {"in a comment", "[user]\nuid=5\n;\0\0\0\r\n[app]\r\nhidePrivacy=1\r\n"s},
        {"after the first key", "[user]\nuid=5\0\nlastLoggedInUser=7\n[app]\nhidePrivacy=1\n"s},
    };
    qor::appfakes::FakeServices fakes;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        apptest::LogLines log;
        for (const char* name : {"/app.ini", "/game.ini"}) {
            const std::string path = install() + name;
            writeFile(path, r.file);
            CIniAppSettings ini(Utf8ToWide(path));
            EXPECT_EQ(ini.GetIntDefault(L"app", L"hidePrivacy", 0), 1) << name;
            ini.SetString(L"games", L"gameConfigVersion", L"3");
            ini.Commit();
            const std::string text = readFile(path);
            EXPECT_EQ(text.find('\0'), std::string::npos) << name;
            CIniAppSettings back(Utf8ToWide(path));
            EXPECT_EQ(back.GetIntDefault(L"app", L"hidePrivacy", 0), 1) << name << "\n" << text;
            EXPECT_EQ(back.GetIntDefault(L"games", L"gameConfigVersion", 0), 3) << name;
        }
        EXPECT_TRUE(log.has("with a NUL byte left out")) << log.text();
        writeFile(iniPath(), r.file);
        AppContext ctx(fakes.services());
        ctx.loadSettings();
        EXPECT_TRUE(ctx.hidePrivacy);
        EXPECT_TRUE(ctx.saveSettings());
        AppContext back(fakes.services());
        back.loadSettings();
        EXPECT_TRUE(back.hidePrivacy);
    }
}

TEST_F(Store, HandWrittenFileLoadsWithItsRules) {
    writeFile(iniPath(),
              "[user]\r\ntoken=plain-token\r\nuid=12abc\r\nservers=\r\nlastCountryCodeData=\r\n"
              "[app]\r\nhidePrivacy=2\r\n[update]\r\nskipVersion=2\r\n[vpnconfig]\r\nisGameAcc=0\r\n");
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.servers = {"udp://keep:1"};
    ctx.loadSettings();
    EXPECT_EQ(ctx.token, "plain-token");  // a value that does not unprotect is a plain token
    EXPECT_EQ(ctx.uid, 12);
    EXPECT_TRUE(ctx.servers.empty());
    EXPECT_EQ(ctx.countryCode, 0);  // empty reads as 0, not the default 86
    EXPECT_TRUE(ctx.hidePrivacy);   // greater than 0
    EXPECT_FALSE(ctx.skipVersion);  // only 1 counts
    EXPECT_FALSE(ctx.isGameAcc);
    EXPECT_EQ(ctx.updateInfo.minVersion, L"1.0.0");
    EXPECT_EQ(ctx.updateInfo.updateInfo, L"\u6709\u65B0\u7684\u7248\u672C\u53EF\u4EE5\u66F4\u65B0");
}

TEST_F(Store, ProtectedTokenThatDoesNotOpenReadsAsNoToken) {
    const std::string sealed = *protectToken("tok-of-old-key");
    const std::string otherUsers = [&] {
        setTokenKeyPath(dir + "/home/other.key");
        std::string s = *protectToken("tok-of-other-user");
        setTokenKeyPath(dir + "/home/token.key");
        return s;
    }();
    struct Row {
        const char* what;
        std::string stored;
        std::string token;
    };
    const std::vector<Row> table = {
        {"opens with this user's key", sealed, "tok-of-old-key"},
        {"another user's key", otherUsers, ""},
        {"damaged box", sealed.substr(0, sealed.size() - 4) + "AAAA", ""},
        {"prefix and nothing else", "sbx1:", ""},
        {"prefix and no base64", "sbx1:AAAA", ""},
        {"plain token of an older file", "plain-token", "plain-token"},
        {"prefix in other capitals is plain", "SBX1:abc", "SBX1:abc"},
    };
    qor::appfakes::FakeServices fakes;
    for (const auto& r : table) {
        writeFile(iniPath(), "[user]\ntoken=" + r.stored + "\n");
        AppContext ctx(fakes.services());
        ctx.token = "before";
        ctx.loadSettings();
        EXPECT_EQ(ctx.token, r.token) << r.what;
    }
}

TEST_F(Store, MissingServersKeyAddsNothingAndOddValueKeepsDefault) {
    writeFile(iniPath(), "[user]\nuid=1\n");
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.loadSettings();
    EXPECT_TRUE(ctx.servers.empty());
    writeFile(iniPath(), "[user]\nservers=BGAACGAAAAAAAAA\n");  // odd length
    ctx.servers = {"udp://a:1"};
    ctx.loadSettings();
    EXPECT_EQ(ctx.servers, std::vector<std::string>{"udp://a:1"});
}

TEST_F(Store, ValueWithLineBreaksStillSavesEveryKey) {
    qor::appfakes::FakeServices fakes;
    AppContext out(fakes.services());
    out.lastCountryCode = L"CN\r\n[app]\r\nhidePrivacy=1";
    out.updateInfo = UpdateInfo{L"1.0.1", L"2.0.0", L"new\r\nversion", L"https://d/", 0};
    out.gameConfigVersion = 9;
    out.games = {{L"g\n1", L"u1"}};
    for (int round = 0; round < 2; ++round) {  // the next save as well
        out.uid = 100 + round;
        ASSERT_TRUE(out.saveSettings()) << round;
        AppContext in(fakes.services());
        in.loadSettings();
        EXPECT_EQ(in.uid, 100 + round);
        EXPECT_EQ(in.lastCountryCode, L"CN[app]hidePrivacy=1");
        EXPECT_FALSE(in.hidePrivacy);
        EXPECT_EQ(in.updateInfo.updateInfo, L"new\r\nversion");  // escaped in the file, kept whole
        EXPECT_EQ(in.updateInfo.downloadUrl, L"https://d/");
        EXPECT_EQ(in.gameConfigVersion, 9);
    }
    // Every key of the file, the last one included.
    const std::string text = readFile(iniPath());
    for (const char* key : {"deviceID=", "token=", "servers=", "uid=", "hidePrivacy=", "updateTime=",
                            "downloadUrl=", "isGameAcc=", "gameConfigVersion=", "gameName=", "gameUrl="})
        EXPECT_NE(text.find(std::string("\n") + key), std::string::npos) << key;
}

// Renames of app.ini seen by inotify while the context saves once.
int replacementsDuringSave(const std::string& folder, AppContext& ctx) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    if (inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO) < 0) {
        close(fd);
        return -1;
    }
    const bool saved = ctx.saveSettings();
    int count = 0;
    alignas(inotify_event) char buf[65536];
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->len > 0 && std::string(ev->name) == "app.ini") ++count;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    close(fd);
    return saved ? count : -1;
}

TEST_F(Store, OneParseAndOneAtomicWritePerStore) {
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.servers = {"udp://a:1", "udp://b:2"};
    ASSERT_TRUE(ctx.saveSettings());  // the file exists from here on
    ctx.uid = 77;
    EXPECT_EQ(replacementsDuringSave(install(), ctx), 1);

    // A store reads the file once: later changes on disk are not seen, and
    // its own changes reach the disk only with Commit.
    writeFile(iniPath(), "[s]\nk=1\n");
    CIniAppSettings ini(iniPathW());
    EXPECT_EQ(ini.GetInt(L"s", L"k"), 1);
    writeFile(iniPath(), "[s]\nk=2\n");
    EXPECT_EQ(ini.GetInt(L"s", L"k"), 1);
    ini.SetInt(L"s", L"j", 3);
    EXPECT_EQ(ini.GetInt(L"s", L"j"), 3);
    EXPECT_EQ(readFile(iniPath()), "[s]\nk=2\n");
    ini.Commit();
    // The commit starts from the file as it is then (its lines, and its
    // line ends for the line it adds).
    EXPECT_EQ(readFile(iniPath()), "[s]\nk=2\nj=3\n");
}

// Other programs keep sections and lines in app.ini too: whatever a save
// does not change goes back as it was, byte for byte (text that is not
// UTF-8, a byte-order mark, either line end, a last line without one), and
// what it adds ends its lines as the file does.
TEST_F(Store, WhatASaveDoesNotChangeIsWrittenBackByteForByte) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string foreign = "[other]\nlatin=caf\xE9\n;\xFF\xFE note\n\n";
    const struct {
        const char* what;
        std::string before;
        std::string after;
    } rows[] = {
        {"BOM, Latin-1, both line ends, no end on the last line",
         bom + foreign + "[user]\r\nuid=5\r\nnick= \xE9t\xE9 \r\n[tail]\nx=1",
         bom + foreign + "[user]\r\nuid=6\r\nnick= \xE9t\xE9 \r\n[tail]\nx=1\n[app]\nhidePrivacy=1\n"},
        {"CR LF throughout, no BOM", "[other]\r\nk=\xFF\r\n",
         "[other]\r\nk=\xFF\r\n[user]\r\nuid=6\r\n[app]\r\nhidePrivacy=1\r\n"},
        // Added lines end as the file's first line does, not as its last.
        {"LF first, CR LF after", "[other]\nk=1\r\n[user]\r\nuid=5\r\n",
         "[other]\nk=1\r\n[user]\r\nuid=6\r\n[app]\nhidePrivacy=1\n"},
        {"a BOM and nothing else", bom, bom + "[user]\r\nuid=6\r\n[app]\r\nhidePrivacy=1\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        writeFile(iniPath(), r.before);
        CIniAppSettings ini(iniPathW());
        ini.SetInt64(L"user", L"uid", 6);
        ini.SetInt(L"app", L"hidePrivacy", 1);
        ini.Commit();
        EXPECT_EQ(readFile(iniPath()), r.after);
    }

    // The privacy acceptance's save, as the program makes it.
    writeFile(iniPath(), bom + foreign + "[user]\r\nuid=5\r\nnick= \xE9t\xE9 \r\n[tail]\nx=1");
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.loadSettings();
    ctx.hidePrivacy = true;
    ASSERT_TRUE(ctx.saveSettings());
    const std::string text = readFile(iniPath());
    const std::string head = bom + foreign + "[user]\r\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("\r\nnick= \xE9t\xE9 \r\n"), std::string::npos);
    EXPECT_NE(text.find("\n[tail]\nx=1\n"), std::string::npos);
    AppContext back(fakes.services());
    back.loadSettings();
    EXPECT_EQ(back.uid, 5);
    EXPECT_TRUE(back.hidePrivacy);
}

// The context loads with defaults, saving fails, and the file stays what it
// was, whatever takes the place of "app.ini".
TEST_F(Store, FileThatIsNotARegularFileOrTooLargeIsRefusedAndKept) {
    using namespace std::chrono_literals;
    const std::string small = "[user]\nuid=5\n";
    const std::string atLimit = small + ";" + std::string(1024 * 1024 - small.size() - 2, 'x') + "\n";
    const std::string overLimit = small + ";" + std::string(1024 * 1024 - small.size() - 1, 'x') + "\n";
    ASSERT_EQ(atLimit.size(), 1024u * 1024u);
    ASSERT_EQ(overLimit.size(), 1024u * 1024u + 1);
    const struct {
        const char* what;
        std::function<void()> make;
        bool loads;
    } rows[] = {
        {"FIFO", [&] { ASSERT_EQ(mkfifo(iniPath().c_str(), 0600), 0); }, false},
        {"folder", [&] { ASSERT_EQ(mkdir(iniPath().c_str(), 0700), 0); }, false},
        {"1 MB + 1 byte", [&] { writeFile(iniPath(), overLimit); }, false},
        {"exactly 1 MB", [&] { writeFile(iniPath(), atLimit); }, true},
        // Never followed: a root start once copied what a link pointed at
        // into a new app.ini.
        {"link to a regular file",
         [&] {
             writeFile(install() + "/real.ini", small);
             ASSERT_EQ(symlink("real.ini", iniPath().c_str()), 0);
         },
         false},
        {"link to a private file elsewhere",
         [&] {
             writeFile(dir + "/home/secret", "[user]\nuid=5\nroot:$6$salt$hash:19000:0:99999:7:::\n");
             ASSERT_EQ(chmod((dir + "/home/secret").c_str(), 0600), 0);
             ASSERT_EQ(symlink((dir + "/home/secret").c_str(), iniPath().c_str()), 0);
         },
         false},
        {"link to nothing", [&] { ASSERT_EQ(symlink("missing.ini", iniPath().c_str()), 0); }, false},
    };
    qor::appfakes::FakeServices fakes;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        apptest::LogLines log;
        ASSERT_EQ(system(("rm -rf '" + iniPath() + "' '" + install() + "/real.ini' '" + dir + "/home/secret'")
                             .c_str()),
                  0);
        r.make();
        struct stat before {};
        ASSERT_EQ(lstat(iniPath().c_str(), &before), 0);
        AppContext ctx(fakes.services());
        auto loaded = std::async(std::launch::async, [&ctx] { ctx.loadSettings(); });
        if (loaded.wait_for(qor::testing::support::scaled(10s)) != std::future_status::ready) {
            // Release a reader stuck on the FIFO so the test can end.
            const int w = open(iniPath().c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) close(w);
            FAIL() << "loading hangs";
        }
        EXPECT_EQ(ctx.uid, r.loads ? 5 : 0);
        if (r.loads) continue;
        ctx.uid = 8;
        EXPECT_FALSE(ctx.saveSettings());
        struct stat after {};
        ASSERT_EQ(lstat(iniPath().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        if (S_ISLNK(before.st_mode)) {
            EXPECT_TRUE(log.has("a symbolic link")) << log.text();
            // What the link points at stays as it was, and nothing of it
            // was written anywhere.
            EXPECT_EQ(system(("grep -rqs 'root:' '" + install() + "'").c_str()) == 0, false);
        }
    }
}

// What stands at the save's temporary name ("app.ini.tmp<pid>") is left
// alone: a FIFO does not hold the save, a link is not followed (a root start
// once wrote the whole settings text into its target and left app.ini a
// link), and the settings reach app.ini, a regular file of ours.
TEST_F(Store, WhatStandsAtTheTemporaryNameIsLeftAloneAndTheSaveLandsInAppIni) {
    using namespace std::chrono_literals;
    const std::string tmp = iniPath() + ".tmp" + std::to_string(getpid());
    const std::string target = dir + "/home/target";
    const struct {
        const char* what;
        std::function<void()> plant;
    } rows[] = {
        {"link to a file",
         [&] {
             writeFile(target, "kept\n");
             ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
         }},
        {"link to nothing", [&] { ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0); }},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0); }},
    };
    qor::appfakes::FakeServices fakes;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(system(("rm -rf '" + iniPath() + "' '" + tmp + "' '" + target + "'").c_str()), 0);
        r.plant();
        struct stat planted {};
        ASSERT_EQ(lstat(tmp.c_str(), &planted), 0);
        AppContext ctx(fakes.services());
        ctx.uid = 42;
        auto saved = std::async(std::launch::async, [&ctx] { return ctx.saveSettings(); });
        if (saved.wait_for(qor::testing::support::scaled(10s)) != std::future_status::ready) {
            // A reader lets the save stuck on the FIFO go; kept open until it ended.
            const int reader = open(tmp.c_str(), O_RDONLY | O_NONBLOCK);
            saved.wait();
            if (reader >= 0) close(reader);
            FAIL() << "the save waits on the FIFO";
        }
        EXPECT_TRUE(saved.get());
        struct stat st {};
        EXPECT_EQ(lstat(iniPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_NE(readFile(iniPath()).find("uid=42"), std::string::npos) << readFile(iniPath());
        AppContext next(fakes.services());
        next.loadSettings();
        EXPECT_EQ(next.uid, 42);
        // What was planted is still there, as it was; a link's target too.
        struct stat after {};
        EXPECT_EQ(lstat(tmp.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_mode, planted.st_mode);
        if (std::string(r.what) == "link to a file") {
            EXPECT_EQ(readFile(target), "kept\n");
        } else {
            EXPECT_EQ(access(target.c_str(), F_OK), -1);
        }
    }
}

// A file another user made at the temporary name is not written and never
// becomes app.ini: the settings land in a file of ours.
TEST_F(Store, AnotherUsersFileAtTheTemporaryNameNeverBecomesAppIni) {
    QOR_REQUIRE_PREREQ(geteuid() == 0, "needs root (a file of another user)");
    const std::string tmp = iniPath() + ".tmp" + std::to_string(getpid());
    writeFile(tmp, "[user]\nuid=7\n");
    ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(tmp.c_str(), 0666), 0);
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.uid = 42;
    ASSERT_TRUE(ctx.saveSettings());
    struct stat st {};
    ASSERT_EQ(lstat(iniPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(iniPath()).find("uid=42"), std::string::npos);
    ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(readFile(tmp), "[user]\nuid=7\n");
}

// What a root start reads steers what it does as root (a settings file
// another account could write once made root's resolver its own address):
// a root start reads only a file, in a folder, that no other account can
// write, and says why it did not.
TEST_F(Store, ARootStartReadsNoSettingsAnotherAccountCanWrite) {
    QOR_REQUIRE_PREREQ(geteuid() == 0, "needs root (files of another user)");
    const struct {
        const char* what;
        uid_t fileOwner;
        mode_t fileMode;
        uid_t folderOwner;
        mode_t folderMode;
        bool loads;
    } rows[] = {
        {"root's file in root's folder", 0, 0600, 0, 0755, true},
        {"a file another account owns", 65534, 0600, 0, 0755, false},
        {"root's file that others can write", 0, 0666, 0, 0755, false},
        {"root's file that its group can write", 0, 0620, 0, 0755, false},
        {"root's file in a folder another account owns", 0, 0600, 65534, 0755, false},
        {"root's file in a folder others can write", 0, 0600, 0, 0777, false},
        // Others cannot replace root's file in a sticky folder.
        {"root's file in a sticky folder others can write", 0, 0600, 0, 01777, true},
    };
    qor::appfakes::FakeServices fakes;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        apptest::LogLines log;
        writeFile(iniPath(), "[user]\nuid=5\n");
        ASSERT_EQ(chown(iniPath().c_str(), r.fileOwner, 0), 0);
        ASSERT_EQ(chmod(iniPath().c_str(), r.fileMode), 0);
        ASSERT_EQ(chown(install().c_str(), r.folderOwner, 0), 0);
        ASSERT_EQ(chmod(install().c_str(), r.folderMode), 0);
        AppContext ctx(fakes.services());
        ctx.loadSettings();
        EXPECT_EQ(ctx.uid, r.loads ? 5 : 0);
        EXPECT_EQ(log.has("a root start does not read"), !r.loads) << log.text();
        ASSERT_EQ(chown(install().c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(install().c_str(), 0755), 0);
        ASSERT_EQ(unlink(iniPath().c_str()), 0);
    }
}

TEST_F(Store, UpdaterIni) {
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.updateInfo.downloadUrl = L"https://dl/x.exe";
    ctx.forceUpdate = true;
    ASSERT_TRUE(ctx.writeUpdaterIni(4321));
    CIniAppSettings ini(Utf8ToWide(install() + "/updater.ini"));
    EXPECT_EQ(ini.GetString(L"General", L"downloadUrl"), L"https://dl/x.exe");
    EXPECT_EQ(ini.GetInt(L"General", L"forceUpdate"), 1);
    EXPECT_EQ(ini.GetInt(L"General", L"processId"), 4321);
}

}  // namespace

namespace {

using TokenKey = apptest::InstallDir;

TEST_F(TokenKey, PerUserKeyFileIsPrivateAndOutsideTheInstallFolder) {
    const auto sealed = protectToken("t0k");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->rfind("sbx1:", 0), 0u);
    EXPECT_EQ(unprotectToken(*sealed), std::optional<std::string>("t0k"));
    EXPECT_NE(protectToken("t0k"), sealed);  // a fresh nonce each time

    struct stat st {};
    ASSERT_EQ(stat((dir + "/home/token.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Another user's key (or a damaged value) does not open it.
    setTokenKeyPath(dir + "/home/other.key");
    ASSERT_TRUE(protectToken("x").has_value());
    EXPECT_EQ(unprotectToken(*sealed), std::nullopt);
    EXPECT_EQ(unprotectToken("sbx1:"), std::nullopt);
    EXPECT_EQ(unprotectToken("plain"), std::nullopt);
}

// Without a key the token is not stored, and the log says why: a key that
// cannot be made names its path; a user without a home has no path to name.
TEST_F(TokenKey, NoKeyMeansTheTokenIsNotStored) {
    using qor::testing::support::ScopedEnv;
    const struct {
        const char* what;
        std::string keyPath;  // "": the per-user default
        const char* said;
    } rows[] = {
        {"a key that cannot be made", "/proc/no-such-folder/token.key",
         "login token not saved: no per-user key at /proc/no-such-folder/token.key"},
        {"a user without a home", "",
         "login token not saved: no per-user key, since this user has no home folder"},
    };
    // Nor the account's home: the test must not reach the real one.
    setAccountHomeLookup([this] { return dir + "/no-such-home"; });
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ScopedEnv home("HOME", nullptr), config("XDG_CONFIG_HOME", nullptr);
        setTokenKeyPath(r.keyPath);
        apptest::LogLines log;
        qor::appfakes::FakeServices fakes;
        AppContext ctx(fakes.services());
        ctx.token = "never-in-clear";
        EXPECT_TRUE(ctx.saveSettings());
        const std::string text = readFile(iniPath());
        EXPECT_EQ(text.find("never-in-clear"), std::string::npos);
        EXPECT_NE(text.find("token=\r\n"), std::string::npos);
        EXPECT_TRUE(log.has(r.said)) << log.text();
    }
    setAccountHomeLookup({});
}

// Where the key goes: only under a folder of the user's own. A root start
// through sudo keeps the invoking user's HOME, and the folders it once made
// there were root's 0700 (~/.config included), locking that user out.
TEST_F(TokenKey, KeyGoesOnlyUnderAFolderOfTheUsersOwn) {
    using qor::testing::support::ScopedEnv;
    QOR_REQUIRE_PREREQ(geteuid() == 0, "needs root (folders of another user)");
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);  // the other user's rows reach their folders
    const std::string other = dir + "/other", rootHome = dir + "/roothome", user = dir + "/user";
    for (const auto& f : {other, rootHome, user})
        ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
    ASSERT_EQ(chown(other.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chown(user.c_str(), kOther, kOther), 0);
    setTokenKeyPath("");
    auto listing = [](const std::string& folder) {
        std::string out;
        FILE* p = popen(("find '" + folder + "' -mindepth 1 | sort").c_str(), "r");
        char buf[512];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        if (p) pclose(p);
        return out;
    };
    {
        SCOPED_TRACE("root with another user's HOME: root's own home");
        ScopedEnv home("HOME", other), config("XDG_CONFIG_HOME", nullptr);
        setAccountHomeLookup([&] { return rootHome; });
        ASSERT_TRUE(protectToken("t").has_value());
        EXPECT_EQ(tokenKeyPath(), rootHome + "/.config/qorclient/token.key");
        struct stat st {};
        ASSERT_EQ(stat((rootHome + "/.config").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(listing(other), "");
    }
    {
        SCOPED_TRACE("root with another user's XDG_CONFIG_HOME");
        ASSERT_EQ(mkdir((other + "/cfg").c_str(), 0755), 0);
        ASSERT_EQ(chown((other + "/cfg").c_str(), kOther, kOther), 0);
        ScopedEnv home("HOME", other), config("XDG_CONFIG_HOME", other + "/cfg");
        setAccountHomeLookup([&] { return rootHome; });
        EXPECT_EQ(tokenKeyPath(), rootHome + "/.config/qorclient/token.key");
        ASSERT_TRUE(protectToken("t").has_value());
        EXPECT_EQ(listing(other), other + "/cfg\n");
    }
    {
        SCOPED_TRACE("root's own .config, but a qorclient folder of another account's in it");
        const std::string home = dir + "/roothome2", theirs = home + "/.config/qorclient";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/.config").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
        ScopedEnv env("HOME", home), config("XDG_CONFIG_HOME", nullptr);
        setAccountHomeLookup([&] { return home; });
        EXPECT_EQ(protectToken("t"), std::nullopt);
        EXPECT_EQ(listing(theirs), "");
    }
    {
        SCOPED_TRACE("a user without a home: no key, nothing made");
        ScopedEnv home("HOME", nullptr), config("XDG_CONFIG_HOME", nullptr);
        setAccountHomeLookup([&] { return dir + "/nonexistent"; });
        EXPECT_EQ(tokenKeyPath(), "");
        EXPECT_EQ(protectToken("t"), std::nullopt);
        EXPECT_EQ(access((dir + "/nonexistent").c_str(), F_OK), -1);
    }
    setAccountHomeLookup({});
    {
        SCOPED_TRACE("a normal user: the key and its folders are the user's");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("HOME", user.c_str(), 1);
            ::unsetenv("XDG_CONFIG_HOME");
            if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
                setresuid(kOther, kOther, kOther) != 0)
                _exit(2);
            _exit(protectToken("t").has_value() && tokenKeyPath() == user + "/.config/qorclient/token.key"
                      ? 0
                      : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        for (const auto& [path, mode] : {std::pair{user + "/.config", 0700u},
                                         {user + "/.config/qorclient", 0700u},
                                         {user + "/.config/qorclient/token.key", 0600u}}) {
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_uid, kOther) << path;
            EXPECT_EQ(st.st_mode & 0777, mode) << path;
        }
    }
}

}  // namespace
