/*
 * Drives link endpoints through their set-up, mostly over real loopback sockets, and checks the
 * endpoint's state, the bytes on the wire and the log. A typical test fills a link_settings, calls
 * link_setup_phase1, which creates and binds the socket, then link_setup_phase2, which connects,
 * listens or accepts and reports trouble through a signal number. Pauses, signals and name lookups
 * are replaced through process-wide hooks, which have to be taken out again after use. Cases that
 * end the process run through the fatal-log macro or as a child whose exit status is checked.
 */
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/link/link_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/option_table.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/base/win32.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "tests/common/tunproxy/support_options.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace tunproxy {
namespace {

using namespace std::chrono_literals;

// A wait bound in milliseconds, scaled (testing/support/timing.h).
int scaledMs(std::chrono::milliseconds bound) {
    return static_cast<int>(qor::testing::support::scaled(bound).count());
}

// --- test seams ---

std::atomic<int> g_sleeps{0};
// Sum of the pauses asked for, not of the time that really passed.
std::atomic<unsigned> g_slept_ms{0};
std::atomic<int> g_signal{0};
// From this moment on fakeSignal answers 15. A default value would lie in the past, so SetUp sets
// it before installing the hook.
std::chrono::steady_clock::time_point g_deadline;

// Counts the pauses and lets only a little real time pass, so retry loops run
// fast but never spin; past the deadline it raises SIGTERM (no test hangs).
void fakeSleep(unsigned ms) {
    ++g_sleeps;
    // Two pauses of 7 seconds add 14000 here, although the test spends only about 10 ms on them.
    g_slept_ms += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
// Stands in for the source of signals that the link code polls. The deadline is checked first and
// uses real time, so it wins over whatever value a test has put into g_signal.
int fakeSignal() {
    if (std::chrono::steady_clock::now() > g_deadline) return 15;
    return g_signal.load();
}

// Installs the fake clock and signal source around every test. The counters are globals because
// the hooks are plain functions without access to the fixture, and therefore they are reset here
// and not by construction.
class LinkSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_sleeps = 0;
        g_slept_ms = 0;
        g_signal = 0;
        g_deadline =
            std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(10));
        engine_hooks_update([](engine_hooks& h) {
            h.link_sleep = fakeSleep;
            h.link_pending_signal = fakeSignal;
        });
    }
    // Takes out the link hooks alone. A test that also replaces the resolver hooks must put those
    // back itself.
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) {
            h.link_sleep = nullptr;
            h.link_pending_signal = nullptr;
        });
    }
    testing::LogDir dir_;
};

// Builds an IPv4 address with the port in network byte order and everything else zero. Port 0 lets
// the kernel choose a port when the address is bound.
socket_address v4(const char* ip, int port) {
    socket_address a{};
    a.addr.in4.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.addr.in4.sin_addr);
    a.addr.in4.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// The IPv6 counterpart. It fills the in6 member, and the larger sockaddr_in6 size has to be passed
// along with it to bind.
socket_address v6(const char* ip, int port) {
    socket_address a{};
    a.addr.in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.addr.in6.sin6_addr);
    a.addr.in6.sin6_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A loopback TCP listener on a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    // The backlog is the length of the accept queue. With the default, clients can connect before
    // anyone calls accept; the timeout test passes 0 to have the queue fill up.
    explicit Listener(const char* ip = "127.0.0.1", int backlog = 8) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socket_address a = v4(ip, 0);
        EXPECT_EQ(::bind(fd, &a.addr.sa, sizeof(sockaddr_in)), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        // getsockname reads the size of the buffer from here and reports the port that the kernel
        // chose in place of 0.
        socklen_t len = sizeof(sockaddr_in);
        ::getsockname(fd, &a.addr.sa, &len);
        port = ntohs(a.addr.in4.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    // Waits a bounded time, so a client that fails to connect yields -1 instead of hanging the
    // test. The caller owns the returned descriptor.
    int acceptOne() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, scaledMs(std::chrono::seconds(5))) != 1) return -1;
        return ::accept(fd, nullptr, nullptr);
    }
};

