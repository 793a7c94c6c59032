/*
 * Turns host names into socket address records, stored as the raw bytes of a sockaddr_in or
 * sockaddr_in6, and converts IPv4 addresses to and from text. Results are appended to the caller's
 * list, which stays unchanged when a name does not resolve.
 */
#include "transport/net/server_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace qor {

namespace {

std::string recordBytes(const void* p, size_t n) {
    return std::string(static_cast<const char*>(p), n);
}

}  // namespace

void resolveServerAddress(const std::string& host, uint16_t port, std::vector<std::string>& out) {
    if (host.empty()) return;
    // Both loopback names are answered without the resolver, IPv4 first.
    if (host == "localhost" || host == "loopback") {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        out.push_back(recordBytes(&v4, sizeof v4));
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        out.push_back(recordBytes(&v6, sizeof v6));
        return;
    }
    char service[16];
    std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service, &hints, &list) != 0 || !list) return;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (!ai->ai_addr) continue;
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            auto* a = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            if (a->sin_port == 0) a->sin_port = htons(port);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            auto* a = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
            if (a->sin6_port == 0) a->sin6_port = htons(port);
        } else {
            continue;
        }
        out.push_back(recordBytes(ai->ai_addr, ai->ai_addrlen));
    }
    freeaddrinfo(list);
}

std::string ipv4ToString(uint32_t address) {
    unsigned char b[4];
    std::memcpy(b, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

uint32_t ipv4FromString(const std::string& text) {
    int a = 0, b = 0, c = 0, d = 0;
    // One number is enough and missing parts stay 0, so "10.1" gives 10.1.0.0.
    if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) < 1) return 0;
    // Unsigned arithmetic: out-of-range numbers wrap instead of overflowing.
    auto u = [](int v) { return static_cast<uint32_t>(v); };
    return ((u(a) * 256u + u(b)) * 256u + u(c)) * 256u + u(d);
}

bool getAddressFamily(const std::string& address, uint16_t& family) {
    // Sixteen bytes is the size of a sockaddr_in; for shorter input, family is left untouched.
    if (address.size() < 16) return false;
    std::memcpy(&family, address.data(), 2);
    return true;
}

}  // namespace qor
