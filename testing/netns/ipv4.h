#pragma once
// IPv4 socket helpers of the root tests: addresses from text, bound UDP
// sockets, datagrams received with a bound wait. Packets to write into a TUN
// device come from testing/packets.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/packets/packets.h"

namespace qor::testing::netns {

// The address in network order; 0 when the text is none.
inline uint32_t ipv4(const char* text) {
    return packets::ipv4Address(text);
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

}  // namespace qor::testing::netns
