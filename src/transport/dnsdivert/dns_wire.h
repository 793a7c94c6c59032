#pragma once
// A bounds-checked walk over a DNS message before any parser trusts it.
//
// libtins follows compression pointers without a limit, so a name that
// points to itself (or two names that point to each other) would spin for
// ever. The walk accepts a message only when every section is complete and
// every name ends within a few hops: labels of at most 63 bytes, names of at
// most 255 bytes, and pointers that only ever jump backward, each one to
// before the place where the previous jump landed.

#include <cstddef>
#include <cstdint>

namespace qor::udpcomm {

// Pointer jumps allowed in one name (sound messages use one or two).
inline constexpr int kDnsMaxNameHops = 32;

// True when the header, every question, every record and every name (also
// those inside the data of NS, CNAME, SOA, PTR, MX, SRV and DNAME records)
// lie within the message.
bool dnsMessageIsSound(const uint8_t* data, size_t size);

}  // namespace qor::udpcomm
