/*
 * Opens, connects and closes the tunnel's TCP or UDP socket with POSIX calls, turning errno values
 * into Winsock-style codes. link_setup_phase1 copies the settings, puts a configured proxy in the
 * peer's place and normally creates, binds and first resolves; link_setup_phase2 must follow, to
 * finish resolving, prepare the I/O buffers and run the accept, connect or proxy exchange. Both
 * work on the shared link_socket_addr record, where remote is the expected peer and actual the one
 * in use. Waiting is done in one-second polls that end when the signal cell becomes nonzero, so
 * that cell is tested before a result is used. link_read and link_write then carry packets until
 * link_close.
 */
#include "common/tunproxy/link/link_socket.h"
#include "common/tunproxy/options/options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/fragment.h"
#include "common/tunproxy/link/http_proxy.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/option_table.h"
#include "common/tunproxy/link/sig.h"
#include "common/tunproxy/base/socket_addr_env.h"
#include "common/tunproxy/link/socks.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

namespace k = qor::platform::kernel;

namespace {

// Messages with this level follow set_last_error_errno, so that the stored error belongs to the
// socket call that failed.
constexpr unsigned SOCKERR_FATAL = LOG_FATAL | LOG_WITH_SYSERR;  // 0x110
// VERBOSE7, TRACE9 and SOCKET_INFO3 messages are sent behind debug_level_get() checks for 7, 9 and
// 3, so their arguments are not even formatted at lower levels.
constexpr unsigned VERBOSE7 = 0x46000087;
constexpr unsigned TRACE9 = 0x46000089;
constexpr unsigned INFO_ERROR = 0x1000021;
// Used after set_last_error_errno has stored a code; INFO_ERROR is for messages that carry their
// whole explanation in the text.
constexpr unsigned INFO_SOCKERR = 0x1000121;
constexpr unsigned SOCKET_INFO3 = 0x2b000003;

// Stands in when no link_sleep hook is installed.
void default_sleep(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The latch is polled first, and the static record's pending signal counts only when the latch
// gives 0.
int default_signal() {
    const int s = signal_latch_poll();
    return s ? s : siginfo_static().pending;
}

// Waits in the accept and connect loops come through here, so an installed hook replaces real
// time. The time-outs count these calls and do not read a clock.
void link_sleep(unsigned ms) {
    const link_sleep_fn fn = engine_hooks_get().link_sleep;
    (fn ? fn : default_sleep)(ms);
}

// Moves a pending signal into the cell; the signal now in force.
int read_signal(volatile int* cell) {
    // The hook is looked up on each call, so one installed later takes effect at the next poll.
    const link_signal_fn fn = engine_hooks_get().link_pending_signal;
    const int s = (fn ? fn : default_signal)();
    // Without a cell the signal is returned but stored nowhere; the caller has to act on it at
    // once.
    if (!cell) return s;
    // A zero poll must not overwrite the cell, or a signal stored there earlier, such as a restart
    // request, would be lost.
    if (s) *cell = s;
    return *cell;
}

// Call this right after the failing system call, since later calls may change errno. The
// translated code is what k::lastError() gives back, as connect_nonblocking relies on.
void set_last_error_errno(int e) {
    k::setLastError(socket_error_from_errno(e));
}

// The text is allocated in gc, so it lasts no longer than the caller's scope.
const char* errno_text(int e, gc_arena* gc) {
    return win32_error_text(socket_error_from_errno(e), gc);
}

// SOCK_CLOEXEC is set at creation, leaving no moment in which a program started by another thread,
// or later by run_script, could inherit the descriptor.
int new_socket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

// Also called for every reconnect in connect_with_retry, since a socket whose connect failed is
// closed and not used again.
int create_tcp_socket(int family) {
    const int sd = new_socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (sd < 0) {
        set_last_error_errno(errno);
        TUN_MSG(SOCKERR_FATAL, "Cannot create TCP socket");
    }
    // A restarted server binds its port again at once, as Windows allows,
    // even while the last connection is in TIME_WAIT.
    const int on = 1;
    ::setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return sd;
}

// Unlike the TCP variant it does not set SO_REUSEADDR, so a second bind to a UDP port already in
// use fails.
int create_udp_socket(int family) {
    const int sd = new_socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (sd < 0) {
        set_last_error_errno(errno);
        TUN_MSG(SOCKERR_FATAL,
                family == AF_INET6 ? "UDP: Cannot create UDP6 socket" : "UDP: Cannot create UDP socket");
    }
    return sd;
}

// Shared by the first lookup and by refresh_remote, so that both choose among several addresses in
// the same way.
unsigned resolve_flags_base(unsigned sockflags) {
    return RESOLVE_LOOKUP | RESOLVE_DATAGRAM | ((sockflags & SF_HOST_RANDOMIZE) ? RESOLVE_RANDOMIZE : 0);
}

// Looks once without blocking: above 0 is ready, 0 not ready, below 0 an error left in errno. The
// kernel also reports POLLERR and POLLHUP unasked, so a positive result does not prove success;
// connect_nonblocking reads SO_ERROR for that reason.
int poll_one(int sd, short events) {
    pollfd p{sd, events, 0};
    int n;
    // An interrupted poll says nothing about the socket, so it is repeated and not reported as an
    // error.
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// UDP is neither server nor client by these two tests, so it skips both the listen and the connect
// branch of phase 2.
bool is_server(int proto) {
    return proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER;
}
bool is_client(int proto) {
    return proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv6_CLIENT;
}

}  // namespace

// Maps getaddrinfo results to Winsock numbers. Call it straight after the lookup, because the
// EAI_SYSTEM case reads errno. A code without a case of its own becomes WSANO_RECOVERY.
int resolver_status_wsa(int eai) {
    switch (eai) {
        case 0:
            return 0;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
        // These two codes are not defined by every C library, hence the preprocessor tests.
        case EAI_NODATA:
            return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return WSANO_DATA;
#endif
        case EAI_MEMORY:
            return 8;  // WSA_NOT_ENOUGH_MEMORY
        case EAI_FAMILY:
            return 10047;  // WSAEAFNOSUPPORT
        case EAI_SOCKTYPE:
            return 10044;  // WSAESOCKTNOSUPPORT
        case EAI_BADFLAGS:
            return static_cast<int>(WSAEINVAL);
        case EAI_SERVICE:
            return 10109;  // WSATYPE_NOT_FOUND
        case EAI_SYSTEM:
            return static_cast<int>(socket_error_from_errno(errno));
        default:
            return WSANO_RECOVERY;
    }
}

// --- addresses ---

bool sockaddr_defined(const socket_address* a) {
    return socket_address_defined(a);
}

// Accepts a null record, which counts as having no address.
bool actual_defined(const link_socket_addr* lsa) {
    return lsa && sockaddr_defined(&lsa->actual);
}

// Gives the length bind and connect need: 16 for IPv4 and 28 for IPv6 on Linux. An unknown family
// yields 0, which accept_connection takes as having nothing to compare with.
int family_sockaddr_size(int family) {
    switch (family) {
        case AF_INET:
            return static_cast<int>(sizeof(sockaddr_in));
        case AF_INET6:
            return static_cast<int>(sizeof(sockaddr_in6));
        default:
            return 0;
    }
}

// Compares the address alone and ignores the port, so a TCP client calling from a changing source
// port still matches. Both families must be IPv4 or IPv6 or the assertion fires, so callers check
// sockaddr_defined first.
bool sockaddr_same_address(const socket_address* a, const socket_address* b) {
    const int fa = a->addr.sa.sa_family;
    const int fb = b->addr.sa.sa_family;
    TUN_ASSERT_TEXT("socket", 2201, (fa == AF_INET || fa == AF_INET6) && (fb == AF_INET || fb == AF_INET6),
                    "0");
    // Addresses of two families never name the same peer.
    if (fa != fb) return false;
    if (fa == AF_INET) return a->addr.in4.sin_addr.s_addr == b->addr.in4.sin_addr.s_addr;
    return std::memcmp(&a->addr.in6.sin6_addr, &b->addr.in6.sin6_addr, 16) == 0;
}

// Keeps the family and port and zeroes the address, which turns the record into the wildcard of
// that family. Other families are left as they are.
void sockaddr_clear_address(socket_address* a) {
    if (a->addr.sa.sa_family == AF_INET)
        a->addr.in4.sin_addr.s_addr = 0;
    else if (a->addr.sa.sa_family == AF_INET6)
        a->addr.in6.sin6_addr = in6addr_any;
}

// Copies family and address but leaves the port in dst alone. Phase 2 depends on this when it
// moves a changed peer address into remote, whose port must stay as configured.
void sockaddr_copy_address(socket_address* dst, const socket_address* src) {
    if (src->addr.sa.sa_family == AF_INET) {
        dst->addr.sa.sa_family = AF_INET;
        dst->addr.in4.sin_addr = src->addr.in4.sin_addr;
    } else if (src->addr.sa.sa_family == AF_INET6) {
        dst->addr.sa.sa_family = AF_INET6;
        dst->addr.in6.sin6_addr = src->addr.in6.sin6_addr;
    }
}

// A concrete protocol decides the family by itself. For PROTO_NONE the host text decides: "::1"
// parses as IPv6, while a host name fails the numeric parse and falls back to IPv4.
int guess_family(int proto, const char* host) {
    if (proto != PROTO_NONE) return proto_family(proto);
    if (!host) return AF_INET;
    addrinfo hints{};
    // AI_NUMERICHOST keeps this a pure text parse, so guessing the family never waits for a name
    // server.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* ai = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &ai) != 0 || !ai) return AF_INET;
    const int family = ai->ai_family;
    ::freeaddrinfo(ai);
    return family;
}

// Gives the protocol as its IPv4 form, seen from the other end when remote is true.
// PROTO_TCPv6_SERVER becomes PROTO_TCPv4_CLIENT with remote and PROTO_TCPv4_SERVER without, which
// lets two ends on different IP versions compare equal.
int proto_peer(int proto, bool remote) {
    TUN_ASSERT_TEXT("socket", 2397, proto >= 0 && proto < PROTO_N, "proto >= 0 && proto < PROTO_N");
    if (remote) {
        switch (proto) {
            case PROTO_TCPv4_SERVER:
            case PROTO_TCPv6_SERVER:
                return PROTO_TCPv4_CLIENT;
            case PROTO_TCPv4_CLIENT:
            case PROTO_TCPv6_CLIENT:
                return PROTO_TCPv4_SERVER;
            case PROTO_UDPv6:
                return PROTO_UDPv4;
            default:
                return proto;
        }
    }
    switch (proto) {
        case PROTO_UDPv6:
            return PROTO_UDPv4;
        case PROTO_TCPv6_SERVER:
            return PROTO_TCPv4_SERVER;
        case PROTO_TCPv6_CLIENT:
            return PROTO_TCPv4_CLIENT;
        default:
            return proto;
    }
}

// A null endpoint counts as not being a stream.
bool link_is_stream(const link_endpoint* sock) {
    return sock && !proto_is_datagram(sock->info.proto);
}

// --- socket operations ---

void close_socket_handle(int* sd) {
    // The handle is reset to -1 after closing, so a second call does nothing and cannot close a
    // descriptor number the system has since reused.
    if (sd && *sd >= 0) {
        ::close(*sd);
        *sd = -1;
    }
}

// Reads the current flags first so that O_NONBLOCK is added to them and the others survive. On
// failure the translated error is already stored for the caller's message.
bool make_nonblocking(int sd) {
    const int fl = ::fcntl(sd, F_GETFL);
    if (fl < 0) {
        set_last_error_errno(errno);
        return false;
    }
    if (::fcntl(sd, F_SETFL, fl | O_NONBLOCK) < 0) {
        set_last_error_errno(errno);
        return false;
    }
    return true;
}

// Must run before the buffers are set and the address is bound, as both use sock->sd. The datagram
// flag is recorded here from the protocol.
void link_create_socket(link_endpoint* sock) {
    switch (sock->info.proto) {
        case PROTO_UDPv4:
            sock->sd = create_udp_socket(AF_INET);
            sock->sockflags |= SF_DATAGRAM;
            // UDP through a SOCKS proxy needs a second socket: the association is negotiated over
            // this TCP connection, while packets travel on sd.
            if (sock->socks_proxy) sock->ctrl_sd = create_tcp_socket(AF_INET);
            break;
        case PROTO_TCPv4_SERVER:
        case PROTO_TCPv4_CLIENT:
            sock->sd = create_tcp_socket(AF_INET);
            break;
        case PROTO_UDPv6:
            sock->sd = create_udp_socket(AF_INET6);
            sock->sockflags |= SF_DATAGRAM;
            break;
        case PROTO_TCPv6_SERVER:
        case PROTO_TCPv6_CLIENT:
            sock->sd = create_tcp_socket(AF_INET6);
            break;
        default:
            TUN_ASSERT_TEXT("socket", 1204, false, "0");
    }
}

// A size of 0 leaves the system's default in place. A refused size is logged as a note and set-up
// goes on.
void apply_socket_buffers(int sd, int rcvbuf, int sndbuf) {
    auto get = [sd](int opt) {
        int v = 0;
        socklen_t len = sizeof v;
        // A size that cannot be read shows as 0 in the log line and has no other effect.
        if (::getsockopt(sd, SOL_SOCKET, opt, &v, &len) != 0 || len != sizeof v) return 0;
        return v;
    };
    // The old sizes must be read before the calls below, or the log line would show the new value
    // twice.
    const int old_snd = get(SO_SNDBUF);
    const int old_rcv = get(SO_RCVBUF);
    if (sndbuf && ::setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0)
        TUN_MSG(LOG_WARNING, "NOTE: setsockopt SO_SNDBUF=%d failed", sndbuf);
    if (rcvbuf && ::setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
        TUN_MSG(LOG_WARNING, "NOTE: setsockopt SO_RCVBUF=%d failed", rcvbuf);
    if (debug_level_get() >= 3) {
        // The sizes are read back because the kernel may adjust a request; Linux, for one, stores
        // twice the value asked for, within its limits.
        TUN_MSG(SOCKET_INFO3, "Socket Buffers: R=[%d->%d] S=[%d->%d]", old_rcv, get(SO_RCVBUF), old_snd,
                get(SO_SNDBUF));
    }
}

// Turns off Nagle's algorithm, which would otherwise hold back small packets while earlier data is
// unacknowledged. Failure costs latency but not correctness, so it is noted and returned, not made
// fatal.
bool apply_tcp_nodelay(int sd) {
    const int on = 1;
    if (::setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        TUN_MSG(LOG_WARNING, "NOTE: setsockopt TCP_NODELAY=%d failed", on);
        return false;
    }
    if (debug_level_get() >= 3) TUN_MSG(SOCKET_INFO3, "Socket flags: TCP_NODELAY=%d succeeded", on);
    return true;
}

// Stores the given word in place of the old flags. The result is false when there is no open
// socket or when TCP_NODELAY was asked for and refused.
bool link_apply_sockflags(link_endpoint* sock, unsigned sockflags) {
    if (!sock || sock->sd < 0) return false;
    sock->sockflags = sockflags;
    if (sockflags & SF_TCP_NODELAY) return apply_tcp_nodelay(sock->sd);
    return true;
}

// The sizes are remembered as well as applied; without an open socket neither happens.
void link_set_buffer_sizes(link_endpoint* sock, int rcvbuf, int sndbuf) {
    if (!sock || sock->sd < 0) return;
    sock->rcvbuf = rcvbuf;
    sock->sndbuf = sndbuf;
    apply_socket_buffers(sock->sd, rcvbuf, sndbuf);
}

// The label says in the log which socket failed: "SOCKS", "TCP/UDP" or "TCP Client".
void bind_local_address(int sd, const socket_address* local, const char* label) {
    const int len = family_sockaddr_size(local->addr.sa.sa_family);
    if (::bind(sd, &local->addr.sa, static_cast<socklen_t>(len)) != 0) {
        // errno is saved first, because building the message can run calls that change it.
        const int e = errno;
        gc_scope gc;
        TUN_MSG(LOG_FATAL, "%s: Socket bind failed on local address %s: %s", label,
                sockaddr_to_text(local, ":", SA_TEXT_PORT, gc.get()), errno_text(e, gc.get()));
    }
}

// Fills in the local address unless one is already defined, then binds if asked. An address kept
// from an earlier run is used as it stands, with its port.
void link_bind_local(link_endpoint* sock) {
    socket_address* local = &sock->info.lsa->local;
    const char* host = sock->local.empty() ? nullptr : sock->local.c_str();
    if (!sockaddr_defined(local)) {
        // With a concrete protocol the family follows from it, so the address matches the socket
        // link_create_socket made.
        const int family = guess_family(sock->info.proto, host);
        if (family == AF_INET6) {
            *local = socket_address{};
            local->addr.in6.sin6_family = AF_INET6;
            if (host) {
                addrinfo* ai = nullptr;
                const int status = resolve_host(RESOLVE_LOOKUP | RESOLVE_FATAL | RESOLVE_WARN_ON_SIGNAL, host,
                                                0, nullptr, AF_INET6, &ai);
                if (status != 0 || !ai) {
                    TUN_MSG(LOG_FATAL, "getaddr6() failed for local \"%s\": %s", host,
                            resolver_error_text(status));
                } else {
                    std::memcpy(&local->addr.in6, ai->ai_addr, sizeof(sockaddr_in6));
                    ::freeaddrinfo(ai);
                }
            }
            // The port is written after the lookup, since copying the resolved address replaces
            // the whole sockaddr_in6, port included.
            local->addr.in6.sin6_port = htons(static_cast<uint16_t>(sock->local_port));
        } else {
            *local = socket_address{};
            local->addr.in4.sin_family = AF_INET;
            local->addr.in4.sin_addr.s_addr =
                host ? resolve_ipv4(RESOLVE_LOOKUP | RESOLVE_FATAL | RESOLVE_WARN_ON_SIGNAL, host, 0, nullptr)
                     : 0;
            local->addr.in4.sin_port = htons(static_cast<uint16_t>(sock->local_port));
        }
    }
    if (sock->bind_local) {
        // For UDP over SOCKS the local address is given to the control connection, and the UDP
        // socket is left for the system to bind.
        if (sock->socks_proxy && sock->info.proto == PROTO_UDPv4)
            bind_local_address(sock->ctrl_sd, local, "SOCKS");
        else
            bind_local_address(sock->sd, local, "TCP/UDP");
    }
}

// Resolves the peer name into lsa->remote and chooses lsa->actual. Phase 1 may fail quietly,
// leaving remote_resolved false so that phase 2 tries again; after a success further calls return
// 0 at once. The result is a Winsock-style status, 0 for success.
int link_resolve_remote(link_endpoint* sock, int phase, const char** remote_dynamic,
                        volatile int* signal_received) {
    if (sock->remote_resolved) return 0;
    link_socket_addr* lsa = sock->info.lsa;
    int status = 0;
    if (!sockaddr_defined(&lsa->remote)) {
        const char* host = sock->remote.empty() ? nullptr : sock->remote.c_str();
        const int family = guess_family(sock->info.proto, host);
        lsa->remote = socket_address{};
        // The family is set before the lookup so that it survives when no host is configured. A
        // server open to every peer ends up with this family, no address and the port.
        lsa->remote.addr.sa.sa_family = static_cast<sa_family_t>(family);
        if (host) {
            unsigned flags = resolve_flags_base(sock->sockflags);
            int retry = 0;
            // With connection profiles and endless retries, phase 1 adds no flags and phase 2 asks
            // for a single fatal attempt, so one dead name does not hold up the set-up for ever.
            if (sock->connection_profiles_defined && sock->resolve_retry_seconds == RESOLVE_RETRY_INFINITE) {
                if (phase == 2) flags |= RESOLVE_TRY_ONCE | RESOLVE_FATAL;
            } else if (phase == 1) {
                // A retry time of 0 leaves no second chance, so the failure is made fatal already
                // in phase 1. Otherwise phase 1 tolerates it.
                if (sock->resolve_retry_seconds == 0) flags |= RESOLVE_FATAL | RESOLVE_MENTION_RETRY;
            } else if (phase == 2) {
                // Phase 1 was fatal for a retry time of 0, so a name still unresolved here must
                // have a nonzero one.
                TUN_ASSERT_TEXT("socket", 1000, sock->resolve_retry_seconds != 0, "0");
                flags |= RESOLVE_FATAL;
                retry = sock->resolve_retry_seconds;
            } else {
                TUN_ASSERT_TEXT("socket", 1004, false, "0");
            }
            addrinfo* ai = nullptr;
            const int eai = resolve_host(flags, host, retry, signal_received, family, &ai);
            // The status is converted at once, while errno still belongs to the lookup.
            status = resolver_status_wsa(eai);
            if (eai == 0 && ai) {
                // The copy length follows the family returned, as an IPv4 result is shorter than
                // an IPv6 one and must not be read past its end.
                const size_t n = ai->ai_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
                lsa->remote = socket_address{};
                std::memcpy(&lsa->remote.addr, ai->ai_addr, n);
                ::freeaddrinfo(ai);
                if (debug_level_get() >= 7) {
                    TUN_MSG(VERBOSE7, "RESOLVE_REMOTE flags=0x%04x phase=%d rrs=%d sig=%d status=%d", flags,
                            phase, retry, signal_received ? *signal_received : -1, status);
                }
            }
            // Leaves before actual is set and before remote_resolved becomes true, so an
            // interrupted lookup is not taken for a finished one.
            if (signal_received && *signal_received) return status;
            if (eai != 0) {
                // Without a signal cell, as in phase 1, the failure shows only in the status and
                // in remote_resolved staying false. With a cell it asks for a restart.
                if (signal_received) *signal_received = SIGNAL_RESTART;
                return status;
            }
        }
        // The port is set after the lookup because the resolved address overwrote the record. It
        // is stored in network byte order.
        if (lsa->remote.addr.sa.sa_family == AF_INET6)
            lsa->remote.addr.in6.sin6_port = htons(static_cast<uint16_t>(sock->remote_port));
        else
            lsa->remote.addr.in4.sin_port = htons(static_cast<uint16_t>(sock->remote_port));
    }
    // An actual address left in the shared record by an earlier connection is preferred to the
    // newly resolved one. The caller's dynamic name is then dropped, so that reconnects do not
    // resolve it again and replace that address.
    if (sockaddr_defined(&lsa->actual)) {
        gc_scope gc;
        TUN_MSG(1, "TCP/UDP: Preserving recently used remote address: %s",
                link_address_to_text_port(&lsa->actual, gc.get()));
        if (remote_dynamic) *remote_dynamic = nullptr;
    } else {
        lsa->actual = lsa->remote;
    }
    sock->remote_resolved = true;
    return status;
}

// Looks the name up again in the family addr already has and replaces the address if it differs,
// keeping the port. A failed lookup leaves addr as it was, so the caller goes on with the last
// known one.
void refresh_remote(const char* host, socket_address* addr, bool* changed, unsigned sockflags) {
    if (!host) return;
    const int family = addr->addr.sa.sa_family;
    addrinfo* ai = nullptr;
    if (resolve_host(resolve_flags_base(sockflags), host, 1, nullptr, family, &ai) != 0 || !ai) return;
    // Filling in an address not known before is no change of the peer (a
    // super-server's connection is checked against the name resolved here).
    const bool known = sockaddr_defined(addr);
    if (family == AF_INET && ai->ai_family == AF_INET) {
        const uint32_t fresh = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        // A zero result is never stored, as it would turn a known peer into an undefined address.
        if (fresh && fresh != addr->addr.in4.sin_addr.s_addr) {
            addr->addr.in4.sin_addr.s_addr = fresh;
            if (changed && known) *changed = true;
        }
    } else if (family == AF_INET6 && ai->ai_family == AF_INET6) {
        const auto* fresh = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        if (std::memcmp(&fresh->sin6_addr, &addr->addr.in6.sin6_addr, 16) != 0) {
            // The whole sockaddr_in6 is copied, which would replace the port with the lookup's, so
            // it is saved and put back.
            const in_port_t port = addr->addr.in6.sin6_port;
            std::memcpy(&addr->addr.in6, fresh, sizeof(sockaddr_in6));
            addr->addr.in6.sin6_port = port;
            if (changed && known) *changed = true;
        }
    }
    ::freeaddrinfo(ai);
}

// The two switches are independent: a socket handed over by a super-server skips listen(), and
// plain listen mode leaves non-blocking mode to the end of phase 2.
void listen_prepare(const socket_address* local, int sd, bool do_listen, bool nonblock) {
    if (do_listen) {
        gc_scope gc;
        TUN_MSG(1, "Listening for incoming TCP connection on %s", sockaddr_to_text_port(local, gc.get()));
        if (::listen(sd, 1) != 0) {
            set_last_error_errno(errno);
            TUN_MSG(SOCKERR_FATAL, "TCP: listen() failed");
        }
    }
    if (nonblock && !make_nonblocking(sd)) TUN_MSG(SOCKERR_FATAL, "Set socket to non-blocking mode failed");
}

// Returns the connected descriptor and stores its peer in actual, or returns -1. With nowait that
// descriptor is sd itself, so the caller must not close sd separately.
int accept_connection(int sd, socket_address* actual, bool nowait) {
    // Read before actual is cleared on the next line. A record without a family gives 0 and turns
    // off the length check below.
    const int expected = family_sockaddr_size(actual->addr.sa.sa_family);
    *actual = socket_address{};
    if (nowait) {
        // The super-server handed over the connection itself: its peer is
        // the one to use (waiting for an accept here would never end).
        socket_address peer{};
        socklen_t len = sizeof peer.addr;
        if (::getpeername(sd, &peer.addr.sa, &len) != 0) {
            set_last_error_errno(errno);
            TUN_MSG(INFO_SOCKERR, "TCP: getpeername() failed");
            return -1;
        }
        *actual = peer;
        return sd;
    }
    socket_address peer{};
    socklen_t len = sizeof(sockaddr_in6);
    // On Linux the new socket does not inherit non-blocking mode from the listener; phase 2 sets
    // it afterwards.
    const int new_sd = ::accept4(sd, &peer.addr.sa, &len, SOCK_CLOEXEC);
    if (new_sd < 0) {
        set_last_error_errno(errno);
        if (debug_level_get() >= 1) TUN_MSG(INFO_SOCKERR, "TCP: accept(%d) failed", sd);
        return -1;
    }
    // A peer whose address length differs from the expected family's, say 28 when 16 was expected,
    // is closed and treated as a failed accept.
    if (expected != 0 && static_cast<int>(len) != expected) {
        TUN_MSG(INFO_ERROR, "TCP: Received strange incoming connection with unknown address length=%d",
                static_cast<int>(len));
        ::close(new_sd);
        return -1;
    }
    *actual = peer;
    return new_sd;
}

void log_tcp_established(const socket_address* peer) {
    gc_scope gc;
    TUN_MSG(1, "TCP connection established with %s", sockaddr_to_text_port(peer, gc.get()));
}

// On entry actual holds the expected peer, on success the connected one. A signal returns the
// listening sd still open, success returns the new descriptor, and -1 comes with a terminate
// signal when a handed-over connection fails.
int listen_and_accept(int sd, socket_address* actual, const char* remote_dynamic, bool* remote_changed,
                      const socket_address* local, bool do_listen, bool nowait,
                      volatile int* signal_received) {
    // The expected peer must be saved before actual is cleared, since it is what each caller is
    // checked against.
    socket_address remote_verify = *actual;
    int new_sd = -1;
    *actual = socket_address{};
    // The socket is made non-blocking because a client may vanish between poll and accept; a
    // blocking accept would then wait beyond the reach of the signal check.
    listen_prepare(local, sd, do_listen, true);
    // Polls once a second until a peer that passes the check arrives or a
    // signal asks to stop.
    for (;;) {
        const int status = poll_one(sd, POLLIN);
        // Tested before the poll result, so a stop request wins over a waiting connection.
        // Returning sd keeps the descriptor with the caller, whose link_close will close it.
        if (read_signal(signal_received)) return sd;
        if (status < 0) {
            set_last_error_errno(errno);
            TUN_MSG(INFO_SOCKERR, "TCP: select() failed");
        }
        if (status <= 0) {
            link_sleep(1000);
            continue;
        }
        new_sd = accept_connection(sd, actual, nowait);
        if (new_sd >= 0) {
            // The name is resolved again for each accepted connection, so a peer with a changing
            // address is compared with its current one.
            refresh_remote(remote_dynamic, &remote_verify, remote_changed, 0);
            // Without a defined expected address any peer is accepted. Otherwise the address must
            // match; the port is not compared.
            if (sockaddr_defined(&remote_verify) && !sockaddr_same_address(&remote_verify, actual)) {
                gc_scope gc;
                TUN_MSG(LOG_WARNING, "TCP NOTE: Rejected connection attempt from %s due to --remote setting",
                        sockaddr_to_text_port(actual, gc.get()));
                if (::close(new_sd) != 0) {
                    set_last_error_errno(errno);
                    TUN_MSG(SOCKERR_FATAL, "TCP: close socket failed (new_sd)");
                }
                new_sd = -1;
                if (nowait) {
                    // The handed-over connection was the only one there will be.
                    if (signal_received) *signal_received = SIGNAL_TERMINATE;
                    return -1;
                }
            } else {
                break;
            }
        } else if (nowait) {
            if (signal_received) *signal_received = SIGNAL_TERMINATE;
            return -1;
        }
        // Reached after a failed accept or a rejected peer. The pause keeps a repeated failure
        // from turning into a busy loop.
        link_sleep(1000);
    }
    // One peer is served per call, so the listener is closed once it has connected. With nowait,
    // sd and new_sd are the same descriptor and closing it would end the session.
    if (!nowait && ::close(sd) != 0) {
        set_last_error_errno(errno);
        TUN_MSG(SOCKERR_FATAL, "TCP: close socket failed (sd)");
    }
    log_tcp_established(actual);
    return new_sd;
}

// Returns 0 when connected, otherwise a Winsock-style code. It also returns 0 when a signal
// arrives, so the caller must look at the signal before taking 0 as success.
int connect_nonblocking(int sd, const socket_address* remote, int connect_timeout,
                        volatile int* signal_received) {
    if (!make_nonblocking(sd)) return static_cast<int>(k::lastError());
    const socklen_t len = static_cast<socklen_t>(family_sockaddr_size(remote->addr.sa.sa_family));
    // A local peer may connect immediately, in which case there is nothing to wait for.
    if (::connect(sd, &remote->addr.sa, len) == 0) return 0;
    // With these three codes the loop below goes on to wait for the result; other errors are final
    // and returned at once.
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
        set_last_error_errno(errno);
        return static_cast<int>(socket_error_from_errno(errno));
    }
    // Bounded by the time-out: one poll a second.
    for (;;) {
        const int status = poll_one(sd, POLLOUT);
        if (read_signal(signal_received)) return 0;
        if (status < 0) {
            set_last_error_errno(errno);
            return static_cast<int>(socket_error_from_errno(errno));
        }
        if (status == 0) {
            // Each empty poll uses up one second of the time-out. With 10 there are ten sleeps and
            // the eleventh empty poll gives WSAETIMEDOUT; with 0 the first empty poll does.
            if (--connect_timeout < 0) {
                k::setLastError(WSAETIMEDOUT);
                return static_cast<int>(WSAETIMEDOUT);
            }
            link_sleep(1000);
            continue;
        }
        int err = 0;
        socklen_t elen = sizeof err;
        // A socket becomes writable when the connect fails as well as when it succeeds, and
        // SO_ERROR tells the two apart.
        if (::getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
            set_last_error_errno(errno);
            return static_cast<int>(socket_error_from_errno(errno));
        }
        if (err) {
            set_last_error_errno(err);
            return static_cast<int>(socket_error_from_errno(err));
        }
        return 0;
    }
}

// Returns with *sd connected, or with a signal set. After giving up, *sd is -1 and the signal is a
// restart. If remote_dynamic names a host, remote may have been changed on return.
void connect_with_retry(int* sd, const socket_address* local, bool bind_local, socket_address* remote,
                        bool connection_profiles_defined, const char* remote_dynamic, bool* remote_changed,
                        int connect_retry_seconds, int connect_timeout, int connect_retry_max,
                        unsigned sockflags, volatile int* signal_received) {
    gc_scope gc;
    TUN_MSG(1, "Attempting to establish TCP connection with %s [nonblock]",
            sockaddr_to_text_port(remote, gc.get()));
    int failures = 0;
    for (;;) {
        const int status = connect_nonblocking(*sd, remote, connect_timeout, signal_received);
        // Must come before the status test, because an interrupted connect also reports 0.
        if (read_signal(signal_received)) return;
        if (status == 0) break;
        TUN_MSG(INFO_ERROR, "TCP: connect to %s failed, will try again in %d seconds: %s",
                sockaddr_to_text_port(remote, gc.get()), connect_retry_seconds,
                win32_error_text(static_cast<uint32_t>(status), gc.get()));
        close_socket_handle(sd);
        ++failures;
        // A maximum of 0 means no limit; with 3, the third failure ends the attempts without
        // another wait. With connection profiles the first failure is enough, so that the restart
        // can move on.
        if ((connect_retry_max > 0 && failures >= connect_retry_max) || connection_profiles_defined) {
            if (signal_received) *signal_received = SIGNAL_RESTART;
            return;
        }
        // A negative time is raised to 0 before the cast. Unsigned arithmetic would otherwise turn
        // -1 into 4294966296 milliseconds, almost 50 days.
        link_sleep(static_cast<unsigned>(connect_retry_seconds > 0 ? connect_retry_seconds : 0) * 1000u);
        if (read_signal(signal_received)) return;
        *sd = create_tcp_socket(local->addr.sa.sa_family == AF_INET6 ? AF_INET6 : AF_INET);
        // The replacement socket has no address yet, so the bind is repeated for it.
        if (bind_local) bind_local_address(*sd, local, "TCP Client");
        // The name is looked up again before the next try, so a server that moved in the meantime
        // is found at its new address.
        refresh_remote(remote_dynamic, remote, remote_changed, sockflags);
    }
    TUN_MSG(1, "TCP connection established with %s", sockaddr_to_text_port(remote, gc.get()));
}

// --- record and phases ---

link_endpoint* link_new() {
    return new link_endpoint();
}

// Copies the settings into the endpoint, then goes as far as possible without waiting for a peer.
// Host names are copied as text, while the address record, proxies and plugins stay the caller's
// and must outlive the endpoint.
void link_setup_phase1(link_endpoint* sock, const link_settings* s) {
    TUN_ASSERT_TEXT("socket", 1380, sock != nullptr, "sock");
    TUN_ASSERT_TEXT("socket", 1381, s != nullptr && s->lsa != nullptr, "sock->info.lsa");
    sock->local = s->local_host ? s->local_host : "";
    sock->local_port = s->local_port;
    sock->remote = s->remote_host ? s->remote_host : "";
    sock->remote_port = s->remote_port;
    sock->http_proxy = s->http_proxy;
    sock->socks_proxy = s->socks_proxy;
    sock->bind_local = s->bind_local;
    sock->inetd = s->inetd;
    sock->mode = s->mode;
    sock->resolve_retry_seconds = s->resolve_retry_seconds;
    sock->connect_retry_seconds = s->connect_retry_seconds;
    sock->connect_timeout = s->connect_timeout;
    sock->connect_retry_max = s->connect_retry_max;
    sock->mtu_discover_type = s->mtu_discover_type;
    sock->rcvbuf = s->rcvbuf;
    sock->sndbuf = s->sndbuf;
    sock->sockflags = s->sockflags;
    sock->connection_profiles_defined = s->connection_profiles_defined;
    sock->gremlin = s->gremlin;
    sock->info.lsa = s->lsa;
    sock->info.ipchange_command = s->ipchange_command;
    sock->info.plugins = s->plugins;
    sock->info.remote_float = s->remote_float;
    sock->info.proto = s->proto;
    sock->proto = s->proto;

    if (sock->mode == LS_MODE_TCP_ACCEPT_FROM) {
        TUN_ASSERT_TEXT("socket", 1410, s->accept_from != nullptr, "accept_from");
        TUN_ASSERT_TEXT("socket", 1411, is_server(sock->info.proto),
                        "sock->info.proto == PROTO_TCPv4_SERVER || sock->info.proto == PROTO_TCPv6_SERVER");
        TUN_ASSERT_TEXT("socket", 1412, !sock->inetd, "!sock->inetd");
        // This descriptor is borrowed from the listening endpoint. Phase 2 replaces it with the
        // accepted connection or with -1, so that link_close does not close the listener.
        sock->sd = s->accept_from->sd;
    }

    if (sock->http_proxy) {
        TUN_ASSERT_TEXT("socket", 1418, sock->info.proto == PROTO_TCPv4_CLIENT,
                        "sock->info.proto == PROTO_TCPv4_CLIENT");
        TUN_ASSERT_TEXT("socket", 1419, !sock->inetd, "!sock->inetd");
        // The real destination is put aside before remote is overwritten with the proxy, since the
        // proxy handshake still needs it. This must happen before link_resolve_remote, which then
        // resolves the proxy and not the destination.
        sock->proxy_dest_host = sock->remote;
        sock->proxy_dest_port = sock->remote_port;
        sock->remote = sock->http_proxy->options.server ? sock->http_proxy->options.server : "";
        // The HTTP proxy is tested first, so it wins if both kinds are configured.
        sock->remote_port = sock->http_proxy->options.port;
    } else if (sock->socks_proxy) {
        TUN_ASSERT_TEXT("socket", 1428,
                        sock->info.proto == PROTO_TCPv4_CLIENT || sock->info.proto == PROTO_UDPv4,
                        "sock->info.proto == PROTO_TCPv4_CLIENT || sock->info.proto == PROTO_UDPv4");
        TUN_ASSERT_TEXT("socket", 1429, !sock->inetd, "!sock->inetd");
        sock->proxy_dest_host = sock->remote;
        sock->proxy_dest_port = sock->remote_port;
        sock->remote = sock->socks_proxy->server;
        sock->remote_port = sock->socks_proxy->port;
    }

    // A listening socket that is not bound would listen on a port chosen by
    // the system, for IPv6 as for IPv4.
    if (is_server(sock->info.proto) && sock->mode != LS_MODE_TCP_ACCEPT_FROM) sock->bind_local = true;

    if (sock->inetd) {
        TUN_ASSERT_TEXT("socket", 1445, !is_client(sock->info.proto),
                        "sock->info.proto != PROTO_TCPv4_CLIENT && sock->info.proto != PROTO_TCPv6_CLIENT");
        TUN_ASSERT_TEXT("socket", 1446, inetd_descriptor_get() >= 0,
                        "socket_defined (inetd_socket_descriptor)");
        // The super-server has already created and bound this socket, so creating, binding and
        // resolving are skipped.
        sock->sd = inetd_descriptor_get();
        return;
    }
    if (sock->mode == LS_MODE_TCP_ACCEPT_FROM) return;

    link_create_socket(sock);
    apply_socket_buffers(sock->sd, sock->rcvbuf, sock->sndbuf);
    link_bind_local(sock);
    // No signal cell is passed, so a failure here that is not fatal is left for phase 2 to try
    // again.
    link_resolve_remote(sock, 1, nullptr, nullptr);
}

// Finishes what phase 1 began and leaves a non-blocking socket ready for packets, unless a signal
// is set on return. The do-while(false) body runs once; leaving it early skips to the signal
// handling at the end.
void link_setup_phase2(link_endpoint* sock, const frame* fr, volatile int* signal_received) {
    TUN_ASSERT_TEXT("socket", 1480, sock != nullptr, "sock");
    // Stands in for a missing cell, so the steps below can test for a signal without a null check.
    volatile int local_cell = 0;
    if (!signal_received) signal_received = &local_cell;
    // An older signal is put aside so that the tests below react only to what happens during this
    // set-up. It is restored at the end if nothing newer came.
    const int saved_signal = *signal_received;
    *signal_received = 0;
    link_socket_addr* lsa = sock->info.lsa;
    gc_scope gc;

    // The receive area holds the largest link packet; head room for what
    // the engine prepends in place.
    int read_size = 1500;
    int headroom = 64;
    // The fixed sizes serve when no usable frame is given. A link MTU of 1500 with 3 bytes of
    // extra_link gives a read size of 1503.
    if (fr && fr->link_mtu > 0) {
        read_size = fr->link_mtu + fr->extra_link;
        headroom = frame_headroom(fr, FRAME_HEADROOM_MARKER_NONE);
    }
    link_socket_io_init(sock, read_size, headroom);
    sock->writes.event->set();
    sock->local_family =
        lsa->local.addr.sa.sa_family ? lsa->local.addr.sa.sa_family : proto_family(sock->proto);
    // Has to precede the connection steps, because the HTTP proxy exchange is handed
    // stream_buf.residual as its look-ahead buffer.
    if (link_is_stream(sock)) stream_init(&sock->stream_buf, &sock->reads.buf_init);

    // This points into sock->remote's own text and is set only if retries are enabled, so that
    // reconnects may look the name up again.
    const char* remote_dynamic =
        (sock->resolve_retry_seconds && !sock->remote.empty()) ? sock->remote.c_str() : nullptr;
    bool remote_changed = false;

    do {
        if (sock->inetd) {
            if (is_server(sock->info.proto)) {
                lsa->actual = socket_address{};
                // Only the family is given, corrected below from the real socket.
                // listen_and_accept takes it as the expected peer, and refresh_remote looks the
                // remote name up in that family; without one it would fill in nothing.
                lsa->actual.addr.sa.sa_family = AF_INET;
                socket_address self{};
                socklen_t len = sizeof self.addr;
                if (::getsockname(sock->sd, &self.addr.sa, &len) != 0) {
                    TUN_MSG(LOG_WARNING, "inetd(%s): getsockname(%d) failed, using AF_INET",
                            proto_to_text(sock->info.proto, false), sock->sd);
                } else {
                    if (debug_level_get() >= 7)
                        TUN_MSG(VERBOSE7, "inetd(%s): using sa_family=%d from getsockname(%d)",
                                proto_to_text(sock->info.proto, false), self.addr.sa.sa_family, sock->sd);
                    lsa->actual.addr.sa.sa_family = self.addr.sa.sa_family;
                }
                sock->sd =
                    listen_and_accept(sock->sd, &lsa->actual, remote_dynamic, &remote_changed, &lsa->local,
                                      false, sock->inetd == INETD_NOWAIT, signal_received);
            }
            TUN_ASSERT_TEXT("socket", 1530, !remote_changed, "!remote_changed");
            if (*signal_received) break;
        } else {
            // Does nothing if phase 1 succeeded. Otherwise this is the attempt that may wait and
            // retry, now with a signal cell to interrupt it.
            link_resolve_remote(sock, 2, &remote_dynamic, signal_received);
            if (*signal_received) break;
            if (sock->info.proto == PROTO_UDPv4 && sock->socks_proxy) {
                // At this point actual holds the proxy's address, so the control connection goes
                // to the proxy.
                connect_with_retry(&sock->ctrl_sd, &lsa->local, sock->bind_local, &lsa->actual,
                                   sock->connection_profiles_defined, remote_dynamic, &remote_changed,
                                   sock->connect_retry_seconds, sock->connect_timeout,
                                   sock->connect_retry_max, sock->sockflags, signal_received);
                if (*signal_received) break;
                socks_udp_associate(sock->socks_proxy, sock->ctrl_sd, sock->sd, &sock->socks_relay,
                                    signal_received);
                if (*signal_received) break;
                // The proxy has served its purpose as the remote, and the real destination takes
                // its place. remote_dynamic pointed into the old text, so it must not be read
                // after this assignment.
                sock->remote = sock->proxy_dest_host;
                sock->remote_port = sock->proxy_dest_port;
                sock->remote_resolved = false;
                // Both addresses still name the proxy. Unless they are cleared,
                // link_resolve_remote would skip the lookup and keep the proxy as a recently used
                // peer.
                lsa->actual = socket_address{};
                lsa->remote = socket_address{};
                link_resolve_remote(sock, 1, nullptr, nullptr);
            } else if (is_server(sock->info.proto)) {
                switch (sock->mode) {
                    case LS_MODE_DEFAULT:
                        sock->sd = listen_and_accept(sock->sd, &lsa->actual, remote_dynamic, &remote_changed,
                                                     &lsa->local, true, false, signal_received);
                        break;
                    case LS_MODE_TCP_LISTEN:
                        // This mode starts listening without accepting anyone; endpoints in
                        // LS_MODE_TCP_ACCEPT_FROM take connections from its descriptor.
                        listen_prepare(&lsa->local, sock->sd, true, false);
                        break;
                    case LS_MODE_TCP_ACCEPT_FROM: {
                        // The listener is not closed here, as it goes on serving further
                        // endpoints.
                        const int new_sd = accept_connection(sock->sd, &lsa->actual, false);
                        if (new_sd < 0) {
                            *signal_received = SIGNAL_TERMINATE;
                            sock->sd = -1;  // the listening socket stays its owner's
                            break;
                        }
                        sock->sd = new_sd;
                        log_tcp_established(&lsa->actual);
                        break;
                    }
                    default:
                        TUN_ASSERT_TEXT("socket", 1575, false, "0");
                }
            } else if (is_client(sock->info.proto)) {
                // Bounded by the proxy: a retry is asked for only with new credentials.
                for (;;) {
                    connect_with_retry(&sock->sd, &lsa->local, sock->bind_local, &lsa->actual,
                                       sock->connection_profiles_defined, remote_dynamic, &remote_changed,
                                       sock->connect_retry_seconds, sock->connect_timeout,
                                       sock->connect_retry_max, sock->sockflags, signal_received);
                    if (*signal_received) break;
                    bool retry = false;
                    if (sock->http_proxy) {
                        retry = establish_http_proxy_passthru(
                            sock->http_proxy, sock->sd, sock->proxy_dest_host.c_str(), sock->proxy_dest_port,
                            &sock->stream_buf.residual, signal_received);
                    } else if (sock->socks_proxy) {
                        establish_socks_proxy_passthru(sock->socks_proxy, sock->sd,
                                                       sock->proxy_dest_host.c_str(), sock->proxy_dest_port,
                                                       signal_received);
                    }
                    if (!retry) break;
                    close_socket_handle(&sock->sd);
                    // IPv4 is enough, because only the HTTP proxy asks for a retry and phase 1
                    // allows it with PROTO_TCPv4_CLIENT alone.
                    sock->sd = create_tcp_socket(AF_INET);
                }
            }
            // The breaks inside the switch and the loop above leave only those, so the signal is
            // tested once more to leave the whole set-up.
            if (*signal_received) break;
            if (remote_changed) {
                TUN_MSG(1, "TCP/UDP: Dynamic remote address changed during TCP connection establishment");
                // The address now in use becomes the expected one. Otherwise link_incoming_allowed
                // would go on comparing packets with the old address.
                sockaddr_copy_address(&lsa->remote, &lsa->actual);
            }
        }

        if (sock->sockflags & SF_TCP_NODELAY) apply_tcp_nodelay(sock->sd);
        // Needed for accepted sockets in particular, which start out blocking on Linux whatever
        // the listener's mode.
        if (!make_nonblocking(sock->sd)) TUN_MSG(SOCKERR_FATAL, "Set socket to non-blocking mode failed");
        // A negative type means the option was not given; any other value is refused.
        if (sock->mtu_discover_type >= 0) TUN_MSG(LOG_FATAL, "--mtu-disc is not supported on this OS");

        const unsigned level = sock->mode == LS_MODE_TCP_ACCEPT_FROM ? 0x3c000004u : 1u;
        const char* name = proto_to_text(sock->info.proto, true);
        if (sock->inetd) {
            TUN_MSG(level, "%s link local: [inetd]", name);
        } else {
            TUN_MSG(level, "%s link local%s: %s", name, sock->bind_local ? " (bound)" : "",
                    sockaddr_to_text(&lsa->local, ":", sock->bind_local ? SA_TEXT_PORT : 0, gc.get()));
        }
        TUN_MSG(level, "%s link remote: %s", name,
                sockaddr_to_text(&lsa->actual, ":", SA_TEXT_PORT_IF_DEFINED, gc.get()));
    } while (false);

    // A signal raised during set-up takes precedence over the one saved at the start.
    if (saved_signal && !*signal_received) *signal_received = saved_signal;
}

// Closes the descriptors and I/O state and normally deletes the record, so the pointer is not to
// be used afterwards. A null endpoint is ignored.
void link_close(link_endpoint* sock) {
    if (!sock) return;
    // When any of the three lowest bits is set, the main socket is not closed and the record is
    // not deleted. A value of 8 has none of them and closes normally.
    const bool gremlin = (sock->gremlin & 7) != 0;
    if (sock->sd >= 0) {
        // The event bound to the socket is released while the descriptor is still open.
        sock->listen_event.reset();
        sock->listen_handle = rw_handle{};
        if (!gremlin) {
            if (debug_level_get() >= 4) TUN_MSG(0x34000004, "TCP/UDP: Closing socket");
            if (::close(sock->sd) != 0) {
                set_last_error_errno(errno);
                TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "TCP/UDP: Close Socket failed");
            }
        }
        sock->sd = -1;
    }
    if (sock->ctrl_sd >= 0) {
        if (::close(sock->ctrl_sd) != 0) {
            set_last_error_errno(errno);
            TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "TCP/UDP: Close Socket (ctrl_sd) failed");
        }
        sock->ctrl_sd = -1;
    }
    // Runs even when no socket was opened, and must come before the delete because it works on the
    // record.
    link_socket_io_close(sock);
    if (!gremlin) delete sock;
}

