/*
 * Converts text between UTF-8, UTF-16LE and wide strings, and builds on that the program's folder
 * paths, hashes, hex dumps, size texts and small key=value parsers. The wide form holds one whole
 * code point per wchar_t, so it relies on a 32-bit wchar_t. Folder getters go through
 * programFolder, which checks a mutex-guarded override on each call before asking the platform for
 * its folders. That override and the constant country table are the only state kept here; the
 * other functions work from their arguments or query the system anew.
 */
#include "app/text.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <vector>

#include "app/input/base64_text.h"
#include "platform/appdirs/appdirs.h"
#include "transport/base/settings.h"
#include "transport/base/string_util.h"

namespace qor::app {

namespace {

// Below 0x10000, so toUtf16le writes it as a single unit, with no surrogate pair.
constexpr wchar_t kReplacement = 0xFFFD;

// Stops at the first NUL, so bytes after an embedded NUL are dropped. Malformed input does not
// fail: it turns into replacement characters and decoding goes on.
std::wstring decodeUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 == 0) break;
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        int extra = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        // Lead bytes C0 and C1 could only start overlong forms and F5 to FF lie past U+10FFFF, so
        // they fall to the last branch along with stray continuation bytes. min is the smallest
        // code point that needs this length.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // j counts the bytes used, lead byte included. It ends at extra + 1 only when every
        // continuation byte was present.
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra); ++j) {
            if (i + j >= n) break;
            const auto b = static_cast<unsigned char>(text[i + j]);
            if ((b & 0xC0) != 0x80) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses truncated, overlong, out-of-range and surrogate sequences. E4 BD 41 breaks at 41
        // with j = 2, giving one replacement followed by a normal 'A'.
        if (j <= static_cast<size_t>(extra) || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // One replacement for the maximal bad prefix; resume at the
            // byte that broke the sequence.
            out.push_back(kReplacement);
            i += j;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += j;
    }
    return out;
}

// Like decodeUtf8, ends at the first NUL. Surrogates and values past U+10FFFF have no valid UTF-8
// form and are written as U+FFFD.
std::string encodeUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto cp = static_cast<uint32_t>(wc);
        if (cp == 0) break;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
        qor::appendUtf8(out, cp);
    }
    return out;
}

struct ExeDir {
    std::mutex mutex;
    std::wstring override;
};
// A function-local static is built on first use, so the override also works when called while
// other files' globals are still being initialised.
ExeDir& exeDir() {
    static ExeDir d;
    return d;
}

// Returns a copy made under the lock; a reference could be read while setExeDirectoryOverride
// replaces the string.
std::wstring overrideDirectory() {
    ExeDir& d = exeDir();
    std::lock_guard lock(d.mutex);
    return d.override;
}

// One of the program's folders, or the override when one is set.
std::wstring programFolder(std::string platform::appdirs::Folders::*which) {
    // The override stands in for all the folders alike and is returned as given, without the call
    // to ensured.
    if (std::wstring o = overrideDirectory(); !o.empty()) return o;
    const platform::appdirs::Folders f = platform::appdirs::current();
    return Utf8ToWide(platform::appdirs::ensured(f, f.*which));
}

// The format must take exactly one unsigned and yield at most 15 characters, as swprintf fails
// rather than truncating when the buffer is too small.
void appendFormat(std::wstring& out, const wchar_t* format, unsigned value) {
    wchar_t buf[16];
    std::swprintf(buf, 16, format, value);
    out += buf;
}

}  // namespace

std::wstring AnsiToWide(std::string_view text) {
    return decodeUtf8(text);
}
std::wstring Utf8ToWide(std::string_view text) {
    return decodeUtf8(text);
}
std::string WideToAnsi(std::wstring_view text) {
    return encodeUtf8(text);
}
std::string WideToUtf8(std::wstring_view text) {
    return encodeUtf8(text);
}

