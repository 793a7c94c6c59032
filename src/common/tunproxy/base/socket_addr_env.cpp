// Exports of socket addresses into an environment set.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/base/socket_addr_env.h"

namespace tunproxy {

// Formats the address in numeric form and adds it under a name that depends on family and flags.
// Other families add nothing.
void env_set_add_sockaddr(env_set* es, const char* prefix, const socket_address* a, unsigned flags) {
    char name[256];
    char value[128] = {};
    unsigned port = 0;
    if (a->addr.sa.sa_family == AF_INET) {
        if (flags & ENV_ADDR_WITH_PORT)
            std::snprintf(name, sizeof name, "%s_ip", prefix);
        else
            std::snprintf(name, sizeof name, "%s", prefix);
        inet_ntop(AF_INET, &a->addr.in4.sin_addr, value, sizeof value);
        port = ntohs(a->addr.in4.sin_port);
    } else if (a->addr.sa.sa_family == AF_INET6) {
        std::snprintf(name, sizeof name, "%s_ip6", prefix);
        getnameinfo(&a->addr.sa, sizeof(sockaddr_in6), value, sizeof value, nullptr, 0, NI_NUMERICHOST);
        port = ntohs(a->addr.in6.sin6_port);
    } else {
        return;
    }
    env_set_add(es, name, value);
    // Port 0 counts as no port and gets no variable.
    if ((flags & ENV_ADDR_WITH_PORT) && port) {
        char pname[64], pvalue[16];
        std::snprintf(pname, sizeof pname, "%s_port", prefix);
        std::snprintf(pvalue, sizeof pvalue, "%u", port);
        env_set_add(es, pname, pvalue);
    }
}

void env_set_add_ipv4(env_set* es, const char* prefix, uint32_t address, unsigned flags) {
    // Zero is the same in both byte orders, so the test can precede the conversion.
    if (!address && (flags & ENV_ADDR_SKIP_ZERO)) return;
    socket_address a{};
    a.addr.in4.sin_family = AF_INET;
    // The address comes in host order, but sockaddr_in holds network order.
    a.addr.in4.sin_addr.s_addr = htonl(address);
    env_set_add_sockaddr(es, prefix, &a, flags);
}

void env_set_add_ipv6(env_set* es, const char* prefix, const in6_addr* address, unsigned flags) {
    if (ipv6_addr_is_zero(address) && (flags & ENV_ADDR_SKIP_ZERO)) return;
    // The port stays 0 here, so ENV_ADDR_WITH_PORT does not add a port variable for these
    // addresses.
    socket_address a{};
    a.addr.in6.sin6_family = AF_INET6;
    a.addr.in6.sin6_addr = *address;
    env_set_add_sockaddr(es, prefix, &a, flags);
}

void env_set_add_trusted(env_set* es, const socket_address* link_dest) {
    if (link_dest) env_set_add_sockaddr(es, "trusted", link_dest, ENV_ADDR_WITH_PORT);
}

}  // namespace tunproxy
