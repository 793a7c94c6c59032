#pragma once
// The one AES-CBC routine behind every enciphered layer: datagram
// obfuscation, session bodies, channel data and the enciphered files.
// Byte strings in and out (any content, zero bytes included). Zero padding,
// never PKCS#7: peers and files expect exactly that.

#include <cstdint>
#include <string>

namespace qor {

// IV used when the caller gives an empty IV text.
inline constexpr char kDefaultIvText[] = "4827160395284716";

// The 16-byte IV block of an IV text: its bytes up to the first zero byte
// and at most 16, completed with zeros; an empty text gives kDefaultIvText.
std::string ivBlockFromText(const std::string& ivText);

// Plain CBC over whole blocks with a 16-byte IV, no padding. key must be
// 16, 24 or 32 bytes, iv 16 bytes and data a multiple of 16 bytes; false
// (out untouched) otherwise.
bool aesCbcEncryptRaw(const std::string& key, const std::string& iv, const std::string& data,
                      std::string& out);
bool aesCbcDecryptRaw(const std::string& key, const std::string& iv, const std::string& data,
                      std::string& out);

// Zero-pads data to a multiple of 16 and enciphers it. A key that is not
// 16, 24 or 32 bytes long gives the empty string.
void aesCbcEncryptString(std::string& result, const std::string& key, const std::string& data,
                         const std::string& ivText);

// Deciphers the whole 16-byte blocks of data (trailing bytes are ignored);
// the zero padding stays. A key that is not 16, 24 or 32 bytes long throws
// std::exception.
void aesCbcDecryptString(std::string& result, const std::string& key, const std::string& data,
                         const std::string& ivText);

// Prefixes the big-endian u32 length of data, then enciphers.
void aesCbcEncryptWithLength(std::string& result, const std::string& key,
                             const std::string& data, const std::string& ivText);

// Deciphers and cuts the plaintext to its length prefix. Throws
// PACKRET_SHORT_BUFFER when the plaintext is shorter than 4 bytes or than
// its own length field, std::exception for a key of a wrong length.
void aesCbcDecryptWithLength(std::string& result, const std::string& key,
                             const std::string& data, const std::string& ivText);

}  // namespace qor