// Keeps embedded NULs and lone surrogates, unlike encodeUtf8. U+1F600 becomes 0xF600 after the
// subtraction, so the units are D83D and DE00 and the bytes 3D D8 00 DE.
std::string toUtf16le(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (wchar_t wc : text) {
        auto cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF) cp = kReplacement;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// An odd last byte is ignored, and a byte-order mark is kept as an ordinary character.
std::wstring fromUtf16le(std::string_view bytes) {
    std::wstring out;
    const size_t units = bytes.size() / 2;
    auto at = [&bytes](size_t k) {
        // The cast to unsigned char comes first: a negative char would otherwise sign-extend and
        // spoil the upper bits.
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k + 1])) << 8);
    };
    for (size_t k = 0; k < units; ++k) {
        uint32_t u = at(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            uint32_t lo = at(k + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
                ++k;
                continue;
            }
        }
        // Reached by a surrogate without its partner. Only that unit is replaced; the one after it
        // is decoded on its own in the next round.
        if (u >= 0xD800 && u <= 0xDFFF) u = kReplacement;
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

std::wstring getExeDirectory() {
    return programFolder(&platform::appdirs::Folders::program);
}

// An empty dir removes the override. Paths handed out earlier do not change.
void setExeDirectoryOverride(const std::wstring& dir) {
    ExeDir& d = exeDir();
    std::lock_guard lock(d.mutex);
    d.override = dir;
}

// Adds no separator, so the slash must come from relative or from the end of the directory.
std::wstring getExeRelativePath(const std::wstring& relative) {
    return getExeDirectory() + relative;
}
std::wstring getConfigDirectory() {
    return programFolder(&platform::appdirs::Folders::config);
}
std::wstring getStateDirectory() {
    return programFolder(&platform::appdirs::Folders::state);
}
std::wstring getCacheDirectory() {
    return programFolder(&platform::appdirs::Folders::cache);
}
std::wstring getDataDirectory() {
    return programFolder(&platform::appdirs::Folders::data);
}
std::wstring getAppIniPath() {
    return getConfigDirectory() + L"/app.ini";
}
std::wstring getUpdaterIniPath() {
    return getConfigDirectory() + L"/updater.ini";
}

// Hashing gives a fixed-length name whatever characters key holds. The hash covers the UTF-16LE
// bytes, so changing that encoding or the digest would make images stored under the old names
// unreachable.
std::wstring getCacheImagePath(const std::wstring& key) {
    std::wstring dir = getCacheDirectory() + L"/cache";
    ::mkdir(WideToUtf8(dir).c_str(), 0700);  // an existing folder is fine
    const std::string bytes = toUtf16le(key);
    return dir + L"/" + hashHex(bytes.data(), bytes.size(), true) + L".png";
}

std::string base64Encode(std::string_view bytes) {
    // The qor:: prefix is required: unqualified, the name would find this very function and
    // recurse without end.
    const std::string flat = qor::base64Encode(std::string(bytes));
    std::string out;
    out.reserve(flat.size() + flat.size() / 32 + 2);
    // Every line, the last one too, ends in CR LF. 49 bytes encode to 68 characters, giving lines
    // of 64 and 4 and 72 characters in all. Empty input gives empty text.
    for (size_t i = 0; i < flat.size(); i += 64) {
        out.append(flat, i, 64);
        out += "\r\n";
    }
    return out;
}

// Undecodable text and text that decodes to nothing both give an empty string, so callers cannot
// tell them apart.
std::string base64Decode(std::string_view text) {
    return decodeBase64Text(text).value_or(std::string());
}

// Lower-case hex: 32 digits for MD5, 40 for SHA-1. An empty result means the digest call failed,
// as even empty data has a hash.
std::wstring hashHex(const void* data, size_t length, bool md5) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest, &size, md5 ? EVP_md5() : EVP_sha1(), nullptr) != 1) return {};
    std::wstring out;
    for (unsigned i = 0; i < size; ++i)
        appendFormat(out, L"%02x", digest[i]);
    return out;
}

