#include "common/tunproxy/base/checksum.h"

namespace tunproxy {

uint16_t inet_checksum_adjust(uint16_t checksum, int32_t delta) {
    int32_t acc = delta + checksum;
    if (acc < 0) {
        acc = -acc;
        acc = (acc >> 16) + (acc & 0xFFFF);
        acc += acc >> 16;
        return static_cast<uint16_t>(~acc);
    }
    acc = (acc >> 16) + (acc & 0xFFFF);
    acc += acc >> 16;
    return static_cast<uint16_t>(acc);
}

}  // namespace tunproxy
