/*
 * Rewrites IPv4 addresses in packets from a table of network pairs, and holds separate helpers for
 * keepalive, output shaping, link layer addresses and base64. client_nat_add parses and checks an
 * entry before it joins the table; client_nat_rewrite then applies the table to one packet in
 * place and corrects the checksums by the difference instead of summing the packet again. Table
 * addresses stay in network byte order, so they can be masked and compared directly with words
 * copied from the packet. The helpers share no state with the table and work on what the caller
 * passes in.
 */
#include "common/tunproxy/options/cnat.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/checksum.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/socket_addr.h"

namespace tunproxy {

namespace {

// *out is written on failure too, so use it only when the result is true.
bool parse_ipv4(const char* text, uint32_t* out) {
    bool ok = false;
    *out = resolve_ipv4(RESOLVE_LOOKUP | RESOLVE_TRY_ONCE, text, 0, &ok);
    return ok;
}

// The text belongs to gc and must not be used after that arena is freed.
const char* dotted_net(uint32_t a, gc_arena* gc) {
    return ipv4_to_text(a, ADDR_TEXT_NET_ORDER, gc);
}

// Going byte by byte gives network order on any host and needs no alignment: bytes 0x01 0x02 read
// as 0x0102.
uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The stored halves of an address as the accumulator sees them.
int32_t halves(const uint8_t* a) {
    // At most 0x1FFFE, and a packet gets at most two rewrites, so the signed 32-bit accumulator
    // cannot overflow.
    return read16(a) + read16(a + 2);
}

void log_addresses(const char* when, int direction, const uint8_t* ip) {
    // Leaves before any text is built, so packets cost little at low debug levels.
    if (debug_level_get() < 6) return;
    gc_scope gc;
    uint32_t s, d;
    std::memcpy(&s, ip + 12, 4);
    std::memcpy(&d, ip + 16, 4);
    TUN_MSG(6u | log_category(0x45), "** CNAT %s %s %s -> %s",
            direction == CN_OUTGOING   ? "OUT"
            : direction == CN_INCOMING ? "IN"
                                       : "???",
            when, dotted_net(s, gc.get()), dotted_net(d, gc.get()));
}

}  // namespace

client_nat_list* client_nat_list_new(gc_arena* gc) {
    void* p = gc_arena_malloc(sizeof(client_nat_list), true, gc);
    return new (p) client_nat_list;
}

// The entries are copied by value, so later additions to one list do not show in the other. A null
// source gives null.
client_nat_list* client_nat_list_clone(const client_nat_list* src, gc_arena* gc) {
    if (!src) return nullptr;
    client_nat_list* out = client_nat_list_new(gc);
    *out = *src;
    return out;
}

namespace {
bool push_entry(client_nat_list* list, const client_nat_entry& e) {
    if (list->n >= MAX_CLIENT_NAT) {
        TUN_MSG(LOG_WARNING, "WARNING: client-nat table overflow (max %d entries)", MAX_CLIENT_NAT);
        return false;
    }
    list->entries[list->n++] = e;
    return true;
}
}  // namespace

void client_nat_list_append(client_nat_list* dest, const client_nat_list* src) {
    if (!dest || !src) return;
    // Stops at the first entry that does not fit, so the overflow warning is logged once; entries
    // already added stay.
    for (int i = 0; i < src->n; ++i)
        if (!push_entry(dest, src->entries[i])) break;
}

void client_nat_add(client_nat_list* list, const char* type, const char* network, const char* netmask,
                    const char* foreign_network, unsigned msglevel) {
    client_nat_entry e;
    if (type && !std::strcmp(type, "snat")) {
        e.type = CN_SNAT;
    } else if (type && !std::strcmp(type, "dnat")) {
        e.type = CN_DNAT;
    } else {
        TUN_MSG(msglevel, "client-nat: type must be 'snat' or 'dnat'");
        return;
    }
    if (!network || !parse_ipv4(network, &e.network)) {
        TUN_MSG(msglevel, "client-nat: bad network: %s", text_or_null_mark(network));
        return;
    }
    if (!netmask || !parse_ipv4(netmask, &e.netmask)) {
        TUN_MSG(msglevel, "client-nat: bad netmask: %s", text_or_null_mark(netmask));
        return;
    }
    if (!foreign_network || !parse_ipv4(foreign_network, &e.foreign_network)) {
        TUN_MSG(msglevel, "client-nat: bad foreign network: %s", text_or_null_mark(foreign_network));
        return;
    }
    push_entry(list, e);
}

void client_nat_print(const client_nat_list* list) {
    if (!list || debug_level_get() < 4) return;
    gc_scope gc;
    const unsigned flags = 4u | log_category(0x32);
    TUN_MSG(flags, "*** CNAT list");
    for (int i = 0; i < list->n; ++i) {
        const client_nat_entry& e = list->entries[i];
        TUN_MSG(flags, "  CNAT[%d] t=%d %s/%s/%s", i, e.type, dotted_net(e.network, gc.get()),
                dotted_net(e.netmask, gc.get()), dotted_net(e.foreign_network, gc.get()));
    }
}

void client_nat_rewrite(const client_nat_list* list, buffer* ipbuf, int direction) {
    if (!list || BLEN(ipbuf) < 20) return;
    uint8_t* ip = buffer_ptr(ipbuf);
    const int len = BLEN(ipbuf);
    // Only a whole IPv4 packet: version 4, a header length that fits, a
    // total length the buffer holds.
    if ((ip[0] >> 4) != 4) return;
    // The low four bits count 32-bit words, so 5 means the minimum header of 20 bytes.
    const int ihl = (ip[0] & 0x0F) * 4;
    const int total = read16(ip + 2);
    if (ihl < 20 || total < ihl || total > len) return;

    log_addresses("BEFORE", direction, ip);
    int32_t acc = 0;
    bool src_done = false;
    bool dst_done = false;
    for (int i = 0; i < list->n; ++i) {
        const client_nat_entry& e = list->entries[i];
        // Type and direction are compared as plain numbers: equal selects the source address at
        // byte 12, different the destination at byte 16. An entry that changes the source in one
        // direction thus changes the destination in the other, which undoes the mapping for
        // replies.
        const bool is_src = direction == e.type;
        bool& done = is_src ? src_done : dst_done;
        // The first matching entry wins for each address, so table order matters and a rewritten
        // address is not mapped again.
        if (done) continue;
        uint8_t* field = ip + (is_src ? 12 : 16);
        uint32_t addr;
        std::memcpy(&addr, field, 4);
        uint32_t next;
        if (direction == CN_OUTGOING) {
            if ((addr & e.netmask) != e.network) continue;
            next = (addr & ~e.netmask) | e.foreign_network;
        } else {
            if ((addr & e.netmask) != e.foreign_network) continue;
            next = (addr & ~e.netmask) | e.network;
        }
        acc += halves(field);
        std::memcpy(field, &next, 4);
        acc -= halves(field);
        done = true;
    }
    if (!src_done && !dst_done) return;
    log_addresses("AFTER", direction, ip);

    write16(ip + 10, inet_checksum_adjust(read16(ip + 10), acc));
    // Later fragments carry no transport header.
    const bool first_fragment = (read16(ip + 6) & 0x1FFF) == 0;
    if (!first_fragment) return;
    const uint8_t proto = ip[9];
    // TCP and UDP checksums also cover the two IP addresses through the pseudo-header, so the same
    // difference applies. The length tests keep the checksum field inside the packet.
    if (proto == 6 && total >= ihl + 20) {
        uint8_t* c = ip + ihl + 16;
        write16(c, inet_checksum_adjust(read16(c), acc));
    } else if (proto == 17 && total >= ihl + 8) {
        uint8_t* c = ip + ihl + 6;
        const uint16_t old = read16(c);
        // 0 means "no checksum" for UDP over IPv4; a computed 0 is sent as
        // its other form 0xFFFF.
        if (old != 0) {
            const uint16_t v = inet_checksum_adjust(old, acc);
            write16(c, v == 0 ? 0xFFFF : v);
        }
    }
}

// Call this once per record: a second call would find the ping timeouts already set and report a
// conflict. Both values at 0 mean keepalive was not given. In mode 0, "10 60" passes the ratio
// test (20 is not above 60) and gives a send interval of 10 and a receive timeout of 60 with the
// restart action.
void expand_keepalive(keepalive_fields* o) {
    if (o->keepalive_ping == 0 && o->keepalive_timeout == 0) return;
    const unsigned err = 0xB000;  // options error, shown as an option report
    if (o->keepalive_ping <= 0 || o->keepalive_timeout <= 0)
        TUN_MSG(err, "--keepalive parameters must be > 0");
    if (o->keepalive_ping * 2 > o->keepalive_timeout)
        TUN_MSG(
            err,
            "the second parameter to --keepalive (restart timeout=%d) must be at least twice the value of "
            "the first parameter (ping interval=%d).  A ratio of 1:5 or 1:6 would be even better.  "
            "Recommended setting is --keepalive 10 60.",
            o->keepalive_timeout, o->keepalive_ping);
    if (o->ping_send_timeout || o->ping_rec_timeout)
        TUN_MSG(
            err,
            "--keepalive conflicts with --ping, --ping-exit, or --ping-restart.  If you use --keepalive, you "
            "don't need any of the other --ping directives.");
    if (o->mode == 0) {
        o->ping_send_timeout = o->keepalive_ping;
        o->ping_rec_timeout = o->keepalive_timeout;
        o->ping_rec_timeout_action = PING_RESTART;
    } else {
        assertion_failed_break("helper.c", 0, "0");
    }
}

void shaper_set_rate(shaper* s, int rate) {
    // Zero skips both the clamp and the division. Other values are clamped first, so the cost per
    // byte matches the rate actually stored; a stored rate of 1000 gives 1000 microseconds per
    // byte.
    if (rate == 0) {
        s->rate = 0;
        s->us_per_byte = 0;
    } else {
        s->rate = integer_clamp(rate, SHAPER_MIN, SHAPER_MAX);
        s->us_per_byte = 1000000.0 / s->rate;
    }
    // A wakeup worked out under the old rate no longer applies.
    shaper_clear_wakeup(s);
}

void shaper_clear_wakeup(shaper* s) {
    s->next_send_sec = 0;
    s->next_send_usec = 0;
}

// Lowers *w to delay, in microseconds, when that is sooner, and returns whether it changed; a tie
// returns false. With *w at 2 s, a delay of 300000 sets 0 s and 300000 us. With *w at 0 s and
// 500000 us, 600000 changes nothing.
bool shaper_soonest(wakeup_time* w, int delay) {
    if (delay < 1000000) {
        if (w->sec) {
            w->sec = 0;
            w->usec = delay;
            return true;
        }
        if (delay < w->usec) {
            w->usec = delay;
            return true;
        }
        return false;
    }
    // Splits the delay so the microsecond part stays below one second: 1500000 becomes 1 s and
    // 500000 us.
    const int64_t sec = delay / 1000000;
    const int64_t usec = delay % 1000000;
    if (sec < w->sec) {
        w->sec = sec;
        w->usec = usec;
        return true;
    }
    if (sec == w->sec && usec < w->usec) {
        w->usec = usec;
        return true;
    }
    return false;
}

void shaper_announce(const shaper* s) {
    TUN_MSG(1, "Output Traffic Shaping initialized at %d bytes per second", s->rate);
}

// The result is -1 whatever the input; the warning appears only when both names are given.
int lladdr_set(const char* ifname, const char* lladdr, const env_set*) {
    if (ifname && lladdr)
        TUN_MSG(LOG_WARNING,
                "Sorry, but I don't know how to configure link layer addresses on this operating system.");
    return -1;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int alphabet_index(char c) {
    // strchr also finds the terminating zero, which would otherwise come back as index 64.
    if (c == '\0') return -1;
    const char* p = std::strchr(kAlphabet, c);
    return p ? static_cast<int>(p - kAlphabet) : -1;
}
}  // namespace

// Returns the text length without its terminator, and the caller releases *out with free. On
// failure the result is -1 and *out, if given, is null. Empty input gives an empty string and 0.
int base64_encode(const void* data, size_t size, char** out) {
    if (!out) return -1;
    *out = nullptr;
    // The text's length must fit the int result: 4 characters per 3 bytes.
    if (size > static_cast<size_t>(INT_MAX - 4) / 4 * 3) return -1;
    // Rounds up to whole groups: 4 bytes need 2 groups, so 8 characters plus the terminator.
    const size_t groups = (size + 2) / 3;
    auto* text = static_cast<char*>(std::malloc(groups * 4 + 1));
    if (!text) return -1;
    const auto* in = static_cast<const uint8_t*>(data);
    char* p = text;
    for (size_t i = 0; i < size; i += 3) {
        const size_t left = size - i;
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2) v |= in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = left > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *p++ = left > 2 ? kAlphabet[v & 0x3F] : '=';
    }
    *p = '\0';
    *out = text;
    return static_cast<int>(p - text);
}