// --- peer changes and packets ---

void link_peer_initiated(link_socket_info* info, const socket_address* peer, const char* common_name,
                         env_set* es) {
    // Stored first, since the environment, the log line and the script arguments below all read
    // the peer from this record.
    info->lsa->actual = *peer;
    if (es) env_set_add_trusted(es, &info->lsa->actual);
    info->connection_established = true;
    gc_scope gc;
    const char* where = link_address_to_text_port(&info->lsa->actual, gc.get());
    if (common_name)
        TUN_MSG(1, "[%s] Peer Connection Initiated with %s", common_name, where);
    else
        TUN_MSG(1, "Peer Connection Initiated with %s", where);
    // The name and script type must be in the environment before run_script, which passes es on to
    // the command.
    if (es && common_name) env_set_add(es, "common_name", common_name);
    if (info->ipchange_command) {
        if (es) env_set_add(es, "script_type", "ipchange");
        argv a;
        ipchange_argv(&a, info, true);
        run_script(&a, es, S_SCRIPT, "--ipchange");
        argv_free(&a);
    }
}

// Builds the argument list from the actual peer, address and port apart. With include_cmd false
// the command is left out and the two values stand alone.
void ipchange_argv(argv* a, const link_socket_info* info, bool include_cmd) {
    gc_scope gc;
    const socket_address* peer = &info->lsa->actual;
    const char* host = sockaddr_to_text(peer, nullptr, 0, gc.get());
    // SA_TEXT_NO_ADDRESS together with SA_TEXT_PORT yields the port alone.
    const char* port = sockaddr_to_text(peer, nullptr, SA_TEXT_NO_ADDRESS | SA_TEXT_PORT, gc.get());
    // Each text is one argument; nothing here is ever seen by a shell.
    if (include_cmd)
        argv_format(a, "%sc %s %s", info->ipchange_command, host, port);
    else
        argv_format(a, "%s %s", host, port);
}

