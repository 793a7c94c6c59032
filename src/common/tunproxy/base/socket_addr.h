#pragma once
// Address resolution and printing of the tunnel engine: host names and
// address texts to IPv4/IPv6 addresses with the engine's retry rules and
// messages, and addresses back to text.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

// Flags of resolve_host / resolve_ipv4.
constexpr unsigned RESOLVE_LOOKUP = 0x01;         // look names up, not only numeric texts
constexpr unsigned RESOLVE_FATAL = 0x02;          // failures at the caller's level are fatal
constexpr unsigned RESOLVE_HOST_ORDER = 0x04;     // resolve_ipv4 returns host byte order
constexpr unsigned RESOLVE_MENTION_RETRY = 0x08;  // hint at the retry option in the failure text
constexpr unsigned RESOLVE_FATAL_ON_SIGNAL = 0x10;
constexpr unsigned RESOLVE_WARN_ON_SIGNAL = 0x20;
constexpr unsigned RESOLVE_MSG_NO_FILE = 0x40;  // messages only to the output callback
constexpr unsigned RESOLVE_TRY_ONCE = 0x80;
constexpr unsigned RESOLVE_DATAGRAM = 0x100;   // accepted, no effect
constexpr unsigned RESOLVE_RANDOMIZE = 0x200;  // only logs that it is unavailable

// Flags of ipv4_to_text.
constexpr unsigned ADDR_TEXT_EMPTY_IF_ZERO = 1;
constexpr unsigned ADDR_TEXT_NET_ORDER = 2;

// Flags of sockaddr_to_text and link_address_to_text.
constexpr unsigned SA_TEXT_PORT_IF_DEFINED = 1;
constexpr unsigned SA_TEXT_PORT = 2;
constexpr unsigned SA_TEXT_UNUSED = 4;
constexpr unsigned SA_TEXT_NO_ADDRESS = 8;

// Message level of resolver errors (category 4, error, level 1).
constexpr unsigned RESOLVE_ERROR_LEVEL = 0x4000021;

// An IPv4 or IPv6 socket address, whichever the family says.
struct socket_address {
    union {
        sockaddr sa;
        sockaddr_in in4;
        sockaddr_in6 in6;
    } addr;
};

bool ipv6_addr_is_zero(const in6_addr* a);
bool socket_address_defined(const socket_address* a);

// Resolver status values this code itself produces and tests for.
constexpr int RESOLVE_STATUS_TEMPORARY = EAI_AGAIN;
constexpr int RESOLVE_STATUS_NONRECOVERABLE = EAI_FAIL;

int resolve_host(unsigned flags, const char* host, int retry_seconds, volatile int* signal_received,
                 int family, addrinfo** res);
uint32_t resolve_ipv4(unsigned flags, const char* host, int retry_seconds, bool* succeeded);

// The resolver's text for a status. Each call gets its own text (it never
// points into a buffer a concurrent caller may overwrite).
const char* resolver_error_text(int status);

const char* ipv4_to_text(uint32_t address, unsigned flags, gc_arena* gc);
const char* ipv6_to_text(const in6_addr* address, gc_arena* gc);
const char* sockaddr_to_text(const socket_address* a, const char* separator, unsigned flags, gc_arena* gc);
const char* sockaddr_to_text_port(const socket_address* a, gc_arena* gc);
// The text of a link's destination address ("[NULL]" for none).
const char* link_address_to_text(const socket_address* dest, unsigned flags, gc_arena* gc);
const char* link_address_to_text_port(const socket_address* dest, gc_arena* gc);

// 1: a dotted quad (stored, network order); -1: only digits and dots but not
// a valid quad; 0: something else (may be a host name).
int ipv4_text_parse(const char* text, uint32_t* out);
bool ipv4_text_valid(const char* text);
bool ipv6_text_valid(const char* text);
bool dns_name_valid(const char* text);
bool host_text_valid(const char* text, bool allow_names);
bool mac_text_valid(const char* text);

in6_addr ipv6_add(in6_addr base, uint32_t add);
const char* address_family_name(int family);

// Hooks (engine_hooks) that make resolution deterministic in tests and
// connect it to the signal handling: the lookup function (getaddrinfo by
// default), the pause between lookups (a real sleep by default) and the
// pending signal (none by default).
using resolver_lookup_fn = int (*)(const char* host, const addrinfo* hints, addrinfo** res);
using resolver_sleep_fn = void (*)(unsigned ms);
using resolver_signal_fn = int (*)();

}  // namespace tunproxy
