#pragma once
// Network links over rtnetlink: dumps, state, MTU, veth pairs, deletion.
// Every call opens its own Socket, so the calls are safe on any thread and
// act in the namespace of the calling thread.

#include <cstdint>
#include <string>
#include <vector>

namespace qor::platform::netlink {

struct LinkInfo {
    int index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_* bits
    uint32_t mtu = 0;
    std::vector<uint8_t> hwaddr;
    std::string kind;     // "tun", "veth", ...; empty for a device without one
    int tunPersist = -1;  // TUN: 1 persistent, 0 not; -1 unknown or not TUN
    int tunQueues = -1;   // TUN: descriptors attached; -1 unknown or not TUN
    std::string alias;    // the interface alias (ifalias); only root in its namespace sets it
};

// All links of the calling thread's namespace. 0 or a negative errno.
int dumpLinks(std::vector<LinkInfo>& out);
// The link of that name: 0, -ENODEV when absent, or another negative errno.
int linkByName(const std::string& name, LinkInfo& out);
int linkByIndex(int index, LinkInfo& out);

int setLinkUp(int index, bool up);
int setLinkMtu(int index, uint32_t mtu);
// Sets the link's alias (IFLA_IFALIAS), a mark only CAP_NET_ADMIN can change.
int setLinkAlias(int index, const std::string& alias);
int deleteLink(int index);

// Creates the veth pair name <-> peer; with peerNetnsFd >= 0 the peer end is
// moved into that namespace at once.
int addVethPair(const std::string& name, const std::string& peer, int peerNetnsFd = -1);

}  // namespace qor::platform::netlink
