#pragma once
// The game list file "game/game.ini" beside the executable: one section per
// game (named by the game), "maxId" in "General"; and the "key=value"
// lookup that picks an entry out of a configuration text.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "app/app_context.h"

namespace qor::app {

class IAppSettings;

struct GameItem {
    int32_t id = 0;
    std::wstring iconPath;
    std::wstring name;
    bool status = false;  // on the quick-start list
    std::wstring proc;
    std::wstring path;
};

// <exe dir>/game/game.ini
std::wstring gameIniPath();

// A name that can be a section of its own: not empty, no "]" or line break,
// not opening with ";" or "[", no blanks at either end (the file trims
// them), and not the file's own section "General".
bool isSafeGameName(const std::wstring& name);

// The value of the first "key=value" line whose key is exactly key (the
// value is the rest of the line, further "=" included, without a trailing
// CR); value is left unchanged when no line matches.
void getConfigValue(const std::wstring& text, const std::wstring& key, std::wstring& value);

// One configured game into games: its id, flag, process and path from the
// file's section when it has one, else a new id from maxId (which grows).
// A name that could not be a section is refused (false, nothing added).
bool upsertGameEntry(IAppSettings& ini, const std::vector<std::wstring>& sections, int32_t& maxId,
                     const GameEntry& entry, std::vector<GameItem>& games);

// Rebuilds games from the configured entries and the file (games is emptied
// first), creating the folder "game" when missing; writes "maxId" back.
// false when the file could not be read or written (logged).
bool loadGameList(const std::list<GameEntry>& entries, std::vector<GameItem>& games);

// Writes every game's section (not "maxId"); the folder is not created.
// false when the file could not be written (logged).
bool saveGameList(const std::vector<GameItem>& games);

}  // namespace qor::app
