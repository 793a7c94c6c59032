#include "app/token_protect.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "transport/base/settings.h"

namespace qor::app {

namespace {

constexpr const char* kPrefix = "sbx1:";

struct KeyState {
    std::mutex mutex;
    std::string path;                          // "" = default
    std::function<std::string()> accountHome;  // empty = the password database's
};
KeyState& keyState() {
    static KeyState s;
    return s;
}

std::string passwdHome() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
        return {};
    return pw.pw_dir;
}

// A folder of this user's own: an existing directory owned by the effective
// user. A root start through sudo keeps the invoking user's HOME, and folders
// made there as root would lock that user out of them.
bool ownFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

// The folder the key's "qorclient/token.key" goes under: $XDG_CONFIG_HOME or
// $HOME/.config when that folder (or, for one still to be made, the home) is
// this user's, else the account's own home from the password database; ""
// when neither is.
std::string configBase(const KeyState& s) {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/' && ownFolder(x)) return x;
    auto underHome = [](const std::string& home) -> std::string {
        if (!ownFolder(home)) return {};
        const std::string config = home + "/.config";
        struct stat st {};
        if (::stat(config.c_str(), &st) != 0) return config;  // made on first use
        return ownFolder(config) ? config : std::string();
    };
    if (const char* h = std::getenv("HOME"); h && *h == '/') {
        if (std::string base = underHome(h); !base.empty()) return base;
    }
    return underHome(s.accountHome ? s.accountHome() : passwdHome());
}

std::string defaultKeyPath(const KeyState& s) {
    const std::string base = configBase(s);
    return base.empty() ? std::string() : base + "/qorclient/token.key";
}

// The key's missing folders, 0700, each checked to be this user's: an
// existing one of another account's is never written into.
bool makeParents(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string folder = path.substr(0, at);
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) continue;  // existing ancestors are the caller's choice
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (!ownFolder(folder)) return false;
    }
    const std::string parent = path.substr(0, path.rfind('/'));
    return ownFolder(parent);
}

bool readKey(const std::string& path, unsigned char key[crypto_secretbox_KEYBYTES]) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              ::read(fd, key, crypto_secretbox_KEYBYTES) == static_cast<ssize_t>(crypto_secretbox_KEYBYTES);
    ::close(fd);
    return ok;
}

// The user's key, made on first use when create is set.
bool userKey(unsigned char key[crypto_secretbox_KEYBYTES], bool create) {
    if (sodium_init() < 0) return false;
    KeyState& s = keyState();
    std::lock_guard lock(s.mutex);
    const std::string path = s.path.empty() ? defaultKeyPath(s) : s.path;
    if (path.empty()) return false;
    if (readKey(path, key)) return true;
    if (!create) return false;
    if (!makeParents(path)) return false;
    randombytes_buf(key, crypto_secretbox_KEYBYTES);
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(tmp.c_str());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return false;
    bool ok =
        ::write(fd, key, crypto_secretbox_KEYBYTES) == static_cast<ssize_t>(crypto_secretbox_KEYBYTES) &&
        ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // link() fails when another process made the key meanwhile: use theirs.
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0) ok = false;
    ::unlink(tmp.c_str());
    if (ok) return true;
    return readKey(path, key);
}

}  // namespace

std::string tokenKeyPath() {
    KeyState& s = keyState();
    std::lock_guard lock(s.mutex);
    return s.path.empty() ? defaultKeyPath(s) : s.path;
}

void setTokenKeyPath(const std::string& path) {
    KeyState& s = keyState();
    std::lock_guard lock(s.mutex);
    s.path = path;
}

void setAccountHomeLookup(std::function<std::string()> lookup) {
    KeyState& s = keyState();
    std::lock_guard lock(s.mutex);
    s.accountHome = std::move(lookup);
}

std::optional<std::string> protectToken(const std::string& token) {
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!userKey(key, true)) return std::nullopt;
    std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(token.data()), token.size(), nonce, key);
    sodium_memzero(key, sizeof key);
    return std::string(kPrefix) + qor::base64Encode(blob);
}

std::optional<std::string> unprotectToken(const std::string& text) {
    const std::string prefix = kPrefix;
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string blob;
    if (!qor::base64Decode(text.substr(prefix.size()), blob)) return std::nullopt;
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!userKey(key, false)) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
    const size_t boxLen = blob.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(boxLen - crypto_secretbox_MACBYTES, '\0');
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                              nonce + crypto_secretbox_NONCEBYTES, boxLen, nonce, key);
    sodium_memzero(key, sizeof key);
    if (rc != 0) return std::nullopt;
    return plain;
}

std::string storedToken(const std::string& stored) {
    if (stored.compare(0, std::strlen(kPrefix), kPrefix) != 0) return stored;
    // Never send the sealed text itself as a login token.
    return unprotectToken(stored).value_or(std::string());
}

}  // namespace qor::app