// Each row covers 16 bytes: offset, hex cells with a wider gap after the eighth, then the
// printable ASCII with dots for other bytes. With an eight-digit offset a row is 78 characters
// plus CR LF. Empty data gives no rows.
std::wstring hexDumpLines(const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::wstring out;
    for (size_t off = 0; off < length; off += 16) {
        const size_t count = std::min<size_t>(16, length - off);
        wchar_t head[16];
        std::swprintf(head, 16, L"%08zx", off);
        out += head;
        out += L"  ";
        // Missing cells in a short last row are filled with blanks so that the text column stays
        // aligned.
        for (size_t k = 0; k < 16; ++k) {
            if (k == 8) out += L' ';
            if (k < count)
                appendFormat(out, L"%02x", p[off + k]);
            else
                out += L"  ";
            if (k != 15) out += L' ';
        }
        out += L"  |";
        for (size_t k = 0; k < 16; ++k) {
            if (k < count) {
                unsigned char c = p[off + k];
                out += (c >= 32 && c <= 126) ? static_cast<wchar_t>(c) : L'.';
            } else {
                out += L' ';
            }
        }
        out += L"|\r\n";
    }
    return out;
}

// Dumps the UTF-16LE form, so 'A' shows as 41 00.
std::wstring hexDumpLines(const std::wstring& text) {
    const std::string bytes = toUtf16le(text);
    return hexDumpLines(bytes.data(), bytes.size());
}

std::wstring hexDumpLines(const std::string& bytes) {
    return hexDumpLines(bytes.data(), bytes.size());
}

std::wstring formatSizeText(double value, bool space) {
    struct Unit {
        const wchar_t* name;
        double divisor;
    };
    // Must stay ordered from largest to smallest, since the first divisor that fits wins. The zero
    // divisor at the end accepts whatever is left, including 0.
    static const Unit kUnits[] = {
        {L"EB", 1152921504606846976.0},
        {L"PB", 1125899906842624.0},
        {L"TB", 1099511627776.0},
        {L"GB", 1073741824.0},
        {L"MB", 1048576.0},
        {L"kB", 1024.0},
        {L"B ", 0.0},
    };
    const double a = value < 0 ? -value : value;
    wchar_t buf[128];
    for (const Unit& u : kUnits) {
        // The unit is chosen before rounding, so 1048575 prints as 1024kB and not 1MB. The
        // magnitude picks the unit while value keeps its sign.
        if (u.divisor <= a) {
            const double q = u.divisor != 0.0 ? value / u.divisor : value;
            std::swprintf(buf, 128, L"%.0f%ls%ls", q, space ? L" " : L"", u.name);
            return buf;
        }
    }
    // Only NaN gets here, because it compares false with every divisor.
    std::swprintf(buf, 128, L"%.0f", value);
    return buf;
}

// Counts whole days and drops the rest: 172799 seconds gives 1.
std::wstring formatDaysText(int64_t seconds) {
    return std::to_wstring(seconds / 86400) + L"天";
}

// Looks for a non-loopback interface that is both up and running. This says nothing about whether
// a remote host can be reached.
bool anyInterfaceUp() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return true;  // cannot tell: do not claim offline
    bool up = false;
    for (ifaddrs* i = list; i && !up; i = i->ifa_next)
        up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) && !(i->ifa_flags & IFF_LOOPBACK);
    ::freeifaddrs(list);
    return up;
}

bool internetConnected() {
    return anyInterfaceUp();
}
bool nlaNetworkPresent() {
    return anyInterfaceUp();
}

// Applying the same key twice restores the text. NUL bytes are handled like the others.
std::string xorBytes(const std::string& text, unsigned char key) {
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ key);
    return out;
}

namespace {

// Calls fn(key, value) for each line holding "=", split at the first one.
template <typename Fn>
void forEachKeyValue(const std::wstring& text, Fn fn) {
    size_t start = 0;
    // The last line needs no newline, and a CR before the newline is removed. Blanks around keys
    // and values are kept; "a=b=c" gives key "a" and value "b=c".
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        size_t eq = line.find(L'=');
        if (eq != std::wstring::npos) fn(line.substr(0, eq), line.substr(eq + 1));
        if (end == text.size()) break;
        start = end + 1;
    }
}

}  // namespace

