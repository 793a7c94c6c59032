/*
 * Checks the lookup of server addresses and the conversion between IPv4 values and dotted text.
 * The lookup returns each address as a string holding the raw bytes of a socket address, so asV4
 * and asV6 turn those bytes back into structs before any field is compared. Results are appended
 * to the caller's vector, and entries already in it must survive.
 */
#include "transport/net/server_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace qor {
namespace {

sockaddr_in asV4(const std::string& b) {
    sockaddr_in a{};
    EXPECT_EQ(b.size(), sizeof a);
    // EXPECT does not stop the test, so the smaller size keeps the copy inside both buffers when
    // the length is wrong.
    std::memcpy(&a, b.data(), std::min(b.size(), sizeof a));
    return a;
}

sockaddr_in6 asV6(const std::string& b) {
    sockaddr_in6 a{};
    EXPECT_EQ(b.size(), sizeof a);
    std::memcpy(&a, b.data(), std::min(b.size(), sizeof a));
    return a;
}

TEST(ResolveServerAddress, LoopbackNamesGiveBothFamiliesWithoutResolver) {
    for (const char* name : {"localhost", "loopback"}) {
        SCOPED_TRACE(name);
        // The vector starts with one entry, so the IPv4 result is expected at index 1 and the IPv6
        // result at index 2.
        std::vector<std::string> out{"kept"};
        resolveServerAddress(name, 443, out);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], "kept");
        sockaddr_in v4 = asV4(out[1]);
        EXPECT_EQ(v4.sin_family, AF_INET);
        EXPECT_EQ(ntohs(v4.sin_port), 443);
        EXPECT_EQ(ntohl(v4.sin_addr.s_addr), INADDR_LOOPBACK);
        sockaddr_in6 v6 = asV6(out[2]);
        EXPECT_EQ(v6.sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(v6.sin6_port), 443);
        EXPECT_EQ(std::memcmp(&v6.sin6_addr, &in6addr_loopback, 16), 0);
        EXPECT_EQ(v6.sin6_flowinfo, 0u);
        EXPECT_EQ(v6.sin6_scope_id, 0u);
    }
}

TEST(ResolveServerAddress, LiteralsAndEmptyHost) {
    std::vector<std::string> out;
    resolveServerAddress("", 53, out);
    EXPECT_TRUE(out.empty());

    resolveServerAddress("127.0.0.1", 53, out);
    ASSERT_EQ(out.size(), 1u);
    sockaddr_in v4 = asV4(out[0]);
    EXPECT_EQ(v4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(v4.sin_port), 53);
    EXPECT_EQ(ntohl(v4.sin_addr.s_addr), INADDR_LOOPBACK);

    resolveServerAddress("::1", 65535, out);  // appended after the first
    ASSERT_EQ(out.size(), 2u);
    sockaddr_in6 v6 = asV6(out[1]);
    EXPECT_EQ(v6.sin6_family, 10);  // the Linux value, not another platform's
    EXPECT_EQ(ntohs(v6.sin6_port), 65535);
    EXPECT_EQ(std::memcmp(&v6.sin6_addr, &in6addr_loopback, 16), 0);

    uint16_t family = 0;
    ASSERT_TRUE(getAddressFamily(out[0], family));
    EXPECT_EQ(family, AF_INET);
    ASSERT_TRUE(getAddressFamily(out[1], family));
    EXPECT_EQ(family, AF_INET6);
    // A sockaddr_in has 16 bytes, so 15 is one short and no family may be reported.
    EXPECT_FALSE(getAddressFamily(std::string(15, '\0'), family));
}

TEST(Ipv4Text, ToStringAndFromString) {
    struct ToCase {
        unsigned char bytes[4];
        const char* text;
    };
    const ToCase to[] = {
        {{10, 128, 225, 118}, "10.128.225.118"},
        {{200, 1, 2, 255}, "200.1.2.255"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
    };
    for (const ToCase& c : to) {
        uint32_t v;
        // The bytes are copied in memory order, so ipv4ToString takes network order: the first
        // byte in memory is the first number of the text on any host.
        std::memcpy(&v, c.bytes, 4);
        EXPECT_EQ(ipv4ToString(v), c.text);
    }
    // The result here is in host order, with the first number in the top byte. Missing parts count
    // as zero, so "1.2" gives 0x01020000, and unreadable text gives 0 instead of an error.
    const std::pair<const char*, uint32_t> from[] = {
        {"1.2.3.4", 0x01020304u},
        {"10.128.225.118", 0x0A80E176u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"1.2", 0x01020000u},
        {"", 0u},
        {"x", 0u},
    };
    for (const auto& [text, value] : from) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ipv4FromString(text), value);
    }
}

}  // namespace
}  // namespace qor
