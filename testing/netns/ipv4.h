#pragma once
// IPv4 helpers of the root tests: addresses from text and hand-built UDP
// datagrams to write into a TUN device.

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing::netns {

// The address in network order; 0 when the text is none.
inline uint32_t ipv4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// An IPv4 socket address.
inline sockaddr_in ipv4Endpoint(const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = ipv4(addr);
    return sa;
}

// A UDP socket bound to addr:port; -1 when it cannot be had.
inline int boundUdp4Socket(const char* addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in sa = ipv4Endpoint(addr, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The next datagram on fd, waiting up to ms for it; nullopt when none came.
inline std::optional<std::string> receiveDatagram(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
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
