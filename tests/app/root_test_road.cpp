// The road for real: the application context connects from a client
// namespace of its own (private /run, /var/lib and resolver file) to the
// test access server in gateway mode, and the machine's traffic (ping, a
// lookup through the system resolver, an HTTP download, a UDP echo) reaches
// hosts of a third namespace through the tunnel and comes back. The server's
// TUN sees all of it; the client's physical link carries nothing but session
// datagrams. Every address is the topology's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/token_protect.h"
#include "app/user_center.h"
#include "common/tunproxy/tun_operation.h"
#include "platform/adapters/adapters.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "rpc/accessclient.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/topology/topology.h"
#include "transport/base/settings.h"

namespace nl = qor::platform::netlink;
namespace df = qor::platform::dnsfilter;
namespace ns = qor::testing::netns;
namespace support = qor::testing::support;
namespace topo = qor::testing::topology;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTunName = "qortap0";
constexpr const char* kTunRemote = "10.128.225.117";
constexpr uint64_t kUid = 27001;
constexpr const char* kToken = "road-token";

// An IPv4 packet's protocol, destination and (TCP/UDP) destination port.
struct Flow {
    uint8_t proto;
    const char* dst;
    uint16_t port;  // 0 for ICMP
};

bool sawFlow(const std::vector<std::string>& packets, const Flow& f) {
    for (const auto& p : packets) {
        if (p.size() < 24) continue;
        const auto* b = reinterpret_cast<const uint8_t*>(p.data());
        const size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
        uint32_t dst = 0;
        std::memcpy(&dst, b + 16, 4);
        if (b[9] != f.proto || dst != ns::ipv4(f.dst)) continue;
        if (f.port == 0) return true;
        if (p.size() >= ihl + 4 && ((b[ihl + 2] << 8) | b[ihl + 3]) == f.port) return true;
    }
    return false;
}

// The transport and resolver settings the topology's hosts stand in for, and
// the process-wide state the program would have; used by the test process
// and by a forked client alike.
void pointSettingsAtTopology(const std::string& serverKey) {
    auto& s = qor::transportSettings();
    s.serverPublicKeyBase64 = qor::base64Encode(serverKey);
    s.tunnelDnsServer = topo::kDnsHost;
    s.accessHost = topo::kAccessAddr;
    s.accessPort = topo::kAccessPort;
    qor::platform::adapters::resetList();
    nl::setRouteTable(nullptr);
    df::setFilterEngine(nullptr);
    // The filter's exemption by mark: a cgroup of its own would be made in
    // the host's cgroup tree, which the tests leave alone.
    df::setExemptionMode(df::ExemptionMode::MarkOnly);
    qor::platform::resolvconf::setResolvConfPath("/etc/resolv.conf");
    qor::platform::resolvconf::setBackend(nullptr);
}

// A connected context as the program makes it.
std::shared_ptr<qor::app::AppContext> newContext(const std::string& accessUrl) {
    auto ctx = std::make_shared<qor::app::AppContext>(qor::app::realServices());
    ctx->init();
    ctx->uid = static_cast<int64_t>(kUid);
    ctx->token = kToken;
    ctx->servers = {accessUrl};
    return ctx;
}

class Road : public ::testing::Test {
protected:
    // Builds the topology (the test process becomes the client); childMain
    // as Topology::create takes it.
    void build(topo::ChildMain childMain = nullptr) {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces, TUN, nftables)");
        QOR_REQUIRE_PREREQ(ns::haveTun(), "no /dev/net/tun");
        topo::TopologyConfig cfg;
        cfg.logins = {{kUid, kToken, 0}};
        std::string err;
        topo_ = topo::Topology::create(cfg, &err, std::move(childMain));
        QOR_REQUIRE_PREREQ(topo_ != nullptr, err);
        QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
        pointSettingsAtTopology(topo_->gateway().core().publicKey());

