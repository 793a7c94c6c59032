// The link endpoint and the proxy clients against real proxies on loopback:
// microsocks (SOCKS 5 CONNECT) and tinyproxy (HTTP CONNECT), each started by
// the test in the foreground with its own configuration, in front of a
// loopback echo server written here.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/options/credentials.h"
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/link/http_proxy.h"
#include "common/tunproxy/link/link_socket.h"
#include "common/tunproxy/link/socks.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "tests/common/tunproxy/support_proxies.h"
#include "testing/netns/require.h"
#include "testing/support/timing.h"

namespace tunproxy {
namespace {

using testing::Daemon;
using testing::EchoServer;
using testing::TempFolder;

// Used twice: as the path that the prerequisite check looks for, and as the first element of the
// argument vector that starts the proxy.
constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// Answers zero, meaning nothing is pending, so a non-zero sig in these tests was raised by the
// set-up or handshake itself.
int noSignal() {
    return 0;
}

// GoogleTest builds a new fixture object for every test, so log, folder and echo server are not
// shared. They are members and outlive the test body: a proxy declared in the body is destroyed
// while the echo server behind it still exists.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Signals come from nowhere but the code under test.
        setSignalSource(noSignal);
    }
    // The hooks and the remembered credentials live outside the fixture object. Left in place,
    // they would carry over into whichever test runs next in this process.
    void TearDown() override {
        setSignalSource(nullptr);
        clear_proxy_credentials();
    }
    // Serves both for installing and, with nullptr, for removing. Set-up through a proxy passes
    // from the link code into a proxy client, and each of these has its own hook, so all three are
    // changed in one update.
    static void setSignalSource(pending_signal_fn pending) {
        engine_hooks_update([&](engine_hooks& h) {
            h.link_pending_signal = pending;
            h.socks_pending_signal = pending;
            h.http_proxy_pending_signal = pending;
        });
    }
    testing::LogDir log_;
    TempFolder dir_;
    EchoServer echo_;
};

