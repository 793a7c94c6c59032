#pragma once
// Where the program keeps its files. Run from a folder the user can write
// (the build tree, the run command's copy), everything stays beside the
// executable. Installed (a folder the user cannot write, or the install
// layout with the helper under ../libexec/qorclient), settings go under the
// user's XDG config folder, the log and crash records under the state
// folder, cached images under the cache folder, and read-only resources come
// from ../share/qorclient. The names inside each folder never change.

#include <functional>
#include <string>

namespace qor::platform::appdirs {

struct Folders {
    bool installed = false;
    std::string program;  // the executable's folder
    std::string config;   // app.ini, updater.ini, game/game.ini
    std::string state;    // app.log, dumps/
    std::string cache;    // cache/ (images), pages written for the browser
    std::string data;     // read-only resources (res.tar, route/all_ips.txt)
    std::string helper;   // the root helper's folder
};

// What the decision reads of the machine.
struct Machine {
    std::string executable;                            // absolute path; "" unknown
    std::function<std::string(const char*)> env;       // "" when unset
    std::function<bool(const std::string&)> writable;  // a folder this user can write
    std::function<bool(const std::string&)> exists;    // a file is there
    std::function<std::string()> passwdHome;           // the account's home ("" none)
    // Whether a folder (or, for one still to be made, its nearest existing
    // ancestor) is this account's own; empty: every folder is. For root:
    // root's alone (nobody else may write it) and no link.
    std::function<bool(const std::string&)> ownFolder;
};
Machine systemMachine();

// No folder is made here.
Folders decide(const Machine& machine);
// decide(systemMachine()).
Folders current();

// The running program's file ("" when /proc does not say).
std::string executablePath();

// Makes the folder and any missing parent, each new one mode 0700 (the
// umask cannot widen it); an existing folder is left as it is. False with
// `why` set when the folder cannot be had.
bool makeFolder(const std::string& folder, std::string* why = nullptr);

// The folder, made first when the program is installed (beside the
// executable it already exists).
std::string ensured(const Folders& folders, const std::string& folder);

}  // namespace qor::platform::appdirs
