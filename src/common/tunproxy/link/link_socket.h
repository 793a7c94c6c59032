#pragma once
// The link endpoint: the option-driven path's own socket towards its peer.
// UDP or TCP over IPv4 or IPv6, optional binding to a local address, the
// peer's name resolved with retries, TCP connect with retries, TCP listen and
// accept (also on a descriptor handed over by a super-server), and passage
// through an HTTP CONNECT or SOCKS 5 proxy. The socket I/O of the endpoint
// (stream framing, queued receives and sends) is link_stream.h; the endpoint
// is a link_socket, so every function there takes it as it is.
//
// Life: link_new -> link_setup_phase1 (settings, socket, binding, first
// resolution) -> link_setup_phase2 (I/O records, connection) -> in use ->
// link_close. Phase 2 ends early on any pending signal: the caller restarts
// (10) or stops (15).

#include <cstdint>
#include <string>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/options/link_proto.h"
#include "common/tunproxy/link/link_stream.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/base/socket_addr.h"

namespace tunproxy {

struct http_proxy_info;
struct socks_proxy_info;
struct link_endpoint;
struct env_set;
struct argv;

// Local, configured remote and actual (in use) addresses of a link. Owned by
// the caller (the instance) so that they can outlive the endpoint across a
// restart.
struct link_socket_addr {
    socket_address local{};
    socket_address remote{};
    socket_address actual{};
};

// What the packet path needs to know of a link; a child instance over a
// datagram link keeps its own copy.
struct link_socket_info {
    link_socket_addr* lsa = nullptr;
    bool connection_established = false;
    const char* ipchange_command = nullptr;  // the --ipchange text (not owned), or null
    const void* plugins = nullptr;           // opaque, passed through
    bool remote_float = false;
    int proto = PROTO_NONE;  // always equal to the endpoint's proto
};

// Endpoint modes.
constexpr int LS_MODE_DEFAULT = 0;
constexpr int LS_MODE_TCP_LISTEN = 1;       // listen only
constexpr int LS_MODE_TCP_ACCEPT_FROM = 2;  // accept from a given listening endpoint

// Super-server modes.
constexpr int INETD_NONE = 0;
constexpr int INETD_WAIT = 1;
constexpr int INETD_NOWAIT = 2;

// Socket flags.
constexpr unsigned SF_TCP_NODELAY = 2;
constexpr unsigned SF_HOST_RANDOMIZE = 8;
constexpr unsigned SF_DATAGRAM = 0x10;  // set on datagram sockets at creation

// The settings link_setup_phase1 stores; strings are copied.
struct link_settings {
    const char* local_host = nullptr;
    int local_port = 0;
    const char* remote_host = nullptr;
    int remote_port = 0;
    int proto = PROTO_UDPv4;
    int mode = LS_MODE_DEFAULT;
    const link_endpoint* accept_from = nullptr;  // mode 2: the listening endpoint
    http_proxy_info* http_proxy = nullptr;       // not owned
    socks_proxy_info* socks_proxy = nullptr;     // not owned
    bool bind_local = false;
    bool remote_float = false;
    int inetd = INETD_NONE;
    link_socket_addr* lsa = nullptr;  // required
    const char* ipchange_command = nullptr;
    const void* plugins = nullptr;
    int resolve_retry_seconds = 0;
    int connect_retry_seconds = 5;
    int connect_timeout = 10;
    int connect_retry_max = 0;  // 0: no limit
    int mtu_discover_type = -1;
    int rcvbuf = 0;  // 0: leave as is
    int sndbuf = 0;
    unsigned sockflags = 0;
    bool connection_profiles_defined = false;
    int gremlin = 0;
};

// The endpoint record. sd (the socket), proto, reads, writes, stream_buf and
// stream_reset are those of link_socket.
struct link_endpoint : link_socket {
    link_socket_info info;
    int ctrl_sd = -1;  // TCP connection to the SOCKS server while UDP runs through it
    bool connection_profiles_defined = false;

    std::string remote;  // host text, or empty
    int remote_port = 0;
    std::string local;
    int local_port = 0;
    bool bind_local = false;

    int inetd = INETD_NONE;
    int mode = LS_MODE_DEFAULT;

    int resolve_retry_seconds = 0;
    int connect_retry_seconds = 0;
    int connect_timeout = 0;
    int connect_retry_max = 0;
    int mtu_discover_type = -1;
    int rcvbuf = 0;
    int sndbuf = 0;
    bool remote_resolved = false;
    unsigned sockflags = 0;

    http_proxy_info* http_proxy = nullptr;
    socks_proxy_info* socks_proxy = nullptr;
    socket_address socks_relay{};  // where relayed datagrams go and come from

    std::string proxy_dest_host;  // the real peer when a proxy is used
    int proxy_dest_port = 0;