// Decides whether a packet's source may be the peer. Without a usable source address the answer is
// no, before any other setting is looked at.
bool link_incoming_allowed(const link_socket_info* info, const socket_address* from) {
    const int family = from->addr.sa.sa_family;
    if (family != AF_INET && family != AF_INET6) return false;
    if (!sockaddr_defined(from)) return false;
    // With a floating peer, or when no remote address is configured, every source that has an
    // address passes.
    if (info->remote_float || !sockaddr_defined(&info->lsa->remote)) return true;
    if (!sockaddr_same_address(from, &info->lsa->remote)) return false;
    // For a stream the address is enough, as a client's source port is chosen by its system. With
    // a datagram protocol, a remote port of 1194 and a source port of 1195 are a mismatch.
    if (!proto_is_datagram(info->proto)) return true;
    return family == AF_INET ? from->addr.in4.sin_port == info->lsa->remote.addr.in4.sin_port
                             : from->addr.in6.sin6_port == info->lsa->remote.addr.in6.sin6_port;
}

// Logs the refusal and empties the packet. The log line needs a known address family, but the
// emptying happens in every case.
void link_reject_incoming(const link_socket_info* info, const socket_address* from, buffer* buf) {
    const int family = from->addr.sa.sa_family;
    if (family == AF_INET || family == AF_INET6) {
        gc_scope gc;
        TUN_MSG(
            INFO_ERROR,
            "TCP/UDP: Incoming packet rejected from %s[%d], expected peer address: %s (allow this incoming "
            "source address/port by removing --remote or adding --float)",
            sockaddr_to_text_port(from, gc.get()), family,
            link_address_to_text_port(&info->lsa->remote, gc.get()));
    }
    // A length of 0 marks the packet as dropped for the code that handles buf next; the memory
    // itself is kept.
    if (buf) buf->len = 0;
}