        dir_ = topo_->folder() + "/app";
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        qor::app::setExeDirectoryOverride(qor::app::Utf8ToWide(dir_));
        qor::app::setTokenKeyPath(dir_ + "/token.key");
        port_ = std::make_shared<qor::appfakes::FakeWindowPort>();
        port_->addWindow(&window_);
        qor::ui::setWindowPort(port_);
        qor::app::MainDialogMessageNotify::instance()->setWindow(&window_);
    }

    void TearDown() override {
        if (ctx_) ctx_->stopVpn();
        ctx_.reset();
        qor::UdpAccessClient::instance()->stop();
        qor::app::MainDialogMessageNotify::instance()->setWindow(nullptr);
        qor::ui::setWindowPort(nullptr);
        qor::app::setExeDirectoryOverride(L"");
        qor::app::setTokenKeyPath("");
        topo_.reset();
    }

    // Connects and waits for the login's outcome on the window.
    void connect() {
        ctx_ = newContext(topo_->accessServerUrl());
        ctx_->startVpn();
        ASSERT_TRUE(ctx_->tunnelUp());
        ASSERT_TRUE(port_->waitForMessages(1, 15000)) << "no connection state reached the window";
        const auto msg = port_->messages().front();
        ASSERT_EQ(msg.message, qor::ui::kWmConnectionState);
        ASSERT_EQ(msg.wParam, 1u) << "login failed";
    }

    std::unique_ptr<topo::Topology> topo_;
    std::shared_ptr<qor::app::AppContext> ctx_;
    std::string dir_;
    int window_ = 0;
    std::shared_ptr<qor::appfakes::FakeWindowPort> port_;
};

