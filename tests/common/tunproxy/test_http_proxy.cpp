#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/tunproxy/buffer.h"
#include "common/tunproxy/credentials.h"
#include "common/tunproxy/engine_hooks.h"
#include "common/tunproxy/error.h"
#include "common/tunproxy/http_proxy.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

int no_signal() {
    return 0;
}

// A scripted proxy on the far end of a socketpair: its reply is queued
// before the client runs.
struct FakeProxy {
    int fds[2] = {-1, -1};
    FakeProxy() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~FakeProxy() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void script(const std::string& s) {
        ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    std::string sent() {
        std::string out(4096, '\0');
        ssize_t n = ::recv(fds[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    std::string unread() {
        std::string out(4096, '\0');
        ssize_t n = ::recv(fds[0], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
};

class HttpProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_hooks_update([](engine_hooks& h) { h.http_proxy_pending_signal = no_signal; });
        clear_proxy_credentials();
        debug_level_set(3);  // the proxy's traces are at level 2
        opts_.server = "127.0.0.1";
        opts_.port = 3128;
        opts_.timeout = 1;
        opts_.http_version = "1.0";
    }
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) { h.http_proxy_pending_signal = nullptr; });
        clear_proxy_credentials();
    }
    std::string auth_file(const std::string& content) {
        path_ = dir_.dir() + "/proxy-auth";
        std::ofstream(path_) << content;
        return path_;
    }
    testing::LogDir dir_;
    http_proxy_options opts_;
    std::string path_;
};

TEST_F(HttpProxyTest, PlainConnectReadsTheHeaderAndLeavesTheStream) {
    http_proxy_info* p = http_proxy_create(&opts_);
    FakeProxy proxy;
    // The tunnel's first bytes follow the header at once: they must stay unread.
    proxy.script(
        std::string("HTTP/1.0 200 Connection established\r\nProxy-Agent: x\r\n\r\n\x00\x10stream", 63));
    volatile int sig = 0;
    EXPECT_FALSE(establish_http_proxy_passthru(p, proxy.fds[0], "peer.test", 1194, nullptr, &sig));
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(proxy.sent(), "CONNECT peer.test:1194 HTTP/1.0\r\nHost: peer.test\r\n\r\n");
    EXPECT_EQ(proxy.unread(), std::string("\x00\x10stream", 8));
    http_proxy_free(p);
}

TEST_F(HttpProxyTest, Ipv6LiteralIsBracketed) {
    opts_.user_agent = "agent/1";
    http_proxy_info* p = http_proxy_create(&opts_);
    FakeProxy proxy;
    proxy.script("HTTP/1.1 200 OK\r\n\r\n");
    volatile int sig = 0;
    EXPECT_FALSE(establish_http_proxy_passthru(p, proxy.fds[0], "2001:db8::1", 443, nullptr, &sig));
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(proxy.sent(),
              "CONNECT [2001:db8::1]:443 HTTP/1.0\r\nHost: [2001:db8::1]\r\nUser-Agent: agent/1\r\n\r\n");
    http_proxy_free(p);
}

TEST_F(HttpProxyTest, StatusFailures) {
    struct Row {
        const char* name;
        bool retry;
        const char* reply;
        int signal;
        const char* message;
    } rows[] = {
        {"no number", true, "garbage\r\n\r\n", 10, "HTTP proxy returned bad status"},
        {"forbidden", false, "HTTP/1.0 403 Forbidden\r\n\r\n", 15, "HTTP proxy returned bad status"},
        {"407 without retry mode", false, "HTTP/1.0 407 Auth\r\n\r\n", 15,
         "no support for proxy authentication method"},
        {"closed early", false, "HTTP/1.0 200 OK\r\n", 15, "recv_line: TCP port read failed on recv()"},
    };
    for (const Row& r : rows) {
        opts_.retry = r.retry;
        http_proxy_info* p = http_proxy_create(&opts_);
        FakeProxy proxy;
        proxy.script(r.reply);
        if (std::string(r.name) == "closed early") ::shutdown(proxy.fds[1], SHUT_WR);
        volatile int sig = 0;
        EXPECT_FALSE(establish_http_proxy_passthru(p, proxy.fds[0], "peer.test", 1194, nullptr, &sig))
            << r.name;
        EXPECT_EQ(sig, r.signal) << r.name;
        EXPECT_NE(dir_.read().find(r.message), std::string::npos) << r.name;
        http_proxy_free(p);
    }
}

TEST_F(HttpProxyTest, ChallengeModes) {
    const char* reply =
        "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n";
    // Mode 1: learn Basic, keep the challenge, ask for a reconnect.
    opts_.auth_retry = HTTP_PROXY_AUTH_RETRY_ANY;
    http_proxy_info* p = http_proxy_create(&opts_);
    FakeProxy proxy;
    proxy.script(reply);
    volatile int sig = 0;
    EXPECT_TRUE(establish_http_proxy_passthru(p, proxy.fds[0], "peer.test", 1194, nullptr, &sig));
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(p->auth_method, HTTP_AUTH_BASIC);
    ASSERT_NE(p->proxy_authenticate, nullptr);
    EXPECT_STREQ(p->proxy_authenticate, "realm=\"x\"");
    http_proxy_free(p);

    // Mode 2: clear-text methods are refused.
    opts_.auth_retry = HTTP_PROXY_AUTH_RETRY_NO_CT;
    p = http_proxy_create(&opts_);
    FakeProxy proxy2;
    proxy2.script(reply);
    EXPECT_FALSE(establish_http_proxy_passthru(p, proxy2.fds[0], "peer.test", 1194, nullptr, &sig));
    EXPECT_EQ(sig, 15);
    EXPECT_NE(dir_.read().find("support for basic auth and other cleartext proxy auth methods is disabled"),
              std::string::npos);
    http_proxy_free(p);
}

TEST_F(HttpProxyTest, BasicAuthorizationAndRetryAfterRefusal) {
    opts_.auth_method_string = "basic";
    opts_.auth_file = nullptr;
    opts_.auth_retry = HTTP_PROXY_AUTH_RETRY_ANY;
    opts_.auth_file = strdup(auth_file("Aladdin\nopen sesame\n").c_str());
    http_proxy_info* p = http_proxy_create(&opts_);
    gc_scope gc;
    // RFC 7617's example: "Aladdin:open sesame".
    EXPECT_STREQ(basic_credentials_text(p, gc.get()), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    FakeProxy proxy;
    proxy.script("HTTP/1.0 407 Denied\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n");
    volatile int sig = 0;
    EXPECT_TRUE(establish_http_proxy_passthru(p, proxy.fds[0], "peer.test", 80, nullptr, &sig));
    EXPECT_EQ(proxy.sent(),
              "CONNECT peer.test:80 HTTP/1.0\r\nHost: peer.test\r\nProxy-Authorization: Basic "
              "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    // The refused credentials were cleared; the next attempt reads them again.
    EXPECT_FALSE(proxy_credentials().defined);
    EXPECT_EQ(dir_.read().find("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), std::string::npos);  // never logged
    FakeProxy proxy2;
    proxy2.script("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_FALSE(establish_http_proxy_passthru(p, proxy2.fds[0], "peer.test", 80, nullptr, &sig));
    EXPECT_EQ(sig, 0);
    EXPECT_NE(dir_.read().find("Note: previous 'HTTP Proxy' credentials failed"), std::string::npos);
    http_proxy_free(p);
    std::free(const_cast<char*>(opts_.auth_file));
}

TEST_F(HttpProxyTest, CredentialsWipedOnceTheProxyAcceptedThem) {
    opts_.auth_method_string = "basic";
    opts_.auth_file = strdup(auth_file("Aladdin\nopen sesame\n").c_str());
    http_proxy_info* p = http_proxy_create(&opts_);
    ASSERT_TRUE(proxy_credentials().defined);
    FakeProxy proxy;
    proxy.script("HTTP/1.0 200 OK\r\n\r\n");
    volatile int sig = 0;
    EXPECT_FALSE(establish_http_proxy_passthru(p, proxy.fds[0], "peer.test", 80, nullptr, &sig));
    EXPECT_EQ(sig, 0);
    const std::string header = "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n";
    EXPECT_NE(proxy.sent().find(header), std::string::npos);
    // Neither the process-wide copy nor the proxy record keeps them.
    EXPECT_FALSE(proxy_credentials().defined);
    EXPECT_EQ(proxy_credentials().username[0], '\0');
    EXPECT_EQ(proxy_credentials().password[0], '\0');
    EXPECT_EQ(p->up.username[0], '\0');
    EXPECT_EQ(p->up.password[0], '\0');
    // A reconnect reads them again from the file, not as a failed retry.
    FakeProxy again;
    again.script("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_FALSE(establish_http_proxy_passthru(p, again.fds[0], "peer.test", 80, nullptr, &sig));
    EXPECT_NE(again.sent().find(header), std::string::npos);
    EXPECT_EQ(dir_.read().find("credentials failed"), std::string::npos);
    EXPECT_FALSE(proxy_credentials().defined);
    http_proxy_free(p);
    std::free(const_cast<char*>(opts_.auth_file));
}

TEST_F(HttpProxyTest, RecvLineBuffers) {
    FakeProxy proxy;
    proxy.script("abc\r\nxy\r\n\x01rest");
    char one[1] = {'Z'};
    volatile int sig = 0;
    EXPECT_TRUE(recv_line(proxy.fds[0], one, 1, 1, true, nullptr, &sig));
    EXPECT_EQ(one[0], '\0');  // only the terminator fits
    EXPECT_TRUE(recv_line(proxy.fds[0], nullptr, 0, 1, true, nullptr, &sig));
    buffer la = buffer_alloc(16);
    EXPECT_FALSE(recv_line(proxy.fds[0], nullptr, 0, 1, true, &la, &sig));
    ASSERT_EQ(BLEN(&la), 1);
    EXPECT_EQ(buffer_ptr(&la)[0], 1);
    EXPECT_NE(dir_.read().find("recv_line: Non-ASCII character (1) read on recv()"), std::string::npos);
    buffer_free(&la);
}

}  // namespace
}  // namespace tunproxy
