// Enciphered string-map files: the format shared by the local key-value
// store and the resolver's address cache. The plain form is a packed map,
// enciphered with the length-prefixed AES-CBC form.
#pragma once

#include <map>
#include <string>

namespace qor::kvfile {

// IV text of both file kinds; fixed, files on disk were written with it.
inline constexpr const char* kFileIvText = "4827160395284716";

// The enciphered bytes of `values`; empty when the key is refused by the
// cipher (so callers never write an empty file in place of their data).
std::string encodeMap(const std::map<std::string, std::string>& values, const std::string& key);

// Reads an enciphered map file's bytes into `out` (cleared first). False when
// the bytes do not decipher or do not unpack; `out` is then left empty.
bool decodeMap(const std::string& bytes, const std::string& key, std::map<std::string, std::string>& out);

// Writes `bytes` to a temporary file beside `path`, then renames it over
// `path`, so a crash never leaves a half-written file. False on any failure.
bool replaceFile(const std::string& path, const std::string& bytes);

}  // namespace qor::kvfile