TEST_F(Road, ConnectedMachineReachesTheInternetThroughTheTunnelAndNothingElseLeavesTheLink) {
    build();
    if (HasFatalFailure() || IsSkipped()) return;

    // Idle: the started program sends nothing.
    topo_->resetPhysicalLinkCounts();
    ctx_ = newContext(topo_->accessServerUrl());
    std::this_thread::sleep_for(200ms);
    topo::LinkCounts idle = topo_->physicalLinkCounts();
    EXPECT_EQ(idle.sessionOut + idle.otherOut, 0u) << idle.otherOutDestinations;
    ctx_.reset();

    ASSERT_NO_FATAL_FAILURE(connect());
    // The tunnel's DNS server is the topology's, routed into the tunnel.
    EXPECT_TRUE(ns::hasRoute(topo::kDnsHost, 32, kTunRemote));
    EXPECT_FALSE(ns::hasRoute("8.8.8.8", 32, kTunRemote));
    EXPECT_EQ(support::readFile("/etc/resolv.conf").find(topo::kOriginalResolvConf), std::string::npos);

    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost));
    EXPECT_EQ(topo::probe::resolve(topo::kWebName), std::vector<std::string>{topo::kWebHost});
    const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), topo_->webContent().size());
    EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
    EXPECT_EQ(topo::probe::udpEcho(topo::kEchoHost, topo::kEchoPort, "road-echo-27"), "road-echo-27");

    // All of it passed the server's TUN, from the tunnel's address.
    const auto toTun = topo_->gateway().packetsToTun();
    const Flow flows[] = {{IPPROTO_ICMP, topo::kEchoHost, 0},
                          {IPPROTO_UDP, topo::kDnsHost, 53},
                          {IPPROTO_TCP, topo::kWebHost, 80},
                          {IPPROTO_UDP, topo::kEchoHost, topo::kEchoPort}};
    for (const Flow& f : flows)
        EXPECT_TRUE(sawFlow(toTun, f)) << "no packet to " << f.dst << ":" << f.port << " on the TUN";
    for (const auto& p : toTun) {
        uint32_t src = 0;
        std::memcpy(&src, p.data() + 12, 4);
        EXPECT_EQ(src, ns::ipv4("10.128.225.118"));
    }
    EXPECT_GT(topo_->gateway().stats().fromTun, 0u);

    // A lookup sent past the resolver to the machine's original DNS server
    // (on the physical link's own subnet) is stopped before the link.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in lanDns = ns::ipv4Endpoint("192.0.2.53", 53);
    ::sendto(s, "q", 1, 0, reinterpret_cast<const sockaddr*>(&lanDns), sizeof lanDns);
    ::close(s);

    topo::LinkCounts connected = topo_->physicalLinkCounts();
    EXPECT_EQ(connected.otherOut, 0u) << connected.otherOutDestinations;
    EXPECT_EQ(connected.otherIn, 0u);
    EXPECT_GT(connected.sessionOut, 0u);
    EXPECT_GT(connected.sessionIn, 0u);

    // Disconnected: the logout is the last session datagram, the resolver is
    // the machine's again, and nothing of the tunnel stays.
    ctx_->stopVpn();
    EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 5s));
    EXPECT_EQ(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    EXPECT_FALSE(ns::hasRoute(topo::kDnsHost, 32, kTunRemote));
    EXPECT_EQ(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    topo_->resetPhysicalLinkCounts();
    std::this_thread::sleep_for(300ms);
    topo::LinkCounts after = topo_->physicalLinkCounts();
    EXPECT_EQ(after.sessionOut + after.otherOut, 0u) << after.otherOutDestinations;
    ctx_.reset();
}

// The forked client: connects as the program does, reports, and waits to be
// killed. The message holds what it could not know when it was forked: the
// access URL, the server's key (base64) and its program folder, a line each.
int connectedClient(int reportFd, const std::string& message) {
    alarm(30);
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < message.size()) {
        const size_t nl = message.find('\n', from);
        lines.push_back(message.substr(from, nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    std::string key;
    if (lines.size() != 3 || !qor::base64Decode(lines[1], key)) {
        topo::Topology::report(reportFd, "bad message");
        return 2;
    }
    pointSettingsAtTopology(key);
    qor::app::setExeDirectoryOverride(qor::app::Utf8ToWide(lines[2]));
    qor::app::setTokenKeyPath(lines[2] + "/token.key");
    auto ctx = newContext(lines[0]);
    ctx->startVpn();
    const bool up =
        ctx->tunnelUp() &&
        support::eventually([] { return qor::app::UserCenter::instance()->accessLoggedIn.load(); }, 15s);
    topo::Topology::report(reportFd, up ? "up" : "not up");
    for (int i = 0; i < 300; ++i)
        pause();
    return 0;
}

TEST_F(Road, KillNineWhileConnectedLeavesNothingAfterTheNextStart) {
    // The child is forked while this process still has one thread.
    build(connectedClient);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_GT(topo_->childPid(), 0);
    const std::string childDir = topo_->folder() + "/child";
    ASSERT_EQ(mkdir(childDir.c_str(), 0700), 0);
    ASSERT_TRUE(topo_->startChild(topo_->accessServerUrl() + "\n" +
                                  qor::base64Encode(topo_->gateway().core().publicKey()) + "\n" + childDir));
    ASSERT_EQ(topo_->childLine(20000), std::optional<std::string>("up"));

    // Connected: its tunnel, routes, filter table and resolver file are there,
    // and its traffic flows.
    ASSERT_TRUE(ns::linkExists(kTunName));
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, kTunRemote));
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost));

    const int status = topo_->killChild(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The next start of the program, before any connect.
    auto next = newContext(topo_->accessServerUrl());
    EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 5s));
    EXPECT_FALSE(ns::hasRoute("0.0.0.0", 1, kTunRemote));
    EXPECT_FALSE(ns::hasRoute("128.0.0.0", 1, kTunRemote));
    EXPECT_FALSE(ns::hasRoute(topo::kDnsHost, 32, kTunRemote));
    EXPECT_FALSE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr));
    EXPECT_TRUE(
        support::eventually([] { return ns::nftTables().find("qor_dnsguard_") == std::string::npos; }, 5s));
    EXPECT_EQ(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    struct stat st {};
    EXPECT_NE(stat(qor::platform::resolvconf::savedCopyPath().c_str(), &st), 0);
    // The machine reaches its network directly again.
    EXPECT_TRUE(topo::probe::ping(topo::kAccessAddr));
}

}  // namespace
