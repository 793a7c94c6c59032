/*
 * Splits paths and text, converts between UTF-8, wide strings and UTF-16LE bytes, and moves whole
 * files to and from strings. The converters check each character as they go and build their result
 * in a local string, which is moved to the caller's only on success. validCodePoint is the shared
 * test for what may be converted, and appendUtf8 does the encoding for wideToNarrow. The functions
 * keep no state between calls.
 */
#include "transport/base/string_util.h"

#include <cstdio>

namespace qor {

size_t lastPathSeparator(const std::wstring& path) {
    return path.find_last_of(L"/\\");
}

std::wstring getFileNamePart(const std::wstring& path) {
    size_t p = lastPathSeparator(path);
    // A path that ends in a separator gives an empty name, since p + 1 is then the length of the
    // path.
    return p == std::wstring::npos ? path : path.substr(p + 1);
}

// Pieces are added after whatever out already holds; it is not cleared. For "a,,b" and ',' the
// pieces are "a" and "b".
int splitString(const std::string& text, char separator, std::vector<std::string>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t p = text.find(separator, start);
        if (p == std::string::npos) p = text.size();
        if (p > start) out.push_back(text.substr(start, p - start));
        // After the last piece start becomes size() + 1, which is what ends the loop.
        start = p + 1;
    }
    return 0;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern is found at every position and would not move start forward, so the loop
    // below would never end.
    if (from.empty()) return;
    std::string result;
    size_t start = 0;
    for (size_t p; (p = text.find(from, start)) != std::string::npos; start = p + from.size()) {
        result.append(text, start, p - start);
        result += to;
    }
    result.append(text, start, std::string::npos);
    text = std::move(result);
}

std::string toLowerString(const std::string& text) {
    std::string s = text;
    // Bytes of 0x80 and above are left alone, so UTF-8 sequences survive.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The length test has to come first: without it the subtraction below would wrap around for a
    // suffix longer than the text.
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// Surrogate halves are refused because they are not characters by themselves, only parts of a
// UTF-16 pair.
bool validCodePoint(uint32_t cp) {
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC: the top 4 bits go in the lead byte, then two
        // groups of 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool narrowToWide(const std::string& text, std::wstring& out) {
    std::wstring w;
    size_t i = 0, n = text.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(text[i]);
        // Bytes after the first zero are not looked at, so they cannot make the conversion fail.
        if (b == 0) break;
        uint32_t cp;
        int extra;
        if (b < 0x80) {
            cp = b, extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, extra = 3;
        } else {
            return false;
        }
        // n - i - 1 bytes follow the lead byte; a sequence cut off by the end of the text is
        // refused before any read past it.
        if (static_cast<size_t>(extra) > n - i - 1) return false;
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point that needs each number of continuation bytes. C0 80 decodes to 0,
        // below 0x80, and so is refused as overlong.
        static const uint32_t minFor[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < minFor[extra] || !validCodePoint(cp)) return false;  // overlong or not a scalar
        w += static_cast<wchar_t>(cp);
        i += 1 + extra;
    }
    out = std::move(w);
    return true;
}

bool wideToNarrow(const std::wstring& text, std::string& out) {
    std::string s;
    for (wchar_t wc : text) {
        auto cp = static_cast<uint32_t>(wc);
        if (cp == 0) break;
        // This test must precede appendUtf8, which would write a surrogate half as three bytes
        // instead of failing.
        if (!validCodePoint(cp)) return false;
        appendUtf8(s, cp);
    }
    out = std::move(s);
    return true;
}

// A zero character is converted like any other here, whereas wideToNarrow stops at it.
bool wideToUtf16le(const std::wstring& text, std::string& out) {
    std::string s;
    auto put = [&s](uint32_t u) {
        s += static_cast<char>(u & 0xFF);
        s += static_cast<char>((u >> 8) & 0xFF);
    };
    for (wchar_t wc : text) {
        auto cp = static_cast<uint32_t>(wc);
        if (!validCodePoint(cp)) return false;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper and lower 10 bits give the pair D83D DE00,
            // written as the bytes 3D D8 00 DE.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    out = std::move(s);
    return true;
}

bool utf16leToWide(std::string_view bytes, std::wstring& out) {
    if (bytes.size() % 2 != 0) return false;
    std::wstring w;
    auto unit = [&bytes](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a whole second unit, so the byte at i + 3 must still be
            // inside the input.
            if (i + 3 >= bytes.size()) return false;
            uint32_t lo = unit(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            w += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            // Skips the low surrogate, which would otherwise be refused as a lone one in the next
            // round.
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            w += static_cast<wchar_t>(u);
        }
    }
    out = std::move(w);
    return true;
}

bool readFileToString(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart. After
    // a read error out holds the part that was read, and the result is false.
    bool ok = !std::ferror(f);
    std::fclose(f);
    out = std::move(data);
    return ok;
}

int writeStringToFile(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return -1;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered data may reach the disk only in fclose, so a failure there counts as a failed
    // write. The file is closed even when fwrite fell short.
    if (std::fclose(f) != 0) ok = false;
    return ok ? 0 : -1;
}

}  // namespace qor
