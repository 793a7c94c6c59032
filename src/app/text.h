#pragma once
// Text conversions, paths beside the executable, base64 and digests, the
// image-cache path, dumps and small texts, network presence checks, the
// "key=value" configuration parsers, a version comparison and the country
// calling-code table.
//
// Wide strings (std::wstring) hold one code point per element. Narrow text is
// UTF-8 ("ANSI" and UTF-8 are the same code page here). Where UTF-16 bytes
// leave the process (cache names, settings multi-strings) they are encoded
// explicitly as little-endian code units.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace qor::app {

// Invalid UTF-8 sequences become U+FFFD; conversions stop at the first NUL,
// as they would for a NUL-terminated source.
std::wstring AnsiToWide(std::string_view text);
std::wstring Utf8ToWide(std::string_view text);
// Code points that UTF-8 cannot carry (surrogates, > U+10FFFF) become U+FFFD.
std::string WideToAnsi(std::wstring_view text);
std::string WideToUtf8(std::wstring_view text);

// UTF-16LE bytes of a wide string (surrogate pairs above U+FFFF), no
// terminator; and back (an unpaired surrogate becomes U+FFFD, an odd last
// byte is dropped).
std::string toUtf16le(std::wstring_view text);
std::wstring fromUtf16le(std::string_view bytes);

// Folder of the running executable, without a trailing separator.
// setExeDirectoryOverride replaces it, and with it every folder below
// (tests, tools); an empty text restores the real ones.
std::wstring getExeDirectory();
void setExeDirectoryOverride(const std::wstring& dir);
// getExeDirectory + relative (which starts with a separator).
std::wstring getExeRelativePath(const std::wstring& relative);
// The program's folders (platform/appdirs): beside the executable when it
// runs from a folder the user can write; installed, the user's XDG config,
// state and cache folders (made 0700 when missing) and the install's
// read-only share folder.
std::wstring getConfigDirectory();
std::wstring getStateDirectory();
std::wstring getCacheDirectory();
std::wstring getDataDirectory();
std::wstring getAppIniPath();      // <config>/app.ini
std::wstring getUpdaterIniPath();  // <config>/updater.ini
// <cache>/cache/<md5 of the key's UTF-16LE bytes>.png; creates the folder.
std::wstring getCacheImagePath(const std::wstring& key);

// base64 with a CR LF after every 64 characters and at the end; decoding
// accepts line breaks and blanks and yields "" for anything undecodable.
std::string base64Encode(std::string_view bytes);
std::string base64Decode(std::string_view text);

// Lower-case hexadecimal MD5 (md5 true) or SHA-1 of the bytes; "" on failure.
std::wstring hashHex(const void* data, size_t length, bool md5);

// 16 bytes per line: offset, hex columns, "  |", printable characters, "|",
// each line ended by CR LF.
std::wstring hexDumpLines(const void* data, size_t length);
std::wstring hexDumpLines(const std::wstring& text);  // the UTF-16LE bytes
std::wstring hexDumpLines(const std::string& bytes);

// "2 kB", "512B ", ... (largest unit not above the value, "%.0f").
std::wstring formatSizeText(double value, bool space);
// Whole days of the seconds followed by "天".
std::wstring formatDaysText(int64_t seconds);

// Network presence: an interface other than loopback that is up and running.
bool anyInterfaceUp();
bool internetConnected();
bool nlaNetworkPresent();

std::string xorBytes(const std::string& text, unsigned char key);

struct UpdateInfo {
    std::wstring minVersion, maxVersion, updateInfo, downloadUrl;
    int version = 0;
};
struct HomepageInfo {
    std::wstring homepage, homepageTitle, tipText, tipUrl, paymentTitle, paymentUrl;
    int version = 0;
};
using ClusterNames = std::map<std::wstring, std::wstring>;

// Line-by-line "key=value" texts (LF-separated, one trailing CR dropped).
void parseUpdateInfo(const std::wstring& text, UpdateInfo& info);
void parseHomepageInfo(const std::wstring& text, HomepageInfo& info);
void parseClusterNames(const std::wstring& text, ClusterNames& names);

// A text for one settings line: "\\" for a backslash, "\\r" and "\\n" for
// the line breaks; and back (other escapes stay as they are).
std::wstring escapeLineBreaks(const std::wstring& text);
std::wstring unescapeLineBreaks(const std::wstring& text);

// Up to four decimal parts "a.b.c.d" (missing parts 0), compared in order.
bool versionLess(const std::string& a, const std::string& b);

struct CountryEntry {
    const wchar_t* iso;  // ISO 3166-1 alpha-2
    int callingCode;     // ITU-T E.164
    const wchar_t* name;
};
// 227 entries sorted by calling code, then the terminator {nullptr, -1, nullptr}.
const CountryEntry* countryTable();
size_t countryCount();
// The calling code of the first entry whose code equals iso exactly; 1 when none.
int callingCodeOf(const std::wstring& iso);
std::set<int> callingCodeSet();

}  // namespace qor::app