// A port nobody listens on: bound, never listening, so nothing else takes
// it while the test runs.
struct ClosedPort {
    int fd = -1;
    int port = 0;
    // Connecting to a port that is bound but not listening is refused at once, which gives the
    // retry tests a quick and repeatable failure.
    ClosedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socket_address a = v4("127.0.0.1", 0);
        ::bind(fd, &a.addr.sa, sizeof(sockaddr_in));
        socklen_t len = sizeof(sockaddr_in);
        ::getsockname(fd, &a.addr.sa, &len);
        port = ntohs(a.addr.in4.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
};

// Ties an endpoint to its address record. The destructor body closes the endpoint while lsa still
// exists, as members are destroyed afterwards. A test still has to hand &lsa to the endpoint
// itself.
struct Endpoint {
    link_socket_addr lsa;
    link_endpoint* ep = link_new();
    ~Endpoint() { link_close(ep); }
};

std::string logText(const testing::LogDir& d) {
    return d.read();
}

// --- protocol table ---

TEST_F(LinkSocketTest, ProtocolTable) {
    struct Row {
        const char* short_name;
        const char* display;
        bool datagram;
        bool network;
        int family;
        // Bytes of IP and transport header per packet: 20 for IPv4 or 40 for IPv6, plus 8 for UDP
        // or 20 for TCP. So udp gives 28, tcp 40, udp6 48 and tcp6 60.
        int overhead;
    };
    // One row per protocol number, from the table of link protocols.
    const Row rows[] = {
        {"proto-uninitialized", "proto-NONE", false, false, 0, 0},
        {"udp", "UDPv4", true, true, AF_INET, 28},
        {"tcp-server", "TCPv4_SERVER", false, true, AF_INET, 40},
        {"tcp-client", "TCPv4_CLIENT", false, true, AF_INET, 40},
        {"tcp", "TCPv4", false, true, AF_INET, 40},
        {"udp6", "UDPv6", true, true, AF_INET6, 48},
        {"tcp6-server", "TCPv6_SERVER", false, true, AF_INET6, 60},
        {"tcp6-client", "TCPv6_CLIENT", false, true, AF_INET6, 60},
        {"tcp6", "TCPv6", false, true, AF_INET6, 60},
    };
    // The rows are indexed by protocol number. Stopping here keeps the loop from reading past the
    // table if a protocol is added without a row.
    ASSERT_EQ(PROTO_N, 9);
    for (int p = 0; p < PROTO_N; ++p) {
        SCOPED_TRACE(rows[p].short_name);
        EXPECT_STREQ(proto_to_text(p, false), rows[p].short_name);
        EXPECT_STREQ(proto_to_text(p, true), rows[p].display);
        EXPECT_EQ(proto_from_text(rows[p].short_name), p);
        EXPECT_EQ(proto_is_datagram(p), rows[p].datagram);
        EXPECT_EQ(proto_is_network(p), rows[p].network);
        // Both flags are needed: the uninitialized entry is no datagram protocol, yet it must not
        // count as TCP, since it is no network protocol either.
        EXPECT_EQ(proto_is_udp(p), rows[p].datagram && rows[p].network);
        EXPECT_EQ(proto_is_tcp(p), !rows[p].datagram && rows[p].network);
        EXPECT_EQ(proto_family(p), rows[p].family);
        EXPECT_EQ(link_proto_header_overhead(p), rows[p].overhead);
    }
    // Names are matched with their case, and an unknown one gives -1. The number in the next check
    // is the row's position in the table.
    EXPECT_EQ(proto_from_text("TCP"), -1);
    EXPECT_EQ(proto_from_text("tcp6-client"), 7);
    // 9 is one past the last valid number; the lookup answers with a fixed text instead of reading
    // beyond its table.
    EXPECT_STREQ(proto_to_text(9, false), "[unknown protocol]");
    gc_scope gc;
    EXPECT_STREQ(proto_names_text(gc.get()),
                 "[proto-uninitialized] [udp] [tcp-server] [tcp-client] [tcp] [udp6] [tcp6-server] "
                 "[tcp6-client] [tcp6]");
}

TEST_F(LinkSocketTest, ProtoPeer) {
    struct Row {
        int proto;
        int remote;
        int local;
    };
    // Asked for the remote side, server and client trade places; asked for the local side, they
    // stay. UDPv6 and the TCPv6 server and client come out as their IPv4 counterparts, while
    // PROTO_TCPv6 is returned unchanged.
    const Row rows[] = {
        {PROTO_NONE, PROTO_NONE, PROTO_NONE},
        {PROTO_UDPv4, PROTO_UDPv4, PROTO_UDPv4},
        {PROTO_TCPv4_SERVER, PROTO_TCPv4_CLIENT, PROTO_TCPv4_SERVER},
        {PROTO_TCPv4_CLIENT, PROTO_TCPv4_SERVER, PROTO_TCPv4_CLIENT},
        {PROTO_TCPv4, PROTO_TCPv4, PROTO_TCPv4},
        {PROTO_UDPv6, PROTO_UDPv4, PROTO_UDPv4},
        {PROTO_TCPv6_SERVER, PROTO_TCPv4_CLIENT, PROTO_TCPv4_SERVER},
        {PROTO_TCPv6_CLIENT, PROTO_TCPv4_SERVER, PROTO_TCPv4_CLIENT},
        {PROTO_TCPv6, PROTO_TCPv6, PROTO_TCPv6},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(proto_peer(r.proto, true), r.remote) << r.proto;
        EXPECT_EQ(proto_peer(r.proto, false), r.local) << r.proto;
    }
}

TEST_F(LinkSocketTest, FamilyAndAddressHelpers) {
    // A protocol with a family of its own decides, even against the form of the address. Without
    // one the text decides, and a host name that is no numeric address falls back to AF_INET.
    EXPECT_EQ(guess_family(PROTO_UDPv6, "10.0.0.1"), AF_INET6);
    EXPECT_EQ(guess_family(PROTO_NONE, "::1"), AF_INET6);
    EXPECT_EQ(guess_family(PROTO_NONE, "10.0.0.1"), AF_INET);
    EXPECT_EQ(guess_family(PROTO_NONE, "some.host.invalid"), AF_INET);
    EXPECT_EQ(family_sockaddr_size(AF_INET), 16);
    EXPECT_EQ(family_sockaddr_size(AF_INET6), 28);
    EXPECT_EQ(family_sockaddr_size(0), 0);

    socket_address a = v4("10.0.0.1", 1), b = v4("10.0.0.1", 2), c = v4("10.0.0.2", 1);
    // Equality here means the address alone: ports 1 and 2 do not matter, whereas another address
    // or another family does.
    EXPECT_TRUE(sockaddr_same_address(&a, &b));
    EXPECT_FALSE(sockaddr_same_address(&a, &c));
    socket_address x = v6("2001:db8::1", 1), y = v6("2001:db8::1", 9);
    EXPECT_TRUE(sockaddr_same_address(&x, &y));
    EXPECT_FALSE(sockaddr_same_address(&a, &x));
    // Clears the address and leaves the port. An all-zero address then counts as undefined,
    // although port 1 is still there.
    sockaddr_clear_address(&a);
    EXPECT_FALSE(sockaddr_defined(&a));
    EXPECT_EQ(ntohs(a.addr.in4.sin_port), 1);
    sockaddr_copy_address(&a, &c);
    EXPECT_TRUE(sockaddr_same_address(&a, &c));
    EXPECT_EQ(ntohs(a.addr.in4.sin_port), 1);
}

TEST_F(LinkSocketTest, CurrentRemoteIpv4) {
    Endpoint e;
    // The endpoint is wired up by hand, without set-up, because the function works from the
    // address record and needs no socket.
    e.ep->info.lsa = &e.lsa;
    e.lsa.actual = v6("2001:db8::1", 1194);
    // An IPv6 peer does not fit into 32 bits, so all ones is the answer for it. That keeps it
    // distinct from 0, which stands for no known address.
    EXPECT_EQ(link_current_remote_ipv4(e.ep), 0xFFFFFFFFu);
    e.lsa.actual = v4("10.1.2.3", 1194);
    EXPECT_EQ(link_current_remote_ipv4(e.ep), 0x0A010203u);
    // With the actual address undefined, the configured remote is used instead.
    e.lsa.actual = v4("0.0.0.0", 0);
    e.lsa.remote = v4("10.9.8.7", 1194);
    EXPECT_EQ(link_current_remote_ipv4(e.ep), 0x0A090807u);
    e.lsa.remote = v4("0.0.0.0", 0);
    EXPECT_EQ(link_current_remote_ipv4(e.ep), 0u);
}

TEST_F(LinkSocketTest, FrameHelpers) {
    frame f;
    f.link_mtu = 1500;
    f.link_mtu_dynamic = 1500;
    frame_apply_path_mtu(&f, 1400, PROTO_UDPv4);
    // The path MTU counts whole IP packets, so the 28 bytes of IPv4 and UDP header come off: 1400
    // becomes 1372, below the 1500 set before.
    EXPECT_EQ(f.link_mtu_dynamic, 1400 - 28);
    frame_add_stream_prefix(&f, PROTO_UDPv4);
    EXPECT_EQ(f.extra_frame, 0);
    frame_add_stream_prefix(&f, PROTO_TCPv6_CLIENT);
    // A stream needs two extra bytes per packet for the length prefix; datagrams keep their own
    // boundaries and added nothing above.
    EXPECT_EQ(f.extra_frame, 2);
}

// --- resolver statuses ---

TEST_F(LinkSocketTest, ResolverStatusMapping) {
    // Winsock values: WSAHOST_NOT_FOUND 11001, WSATRY_AGAIN 11002,
    // WSANO_RECOVERY 11003, WSANO_DATA 11004, WSAEINVAL 10022,
    // WSAEAFNOSUPPORT 10047, WSAESOCKTNOSUPPORT 10044, WSATYPE_NOT_FOUND 10109,
    // WSA_NOT_ENOUGH_MEMORY 8.
    const std::pair<int, int> rows[] = {
        {0, 0},
        {EAI_NONAME, 11001},
        {EAI_AGAIN, 11002},
        {EAI_FAIL, 11003},
        {EAI_NODATA, 11004},
        {EAI_BADFLAGS, 10022},
        {EAI_FAMILY, 10047},
        {EAI_SOCKTYPE, 10044},
        {EAI_SERVICE, 10109},
        {EAI_MEMORY, 8},
    };
    for (auto [eai, wsa] : rows)
        EXPECT_EQ(resolver_status_wsa(eai), wsa) << eai;
    // EAI_SYSTEM says that the reason is in errno, so errno is set directly before the call.
    // ETIMEDOUT must come out as Winsock's 10060.
    errno = ETIMEDOUT;
    EXPECT_EQ(resolver_status_wsa(EAI_SYSTEM), 10060);
}

// Lookups fail with a scripted status; numeric texts still parse.
int g_lookup_status = EAI_AGAIN;
// Counts lookups by name; numeric queries are passed on without being counted.
int g_lookups = 0;
int scriptedLookup(const char* host, const addrinfo* hints, addrinfo** res) {
    // The code under test may first try a text as a numeric address. Such queries get the real
    // answer, so the scripted status affects names alone.
    if (hints->ai_flags & AI_NUMERICHOST) return getaddrinfo(host, nullptr, hints, res);
    ++g_lookups;
    return g_lookup_status;
}
void noSleep(unsigned) {}

// Scripts the resolver for the lifetime of the object. The destructor sets the hooks to null
// instead of restoring what was there before, so two of these must not overlap.
struct ResolverScript {
    explicit ResolverScript(int status) {
        g_lookup_status = status;
        g_lookups = 0;
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = scriptedLookup;
            h.resolver_sleep = noSleep;
            h.resolver_pending_signal = nullptr;
        });
    }
    ~ResolverScript() {
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
    }
};

