#pragma once
// Protection of the stored login token for the current user: libsodium
// secretbox under a random per-user key kept in a 0600 file outside the
// install folder ($XDG_CONFIG_HOME or ~/.config, "qorclient/token.key"),
// only in folders of the effective user's own: a root start that kept
// another user's HOME uses root's home from the password database instead.
// The stored text is "sbx1:" + base64(nonce || box).

#include <functional>
#include <optional>
#include <string>

namespace qor::app {

// The key file in use; setTokenKeyPath replaces it (tests), "" restores the
// per-user default.
std::string tokenKeyPath();
void setTokenKeyPath(const std::string& path);
// Where the account's own home is looked up when HOME is not the user's
// (tests); an empty function restores the password database.
void setAccountHomeLookup(std::function<std::string()> lookup);

// The printable protected form; nullopt when no key can be had (the caller
// must then not store the token in the clear).
std::optional<std::string> protectToken(const std::string& token);
// The token behind a protected text; nullopt when the text is not one or
// does not open with this user's key.
std::optional<std::string> unprotectToken(const std::string& text);

// The login token behind a stored value: a protected text that opens gives
// its token, one that does not (key gone, damaged) gives no token; a value
// without the protected prefix is a plain token from an older file.
std::string storedToken(const std::string& stored);

}  // namespace qor::app
