// A UDP link through a real SOCKS 5 relay: dante's server on loopback, started
// by the test in the foreground, in front of a loopback echo server. The user
// name method checks the system's accounts: that case gives dante a passwd and
// shadow file of the test's own (one account, a random password), mounted
// over the system's in dante's own mount namespace. No system account is
// made, so nothing is left behind however the test ends.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/tunproxy/options/credentials.h"
#include "common/tunproxy/base/engine_hooks.h"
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

constexpr const char* kDanted = "/usr/sbin/danted";

int noSignal() {
    return 0;
}

// Random bytes as text from the given alphabet (bounded tries of getrandom).
std::string randomText(size_t n, const char* alphabet) {
    std::string out;
    const size_t k = std::strlen(alphabet);
    unsigned char bytes[64];
    for (int tries = 0; tries < 10 && out.size() < n; ++tries) {
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        for (ssize_t i = 0; i < got && out.size() < n; ++i)
            if (bytes[i] < 256 - 256 % k) out += alphabet[bytes[i] % k];
    }
    return out;
}

constexpr const char* kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// One account with a random password, in passwd and shadow files of the
// test's folder beside root and nobody (dante's privileged and unprivileged
// users).
struct PrivateAccount {
    std::string name;
    std::string password;
    std::vector<std::pair<std::string, std::string>> over;  // {file, system file it covers}

    explicit PrivateAccount(const TempFolder& dir)
        : name("qorsk" + randomText(6, "abcdefghijklmnopqrstuvwxyz")) {
        password = randomText(24, kAlnum);
        const std::string salt = "$6$" + randomText(16, kAlnum) + "$";
        crypt_data data{};
        const char* hash = ::crypt_r(password.c_str(), salt.c_str(), &data);
        if (password.size() != 24 || !hash || hash[0] != '$') return;
        const std::string passwd = dir.write("passwd",
                                             "root:x:0:0:root:/root:/bin/sh\n"
                                             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                                                 name + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n");
        const std::string shadow =
            dir.write("shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" + name + ":" +
                                    hash + ":19000:0:99999:7:::\n");
        ::chmod(shadow.c_str(), 0600);
        over = {{passwd, "/etc/passwd"}, {shadow, "/etc/shadow"}};
    }
    bool ok() const { return !over.empty(); }
};

class DanteTest : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (dante's user name method checks system accounts)");
        QOR_REQUIRE_PREREQ(testing::executableExists(kDanted), "dante-server is not installed");
        setSignalSource(noSignal);
    }
    void TearDown() override { setSignalSource(nullptr); }
    static void setSignalSource(pending_signal_fn pending) {
        engine_hooks_update([&](engine_hooks& h) {
            h.link_pending_signal = pending;
            h.socks_pending_signal = pending;
        });
    }

    // Starts danted with the given method ("none" or "username"); with an
    // account, dante sees it as the system's only user besides root and nobody.
    bool startDante(const std::string& method, const PrivateAccount* account = nullptr) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = testing::freeLoopbackPort(SOCK_STREAM);
            const std::string conf =
                "logoutput: " + dir_.file("sockd.log") +
                "\n"
                "internal: 127.0.0.1 port = " +
                std::to_string(port_) +
                "\n"
                "external: 127.0.0.1\n"
                "clientmethod: none\n"
                "socksmethod: " +
                method +
                "\n"
                "user.privileged: root\n"
                "user.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
                "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
            const std::string path = dir_.write("sockd.conf", conf);
            const std::vector<std::string> argv = {kDanted, "-f", path, "-p", dir_.file("sockd.pid"),
                                                   "-N",    "1"};
            const bool started = account
                                     ? dante_.startWithFilesOver(argv, dir_.file("sockd.out"), account->over)
                                     : dante_.start(argv, dir_.file("sockd.out"));
            if (started && testing::waitForTcpPort(port_, 5000)) return true;
            dante_.stop();
        }
        return false;
    }

    testing::LogDir log_;
    TempFolder dir_;
    EchoServer echo_;
    Daemon dante_;
    int port_ = 0;
};

