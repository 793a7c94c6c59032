// AppContext's connect and disconnect roads for real: in a network namespace
// of the test's own, the context brings up the TUN adapter, its routes and
// the DNS filter, pins the access server to the veth gateway and logs in to
// the test access server, which runs in a second namespace on an address of
// that namespace; stopVpn then leaves nothing behind. Nothing here reaches
// the host's network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "common/tunproxy/tun_operation.h"
#include "platform/adapters/adapters.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "rpc/accessclient.h"
#include "testing/accessserver/server_core.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/netns/netns.h"
#include "transport/base/settings.h"

namespace nl = qor::platform::netlink;
namespace df = qor::platform::dnsfilter;
namespace ns = qor::testing::netns;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTunName = "qortap0";
constexpr const char* kClientAddr = "10.201.1.2";
constexpr const char* kGatewayAddr = "10.201.1.1";
constexpr const char* kServerAddr = "198.51.100.20";  // on the gateway namespace's lo
constexpr uint16_t kServerPort = 4430;
constexpr uint64_t kUid = 70001;
constexpr const char* kToken = "netns-token";

uint32_t net(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

bool hasRoute(const char* dest, uint8_t prefix, const char* via) {
    std::vector<nl::ForwardRow> rows;
    if (nl::LinuxRouteTable::dump(rows) != 0) return false;
    for (auto& r : rows)
        if (r.dest == net(dest) && r.mask == nl::prefixToMask(prefix) && r.nextHop == net(via)) return true;
    return false;
}

std::string nftTables() {
    std::string out;
    FILE* f = popen("nft list tables inet 2>/dev/null", "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    return out;
}

bool tunExists() {
    nl::LinkInfo li;
    return nl::linkByName(kTunName, li) == 0;
}

// The test access server's core fed from a UDP socket that lives in the
// gateway namespace (the socket keeps its namespace whatever thread uses it).
class NamespaceServer {
public:
    NamespaceServer(int fd, qor::testsrv::ServerConfig config) : fd_(fd) {
        core_ = std::make_unique<qor::testsrv::AccessServerCore>(
            std::move(config), [this](const qor::testsrv::Endpoint& to, const std::string& d, bool) {
                sockaddr_in sa = to.sockaddr();
                ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            });
        thread_ = std::thread([this] { run(); });
    }
    ~NamespaceServer() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    qor::testsrv::AccessServerCore& core() { return *core_; }

private:
    void run() {
        std::string buf(65536, '\0');
        while (running_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                for (int i = 0; i < 64; ++i) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                    if (n <= 0) break;
                    core_->onDatagram(buf.substr(0, static_cast<size_t>(n)),
                                      qor::testsrv::Endpoint::from(from), Clock::now());
                }
            }
            core_->onTick(Clock::now());
        }
    }

    int fd_;
    std::atomic<bool> running_{true};
    std::unique_ptr<qor::testsrv::AccessServerCore> core_;
    std::thread thread_;
};

