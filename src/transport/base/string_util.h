#pragma once
// Byte-string, path, text-conversion and whole-file helpers.
// "Wide" strings are std::wstring; narrow text is UTF-8 whatever the locale.

#include <string>
#include <string_view>
#include <vector>

namespace qor {

// Everything after the last '/' or '\'; the whole path when it has neither.
std::wstring getFileNamePart(const std::wstring& path);
// Index of the last '/' or '\', or std::wstring::npos.
size_t lastPathSeparator(const std::wstring& path);

// Appends the non-empty pieces of text between separators; returns 0.
int splitString(const std::string& text, char separator, std::vector<std::string>& out);
// Replaces every occurrence of `from`, left to right, without rescanning
// replaced text; an empty `from` changes nothing.
void replaceAll(std::string& text, const std::string& from, const std::string& to);
// ASCII letters only.
std::string toLowerString(const std::string& text);
bool endsWith(const std::string& text, const std::string& suffix);

// Appends code point cp in UTF-8's bit layout (RFC 3629), one to four
// bytes. A surrogate half keeps its three bytes, as a JSON reader decodes a
// lone "\udc00" (a caller that must write strict UTF-8 replaces those
// first); a value past U+10FFFF, which no layout holds, becomes U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

// UTF-8 <-> wide (UTF-32 on Linux). Invalid input: false, out untouched.
// Output stops at the first zero character, as a C string would.
bool narrowToWide(const std::string& text, std::wstring& out);
bool wideToNarrow(const std::wstring& text, std::string& out);
// Explicit UTF-16LE bytes, where such bytes leave the process.
bool wideToUtf16le(const std::wstring& text, std::string& out);
bool utf16leToWide(std::string_view bytes, std::wstring& out);

// Whole file into out; a file that cannot be opened leaves out as it was.
// Returns whether the file was read.
bool readFileToString(const std::string& path, std::string& out);
// Creates or truncates path and writes data. 0 on success; -1 when the file
// cannot be opened, written or closed.
int writeStringToFile(const std::string& path, const std::string& data);

}  // namespace qor
