/*
 * Enciphers and deciphers byte strings with AES-CBC through OpenSSL, in two ways that give the
 * same cipher text. The string functions end in runCbc, which sets up a fresh context on each
 * call; the WithLength pair adds a length prefix so that the zero padding can be cut off again.
 * AesCbcKey instead keeps two contexts for its lifetime and does part of the chaining itself. Its
 * shared state is chain_, which must follow what enc_ last produced, so encryption runs under a
 * lock.
 */
#include "transport/net/string_cipher.h"

#include "transport/base/pack.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

namespace qor {

namespace {

constexpr size_t kBlock = 16;

// Also the test for a usable key: null for any length but 16, 24 or 32 bytes, and the callers
// check for that.
const EVP_CIPHER* cipherForKey(size_t keyLen) {
    switch (keyLen) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Works into a buffer of its own and moves it to out as the last step, so a failure at any point
// leaves out as it was. Empty data succeeds with an empty result and creates no context.
bool runCbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& data,
            std::string& out) {
    const EVP_CIPHER* cipher = cipherForKey(key.size());
    if (!cipher || iv.size() != kBlock || data.size() % kBlock != 0) return false;
    if (data.empty()) {
        out.clear();
        return true;
    }
    // EVP takes lengths as int, so a larger size would not survive the cast below.
    if (data.size() > static_cast<size_t>(INT32_MAX)) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string buf(data.size(), '\0');
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(buf.data());
    if (EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1)
        return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), o + len, &tail) != 1) return false;
    // With padding off the output is as long as the input; for 48 bytes in, len and tail must add
    // up to 48.
    if (static_cast<size_t>(len + tail) != data.size()) return false;
    out = std::move(buf);
    return true;
}

}  // namespace

std::string ivBlockFromText(const std::string& ivText) {
    // The conditional yields a temporary string, and binding it to a const reference keeps it
    // alive until the function returns. A text of "abc" gives these three bytes and thirteen
    // zeros.
    const std::string& text = ivText.empty() ? std::string(kDefaultIvText) : ivText;
    std::string block(kBlock, '\0');
    for (size_t i = 0; i < kBlock && i < text.size() && text[i] != '\0'; ++i)
        block[i] = text[i];
    return block;
}

bool aesCbcEncryptRaw(const std::string& key, const std::string& iv, const std::string& data,
                      std::string& out) {
    return runCbc(true, key, iv, data, out);
}

bool aesCbcDecryptRaw(const std::string& key, const std::string& iv, const std::string& data,
                      std::string& out) {
    return runCbc(false, key, iv, data, out);
}

void aesCbcEncryptString(std::string& result, const std::string& key, const std::string& data,
                         const std::string& ivText) {
    // Cleared before the inputs are read, so result must not be the same string as key, data or
    // ivText.
    result.clear();
    if (!cipherForKey(key.size())) return;
    std::string padded = data;
    // 20 bytes grow to 32, while 32 stay 32. The padding carries no count, so the exact length is
    // lost unless the data holds it, as in aesCbcEncryptWithLength.
    if (size_t r = padded.size() % kBlock; r != 0) padded.append(kBlock - r, '\0');
    std::string out;
    if (runCbc(true, key, ivBlockFromText(ivText), padded, out)) result = std::move(out);
}

void aesCbcDecryptString(std::string& result, const std::string& key, const std::string& data,
                         const std::string& ivText) {
    result.clear();
    if (!cipherForKey(key.size())) throw std::exception();
    // Of 20 bytes only the first 16 are deciphered; fewer than 16 give an empty result without an
    // error.
    std::string whole = data.substr(0, data.size() - data.size() % kBlock);
    std::string out;
    if (runCbc(false, key, ivBlockFromText(ivText), whole, out)) result = std::move(out);
}

void aesCbcEncryptWithLength(std::string& result, const std::string& key, const std::string& data,
                             const std::string& ivText) {
    // Five bytes of data become 00 00 00 05 and the five bytes, nine in all, which the string form
    // then pads to 16.
    const auto n = static_cast<uint32_t>(data.size());
    std::string plain;
    plain.reserve(4 + data.size());
    plain.push_back(static_cast<char>(n >> 24));
    plain.push_back(static_cast<char>(n >> 16));
    plain.push_back(static_cast<char>(n >> 8));
    plain.push_back(static_cast<char>(n));
    plain += data;
    aesCbcEncryptString(result, key, plain, ivText);
}