// Returns a connected, blocking descriptor that the caller must close, or -1. The connection goes
// to the proxy; the real destination is named later, in the handshake.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends text over a relayed connection and reads the echo (bounded).
std::string echoOver(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process. A short send is reported as a failure too.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return "<send>";
    std::string got;
    // TCP keeps no message boundaries, so the echo may come back in several pieces. The loop
    // collects until as many bytes have arrived as were sent. The wait below is bounded for each
    // piece, not for the whole text.
    while (got.size() < text.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(qor::testing::support::scaled(std::chrono::seconds(3)).count())) !=
            1)
            return got + "<timeout>";
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error. What had arrived stays in front
        // of the marker, so a failed comparison shows how far the echo got, for example
        // "through<closed>".
        if (n <= 0) return got + "<closed>";
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// One framed packet out through the endpoint and its echo back.
std::string framedEcho(link_endpoint* ep, const std::string& payload) {
    buffer out = buffer_alloc(payload.size() + 64);
    // Leaves 32 bytes in front of the payload for the two-byte length that the stream framing
    // prepends. For a payload of 1400 the buffer has 1464 bytes, the data occupies 32 to 1431, and
    // 32 bytes stay free behind it.
    out.offset = 32;
    buf_write(&out, payload.data(), static_cast<int>(payload.size()));
    // No address is given because a stream has one fixed peer. The echo server sends back the
    // length prefix along with the payload, so the endpoint later decodes its own framing.
    const int sent = link_write(ep, &out, nullptr);
    buffer_free(&out);
    if (sent < 0) return "<send>";
    const auto end =
        std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(3));
    while (std::chrono::steady_clock::now() < end) {
        // When stream_read_setup answers false no new receive is queued, and the loop goes
        // straight to link_read for what the endpoint already holds.
        if (stream_read_setup(ep)) socket_queue_receive(ep);
        // The receive has not completed yet. The wait is cut at 100 ms so that the loop gets back
        // to its deadline check even when nothing arrives.
        if (ep->reads.iostate == io_state::queued) {
            pollfd p{ep->sd, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        buffer in;
        const int n = link_read(ep, &in, nullptr);
        // The payload is copied into the string at once, so the result does not depend on what the
        // endpoint later does with its read buffer.
        if (n > 0) return std::string(reinterpret_cast<const char*>(buffer_ptr(&in)), static_cast<size_t>(n));
        // Zero by itself is no end: the packet may still be incomplete and the loop goes on.
        // Together with stream_reset it means that the connection is gone.
        if (n == 0 && ep->stream_reset) return "<closed>";
    }
    return "<timeout>";
}

// --- microsocks ---

struct Microsocks {
    Daemon daemon;
    // Meaningful once start has returned true; after a failure it still holds the last port tried.
    int port = 0;
    bool start(const TempFolder& dir, const std::string& user, const std::string& pass) {
        // A port taken between the probe and the start is retried with another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = testing::freeLoopbackPort(SOCK_STREAM);
            std::vector<std::string> argv{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
            // User and password are passed as a pair, decided by the user alone: with an empty
            // user the password is ignored and the proxy asks for no authentication.
            if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
            // Both checks are needed. A process can start and still fail to bind its port, so
            // success is reported once the port accepts connections.
            if (daemon.start(argv, dir.file("microsocks.log")) && testing::waitForTcpPort(port, 5000))
                return true;
            // Ends this attempt's process before the same Daemon object is used for the next one.
            daemon.stop();
        }
        return false;
    }
};

TEST_F(ProxyTest, MicrosocksConnect) {
    QOR_REQUIRE_PREREQ(testing::executableExists(kMicrosocks), "microsocks is not installed");
    struct Row {
        const char* name;
        const char* user;
        const char* pass;
    };
    for (Row r : {Row{"no authentication", "", ""}, Row{"user and password", "alice", "s3cret pass"}}) {
        SCOPED_TRACE(r.name);
        Microsocks proxy;
        ASSERT_TRUE(proxy.start(dir_, r.user, r.pass));
        std::string authfile;
        // The file holds the user on the first line and the password on the second. The password
        // here contains a space, so the client has to take the line as a whole.
        if (*r.user) authfile = dir_.write("socks.auth", std::string(r.user) + "\n" + r.pass + "\n");
        socks_proxy_info* p =
            socks_proxy_create("127.0.0.1", proxy.port, authfile.empty() ? nullptr : authfile.c_str(), false);
        const int fd = connectTo(proxy.port);
        ASSERT_GE(fd, 0);
        volatile int sig = 0;
        EXPECT_TRUE(establish_socks_proxy_passthru(p, fd, "127.0.0.1", echo_.tcpPort(), &sig));
        EXPECT_EQ(sig, 0);
        // Comparing the exact text also shows that the handshake consumed the proxy's reply
        // completely: a leftover byte would appear in front of the echo.
        EXPECT_EQ(echoOver(fd, "through the socks proxy"), "through the socks proxy");
        ::close(fd);
        socks_proxy_free(p);
    }
}

TEST_F(ProxyTest, MicrosocksRefusals) {
    QOR_REQUIRE_PREREQ(testing::executableExists(kMicrosocks), "microsocks is not installed");
    Microsocks proxy;
    ASSERT_TRUE(proxy.start(dir_, "alice", "right"));
    struct Row {
        const char* name;
        const char* authfile_text;  // null: no authentication offered
        // Decides how a refusal ends: without retry the client raises 15 to stop, with retry it
        // raises 10 to ask for a restart.
        bool retry;
        const char* logged;
        int signal;
    };
    const Row rows[] = {
        {"wrong password", "alice\nwrong\n", false,
         "socks_username_password_auth: server refused the authentication", 15},
        {"no credentials offered", nullptr, true, "socks_handshake: Socks proxy returned unexpected auth",
         10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string authfile;
        if (r.authfile_text) authfile = dir_.write("socks.auth", r.authfile_text);
        socks_proxy_info* p = socks_proxy_create("127.0.0.1", proxy.port,
                                                 authfile.empty() ? nullptr : authfile.c_str(), r.retry);
        const int fd = connectTo(proxy.port);
        ASSERT_GE(fd, 0);
        volatile int sig = 0;
        EXPECT_FALSE(establish_socks_proxy_passthru(p, fd, "127.0.0.1", echo_.tcpPort(), &sig));
        EXPECT_EQ(sig, r.signal);
        // The log is not emptied between the rows, so each row looks for a text of its own that
        // the other refusal does not produce.
        EXPECT_NE(log_.read().find(r.logged), std::string::npos) << log_.read();
        ::close(fd);
        socks_proxy_free(p);
    }
}

TEST_F(ProxyTest, TcpClientThroughSocksProxy) {
    QOR_REQUIRE_PREREQ(testing::executableExists(kMicrosocks), "microsocks is not installed");
    Microsocks proxy;
    ASSERT_TRUE(proxy.start(dir_, "bob", "pw"));
    const std::string authfile = dir_.write("socks.auth", "bob\npw\n");
    socks_proxy_info* p = socks_proxy_create("127.0.0.1", proxy.port, authfile.c_str(), false);
    link_socket_addr lsa;
    link_endpoint* ep = link_new();
    link_settings s;
    s.lsa = &lsa;
    s.proto = PROTO_TCPv4_CLIENT;
    s.remote_host = "127.0.0.1";
    s.remote_port = echo_.tcpPort();
    s.socks_proxy = p;
    // Phase 1 swaps the peer: the proxy becomes the remote to connect to, and the real destination
    // moves to the proxy_dest fields for the handshake in phase 2.
    link_setup_phase1(ep, &s);
    // The endpoint connects to the proxy; the proxy to the real peer.
    EXPECT_EQ(ep->remote, "127.0.0.1");
    EXPECT_EQ(ep->remote_port, proxy.port);
    EXPECT_EQ(ep->proxy_dest_port, echo_.tcpPort());
    volatile int sig = 0;
    link_setup_phase2(ep, nullptr, &sig);
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(ntohs(lsa.actual.addr.in4.sin_port), proxy.port);
    EXPECT_EQ(framedEcho(ep, "framed over socks"), "framed over socks");
    // A second, much larger packet on the same connection: 1402 bytes with its prefix. It shows
    // that reading starts afresh after the first packet and copes with one that may arrive in
    // parts.
    EXPECT_EQ(framedEcho(ep, std::string(1400, 'z')), std::string(1400, 'z'));
    // The endpoint was set up with a pointer to the proxy object, so it is closed before that
    // object is freed.
    link_close(ep);
    socks_proxy_free(p);
}

// --- tinyproxy ---

struct Tinyproxy {
    Daemon daemon;
    int port = 0;
    // basic_auth is "user password" separated by a space, or empty for none. connect_port becomes
    // the one port to which tinyproxy permits CONNECT, so it has to be the echo server's.
    bool start(const TempFolder& dir, const std::string& basic_auth, int connect_port) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = testing::freeLoopbackPort(SOCK_STREAM);
            std::string conf = "Port " + std::to_string(port) +
                               "\n"
                               "Listen 127.0.0.1\n"
                               "Timeout 30\n"
                               "MaxClients 16\n"
                               "LogLevel Info\n"
                               "Allow 127.0.0.1\n"
                               "DisableViaHeader Yes\n"
                               "ConnectPort " +
                               std::to_string(connect_port) + "\n";
            // Started as root, tinyproxy can switch to an unprivileged account. Any other user
            // lacks the right to switch, so the lines are left out then.
            if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
            if (!basic_auth.empty()) conf += "BasicAuth " + basic_auth + "\n";
            const std::string path = dir.write("tinyproxy.conf", conf);
            if (daemon.start({kTinyproxy, "-d", "-c", path}, dir.file("tinyproxy.log")) &&
                testing::waitForTcpPort(port, 5000))
                return true;
            daemon.stop();
        }
        return false;
    }
};

