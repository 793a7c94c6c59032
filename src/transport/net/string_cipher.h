#pragma once
// The one AES-CBC routine behind every enciphered layer: datagram
// obfuscation, session bodies, channel data and the enciphered files.
// Byte strings in and out (any content, zero bytes included). Zero padding,
// never PKCS#7: peers and files expect exactly that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct evp_cipher_ctx_st;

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
void aesCbcEncryptWithLength(std::string& result, const std::string& key, const std::string& data,
                             const std::string& ivText);

// Deciphers and cuts the plaintext to its length prefix. Throws
// PACKRET_SHORT_BUFFER when the plaintext is shorter than 4 bytes or than
// its own length field, std::exception for a key of a wrong length.
void aesCbcDecryptWithLength(std::string& result, const std::string& key, const std::string& data,
                             const std::string& ivText);

// One key prepared once: both key schedules are made at construction, so a
// per-packet cipher costs only the cipher itself.
// Calls may come from several threads (one lock per direction).
class AesCbcKey {
public:
    // key must be 16, 24 or 32 bytes; otherwise the object is not valid()
    // and every call fails.
    explicit AesCbcKey(const std::string& key);
    ~AesCbcKey();
    AesCbcKey(const AesCbcKey&) = delete;
    AesCbcKey& operator=(const AesCbcKey&) = delete;

    bool valid() const { return enc_ != nullptr && dec_ != nullptr; }
    // n a multiple of 16, iv 16 bytes; in and out may be the same buffer
    // (decryption in place costs a copy).
    bool encrypt(const char* in, size_t n, char* out, const char* iv) const;
    bool decrypt(const char* in, size_t n, char* out, const char* iv) const;

private:
    evp_cipher_ctx_st* enc_ = nullptr;      // CBC, kept running between calls
    evp_cipher_ctx_st* dec_ = nullptr;      // ECB; the chaining is done here
    mutable std::array<char, 16> chain_{};  // last cipher block enc_ produced
    mutable std::mutex encMutex_;
    mutable std::mutex decMutex_;
};

}  // namespace qor
