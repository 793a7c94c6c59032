/*
 * Lowers the MSS option of TCP SYN packets to a limit given by the caller. The IPv4 and IPv6 entry
 * points check that the buffer holds one whole packet with a TCP header, then pass a view of that
 * header to a shared option walk. The walk rewrites the option and adjusts the checksum in the
 * packet's own bytes. Packets that fail a check are left unchanged.
 */
#include "common/tunproxy/road/proto.h"

#include <cstring>

#include "common/tunproxy/base/checksum.h"
#include "common/tunproxy/base/error.h"

namespace tunproxy {
namespace {

constexpr int kIpv4HeaderMin = 20;
constexpr int kIpv6Header = 40;
constexpr int kTcpHeaderMin = 20;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptMss = 2;

// Copies bytes because the address may be odd. The value keeps the packet's byte order, as the
// checksum and the MSS words must be read alike.
uint16_t load_raw16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void store_raw16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

// Walks the options of the TCP header at the start of buf and lowers every
// MSS option above maxmss.
void mss_fixup_options(buffer* buf, int maxmss) {
    TUN_ASSERT_TEXT("proto", __LINE__, BLEN(buf) >= kTcpHeaderMin,
                    "BLEN (buf) >= (int) sizeof (struct tunnel_tcphdr)");
    uint8_t* tcp = buffer_ptr(buf);
    // The upper four bits count 32-bit words: 0x60 gives 6 * 4 = 24 bytes, so 4 bytes of options.
    const int hlen = (tcp[12] >> 4) * 4;
    if (hlen <= kTcpHeaderMin || hlen > BLEN(buf)) return;
    uint8_t* opt = tcp + kTcpHeaderMin;
    int olen = hlen - kTcpHeaderMin;
    int optlen;
    for (; olen > 0; olen -= optlen, opt += optlen) {
        if (opt[0] == kOptEnd) break;
        if (opt[0] == kOptNop) {
            optlen = 1;
            continue;
        }
        if (olen < 2) break;  // no room for the length byte
        optlen = opt[1];
        // A zero length would keep the loop in place forever, and one beyond olen would lead past
        // the header.
        if (optlen <= 0 || optlen > olen) break;
        if (opt[0] != kOptMss || optlen != 4) continue;
        const int mss = (opt[2] << 8) | opt[3];
        if (mss <= maxmss) continue;
        if (debug_level_get() > 6) TUN_MSG(LOG_DEBUG_TRACE, "MSS: %d -> %d", mss, maxmss);
        const uint16_t old_raw = load_raw16(opt + 2);
        opt[2] = static_cast<uint8_t>(maxmss >> 8);
        opt[3] = static_cast<uint8_t>(maxmss);
        const uint16_t new_raw = load_raw16(opt + 2);
        store_raw16(tcp + 16, inet_checksum_adjust(load_raw16(tcp + 16), old_raw - new_raw));
    }
}

}  // namespace

void mss_clamp_ipv4(buffer* buf, int maxmss) {
    if (BLEN(buf) < kIpv4HeaderMin) return;
    const uint8_t* ip = buffer_ptr(buf);
    const int ihl = ip[0] & 0x0F;
    // A header length below the minimum would put the TCP header inside the
    // IP header; such a packet is left alone.
    if (ihl < 5) return;
    if (ip[9] != kProtoTcp) return;
    if (((ip[2] << 8) | ip[3]) != BLEN(buf)) return;
    // The mask keeps the fragment offset without the flag bits. Later fragments carry no TCP
    // header.
    if ((((ip[6] << 8) | ip[7]) & 0x1FFF) != 0) return;
    const int hlen = ihl * 4;
    if (BLEN(buf) < hlen + kTcpHeaderMin) return;
    // Copies the buffer record, not the bytes: the caller's buffer keeps its start while the edits
    // reach its packet.
    buffer tcp = *buf;
    if (!buf_advance(&tcp, hlen)) return;
    if (buffer_ptr(&tcp)[13] & kTcpSyn) mss_fixup_options(&tcp, maxmss);
}

void mss_clamp_ipv6(buffer* buf, int maxmss) {
    if (BLEN(buf) < kIpv6Header) return;
    const uint8_t* ip = buffer_ptr(buf);
    if (((ip[4] << 8) | ip[5]) + kIpv6Header != BLEN(buf)) return;
    // TCP must follow the fixed header directly; a packet with extension headers is left alone.
    if (ip[6] != kProtoTcp) return;
    if (BLEN(buf) < kIpv6Header + kTcpHeaderMin) return;
    buffer tcp = *buf;
    if (!buf_advance(&tcp, kIpv6Header)) return;
    // The limit counts on a 20-byte IPv4 header, and the IPv6 header has 40, so 1460 becomes 1440.
    if (buffer_ptr(&tcp)[13] & kTcpSyn) mss_fixup_options(&tcp, maxmss - 20);
}

}  // namespace tunproxy
