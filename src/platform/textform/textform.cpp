/*
 * Converts addresses and bytes to text and hexadecimal text back to bytes, without any shared
 * state. Both directions treat the high digit as the first of each pair, so the output of one can
 * be fed to the other.
 */
#include "platform/textform/textform.h"

#include <arpa/inet.h>

namespace qor::platform::textform {

std::string dottedQuad(uint32_t netOrder) {
    char b[INET_ADDRSTRLEN] = {};
    const in_addr a{netOrder};
    ::inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexOf(const uint8_t* bytes, size_t n) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // High nibble first: 0x3F gives '3', then 'f'.
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

std::optional<std::vector<uint8_t>> bytesFromHex(std::string_view hex) {
    // Empty text passes and yields an empty vector, not nullopt.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigitValue(hex[i]), lo = hexDigitValue(hex[i + 1]);
        // One bad digit discards the bytes already converted.
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace qor::platform::textform
