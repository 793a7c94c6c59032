/*
 * Builds segments with seg and reads a header back with parse, independently of the connection's
 * own encoder, so tests can check its bytes.
 */
#pragma once
// Segment bytes written out by hand for the KCP tests: 18-byte header,
// every field little-endian, then the payload.

#include <cstdint>
#include <string>

namespace kcptest {

// Appends the low n bytes of v, lowest first: 0x1234 with n = 2 gives 34 12.
inline void le(std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string seg(uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd, uint32_t sn, uint32_t una,
                       const std::string& payload = "") {
    std::string s;
    le(s, conv, 4);
    s.push_back(static_cast<char>(cmd));
    s.push_back(static_cast<char>(frg));
    le(s, wnd, 2);
    le(s, sn, 4);
    le(s, una, 4);
    // Always matches the payload; a test wanting a mismatch must alter the bytes afterwards.
    le(s, payload.size(), 2);
    return s + payload;
}

struct Seen {
    uint32_t conv;
    uint8_t cmd, frg;
    uint16_t wnd;
    uint32_t sn, una;
    uint16_t len;
};

inline uint64_t rd(const std::string& s, size_t at, int n) {
    uint64_t v = 0;
    // Highest byte first; the unsigned cast stops bytes from 0x80 up sign-extending over the
    // others.
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Reads only the first header, ignoring whatever follows; d must hold at least 18 bytes.
inline Seen parse(const std::string& d) {
    return Seen{static_cast<uint32_t>(rd(d, 0, 4)), static_cast<uint8_t>(d[4]),
                static_cast<uint8_t>(d[5]),         static_cast<uint16_t>(rd(d, 6, 2)),
                static_cast<uint32_t>(rd(d, 8, 4)), static_cast<uint32_t>(rd(d, 12, 4)),
                static_cast<uint16_t>(rd(d, 16, 2))};
}

}  // namespace kcptest
