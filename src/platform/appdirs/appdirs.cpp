#include "platform/appdirs/appdirs.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qor::platform::appdirs {
namespace {

constexpr const char* kName = "qorclient";

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool own(const Machine& m, const std::string& folder) {
    return !m.ownFolder || m.ownFolder(folder);
}

// An XDG base folder: the variable when it holds an absolute path of this
// account's own (a relative one is ignored, as the XDG rules say; one of
// another account's is what root started through sudo would otherwise write
// into), else the usual place under home.
std::string base(const Machine& m, const char* variable, const std::string& home, const char* underHome) {
    const std::string value = m.env(variable);
    if (!value.empty() && value.front() == '/' && own(m, value)) return value;
    if (home.empty()) return {};
    return home + underHome;
}

}  // namespace

Machine systemMachine() {
    Machine m;
    m.executable = executablePath();
    m.env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    m.writable = [](const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; };
    m.exists = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };
    // Only root is kept out of folders of another account's: a user's own
    // HOME is the user's choice, whoever owns it. Root takes a folder only
    // where the lock folder's rule holds for it, or for its nearest existing
    // ancestor: root's alone, writable by nobody else, no link. Below a
    // folder others may write (/tmp) another account could plant the folder
    // or a link in it between this look and the making.
    m.ownFolder = [](const std::string& folder) {
        if (::geteuid() != 0) return true;
        std::string at = folder;
        struct stat st {};
        while (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT || at == "/") return false;
            at = parentOf(at);
        }
        return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
    };
    m.passwdHome = [] {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
            return std::string();
        return std::string(found->pw_dir);
    };
    return m;
}

Folders decide(const Machine& m) {
    Folders f;
    f.program = m.executable.empty() ? "." : parentOf(m.executable);
    const std::string prefix = parentOf(f.program);
    const std::string installedHelper = prefix + "/libexec/" + kName;
    // The install layout counts even where this account could write the
    // folder (root running /usr/bin/qorclient): system folders are never
    // where a user's files go.
    f.installed =
        !m.executable.empty() && (!m.writable(f.program) || m.exists(installedHelper + "/qorhelper"));
    if (!f.installed) {
        f.config = f.state = f.cache = f.data = f.helper = f.program;
        return f;
    }
    std::string home = m.env("HOME");
    // Root started through sudo may keep the invoking user's HOME: files
    // made there as root would lock that user out of them.
    if (home.empty() || home.front() != '/' || !own(m, home)) home = m.passwdHome();
    if (!home.empty() && home.front() != '/') home.clear();
    if (!home.empty() && home.size() > 1 && home.back() == '/') home.pop_back();
    auto under = [&](const char* variable, const char* underHome) {
        const std::string b = base(m, variable, home, underHome);
        // No home at all: the files cannot be kept, and the program folder
        // says so when they are written.
        return b.empty() ? f.program : b + "/" + kName;
    };
    f.config = under("XDG_CONFIG_HOME", "/.config");
    f.state = under("XDG_STATE_HOME", "/.local/state");
    f.cache = under("XDG_CACHE_HOME", "/.cache");
    f.data = prefix + "/share/" + kName;
    f.helper = installedHelper;
    return f;
}

Folders current() {
    return decide(systemMachine());
}

std::string executablePath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool makeFolder(const std::string& folder, std::string* why) {
    if (folder.empty() || folder.front() != '/') {
        if (why) *why = "not an absolute folder: \"" + folder + "\"";
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        if (why) *why = folder + " is not a folder";
        return false;
    }
    const std::string parent = parentOf(folder);
    if (parent != folder && !makeFolder(parent, why)) return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    // mkdir's mode went through the umask, which only narrows it; a folder
    // another process made meanwhile is left as it is.
    return true;
}

std::string ensured(const Folders& folders, const std::string& folder) {
    if (folders.installed) makeFolder(folder);
    return folder;
}

}  // namespace qor::platform::appdirs