    int gremlin = 0;  // non-zero low 3 bits keep the socket open at close
};

// --- addresses ---
bool sockaddr_defined(const socket_address* a);
bool actual_defined(const link_socket_addr* lsa);
bool sockaddr_same_address(const socket_address* a, const socket_address* b);
void sockaddr_clear_address(socket_address* a);
void sockaddr_copy_address(socket_address* dst, const socket_address* src);
int family_sockaddr_size(int family);
// AF_INET / AF_INET6 of a protocol, or for PROTO_NONE of a numeric host text
// (AF_INET when the text is no numeric address).
int guess_family(int proto, const char* host);
// The protocol to compare with a peer's (the other end of a TCP server is a
// client and the reverse with remote set; IPv6 rows fold to IPv4).
int proto_peer(int proto, bool remote);
bool link_is_stream(const link_endpoint* sock);

// --- record and phases ---
link_endpoint* link_new();
void link_setup_phase1(link_endpoint* sock, const link_settings* s);
void link_setup_phase2(link_endpoint* sock, const frame* fr, volatile int* signal_received);
// Closes the sockets and frees the record (kept alive and open when the low
// three bits of gremlin are set).
void link_close(link_endpoint* sock);
void close_socket_handle(int* sd);

// --- socket operations ---
void link_create_socket(link_endpoint* sock);
void apply_socket_buffers(int sd, int rcvbuf, int sndbuf);
bool apply_tcp_nodelay(int sd);
bool link_apply_sockflags(link_endpoint* sock, unsigned sockflags);
void link_set_buffer_sizes(link_endpoint* sock, int rcvbuf, int sndbuf);
void bind_local_address(int sd, const socket_address* local, const char* label);
void link_bind_local(link_endpoint* sock);
// Phase 1 or 2. The Winsock-style resolver status (0 on success).
int link_resolve_remote(link_endpoint* sock, int phase, const char** remote_dynamic,
                        volatile int* signal_received);
void refresh_remote(const char* host, socket_address* addr, bool* changed, unsigned sockflags);
void listen_prepare(const socket_address* local, int sd, bool do_listen, bool nonblock);
int accept_connection(int sd, socket_address* actual, bool nowait);
int listen_and_accept(int sd, socket_address* actual, const char* remote_dynamic, bool* remote_changed,
                      const socket_address* local, bool do_listen, bool nowait,
                      volatile int* signal_received);
void log_tcp_established(const socket_address* peer);
// 0 when connected, else a Winsock-style error (WSAETIMEDOUT when the
// time-out ran out); a pending signal lands in the cell and gives 0.
int connect_nonblocking(int sd, const socket_address* remote, int connect_timeout,
                        volatile int* signal_received);
void connect_with_retry(int* sd, const socket_address* local, bool bind_local, socket_address* remote,
                        bool connection_profiles_defined, const char* remote_dynamic, bool* remote_changed,
                        int connect_retry_seconds, int connect_timeout, int connect_retry_max,
                        unsigned sockflags, volatile int* signal_received);
bool make_nonblocking(int sd);

// --- peer changes and packets ---
void link_peer_initiated(link_socket_info* info, const socket_address* peer, const char* common_name,
                         env_set* es);
// "%sc %s %s" of the --ipchange command and the peer (address, port) or, without
// the command, "%s %s".
void ipchange_argv(argv* a, const link_socket_info* info, bool include_cmd);
// Whether a packet from `from` may be taken: always with --float or without a
// configured remote, else only from the remote's address (and port, on a
// datagram link).
bool link_incoming_allowed(const link_socket_info* info, const socket_address* from);
void link_reject_incoming(const link_socket_info* info, const socket_address* from, buffer* buf);
void link_no_outgoing_addr();
uint32_t link_current_remote_ipv4(const link_endpoint* sock);
void frame_apply_path_mtu(frame* fr, int pmtu, int proto);
void frame_add_stream_prefix(frame* fr, int proto);

// Completes a queued receive into buf (stream: one whole packet or length
// 0); `from` gets the sender of a datagram. Datagrams through a SOCKS relay
// are unwrapped here (anything not from the relay is emptied).
int link_read(link_endpoint* sock, buffer* buf, socket_address* from);
// Queues one packet to `to` (ignored on a stream); through a SOCKS relay the
// datagram is wrapped here (the frame must reserve 10 bytes of head room).
int link_write(link_endpoint* sock, buffer* buf, const socket_address* to);

// --- resolver statuses ---
// The resolver's EAI_* status as the Winsock-style value callers test
// (WSAHOST_NOT_FOUND 11001, WSATRY_AGAIN 11002, WSANO_RECOVERY 11003, ...).
int resolver_status_wsa(int eai_status);
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;
// The pause between polls and retries and the source of pending signals are
// engine_hooks' link_sleep and link_pending_signal when given.

}  // namespace tunproxy
