#pragma once
// Internal glue of the session library over the shared pack codec, cipher
// and compression (one place to adapt when those interfaces move).

#include <cstdint>
#include <string>

#include "transport/base/compress.h"
#include "transport/base/pack.h"
#include "transport/net/string_cipher.h"

namespace qor::udpcomm::wire {

// Big-endian cursor reader over a byte string; throws PACKRETCODE 3 when cut.
class Reader {
public:
    explicit Reader(const std::string& s) : r_(s) {}
    uint8_t u8() { return r_.readU8(); }
    uint32_t u32() { return r_.readU32(); }
    uint64_t u64() { return r_.readU64(); }
    std::string str() { return r_.readString(); }
    size_t pos() const { return r_.pos(); }
    size_t remaining() const { return r_.remaining(); }

private:
    qor::PackReader r_;
};

inline std::string aesEnc(const std::string& key, const std::string& data, const std::string& iv) {
    std::string out;
    qor::aesCbcEncryptString(out, key, data, iv);
    return out;
}
inline std::string aesDec(const std::string& key, const std::string& data, const std::string& iv) {
    std::string out;
    qor::aesCbcDecryptString(out, key, data, iv);
    return out;
}
inline std::string aesEncLen(const std::string& key, const std::string& data, const std::string& iv) {
    std::string out;
    qor::aesCbcEncryptWithLength(out, key, data, iv);
    return out;
}
inline std::string aesDecLen(const std::string& key, const std::string& data, const std::string& iv) {
    std::string out;
    qor::aesCbcDecryptWithLength(out, key, data, iv);
    return out;
}
inline std::string compress(const std::string& s) {
    return qor::compressBody(s);
}
inline std::string decompress(const std::string& s) {
    return qor::decompressBody(s);
}

[[noreturn]] inline void throwShort() {
    throw qor::PACKRET_SHORT_BUFFER;
}

}  // namespace qor::udpcomm::wire