// Keys match exactly, case included. Fields without a line keep their earlier value, and for a
// repeated key the last line wins.
void parseUpdateInfo(const std::wstring& text, UpdateInfo& info) {
    forEachKeyValue(text, [&](const std::wstring& k, const std::wstring& v) {
        if (k == L"minVersion")
            info.minVersion = v;
        else if (k == L"maxVersion")
            info.maxVersion = v;
        else if (k == L"updateInfo")
            info.updateInfo = v;
        else if (k == L"downloadUrl")
            info.downloadUrl = v;
    });
}

void parseHomepageInfo(const std::wstring& text, HomepageInfo& info) {
    forEachKeyValue(text, [&](const std::wstring& k, const std::wstring& v) {
        if (k == L"homepage")
            info.homepage = v;
        else if (k == L"win_homepage_title")
            info.homepageTitle = v;
        else if (k == L"mac_tip_text")
            info.tipText = v;
        else if (k == L"mac_tip_url")
            info.tipUrl = v;
        else if (k == L"payment_title")
            info.paymentTitle = v;
        else if (k == L"payment_url")
            info.paymentUrl = v;
    });
}

// Takes every key, and names is not cleared first, so entries already there remain.
void parseClusterNames(const std::wstring& text, ClusterNames& names) {
    forEachKeyValue(text, [&](const std::wstring& k, const std::wstring& v) { names.emplace(k, v); });
}

bool versionLess(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& s) {
        std::vector<unsigned long long> p(4, 0);
        size_t i = 0;
        for (int k = 0; k < 4 && i < s.size(); ++k) {
            unsigned long long v = 0;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                // Further digits are skipped once v reaches 10^12, which keeps it below 10^13 and
                // free of overflow.
                if (v < 1000000000000ULL) v = v * 10 + static_cast<unsigned>(s[i] - '0');
                ++i;
            }
            p[static_cast<size_t>(k)] = v;
            if (i < s.size()) ++i;  // one separator character
        }
        return p;
    };
    return parts(a) < parts(b);
}

namespace {
// The null iso marks the end for the loops below and must stay last; countryCount leaves it out.
const CountryEntry kCountries[] = {
#include "app/country_table.inc"
    {nullptr, -1, nullptr},
};
}  // namespace

const CountryEntry* countryTable() {
    return kCountries;
}
size_t countryCount() {
    return sizeof kCountries / sizeof kCountries[0] - 1;
}

// The match is case-sensitive, and a code not in the table gives 1.
int callingCodeOf(const std::wstring& iso) {
    for (const CountryEntry* e = kCountries; e->iso; ++e)
        if (iso == e->iso) return e->callingCode;
    return 1;
}

// Countries sharing a calling code collapse into one entry, so the set can be smaller than
// countryCount.
std::set<int> callingCodeSet() {
    std::set<int> codes;
    for (const CountryEntry* e = kCountries; e->iso; ++e)
        codes.insert(e->callingCode);
    return codes;
}

// Backslashes are doubled so that a literal backslash followed by n stays distinct from an escaped
// line feed, which lets unescapeLineBreaks restore the exact text.
std::wstring escapeLineBreaks(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'\\')
            out += L"\\\\";
        else if (c == L'\r')
            out += L"\\r";
        else if (c == L'\n')
            out += L"\\n";
        else
            out += c;
    }
    return out;
}

// One pass from left to right, consuming each pair whole: two backslashes and an n give a
// backslash and an n, not a line feed. Unknown escapes and a lone final backslash stay as they
// are.
std::wstring unescapeLineBreaks(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\\' && i + 1 < text.size()) {
            const wchar_t n = text[i + 1];
            if (n == L'\\' || n == L'r' || n == L'n') {
                out += n == L'r' ? L'\r' : n == L'n' ? L'\n' : L'\\';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace qor::app