// Waits for one datagram on the endpoint and reads it (bounded).
int readDatagram(link_endpoint* ep, buffer* in, socket_address* from) {
    const auto end =
        std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(3));
    while (std::chrono::steady_clock::now() < end) {
        if (socket_queue_receive(ep) == io_state::queued) {  // queued: wait for it
            pollfd p{ep->sd, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        const int n = link_read(ep, in, from);
        if (n >= 0) return n;
    }
    return -1;
}

TEST_F(DanteTest, UdpAssociateCarriesDatagrams) {
    struct Row {
        const char* method;
        bool with_user;
    };
    for (Row r : {Row{"none", false}, Row{"username", true}}) {
        SCOPED_TRACE(r.method);
        std::unique_ptr<PrivateAccount> user;
        std::string authfile;
        if (r.with_user) {
            user = std::make_unique<PrivateAccount>(dir_);
            ASSERT_TRUE(user->ok()) << "could not write the private account";
            authfile = dir_.write("socks.auth", user->name + "\n" + user->password + "\n");
            // The account exists for dante alone: the system never had it.
            EXPECT_EQ(::getpwnam(user->name.c_str()), nullptr);
        }
        ASSERT_TRUE(startDante(r.method, user.get()));
        socks_proxy_info* p =
            socks_proxy_create("127.0.0.1", port_, authfile.empty() ? nullptr : authfile.c_str(), false);
        link_socket_addr lsa;
        link_endpoint* ep = link_new();
        link_settings s;
        s.lsa = &lsa;
        s.proto = PROTO_UDPv4;
        s.remote_host = "127.0.0.1";
        s.remote_port = echo_.udpPort();
        s.socks_proxy = p;
        link_setup_phase1(ep, &s);
        ASSERT_GE(ep->ctrl_sd, 0);
        volatile int sig = 0;
        link_setup_phase2(ep, nullptr, &sig);
        ASSERT_EQ(sig, 0);
        // The relay is the proxy's UDP port; the actual peer the real one.
        EXPECT_EQ(ep->socks_relay.addr.in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_NE(ep->socks_relay.addr.in4.sin_port, 0);
        EXPECT_EQ(ntohs(lsa.actual.addr.in4.sin_port), echo_.udpPort());

        const int echoed_before = echo_.udpDatagrams();
        buffer out = buffer_alloc(128);
        out.offset = 32;
        buf_write(&out, "relayed datagram", 16);
        EXPECT_EQ(link_write(ep, &out, &lsa.actual), 16);
        buffer_free(&out);
        buffer in;
        socket_address from{};
        ASSERT_EQ(readDatagram(ep, &in, &from), 16);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_ptr(&in)), 16), "relayed datagram");
        EXPECT_EQ(ntohs(from.addr.in4.sin_port), echo_.udpPort());
        EXPECT_EQ(echo_.udpDatagrams(), echoed_before + 1);

        // A datagram with a valid header from anyone but the relay is dropped.
        socket_address self{};
        socklen_t len = sizeof self.addr;
        ::getsockname(ep->sd, &self.addr.sa, &len);
        const int forger = ::socket(AF_INET, SOCK_DGRAM, 0);
        uint8_t forged[14] = {0, 0, 0, 1, 127, 0, 0, 1, 0, 0, 'e', 'v', 'i', 'l'};
        const uint16_t echo_port = htons(static_cast<uint16_t>(echo_.udpPort()));
        std::memcpy(forged + 8, &echo_port, 2);
        self.addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(forger, forged, sizeof forged, 0, &self.addr.sa, sizeof(sockaddr_in));
        buffer in2;
        EXPECT_EQ(readDatagram(ep, &in2, &from), 0);
        ::close(forger);

        link_close(ep);
        socks_proxy_free(p);
        dante_.stop();
    }
}

TEST_F(DanteTest, UsernameMethodRefusesWrongPassword) {
    PrivateAccount user(dir_);
    ASSERT_TRUE(user.ok());
    ASSERT_TRUE(startDante("username", &user));
    socks_proxy_info* p = socks_proxy_create("127.0.0.1", port_,
                                             dir_.write("socks.auth", user.name + "\nwrong\n").c_str(), true);
    link_socket_addr lsa;
    link_endpoint* ep = link_new();
    link_settings s;
    s.lsa = &lsa;
    s.proto = PROTO_UDPv4;
    s.remote_host = "127.0.0.1";
    s.remote_port = echo_.udpPort();
    s.socks_proxy = p;
    link_setup_phase1(ep, &s);
    volatile int sig = 0;
    link_setup_phase2(ep, nullptr, &sig);
    EXPECT_EQ(sig, 10);  // the proxy's retry option: restart
    EXPECT_NE(log_.read().find("socks_username_password_auth: server refused the authentication"),
              std::string::npos);
    link_close(ep);
    socks_proxy_free(p);
}

}  // namespace
}  // namespace tunproxy
