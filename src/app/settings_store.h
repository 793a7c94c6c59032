#pragma once
// The settings store: INI files read and written one value at a time.
// IAppSettings reports every failure by throwing CAppSettingsException; its
// ...Default and Try... operations turn a failed read into a default.
//
// CIniAppSettings keeps no handle: it parses the file once and writes all
// its changes at once through a temporary file that is renamed over it (mode
// 0600), so a crash never leaves half a file. Files are read as UTF-8;
// sections and keys are matched without regard to ASCII case, as the names
// are spelled in the file when listed. Other programs share the files: a
// commit writes back every line it does not change byte for byte (with a
// leading byte-order mark and each line's own line end), and the lines it
// adds end as the file's first line does (CR LF in a new file).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qor::app {

// Error numbers the store reports (as Win32-style numbers in an HRESULT).
constexpr uint32_t kSettingsErrorNotFound = 1168;
constexpr uint32_t kSettingsErrorInvalidData = 13;
constexpr uint32_t kSettingsErrorOutOfMemory = 14;
constexpr uint32_t kSettingsErrorAccessDenied = 5;
constexpr uint32_t kSettingsErrorWriteFault = 29;
constexpr uint32_t kSettingsErrorReadFault = 30;

class CAppSettingsException : public std::exception {
public:
    CAppSettingsException(int32_t code, bool isWin32, int sysError = 0)
        : code(code), isWin32(isWin32), sysError(sysError) {}
    const char* what() const noexcept override { return "settings store error"; }
    // The text of the error, cut to capacity - 1 characters; false (empty
    // buffer) when there is none. helpContext, when given, is set to 0.
    bool GetErrorMessage(wchar_t* buffer, unsigned capacity, unsigned* helpContext = nullptr) const;
    std::wstring message() const;

    int32_t code;
    bool isWin32;
    int sysError;  // errno behind an I/O failure, 0 otherwise
};

// HRESULT of a Win32-style error number: 0x80070000 | n.
constexpr int32_t settingsHResult(uint32_t n) {
    return static_cast<int32_t>(0x80070000u | (n & 0xFFFFu));
}
[[noreturn]] void throwAppSettingsError(uint32_t win32Error, int sysError = 0);
[[noreturn]] void throwAppSettingsHResult(int32_t hresult);

class IAppSettings {
public:
    virtual ~IAppSettings() = default;

    virtual int32_t GetInt(const std::wstring& section, const std::wstring& key);
    virtual int64_t GetInt64(const std::wstring& section, const std::wstring& key);
    virtual std::wstring GetString(const std::wstring& section, const std::wstring& key) = 0;
    // The decoded bytes of a binary value.
    virtual std::string GetBinary(const std::wstring& section, const std::wstring& key) = 0;
    virtual void GetMultiString(const std::wstring& section, const std::wstring& key,
                                std::vector<std::wstring>& out) = 0;
    virtual int32_t GetIntDefault(const std::wstring& section, const std::wstring& key, int32_t def);
    virtual int64_t GetInt64Default(const std::wstring& section, const std::wstring& key, int32_t def);
    virtual std::wstring GetStringDefault(const std::wstring& section, const std::wstring& key,
                                          const std::wstring& def);
    virtual bool TryGetBinary(const std::wstring& section, const std::wstring& key, std::string& out);
    virtual bool TryGetMultiString(const std::wstring& section, const std::wstring& key,
                                   std::vector<std::wstring>& out);
    virtual void GetSectionNames(std::vector<std::wstring>& out) = 0;
    virtual void GetKeyNames(const std::wstring& section, std::vector<std::wstring>& out,
                             bool withValues) = 0;
    virtual void SetInt(const std::wstring& section, const std::wstring& key, int32_t value);
    virtual void SetInt64(const std::wstring& section, const std::wstring& key, int64_t value);
    virtual void SetString(const std::wstring& section, const std::wstring& key,
                           const std::wstring& value) = 0;
    virtual void SetBinary(const std::wstring& section, const std::wstring& key, const std::string& bytes);
    virtual void SetMultiString(const std::wstring& section, const std::wstring& key,
                                const std::vector<std::wstring>& values);
    virtual void WriteSection(const std::wstring& section, const std::vector<std::wstring>& lines) = 0;
};

// One store per load or save: the file is read and parsed once, on the first
// read (or at Commit), changes are kept in memory and Commit writes them all
// in one atomic replacement. A file that is not a regular file (a symbolic
// link included: it is never followed) or is larger than kSettingsFileLimit
// is refused (logged, ERROR_INVALID_DATA) and never replaced.
class CIniAppSettings final : public IAppSettings {
public:
    explicit CIniAppSettings(std::wstring fileName);
    ~CIniAppSettings() override;  // logs changes that were never committed
    CIniAppSettings(const CIniAppSettings&) = delete;
    CIniAppSettings& operator=(const CIniAppSettings&) = delete;

    std::wstring GetString(const std::wstring& section, const std::wstring& key) override;
    std::string GetBinary(const std::wstring& section, const std::wstring& key) override;
    void GetMultiString(const std::wstring& section, const std::wstring& key,
                        std::vector<std::wstring>& out) override;
    void GetSectionNames(std::vector<std::wstring>& out) override;
    void GetKeyNames(const std::wstring& section, std::vector<std::wstring>& out, bool withValues) override;
    // Values are stored without CR, LF and NUL (they would end the entry).
    void SetString(const std::wstring& section, const std::wstring& key, const std::wstring& value) override;
    void WriteSection(const std::wstring& section, const std::vector<std::wstring>& lines) override;

    // Writes every change made since the last commit: the file as it is now
    // with the changes applied, to a temporary file, fsync, rename. Throws
    // CAppSettingsException; on failure the file is unchanged and the changes
    // stay pending.
    void Commit();

    std::wstring fileName;

private:
    struct Change;
    struct Cache;
    static void apply(Cache& cache, const Change& change);
    Cache& cache();
    void record(Change change);

    std::unique_ptr<Cache> cache_;  // the parsed file with the changes applied
    std::vector<Change> pending_;
};

// The calls that make a commit reach the disk, in this order: the new file's
// data synced, the file renamed over the old one, then its folder synced
// (fsync takes the file's and then the folder's descriptor). Tests put
// recorders in their place; empty members mean the system calls.
struct SettingsDiskCalls {
    std::function<int(int)> fsync;
    std::function<int(const char*, const char*)> rename;
};
// Set before any commit runs; not for use while commits are under way.
void setSettingsDiskCalls(SettingsDiskCalls calls);

// The largest settings file that is read, and written.
constexpr size_t kSettingsFileLimit = 1024 * 1024;

// A value as the store keeps it: CR, LF and NUL left out.
std::wstring storableValue(const std::wstring& value);

// The binary text form: each byte as 'A' + low nibble, then 'A' + high nibble.
std::wstring encodeBinaryText(const std::string& bytes);
// false for an odd length (out untouched).
bool decodeBinaryText(const std::wstring& text, std::string& out);
// Strings each NUL-terminated plus one more NUL, as UTF-16LE bytes; and back
// (stops at the first empty string or the end).
std::string encodeMultiString(const std::vector<std::wstring>& values);
std::vector<std::wstring> decodeMultiString(const std::string& bytes);

// Reads the leading decimal integer the way the C library does: leading
// blanks, an optional sign, digits up to the first other character; no
// digits gives 0.
int64_t parseLeadingInt(const std::wstring& text);

}  // namespace qor::app
