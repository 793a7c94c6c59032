/*
 * Builds the comma-separated text that describes a tunnel's settings and compares it with the text
 * received from the peer. options_string writes one side's view; with remote set, it writes what
 * the peer should produce for itself, so equal strings mean matching settings. options_cmp_equal
 * gives the yes-or-no answer, while the options_warning functions split both texts into items and
 * log each difference. The comparison functions write a terminator into the received buffer, so it
 * must be writable.
 */
#include "common/tunproxy/options/options_string.h"

#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/link_proto.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/road/tap_netsh.h"

namespace tunproxy {

namespace {

constexpr unsigned kSkewFlags = log_category(0x33) | 4;

// Maps a protocol to the name used in the options text. IPv6 variants fold into their IPv4 names,
// so the address family never counts as a mismatch. With remote set, the TCP roles also swap: a
// TCPv6 server yields the TCPv4 client, which is what its client writes about itself.
int proto_peer(int proto, bool remote) {
    TUN_ASSERT_TEXT("socket.c", 2455, proto >= 0 && proto < PROTO_N, "proto >= 0 && proto < PROTO_N");
    if (remote) {
        if (proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER) return PROTO_TCPv4_CLIENT;
        if (proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv6_CLIENT) return PROTO_TCPv4_SERVER;
        if (proto == PROTO_UDPv6) return PROTO_UDPv4;
        return proto;
    }
    if (proto == PROTO_UDPv6) return PROTO_UDPv4;
    if (proto == PROTO_TCPv6_SERVER) return PROTO_TCPv4_SERVER;
    if (proto == PROTO_TCPv6_CLIENT) return PROTO_TCPv4_CLIENT;
    return proto;
}

const char* printable(const char* s, gc_arena* gc) {
    return string_replace_bad_chars_copy(s, CC_PRINT, CC_CR | CC_NEWLINE, '.', gc);
}

// The first item of text with the keyword of item, or null.
bool find_item(const char* text, const char* keyword, char out[OPTION_STRING_SIZE]) {
    buffer b;
    buffer_set_read(&b, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    char item[TOKEN_LINE_SIZE];
    const size_t klen = std::strlen(keyword);
    while (buffer_read_token(&b, ',', item)) {
        if (!item[0]) continue;
        const char* blank = std::strchr(item, ' ');
        const size_t ilen = blank ? static_cast<size_t>(blank - item) : std::strlen(item);
        // Comparing lengths first demands a whole keyword: "tun" does not match "tun-mtu 1500",
        // but "tun-mtu" does. out is written only on a match.
        if (ilen == klen && !std::strncmp(item, keyword, klen)) {
            strncpy_terminated(out, item, OPTION_STRING_SIZE);
            return true;
        }
    }
    return false;
}

void scan(const char* p1, const char* p2, bool report_inconsistent, const char* b1_name, const char* b2_name,
          unsigned flags) {
    gc_scope gc;
    buffer b;
    buffer_set_read(&b, reinterpret_cast<const uint8_t*>(p1), std::strlen(p1));
    char item[TOKEN_LINE_SIZE];
    while (buffer_read_token(&b, ',', item)) {
        // The protocol item is left out of the per-item report, though options_cmp_equal still
        // compares it as part of the whole string.
        if (!item[0] || !std::strncmp(item, "proto ", 6)) continue;
        char keyword[TOKEN_LINE_SIZE];
        strncpy_terminated(keyword, item, sizeof keyword);
        if (char* blank = std::strchr(keyword, ' ')) *blank = '\0';
        char other[OPTION_STRING_SIZE];
        if (find_item(p2, keyword, other)) {
            if (report_inconsistent && std::strcmp(item, other) != 0)
                TUN_MSG(flags, "WARNING: '%s' is used inconsistently, %s='%s', %s='%s'",
                        printable(keyword, gc.get()), b1_name, printable(item, gc.get()), b2_name,
                        printable(other, gc.get()));
        } else {
            TUN_MSG(flags, "WARNING: '%s' is present in %s config but missing in %s config, %s='%s'",
                    printable(keyword, gc.get()), b1_name, b2_name, b1_name, printable(item, gc.get()));
        }
    }
}

// Runs scan in both directions. Only the first pass reports differing values, so a mismatch is
// logged once; the second adds just the items that the local text lacks.
void warning_flags(char* actual, const char* expected, size_t actual_len, unsigned flags) {
    gc_scope gc;
    if (actual_len > 0) actual[actual_len - 1] = '\0';
    buffer local = buffer_alloc_gc(OPTION_STRING_SIZE + 16, gc.get());
    buffer remote = buffer_alloc_gc(OPTION_STRING_SIZE + 16, gc.get());
    // The prefix turns the leading "V4" into an item with keyword "version", so differing versions
    // show up as an inconsistent value instead of two missing items.
    buffer_append_printf(&local, "version %s", expected);
    buffer_append_printf(&remote, "version %s", actual);
    scan(BSTR(&local), BSTR(&remote), true, "local", "remote", flags);
    scan(BSTR(&remote), BSTR(&local), false, "remote", "local", flags);
}

}  // namespace

// Both peers' results are compared character by character, so item order and spelling are part of
// the format. The returned text lives in gc.
char* options_string(const options* o, const frame* f, const tuntap_t* tt, bool remote, gc_arena* gc) {
    buffer out = buffer_alloc_gc(OPTION_STRING_SIZE, gc);
    buffer_append_printf(&out, "V4");
    buffer_append_printf(&out, ",dev-type %s", device_type_name(tuntap_device_type(o->dev, o->dev_type)));
    buffer_append_printf(&out, ",link-mtu %d", f->link_mtu);
    buffer_append_printf(&out, ",tun-mtu %d", frame_max_rw_tun(f));
    const int proto = o->ce.proto;
    // The range is tested first because proto_peer asserts on a protocol outside it.
    buffer_append_printf(&out, ",proto %s",
                         proto >= 0 && proto < PROTO_N ? proto_to_text(proto_peer(proto, remote), true)
                                                       : "[unknown protocol]");
    if (o->tun_ipv6 && o->mode == 0) buffer_append_printf(&out, ",tun-ipv6");
    if (o->mode == 0) {
        tuntap_t* temp = nullptr;
        const dev_kind type = tuntap_device_type(o->dev, o->dev_type);
        // Without a live device, a temporary record made from the options supplies the ifconfig
        // item; it is released below once its text has been appended.
        if (!tt && (type == dev_kind::tun || type == dev_kind::tap)) {
            temp = init_tun(o->dev, o->dev_type, o->topology, o->ifconfig_local, o->ifconfig_remote_netmask,
                            o->ifconfig_ipv6_local, o->ifconfig_ipv6_netbits, o->ifconfig_ipv6_remote, 0, 0,
                            false, nullptr);
            tt = temp;
        }
        if (tt) {
            gc_scope local;
            const char* ifc = ifconfig_options_string(tt, remote, o->ifconfig_nowarn, local.get());
            if (ifc[0]) buffer_append_printf(&out, ",ifconfig %s", ifc);
        }
        if (temp) {
            std::free(temp->actual_name);
            delete temp;
        }
    }
    if (o->ce.fragment) buffer_append_printf(&out, ",mtu-dynamic");
    return BSTR(&out);
}

char* options_string_version(const char* s, gc_arena* gc) {
    buffer out = buffer_alloc_gc(4, gc);
    char two[3] = {};
    // Room for two characters and the terminator: "V4,dev-type tun" gives "V4".
    strncpy_terminated(two, s, sizeof two);
    buffer_append_printf(&out, "%s", two);
    return BSTR(&out);
}

bool options_cmp_equal(char* actual, const char* expected, size_t actual_len) {
    if (actual_len == 0) return true;
    actual[actual_len - 1] = '\0';
    // Differing version prefixes only log a note and the differences; the result is still true, so
    // version skew alone does not count as a mismatch.
    if (std::strncmp(actual, expected, 2) != 0) {
        TUN_MSG(kSkewFlags, "NOTE: Options consistency check may be skewed by version differences");
        warning_flags(actual, expected, actual_len, kSkewFlags);
        return true;
    }
    return std::strcmp(actual, expected) == 0;
}

void options_warning(char* actual, const char* expected) {
    // Counting the terminator makes the forced terminating write land on the existing one, so no
    // character is lost.
    warning_flags(actual, expected, std::strlen(actual) + 1, LOG_WARNING);
}

void options_warning_safe(char* actual, const char* expected, size_t actual_len) {
    warning_flags(actual, expected, actual_len, LOG_WARNING);
}

}  // namespace tunproxy