void link_no_outgoing_addr() {
    if (debug_level_get() >= 9) TUN_MSG(TRACE9, "TCP/UDP: No outgoing address to send packet");
}

// The result is in host byte order, taken from actual first and then from remote. 0xFFFFFFFF means
// that the peer is not IPv4, and 0 that it is IPv4 but has no known address.
uint32_t link_current_remote_ipv4(const link_endpoint* sock) {
    const link_socket_addr* lsa = sock->info.lsa;
    if (!lsa || lsa->actual.addr.sa.sa_family != AF_INET) return 0xFFFFFFFFu;
    if (sockaddr_defined(&lsa->actual)) return ntohl(lsa->actual.addr.in4.sin_addr.s_addr);
    if (sockaddr_defined(&lsa->remote) && lsa->remote.addr.sa.sa_family == AF_INET)
        return ntohl(lsa->remote.addr.in4.sin_addr.s_addr);
    return 0;
}

// The path MTU counts whole IP packets, so the headers come off first. With 28 bytes for IPv4 and
// UDP, 1500 becomes an upper bound of 1472.
void frame_apply_path_mtu(frame* fr, int pmtu, int proto) {
    frame_set_dynamic_mtu(fr, pmtu - link_proto_header_overhead(proto), SET_MTU_UPPER_BOUND);
}

