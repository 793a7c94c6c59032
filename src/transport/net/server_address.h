#pragma once
// Server address resolution for the session sockets. A socket address
// travels as a byte string holding the sockaddr_in (16 bytes) or
// sockaddr_in6 (28 bytes) record.

#include <cstdint>
#include <string>
#include <vector>

namespace qor {

// Appends the UDP socket addresses of host:port to out, in the resolver's
// order. "localhost" and "loopback" (exactly) give 127.0.0.1 then ::1
// without asking the resolver. An empty or unresolvable host appends
// nothing; entries already in out stay.
void resolveServerAddress(const std::string& host, uint16_t port, std::vector<std::string>& out);

// Dotted text of an address as it lies in an in_addr (network order):
// the first byte in memory is the first octet.
std::string ipv4ToString(uint32_t address);

// Reads "a.b.c.d" as ((a*256+b)*256+c)*256+d (host order); missing numbers
// count as 0. Not the inverse of ipv4ToString.
uint32_t ipv4FromString(const std::string& text);

// The address family of a socket-address byte string; false when it is
// shorter than 16 bytes.
bool getAddressFamily(const std::string& address, uint16_t& family);

}  // namespace qor
