// The game list file: merge with "game.ini", save, hostile names, and the
// "key=value" lookup.

#include <gtest/gtest.h>

#include "app/content/game_list.h"
#include "app/settings_store.h"
#include "app/text.h"
#include "../app_test_support.h"

using namespace qor::app;

namespace {

// Runs the game list load and save against a game.ini below the install folder of the fixture,
// then checks the entries in memory and the file itself through CIniAppSettings. The tests follow
// the id counter maxId in [General]: a load hands it out to games the file doesn't hold and writes
// it back, while a game's own section appears only after saveGameList. The lookup table at the end
// needs no folder and tests getConfigValue by itself.
class GameList : public apptest::InstallDir {
protected:
    std::string gameIni() const { return install() + "/game/game.ini"; }
    static std::list<GameEntry> entries(std::initializer_list<const wchar_t*> names) {
        std::list<GameEntry> out;
        for (const wchar_t* n : names)
            out.push_back({n, std::wstring(L"https://img.example/") + n + L".png"});
        return out;
    }
};

TEST_F(GameList, WithoutAFileEveryGameIsNewAndNumberedInOrder) {
    std::vector<GameItem> games;
    ASSERT_TRUE(loadGameList(entries({L"Alpha", L"Beta", L"Gamma"}), games));
    ASSERT_EQ(games.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(games[i].id, i);
        EXPECT_FALSE(games[i].status);
        EXPECT_TRUE(games[i].proc.empty());
    }
    EXPECT_EQ(games[1].name, L"Beta");
    CIniAppSettings ini(Utf8ToWide(gameIni()));
    // maxId is the next free id: 0, 1 and 2 are taken, so 3. No save was called, so the load
    // itself stored it.
    EXPECT_EQ(ini.GetInt(L"General", L"maxId"), 3);
    // The icon is the image cache entry of the URL.
    EXPECT_EQ(games[0].iconPath, getCacheImagePath(L"https://img.example/Alpha.png"));
}

TEST_F(GameList, AKnownGameKeepsItsFieldsAndLoadingTwiceGivesNoDuplicates) {
    ASSERT_EQ(system(("mkdir -p '" + install() + "/game'").c_str()), 0);
    writeFile(gameIni(),
              "[General]\r\nmaxId=7\r\n[Beta]\r\nid=4\r\nname=Beta\r\nstatus=1\r\nproc=beta.bin\r\n"
              "path=/opt/beta/beta.bin\r\nicon=/old.png\r\n");
    std::vector<GameItem> games;
    // The same vector goes in twice without being cleared, so a load that appended would give four
    // games in the second round.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(loadGameList(entries({L"Alpha", L"Beta"}), games));
        ASSERT_EQ(games.size(), 2u) << round;
    }
    // Alpha was new in the first round (id 7); the second load did not save
    // it, so it is new again and takes the next id.
    EXPECT_EQ(games[0].id, 8);
    EXPECT_EQ(games[1].id, 4);
    EXPECT_TRUE(games[1].status);
    EXPECT_EQ(games[1].proc, L"beta.bin");
    EXPECT_EQ(games[1].path, L"/opt/beta/beta.bin");
    // The icon path in the file doesn't survive the load.
    EXPECT_NE(games[1].iconPath, L"/old.png");

    games[0].status = true;
    ASSERT_TRUE(saveGameList(games));
    std::vector<GameItem> again;
    ASSERT_TRUE(loadGameList(entries({L"Alpha", L"Beta"}), again));
    EXPECT_EQ(again[0].id, 8);
    EXPECT_TRUE(again[0].status);
    CIniAppSettings ini(Utf8ToWide(gameIni()));
    // Ids 7 and 8 went to Alpha in the two rounds. The last load finds it stored under 8 and takes
    // no new id.
    EXPECT_EQ(ini.GetInt(L"General", L"maxId"), 9);
}

TEST_F(GameList, HostileNamesDoNotChangeTheFile) {
    std::vector<GameItem> games;
    ASSERT_TRUE(loadGameList(entries({L"Good", L"Evil]\r\n[General", L"x]\nmaxId=0", L";comment", L"[nested]",
                                      L"general", L" padded", L""}),
                             games));
    // The other seven names are refused, among them "general", which differs from the counter's
    // section only in case.
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].name, L"Good");
    // A name that slipped into the list some other way is not written either.
    games.push_back(GameItem{5, L"", L"bad]\r\nmaxId=0", true, L"", L""});
    saveGameList(games);
    CIniAppSettings ini(Utf8ToWide(gameIni()));
    std::vector<std::wstring> sections;
    ini.GetSectionNames(sections);
    EXPECT_EQ(sections, (std::vector<std::wstring>{L"General", L"Good"}));
    // Good took id 0 and refused names use up none. An injected maxId=0 would show here as 0.
    EXPECT_EQ(ini.GetInt(L"General", L"maxId"), 1);
}

TEST(ConfigValue, LookupTable) {
    struct Case {
        const wchar_t *text, *key, *expected;
    } cases[] = {
        {L"a=1\ngames=[{\"a\":\"b=c\"}]\nb=2", L"games", L"[{\"a\":\"b=c\"}]"},
        {L"a=1\r\ngames=x=y\r\nb=2", L"games", L"x=y"},
        {L"games=first\ngames=second", L"games", L"first"},
        {L"Games=upper\nnoequals\n", L"games", L"unchanged"},
        {L"games=", L"games", L""},
        {L"", L"games", L"unchanged"},
        {L" games=blank", L"games", L"unchanged"},
    };
    for (const auto& c : cases) {
        // The preset value tells a missing key, which leaves it alone, from "games=", which sets
        // it to empty.
        std::wstring v = L"unchanged";
        getConfigValue(c.text, c.key, v);
        EXPECT_EQ(v, c.expected) << WideToUtf8(c.text);
    }
}

}  // namespace