// A stream has no packet boundaries, so each packet carries two extra bytes that must be counted.
// The amount is added at each call, so call it once per frame.
void frame_add_stream_prefix(frame* fr, int proto) {
    if (!proto_is_datagram(proto)) fr->extra_frame += 2;
}

// Returns the packet length, or a negative value on failure. A failed datagram read returns before
// from is written.
int link_read(link_endpoint* sock, buffer* buf, socket_address* from) {
    if (link_is_stream(sock)) {
        const int n = link_read_stream(sock, buf);
        // A connected stream has one peer, so the sender is the recorded actual address.
        if (from && sock->info.lsa) *from = sock->info.lsa->actual;
        return n;
    }
    const int n = socket_complete(sock, &sock->reads, buf);
    if (n < 0) return n;
    const socket_address src = sock->reads.peer_address;
    if (sock->socks_proxy && sock->info.proto == PROTO_UDPv4) {
        socket_address peer{};
        socks_udp_unwrap(buf, &src, &sock->socks_relay, &peer);
        if (from) *from = peer;
        // Unwrapping changes the length, so the count is taken from the buffer; n would still
        // include the proxy's header.
        return BLEN(buf);
    }
    if (from) *from = src;
    return n;
}

// Through a SOCKS relay the destination travels in a header placed before the payload, and the
// datagram itself goes to the relay. buf is changed by this.
int link_write(link_endpoint* sock, buffer* buf, const socket_address* to) {
    if (link_is_stream(sock)) return link_write_stream(sock, buf, to);
    if (sock->socks_proxy && sock->info.proto == PROTO_UDPv4) {
        const int head = socks_udp_wrap(buf, to);
        const int n = link_write_overlapped(sock, buf, &sock->socks_relay);
        // The header is taken off again so the caller sees its own packet size: 1410 bytes sent
        // with a 10-byte header return 1400. Zero and negative results pass unchanged.
        return n > 0 ? n - head : n;
    }
    return link_write_overlapped(sock, buf, to);
}

}  // namespace tunproxy
