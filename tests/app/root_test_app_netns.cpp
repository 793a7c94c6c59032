// AppContext's connect and disconnect roads for real: in a network namespace
// of the test's own, the context brings up the TUN adapter, its routes and
// the DNS filter, pins the access server to the veth gateway and logs in to
// the test access server, which runs in a second namespace on an address of
// that namespace; stopVpn then leaves nothing behind. Nothing here reaches
// the host's network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "app/app_context.h"
#include "app/token_protect.h"
#include "app/user_center.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/adapters/adapters.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/resolvconf/resolvguard.h"
#include "rpc/accessclient.h"
#include "testing/accessserver/access_server.h"
#include "testing/accessserver/server_core.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/dnsserver/dnsserver.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "transport/base/settings.h"

namespace nl = qor::platform::netlink;
namespace df = qor::platform::dnsfilter;
namespace ns = qor::testing::netns;
namespace support = qor::testing::support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTunName = "qortap0";
constexpr const char* kClientAddr = "10.201.1.2";
constexpr const char* kGatewayAddr = "10.201.1.1";
constexpr const char* kServerAddr = "198.51.100.20";  // on the gateway namespace's lo
constexpr uint16_t kServerPort = 4430;
constexpr const char* kTunnelDns = "198.51.100.53";  // the tunnel's DNS server (transport setting)
constexpr uint64_t kUid = 70001;
constexpr const char* kToken = "netns-token";

// The test access server on a UDP socket that lives in the gateway namespace
// (the socket keeps its namespace whatever thread uses it).
using NamespaceServer = qor::testsrv::AccessServer;

std::unique_ptr<NamespaceServer> serveOn(int fd, qor::testsrv::ServerConfig config) {
    auto server = std::make_unique<NamespaceServer>(std::move(config));
    if (!server->start(fd)) return nullptr;
    return server;
}

using NamespaceServerFactory = std::function<std::unique_ptr<NamespaceServer>()>;

class AppNetns : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (network namespaces, TUN, nftables)");
        QOR_REQUIRE_PREREQ(ns::haveTun(), "no /dev/net/tun");
        const std::string why = ns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
        qor::platform::adapters::resetList();
        nl::setRouteTable(nullptr);
        df::setFilterEngine(nullptr);
        // Only marked sockets count as the client's own DNS, so the test's
        // plain sockets stand for any other process.

        tmp_ = std::make_unique<support::TempDir>("qor_app_netns");
        ASSERT_FALSE(tmp_->path().empty());
        dir_ = tmp_->path();
        qor::app::setExeDirectoryOverride(qor::app::Utf8ToWide(dir_));
        qor::app::setTokenKeyPath(dir_ + "/token.key");
        // The record of pinned server routes stays with the test.
        qor::platform::netcmdlock::setLockDirectory(dir_);
        port_ = std::make_shared<qor::appfakes::FakeWindowPort>();
        port_->addWindow(&window_);
        qor::app::setWindowPort(port_);
        qor::app::MainDialogMessageNotify::instance()->setWindow(&window_);

        ns::PeerConfig cfg;
        cfg.name = "qap-gw-" + std::to_string(getpid());
        cfg.localIf = "qap-c";
        cfg.peerIf = "qap-g";
        cfg.localAddr = kClientAddr;
        cfg.peerAddr = kGatewayAddr;
        cfg.prefixLen = 24;
        std::string err;
        gw_ = ns::PeerNamespace::create(cfg, &err);
        ASSERT_TRUE(gw_) << err;
        ASSERT_EQ(gw_->addLoopbackAddresses({kServerAddr}), 0);
        const int fd = gw_->udpSocket(kServerAddr, kServerPort);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(gw_->routeDefaultThrough(10), nl::kRouteOk);

        qor::testsrv::ServerConfig config;
        config.logins = {{kUid, kToken, 0}};
        server_ = serveOn(fd, std::move(config));
        ASSERT_TRUE(server_);
        qor::transportSettings().serverPublicKeyBase64 = qor::base64Encode(server_->core().publicKey());
        // The tunnel's DNS server: a documentation address, never a real one.
        qor::transportSettings().tunnelDnsServer = kTunnelDns;
    }

    void TearDown() override {
        qor::UdpAccessClient::instance()->stop();
        if (auto& op = tunproxy::TunOperation::instance()) {
            op->stop();
            op->waitReadThread(static_cast<uint32_t>(support::scaled(10s).count()));
            op->close();
        }
        server_.reset();
        gw_.reset();
        qor::app::MainDialogMessageNotify::instance()->setWindow(nullptr);
        qor::app::setWindowPort(nullptr);
        qor::app::setExeDirectoryOverride(L"");
        qor::app::setTokenKeyPath("");
        tmp_.reset();
    }

    // A real context connected to the test server, its login told to the
    // window.
    void connect(std::shared_ptr<qor::app::AppContext>& ctx) {
        ctx = std::make_shared<qor::app::AppContext>(qor::app::realServices());
        ctx->init();
        ctx->uid = static_cast<int64_t>(kUid);
        ctx->token = kToken;
        ctx->servers = {"udp://" + std::string(kServerAddr) + ":" + std::to_string(kServerPort)};
        ctx->startVpn();
        ASSERT_TRUE(ctx->tunnelUp());
        ASSERT_TRUE(port_->waitForMessages(1, 15000));
        ASSERT_EQ(port_->messages().front().wParam, 1u);  // logged in
    }

    // The test access server once more, on port 53 of the same address.
    NamespaceServerFactory port53Server() {
        return [this]() -> std::unique_ptr<NamespaceServer> {
            const int fd = gw_->udpSocket(kServerAddr, 53);
            if (fd < 0) return nullptr;
            qor::testsrv::ServerConfig config;
            config.logins = {{kUid, kToken, 0}};
            auto server = serveOn(fd, std::move(config));
            if (!server) return nullptr;
            qor::transportSettings().serverPublicKeyBase64 = qor::base64Encode(server->core().publicKey());
            return server;
        };
    }

    std::unique_ptr<support::TempDir> tmp_;
    std::string dir_;
    int window_ = 0;
    std::shared_ptr<qor::appfakes::FakeWindowPort> port_;
    std::unique_ptr<ns::PeerNamespace> gw_;
    std::unique_ptr<NamespaceServer> server_;
};