namespace {

const EVP_CIPHER* ecbForKey(size_t keyLen) {
    switch (keyLen) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        case 32:
            return EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

void xorBlock(char* dst, const char* a, const char* b) {
    // Two words at a time; byte loops here cost as much as the cipher.
    uint64_t x[2], y[2];
    // Both inputs are loaded before dst is written, so dst may be a or b, as the callers below
    // need. memcpy puts no demand on alignment, and byte order does not matter to XOR.
    std::memcpy(x, a, kBlock);
    std::memcpy(y, b, kBlock);
    x[0] ^= y[0];
    x[1] ^= y[1];
    std::memcpy(dst, x, kBlock);
}

}  // namespace

// Setting a new IV through EVP_CipherInit_ex costs as much as a good part of
// a datagram's cipher (parameter look-ups on every call), so neither
// direction re-initialises:
//  - encryption keeps one CBC context running and folds the wanted IV into
//    the first block: E(P0 ^ iv) = E((P0 ^ iv ^ chain) ^ chain), where chain
//    is the last cipher block the context produced;
//  - decryption runs ECB over all blocks (parallel, as CBC decryption is)
//    and then XORs each block with the cipher block before it, or the IV.
AesCbcKey::AesCbcKey(const std::string& key) {
    const EVP_CIPHER* cbc = cipherForKey(key.size());
    const EVP_CIPHER* ecb = ecbForKey(key.size());
    if (!cbc || !ecb) return;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const unsigned char zero[kBlock] = {};
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    // The IV given to the CBC context must equal the first value of chain_, set below; encrypt
    // cancels the context's own chaining with it from the first call on. The members are filled
    // only when both contexts are ready, so valid() never sees half a key.
    if (e && d && EVP_EncryptInit_ex(e, cbc, nullptr, k, zero) == 1 &&
        EVP_DecryptInit_ex(d, ecb, nullptr, k, nullptr) == 1) {
        EVP_CIPHER_CTX_set_padding(e, 0);
        // With padding on, a decrypting context holds back the last block for a final call.
        // decrypt makes none and expects all n bytes from its one update.
        EVP_CIPHER_CTX_set_padding(d, 0);
        enc_ = e;
        dec_ = d;
        chain_.fill(0);
        return;
    }
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX_free(d);
}

AesCbcKey::~AesCbcKey() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

bool AesCbcKey::encrypt(const char* in, size_t n, char* out, const char* iv) const {
    if (!valid() || n % kBlock != 0 || n > static_cast<size_t>(INT32_MAX)) return false;
    if (n == 0) return true;
    // Held until chain_ is updated: another thread's blocks in between would move the context's
    // chain away from the value folded into first.
    std::lock_guard<std::mutex> lock(encMutex_);
    char first[kBlock];
    xorBlock(first, in, iv);
    xorBlock(first, first, chain_.data());
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (EVP_EncryptUpdate(enc_, o, &len, reinterpret_cast<const unsigned char*>(first), kBlock) != 1 ||
        len != static_cast<int>(kBlock))
        return false;
    if (n > kBlock) {
        // The remaining blocks need no folding, as the context chains them to the block just
        // produced. With in and out the same buffer, the bytes read here have not yet been
        // overwritten.
        if (EVP_EncryptUpdate(enc_, o + kBlock, &len, reinterpret_cast<const unsigned char*>(in + kBlock),
                              static_cast<int>(n - kBlock)) != 1 ||
            static_cast<size_t>(len) != n - kBlock)
            return false;
    }
    std::copy(out + n - kBlock, out + n, chain_.begin());
    return true;
}

bool AesCbcKey::decrypt(const char* in, size_t n, char* out, const char* iv) const {
    if (!valid() || n % kBlock != 0 || n > static_cast<size_t>(INT32_MAX)) return false;
    if (n == 0) return true;
    // In place, the cipher blocks the XOR needs would be gone.
    std::string copy;
    if (in == out) {
        copy.assign(in, n);
        in = copy.data();
    }
    {
        // Only the context needs the lock. The XOR pass afterwards touches nothing but the
        // caller's buffers and the local copy.
        std::lock_guard<std::mutex> lock(decMutex_);
        int len = 0;
        if (EVP_DecryptUpdate(dec_, reinterpret_cast<unsigned char*>(out), &len,
                              reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) != 1 ||
            static_cast<size_t>(len) != n)
            return false;
    }
    // Block 0 is joined with the IV, block 1 with cipher block 0, and so on; in must therefore
    // still hold the cipher text.
    xorBlock(out, out, iv);
    for (size_t at = kBlock; at < n; at += kBlock)
        xorBlock(out + at, out + at, in + at - kBlock);
    return true;
}

void aesCbcDecryptWithLength(std::string& result, const std::string& key, const std::string& data,
                             const std::string& ivText) {
    std::string plain;
    aesCbcDecryptString(plain, key, data, ivText);
    PackReader reader(plain);
    result = reader.readString();
}

}  // namespace qor
