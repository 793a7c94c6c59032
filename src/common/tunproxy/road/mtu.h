#pragma once
// The frame record (sizes on the device and link side), the check that a
// buffer read from the device holds an IP packet, and MTU helpers.

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

struct frame {
    int link_mtu = 0;          // L: largest packet on the link, extras included
    int link_mtu_dynamic = 0;  // D: current upper bound
    int extra_frame = 0;       // EF: framing added on the link
    int extra_buffer = 0;      // EB: spare bytes kept in buffers
    int extra_tun = 0;         // ET: framing added on the device side
    int extra_link = 0;        // EL: bytes the link layer may add
    unsigned align_flags = 0;
    int align_adjust = 0;
    int tun_io_size = 0;  // 1..65535: device I/O buffers are 65535 bytes
};

constexpr int TUN_MTU_MIN = 100;
// Kinds of virtual device (the numbers the options and traces know).
enum class dev_kind : int { undef = 0, null = 1, tun = 2, tap = 3 };
// Flags of frame_set_dynamic_mtu.
constexpr unsigned SET_MTU_TUN = 1;          // the value is a tun MTU
constexpr unsigned SET_MTU_UPPER_BOUND = 2;  // the value may only lower D

inline int frame_tun_mtu(const frame* f) {
    return f->link_mtu - f->extra_frame - f->extra_tun;
}
inline int frame_max_rw_tun(const frame* f) {
    return f->link_mtu - f->extra_frame;
}
inline int frame_tun_mtu_dynamic(const frame* f) {
    return f->link_mtu_dynamic - f->extra_frame - f->extra_tun;
}
inline int frame_link_mtu_min(const frame* f) {
    return TUN_MTU_MIN + f->extra_frame + f->extra_tun;
}
// MSS limit for clamping: the dynamic tun MTU less 20 bytes of IPv4 and 20 of TCP header.
inline int frame_mss_limit(const frame* f) {
    return f->link_mtu_dynamic - f->extra_tun - f->extra_frame - 40;
}

void frame_finalize(frame* f, bool link_mtu_defined, int link_mtu, bool tun_mtu_defined, int tun_mtu);
void frame_set_dynamic_mtu(frame* f, int mtu, unsigned flags);
void frame_describe(const frame* f, unsigned flags, const char* prefix);
void frame_move_extra_frame_to_tun(frame* f, const frame* src);

bool packet_is_ip_version(dev_kind dev_type, buffer* buf, int version);
int tun_packet_ip_version(dev_kind dev_type, const buffer* buf, int* header_offset);

[[noreturn]] void mtu_discover_unsupported();

// sscanf with the standard library's rules.
int scan_text(const char* str, const char* format, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace tunproxy
