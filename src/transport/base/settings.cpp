/*
 * Builds the process-wide settings object on first use and derives from it the forms the transport
 * needs: key text, access server URL and decoded server key. The base64 codec here serves that key
 * decoding and works on whole strings. Nothing locks the settings, so they have to be filled in
 * before other threads read them.
 */
#include "transport/base/settings.h"

namespace qor {

TransportSettings& transportSettings() {
    static TransportSettings settings;
    return settings;
}

const std::string& datagramKeyText() {
    return transportSettings().datagramKeyText;
}

std::string accessServerUrl(const TransportSettings& s) {
    return "udp://" + s.accessHost + ":" + std::to_string(s.accessPort);
}

bool serverPublicKey(std::string& out, const TransportSettings& s) {
    std::string key;
    // The key is decoded into a local first, so a wrong length leaves out as untouched as bad
    // base64 does.
    if (!base64Decode(s.serverPublicKeyBase64, key) || key.size() != 32) return false;
    out = std::move(key);
    return true;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' as well, which is how base64Decode refuses padding in a wrong place.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool base64Decode(const std::string& text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // A third '=' counts only when the fourth is there too: "QQ==" gives 2, "QUI=" gives 1,
        // and "QQ=A" gives 0, so its '=' then fails in sextet.
        if (last) pad = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int s = k >= 4 - pad ? 0 : sextet(text[i + k]);
            if (s < 0) return false;
            v = (v << 6) | static_cast<uint32_t>(s);
        }
        // Bits below the last full byte must be zero, so one text has one value.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
        // For "QUI=" the sextets 16, 20, 8 and 0 make v = 0x414200, and with pad 1 the bytes 0x41
        // 0x42 are kept.
        bytes += static_cast<char>(v >> 16);
        if (pad < 2) bytes += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) bytes += static_cast<char>(v & 0xFF);
    }
    out = std::move(bytes);
    return true;
}

std::string base64Encode(const std::string& bytes) {
    std::string s;
    s.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended
        // over the higher bits of v.
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
        s += kAlphabet[(v >> 18) & 63];
        s += kAlphabet[(v >> 12) & 63];
        s += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        s += n > 2 ? kAlphabet[v & 63] : '=';
    }
    return s;
}

std::once_flag& fecTablesOnceFlag() {
    static std::once_flag flag;
    return flag;
}

}  // namespace qor
