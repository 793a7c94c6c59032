/*
 * Folds the seed and then the header fields that tell flows apart into one 32-bit value, in a
 * fixed order, so equal fields give equal hashes under one seed.
 */
#include "transport/session/tunnel_queue.h"

namespace qor::udpcomm {

namespace {

uint32_t mix(uint32_t h, uint32_t v) {
    // FNV-1a over the four bytes, then a final avalanche in tunnelFlowHash.
    for (int i = 0; i < 4; ++i) {
        h ^= (v >> (8 * i)) & 0xFF;
        h *= 16777619u;
    }
    return h;
}

uint32_t bytesAt(std::string_view p, size_t off, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | uint8_t(p[off + i]);
    return v;
}

bool hasPorts(uint8_t proto) {
    return proto == 6 || proto == 17 || proto == 132;  // TCP, UDP, SCTP
}

}  // namespace

uint32_t tunnelFlowHash(std::string_view p, uint32_t seed) {
    uint32_t h = mix(2166136261u, seed);
    if (p.empty()) return h;
    const uint8_t version = uint8_t(p[0]) >> 4;
    if (version == 4 && p.size() >= 20) {
        const size_t ihl = size_t(uint8_t(p[0]) & 0x0F) * 4;
        const uint8_t proto = uint8_t(p[9]);
        const bool fragment = (bytesAt(p, 6, 2) & 0x3FFF) != 0;  // MF or an offset
        h = mix(h, 4u << 8 | proto);
        h = mix(h, bytesAt(p, 12, 4));
        h = mix(h, bytesAt(p, 16, 4));
        // Both ports sit in the first four bytes after the IP header, so one read takes them.
        if (hasPorts(proto) && !fragment && ihl >= 20 && p.size() >= ihl + 4) h = mix(h, bytesAt(p, ihl, 4));
    } else if (version == 6 && p.size() >= 40) {
        const uint8_t next = uint8_t(p[6]);
        h = mix(h, 6u << 8 | next);
        for (size_t off = 8; off < 40; off += 4)
            h = mix(h, bytesAt(p, off, 4));
        if (hasPorts(next) && p.size() >= 44) h = mix(h, bytesAt(p, 40, 4));
    }
    // The multiplications in mix carry changes upward only; these shifts bring the high bits down
    // to the low ones, which matter most when a bucket is picked by remainder.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    return h;
}

}  // namespace qor::udpcomm
