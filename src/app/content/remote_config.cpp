/*
 * Builds requests for versioned configuration items and puts the replies into the application
 * context. heldConfigVersion supplies the version that buildAppConfigRequest sends; replies go to
 * applyConfigReply, or to applyGameConfigReply for the game list. Both decode the protobuf
 * message, convert its first item from UTF-8 and parse into a local value that replaces the
 * context's copy only once accepted, and then save the settings. The icon URLs of new games go
 * back to the caller in the form downloadGameIcon takes. The two input checks at the end stand
 * apart from this path.
 */
#include "app/content/remote_config.h"

#include <json/json.h>

#include <optional>
#include <regex>
#include <string_view>

#include "app/content/game_list.h"
#include "app/download/http_downloader.h"
#include "app/input/json_input.h"
#include "app/text.h"
#include "appconfig.pb.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/launch/launch.h"
#include "protos/proto_io.h"

namespace qor::app {

namespace {

// The first item of a code-0 reply; false when the reply is undecodable or
// its code is absent or not 0.
bool replyItems(const std::string& reply, ::app::GetAppConfigResponse& r) {
    if (proto::parseMessage(reply, r) == proto::ParseResult::Malformed) return false;
    // has_code tells a code that was sent as 0 from one that is absent, which would otherwise read
    // as the field's default.
    return r.has_code() && r.code() == 0;
}

std::wstring trimBlanks(const std::wstring& s) {
    // Only spaces and tabs are cut; line breaks stay. For L"  ab " the first kept index is 2 and
    // the last 3, so 3 - 2 + 1 = 2 characters remain. Text made of blanks alone must return early,
    // since substr would throw for npos.
    const size_t b = s.find_first_not_of(L" \t");
    if (b == std::wstring::npos) return {};
    return s.substr(b, s.find_last_not_of(L" \t") - b + 1);
}

}  // namespace

const char* configItemName(ConfigItem item) {
    switch (item) {
        case ConfigItem::ClusterNames:
            return "clustername";
        case ConfigItem::UpdateInfo:
            return "windows.update";
        case ConfigItem::HomepageInfo:
            return "vpnconfig";
        case ConfigItem::GameConfig:
            return "appconf.ini";
    }
    return "";
}

int32_t heldConfigVersion(const AppContext& ctx, ConfigItem item) {
    switch (item) {
        case ConfigItem::ClusterNames:
            return ctx.clusterNamesVersion;
        case ConfigItem::UpdateInfo:
            return ctx.updateInfo.version;
        case ConfigItem::HomepageInfo:
            return ctx.homepageInfo.version;
        case ConfigItem::GameConfig:
            return ctx.gameConfigVersion;
    }
    return 0;
}

std::string buildAppConfigRequest(ConfigItem item, int32_t version) {
    ::app::GetAppConfigRequest q;
    auto* meta = q.add_metas();
    meta->set_name(configItemName(item));
    meta->set_version(version);
    return proto::serializeMessage(q);
}

// Each case fills a fresh local object, so nothing of the old copy survives in the new one. The
// version is taken from the reply item, not from the parsed content.
bool applyConfigReply(AppContext& ctx, ConfigItem item, const std::string& reply) {
    ::app::GetAppConfigResponse r;
    if (!replyItems(reply, r) || r.datas_size() == 0) return false;
    const auto& data = r.datas(0);
    const std::wstring content = Utf8ToWide(data.content());
    switch (item) {
        case ConfigItem::ClusterNames: {
            ClusterNames names;
            parseClusterNames(content, names);
            ctx.clusterNames = std::move(names);
            ctx.clusterNamesVersion = data.version();
            break;
        }
        case ConfigItem::UpdateInfo: {
            UpdateInfo info;
            parseUpdateInfo(content, info);
            // These texts are stored in app.ini: bounded as they will be
            // written there.
            for (const std::wstring* text :
                 {&info.minVersion, &info.maxVersion, &info.updateInfo, &info.downloadUrl})
                if (const size_t bytes = WideToUtf8(*text).size(); bytes > kUpdateTextLimit) {
                    tunproxy::msgInfo("update configuration refused: a text of %zu bytes, more than %zu",
                                      bytes, kUpdateTextLimit);
                    // Leaving before the assignment keeps the old update information together with
                    // its old version, so heldConfigVersion still names what the context really
                    // holds.
                    return false;
                }
            info.version = data.version();
            ctx.updateInfo = std::move(info);
            break;
        }
        case ConfigItem::HomepageInfo: {
            HomepageInfo info;
            parseHomepageInfo(content, info);
            info.version = data.version();
            ctx.homepageInfo = std::move(info);
            break;
        }
        case ConfigItem::GameConfig:
            // Game configuration has outcomes that a bool cannot tell apart; its replies belong to
            // applyGameConfigReply.
            return false;
    }
    ctx.saveSettings();
    return true;
}

GameConfigOutcome applyGameConfigReply(AppContext& ctx, const std::string& reply,
                                       std::vector<std::wstring>& iconUrls) {
    ::app::GetAppConfigResponse r;
    if (!replyItems(reply, r)) return GameConfigOutcome::Ignored;
    if (r.datas_size() == 0) return GameConfigOutcome::NoItem;
    std::wstring value;
    getConfigValue(Utf8ToWide(r.datas(0).content()), L"games", value);
    if (!value.empty()) {
        std::list<GameEntry> games;
        if (!parseConfiguredGames(value, games)) return GameConfigOutcome::NotJson;
        // URLs are appended, so entries already in iconUrls stay. They are copied before the list
        // is moved into the context.
        for (const auto& g : games)
            iconUrls.push_back(g.url);
        ctx.games = std::move(games);
    }
    ctx.saveSettings();
    return GameConfigOutcome::Applied;
}

bool parseConfiguredGames(const std::wstring& value, std::list<GameEntry>& games) {
    // Scanned, and only the two texts of each game read: a list of many
    // small values never becomes a tree.
    const std::string text = WideToUtf8(value);
    JsonScan scan;
    std::string why;
    // The scan checks the whole text before games is cleared; that order is what leaves the
    // caller's list untouched on failure.
    if (!scanJsonInput(text, scan, why)) {
        tunproxy::msgInfo("game configuration not read: %s", why.c_str());
        return false;
    }
    games.clear();
    // Valid JSON that is no array, such as {}, counts as an empty list: games is already cleared,
    // and applyGameConfigReply then empties the context's list too.
    if (scan.root.front() != '[') return true;
    size_t tooLong = 0, elements = 0;
    bool cut = false;
    forEachJsonElement(scan.root, [&](std::string_view e) {
        ++elements;
        if (cut || e.front() != '{') return true;
        // Only accepted games count towards the limit; skipped elements use up no place. The cut
        // is noted when one more object turns up, so a list of exactly the limit is not logged as
        // cut.
        if (games.size() == kConfiguredGamesLimit) {
            cut = true;  // the rest only counted for the log
            return true;
        }
        std::optional<std::string_view> m[2];
        findJsonMembers(e, {"name", "url"}, m);
        // In bytes as sent: a count of characters let four-byte characters
        // through at four times the size. A member of another type reads
        // as an empty text.
        std::string nameText, urlText;
        // A game with both texts too long is counted once, because the second test is skipped
        // after the first has failed.
        if (jsonText(m[0], kGameNameLimit, nameText) == JsonText::TooLong ||
            jsonText(m[1], kGameUrlLimit, urlText) == JsonText::TooLong) {
            ++tooLong;
            return true;
        }
        GameEntry g;
        g.name = Utf8ToWide(nameText);
        g.url = Utf8ToWide(urlText);
        games.push_back(std::move(g));
        return true;
    });
    if (cut)
        tunproxy::msgInfo("game configuration cut after %zu of its %zu elements", kConfiguredGamesLimit,
                          elements);
    if (tooLong > 0)
        tunproxy::msgInfo("game configuration: %zu games left out, name or icon URL too long", tooLong);
    return true;
}

bool downloadGameIcon(const std::wstring& url, std::shared_ptr<platform::http::HttpClient> client) {
    const std::string u = WideToUtf8(url);
    // The downloader would put "http://" before anything without a scheme;
    // a configured icon is fetched only from the web.
    if (const std::string why = platform::launch::linkRefusal(u); !why.empty()) {
        tunproxy::msgInfo("game icon not fetched: %s", why.c_str());
        return false;
    }
    // An empty client is fine here: the downloader's constructor then makes its own curl client.
    CHTTPDownloader d(std::move(client));
    d.settings.url = u;
    d.settings.fileName = WideToUtf8(getCacheImagePath(url));
    d.settings.acceptTypes = "*/*";
    // Access type 1 makes openSession set neither the system proxy nor a configured one.
    d.settings.accessType = 1;
    // An icon is a small picture: a server that sends more, or never stops,
    // is cut off.
    d.settings.maxBytes = kGameIconMaxBytes;
    d.settings.timeLimit = kGameIconTimeLimit;
    return d.download();
}

std::wstring emailInputError(const std::wstring& text) {
    // Compiled once, at the first call. regex_match needs the whole trimmed text to fit. After the
    // @ come one lower-case label, a dot with two or three letters and perhaps another dot with
    // two letters: "mail.co.uk" splits into "mail", ".co" and ".uk".
    static const std::wregex pattern(LR"(([0-9A-Za-z\-_\.]+)@([0-9a-z]+\.[a-z]{2,3}(\.[a-z]{2})?))",
                                     std::regex::ECMAScript);
    if (std::regex_match(trimBlanks(text), pattern)) return {};
    return L"Email address invalid";
}

std::wstring passwordInputError(const std::wstring& text) {
    // Blanks at the ends do not count towards the length: five characters and a trailing space are
    // still five and are refused, six pass.
    if (trimBlanks(text).size() > 5) return {};
    return L"passowrd should be 6 chars length";
}

}  // namespace qor::app