TEST_F(LinkSocketTest, ResolveFailureInPhase2GivesRestartAndWinsockStatus) {
    struct Row {
        int eai;
        int wsa;
    };
    for (Row r : {Row{EAI_AGAIN, 11002}, Row{EAI_NONAME, 11001}}) {
        ResolverScript script(r.eai);
        Endpoint e;
        e.ep->info.lsa = &e.lsa;
        e.ep->info.proto = e.ep->proto = PROTO_UDPv4;
        e.ep->remote = "peer.invalid";
        e.ep->remote_port = 1194;
        e.ep->resolve_retry_seconds = 10;  // two lookups, 5 s apart
        volatile int sig = 0;
        // The caller gets the status translated to Winsock's numbering, while sig separately asks
        // for a restart with 10.
        EXPECT_EQ(link_resolve_remote(e.ep, 2, nullptr, &sig), r.wsa);
        EXPECT_EQ(sig, 10);
        EXPECT_EQ(g_lookups, 2);
        EXPECT_FALSE(e.ep->remote_resolved);
    }
    // The scripts of the loop above are gone by now, each having ended with its own pass, so this
    // one can install its hooks without overlap.
    ResolverScript script(EAI_FAIL);
    Endpoint e;
    e.ep->info.lsa = &e.lsa;
    e.ep->info.proto = e.ep->proto = PROTO_UDPv4;
    e.ep->remote = "peer.invalid";
    e.ep->resolve_retry_seconds = 10;
    volatile int sig = 0;
    EXPECT_EQ(link_resolve_remote(e.ep, 2, nullptr, &sig), 11003);
    EXPECT_EQ(sig, 10);
}

TEST_F(LinkSocketTest, ResolveFailureInPhase1WithoutRetryIsFatal) {
    // resolve_retry_seconds is left at its default, so the failed lookup ends the process in phase
    // 1. The script is built inside the statement, which puts its hooks around just this set-up.
    EXPECT_FATAL_LOGGED(
        {
            ResolverScript script(EAI_NONAME);
            Endpoint e;
            link_settings s;
            s.lsa = &e.lsa;
            s.proto = PROTO_UDPv4;
            s.remote_host = "peer.invalid";
            s.remote_port = 1194;
            link_setup_phase1(e.ep, &s);
        },
        "I would have retried this name query if you had specified the --resolv-retry option.");
}

TEST_F(LinkSocketTest, ResolvePreservesActualAddress) {
    Endpoint e;
    e.ep->info.lsa = &e.lsa;
    e.ep->info.proto = e.ep->proto = PROTO_UDPv4;
    e.ep->remote = "127.0.0.1";
    e.ep->remote_port = 1194;
    // Plays the part of an address used recently. It differs from the remote in address and port,
    // so the checks below can tell which of the two was kept.
    e.lsa.actual = v4("127.0.0.9", 5000);
    const char* dynamic = "127.0.0.1";
    EXPECT_EQ(link_resolve_remote(e.ep, 1, &dynamic, nullptr), 0);
    EXPECT_EQ(dynamic, nullptr);
    EXPECT_TRUE(e.ep->remote_resolved);
    EXPECT_EQ(e.lsa.remote.addr.in4.sin_addr.s_addr, htonl(0x7F000001));
    EXPECT_EQ(ntohs(e.lsa.remote.addr.in4.sin_port), 1194);
    EXPECT_EQ(e.lsa.actual.addr.in4.sin_addr.s_addr, htonl(0x7F000009));
    EXPECT_NE(logText(dir_).find("TCP/UDP: Preserving recently used remote address: [AF_INET]127.0.0.9:5000"),
              std::string::npos);
}

// "peer.test" resolves to 10.0.0.2 (not as a numeric text).
int peerTestLookup(const char* host, const addrinfo* hints, addrinfo** res) {
    // Refusing the numeric query makes the caller go on to the lookup by name, which is the path
    // this function serves.
    if ((hints->ai_flags & AI_NUMERICHOST) || std::strcmp(host, "peer.test") != 0) return EAI_NONAME;
    addrinfo h = *hints;
    // The answer is built by getaddrinfo from a numeric text, so the caller gets a regular result
    // list that can be released as usual, and no name server is asked.
    h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo("10.0.0.2", nullptr, &h, res);
}

