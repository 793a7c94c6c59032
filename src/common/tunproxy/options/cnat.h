#pragma once
// The option-driven path's small helpers: client NAT (rewrites source or
// destination IPv4 addresses of tunnelled packets by network), the
// keepalive expansion into ping settings, the traffic shaper's rate record,
// the link-layer address stub and base64.

#include <cstddef>
#include <cstdint>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/options/event_timer.h"

namespace tunproxy {

struct env_set;

// --- client NAT ---
constexpr int CN_SNAT = 0;
constexpr int CN_DNAT = 1;
constexpr int CN_OUTGOING = 0;
constexpr int CN_INCOMING = 1;
constexpr int MAX_CLIENT_NAT = 64;

struct client_nat_entry {
    int type = CN_SNAT;
    uint32_t network = 0;  // network byte order, as are the two below
    uint32_t netmask = 0;
    uint32_t foreign_network = 0;
};

struct client_nat_list {
    int n = 0;
    client_nat_entry entries[MAX_CLIENT_NAT];
};

client_nat_list* client_nat_list_new(gc_arena* gc);
client_nat_list* client_nat_list_clone(const client_nat_list* src, gc_arena* gc);
void client_nat_list_append(client_nat_list* dest, const client_nat_list* src);
// Parses and appends one entry; errors are logged at msglevel (fatal with
// LOG_FATAL) and add nothing.
void client_nat_add(client_nat_list* list, const char* type, const char* network, const char* netmask,
                    const char* foreign_network, unsigned msglevel);
void client_nat_print(const client_nat_list* list);
// Rewrites one IPv4 packet in place; anything that is not a whole IPv4
// packet is left alone.
void client_nat_rewrite(const client_nat_list* list, buffer* ipbuf, int direction);

// --- keepalive ---
constexpr int PING_RESTART = 2;
struct keepalive_fields {
    int mode = 0;  // 0 point-to-point; the only mode here
    int keepalive_ping = 0;
    int keepalive_timeout = 0;
    int ping_send_timeout = 0;
    int ping_rec_timeout = 0;
    int ping_rec_timeout_action = 0;
};
void expand_keepalive(keepalive_fields* o);

// --- shaper ---
constexpr int SHAPER_MIN = 100;
constexpr int SHAPER_MAX = 100000000;
struct shaper {
    int rate = 0;  // bytes per second
    int64_t next_send_sec = 0;
    int64_t next_send_usec = 0;
    double us_per_byte = 0;
};
void shaper_set_rate(shaper* s, int rate);
void shaper_clear_wakeup(shaper* s);
bool shaper_soonest(wakeup_time* wakeup, int delay_usec);
void shaper_announce(const shaper* s);

// --- link-layer address ---
int lladdr_set(const char* ifname, const char* lladdr, const env_set* es);

// --- base64 (RFC 4648 alphabet) ---
// *out gets a heap text the caller frees; returns its length or -1.
int base64_encode(const void* data, size_t size, char** out);
// Returns the number of bytes written or -1; size < 0 means no limit.
// Decoding stops quietly at the first byte outside the alphabet.
int base64_decode(const char* text, void* out, int size);

}  // namespace tunproxy
