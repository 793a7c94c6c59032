/*
 * Exercises socket helpers for address setup, UDP datagrams and TCP connections, using real
 * sockets on loopback. Servers ask for port "0" so that the kernel picks a free one, and boundPort
 * reads it back for the client side. Descriptors held in an Fd are closed even when an ASSERT
 * leaves a test early. The tests pin return values, errno and the blocking mode a socket is left
 * in, since callers depend on all three. Waits that have to succeed get a generous bound from
 * hangMs, so a slow machine does not fail them.
 */
#include "transport/net/socket_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/netns/require.h"
#include "testing/support/timing.h"
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace qor {
namespace {

// A bound in ms for a loopback connect or read that must succeed: it only
// catches a hang (scaled, timing.h).
int hangMs(int ms) {
    return static_cast<int>(qor::testing::support::scaled(std::chrono::milliseconds(ms)).count());
}

// Gives the port in host order, ready for std::to_string or htons. If getsockname fails, the test
// is marked as failed and the zeroed struct yields 0.
uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

bool isNonBlocking(int fd) {
    return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0;
}

// Owns one descriptor. A negative value means none, so the result of a failed call can be wrapped
// first and checked afterwards. Copying is forbidden because two owners would close the same
// number twice, and by the second close the number could belong to another socket.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A loopback port on which nothing listens: a TCP socket bound to it and
// kept open reserves it, so a connect is refused.
struct ClosedPort {
    Fd holder{socket(AF_INET, SOCK_STREAM, 0)};
    uint16_t port = 0;
    ClosedPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port field is still 0, so the kernel chooses one. No listen call may follow, or
        // connects to this port would succeed.
        EXPECT_EQ(bind(holder.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        port = boundPort(holder.fd);
    }
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

TEST(SetAddress, Table) {
    struct Case {
        const char* host;
        const char* service;
        const char* proto;
        bool ok;
        const char* addr;
        uint16_t port;
    };
    // A missing host, null or empty, gives the wildcard address. A numeric service must be a
    // number to its last character: "80x" fails, while the limits "0" and "65535" pass.
    const Case cases[] = {
        {"", "80", "tcp", true, "0.0.0.0", 80},
        {nullptr, "7", "udp", true, "0.0.0.0", 7},
        {"127.0.0.1", "65535", "tcp", true, "127.0.0.1", 65535},
        {"10.1.2.3", "0", "udp", true, "10.1.2.3", 0},
        {"localhost", "9", "udp", true, "127.0.0.1", 9},
        {"127.0.0.1", "no-such-service-here", "tcp", false, nullptr, 0},
        {"127.0.0.1", "", "tcp", false, nullptr, 0},
        {"127.0.0.1", "80x", "tcp", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + " " + c.service);
        sockaddr_in a;
        // Fills the struct with a non-zero pattern, so a field that set_address leaves unwritten
        // shows up. The sin_zero check below depends on this.
        std::memset(&a, 0xAB, sizeof a);
        ASSERT_EQ(set_address(c.host, c.service, &a, c.proto), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a.sin_family, AF_INET);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &a.sin_addr, text, sizeof text), c.addr);
        EXPECT_EQ(ntohs(a.sin_port), c.port);
        EXPECT_EQ(std::memcmp(a.sin_zero, "\0\0\0\0\0\0\0\0", 8), 0);
    }
}

TEST(SetAddress, NamedServiceUsesProtocolDatabase) {
    QOR_REQUIRE_PREREQ(access("/etc/services", R_OK) == 0, "no /etc/services (package netbase)");
    sockaddr_in a{};
    ASSERT_TRUE(set_address("127.0.0.1", "domain", &a, "udp"));
    EXPECT_EQ(ntohs(a.sin_port), 53);
    ASSERT_TRUE(set_address("127.0.0.1", "http", &a, "tcp"));
    EXPECT_EQ(ntohs(a.sin_port), 80);
}

TEST(UdpModule, LoopbackSendAndReceiveRespectsBufferSize) {
    Fd server(udp_server("127.0.0.1", "0"));
    ASSERT_GE(server.fd, 0);
    const std::string port = std::to_string(boundPort(server.fd));
    sockaddr_in to{};
    // Besides opening the socket, this call fills in the server address that both sends below use.
    Fd client(udp_client("127.0.0.1", port.c_str(), &to));
    ASSERT_GE(client.fd, 0);

    const std::string msg = "0123456789abcdefghij";  // 20 bytes
    ASSERT_EQ(udp_send(client.fd, msg.data(), msg.size(), &to), 20);
    // Two equal datagrams are needed because a read uses up a whole datagram. The first is read
    // with room for 8 bytes and its other 12 are lost, so the full 20 must come from the second.
    ASSERT_EQ(udp_send(client.fd, msg.data(), msg.size(), &to), 20);

    // A buffer smaller than the datagram: only `size` bytes are cleared and
    // written, the bytes after it stay as they were.
    std::vector<char> buf(32, '#');
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    EXPECT_EQ(udp_recv(buf.data(), 8, server.fd, &from, &fromLen), 8);
    EXPECT_EQ(std::string(buf.data(), 8), "01234567");
    EXPECT_EQ(std::string(buf.data() + 8, 24), std::string(24, '#'));
    // The client port is read only after sending, since an unbound UDP socket gets its port with
    // its first send.
    EXPECT_EQ(ntohs(from.sin_port), boundPort(client.fd));

    // Holds 16 bytes more than the maximum, so the marker at index kUdpRecvMax shows whether
    // clearing stops at the limit or runs on to the given size.
    std::vector<char> big(kUdpRecvMax + 16, '#');
    // The length is both input and output, so it is set to the full struct size again before each
    // receive.
    fromLen = sizeof from;
    EXPECT_EQ(udp_recv(big.data(), big.size(), server.fd, &from, &fromLen), 20);
    EXPECT_EQ(std::string(big.data(), 20), msg);
    EXPECT_EQ(big[20], '\0');  // cleared region
    EXPECT_EQ(big[kUdpRecvMax - 1], '\0');
    EXPECT_EQ(big[kUdpRecvMax], '#');  // never beyond the maximum
}

TEST(TcpModule, ServerOnBusyPortGivesUpAfterFiveBinds) {
    std::vector<int> sleeps;
    // Replaces the real sleep with a recorder, so the waits are checked without spending the 14
    // seconds they add up to.
    setSocketModuleSleep([&](int ms) { sleeps.push_back(ms); });
    Fd first(tcp_server("127.0.0.1", "0"));
    ASSERT_GE(first.fd, 0);
    const std::string port = std::to_string(boundPort(first.fd));
    EXPECT_EQ(tcp_server("127.0.0.1", port.c_str()), -1);
    // The recorder holds a reference to the local vector, so it must be removed before this test
    // returns.
    setSocketModuleSleep({});
    // Five bind attempts have four pauses between them, each a second longer than the one before.
    // There is no pause after the last failure.
    EXPECT_EQ(sleeps, (std::vector<int>{2000, 3000, 4000, 5000}));
    EXPECT_EQ(tcp_server("127.0.0.1", "not-a-service"), -1);
}

TEST(TcpModule, ConnectTimeoutAlwaysRestoresBlockingMode) {
    ClosedPort closed;
    Fd listener(tcp_server("127.0.0.1", "0"));
    ASSERT_GE(listener.fd, 0);
    const uint16_t open = boundPort(listener.fd);
    struct Case {
        const char* name;
        uint16_t port;
        int timeoutMs;
        int result;
        int err;
    };
    const Case cases[] = {
        {"refused, waited", closed.port, hangMs(2000), -1, ECONNREFUSED},
        {"refused, plain connect", closed.port, 0, -1, ECONNREFUSED},
        {"connected, waited", open, hangMs(2000), 0, 0},
        {"connected, plain connect", open, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to = loopback(c.port);
        // Cleared so that an error left over from an earlier call cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(connect_timeout(s.fd, &to, c.timeoutMs), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err);
        }
        // Checked after failures as well as successes: a socket left non-blocking would make later
        // reads return at once instead of waiting.
        EXPECT_FALSE(isNonBlocking(s.fd));
    }
    // Already connected counts as success.
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = loopback(open);
    ASSERT_EQ(connect_timeout(s.fd, &to, hangMs(2000)), 0);
    // The kernel reports EISCONN for a second connect on the same socket, and the helper must turn
    // that into 0.
    EXPECT_EQ(connect_timeout(s.fd, &to, hangMs(2000)), 0);
    EXPECT_FALSE(isNonBlocking(s.fd));
}

TEST(TcpModule, ClientsConnectOrFailClearly) {
    Fd listener(tcp_server("127.0.0.1", "0"));
    ASSERT_GE(listener.fd, 0);
    const uint16_t port = boundPort(listener.fd);
    const std::string portText = std::to_string(port);
    ClosedPort closed;
    const std::string closedText = std::to_string(closed.port);

    // The list is built before the loop body runs, so all four connects happen first. None is
    // accepted; the kernel completes each handshake and queues it on the listener.
    for (int fd : {tcp_client("127.0.0.1", portText.c_str()), tcp_client_ip("127.0.0.1", port),
                   tcp_client_buffered("localhost", portText.c_str()),
                   tcp_client_timeout("127.0.0.1", portText.c_str(), hangMs(2000))}) {
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_FALSE(isNonBlocking(fd));
            close(fd);
        }
    }
    EXPECT_EQ(tcp_client("127.0.0.1", closedText.c_str()), -1);
    EXPECT_EQ(tcp_client_ip("127.0.0.1", closed.port), -1);
    EXPECT_EQ(tcp_client_timeout("127.0.0.1", closedText.c_str(), 2000), -1);
    EXPECT_EQ(tcp_client("127.0.0.1", "bogus-service"), -1);
    EXPECT_EQ(tcp_client_buffered("127.0.0.1", "bogus-service"), -1);
    // An unreadable address must fail, not become 0.0.0.0 (this host).
    EXPECT_EQ(tcp_client_ip("not an address", port), -1);
}

// A connected pair over loopback.
struct TcpPair {
    Fd listener{tcp_server("127.0.0.1", "0")};
    Fd client{-1};
    Fd server{-1};
    // One thread can play both sides because a loopback connect completes while the connection
    // waits in the listener's queue, and accept then picks it up.
    TcpPair() {
        const std::string port = std::to_string(boundPort(listener.fd));
        client.fd = tcp_client("127.0.0.1", port.c_str());
        server.fd = accept(listener.fd, nullptr, nullptr);
    }
};

TEST(TcpModule, SendAndReceiveWithTimeout) {
    TcpPair p;
    ASSERT_GE(p.client.fd, 0);
    ASSERT_GE(p.server.fd, 0);
    char buf[64];
    // The negative results differ: -1 means the time ran out and -2 that waiting itself failed,
    // while 0 means the peer has closed.
    EXPECT_EQ(tcp_recv_timeout(p.server.fd, buf, sizeof buf, 50), -1);  // nothing yet
    EXPECT_EQ(tcp_send_all(p.client.fd, "hello", 5), 5);
    EXPECT_EQ(tcp_send_all(p.client.fd, "x", 0), 0);
    // A zero or negative length comes back unchanged and sends nothing. The next read confirms it
    // by finding exactly the 5 bytes of "hello".
    EXPECT_EQ(tcp_send_all(p.client.fd, "x", -3), -3);
    EXPECT_EQ(tcp_recv_timeout(p.server.fd, buf, sizeof buf, hangMs(5000)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(tcp_send(p.server.fd, "back", 4), 4);
    EXPECT_EQ(tcp_recv(p.client.fd, buf, sizeof buf), 4);
    close(p.client.fd);
    // Marks the descriptor as gone, so that the destructor does not close the number again.
    p.client.fd = -1;
    EXPECT_EQ(tcp_recv_timeout(p.server.fd, buf, sizeof buf, hangMs(5000)), 0);  // peer closed, not -3
    int stale = socket(AF_INET, SOCK_STREAM, 0);
    close(stale);
    EXPECT_EQ(tcp_recv_timeout(stale, buf, sizeof buf, 10), -2);  // waiting failed
}

TEST(TcpModule, SendRetryReturnsWhatWentOutWhenPeerTakesNothing) {
    TcpPair p;
    ASSERT_GE(p.client.fd, 0);
    ASSERT_GE(p.server.fd, 0);
    // Small buffers on both sides and a peer that never reads make sure the 16 MiB of data cannot
    // all be taken, so the send has to stop part of the way.
    int small = 4096;
    setsockopt(p.client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.server.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // With a blocking socket the send would wait for room that never comes. Non-blocking mode
    // makes a full buffer return, so the retries can run out.
    ASSERT_EQ(set_nonblocking(p.client.fd), 0);
    const std::vector<char> data(16 << 20, 'z');
    int sent = tcp_send_retry(p.client.fd, data.data(), static_cast<int>(data.size()), 20);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    ASSERT_EQ(set_blocking(p.client.fd), 0);
    EXPECT_FALSE(isNonBlocking(p.client.fd));
    EXPECT_EQ(tcp_send_retry(p.client.fd, "abc", 0, 3), 0);
    // A hard error is -1, not a count.
    Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(tcp_send_retry(unconnected.fd, "abc", 3, 3), -1);
}

}  // namespace
}  // namespace qor
