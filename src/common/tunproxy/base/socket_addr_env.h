#pragma once
// Exports of socket addresses into an environment set: "<prefix>" (or
// "<prefix>_ip" with the port flag) for IPv4, "<prefix>_ip6" for IPv6, and
// "<prefix>_port" with the port flag.

#include "common/tunproxy/base/socket_addr.h"

namespace tunproxy {

struct env_set;

constexpr unsigned ENV_ADDR_WITH_PORT = 1;
constexpr unsigned ENV_ADDR_SKIP_ZERO = 2;

void env_set_add_sockaddr(env_set* es, const char* prefix, const socket_address* a, unsigned flags);
void env_set_add_ipv4(env_set* es, const char* prefix, uint32_t address_host_order, unsigned flags);
void env_set_add_ipv6(env_set* es, const char* prefix, const in6_addr* address, unsigned flags);
void env_set_add_trusted(env_set* es, const socket_address* link_dest);

}  // namespace tunproxy
