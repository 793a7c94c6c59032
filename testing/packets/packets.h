#pragma once
// Hand-built IPv4 packets for tests: the Internet checksum (RFC 1071), an
// IPv4 header builder, UDP and TCP segments and their pseudo-header sums.
// Every test that needs a packet on the wire builds it here, so a fault in
// the byte layout is mended once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::testing::packets {

using Bytes = std::vector<uint8_t>;

// RFC 1071: the one's-complement sum of big-endian 16-bit words (an odd last
// byte is padded with zero), added to `acc` and folded to 16 bits; not
// inverted. Feed several ranges through `acc` to sum them as one.
uint16_t onesComplementSum(const void* data, size_t len, uint32_t acc = 0);

// The Internet checksum of the bytes: the inverted sum, as a number (store it
// big-endian).
uint16_t internetChecksum(const void* data, size_t len);

// A dotted IPv4 address in network byte order; 0 when the text is none.
uint32_t ipv4Address(const char* text);

// Big-endian 16-bit field access.
uint16_t get16(const Bytes& p, size_t at);
void put16(Bytes& p, size_t at, uint16_t v);

struct Ipv4Header {
    uint8_t proto = 17;
    const char* src = "10.0.0.1";
    const char* dst = "10.0.0.2";
    uint8_t ttl = 64;
    uint16_t id = 0;
    uint16_t fragField = 0;  // flags and fragment offset, as on the wire
    Bytes options;           // padded with zero to a multiple of 4
};

// The header followed by `body`, total length and header checksum set.
Bytes ipv4Packet(const Ipv4Header& h, const Bytes& body);

// A UDP header and payload; checksum 0 (none) until setTransportChecksum.
Bytes udpSegment(uint16_t srcPort, uint16_t dstPort, const Bytes& payload);

struct TcpSegment {
    uint16_t srcPort = 40000;
    uint16_t dstPort = 80;
    uint8_t flags = 0x02;  // SYN
    uint16_t window = 0xFFFF;
    Bytes options;  // padded with zero to a multiple of 4
    Bytes payload;
};
// A TCP header (sequence and acknowledgement 0) and payload; checksum 0 until
// setTransportChecksum.
Bytes tcpSegment(const TcpSegment& t);

// The IPv4 header checksum of the packet, its checksum field taken as zero.
uint16_t ipv4HeaderChecksum(const Bytes& pkt);

// The TCP (proto 6) or UDP (any other) checksum of an IPv4 packet over the
// pseudo header and the segment, its checksum field taken as zero; `proto`
// 0 takes the header's protocol. The segment runs to the header's total
// length (or the end of the bytes, if shorter).
uint16_t transportChecksum(const Bytes& pkt, uint8_t proto = 0);
// Stores transportChecksum into the segment's checksum field.
void setTransportChecksum(Bytes& pkt, uint8_t proto = 0);
// True when the stored TCP or UDP checksum verifies (a UDP checksum of 0,
// "none", does not).
bool transportChecksumOk(const Bytes& pkt);

// An IPv4/UDP datagram, TTL 64, header checksum set and UDP checksum 0 (none).
Bytes udp4Datagram(const char* src, const char* dst, uint16_t srcPort, uint16_t dstPort,
                   const std::string& payload);

// Conversions for the tests that keep packets in strings.
Bytes bytesOf(const std::string& s);
std::string textOf(const Bytes& b);

}  // namespace qor::testing::packets