http_proxy_info* httpProxy(int port, const std::string& authfile) {
    http_proxy_options o;
    o.server = "127.0.0.1";
    o.port = port;
    o.timeout = 5;
    o.http_version = "1.0";
    // Without a file neither method nor file is set, so the client has nothing to offer. With one,
    // Basic is chosen up front and no challenge is needed first.
    if (!authfile.empty()) {
        o.auth_method_string = "basic";
        o.auth_file = authfile.c_str();
    }
    return http_proxy_create(&o);
}

TEST_F(ProxyTest, TinyproxyConnect) {
    QOR_REQUIRE_PREREQ(testing::executableExists(kTinyproxy), "tinyproxy is not installed");
    struct Row {
        const char* name;
        const char* basic_auth;  // "user password" in tinyproxy's configuration
        const char* authfile_text;
    };
    for (Row r :
         {Row{"no authentication", "", ""}, Row{"Basic authentication", "carol pa55", "carol\npa55\n"}}) {
        SCOPED_TRACE(r.name);
        Tinyproxy proxy;
        ASSERT_TRUE(proxy.start(dir_, r.basic_auth, echo_.tcpPort()));
        const std::string authfile = *r.authfile_text ? dir_.write("http.auth", r.authfile_text) : "";
        http_proxy_info* p = httpProxy(proxy.port, authfile);
        const int fd = connectTo(proxy.port);
        ASSERT_GE(fd, 0);
        // Receives bytes that arrive behind the proxy's reply and already belong to the tunnel. It
        // must stay empty here, because the echo server has been sent nothing to answer yet.
        buffer lookahead = buffer_alloc(256);
        volatile int sig = 0;
        // False: no new attempt is wanted; the connection is the tunnel.
        EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "127.0.0.1", echo_.tcpPort(), &lookahead, &sig));
        EXPECT_EQ(sig, 0);
        EXPECT_EQ(BLEN(&lookahead), 0);
        EXPECT_EQ(echoOver(fd, "through the http proxy"), "through the http proxy");
        buffer_free(&lookahead);
        ::close(fd);
        http_proxy_free(p);
        // Done for each row instead of waiting for TearDown, so that no row can start with
        // credentials remembered from the one before.
        clear_proxy_credentials();
    }
}

