#pragma once
// Link protocols of the option-driven path: one constant table of the
// transports a link socket can use, with their option names.

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

constexpr int PROTO_NONE = 0;
constexpr int PROTO_UDPv4 = 1;
constexpr int PROTO_TCPv4_SERVER = 2;
constexpr int PROTO_TCPv4_CLIENT = 3;
constexpr int PROTO_TCPv4 = 4;
constexpr int PROTO_UDPv6 = 5;
constexpr int PROTO_TCPv6_SERVER = 6;
constexpr int PROTO_TCPv6_CLIENT = 7;
constexpr int PROTO_TCPv6 = 8;
constexpr int PROTO_N = 9;

bool proto_is_datagram(int proto);
bool proto_is_network(int proto);
bool proto_is_udp(int proto);
bool proto_is_tcp(int proto);
// AF_INET / AF_INET6, 0 for none.
int proto_family(int proto);
// Bytes of IP and transport header a packet on this protocol carries.
int link_proto_header_overhead(int proto);
// The index of a short option name ("udp", "tcp-client", ...), -1 if none
// (case-sensitive).
int proto_from_text(const char* text);
// Short name, or the display name ("UDPv4", ...) with display set.
const char* proto_to_text(int proto, bool display);
// "[proto-uninitialized] [udp] ..." of every short name.
const char* proto_names_text(gc_arena* gc);

}  // namespace tunproxy
