#include "common/tunproxy/base/checksum.h"

namespace tunproxy {

uint16_t inet_checksum_adjust(uint16_t checksum, int32_t delta) {
    // HC' = ~(~HC + ~m + m') (RFC 1624, eqn. 3), in arithmetic modulo 0xFFFF.
    // The sum of real data is never zero, so a sum in the zero class is
    // 0xFFFF and the checksum 0x0000, as a full recomputation gives; the
    // older form HC - m + m' could give 0xFFFF there.
    int64_t sum = (static_cast<int64_t>(0xFFFF - checksum) - delta) % 0xFFFF;
    if (sum <= 0) sum += 0xFFFF;
    return static_cast<uint16_t>(~static_cast<uint16_t>(sum));
}

}  // namespace tunproxy
