#pragma once
// SOCKS 5 proxy client (RFC 1928, user name and password of RFC 1929): the
// proxy record, the handshake, CONNECT and UDP ASSOCIATE with their reply
// parsing, and the 10-byte header of relayed UDP datagrams.

#include <cstdint>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/base/socket_addr.h"

namespace tunproxy {

struct socks_proxy_info {
    bool defined = false;
    bool retry = false;
    char server[128] = {};
    int port = 0;
    char authfile[256] = {};
};

constexpr int SOCKS_READ_TIMEOUT_MS = 5000;
constexpr int SOCKS_HOST_MAX = 255;
constexpr int SIGNAL_RESTART = 10;  // SIGUSR1
constexpr int SIGNAL_TERMINATE = 15;

socks_proxy_info* socks_proxy_create(const char* server, int port, const char* authfile, bool retry);
void socks_proxy_free(socks_proxy_info* p);

bool socks_handshake(socks_proxy_info* p, int sd, volatile int* signal_received);
bool socks_username_password_auth(socks_proxy_info* p, int sd, volatile int* signal_received);
bool recv_socks_reply(int sd, socket_address* relay, volatile int* signal_received);
bool establish_socks_proxy_passthru(socks_proxy_info* p, int sd, const char* host, int port,
                                    volatile int* signal_received);
// The relay's address: the proxy's own address when it answers 0.0.0.0.
bool socks_udp_associate(socks_proxy_info* p, int ctrl_sd, int udp_sd, socket_address* relay,
                         volatile int* signal_received);
// Strips the header of a datagram received from `from`; anything that is not
// from the relay, too short, fragmented or not IPv4 is emptied.
void socks_udp_unwrap(buffer* buf, const socket_address* from, const socket_address* relay,
                      socket_address* peer);
int socks_udp_wrap(buffer* buf, const socket_address* peer);
void socks_frame_reserve(frame* frame);
// The readiness wait and the signal source are engine_hooks' socks_wait and
// socks_pending_signal when given.

}  // namespace tunproxy