TEST_F(AppNetns, StartVpnLogsInThroughTheTunnelSetupAndStopVpnLeavesNothing) {
    auto ctx = std::make_shared<qor::app::AppContext>(qor::app::realServices());
    ctx->init();
    ASSERT_EQ(ctx->deviceId.size(), 42u);
    ctx->uid = static_cast<int64_t>(kUid);
    ctx->token = kToken;
    ctx->servers = {"udp://" + std::string(kServerAddr) + ":" + std::to_string(kServerPort)};

    ctx->startVpn();
    ASSERT_TRUE(ctx->tunnelUp());
    nl::LinkInfo tun;
    ASSERT_EQ(nl::linkByName(kTunName, tun), 0);
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));
    EXPECT_TRUE(ns::hasRoute("128.0.0.0", 1, "10.128.225.117"));
    EXPECT_TRUE(ns::hasRoute(kTunnelDns, 32, "10.128.225.117"));
    EXPECT_TRUE(ns::hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_TRUE(qor::app::UserCenter::instance()->tunRoutesReady);

    // The login went around the tunnel to the server and its outcome reached
    // the main window.
    ASSERT_TRUE(port_->waitForMessages(1, 15000));
    const auto msg = port_->messages().front();
    EXPECT_EQ(msg.message, qor::app::kWmConnectionState);
    EXPECT_EQ(msg.wParam, 1u);
    // The flag follows the post on the connect thread.
    EXPECT_TRUE(support::eventually([] { return qor::app::UserCenter::instance()->accessLoggedIn.load(); }));
    bool loggedIn = false;
    for (const auto& s : server_->core().sessions())
        if (s.loggedIn && s.uid == kUid && s.deviceId == ctx->deviceId) loggedIn = true;
    EXPECT_TRUE(loggedIn);

    // A datagram to an outside address enters the tunnel and reaches the
    // server on channel 1.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in far = ns::ipv4Endpoint("192.0.2.99", 9);
    EXPECT_TRUE(support::eventually([&] {
        ::sendto(s, "out", 3, 0, reinterpret_cast<sockaddr*>(&far), sizeof far);
        return server_->core().stats().channelIn > 0;
    }));
    ::close(s);

    ctx->stopVpn();
    EXPECT_FALSE(ctx->tunnelUp());
    EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }));
    EXPECT_FALSE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));
    EXPECT_FALSE(ns::hasRoute("128.0.0.0", 1, "10.128.225.117"));
    EXPECT_FALSE(ns::hasRoute(kTunnelDns, 32, "10.128.225.117"));
    EXPECT_FALSE(ns::hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_EQ(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_FALSE(qor::app::UserCenter::instance()->accessLoggedIn);
    EXPECT_TRUE(support::eventually([&] {
        for (const auto& c : server_->core().calls())
            if (c.method == ".logout") return true;
        return false;
    }));
}

// The access server is given by a name that only the LAN's resolver knows;
// the tunnel's DNS server (reachable over the physical link until the routes
// stand) answers the same name with another address. The name must be looked
// up with the user's resolver before the tunnel's DNS takes over, the address
// pinned and handed to the session, and the tunnel's DNS applied only after
// the routes and filters.
TEST_F(AppNetns, ServerNameIsResolvedWithTheUsersResolverBeforeTheTunnelsDns) {
    namespace dns = qor::testing::dnsserver;
    constexpr const char* kLanResolver = "203.0.113.53";
    constexpr const char* kName = "access.qor-test.example";
    ASSERT_EQ(gw_->addLoopbackAddresses({kLanResolver, kTunnelDns}), 0);
    const int lanFd = gw_->udpSocket(kLanResolver, 53);
    const int tunnelDnsFd = gw_->udpSocket(kTunnelDns, 53);
    ASSERT_GE(lanFd, 0);
    ASSERT_GE(tunnelDnsFd, 0);
    dns::Responder lan(lanFd, dns::Zone{{kName, ns::ipv4(kServerAddr)}});
    dns::Responder tunnelDns(tunnelDnsFd, dns::Zone{{kName, ns::ipv4("203.0.113.99")}});

    // The resolver file here is this namespace's own, never the host's.
    struct stat mine {
    }, host{};
    ASSERT_EQ(stat("/etc/resolv.conf", &mine), 0);
    ASSERT_EQ(stat((ns::hostRootPath() + "/etc/resolv.conf").c_str(), &host), 0);
    ASSERT_FALSE(mine.st_dev == host.st_dev && mine.st_ino == host.st_ino);
    const std::string userResolver = std::string("nameserver ") + kLanResolver + "\n";
    support::writeFile("/etc/resolv.conf", userResolver);

    auto ctx = std::make_shared<qor::app::AppContext>(qor::app::realServices());
    ctx->init();
    ctx->uid = static_cast<int64_t>(kUid);
    ctx->token = kToken;
    ctx->servers = {"udp://" + std::string(kName) + ":" + std::to_string(kServerPort)};

    ctx->startVpn();
    ASSERT_TRUE(ctx->tunnelUp());
    EXPECT_EQ(ctx->pinnedHosts(), std::vector<std::string>{kServerAddr});
    EXPECT_TRUE(ns::hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_FALSE(ns::hasRoute("203.0.113.99", 32, kGatewayAddr));
    EXPECT_GE(lan.answered(), 1u);
    EXPECT_EQ(tunnelDns.answered(), 0u);
    // With routes and filters standing, the tunnel's DNS is the machine's.
    EXPECT_NE(support::readFile("/etc/resolv.conf").find(std::string("nameserver ") + kTunnelDns),
              std::string::npos);

    EXPECT_TRUE(support::eventually(
        [&] {
            for (const auto& sess : server_->core().sessions())
                if (sess.loggedIn && sess.uid == kUid) return true;
            return false;
        },
        15000ms));
    EXPECT_EQ(tunnelDns.answered(), 0u);

    ctx->stopVpn();
    EXPECT_FALSE(ns::hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_EQ(support::readFile("/etc/resolv.conf"), userResolver);
}

// A hosts file of the test's own over /etc/hosts, in the private mount
// namespace the fixture entered; taken away with the object.
class HostsFile {
public:
    HostsFile(const std::string& folder, const std::string& text) : path_(folder + "/hosts") {
        support::writeFile(path_, text);
        bound_ = ::mount(path_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    }
    ~HostsFile() {
        if (bound_) ::umount2("/etc/hosts", MNT_DETACH);
    }
    bool bound() const { return bound_; }

private:
    std::string path_;
    bool bound_ = false;
};

// The n-th address of the name s<name>.many.example in the hosts file below:
// the benchmarking range 198.18.0.0/15, never routed on the internet; the
// first name's first address is the access server.
std::string manyAddress(int name, int i) {
    if (name == 0 && i == 0) return kServerAddr;
    const int k = name * 2000 + i;
    return "198." + std::to_string(18 + k / 65536) + "." + std::to_string(k / 256 % 256) + "." +
           std::to_string(k % 256);
}

// Server names that resolve to thousands of addresses (64 names of 2,000,
// from the hosts file; a DNS answer over TCP carries some 4,000) once made
// the connect pin all 128,000, each pin rewriting the record of pins: the
// window froze for good and 45,000 routes stayed behind. A name gives its
// first few addresses, a connect pins 128 in all (two a name here, shared
// out in turns), each pin is one line of the record, the session logs in
// with the first, and the disconnect leaves none.
TEST_F(AppNetns, NamesOfThousandsOfAddressesPinAFewAndTheDisconnectLeavesNone) {
    std::string hosts = "127.0.0.1 localhost\n";
    std::vector<std::string> entries;
    for (int n = 0; n < 64; ++n) {
        const std::string name = "s" + std::to_string(n) + ".many.example";
        for (int i = 0; i < 2000; ++i)
            hosts += manyAddress(n, i) + " " + name + "\n";
        entries.push_back("udp://" + name + ":" + std::to_string(kServerPort));
    }
    HostsFile file(dir_, hosts);
    ASSERT_TRUE(file.bound()) << std::strerror(errno);

    // The resolver's own bound: the first four, in the file's order.
    EXPECT_EQ(qor::app::resolveIpv4("s5.many.example"),
              (std::vector<std::string>{"198.18.39.16", "198.18.39.17", "198.18.39.18", "198.18.39.19"}));

    auto ctx = std::make_shared<qor::app::AppContext>(qor::app::realServices());
    ctx->init();
    ctx->uid = static_cast<int64_t>(kUid);
    ctx->token = kToken;
    ctx->servers = entries;
    ctx->startVpn();
    ASSERT_TRUE(ctx->tunnelUp());
    auto gatewayPins = [] {
        std::vector<nl::ForwardRow> all;
        EXPECT_EQ(nl::LinuxRouteTable::dump(all), 0);
        size_t n = 0;
        for (const auto& r : all)
            n += r.mask == 0xFFFFFFFFu && r.nextHop == ns::ipv4(kGatewayAddr);
        return n;
    };
    EXPECT_EQ(gatewayPins(), 128u);
    for (int n = 0; n < 64; ++n) {
        EXPECT_TRUE(ns::hasRoute(manyAddress(n, 0).c_str(), 32, kGatewayAddr)) << n;
        EXPECT_TRUE(ns::hasRoute(manyAddress(n, 1).c_str(), 32, kGatewayAddr)) << n;
        EXPECT_FALSE(ns::hasRoute(manyAddress(n, 2).c_str(), 32, kGatewayAddr)) << n;
    }
    // One line a pin in the record a kill would leave.
    const std::string record = support::readFile(dir_ + "/leftovers-" + std::to_string(getpid()));
    size_t lines = 0;
    for (size_t at = 0; (at = record.find("route ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 128u);
    ASSERT_TRUE(port_->waitForMessages(1, 15000));
    EXPECT_EQ(port_->messages().front().wParam, 1u);  // logged in, at the first address

    ctx->stopVpn();
    EXPECT_EQ(gatewayPins(), 0u);
    struct stat st {};
    EXPECT_NE(stat((dir_ + "/leftovers-" + std::to_string(getpid())).c_str(), &st), 0);
}

// The access client's fallback port is 53: the filter that blocks DNS
// outside the tunnel must let the client's own session through, known by
// the mark of its socket.
TEST_F(AppNetns, ServerOnPort53LogsInUnderTheFilterByMark) {
    std::unique_ptr<NamespaceServer> server = port53Server()();
    ASSERT_TRUE(server);
    auto ctx = std::make_shared<qor::app::AppContext>(qor::app::realServices());
    ctx->init();
    ctx->uid = static_cast<int64_t>(kUid);
    ctx->token = kToken;
    ctx->servers = {"udp://" + std::string(kServerAddr) + ":53"};
    ctx->startVpn();
    ASSERT_TRUE(ctx->tunnelUp());
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_EQ(df::ownExemption().kind, df::Exemption::Kind::Mark);
    EXPECT_TRUE(support::eventually(
        [&] {
            for (const auto& sess : server->core().sessions())
                if (sess.loggedIn && sess.uid == kUid) return true;
            return false;
        },
        15000ms));
    ctx->stopVpn();
    EXPECT_TRUE(
        support::eventually([] { return ns::nftTables().find("qor_dnsguard_") == std::string::npos; }, 5s));
}

// The adapter is deleted under a live connect: the application hears of it,
// takes the connect down (logout, pins, filters, resolver) and tells the
// main window.
TEST_F(AppNetns, DeletedAdapterTakesTheConnectDownAndTellsTheWindow) {
    const std::string userResolver = support::readFile("/etc/resolv.conf");
    std::shared_ptr<qor::app::AppContext> ctx;
    ASSERT_NO_FATAL_FAILURE(connect(ctx));
    EXPECT_NE(support::readFile("/etc/resolv.conf"), userResolver);

    nl::LinkInfo tun;
    ASSERT_EQ(nl::linkByName(kTunName, tun), 0);
    ASSERT_EQ(nl::deleteLink(tun.index), 0);

    ASSERT_TRUE(port_->waitForMessages(2, 15000));
    const auto msg = port_->messages().back();
    EXPECT_EQ(msg.message, qor::app::kWmConnectionState);
    EXPECT_EQ(msg.wParam, qor::app::kConnectionEnded);
    EXPECT_FALSE(ctx->tunnelUp());
    EXPECT_TRUE(ctx->pinnedHosts().empty());
    EXPECT_FALSE(ns::hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_EQ(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_EQ(support::readFile("/etc/resolv.conf"), userResolver);
    EXPECT_FALSE(qor::app::UserCenter::instance()->accessLoggedIn);
    EXPECT_TRUE(support::eventually([&] {
        for (const auto& c : server_->core().calls())
            if (c.method == ".logout") return true;
        return false;
    }));
}

// The resolver file's guard cannot be kept standing (it keeps being
// killed; here the first end is already one too many): a kill of the
// program would leave every lookup refused until its next start, so the
// connect is taken down as when the adapter goes, the window is told, and
// the machine's resolver comes back with no filter left.
TEST_F(AppNetns, AGuardThatCannotBeKeptStandingTakesTheConnectDown) {
    namespace rc = qor::platform::resolvconf;
    rc::ResolverGuard::setRestartLimit(0);
    struct Limit {
        ~Limit() { rc::ResolverGuard::setRestartLimit(100); }
    } restore;
    const std::string userResolver = support::readFile("/etc/resolv.conf");
    std::shared_ptr<qor::app::AppContext> ctx;
    ASSERT_NO_FATAL_FAILURE(connect(ctx));
    const auto file = std::dynamic_pointer_cast<rc::ResolvConfFile>(rc::backend());
    ASSERT_TRUE(file) << rc::backend()->name();
    const int guard = file->guardPid();
    ASSERT_GT(guard, 0);
    EXPECT_NE(ns::nftTables().find("qor_dnsclosed_"), std::string::npos) << ns::nftTables();

    ASSERT_EQ(kill(guard, SIGKILL), 0);
    ASSERT_TRUE(port_->waitForMessages(2, 15000)) << "the window heard nothing";
    const auto msg = port_->messages().back();
    EXPECT_EQ(msg.message, qor::app::kWmConnectionState);
    EXPECT_EQ(msg.wParam, qor::app::kConnectionEnded);
    EXPECT_TRUE(support::eventually([&] { return !ctx->tunnelUp(); }, 10s));
    EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 5s));
    EXPECT_EQ(support::readFile("/etc/resolv.conf"), userResolver);
    EXPECT_EQ(ns::nftTables().find("qor_dnsguard_"), std::string::npos) << ns::nftTables();
    EXPECT_EQ(ns::nftTables().find("qor_dnsclosed_"), std::string::npos) << ns::nftTables();
}

}  // namespace
