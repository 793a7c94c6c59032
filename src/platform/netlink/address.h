#pragma once
// IPv4 interface addresses over rtnetlink: dumps, add, delete. Addresses are
// in network byte order.

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace qor::platform::netlink {

struct Ipv4Address {
    int index = 0;         // interface index
    uint32_t local = 0;    // IFA_LOCAL: the interface's own address
    uint32_t address = 0;  // IFA_ADDRESS: the peer on point-to-point links, else = local
    uint8_t prefixLen = 0;
    std::string label;
};

// Addresses of one interface (index > 0) or of all (index 0).
int dumpIpv4Addresses(std::vector<Ipv4Address>& out, int index = 0);
// peer 0 means "not a point-to-point address".
int addIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer = 0);
int deleteIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer = 0);

// IPv6 addresses: set with no duplicate-address wait (usable at once) and
// without the kernel's own prefix route (the caller adds the on-link route
// it wants, and removes it again).
struct Ipv6Address {
    int index = 0;
    in6_addr address{};
    uint8_t prefixLen = 0;
};
int dumpIpv6Addresses(std::vector<Ipv6Address>& out, int index = 0);
int addIpv6Address(int index, const in6_addr& address, uint8_t prefixLen);
int deleteIpv6Address(int index, const in6_addr& address, uint8_t prefixLen);

// Netmask in network order for a prefix length, and back (-1 when the mask
// is not contiguous).
uint32_t prefixToMask(uint8_t prefixLen);
int maskToPrefix(uint32_t maskNetOrder);

}  // namespace qor::platform::netlink
