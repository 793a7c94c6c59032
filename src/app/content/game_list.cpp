/*
 * Joins the configured games with what the ini file remembers about them, and writes the list
 * back. loadGameList passes each entry through upsertGameEntry, which takes stored values for a
 * known section or draws a new id from the counter. The load stores only that counter; the games'
 * own sections are written by saveGameList. Both directions apply isSafeGameName, so a name that
 * would break the file's structure never becomes a section.
 */
#include "app/content/game_list.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/constants.h"
#include "app/settings_store.h"
#include "app/text.h"
#include "common/tunproxy/road/tun_operation.h"

namespace qor::app {

namespace {

constexpr const wchar_t* kMaxId = L"maxId";

// Folds ASCII letters only: "Chess" equals "chess", while accented letters must match exactly.
bool sameNameNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

bool isBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

}  // namespace

std::wstring gameIniPath() {
    return getConfigDirectory() + L"/game/game.ini";
}

bool isSafeGameName(const std::wstring& name) {
    if (name.empty()) return false;
    if (name.find_first_of(L"]\r\n") != std::wstring::npos) return false;
    if (name.front() == L';' || name.front() == L'[') return false;
    if (isBlank(name.front()) || isBlank(name.back())) return false;
    // Case is ignored, so "GENERAL" is refused too; its keys would otherwise land beside the id
    // counter.
    if (sameNameNoCase(name, ini::kGeneral)) return false;
    return true;
}

void getConfigValue(const std::wstring& text, const std::wstring& key, std::wstring& value) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        const size_t eq = line.find(L'=');
        // The text before the first "=" must be the whole key: for key "id", "id=7=8" gives "7=8",
        // while "idx=7" and "id =7" do not match.
        if (eq != std::wstring::npos && line.compare(0, eq, key) == 0 && eq == key.size()) {
            value = line.substr(eq + 1);
            return;
        }
        // A last line without a line break has been examined by now, as its end was set to the
        // text's size.
        if (end == text.size()) break;
        start = end + 1;
    }
}

bool upsertGameEntry(IAppSettings& ini, const std::vector<std::wstring>& sections, int32_t& maxId,
                     const GameEntry& entry, std::vector<GameItem>& games) {
    if (!isSafeGameName(entry.name)) {
        tunproxy::msgInfo("game \"%s\" left out: its name cannot be a section of game.ini",
                          WideToUtf8(entry.name).c_str());
        return false;
    }
    GameItem g;
    g.name = entry.name;
    const bool known = std::any_of(sections.begin(), sections.end(),
                                   [&](const std::wstring& s) { return sameNameNoCase(s, entry.name); });
    if (!known) {
        // The entry gets the counter's old value: with maxId 5 the new game has id 5 and the next
        // one 6. Flag, process and path keep their defaults.
        g.id = maxId++;
    } else {
        g.id = ini.GetIntDefault(entry.name, L"id", 0);
        // Zero, a negative number or a missing key all read as false.
        g.status = ini.GetIntDefault(entry.name, L"status", 0) > 0;
        g.proc = ini.GetStringDefault(entry.name, L"proc", L"");
        g.path = ini.GetStringDefault(entry.name, L"path", L"");
    }
    // The icon path is worked out from the entry's url for known games as well, so the stored
    // "icon" is not read back.
    g.iconPath = getCacheImagePath(entry.url);
    games.push_back(std::move(g));
    return true;
}

bool loadGameList(const std::list<GameEntry>& entries, std::vector<GameItem>& games) {
    // A second load replaces the list instead of appending every game again.
    games.clear();
    ::mkdir(WideToUtf8(getConfigDirectory() + L"/game").c_str(), 0700);  // an existing folder is fine
    CIniAppSettings ini(gameIniPath());
    try {
        std::vector<std::wstring> sections;
        ini.GetSectionNames(sections);
        int32_t maxId = ini.GetIntDefault(ini::kGeneral, kMaxId, 0);
        for (const auto& e : entries)
            upsertGameEntry(ini, sections, maxId, e, games);
        // Written after the loop, when the counter has moved past every id given out in this load.
        ini.SetInt(ini::kGeneral, kMaxId, maxId);
        ini.Commit();
        return true;
    } catch (const CAppSettingsException& e) {
        tunproxy::msgInfo("game.ini: %s", WideToUtf8(e.message()).c_str());
        return false;
    }
}

bool saveGameList(const std::vector<GameItem>& games) {
    // An empty list counts as success and leaves the file untouched.
    if (games.empty()) return true;
    CIniAppSettings ini(gameIniPath());
    bool ok = true;
    for (const auto& g : games) {
        if (!isSafeGameName(g.name)) continue;
        // Caught per game, so one failing section does not keep the remaining games from being
        // written; ok still carries the failure to the caller.
        try {
            ini.SetInt(g.name, L"id", g.id);
            ini.SetString(g.name, L"name", g.name);
            ini.SetInt(g.name, L"status", g.status ? 1 : 0);
            ini.SetString(g.name, L"proc", g.proc);
            ini.SetString(g.name, L"path", g.path);
            ini.SetString(g.name, L"icon", g.iconPath);
        } catch (const CAppSettingsException& e) {
            tunproxy::msgInfo("game.ini: %s not saved: %s", WideToUtf8(g.name).c_str(),
                              WideToUtf8(e.message()).c_str());
            ok = false;
        }
    }
    // Runs even after a failed game, so the sections that were set still get committed.
    try {
        ini.Commit();
    } catch (const CAppSettingsException& e) {
        tunproxy::msgInfo("game.ini: not saved: %s", WideToUtf8(e.message()).c_str());
        ok = false;
    }
    return ok;
}

}  // namespace qor::app
