/*
 * Speaks the client side of SOCKS 5 over an already connected TCP socket. A handshake settles the
 * authentication method, with a username and password exchange if the proxy has a credentials
 * file, and then either a connect request turns the socket into a tunnel to the host or an
 * associate request yields a UDP relay address. With a relay, each datagram passes through
 * socks_udp_wrap on its way out and socks_udp_unwrap on its way in. Replies are read one byte at a
 * time, with a time-out and a signal check per byte, and a failed setup leaves a restart or
 * terminate signal for the caller.
 */
#include "common/tunproxy/link/socks.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/tunproxy/options/credentials.h"
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/sig.h"

namespace tunproxy {

namespace {

constexpr unsigned SOCKET_ERROR_FLAGS = 0x1000121;
constexpr unsigned PROTOCOL_ERROR_FLAGS = 0x1000021;

// Returns what poll does: positive when readable, 0 on time-out, negative on failure. A hook that
// replaces it must keep to this, since read_byte tells the cases apart by it.
int default_wait(int sd, int timeout_ms) {
    pollfd p{sd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}

// One byte from the proxy within the time-out; false after reporting.
bool read_byte(int sd, uint8_t* c, const char* fn, volatile int* signal_received) {
    const engine_hooks& hooks = engine_hooks_get();
    const socks_wait_fn wait = hooks.socks_wait ? hooks.socks_wait : default_wait;
    const socks_signal_fn pending =
        hooks.socks_pending_signal ? hooks.socks_pending_signal : signal_latch_poll;
    // The time-out covers this one byte, so a slow proxy can take longer than that for a whole
    // reply.
    const int status = wait(sd, SOCKS_READ_TIMEOUT_MS);
    const int sig = pending();
    if (signal_received) *signal_received = sig;
    // Tested before the wait status, because a signal handler makes poll return -1 and a plain
    // interruption would otherwise be logged as a read failure.
    if (sig) return false;
    if (status == 0) {
        TUN_MSG(SOCKET_ERROR_FLAGS, "%s: TCP port read timeout expired", fn);
        return false;
    }
    if (status < 0) {
        TUN_MSG(SOCKET_ERROR_FLAGS, "%s: TCP port read failed on select()", fn);
        return false;
    }
    // Taking a single byte leaves anything behind the reply in the socket, where the tunnel's own
    // reads find it. A connection closed by the proxy gives 0 and counts as a failure.
    if (::recv(sd, c, 1, MSG_NOSIGNAL) != 1) {
        TUN_MSG(SOCKET_ERROR_FLAGS, "%s: TCP port read failed on recv()", fn);
        return false;
    }
    return true;
}

// Makes one send call and treats a partial count as failure. MSG_NOSIGNAL turns a connection
// closed by the proxy into an error return instead of a SIGPIPE.
bool send_all(int sd, const uint8_t* data, size_t n) {
    return ::send(sd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

void failure_signal(const socks_proxy_info* p, volatile int* signal_received) {
    // A signal noted by read_byte takes precedence; the retry setting decides only when none was
    // seen.
    if (signal_received && !*signal_received) *signal_received = p->retry ? SIGNAL_RESTART : SIGNAL_TERMINATE;
}

}  // namespace

socks_proxy_info* socks_proxy_create(const char* server, int port, const char* authfile, bool retry) {
    TUN_ASSERT_TEXT("socks", 70, server != nullptr, "server");
    TUN_ASSERT_TEXT("socks", 71, port >= 1 && port <= 65535, "legal_ipv4_port (port)");
    void* mem = std::calloc(1, sizeof(socks_proxy_info));
    if (!mem) fatal_out_of_memory();
    // Built in calloc memory, so the object has to be released through socks_proxy_free, which
    // pairs the destructor with std::free; a plain delete would not match.
    auto* p = new (mem) socks_proxy_info();
    strncpy_terminated(p->server, server, sizeof p->server);
    p->port = port;
    if (authfile) strncpy_terminated(p->authfile, authfile, sizeof p->authfile);
    p->retry = retry;
    p->defined = true;
    return p;
}

void socks_proxy_free(socks_proxy_info* p) {
    if (!p) return;
    p->~socks_proxy_info();
    std::free(p);
}

bool socks_username_password_auth(socks_proxy_info* p, int sd, volatile int* signal_received) {
    static const char* fn = "socks_username_password_auth";
    user_pass creds;
    if (!read_user_credentials(&creds, p->authfile, "SOCKS Proxy", GET_USER_PASS_MANAGEMENT)) {
        TUN_MSG(LOG_ERROR, "SOCKS failed to get username/password.");
        return false;
    }
    const size_t ulen = std::strlen(creds.username);
    const size_t plen = std::strlen(creds.password);
    // Each length travels in a single byte. The limit also bounds the copies below: at most 3 +
    // 255 + 255 = 513 bytes go into the 516-byte request.
    if (ulen > 255 || plen > 255) {
        user_pass_wipe(&creds);
        TUN_MSG(LOG_ERROR,
                "SOCKS username and/or password exceeds 255 characters.  Authentication not possible.");
        return false;
    }
    uint8_t request[516];
    // The layout is version 1, name length, name, password length, password. A 3-letter name with
    // a 6-letter password makes 3 + 3 + 6 = 12 bytes.
    request[0] = 1;
    request[1] = static_cast<uint8_t>(ulen);
    std::memcpy(request + 2, creds.username, ulen);
    request[2 + ulen] = static_cast<uint8_t>(plen);
    std::memcpy(request + 3 + ulen, creds.password, plen);
    const bool sent = send_all(sd, request, 3 + ulen + plen);
    // The secret leaves memory as soon as it is out.
    explicit_bzero(request, sizeof request);
    user_pass_wipe(&creds);
    // Checked after the wiping, so that a failed send leaves no copy of the password behind
    // either.
    if (!sent) {
        TUN_MSG(SOCKET_ERROR_FLAGS, "%s: TCP port write failed on send()", fn);
        return false;
    }
    uint8_t reply[2];
    for (uint8_t& c : reply) {
        if (!read_byte(sd, &c, fn, signal_received)) return false;
    }
    // The second byte is the status, where 0 means accepted; the version byte before it is not
    // examined.
    if (reply[1] != 0) {
        TUN_MSG(PROTOCOL_ERROR_FLAGS, "socks_username_password_auth: server refused the authentication");
        return false;
    }
    return true;
}

bool socks_handshake(socks_proxy_info* p, int sd, volatile int* signal_received) {
    static const char* fn = "socks_handshake";
    // A credentials file selects method 2 (username and password), otherwise 0 (none). Since just
    // one method is offered, any other answer, including the proxy's 0xFF for "none acceptable",
    // ends the handshake.
    const uint8_t method = p->authfile[0] ? 2 : 0;
    const uint8_t request[3] = {5, 1, method};
    if (!send_all(sd, request, sizeof request)) {
        TUN_MSG(SOCKET_ERROR_FLAGS, "%s: TCP port write failed on send()", fn);
        return false;
    }
    uint8_t reply[2];
    for (uint8_t& c : reply) {
        if (!read_byte(sd, &c, fn, signal_received)) return false;
    }
    if (reply[0] != 5) {
        TUN_MSG(PROTOCOL_ERROR_FLAGS, "socks_handshake: Socks proxy returned bad status");
        return false;
    }
    if (reply[1] != method) {
        TUN_MSG(PROTOCOL_ERROR_FLAGS, "socks_handshake: Socks proxy returned unexpected auth");
        return false;
    }
    if (method == 2) return socks_username_password_auth(p, sd, signal_received);
    return true;
}

// Reads a reply; *atyp gets its address type.
static bool read_reply(int sd, socket_address* relay, volatile int* signal_received, int* atyp) {
    static const char* fn = "recv_socks_reply";
    if (relay) {
        *relay = socket_address{};
        relay->addr.in4.sin_family = AF_INET;
    }
    uint8_t buf[22] = {};
    int alen = 0;
    int len = 0;
    // The length is unknown until the fifth byte, so len stays 0 and keeps the loop going until
    // then.
    for (int i = 0; len == 0 || i < len; ++i) {
        uint8_t c;
        if (!read_byte(sd, &c, fn, signal_received)) return false;
        // A reply with a domain name can reach 4 + 256 + 2 = 262 bytes. What exceeds the buffer is
        // still read, so that the socket stands exactly behind the reply, but is not stored.
        if (i < static_cast<int>(sizeof buf)) buf[i] = c;
        if (i == 3) *atyp = c;
        // Byte 4 is the first address byte and, for a domain name, its length. The total is 4 +
        // alen + 2 for the port: 10 for IPv4, 22 for IPv6, and 12 for a 5-letter name (alen 6).
        if (i == 4) {
            if (*atyp == 1)
                alen = 4;
            else if (*atyp == 3)
                alen = 1 + c;
            else if (*atyp == 4)
                alen = 16;
            else {
                TUN_MSG(PROTOCOL_ERROR_FLAGS, "recv_socks_reply: Socks proxy returned bad address type");
                return false;
            }
            len = 4 + alen + 2;
        }
    }
    if (buf[0] != 5 || buf[1] != 0) {
        TUN_MSG(PROTOCOL_ERROR_FLAGS, "recv_socks_reply: Socks proxy returned bad reply");
        return false;
    }
    // Address and port are already in network byte order and are copied as they are. For other
    // address types the relay keeps its zero address, so a caller that needs it must look at atyp.
    if (*atyp == 1 && relay) {
        std::memcpy(&relay->addr.in4.sin_addr.s_addr, buf + 4, 4);
        std::memcpy(&relay->addr.in4.sin_port, buf + 8, 2);
    }
    return true;
}

// For callers that do not care about the address type, such as the connect request, which passes a
// null relay and uses nothing but success or failure.
bool recv_socks_reply(int sd, socket_address* relay, volatile int* signal_received) {
    int atyp = 0;
    return read_reply(sd, relay, signal_received, &atyp);
}

bool establish_socks_proxy_passthru(socks_proxy_info* p, int sd, const char* host, int port,
                                    volatile int* signal_received) {
    bool ok = false;
    // The loop runs once; each break leads to the single place below that sets the failure signal.
    do {
        if (!socks_handshake(p, sd, signal_received)) break;
        const size_t hlen = std::strlen(host);
        if (hlen > SOCKS_HOST_MAX) {
            // A shortened name would lead to another host.
            TUN_MSG(PROTOCOL_ERROR_FLAGS,
                    "establish_socks_proxy_passthru: host name longer than %d bytes: %.40s...",
                    SOCKS_HOST_MAX, host);
            break;
        }
        uint8_t request[5 + SOCKS_HOST_MAX + 2];
        request[0] = 5;
        request[1] = 1;
        request[2] = 0;
        // Address type 3 sends the host as a name, which leaves its resolution to the proxy.
        request[3] = 3;
        request[4] = static_cast<uint8_t>(hlen);
        std::memcpy(request + 5, host, hlen);
        // The port goes out high byte first: 1194 becomes 4 and 170. An 11-letter host gives a
        // request of 7 + 11 = 18 bytes.
        request[5 + hlen] = static_cast<uint8_t>(port >> 8);
        request[6 + hlen] = static_cast<uint8_t>(port);
        if (!send_all(sd, request, 7 + hlen)) {
            TUN_MSG(SOCKET_ERROR_FLAGS, "establish_socks_proxy_passthru: TCP port write failed on send()");
            break;
        }
        if (!recv_socks_reply(sd, nullptr, signal_received)) break;
        ok = true;
    } while (false);
    if (!ok) failure_signal(p, signal_received);
    return ok;
}

// The association lasts as long as the control connection, so the caller has to keep ctrl_sd open
// while it uses the relay.
bool socks_udp_associate(socks_proxy_info* p, int ctrl_sd, int udp_sd, socket_address* relay,
                         volatile int* signal_received) {
    (void)udp_sd;
    bool ok = false;
    do {
        if (!socks_handshake(p, ctrl_sd, signal_received)) break;
        // Command 3 asks for a UDP relay. The zero address and port mean that the client does not
        // announce where its datagrams will come from.
        const uint8_t request[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
        if (!send_all(ctrl_sd, request, sizeof request)) {
            TUN_MSG(SOCKET_ERROR_FLAGS, "establish_socks_proxy_passthru: TCP port write failed on send()");
            break;
        }
        *relay = socket_address{};
        int atyp = 0;
        if (!read_reply(ctrl_sd, relay, signal_received, &atyp)) break;
        // Must precede the zero test: read_reply leaves the address at zero for a name or IPv6
        // relay, which would then be mistaken for "any address".
        if (atyp != 1) {
            TUN_MSG(PROTOCOL_ERROR_FLAGS,
                    "socks_udp_associate: Socks proxy returned a relay address that is not IPv4");
            break;
        }
        if (relay->addr.in4.sin_addr.s_addr == 0) {
            // "Any address": the relay listens on the proxy's own address.
            socket_address proxy{};
            socklen_t len = sizeof proxy.addr;
            if (::getpeername(ctrl_sd, &proxy.addr.sa, &len) != 0 || proxy.addr.sa.sa_family != AF_INET) {
                TUN_MSG(SOCKET_ERROR_FLAGS, "socks_udp_associate: the proxy's address is unknown");
                break;
            }
            // Replaces the address alone; the relay port from the reply stays.
            relay->addr.in4.sin_addr = proxy.addr.in4.sin_addr;
        }
        ok = true;
    } while (false);
    if (!ok) failure_signal(p, signal_received);
    return ok;
}

void socks_udp_unwrap(buffer* buf, const socket_address* from, const socket_address* relay,
                      socket_address* peer) {
    const uint8_t* d = buffer_ptr(buf);
    const bool from_relay = from && relay && from->addr.sa.sa_family == AF_INET &&
                            from->addr.in4.sin_addr.s_addr == relay->addr.in4.sin_addr.s_addr &&
                            from->addr.in4.sin_port == relay->addr.in4.sin_port;
    // The length is tested before the header bytes are read. Fragments (d[2] not 0) and address
    // types other than IPv4 are dropped by emptying the buffer, and peer is then left unchanged.
    if (!from_relay || BLEN(buf) < 10 || d[2] != 0 || d[3] != 1) {
        buf->len = 0;
        return;
    }
    *peer = socket_address{};
    peer->addr.in4.sin_family = AF_INET;
    // The header names the original sender: 2 reserved bytes, fragment, type, 4 address bytes and
    // 2 port bytes. Without these 10 bytes, a 110-byte datagram leaves 100 bytes of payload.
    std::memcpy(&peer->addr.in4.sin_addr.s_addr, d + 4, 4);
    std::memcpy(&peer->addr.in4.sin_port, d + 8, 2);
    buf_advance(buf, 10);
}

// The peer must be IPv4 and the buffer needs 10 bytes of headroom, or the assertion below fails.
// Returns the number of bytes added.
int socks_udp_wrap(buffer* buf, const socket_address* peer) {
    uint8_t* head = buffer_prepend(buf, 10);
    TUN_ASSERT_TEXT("socks", 560, head != nullptr, "buf_defined (&head)");
    head[0] = head[1] = head[2] = 0;
    head[3] = 1;
    std::memcpy(head + 4, &peer->addr.in4.sin_addr.s_addr, 4);
    std::memcpy(head + 8, &peer->addr.in4.sin_port, 2);
    return 10;
}

void socks_frame_reserve(frame* frame) {
    // Accounts for the header that socks_udp_wrap puts in front. It adds up, so a second call for
    // the same frame would reserve 20 bytes.
    frame->extra_link += 10;
}

}  // namespace tunproxy
