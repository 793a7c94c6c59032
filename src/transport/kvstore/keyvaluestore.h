// Process-wide map of text keys to text values, persisted as one enciphered
// file "<folder>/dbdata/qorkeyvals". Values are kept as text: integers in
// decimal, floating-point numbers as "%f", booleans as "1"/"0".
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace qor {

// Built-in store key (32 bytes: AES-256). A setting: see KeyValueStore::setKeyText.
inline constexpr const char* kDefaultStoreKeyText = "Hx4Vq8Ln2Tz6Rk9Wb3Mj7Pd1Gs5Yc0Fe";

class KeyValueStore {
public:
    KeyValueStore();

    static KeyValueStore& getInstance();

    // Sets the key text of the store file. Only AES key lengths (16, 24 or
    // 32 bytes) are taken; anything else returns false and keeps the old key.
    bool setKeyText(const std::string& key);

    // Reads "<folder>/dbdata/qorkeyvals" (creating the dbdata folder when
    // missing). A missing or empty file leaves the values as they are; a
    // file that does not decipher or unpack is deleted and the values stay.
    void load(const std::string& folder);

    // Writes the values to the path set by load, through a temporary file
    // and a rename. False before any load, when the cipher yields nothing or
    // when the file system refuses.
    bool save();

    std::string getString(const std::string& key) const;
    int getInt(const std::string& key) const;
    float getFloat(const std::string& key) const;
    double getDouble(const std::string& key) const;
    bool getBool(const std::string& key) const;

    void setString(const std::string& key, const std::string& value);
    void setInt(const std::string& key, int value);
    void setFloat(const std::string& key, float value);
    void setDouble(const std::string& key, double value);
    void setBool(const std::string& key, bool value);
    void erase(const std::string& key);

    std::string path() const;

private:
    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::string> values_;
    std::string path_;
    std::string keyText_;
};

}  // namespace qor
