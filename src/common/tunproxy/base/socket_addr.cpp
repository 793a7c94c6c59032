/*
 * Turns host names and address texts into socket addresses, turns addresses back into printable
 * text, and checks the shape of address and name texts. resolve_host does the lookups and retries,
 * and resolve_ipv4 wraps it to yield a single IPv4 value. The lookup, the pause and the pending
 * signal are reached through hook accessors that fall back to local defaults. The printing
 * functions write into buffers allocated through the gc_arena the caller passes, and the link
 * variants build on sockaddr_to_text.
 */
#include "common/tunproxy/base/socket_addr.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"

namespace tunproxy {
namespace {

constexpr int kSignalUsr1 = 10;  // the one signal a lookup shrugs off

int defaultLookup(const char* host, const addrinfo* hints, addrinfo** res) {
    return getaddrinfo(host, nullptr, hints, res);
}
void defaultSleep(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
int noSignal() {
    return 0;
}

// Asks for the hooks on every call, so a lookup function installed during a pause is used from the
// next round on.
resolver_lookup_fn lookup_hook() {
    resolver_lookup_fn fn = engine_hooks_get().resolver_lookup;
    return fn ? fn : defaultLookup;
}
resolver_sleep_fn sleep_hook() {
    resolver_sleep_fn fn = engine_hooks_get().resolver_sleep;
    return fn ? fn : defaultSleep;
}
resolver_signal_fn signal_hook() {
    resolver_signal_fn fn = engine_hooks_get().resolver_pending_signal;
    return fn ? fn : noSignal;
}

char* arenaText(size_t size, gc_arena* gc) {
    return static_cast<char*>(gc_arena_malloc(size, true, gc));
}

}  // namespace

bool ipv6_addr_is_zero(const in6_addr* a) {
    for (int i = 0; i < 16; ++i)
        if (a->s6_addr[i]) return false;
    return true;
}

bool socket_address_defined(const socket_address* a) {
    if (!a) return false;
    if (a->addr.sa.sa_family == AF_INET) return a->addr.in4.sin_addr.s_addr != 0;
    if (a->addr.sa.sa_family == AF_INET6) return !ipv6_addr_is_zero(&a->addr.in6.sin6_addr);
    return false;
}

const char* resolver_error_text(int status) {
    // gai_strerror hands out constant texts, so concurrent callers never
    // share a buffer that is being rewritten.
    return gai_strerror(status);
}

// Tries the host as a numeric text first and asks for a real name lookup only if that fails.
// Returns 0 or a getaddrinfo status; after 0 the caller owns the list in *res and must release it
// with freeaddrinfo.
int resolve_host(unsigned flags, const char* host, int retry_seconds, volatile int* signal_received,
                 int family, addrinfo** res) {
    unsigned level = (flags & RESOLVE_FATAL) ? LOG_FATAL : RESOLVE_ERROR_LEVEL;
    if (flags & RESOLVE_MSG_NO_FILE) level |= LOG_NO_FILE;
    TUN_ASSERT_AT("socket_addr", __LINE__, res);
    *res = nullptr;
    if (!host) host = "::";
    if (flags & RESOLVE_RANDOMIZE)
        TUN_MSG(LOG_WARNING, "WARNING: hostname randomization disabled when crypto support is not compiled");

    // With either signal flag set, the loop below must poll for signals even if the caller gave no
    // place to store one, so a local cell stands in.
    volatile int localSignal = 0;
    if ((flags & (RESOLVE_FATAL_ON_SIGNAL | RESOLVE_WARN_ON_SIGNAL)) && !signal_received)
        signal_received = &localSignal;

    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST keeps this first attempt off the network, so numeric addresses never wait for
    // a name server.
    hints.ai_flags = AI_NUMERICHOST;
    int status = lookup_hook()(host, &hints, res);

    if (status != 0) {
        // A count of 12 / 5 = 2 gives two lookups with one pause of 5 seconds between them. Values
        // from 0 to 4 give 0, yet one lookup still runs because the count is tested after the
        // attempt.
        int lookups = (flags & RESOLVE_TRY_ONCE) ? 1 : retry_seconds / 5;
        const char* fmt = ((flags & RESOLVE_MENTION_RETRY) && retry_seconds == 0)
                              ? "RESOLVE: Cannot resolve host address: %s: %s (I would have retried this "
                                "name query if you had specified the --resolv-retry option.)"
                              : "RESOLVE: Cannot resolve host address: %s: %s";
        if (!(flags & RESOLVE_LOOKUP) || status == RESOLVE_STATUS_NONRECOVERABLE) {
            TUN_MSG(level, "RESOLVE: Cannot parse IP address: %s", host);
        } else {
            unsigned current = 0;
            // Bounded: the count only goes down, at most retry_seconds / 5 rounds.
            for (;;) {
                hints.ai_flags &= ~AI_NUMERICHOST;
                if (debug_level_get() >= 7)
                    TUN_MSG(LOG_DEBUG_TRACE, "GETADDRINFO flags=0x%04x ai_family=%d ai_socktype=%d",
                            static_cast<unsigned>(hints.ai_flags), hints.ai_family, hints.ai_socktype);
                status = lookup_hook()(host, &hints, res);
                if (signal_received) {
                    *signal_received = signal_hook()();
                    if (*signal_received == kSignalUsr1) {
                        TUN_MSG(current,
                                "RESOLVE: Ignored SIGUSR1 signal received during DNS resolution attempt");
                        *signal_received = 0;
                    } else if (*signal_received) {
                        // The lookup may have succeeded while the signal came in. Its list is
                        // released here because the status becomes a failure, and callers do not
                        // free anything after a failure.
                        if (status == 0) {
                            freeaddrinfo(*res);
                            *res = nullptr;
                        }
                        // EAI_AGAIN together with EINTR marks an interrupted lookup, as opposed to
                        // a name that does not resolve.
                        status = RESOLVE_STATUS_TEMPORARY;
                        errno = EINTR;
                        break;
                    }
                }
                if (status == 0) break;
                // Rounds with a positive count report at RESOLVE_ERROR_LEVEL; the caller's level
                // applies when the count was 0 from the start.
                current = lookups > 0 ? RESOLVE_ERROR_LEVEL : level;
                TUN_MSG(current, fmt, host, resolver_error_text(status));
                if (--lookups <= 0) break;
                sleep_hook()(5000);
            }
        }
    }

    // SIGUSR1 was already cleared in the loop, so it does not get here. A nonzero value the caller
    // passed in does, even if the numeric attempt succeeded.
    if (signal_received && *signal_received) {
        unsigned sl = (flags & RESOLVE_FATAL_ON_SIGNAL)  ? LOG_FATAL
                      : (flags & RESOLVE_WARN_ON_SIGNAL) ? LOG_WARNING
                                                         : 0;
        TUN_MSG(sl, "RESOLVE: signal received during DNS resolution attempt");
    }
    return status;
}

uint32_t resolve_ipv4(unsigned flags, const char* host, int retry_seconds, bool* succeeded) {
    addrinfo* ai = nullptr;
    int status = resolve_host(flags, host, retry_seconds, nullptr, AF_INET, &ai);
    if (status != 0 || !ai) {
        if (succeeded) *succeeded = false;
        return 0;
    }
    // Only the first entry of the list is used. Its address is copied out before the list is
    // freed.
    uint32_t a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(ai);
    if (succeeded) *succeeded = true;
    return (flags & RESOLVE_HOST_ORDER) ? ntohl(a) : a;
}

const char* ipv4_to_text(uint32_t address, unsigned flags, gc_arena* gc) {
    char* out = arenaText(64, gc);
    if (!(address == 0 && (flags & ADDR_TEXT_EMPTY_IF_ZERO))) {
        in_addr a{};
        a.s_addr = (flags & ADDR_TEXT_NET_ORDER) ? address : htonl(address);
        inet_ntop(AF_INET, &a, out, 64);
    }
    return out;
}

const char* ipv6_to_text(const in6_addr* address, gc_arena* gc) {
    char* out = arenaText(64, gc);
    char tmp[64] = {};
    // The text is built in tmp and copied with its terminator only on success, so a failed
    // conversion leaves out as it was allocated.
    if (inet_ntop(AF_INET6, address, tmp, 63)) std::memcpy(out, tmp, std::strlen(tmp) + 1);
    return out;
}

const char* sockaddr_to_text(const socket_address* a, const char* separator, unsigned flags, gc_arena* gc) {
    char* out = arenaText(128, gc);
    // This also handles null and foreign families, so the else branch further down can rely on the
    // address being IPv6.
    if (!socket_address_defined(a)) {
        std::snprintf(out, 128, "[undef]");
        return out;
    }
    char host[INET6_ADDRSTRLEN + 1] = {};
    unsigned port = 0;
    bool showPort = false;
    if (a->addr.sa.sa_family == AF_INET) {
        if (!(flags & SA_TEXT_NO_ADDRESS)) inet_ntop(AF_INET, &a->addr.in4.sin_addr, host, sizeof host);
        port = ntohs(a->addr.in4.sin_port);
        showPort =
            ((flags & SA_TEXT_PORT) || (socket_address_defined(a) && (flags & SA_TEXT_PORT_IF_DEFINED))) &&
            port != 0;
        std::snprintf(out, 128, "[AF_INET]%s", host);
    } else {
        // NI_NUMERICHOST asks for the numeric form, which avoids a reverse name lookup just to
        // print an address.
        getnameinfo(&a->addr.sa, sizeof(sockaddr_in6), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        port = ntohs(a->addr.in6.sin6_port);
        showPort = (flags & (SA_TEXT_PORT | SA_TEXT_PORT_IF_DEFINED)) && port != 0;
        std::snprintf(out, 128, "[AF_INET6]%s", host);
    }
    if (showPort) {
        // Appends behind the text already in out; 128 - n is the room left, terminator included.
        size_t n = std::strlen(out);
        std::snprintf(out + n, 128 - n, "%s%u", separator ? separator : "", port);
    }
    return out;
}

const char* sockaddr_to_text_port(const socket_address* a, gc_arena* gc) {
    return sockaddr_to_text(a, ":", SA_TEXT_PORT, gc);
}

const char* link_address_to_text(const socket_address* dest, unsigned flags, gc_arena* gc) {
    char* out = arenaText(128, gc);
    if (!dest) {
        std::snprintf(out, 128, "[NULL]");
        return out;
    }
    // The inner text lives in a temporary arena and is copied to out before that arena is freed.
    gc_arena tmp;
    std::snprintf(out, 128, "%s", sockaddr_to_text(dest, ":", flags, &tmp));
    gc_arena_free_all(&tmp);
    return out;
}

const char* link_address_to_text_port(const socket_address* dest, gc_arena* gc) {
    return link_address_to_text(dest, SA_TEXT_PORT | SA_TEXT_UNUSED, gc);
}

int ipv4_text_parse(const char* text, uint32_t* out) {
    if (out) *out = 0;
    if (!text) return 0;
    // Exactly four decimal fields of one to three digits, each below 256,
    // and nothing else: no signs, blanks, trailing text or fifth field.
    uint32_t parts[4];
    int field = 0, digits = 0;
    uint32_t value = 0;
    bool ok = true;
    for (const char* p = text;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            if (++digits > 3) ok = false;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        } else if (c == '.' || c == '\0') {
            // A field ends at a dot or at the terminator, so the last one is checked like the
            // others. The field >= 4 test also keeps a text such as "1.2.3.4.5" from writing past
            // parts[3].
            if (digits == 0 || value > 255 || field >= 4)
                ok = false;
            else
                parts[field++] = value;
            digits = 0;
            value = 0;
            if (c == '\0') break;
        } else {
            ok = false;
            break;
        }
        // Stopping at the first error also bounds value: a fourth digit ends the scan before it
        // can grow further.
        if (!ok) break;
    }
    if (ok && field == 4) {
        if (out) *out = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
        return 1;
    }
    return string_chars_in_class(text, CC_DIGIT | CC_DOT, 0) ? -1 : 0;
}

bool ipv4_text_valid(const char* text) {
    if (!text || std::strlen(text) > 15) return false;
    int run = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.')
            run = 0;
        else if (*p >= '0' && *p <= '9') {
            if (++run > 3) return false;
        } else
            return false;
    }
    uint32_t a;
    return ipv4_text_parse(text, &a) == 1;
}

bool ipv6_text_valid(const char* text) {
    if (!text || std::strlen(text) > 65) return false;
    uint8_t b[16];
    return ipv6_text_to_bytes(text, b) != 0;
}

bool dns_name_valid(const char* text) {
    if (!text) return false;
    size_t n = std::strlen(text);
    // Tests length and character set; how the dots divide the name into labels is not examined.
    return n >= 1 && n <= 255 && string_chars_in_class(text, CC_ALNUM | CC_DASH | CC_DOT, 0);
}

bool host_text_valid(const char* text, bool allow_names) {
    return ipv4_text_valid(text) || (allow_names && dns_name_valid(text));
}

bool mac_text_valid(const char* text) {
    // 17 characters fit six groups of two hex digits with five colons. A third digit in a row
    // without a colon fails below.
    if (!text || std::strlen(text) > 17) return false;
    int run = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == ':')
            run = 0;
        else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            if (++run > 2) return false;
        } else
            return false;
    }
    return true;
}

// Adds byte by byte from the last one, moving the overflow into carry. For ::ff plus 1, byte 15
// sums to 256 and becomes 0 with carry 1, and byte 14 becomes 1, giving ::100. An overflow out of
// byte 0 is dropped, so the address wraps around.
in6_addr ipv6_add(in6_addr base, uint32_t add) {
    uint32_t carry = add;
    for (int i = 15; i >= 0 && carry > 0; --i) {
        uint32_t sum = base.s6_addr[i] + (carry & 0xFF);
        base.s6_addr[i] = static_cast<uint8_t>(sum);
        carry = (carry >> 8) + (sum >> 8);
    }
    return base;
}

// Any family other than the two IP ones is reported as "AF_UNSPEC".
const char* address_family_name(int family) {
    switch (family) {
        case AF_INET:
            return "AF_INET";
        case AF_INET6:
            return "AF_INET6";
        default:
            return "AF_UNSPEC";
    }
}

}  // namespace tunproxy
