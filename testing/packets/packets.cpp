/*
 * Builds IPv4 packets byte by byte and computes or verifies their checksums, with every sum going
 * through onesComplementSum. A caller makes the segment first, wraps it with ipv4Packet and only
 * then calls setTransportChecksum, because the pseudo header takes its addresses from the finished
 * IP header. Field access is by plain index, so a packet passed in must hold at least the header
 * length its first byte announces.
 */
#include "testing/packets/packets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace qor::testing::packets {

// A word never spans two calls, so when ranges are chained through acc each one before the last
// must have an even length. The bytes 45 00 01 sum as 0x4500 + 0x0100 = 0x4600.
uint16_t onesComplementSum(const void* data, size_t len, uint32_t acc) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t sum = acc;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
    // One fold can carry again: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and a second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t internetChecksum(const void* data, size_t len) {
    return static_cast<uint16_t>(~onesComplementSum(data, len));
}

uint32_t ipv4Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

uint16_t get16(const Bytes& p, size_t at) {
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

void put16(Bytes& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

namespace {

// Header lengths are stored in 4-byte words, so 5 option bytes must grow to 8.
Bytes padded(Bytes b) {
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

size_t headerLength(const Bytes& pkt) {
    return static_cast<size_t>(pkt[0] & 0x0F) * 4;
}

size_t checksumOffset(uint8_t proto) {
    return proto == 6 ? 16 : 6;
}

// The sum of the pseudo header and the segment, the checksum field as stored.
uint16_t segmentSum(const Bytes& pkt, uint8_t proto, const Bytes& segment) {
    uint8_t pseudo[12];
    // Source and destination address lie side by side at bytes 12 to 19, so one copy takes both.
    std::memcpy(pseudo, pkt.data() + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = proto;
    pseudo[10] = static_cast<uint8_t>(segment.size() >> 8);
    pseudo[11] = static_cast<uint8_t>(segment.size());
    return onesComplementSum(segment.data(), segment.size(), onesComplementSum(pseudo, sizeof pseudo));
}

Bytes segmentOf(const Bytes& pkt) {
    const size_t ihl = headerLength(pkt);
    // Bytes after the total length are not part of the segment; the minimum keeps a cut-off packet
    // from being read past its end.
    const size_t end = std::min<size_t>(get16(pkt, 2), pkt.size());
    return Bytes(pkt.begin() + static_cast<std::ptrdiff_t>(ihl),
                 pkt.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

Bytes ipv4Packet(const Ipv4Header& h, const Bytes& body) {
    const Bytes opts = padded(h.options);
    const size_t ihl = 20 + opts.size();
    Bytes p(ihl + body.size(), 0);
    // Version 4 in the high nibble, header words in the low one: 4 option bytes give 24 / 4 = 6,
    // so 0x46. The nibble ends at 15 words, which limits options to 40 bytes.
    p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 4, h.id);
    put16(p, 6, h.fragField);
    p[8] = h.ttl;
    p[9] = h.proto;
    // These are already in network byte order, so they are copied raw; put16 would swap them on a
    // little-endian machine.
    const uint32_t s = ipv4Address(h.src), d = ipv4Address(h.dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    std::copy(opts.begin(), opts.end(), p.begin() + 20);
    std::copy(body.begin(), body.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl));
    // Comes after all other header fields, since the sum covers them, and while bytes 10 and 11
    // are still zero.
    put16(p, 10, internetChecksum(p.data(), ihl));
    return p;
}

Bytes udpSegment(uint16_t srcPort, uint16_t dstPort, const Bytes& payload) {
    Bytes u(8 + payload.size(), 0);
    put16(u, 0, srcPort);
    put16(u, 2, dstPort);
    put16(u, 4, static_cast<uint16_t>(u.size()));
    std::copy(payload.begin(), payload.end(), u.begin() + 8);
    return u;
}

Bytes tcpSegment(const TcpSegment& t) {
    const Bytes opts = padded(t.options);
    const size_t hl = 20 + opts.size();
    Bytes s(hl + t.payload.size(), 0);
    put16(s, 0, t.srcPort);
    put16(s, 2, t.dstPort);
    // The header length sits in the high nibble: 20 bytes are 5 words, stored as 0x50.
    s[12] = static_cast<uint8_t>((hl / 4) << 4);
    s[13] = t.flags;
    put16(s, 14, t.window);
    std::copy(opts.begin(), opts.end(), s.begin() + 20);
    std::copy(t.payload.begin(), t.payload.end(), s.begin() + static_cast<std::ptrdiff_t>(hl));
    return s;
}

uint16_t ipv4HeaderChecksum(const Bytes& pkt) {
    Bytes h(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(headerLength(pkt)));
    put16(h, 10, 0);
    return internetChecksum(h.data(), h.size());
}

uint16_t transportChecksum(const Bytes& pkt, uint8_t proto) {
    if (proto == 0) proto = pkt[9];
    Bytes seg = segmentOf(pkt);
    put16(seg, checksumOffset(proto), 0);
    return static_cast<uint16_t>(~segmentSum(pkt, proto, seg));
}

void setTransportChecksum(Bytes& pkt, uint8_t proto) {
    if (proto == 0) proto = pkt[9];
    put16(pkt, headerLength(pkt) + checksumOffset(proto), transportChecksum(pkt, proto));
}

bool transportChecksumOk(const Bytes& pkt) {
    const uint8_t proto = pkt[9];
    const Bytes seg = segmentOf(pkt);
    // The checksum field must lie wholly inside the segment: at least 18 bytes for TCP, 8 for UDP.
    if (seg.size() < checksumOffset(proto) + 2) return false;
    if (proto != 6 && get16(seg, checksumOffset(proto)) == 0) return false;
    // The stored checksum is the complement of the rest, so adding it in gives all ones when
    // nothing changed.
    return segmentSum(pkt, proto, seg) == 0xFFFF;
}

Bytes udp4Datagram(const char* src, const char* dst, uint16_t srcPort, uint16_t dstPort,
                   const std::string& payload) {
    return ipv4Packet({.proto = 17, .src = src, .dst = dst}, udpSegment(srcPort, dstPort, bytesOf(payload)));
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace qor::testing::packets
