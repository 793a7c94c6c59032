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
#include <optional>
#include <string>
#include <vector>

namespace qor::udpcomm {

// Pointer jumps allowed in one name (sound messages use one or two).
inline constexpr int kDnsMaxNameHops = 32;

// True when the header, every question, every record and every name (also
// those inside the data of NS, CNAME, SOA, PTR, MX, SRV and DNAME records)
// lie within the message.
bool dnsMessageIsSound(const uint8_t* data, size_t size);

// One question as it stands on the wire: the name in lower case with its
// labels joined by dots, and the raw type and class (any 16-bit value; a
// parser's enumerations cannot hold them all).
struct DnsQuestion {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    bool operator==(const DnsQuestion&) const = default;
};

// The questions of a sound message; nothing when it is not sound.
std::optional<std::vector<DnsQuestion>> dnsQuestions(const uint8_t* data, size_t size);

}  // namespace qor::udpcomm
