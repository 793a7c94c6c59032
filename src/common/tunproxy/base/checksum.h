#pragma once
// Incremental update of an Internet checksum (the 16-bit one's complement
// sum of IP, TCP and UDP) after some 16-bit words of the covered data changed,
// without summing the data again.

#include <cstdint>

namespace tunproxy {

// checksum: the stored checksum before the change. delta: the sum of the old
// words less the sum of the new ones. Words and checksum are read in one byte
// order, either, as long as it is the same for all of them.
uint16_t inet_checksum_adjust(uint16_t checksum, int32_t delta);

}  // namespace tunproxy