TEST_F(ProxyTest, TinyproxyRefusesWrongPassword) {
    QOR_REQUIRE_PREREQ(testing::executableExists(kTinyproxy), "tinyproxy is not installed");
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.start(dir_, "carol right", echo_.tcpPort()));
    http_proxy_info* p = httpProxy(proxy.port, dir_.write("http.auth", "carol\nwrong\n"));
    const int fd = connectTo(proxy.port);
    ASSERT_GE(fd, 0);
    buffer lookahead = buffer_alloc(256);
    volatile int sig = 0;
    // The return value is false for a working tunnel as well as for a final refusal; sig tells the
    // two apart, 0 for the tunnel and 15 here.
    EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "127.0.0.1", echo_.tcpPort(), &lookahead, &sig));
    EXPECT_EQ(sig, 15);  // no retry option: stop
    buffer_free(&lookahead);
    ::close(fd);
    http_proxy_free(p);
}

TEST_F(ProxyTest, TcpClientThroughHttpProxy) {
    QOR_REQUIRE_PREREQ(testing::executableExists(kTinyproxy), "tinyproxy is not installed");
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.start(dir_, "dave pw", echo_.tcpPort()));
    http_proxy_info* p = httpProxy(proxy.port, dir_.write("http.auth", "dave\npw\n"));
    link_socket_addr lsa;
    link_endpoint* ep = link_new();
    link_settings s;
    s.lsa = &lsa;
    s.proto = PROTO_TCPv4_CLIENT;
    s.remote_host = "127.0.0.1";
    s.remote_port = echo_.tcpPort();
    s.http_proxy = p;
    link_setup_phase1(ep, &s);
    EXPECT_EQ(ep->remote_port, proxy.port);
    EXPECT_EQ(ep->proxy_dest_host, "127.0.0.1");
    volatile int sig = 0;
    link_setup_phase2(ep, nullptr, &sig);
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(framedEcho(ep, "framed over http"), "framed over http");
    EXPECT_EQ(framedEcho(ep, std::string(1400, 'h')), std::string(1400, 'h'));
    link_close(ep);
    http_proxy_free(p);
}

TEST_F(ProxyTest, TcpClientLearnsBasicFromTheProxysChallenge) {
    QOR_REQUIRE_PREREQ(testing::executableExists(kTinyproxy), "tinyproxy is not installed");
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.start(dir_, "erin pw2", echo_.tcpPort()));
    // No method configured: the first request goes without credentials, the
    // 407 teaches Basic, and the endpoint connects again with them.
    const std::string authfile = dir_.write("http.auth", "erin\npw2\n");
    http_proxy_options o;
    o.server = "127.0.0.1";
    o.port = proxy.port;
    o.timeout = 5;
    o.http_version = "1.0";
    // Lets the client go on after a 407. auth_method_string stays unset, while the file below
    // supplies the credentials once the method is known.
    o.auth_retry = HTTP_PROXY_AUTH_RETRY_ANY;
    o.auth_file = authfile.c_str();
    http_proxy_info* p = http_proxy_create(&o);
    link_socket_addr lsa;
    link_endpoint* ep = link_new();
    link_settings s;
    s.lsa = &lsa;
    s.proto = PROTO_TCPv4_CLIENT;
    s.remote_host = "127.0.0.1";
    s.remote_port = echo_.tcpPort();
    s.http_proxy = p;
    link_setup_phase1(ep, &s);
    volatile int sig = 0;
    link_setup_phase2(ep, nullptr, &sig);
    EXPECT_EQ(sig, 0);
    // The learned method is stored in the proxy object, which is how the second connection knows
    // to send credentials from the start.
    EXPECT_EQ(p->auth_method, HTTP_AUTH_BASIC);
    EXPECT_EQ(framedEcho(ep, "after the challenge"), "after the challenge");
    const std::string log = log_.read();
    size_t attempts = 0;
    for (size_t at = log.find("Attempting to establish TCP connection"); at != std::string::npos;
         at = log.find("Attempting to establish TCP connection", at + 1))
        ++attempts;
    // One attempt would mean that no challenge was needed, and more than two that the learned
    // method was not put to use.
    EXPECT_EQ(attempts, 2u) << log;
    link_close(ep);
    http_proxy_free(p);
}

}  // namespace
}  // namespace tunproxy
