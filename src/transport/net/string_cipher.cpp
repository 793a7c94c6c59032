#include "transport/net/string_cipher.h"

#include "transport/base/pack.h"

#include <openssl/evp.h>

#include <exception>
#include <memory>

namespace qor {

namespace {

constexpr size_t kBlock = 16;

const EVP_CIPHER* cipherForKey(size_t keyLen) {
    switch (keyLen) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool runCbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& data,
            std::string& out) {
    const EVP_CIPHER* cipher = cipherForKey(key.size());
    if (!cipher || iv.size() != kBlock || data.size() % kBlock != 0) return false;
    if (data.empty()) {
        out.clear();
        return true;
    }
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
    if (static_cast<size_t>(len + tail) != data.size()) return false;
    out = std::move(buf);
    return true;
}

}  // namespace

std::string ivBlockFromText(const std::string& ivText) {
    const std::string& text = ivText.empty() ? std::string(kDefaultIvText) : ivText;
    std::string block(kBlock, '\0');
    for (size_t i = 0; i < kBlock && i < text.size() && text[i] != '\0'; ++i) block[i] = text[i];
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
    result.clear();
    if (!cipherForKey(key.size())) return;
    std::string padded = data;
    if (size_t r = padded.size() % kBlock; r != 0) padded.append(kBlock - r, '\0');
    std::string out;
    if (runCbc(true, key, ivBlockFromText(ivText), padded, out)) result = std::move(out);
}

void aesCbcDecryptString(std::string& result, const std::string& key, const std::string& data,
                         const std::string& ivText) {
    result.clear();
    if (!cipherForKey(key.size())) throw std::exception();
    std::string whole = data.substr(0, data.size() - data.size() % kBlock);
    std::string out;
    if (runCbc(false, key, ivBlockFromText(ivText), whole, out)) result = std::move(out);
}

void aesCbcEncryptWithLength(std::string& result, const std::string& key,
                             const std::string& data, const std::string& ivText) {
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

void aesCbcDecryptWithLength(std::string& result, const std::string& key,
                             const std::string& data, const std::string& ivText) {
    std::string plain;
    aesCbcDecryptString(plain, key, data, ivText);
    PackReader reader(plain);
    result = reader.readString();
}

}  // namespace qor
