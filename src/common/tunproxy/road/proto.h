#pragma once
// Clamping of the TCP maximum segment size in SYN packets, so that TCP
// connections through the tunnel never send segments larger than its MTU.

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

// The packet in the buffer is changed in place (MSS option and TCP checksum).
void mss_clamp_ipv4(buffer* buf, int maxmss);
void mss_clamp_ipv6(buffer* buf, int maxmss);

}  // namespace tunproxy
