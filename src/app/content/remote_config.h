#pragma once
// The remote application configuration ("config.GetAppConfig" items) as the
// application context keeps it, the game icons it names, the updater
// hand-over file and the two input checks of an e-mail sign-in.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.h"

namespace qor::platform::http {
class HttpClient;
}

namespace qor::app {

enum class ConfigItem { ClusterNames, UpdateInfo, HomepageInfo, GameConfig };

// The item's name ("clustername", "windows.update", "vpnconfig",
// "appconf.ini") and the version of the copy the context holds.
const char* configItemName(ConfigItem item);
int32_t heldConfigVersion(const AppContext& ctx, ConfigItem item);
// The serialised GetAppConfigRequest for one item.
std::string buildAppConfigRequest(ConfigItem item, int32_t version);

// A reply for the cluster names, update or home-page item: with code 0 and
// at least one item, its content replaces the context's copy (with the
// item's version) and the settings are saved; true then (the caller sends
// the item's window message). An update item with a text of more UTF-8
// bytes than kUpdateTextLimit (app_context.h) is refused (logged; false).
bool applyConfigReply(AppContext& ctx, ConfigItem item, const std::string& reply);

enum class GameConfigOutcome {
    Ignored,  // undecodable or code not 0: nothing changes, no message
    Applied,  // games replaced (or kept when the value is empty) and saved
    NoItem,   // code 0 without items: nothing stored
    NotJson,  // "games" is not JSON: nothing stored
};
// The game configuration reply; every element of the "games" array becomes
// a game. iconUrls gets the icon URLs of the new games.
GameConfigOutcome applyGameConfigReply(AppContext& ctx, const std::string& reply,
                                       std::vector<std::wstring>& iconUrls);

// The "games" value of the game configuration (a JSON array of {"name",
// "url"}, comments allowed) into games; false (games untouched) when it is
// not JSON. A game with a name or URL of more UTF-8 bytes than
// kGameNameLimit or kGameUrlLimit (app_context.h) is left out, and the list
// is cut after kConfiguredGamesLimit games (both logged): the list goes
// into app.ini and game.ini.
bool parseConfiguredGames(const std::wstring& value, std::list<GameEntry>& games);

// Fetches a game icon into the image cache (getCacheImagePath of the URL);
// only http and https URLs are fetched, at most kGameIconMaxBytes within
// kGameIconTimeLimit. false when nothing was stored.
constexpr uint64_t kGameIconMaxBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kGameIconTimeLimit{60000};
bool downloadGameIcon(const std::wstring& url, std::shared_ptr<platform::http::HttpClient> client = {});

// Trimmed (blanks at both ends) input checks; the error text for the label
// or empty.
std::wstring emailInputError(const std::wstring& text);
std::wstring passwordInputError(const std::wstring& text);

}  // namespace qor::app
