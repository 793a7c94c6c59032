/*
 * Answers questions about link protocols from one constant table whose row position is the
 * protocol number. The property lookups assert that the number is in range, while the conversions
 * to and from text accept unknown input and answer with a fallback.
 */
#include "common/tunproxy/options/link_proto.h"

#include <sys/socket.h>

#include <cstring>

#include "common/tunproxy/base/error.h"

namespace tunproxy {

namespace {

struct proto_row {
    const char* short_name;
    const char* display_name;
    bool datagram;
    bool network;
    int family;
    int overhead;
};

// Rows must stay in the order of the PROTO_ constants, because the constant is the index. Overhead
// is IP header plus transport header: 20 + 8 = 28 for UDP over IPv4, 20 + 20 = 40 for TCP, and 20
// more on each for IPv6.
const proto_row kProtos[PROTO_N] = {
    {"proto-uninitialized", "proto-NONE", false, false, 0, 0},
    {"udp", "UDPv4", true, true, AF_INET, 28},
    {"tcp-server", "TCPv4_SERVER", false, true, AF_INET, 40},
    {"tcp-client", "TCPv4_CLIENT", false, true, AF_INET, 40},
    {"tcp", "TCPv4", false, true, AF_INET, 40},
    {"udp6", "UDPv6", true, true, AF_INET6, 48},
    {"tcp6-server", "TCPv6_SERVER", false, true, AF_INET6, 60},
    {"tcp6-client", "TCPv6_CLIENT", false, true, AF_INET6, 60},
    {"tcp6", "TCPv6", false, true, AF_INET6, 60},
};

const proto_row& row(int proto) {
    TUN_ASSERT_TEXT("socket.c", 2370, proto >= 0 && proto < PROTO_N, "0");
    return kProtos[proto];
}

}  // namespace

bool proto_is_datagram(int proto) {
    return row(proto).datagram;
}
bool proto_is_network(int proto) {
    return row(proto).network;
}
bool proto_is_udp(int proto) {
    return row(proto).datagram && row(proto).network;
}
// The network test is needed because the uninitialized row is not a datagram protocol either and
// would otherwise count as TCP.
bool proto_is_tcp(int proto) {
    return !row(proto).datagram && row(proto).network;
}
int proto_family(int proto) {
    return row(proto).family;
}

int link_proto_header_overhead(int proto) {
    TUN_ASSERT_TEXT("socket.c", 2431, proto >= 0 && proto < PROTO_N, "proto >= 0 && proto < PROTO_N");
    return kProtos[proto].overhead;
}

int proto_from_text(const char* text) {
    if (!text) return -1;
    for (int i = 0; i < PROTO_N; ++i)
        if (!std::strcmp(text, kProtos[i].short_name)) return i;
    return -1;
}

const char* proto_to_text(int proto, bool display) {
    if (proto < 0 || proto >= PROTO_N) return "[unknown protocol]";
    return display ? kProtos[proto].display_name : kProtos[proto].short_name;
}

// The text is built in the arena, so it lives only as long as gc does.
const char* proto_names_text(gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    for (int i = 0; i < PROTO_N; ++i)
        buffer_append_printf(&out, "%s[%s]", i ? " " : "", kProtos[i].short_name);
    return BSTR(&out);
}

}  // namespace tunproxy