// Returns the number of bytes written, or -1. A negative size means no limit, so out must then be
// large enough. Decoding ends at the first character outside the alphabet if it falls between
// groups, but inside a group it is an error. Bytes of earlier groups may already be in out when -1
// is returned.
int base64_decode(const char* text, void* out, int size) {
    if (!text) return -1;
    auto* q = static_cast<uint8_t*>(out);
    int written = 0;
    const char* p = text;
    while (*p == '=' || alphabet_index(*p) >= 0) {
        uint32_t v = 0;
        int pad = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p[i];
            // Ends a short group here, before the loop can read beyond the terminator.
            if (c == '\0') return -1;
            if (c == '=') {
                ++pad;
                v <<= 6;
                continue;
            }
            const int idx = alphabet_index(c);
            if (idx < 0 || pad) return -1;  // a character after '=' or outside the alphabet
            v = (v << 6) | static_cast<uint32_t>(idx);
        }
        // Three pads would leave a single character, whose 6 bits cannot fill a byte.
        if (pad > 2) return -1;
        const int n = 3 - pad;
        // Checked before the group is stored, so a limited buffer is not overrun. For "TWE=" pad
        // is 1 and n is 2: v is 0x4D6100, and shifts of 16 and 8 yield 0x4D and 0x61.
        if (size >= 0 && written + n > size) return -1;
        for (int i = 0; i < n; ++i)
            q[written++] = static_cast<uint8_t>(v >> (16 - 8 * i));
        p += 4;
    }
    return written;
}

}  // namespace tunproxy
