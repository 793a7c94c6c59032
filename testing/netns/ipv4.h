#pragma once
// IPv4 helpers of the root tests: addresses from text and hand-built UDP
// datagrams to write into a TUN device.

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qor::testing::netns {

// The address in network order; 0 when the text is none.
inline uint32_t ipv4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The Internet checksum of len bytes, in network order, ready to store.
inline uint16_t ipChecksum(const void* data, size_t len) {
    auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (len & 1) sum += p[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// An IPv4/UDP datagram, TTL 64, with a valid header checksum and no UDP
// checksum (0: none).
inline std::vector<uint8_t> udp4Datagram(const char* src, const char* dst, uint16_t srcPort, uint16_t dstPort,
                                         const std::string& payload) {
    std::vector<uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* iph = reinterpret_cast<iphdr*>(pkt.data());
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(static_cast<uint16_t>(pkt.size()));
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = ipv4(src);
    iph->daddr = ipv4(dst);
    iph->check = ipChecksum(pkt.data(), sizeof(iphdr));
    auto* uh = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
    uh->source = htons(srcPort);
    uh->dest = htons(dstPort);
    uh->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    return pkt;
}

}  // namespace qor::testing::netns