class AppNetns : public ::testing::Test {
protected:
    static void cannotRun(const std::string& why) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << why;
        GTEST_SKIP() << why;
    }

    void SetUp() override {
        if (!ns::haveRoot()) return cannotRun("needs root (network namespaces, TUN, nftables)");
        if (!ns::haveTun()) return cannotRun("no /dev/net/tun");
        if (std::string why = ns::enterPrivateNetns(); !why.empty()) return cannotRun(why);
        if (system("nft list tables >/dev/null 2>&1") != 0) return cannotRun("nftables not usable here");
        qor::platform::adapters::resetList();
        nl::setRouteTable(nullptr);
        df::setFilterEngine(nullptr);
        // Only marked sockets count as the client's own DNS here, so the
        // test's plain sockets stand for any other process.
        df::setExemptionMode(df::ExemptionMode::MarkOnly);

        char tmpl[] = "/tmp/qor_app_netns_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        qor::app::setExeDirectoryOverride(qor::app::Utf8ToWide(dir_));
        qor::app::setTokenKeyPath(dir_ + "/token.key");
        port_ = std::make_shared<qor::appfakes::FakeWindowPort>();
        port_->addWindow(&window_);
        qor::ui::setWindowPort(port_);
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
        const int fd = gw_->runIn([] {
            nl::LinkInfo lo;
            if (nl::linkByName("lo", lo) != 0 || nl::addIpv4Address(lo.index, net(kServerAddr), 32) != 0)
                return -1;
            int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kServerPort);
            sa.sin_addr.s_addr = net(kServerAddr);
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
            return s;
        });
        ASSERT_GE(fd, 0);
        nl::ForwardRow def{};
        def.nextHop = net(kGatewayAddr);
        def.ifIndex = static_cast<uint32_t>(gw_->localIndex());
        def.type = nl::kRouteTypeIndirect;
        def.proto = 3;
        def.metric1 = 10;
        ASSERT_EQ(nl::routeTable()->createForwardEntry(def), nl::kRouteOk);

        qor::testsrv::ServerConfig config;
        config.logins = {{kUid, kToken, 0}};
        server_ = std::make_unique<NamespaceServer>(fd, std::move(config));
        qor::transportSettings().serverPublicKeyBase64 = qor::base64Encode(server_->core().publicKey());
    }

    void TearDown() override {
        qor::UdpAccessClient::instance()->stop();
        if (auto& op = tunproxy::TunOperation::instance()) {
            op->stop();
            op->waitReadThread(10000);
            op->close();
        }
        server_.reset();
        gw_.reset();
        qor::app::MainDialogMessageNotify::instance()->setWindow(nullptr);
        qor::ui::setWindowPort(nullptr);
        qor::app::setExeDirectoryOverride(L"");
        qor::app::setTokenKeyPath("");
        df::setExemptionMode(df::ExemptionMode::Auto);
        if (!dir_.empty()) [[maybe_unused]]
            int rc = system(("rm -rf '" + dir_ + "'").c_str());
    }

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
    EXPECT_TRUE(hasRoute("0.0.0.0", 1, "10.128.225.117"));
    EXPECT_TRUE(hasRoute("128.0.0.0", 1, "10.128.225.117"));
    EXPECT_TRUE(hasRoute("8.8.8.8", 32, "10.128.225.117"));
    EXPECT_TRUE(hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_NE(nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_TRUE(qor::app::UserCenter::instance()->tunRoutesReady);

    // The login went around the tunnel to the server and its outcome reached
    // the main window.
    ASSERT_TRUE(port_->waitForMessages(1, 15000));
    const auto msg = port_->messages().front();
    EXPECT_EQ(msg.message, qor::ui::kWmConnectionState);
    EXPECT_EQ(msg.wParam, 1u);
    // The flag follows the post on the connect thread.
    EXPECT_TRUE(eventually([] { return qor::app::UserCenter::instance()->accessLoggedIn.load(); }));
    bool loggedIn = false;
    for (const auto& s : server_->core().sessions())
        if (s.loggedIn && s.uid == kUid && s.deviceId == ctx->deviceId) loggedIn = true;
    EXPECT_TRUE(loggedIn);

    // A datagram to an outside address enters the tunnel and reaches the
    // server on channel 1.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9);
    far.sin_addr.s_addr = net("192.0.2.99");
    EXPECT_TRUE(eventually([&] {
        ::sendto(s, "out", 3, 0, reinterpret_cast<sockaddr*>(&far), sizeof far);
        return server_->core().stats().channelIn > 0;
    }));
    ::close(s);

    ctx->stopVpn();
    EXPECT_FALSE(ctx->tunnelUp());
    EXPECT_TRUE(eventually([] { return !tunExists(); }));
    EXPECT_FALSE(hasRoute("0.0.0.0", 1, "10.128.225.117"));
    EXPECT_FALSE(hasRoute("128.0.0.0", 1, "10.128.225.117"));
    EXPECT_FALSE(hasRoute("8.8.8.8", 32, "10.128.225.117"));
    EXPECT_FALSE(hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_EQ(nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_FALSE(qor::app::UserCenter::instance()->accessLoggedIn);
    EXPECT_TRUE(eventually([&] {
        for (const auto& c : server_->core().calls())
            if (c.method == ".logout") return true;
        return false;
    }));
}

}  // namespace