TEST_F(LinkSocketTest, RefreshRemoteReportsOnlyRealChanges) {
    engine_hooks_update([](engine_hooks& h) {
        h.resolver_lookup = peerTestLookup;
        h.resolver_sleep = noSleep;
        h.resolver_pending_signal = nullptr;
    });
    struct Row {
        const char* name;
        socket_address before;
        bool changed;
    };
    // Has a family but no address. Learning an address for the first time must not be reported as
    // a change.
    socket_address unknown{};
    unknown.addr.sa.sa_family = AF_INET;
    const Row rows[] = {
        {"another address", v4("10.0.0.1", 1194), true},
        {"the same address", v4("10.0.0.2", 1194), false},
        {"no address before", unknown, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        socket_address a = r.before;
        bool changed = false;
        refresh_remote("peer.test", &a, &changed, 0);
        EXPECT_EQ(changed, r.changed);
        EXPECT_EQ(a.addr.in4.sin_addr.s_addr, htonl(0x0A000002));
        // Just the address is replaced; the port stays as it was, including the 0 in the row
        // without an address.
        EXPECT_EQ(a.addr.in4.sin_port, r.before.addr.in4.sin_port);
    }
    // The fixture restores the link hooks but not these, so they are reset before the test ends.
    engine_hooks_update([](engine_hooks& h) {
        h.resolver_lookup = nullptr;
        h.resolver_sleep = nullptr;
        h.resolver_pending_signal = nullptr;
    });
}

// --- UDP and TCP client set-up ---

TEST_F(LinkSocketTest, UdpPair) {
    int port_a;
    {
        // A free UDP port, handed to the endpoint to bind.
        int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Binding to port 0 makes the kernel pick a free port. The probe is closed again at the
        // end of the block, because the endpoint has to bind that port itself.
        socket_address p = v4("127.0.0.1", 0);
        ::bind(probe, &p.addr.sa, sizeof(sockaddr_in));
        socklen_t len = sizeof(sockaddr_in);
        ::getsockname(probe, &p.addr.sa, &len);
        port_a = ntohs(p.addr.in4.sin_port);
        ::close(probe);
    }
    Endpoint a, b;
    link_settings sa;
    sa.lsa = &a.lsa;
    sa.proto = PROTO_UDPv4;
    sa.local_host = "127.0.0.1";
    sa.local_port = port_a;
    sa.bind_local = true;
    link_setup_phase1(a.ep, &sa);
    EXPECT_TRUE(a.ep->sockflags & SF_DATAGRAM);

    // This side asks for no bind and gets its port from the kernel. It sends first, so the other
    // side does not need to know that port in advance.
    link_settings sb;
    sb.lsa = &b.lsa;
    sb.proto = PROTO_UDPv4;
    sb.remote_host = "127.0.0.1";
    sb.remote_port = port_a;
    link_setup_phase1(b.ep, &sb);
    volatile int sig = 0;
    link_setup_phase2(a.ep, nullptr, &sig);
    link_setup_phase2(b.ep, nullptr, &sig);
    EXPECT_EQ(sig, 0);
    EXPECT_FALSE(link_is_stream(b.ep));

    // b sends to its actual remote (a).
    buffer out = buffer_alloc(128);
    out.offset = 32;
    buf_write(&out, "hello", 5);
    // Five bytes, the bare payload: a datagram carries no length prefix. The destination is the
    // actual address that set-up has filled in from the remote.
    EXPECT_EQ(link_write(b.ep, &out, &b.lsa.actual), 5);
    buffer_free(&out);

    // The receive either completes at once or stays queued. In the second case the wait makes sure
    // that the datagram is there before link_read collects it.
    if (socket_queue_receive(a.ep) == io_state::queued) {  // queued: wait for the datagram
        pollfd p{a.ep->sd, POLLIN, 0};
        ::poll(&p, 1, scaledMs(std::chrono::seconds(2)));
    }
    buffer in;
    socket_address from{};
    int n = link_read(a.ep, &in, &from);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::memcmp(buffer_ptr(&in), "hello", 5), 0);
    EXPECT_EQ(from.addr.in4.sin_addr.s_addr, htonl(0x7F000001));

    const std::string log = logText(dir_);
    EXPECT_NE(log.find("UDPv4 link local (bound): [AF_INET]127.0.0.1:" + std::to_string(port_a)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UDPv4 link remote: [AF_INET]127.0.0.1:" + std::to_string(port_a)), std::string::npos);
}

TEST_F(LinkSocketTest, TcpClientConnects) {
    Listener l;
    Endpoint e;
    link_settings s;
    s.lsa = &e.lsa;
    s.proto = PROTO_TCPv4_CLIENT;
    s.remote_host = "127.0.0.1";
    s.remote_port = l.port;
    s.sockflags = SF_TCP_NODELAY;
    link_setup_phase1(e.ep, &s);
    volatile int sig = 0;
    // No thread is needed for the other side: the kernel completes the handshake for a listening
    // socket, and the connection waits in its queue until acceptOne takes it.
    link_setup_phase2(e.ep, nullptr, &sig);
    EXPECT_EQ(sig, 0);
    const int peer = l.acceptOne();
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(link_is_stream(e.ep));
    EXPECT_EQ(e.ep->stream_buf.maxlen, 1500);

    // One framed packet each way.
    buffer out = buffer_alloc(64);
    out.offset = 16;
    buf_write(&out, "abc", 3);
    link_write(e.ep, &out, nullptr);
    buffer_free(&out);
    uint8_t got[5] = {};
    // Two bytes of length, high byte first, and three of payload. MSG_WAITALL holds the call until
    // all five have arrived.
    ASSERT_EQ(::recv(peer, got, 5, MSG_WAITALL), 5);
    // The literal is split on purpose: in one piece the letters a, b and c would be read as
    // further digits of the \x03 escape.
    EXPECT_EQ(std::memcmp(got,
                          "\x00\x03"
                          "abc",
                          5),
              0);
    ::send(peer, "\x00\x02xy", 4, MSG_NOSIGNAL);
    std::vector<uint8_t> packet;
    const auto until =
        std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(1));
    // Bounded both in passes and in time, so a packet that does not arrive leaves packet empty and
    // fails the comparison below instead of hanging.
    for (int i = 0; i < 100000 && packet.empty() && std::chrono::steady_clock::now() < until; ++i) {
        // Reading a packet may take several passes, since length and payload can arrive apart.
        // Until both are there, link_read gives no positive count.
        if (stream_read_setup(e.ep)) socket_queue_receive(e.ep);
        buffer b;
        const int n = link_read(e.ep, &b, nullptr);
        if (n > 0)
            packet.assign(buffer_ptr(&b), buffer_ptr(&b) + n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "xy");
    ::close(peer);

    const std::string log = logText(dir_);
    EXPECT_NE(log.find("Attempting to establish TCP connection with [AF_INET]127.0.0.1:" +
                       std::to_string(l.port) + " [nonblock]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("TCP connection established with [AF_INET]127.0.0.1:" + std::to_string(l.port)),
              std::string::npos);
    EXPECT_NE(log.find("TCPv4_CLIENT link local: [undef]"), std::string::npos);
}

TEST_F(LinkSocketTest, SocketBuffersAndFlags) {
    // Raised so that the buffer and flag messages checked below reach the log. The level outlives
    // the test, hence the reset to 1 at the end.
    debug_level_set(3);
    Endpoint e;
    EXPECT_FALSE(link_apply_sockflags(e.ep, SF_TCP_NODELAY));  // no socket yet
    link_settings s;
    s.lsa = &e.lsa;
    s.proto = PROTO_TCPv4_CLIENT;
    s.remote_host = "127.0.0.1";
    // Nothing has to listen on this port: a client connects in phase 2, and this test stops after
    // phase 1, when the socket already exists.
    s.remote_port = 9;
    s.rcvbuf = 65536;
    s.sndbuf = 32768;
    link_setup_phase1(e.ep, &s);
    // Linux doubles what it is asked for and reports that.
    int rcv = 0, snd = 0;
    socklen_t len = sizeof rcv;
    ::getsockopt(e.ep->sd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    ::getsockopt(e.ep->sd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
    // 65536 asked for gives 131072, and 32768 gives 65536. The doubling shows as long as the
    // requests stay within the system's limits for socket buffers, as larger ones are capped.
    EXPECT_EQ(rcv, 2 * 65536);
    EXPECT_EQ(snd, 2 * 32768);
    const std::string log = logText(dir_);
    EXPECT_NE(log.find("Socket Buffers: R=["), std::string::npos);
    EXPECT_NE(log.find("->" + std::to_string(rcv) + "] S=["), std::string::npos) << log;
    EXPECT_TRUE(link_apply_sockflags(e.ep, SF_TCP_NODELAY));
    int nodelay = 0;
    ::getsockopt(e.ep->sd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
    EXPECT_NE(logText(dir_).find("Socket flags: TCP_NODELAY=1 succeeded"), std::string::npos);
    link_set_buffer_sizes(e.ep, 0, 65536);
    // The endpoint remembers the size that was asked for, not the doubled one that the kernel
    // reports.
    EXPECT_EQ(e.ep->sndbuf, 65536);
    debug_level_set(1);
}

TEST_F(LinkSocketTest, ClosedPortThreeRetriesThenRestartSignal) {
    ClosedPort closed;
    Endpoint e;
    link_settings s;
    s.lsa = &e.lsa;
    s.proto = PROTO_TCPv4_CLIENT;
    s.remote_host = "127.0.0.1";
    s.remote_port = closed.port;
    s.connect_retry_max = 3;
    s.connect_retry_seconds = 7;
    link_setup_phase1(e.ep, &s);
    volatile int sig = 0;
    link_setup_phase2(e.ep, nullptr, &sig);
    // Running out of attempts asks for a restart, 10, and not for a stop, which would be 15.
    EXPECT_EQ(sig, 10);
    // Three attempts with a 7-second pause between them; none after the third.
    EXPECT_EQ(g_sleeps.load(), 2);
    EXPECT_EQ(g_slept_ms.load(), 14000u);
    const std::string log = logText(dir_);
    size_t count = 0;
    const std::string line = "TCP: connect to [AF_INET]127.0.0.1:" + std::to_string(closed.port) +
                             " failed, will try again in 7 seconds: ";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    // The third failure logs the same line as the others, although no pause and no further attempt
    // follow it. So there are three lines but two pauses.
    EXPECT_EQ(count, 3u) << log;
    EXPECT_EQ(log.find("TCP connection established"), std::string::npos);
    // The socket of the last failed attempt has been closed and its handle marked, so no
    // descriptor is left behind.
    EXPECT_EQ(e.ep->sd, -1);
}

TEST_F(LinkSocketTest, ConnectionProfilesGiveUpAfterOneFailure) {
    ClosedPort closed;
    int sd = ::socket(AF_INET, SOCK_STREAM, 0);
    socket_address local = v4("0.0.0.0", 0), remote = v4("127.0.0.1", closed.port);
    volatile int sig = 0;
    // The fifth argument makes the difference: with true the first refusal ends the call, so that
    // the next connection profile can be tried. The retry pause of 5 seconds is then not used.
    connect_with_retry(&sd, &local, false, &remote, true, nullptr, nullptr, 5, 10, 0, 0, &sig);
    EXPECT_EQ(sig, 10);
    EXPECT_EQ(sd, -1);
    EXPECT_EQ(g_sleeps.load(), 0);
}

TEST_F(LinkSocketTest, ConnectTimeoutZeroPollsOnce) {
    // A listener whose accept queue is full: further SYNs go unanswered, so
    // the connect stays pending.
    Listener l("127.0.0.1", 0);
    std::vector<int> fillers;
    // With a backlog of 0 the queue is full after very few connections, so four are enough. They
    // are non-blocking because those beyond the queue would otherwise not return for a long time.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        socket_address a = v4("127.0.0.1", l.port);
        ::connect(fd, &a.addr.sa, sizeof(sockaddr_in));
        fillers.push_back(fd);
    }
    // Gives the first handshakes time to finish, so that the queue is really full before the
    // measured connect begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int sd = ::socket(AF_INET, SOCK_STREAM, 0);
    socket_address a = v4("127.0.0.1", l.port);
    volatile int sig = 0;
    // 10060 is Winsock's timeout status. With a timeout of 0 the state is looked at once and the
    // call returns without a pause.
    EXPECT_EQ(connect_nonblocking(sd, &a, 0, &sig), 10060);
    EXPECT_EQ(g_sleeps.load(), 0);
    g_sleeps = 0;
    // With 2 the poll runs three times, a second apart (on the injected clock).
    int sd2 = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect_nonblocking(sd2, &a, 2, &sig), 10060);
    // Three polls have two pauses between them; none follows the last one.
    EXPECT_EQ(g_sleeps.load(), 2);
    ::close(sd);
    ::close(sd2);
    for (int fd : fillers)
        ::close(fd);
}

TEST_F(LinkSocketTest, SignalDuringConnectEndsIt) {
    ClosedPort closed;
    // The signal is already pending when the connect begins. Profiles are off in the call below,
    // so without the signal a refused connection would be retried.
    g_signal = 15;
    int sd = ::socket(AF_INET, SOCK_STREAM, 0);
    socket_address local = v4("0.0.0.0", 0), remote = v4("127.0.0.1", closed.port);
    volatile int sig = 0;
    connect_with_retry(&sd, &local, false, &remote, false, nullptr, nullptr, 5, 10, 0, 0, &sig);
    EXPECT_EQ(sig, 15);
    EXPECT_EQ(g_sleeps.load(), 0);
    // Takes the address of the handle so that it can set it to -1, which keeps a closed descriptor
    // from being used or closed again.
    close_socket_handle(&sd);
    EXPECT_EQ(sd, -1);
}

TEST_F(LinkSocketTest, PendingSignalBeforePhase2IsKept) {
    Listener l;
    Endpoint e;
    link_settings s;
    s.lsa = &e.lsa;
    s.proto = PROTO_TCPv4_CLIENT;
    s.remote_host = "127.0.0.1";
    s.remote_port = l.port;
    link_setup_phase1(e.ep, &s);
    // A value other than the 10 and 15 that set-up raises in these tests, so an overwritten signal
    // would show up in the check.
    volatile int sig = 12;
    link_setup_phase2(e.ep, nullptr, &sig);
    EXPECT_EQ(sig, 12);
}

// Creates the endpoint's socket with no descriptor left (the log file is
// opened first so that the fatal text still reaches it).
void createWithoutDescriptors(int proto) {
    TUN_MSG(1, "log open");
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Lowers the soft limit. Descriptors that are already open, such as the log's, keep working,
    // but any new one is refused. The limit is not put back here, so nothing that runs later in
    // the same process could open a socket or file.
    lim.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    link_endpoint ep;
    link_socket_addr lsa;
    ep.info.lsa = &lsa;
    ep.info.proto = ep.proto = proto;
    link_create_socket(&ep);
}

TEST_F(LinkSocketTest, DatagramSocketThatCannotBeCreatedIsFatal) {
    struct Row {
        int proto;
        const char* text;
    };
    // One row for each way of creating a socket, as the fatal text differs between UDP, UDP over
    // IPv6 and TCP.
    for (Row r : {Row{PROTO_UDPv4, "UDP: Cannot create UDP socket"},
                  Row{PROTO_UDPv6, "UDP: Cannot create UDP6 socket"},
                  Row{PROTO_TCPv4_CLIENT, "Cannot create TCP socket"}}) {
        SCOPED_TRACE(r.text);
        EXPECT_FATAL_LOGGED(createWithoutDescriptors(r.proto), r.text);
    }
}

// --- listen and accept ---

TEST_F(LinkSocketTest, AcceptStrangeAddressLength) {
    Listener l;
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    socket_address a = v4("127.0.0.1", l.port);
    ASSERT_EQ(::connect(c, &a.addr.sa, sizeof(sockaddr_in)), 0);
    socket_address actual{};
    actual.addr.sa.sa_family = AF_INET6;  // expects 28 bytes; an IPv4 peer gives 16
    // The family set in the address tells how long the peer's address should be. 16 bytes instead
    // of 28 is a mismatch, and the connection is turned down with -1.
    EXPECT_EQ(accept_connection(l.fd, &actual, false), -1);
    EXPECT_NE(logText(dir_).find("TCP: Received strange incoming connection with unknown address length=16"),
              std::string::npos);
    // nowait: the descriptor is the connection; its peer is taken as it is.
    int c2 = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(c2, &a.addr.sa, sizeof(sockaddr_in)), 0);
    // The first connection has already left the queue through the call above, so this one belongs
    // to c2.
    const int conn = l.acceptOne();
    ASSERT_GE(conn, 0);
    socket_address act2{};
    act2.addr.sa.sa_family = AF_INET;
    // With true nothing is accepted: the same descriptor comes back, and the address is filled in
    // from its peer.
    EXPECT_EQ(accept_connection(conn, &act2, true), conn);
    // The local address of c2 is the peer address as seen from conn, so the two ports have to
    // agree.
    socket_address mine{};
    socklen_t mlen = sizeof mine.addr;
    ::getsockname(c2, &mine.addr.sa, &mlen);
    EXPECT_EQ(act2.addr.in4.sin_port, mine.addr.in4.sin_port);
    EXPECT_EQ(act2.addr.in4.sin_addr.s_addr, htonl(0x7F000001));
    int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
    // A socket without a connection has no peer to ask for, so getpeername fails and the result is
    // -1.
    EXPECT_EQ(accept_connection(unconnected, &act2, true), -1);
    EXPECT_NE(logText(dir_).find("TCP: getpeername() failed"), std::string::npos);
    ::close(unconnected);
    ::close(conn);
    ::close(c2);
    ::close(c);
}

// Connects from `source` to 127.0.0.1:port; returns the descriptor.
int connectFrom(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socket_address src = v4(source, 0);
    if (::bind(fd, &src.addr.sa, sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    socket_address dst = v4("127.0.0.1", port);
    if (::connect(fd, &dst.addr.sa, sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(LinkSocketTest, TcpServerRejectsPeerOtherThanRemote) {
    // The server's port: picked free, then handed to the endpoint to bind.
    int port;
    {
        Listener probe;
        port = probe.port;
    }
    Endpoint e;
    link_settings s;
    s.lsa = &e.lsa;
    s.proto = PROTO_TCPv4_SERVER;
    s.local_host = "127.0.0.1";
    s.local_port = port;
    // Naming a remote without a port limits which address may connect, whatever source port it
    // uses.
    s.remote_host = "127.0.0.1";
    link_setup_phase1(e.ep, &s);
    EXPECT_TRUE(e.ep->bind_local);

    // Start at -1 so that a peer that failed to connect is told apart from a valid descriptor.
    // They are written by the thread and read after the join.
    std::atomic<int> wrong{-1}, right{-1};
    // Phase 2 does not return until an acceptable peer has connected, so the peers have to act
    // from a thread of their own.
    std::thread peers([&] {
        // A connection made before the server listens would be refused, so the log line serves as
        // the starting signal.
        qor::testing::support::eventually(
            [&] { return logText(dir_).find("Listening for incoming") != std::string::npos; }, 2s);
        wrong = connectFrom("127.0.0.2", port);
        // The endpoint polls once per (fake) second; give it time to reject.
        qor::testing::support::eventually(
            [&] { return logText(dir_).find("Rejected connection") != std::string::npos; }, 2s);
        // Comes after the rejection has been logged. If it came earlier, the server could accept
        // the right peer without having judged the wrong one.
        right = connectFrom("127.0.0.1", port);
    });
    volatile int sig = 0;
    link_setup_phase2(e.ep, nullptr, &sig);
    peers.join();
    EXPECT_EQ(sig, 0);
    ASSERT_GE(wrong.load(), 0);
    ASSERT_GE(right.load(), 0);
    // The rejected peer's connection was closed by the server.
    char c;
    pollfd p{wrong.load(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, scaledMs(std::chrono::seconds(2))), 1);
    // Zero bytes mean that the other end closed the connection in an orderly way; the poll before
    // it keeps the recv from blocking.
    EXPECT_EQ(::recv(wrong.load(), &c, 1, 0), 0);
    EXPECT_EQ(e.lsa.actual.addr.in4.sin_addr.s_addr, htonl(0x7F000001));
    const std::string log = logText(dir_);
    EXPECT_NE(log.find("TCP NOTE: Rejected connection attempt from [AF_INET]127.0.0.2:"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Listening for incoming TCP connection on [AF_INET]127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_NE(log.find("TCPv4_SERVER link local (bound): [AF_INET]127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    ::close(wrong);
    ::close(right);
}

TEST_F(LinkSocketTest, ListenOnlyThenAcceptFromParent) {
    int port;
    {
        Listener probe;
        port = probe.port;
    }
    Endpoint parent;
    link_settings s;
    s.lsa = &parent.lsa;
    s.proto = PROTO_TCPv4_SERVER;
    s.local_host = "127.0.0.1";
    s.local_port = port;
    // In this mode phase 2 returns as soon as the socket listens, leaving the accepting to child
    // endpoints that refer to this one.
    s.mode = LS_MODE_TCP_LISTEN;
    link_setup_phase1(parent.ep, &s);
    volatile int sig = 0;
    link_setup_phase2(parent.ep, nullptr, &sig);
    ASSERT_EQ(sig, 0);

    // Nobody has connected yet: the child's accept fails and asks to stop.
    {
        Endpoint child;
        link_settings cs;
        cs.lsa = &child.lsa;
        cs.proto = PROTO_TCPv4_SERVER;
        cs.mode = LS_MODE_TCP_ACCEPT_FROM;
        cs.accept_from = parent.ep;
        link_setup_phase1(child.ep, &cs);
        link_setup_phase2(child.ep, nullptr, &sig);
        // The accept does not wait for a peer: with an empty queue the child is told to stop with
        // 15, and it is left without a socket.
        EXPECT_EQ(sig, 15);
        EXPECT_EQ(child.ep->sd, -1);
    }
    // Must be cleared, because phase 2 keeps a signal that is already set.
    sig = 0;
    int c = connectFrom("127.0.0.1", port);
    ASSERT_GE(c, 0);
    pollfd p{parent.ep->sd, POLLIN, 0};
    // Waiting until the listening socket is readable ensures that the accept below finds the
    // connection in the queue.
    ASSERT_EQ(::poll(&p, 1, scaledMs(std::chrono::seconds(2))), 1);
    Endpoint child;
    link_settings cs;
    cs.lsa = &child.lsa;
    cs.proto = PROTO_TCPv4_SERVER;
    cs.mode = LS_MODE_TCP_ACCEPT_FROM;
    cs.accept_from = parent.ep;
    link_setup_phase1(child.ep, &cs);
    // Set between the phases, since the accept compares the length of the peer's address with what
    // this family requires.
    child.lsa.actual.addr.sa.sa_family = AF_INET;
    link_setup_phase2(child.ep, nullptr, &sig);
    EXPECT_EQ(sig, 0);
    // The child has a descriptor of its own, so parent and child can be closed independently.
    EXPECT_NE(child.ep->sd, parent.ep->sd);
    EXPECT_EQ(child.lsa.actual.addr.in4.sin_addr.s_addr, htonl(0x7F000001));
    ::close(c);
}

// --- IPv6 ---

int freePort6(int type) {
    // The type matters because UDP and TCP have separate port ranges: a port that is free for one
    // may be taken for the other.
    int fd = ::socket(AF_INET6, type, 0);
    socket_address a = v6("::1", 0);
    ::bind(fd, &a.addr.sa, sizeof(sockaddr_in6));
    socklen_t len = sizeof(sockaddr_in6);
    ::getsockname(fd, &a.addr.sa, &len);
    ::close(fd);
    // The socket has been closed by now, so the port is free again for the endpoint to bind.
    return ntohs(a.addr.in6.sin6_port);
}

TEST_F(LinkSocketTest, Udp6Pair) {
    const int port = freePort6(SOCK_DGRAM);
    Endpoint a, b;
    link_settings sa;
    sa.lsa = &a.lsa;
    sa.proto = PROTO_UDPv6;
    sa.local_host = "::1";
    sa.local_port = port;
    sa.bind_local = true;
    link_setup_phase1(a.ep, &sa);
    link_settings sb;
    sb.lsa = &b.lsa;
    sb.proto = PROTO_UDPv6;
    sb.remote_host = "::1";
    sb.remote_port = port;
    link_setup_phase1(b.ep, &sb);
    volatile int sig = 0;
    link_setup_phase2(a.ep, nullptr, &sig);
    link_setup_phase2(b.ep, nullptr, &sig);
    ASSERT_EQ(sig, 0);
    // The family of the actual address comes from set-up. Code that asks for the peer as an IPv4
    // number gets the all-ones answer checked next.
    EXPECT_EQ(b.lsa.actual.addr.sa.sa_family, AF_INET6);
    EXPECT_EQ(link_current_remote_ipv4(b.ep), 0xFFFFFFFFu);

    buffer out = buffer_alloc(128);
    out.offset = 32;
    buf_write(&out, "six", 3);
    EXPECT_EQ(link_write(b.ep, &out, &b.lsa.actual), 3);
    buffer_free(&out);
    if (socket_queue_receive(a.ep) == io_state::queued) {
        pollfd p{a.ep->sd, POLLIN, 0};
        ::poll(&p, 1, scaledMs(std::chrono::seconds(2)));
    }
    buffer in;
    socket_address from{};
    ASSERT_EQ(link_read(a.ep, &in, &from), 3);
    EXPECT_EQ(from.addr.sa.sa_family, AF_INET6);
    const std::string log = logText(dir_);
    EXPECT_NE(log.find("UDPv6 link local (bound): [AF_INET6]::1:" + std::to_string(port)), std::string::npos)
        << log;
    EXPECT_NE(log.find("UDPv6 link remote: [AF_INET6]::1:" + std::to_string(port)), std::string::npos);
}

TEST_F(LinkSocketTest, Tcp6ServerIsBoundAndAccepts) {
    const int port = freePort6(SOCK_STREAM);
    Endpoint server;
    link_settings s;
    s.lsa = &server.lsa;
    s.proto = PROTO_TCPv6_SERVER;
    s.local_host = "::1";
    s.local_port = port;
    // bind_local is deliberately left alone, as the check after phase 1 is about the endpoint
    // setting it by itself.
    s.mode = LS_MODE_TCP_LISTEN;
    link_setup_phase1(server.ep, &s);
    // A server listens where it was told even without an explicit bind.
    EXPECT_TRUE(server.ep->bind_local);
    volatile int sig = 0;
    link_setup_phase2(server.ep, nullptr, &sig);
    ASSERT_EQ(sig, 0);

    Endpoint client;
    link_settings c;
    c.lsa = &client.lsa;
    c.proto = PROTO_TCPv6_CLIENT;
    c.remote_host = "::1";
    c.remote_port = port;
    link_setup_phase1(client.ep, &c);
    // The client gets through although nobody has accepted yet; its connection waits in the
    // server's queue until the call below.
    link_setup_phase2(client.ep, nullptr, &sig);
    EXPECT_EQ(sig, 0);
    socket_address actual{};
    // Announces a 28-byte peer address; with the IPv4 family the accept would reject the
    // connection for its length.
    actual.addr.sa.sa_family = AF_INET6;
    pollfd p{server.ep->sd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, scaledMs(std::chrono::seconds(2))), 1);
    const int accepted = accept_connection(server.ep->sd, &actual, false);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(actual.addr.sa.sa_family, AF_INET6);
    ::close(accepted);
}

// --- fatal set-up errors ---

// Binds a UDP endpoint to a port another socket holds.
void bindTakenPort(int port) {
    link_socket_addr lsa;
    link_endpoint* ep = link_new();
    link_settings s;
    s.lsa = &lsa;
    s.proto = PROTO_UDPv4;
    s.local_host = "127.0.0.1";
    s.local_port = port;
    s.bind_local = true;
    // The bind belongs to phase 1, so the failure is expected here and phase 2 is not called.
    link_setup_phase1(ep, &s);
}

// A UDP endpoint asked for path MTU discovery.
void mtuDiscovery() {
    link_socket_addr lsa;
    link_endpoint* ep = link_new();
    link_settings s;
    s.lsa = &lsa;
    s.proto = PROTO_UDPv4;
    s.remote_host = "127.0.0.1";
    s.remote_port = 9;
    // Asks for a setting that the endpoint does not support. The remote is unimportant, as UDP
    // set-up needs no answer from it.
    s.mtu_discover_type = 2;
    link_setup_phase1(ep, &s);
    volatile int sig = 0;
    link_setup_phase2(ep, nullptr, &sig);
}

TEST_F(LinkSocketTest, FatalSetupErrors) {
    // Stays open until the check is done, because it is this socket that makes the endpoint's bind
    // fail.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    socket_address a = v4("127.0.0.1", 0);
    ::bind(holder, &a.addr.sa, sizeof(sockaddr_in));
    socklen_t len = sizeof(sockaddr_in);
    ::getsockname(holder, &a.addr.sa, &len);
    const int port = ntohs(a.addr.in4.sin_port);
    EXPECT_FATAL_LOGGED(
        bindTakenPort(port),
        "TCP/UDP: Socket bind failed on local address [AF_INET]127.0.0.1:" + std::to_string(port) + ": ");
    ::close(holder);
    EXPECT_FATAL_LOGGED(mtuDiscovery(), "--mtu-disc is not supported on this OS");
}

// --- super-server ---

// As a super-server hands it over, as standard input: a listening socket
// (wait) or the accepted connection itself (nowait). Runs in a child process
// (it replaces descriptor 0); the exit status tells the outcome.
void inetdChild(int inetd, const char* remote) {
    // The exit status names the outcome: 2 when the preparation failed, 3 for a wrong descriptor,
    // 4 for a wrong result, 10 plus the signal when set-up raised one, and 0 for success. _Exit
    // leaves at once, without running destructors or exit handlers inherited from the test
    // program.
    Listener l;
    const int port = l.port;
    int client = -1;
    if (inetd == INETD_WAIT) {
        // dup2 puts the socket in place of standard input and returns the new number, so any
        // result other than 0 is a failure.
        if (::dup2(l.fd, 0) != 0) std::_Exit(2);
    } else {
        client = connectFrom("127.0.0.1", port);
        const int conn = l.acceptOne();
        if (client < 0 || conn < 0 || ::dup2(conn, 0) != 0) std::_Exit(2);
        ::close(conn);
        ::send(client, "x", 1, MSG_NOSIGNAL);  // the peer speaks first
    }
    testing::OptionsRecord opts;
    // Goes through the real option parser, so that the option itself records the descriptor; the
    // next line checks that it is standard input.
    opts.read(inetd == INETD_WAIT ? "inetd" : "inetd nowait");
    if (inetd_descriptor_get() != 0) std::_Exit(3);
    std::thread peer([port, inetd] {
        // In the nowait case the connection already exists and the thread has nothing to do, but
        // it is still created so that the join below fits both cases.
        if (inetd != INETD_WAIT) return;
        const int fd = connectFrom("127.0.0.1", port);
        // Keeps the connection open for a moment, so that the endpoint can accept and examine it
        // before the peer goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (fd >= 0) ::close(fd);
    });
    link_socket_addr lsa;
    link_endpoint* ep = link_new();
    link_settings s;
    s.lsa = &lsa;
    s.proto = PROTO_TCPv4_SERVER;
    s.inetd = inetd;
    s.remote_host = remote;
    s.resolve_retry_seconds = 5;  // the peer is checked against the name as resolved now
    link_setup_phase1(ep, &s);
    volatile int sig = 0;
    link_setup_phase2(ep, nullptr, &sig);
    peer.join();
    // A rejected peer raises 15 and so gives 25, the status that the last row of the test expects.
    if (sig) std::_Exit(10 + sig);
    const bool ok = ep->sd >= 0 && lsa.actual.addr.in4.sin_addr.s_addr == htonl(0x7F000001);
    std::_Exit(ok ? 0 : 4);
}

TEST_F(LinkSocketTest, SuperServerHandsOverTheSocket) {
    struct Row {
        const char* name;
        int inetd;
        const char* remote;
        int status;
    };
    const Row rows[] = {
        {"wait: accepts on the listening socket", INETD_WAIT, nullptr, 0},
        {"nowait: the connection itself", INETD_NOWAIT, nullptr, 0},
        {"nowait: a peer other than --remote ends the instance", INETD_NOWAIT, "127.0.0.2", 10 + 15},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The child starts from the test's current state and writes to the same log, so its
        // messages can be read here once it has ended.
        EXPECT_EXIT(inetdChild(r.inetd, r.remote), ::testing::ExitedWithCode(r.status), "");
        const std::string log = logText(dir_);
        if (r.status == 0)
            EXPECT_NE(log.find("TCPv4_SERVER link local: [inetd]"), std::string::npos) << log;
        else
            EXPECT_NE(log.find("TCP NOTE: Rejected connection attempt from [AF_INET]127.0.0.1:"),
                      std::string::npos)
                << log;
        // The socket arrives ready for use, so the endpoint must not go through its own listening
        // step in any of the rows.
        EXPECT_EQ(log.find("Listening for incoming TCP connection"), std::string::npos);
    }
}

// --- peers ---

TEST_F(LinkSocketTest, IncomingAddressCheck) {
    link_socket_addr lsa;
    lsa.remote = v4("127.0.0.1", 1194);
    link_socket_info info;
    info.lsa = &lsa;
    info.proto = PROTO_UDPv4;
    socket_address good = v4("127.0.0.1", 1194), other_port = v4("127.0.0.1", 1195),
                   other = v4("127.0.0.2", 1194);
    // For UDP both address and port must match the remote: port 1195 is turned away just like
    // 127.0.0.2.
    EXPECT_TRUE(link_incoming_allowed(&info, &good));
    EXPECT_FALSE(link_incoming_allowed(&info, &other_port));
    EXPECT_FALSE(link_incoming_allowed(&info, &other));
    info.proto = PROTO_TCPv4_CLIENT;  // a stream peer is checked by address only
    EXPECT_TRUE(link_incoming_allowed(&info, &other_port));
    // With float set a peer may change its address, so even one that differs from the remote is
    // let in.
    info.remote_float = true;
    EXPECT_TRUE(link_incoming_allowed(&info, &other));

    buffer b = buffer_alloc(16);
    buf_write(&b, "xyz", 3);
    link_reject_incoming(&info, &other, &b);
    // Rejecting empties the buffer, so code further along finds no packet to process.
    EXPECT_EQ(BLEN(&b), 0);
    buffer_free(&b);
    EXPECT_NE(
        logText(dir_).find("TCP/UDP: Incoming packet rejected from [AF_INET]127.0.0.2:1194[2], expected peer "
                           "address: [AF_INET]127.0.0.1:1194 (allow this incoming source address/port by "
                           "removing --remote or adding --float)"),
        std::string::npos);
}

TEST_F(LinkSocketTest, IpchangeRunsWithArgumentVector) {
    const std::string out = dir_.dir() + "/args";
    const std::string script = dir_.dir() + "/ipchange.sh";
    {
        std::ofstream f(script);
        // Writes every argument on a line of its own, so that the file shows where one argument
        // ends and the next begins. The output path comes from the environment, which also tests
        // that the set reaches the script.
        f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\nprintf '%s\\n' "
             "\"$script_type\" >> "
             "\"$OUT\"\n";
    }
    ::chmod(script.c_str(), 0700);
    // External scripts have to be permitted first. The setting is global, so it is put back right
    // after the command has run.
    script_security_set(SSEC_SCRIPTS);
    set_system_dir("C:\\Windows", nullptr);  // the child environment's default PATH
    link_socket_addr lsa;
    link_socket_info info;
    info.lsa = &lsa;
    // The quotes are taken apart when the command is split, so 'two words' must reach the script
    // as one argument without its quotes.
    const std::string command = script + " first 'two words'";
    info.ipchange_command = command.c_str();
    env_set* es = env_set_new();
    env_set_add(es, "OUT", out.c_str());
    socket_address peer = v4("10.0.0.1", 1194);
    // Records the peer as the actual address, marks the connection as established and runs the
    // command. The output is read right afterwards, so the command must have finished on return.
    link_peer_initiated(&info, &peer, "client1", es);
    env_set_free(es);
    script_security_set(SSEC_BUILT_IN);
    EXPECT_TRUE(info.connection_established);
    EXPECT_EQ(lsa.actual.addr.in4.sin_addr.s_addr, htonl(0x0A000001));
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    // The configured arguments come first, then address and port as two separate arguments, and
    // last the script type that the script read from its environment.
    EXPECT_EQ(ss.str(), "first\ntwo words\n[AF_INET]10.0.0.1\n[AF_INET]1194\nipchange\n");
    EXPECT_NE(logText(dir_).find("[client1] Peer Connection Initiated with [AF_INET]10.0.0.1:1194"),
              std::string::npos);

    argv a;
    // Built directly, the vector holds just the address and the port, the two items that followed
    // the configured arguments above.
    ipchange_argv(&a, &info, false);
    ASSERT_EQ(a.argc, 2u);
    EXPECT_STREQ(a.items[0], "[AF_INET]10.0.0.1");
    EXPECT_STREQ(a.items[1], "[AF_INET]1194");
    argv_free(&a);
}

}  // namespace
}  // namespace tunproxy
