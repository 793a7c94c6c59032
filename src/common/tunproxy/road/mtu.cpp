/*
 * Does the size arithmetic of a frame and recognises IP packets read from the device.
 * frame_finalize fixes the link MTU once the extras are known and starts the dynamic MTU at that
 * value; frame_set_dynamic_mtu then moves the dynamic value within the fixed limits. Both work on
 * the caller's frame and keep nothing elsewhere. The packet checks are independent of it and
 * depend on the device kind, because a tap packet has an Ethernet header before the IP header.
 */
#include "common/tunproxy/road/mtu.h"

#include <cstdarg>
#include <cstdio>

#include "common/tunproxy/base/error.h"

namespace tunproxy {

// Exactly one of the two MTUs must be given, and the extras must already be final. With tun_mtu
// 1500, extra_frame 40 and extra_tun 0, link_mtu becomes 1540.
void frame_finalize(frame* f, bool link_mtu_defined, int link_mtu, bool tun_mtu_defined, int tun_mtu) {
    if (tun_mtu_defined) {
        TUN_ASSERT_AT("mtu", __LINE__, !link_mtu_defined);
        f->link_mtu = tun_mtu + f->extra_frame + f->extra_tun;
    } else {
        TUN_ASSERT_AT("mtu", __LINE__, link_mtu_defined);
        f->link_mtu = link_mtu;
    }
    if (frame_tun_mtu(f) < TUN_MTU_MIN) {
        TUN_MSG(LOG_WARNING, "TUN MTU value (%d) must be at least %d", frame_tun_mtu(f), TUN_MTU_MIN);
        frame_describe(f, LOG_FATAL, "MTU is too small");
    }
    // This adds to the field on each call, so a frame should be finalized once.
    f->extra_buffer += 4;
    f->link_mtu_dynamic = f->link_mtu;
}

void frame_set_dynamic_mtu(frame* f, int mtu, unsigned flags) {
    const int orig = f->link_mtu_dynamic;
    TUN_ASSERT_AT("mtu", __LINE__, mtu >= 0);
    int new_mtu = mtu;
    if (flags & SET_MTU_TUN) new_mtu += f->extra_frame + f->extra_tun;
    // With extras of 40, a tun MTU of 1400 becomes 1440. A value of 50 becomes 90 and is raised to
    // the minimum of 140. Under SET_MTU_UPPER_BOUND a value not below the current one changes
    // nothing.
    if (!(flags & SET_MTU_UPPER_BOUND) || new_mtu < f->link_mtu_dynamic)
        f->link_mtu_dynamic = integer_clamp(new_mtu, frame_link_mtu_min(f), f->link_mtu);
    if (debug_level_get() >= 7)
        TUN_MSG(LOG_DEBUG_TRACE, "MTU DYNAMIC mtu=%d, flags=%u, %d -> %d", mtu, flags, orig,
                f->link_mtu_dynamic);
}

void frame_describe(const frame* f, unsigned flags, const char* prefix) {
    if (log_level_enabled(flags)) {
        char text[256];
        buffer out;
        buffer_set_write(&out, reinterpret_cast<uint8_t*>(text), sizeof text);
        if (prefix) buffer_append_printf(&out, "%s ", prefix);
        buffer_append_printf(&out, "[");
        buffer_append_printf(&out, " L:%d", f->link_mtu);
        buffer_append_printf(&out, " D:%d", f->link_mtu_dynamic);
        buffer_append_printf(&out, " EF:%d", f->extra_frame);
        buffer_append_printf(&out, " EB:%d", f->extra_buffer);
        buffer_append_printf(&out, " ET:%d", f->extra_tun);
        buffer_append_printf(&out, " EL:%d", f->extra_link);
        if (f->align_flags && f->align_adjust)
            buffer_append_printf(&out, " AF:%u/%d", f->align_flags, f->align_adjust);
        buffer_append_printf(&out, " ]");
        TUN_MSG_NOSTOP(flags, "%s", text);
    }
    // Stands outside the level check, so a fatal call stops the program even when its text is not
    // logged.
    if (flags & LOG_FATAL) fatal_stop();
}

// The sum of both extras stays the same, and with it the tun MTU; what grows is frame_max_rw_tun.
void frame_move_extra_frame_to_tun(frame* f, const frame* src) {
    f->extra_frame -= src->extra_frame;
    f->extra_tun += src->extra_frame;
}

// On success the buffer has been advanced to the IP header, so a tap packet loses its 14 Ethernet
// bytes. A packet that fails the checks is not moved.
bool packet_is_ip_version(dev_kind dev_type, buffer* buf, int version) {
    int offset;
    if (dev_type == dev_kind::tun) {
        if (BLEN(buf) < 20) return false;
        offset = 0;
    } else if (dev_type == dev_kind::tap) {
        if (BLEN(buf) < 14 + 20) return false;
        const uint8_t* p = buffer_ptr(buf);
        const int ethertype = (p[12] << 8) | p[13];
        if (ethertype != (version == 6 ? 0x86DD : 0x0800)) return false;
        offset = 14;
    } else {
        return false;
    }
    if ((buffer_ptr(buf)[offset] >> 4) != version) return false;
    return buf_advance(buf, offset);
}

// Leaves the buffer where it is and reports the offset instead, which is set even when the result
// is -1. For tun the result is the raw version nibble, which may be neither 4 nor 6; for tap it
// comes from the ethertype alone.
int tun_packet_ip_version(dev_kind dev_type, const buffer* buf, int* header_offset) {
    if (dev_type == dev_kind::tun) {
        if (header_offset) *header_offset = 0;
        if (BLEN(buf) >= 20) return buffer_ptr(buf)[0] >> 4;
        return -1;
    }
    if (dev_type == dev_kind::tap) {
        if (header_offset) *header_offset = 14;
        if (BLEN(buf) > 13) {
            const uint8_t* p = buffer_ptr(buf);
            const int ethertype = (p[12] << 8) | p[13];
            if (ethertype == 0x86DD) return 6;
            if (ethertype == 0x0800) return 4;
        }
        return -1;
    }
    return -1;
}

void mtu_discover_unsupported() {
    TUN_MSG(LOG_FATAL, "--mtu-disc is not supported on this OS");
    fatal_stop();
}

int scan_text(const char* str, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = std::vsscanf(str, format, ap);
    va_end(ap);
    return r;
}

}  // namespace tunproxy
