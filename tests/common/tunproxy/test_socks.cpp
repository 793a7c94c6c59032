/*
 * Runs the SOCKS client against scripted peers and compares its result, its signal cell, the bytes
 * it sent and the log text. Most socket tests queue the replies on a socketpair before the client
 * call, so one thread can play both sides; the UDP association test uses loopback TCP connections
 * instead. The wait, pending-signal and console hooks are shared state that the fixture clears
 * after a test. The final test opens no socket and only adds and strips datagram headers in a
 * buffer.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/socks.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

using Bytes = std::vector<uint8_t>;

// Zero means that no signal is pending, so reads go on; signal_pending below is the opposite case.
int no_signal() {
    return 0;
}

// A scripted proxy: its replies are queued on the far end of a socketpair
// before the client runs (the client always sends before it reads).
struct FakeProxy {
    // The client code gets fds[0]; the test writes replies to fds[1] and reads requests from it.
    int fds[2] = {-1, -1};
    FakeProxy() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~FakeProxy() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // The descriptor is only lent to the client code, because the destructor closes it.
    int client() const { return fds[0]; }
    void script(const Bytes& b) {
        // The full count is checked because a partial write would look like a proxy that stopped
        // early. ASSERT_EQ leaves just this helper on failure, not the calling test.
        ASSERT_EQ(::write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Ends the sending direction alone: the client reads what is queued and then sees end of file,
    // while sent() can still collect its request.
    void hang_up() { ::shutdown(fds[1], SHUT_WR); }
    // Everything the client sent so far.
    Bytes sent() {
        // The longest request in these tests is 210 bytes (3 + 5 + 200 + 2), so one read into this
        // buffer is enough.
        Bytes out(2048);
        // MSG_DONTWAIT makes a silent client give an empty result instead of a hang. The read also
        // consumes the bytes, so a second call would return just what came later.
        ssize_t n = ::recv(fds[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // Bytes of the script the client left unread.
    size_t unread() {
        // Stays zero if the ioctl fails. FIONREAD counts the queued bytes without taking them off
        // the socket.
        int n = 0;
        ::ioctl(fds[0], FIONREAD, &n);
        return static_cast<size_t>(n);
    }
};

// Copies the characters without a terminating NUL, as the protocol's strings are sent with a
// length byte instead.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// Joins byte runs in order, so an expected message can be written field by field: {1, 5} and
// text("alice") give seven bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class SocksTest : public ::testing::Test {
protected:
    void SetUp() override { setHooks(nullptr, no_signal); }
    // Runs after a fatal assertion too, so a hook set in a test body cannot leak into the next
    // test.
    void TearDown() override {
        setHooks(nullptr, nullptr);
        engine_hooks_update([](engine_hooks& h) { h.console_input = nullptr; });
    }
    static void setHooks(socks_wait_fn wait, socks_signal_fn pending_signal) {
        engine_hooks_update([&](engine_hooks& h) {
            h.socks_wait = wait;
            h.socks_pending_signal = pending_signal;
        });
    }
    // The path is the same for each call and opening the stream truncates the file, so a later
    // call replaces the earlier content. The temporary stream closes at the end of its statement,
    // which puts the text on disk before the path is returned.
    std::string auth_file(const std::string& content) {
        std::string path = dir_.dir() + "/socks-auth";
        std::ofstream(path) << content;
        return path;
    }
    testing::LogDir dir_;
};

// A reply starts with version 5 and the chosen method, 0 for none or 2 for user name and password.
// Rows with credentials queue the authentication result behind it: in {5, 2, 1, 0} the last byte,
// zero, means success. The byte before it is not checked strictly, since both 1 and 5 pass.
TEST_F(SocksTest, HandshakeReplies) {
    struct Row {
        const char* name;
        // Decides whether the proxy is created with a credentials file, and so which request is
        // expected below.
        bool auth;
        Bytes reply;
        bool ok;
        // Null for the rows that succeed, which skips the log check.
        const char* message;
    } rows[] = {
        {"no auth accepted", false, {5, 0}, true, nullptr},
        {"bad version", false, {4, 0}, false, "socks_handshake: Socks proxy returned bad status"},
        {"other method", false, {5, 2}, false, "socks_handshake: Socks proxy returned unexpected auth"},
        {"no acceptable method",
         false,
         {5, 0xFF},
         false,
         "socks_handshake: Socks proxy returned unexpected auth"},
        {"auth accepted", true, {5, 2, 1, 0}, true, nullptr},
        {"auth reply version 5 accepted", true, {5, 2, 5, 0}, true, nullptr},
        {"auth refused",
         true,
         {5, 2, 1, 1},
         false,
         "socks_username_password_auth: server refused the authentication"},
        {"short read", false, {5}, false, "socks_handshake: TCP port read failed on recv()"},
    };
    for (const Row& r : rows) {
        FakeProxy proxy;
        // The temporary path string lives until the end of this statement, so its pointer is good
        // for the create call but not for the later handshake.
        socks_proxy_info* p = socks_proxy_create(
            "127.0.0.1", 1080, r.auth ? auth_file("alice\nsecret\n").c_str() : nullptr, false);
        proxy.script(r.reply);
        // The row is picked by its name, so renaming it means changing this line too. With the
        // stream left open, the client would wait for the second byte instead of failing on end of
        // file.
        if (std::string(r.name) == "short read") proxy.hang_up();
        volatile int sig = 0;
        EXPECT_EQ(socks_handshake(p, proxy.client(), &sig), r.ok) << r.name;
        if (r.message) {
            EXPECT_NE(dir_.read().find(r.message), std::string::npos) << r.name;
        }
        Bytes sent = proxy.sent();
        if (r.auth) {
            // 05 01 02, then 01 05 "alice" 06 "secret".
            Bytes want = cat({{5, 1, 2}, {1, 5}, text("alice"), {6}, text("secret")});
            // Holds for the refused row as well, because the refusal comes after the credentials
            // have been sent.
            EXPECT_EQ(sent, want) << r.name;
        } else {
            EXPECT_EQ(sent, (Bytes{5, 1, 0})) << r.name;
        }
        socks_proxy_free(p);
    }
}

// The blank second line of the file leads to the console hook, which supplies an empty string. The
// credentials message is then 1 + 1 + 5 + 1 = 8 bytes, ending in a zero length, and sent() returns
// 11 with the 3-byte greeting in front.
TEST_F(SocksTest, EmptyPasswordRequestIsEightBytes) {
    // An empty password line is asked for at the console; the user just
    // presses Enter. The test's own standard input is never read.
    engine_hooks_update([](engine_hooks& h) {
        // Returning true reports that the prompt was answered; an empty answer is valid and must
        // not count as a failure.
        h.console_input = [](const char*, bool, char* input, size_t) {
            input[0] = '\0';
            return true;
        };
    });
    FakeProxy proxy;
    socks_proxy_info* p = socks_proxy_create("127.0.0.1", 1080, auth_file("alice\n\n").c_str(), false);
    proxy.script({5, 2, 1, 0});
    volatile int sig = 0;
    EXPECT_TRUE(socks_handshake(p, proxy.client(), &sig));
    EXPECT_EQ(proxy.sent(), cat({{5, 1, 2}, {1, 5}, text("alice"), {0}}));
    socks_proxy_free(p);
}

// Checks how many bytes are consumed as well as the result, since whatever follows the reply
// belongs to the tunnelled stream. For IPv4 the client reads 4 + 4 + 2 = 10 bytes, for IPv6 4 + 16
// + 2 = 22, and the 0xEE marker must remain. With address type 5 it stops after five of the six
// bytes, which leaves one.
TEST_F(SocksTest, ConnectRepliesAndSignals) {
    struct Row {
        const char* name;
        // Passed to socks_proxy_create: a refused connect stores 10 in the signal cell when this
        // is set and 15 when it is not.
        bool retry;
        Bytes reply;
        bool ok;
        // Zero on success, meaning that the cell keeps its starting value.
        int signal;
        size_t unread;
        const char* message;
    } rows[] = {
        {"ipv4 bound address", false, {5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90, 0xEE}, true, 0, 1, nullptr},
        // 4 + 1 + 9 + 2 = 16 bytes read, the marker byte after them left alone.
        {"name of 9 bytes", false, cat({{5, 0, 0, 3, 9}, text("proxyhost"), {0, 80, 0xEE}}), true, 0, 1,
         nullptr},
        {"ipv6 bound address", false, cat({{5, 0, 0, 4}, Bytes(16, 0), {0, 80, 0xEE}}), true, 0, 1, nullptr},
        {"refused, stop",
         false,
         {5, 5, 0, 1, 0, 0, 0, 0, 0, 0},
         false,
         15,
         0,
         "recv_socks_reply: Socks proxy returned bad reply"},
        {"refused, retry",
         true,
         {5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
         false,
         10,
         0,
         "recv_socks_reply: Socks proxy returned bad reply"},
        {"bad version",
         false,
         {4, 0, 0, 1, 0, 0, 0, 0, 0, 0},
         false,
         15,
         0,
         "recv_socks_reply: Socks proxy returned bad reply"},
        {"address type 5",
         false,
         {5, 0, 0, 5, 0, 0},
         false,
         15,
         1,
         "recv_socks_reply: Socks proxy returned bad address type"},
    };
    for (const Row& r : rows) {
        FakeProxy proxy;
        socks_proxy_info* p = socks_proxy_create("127.0.0.1", 1080, nullptr, r.retry);
        // The call under test does the handshake itself, so the method reply has to come first.
        // Both replies are queued together, so a handshake that read more than two bytes would
        // damage the connect reply.
        proxy.script(cat({{5, 0}, r.reply}));
        volatile int sig = 0;
        EXPECT_EQ(establish_socks_proxy_passthru(p, proxy.client(), "example.test", 443, &sig), r.ok)
            << r.name;
        EXPECT_EQ(sig, r.signal) << r.name;
        EXPECT_EQ(proxy.unread(), r.unread) << r.name;
        if (r.message) {
            EXPECT_NE(dir_.read().find(r.message), std::string::npos) << r.name;
        }
        socks_proxy_free(p);
    }
}

// The length byte must carry 200, a value above the range of a signed char, and port 0x1234 must
// go out high byte first as 12 34.
TEST_F(SocksTest, ConnectRequestCarriesTheWholeHostName) {
    FakeProxy proxy;
    socks_proxy_info* p = socks_proxy_create("127.0.0.1", 1080, nullptr, false);
    proxy.script({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    std::string host(200, 'h');
    volatile int sig = 0;
    EXPECT_TRUE(establish_socks_proxy_passthru(p, proxy.client(), host.c_str(), 0x1234, &sig));
    Bytes want = cat({{5, 1, 0}, {5, 1, 0, 3, 200}, text(host), {0x12, 0x34}});
    EXPECT_EQ(proxy.sent(), want);

    // Longer than the protocol's 255 bytes: refused, never cut.
    FakeProxy proxy2;
    // No connect reply is queued, because the client has to give up before it sends a connect
    // request.
    proxy2.script({5, 0});
    // 256 is the first length that does not fit the single length byte, where it would wrap to 0.
    std::string long_host(256, 'h');
    EXPECT_FALSE(establish_socks_proxy_passthru(p, proxy2.client(), long_host.c_str(), 80, &sig));
    EXPECT_EQ(sig, 15);
    // Just the greeting went out: the name is refused after the handshake and before any part of
    // the connect request.
    EXPECT_EQ(proxy2.sent(), (Bytes{5, 1, 0}));
    EXPECT_NE(dir_.read().find("host name longer than 255 bytes"), std::string::npos);
    socks_proxy_free(p);
}

// The wait hook has no user argument, so a global carries the timeout back to the test.
int g_wait_timeout_seen = 0;
// Returns zero, the result for an expired wait, without touching the descriptor, so the test does
// not really wait.
int timed_out_wait(int, int timeout_ms) {
    g_wait_timeout_seen = timeout_ms;
    return 0;
}
int signal_pending() {
    return 10;
}

// Covers two ways a read can end without data: the wait expires, or a signal is pending.
TEST_F(SocksTest, TimeoutAndPendingSignal) {
    FakeProxy proxy;
    socks_proxy_info* p = socks_proxy_create("127.0.0.1", 1080, nullptr, false);
    setHooks(timed_out_wait, no_signal);
    volatile int sig = 0;
    EXPECT_FALSE(socks_handshake(p, proxy.client(), &sig));
    // The hook receives milliseconds, so the client allows five seconds for a read.
    EXPECT_EQ(g_wait_timeout_seen, 5000);
    EXPECT_NE(dir_.read().find("socks_handshake: TCP port read timeout expired"), std::string::npos);

    // A pending signal ends the read at once and lands in the cell.
    setHooks(nullptr, signal_pending);
    FakeProxy proxy2;
    // A good reply is waiting, so the failure below can come only from the pending signal.
    proxy2.script({5, 0});
    EXPECT_FALSE(socks_handshake(p, proxy2.client(), &sig));
    EXPECT_EQ(sig, 10);
    socks_proxy_free(p);
}

TEST_F(SocksTest, UdpAssociateUsesTheProxyAddressForAnyAddress) {
    int lsd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the system choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lsd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lsd, 4), 0);
    // getsockname needs the size going in and fills the chosen port into the same address, which
    // the proxy object and the connects below then use.
    socklen_t alen = sizeof a;
    ::getsockname(lsd, reinterpret_cast<sockaddr*>(&a), &alen);
    socks_proxy_info* p = socks_proxy_create("127.0.0.1", ntohs(a.sin_port), nullptr, false);

    struct Row {
        Bytes reply;
        bool ok;
        uint32_t relay_host;  // host order
        uint16_t relay_port;
    } rows[] = {
        {{5, 0, 0, 1, 0, 0, 0, 0, 0x30, 0x39}, true, INADDR_LOOPBACK, 12345},
        {{5, 0, 0, 1, 127, 0, 0, 9, 0x30, 0x3A}, true, 0x7F000009, 12346},
        {cat({{5, 0, 0, 4}, Bytes(16, 1), {0, 80}}), false, 0, 0},
    };
    for (const Row& r : rows) {
        // The connect completes through the listen backlog, so one thread can connect first and
        // accept afterwards.
        int csd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(csd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int ssd = ::accept(lsd, nullptr, nullptr);
        Bytes script = cat({{5, 0}, r.reply});
        ASSERT_EQ(::write(ssd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
        socket_address relay{};
        volatile int sig = 0;
        EXPECT_EQ(socks_udp_associate(p, csd, -1, &relay, &sig), r.ok);
        if (r.ok) {
            EXPECT_EQ(ntohl(relay.addr.in4.sin_addr.s_addr), r.relay_host);
            EXPECT_EQ(ntohs(relay.addr.in4.sin_port), r.relay_port);
        } else {
            EXPECT_EQ(sig, 15);
        }
        Bytes req(64);
        ssize_t n = ::recv(ssd, req.data(), req.size(), MSG_DONTWAIT);
        req.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // The greeting takes three bytes; the associate request is command 3 with an all-zero IPv4
        // address and port. It is the same for the failing row, as the reply is read after it is
        // sent.
        EXPECT_EQ(req, (Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
        ::close(csd);
        ::close(ssd);
    }
    EXPECT_NE(dir_.read().find("relay address that is not IPv4"), std::string::npos);
    ::close(lsd);
    socks_proxy_free(p);
}

// The header is 10 bytes: two zeros, a fragment byte, address type 1, four address bytes and two
// port bytes. Unwrapping strips it and reports the address as the peer; wrapping puts it back in
// front of the payload.
TEST_F(SocksTest, UdpHeaderWrapAndUnwrap) {
    socket_address relay{}, other{}, peer{};
    relay.addr.in4.sin_family = AF_INET;
    relay.addr.in4.sin_addr.s_addr = htonl(0x7F000001);
    relay.addr.in4.sin_port = htons(1080);
    // Differs from the relay in the port alone, so dropping its datagram shows that the port is
    // compared too.
    other = relay;
    other.addr.in4.sin_port = htons(1081);

    buffer b = buffer_alloc(128);
    auto load = [&](const Bytes& v) {
        // Starts the shared buffer afresh for each load. The 16 is more than the 10 header bytes
        // that wrapping needs in front.
        buf_init(&b, 16);
        buf_write(&b, v.data(), static_cast<int>(v.size()));
    };
    const Bytes good = {0, 0, 0, 1, 10, 1, 2, 3, 0x00, 0x35, 'p', 'a', 'y'};
    load(good);
    socks_udp_unwrap(&b, &relay, &relay, &peer);
    ASSERT_EQ(BLEN(&b), 3);
    EXPECT_EQ(std::memcmp(buffer_ptr(&b), "pay", 3), 0);
    EXPECT_EQ(ntohl(peer.addr.in4.sin_addr.s_addr), 0x0A010203u);
    EXPECT_EQ(ntohs(peer.addr.in4.sin_port), 53);

    // Each row breaks one condition: one byte short of a header, a non-zero fragment byte, address
    // type 4, or a foreign sender. A dropped datagram is reported by an empty buffer.
    struct Row {
        const char* name;
        Bytes data;
        const socket_address* from;
    } rows[] = {
        {"9 bytes", Bytes(good.begin(), good.begin() + 9), &relay},
        {"fragment byte 01", {0, 0, 1, 1, 10, 1, 2, 3, 0, 53, 'x'}, &relay},
        {"ipv6 header", {0, 0, 0, 4, 10, 1, 2, 3, 0, 53, 'x'}, &relay},
        {"not from the relay", good, &other},
    };
    for (const Row& r : rows) {
        load(r.data);
        socks_udp_unwrap(&b, r.from, &relay, &peer);
        EXPECT_EQ(BLEN(&b), 0) << r.name;
    }

    load(text("data"));
    EXPECT_EQ(socks_udp_wrap(&b, &peer), 10);
    EXPECT_EQ(Bytes(buffer_ptr(&b), buffer_ptr(&b) + BLEN(&b)),
              cat({{0, 0, 0, 1, 10, 1, 2, 3, 0, 53}, text("data")}));

    // The reserve must equal what socks_udp_wrap adds, or a full-sized packet would outgrow its
    // limit once wrapped.
    frame f;
    socks_frame_reserve(&f);
    EXPECT_EQ(f.extra_link, 10);
    buffer_free(&b);
}

}  // namespace
}  // namespace tunproxy
