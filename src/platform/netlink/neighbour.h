#pragma once
// IPv4 neighbour (ARP) cache of one interface over rtnetlink.

namespace qor::platform::netlink {

// Deletes every IPv4 neighbour entry of the interface; 0 or a negative errno
// (-ENODEV for an unknown interface).
int flushIpv4Neighbours(int index);

}  // namespace qor::platform::netlink
