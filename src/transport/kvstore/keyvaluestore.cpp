/*
 * Keeps settings as text in a map guarded by one mutex; the typed getters and setters convert on
 * the way in and out. Setters change memory alone, and save writes the whole map to the path that
 * load has set. Call setKeyText before load, since a file that the current key cannot read is
 * deleted there.
 */
#include "transport/kvstore/keyvaluestore.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "transport/base/string_util.h"
#include "transport/kvstore/mapfile.h"

namespace qor {

namespace {

bool aesKeyLength(size_t n) {
    return n == 16 || n == 24 || n == 32;
}

std::string printfDouble(double v) {
    // Large enough for the longest finite double: a sign, 309 digits, the point and 6 decimals
    // make 317 characters.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

}  // namespace

KeyValueStore::KeyValueStore() : keyText_(kDefaultStoreKeyText) {}

KeyValueStore& KeyValueStore::getInstance() {
    static KeyValueStore store;
    return store;
}

bool KeyValueStore::setKeyText(const std::string& key) {
    if (!aesKeyLength(key.size())) return false;
    std::lock_guard lock(mutex_);
    keyText_ = key;
    return true;
}

void KeyValueStore::load(const std::string& folder) {
    std::lock_guard lock(mutex_);
    std::string dir = folder + "/dbdata";
    // mkdir creates one level, so the folder itself must already exist.
    if (::access(dir.c_str(), F_OK) != 0) ::mkdir(dir.c_str(), 0700);
    path_ = dir + "/qorkeyvals";

    std::string data;
    if (!readFileToString(path_, data) || data.empty()) return;

    // Decoded into a separate map because decodeMap clears its output on failure, which would lose
    // the current values.
    std::map<std::string, std::string> read;
    if (!kvfile::decodeMap(data, keyText_, read)) {
        // Unreadable: drop it so the next save starts a fresh file.
        std::remove(path_.c_str());
        return;
    }
    values_ = std::move(read);
}

bool KeyValueStore::save() {
    std::lock_guard lock(mutex_);
    if (path_.empty()) return false;
    std::string cipher = kvfile::encodeMap(values_, keyText_);
    // Stops before the file is touched, so a failed encipherment cannot replace stored data with
    // nothing.
    if (cipher.empty()) return false;
    return kvfile::replaceFile(path_, cipher);
}

std::string KeyValueStore::getString(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

int KeyValueStore::getInt(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Text that does not start with a number gives 0, the same as a missing key.
    return it == values_.end() ? 0 : std::atoi(it->second.c_str());
}

float KeyValueStore::getFloat(const std::string& key) const {
    return static_cast<float>(getDouble(key));
}

double KeyValueStore::getDouble(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? 0.0 : std::atof(it->second.c_str());
}

bool KeyValueStore::getBool(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Any stored text other than "0" counts as true, even "false" or an empty string.
    return it != values_.end() && it->second != "0";
}

void KeyValueStore::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}

void KeyValueStore::setInt(const std::string& key, int value) {
    setString(key, std::to_string(value));
}

void KeyValueStore::setFloat(const std::string& key, float value) {
    setString(key, printfDouble(static_cast<double>(value)));
}

// Six decimals survive: 0.1234567 is read back as 0.123457, and 0.0000001 as 0.
void KeyValueStore::setDouble(const std::string& key, double value) {
    setString(key, printfDouble(value));
}

void KeyValueStore::setBool(const std::string& key, bool value) {
    setString(key, value ? "1" : "0");
}

void KeyValueStore::erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

std::string KeyValueStore::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

}  // namespace qor
