#pragma once
#include <fcntl.h>
#include <unistd.h>
// The road tests' fixture: the gateway topology built around the test
// process (which becomes the client), the settings pointed at its hosts,
// and an application context connected as the program connects.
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
#include "common/tunproxy/road/tun_operation.h"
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
#include "testing/support/timing.h"
#include "testing/topology/topology.h"
#include "transport/base/settings.h"

namespace qor_road {

namespace nl = qor::platform::netlink;
namespace df = qor::platform::dnsfilter;
namespace ns = qor::testing::netns;
namespace support = qor::testing::support;
namespace topo = qor::testing::topology;
using namespace std::chrono_literals;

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

inline bool sawFlow(const std::vector<std::string>& packets, const Flow& f) {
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
inline void pointSettingsAtTopology(const std::string& serverKey) {
    auto& s = qor::transportSettings();
    s.serverPublicKeyBase64 = qor::base64Encode(serverKey);
    s.tunnelDnsServer = topo::kDnsHost;
    s.accessHost = topo::kAccessAddr;
    s.accessPort = topo::kAccessPort;
    qor::platform::adapters::resetList();
    nl::setRouteTable(nullptr);
    df::setFilterEngine(nullptr);
    qor::platform::resolvconf::setResolvConfPath("/etc/resolv.conf");
    qor::platform::resolvconf::setBackend(nullptr);
}

// A connected context as the program makes it.
inline std::shared_ptr<qor::app::AppContext> newContext(const std::string& accessUrl) {
    auto ctx = std::make_shared<qor::app::AppContext>(qor::app::realServices());
    ctx->init();
    ctx->uid = static_cast<int64_t>(kUid);
    ctx->token = kToken;
    ctx->servers = {accessUrl};
    return ctx;
}

// Nothing on the access side is left that could send a session datagram:
// the access client runs only its two own loops (no connect loop, no
// keepalive), and its session, if one is left, waits for no acknowledgement.
inline bool accessSideQuiet() {
    auto client = qor::UdpAccessClient::instance();
    if (client->threadCount() != 2) return false;
    auto s = client->session();
    return !s || s->stats().outWaiting == 0;
}

// The forked client: connects as the program does, reports, and waits to be
// killed. The message holds what it could not know when it was forked: the
// access URL, the server's key (base64) and its program folder, a line each;
// a fourth line "cgroup DIR" puts it into the cgroup DIR first, as a
// desktop puts a program into its own scope.
inline int connectedClient(int reportFd, const std::string& message) {
    // Outlives the longest test that keeps this client (it waits to be killed).
    alarm(static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::seconds>(support::scaled(30s)).count()));
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < message.size()) {
        const size_t nl = message.find('\n', from);
        lines.push_back(message.substr(from, nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    std::string key;
    if (lines.size() < 3 || lines.size() > 4 || !qor::base64Decode(lines[1], key)) {
        topo::Topology::report(reportFd, "bad message");
        return 2;
    }
    pointSettingsAtTopology(key);
    if (lines.size() == 4 && lines[3].rfind("cgroup ", 0) == 0) {
        const int fd = ::open((lines[3].substr(7) + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::write(fd, "0", 1) == 1;
        if (fd >= 0) ::close(fd);
        if (!entered) {
            topo::Topology::report(reportFd, "cannot enter " + lines[3].substr(7));
            return 2;
        }
    }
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

class Road : public ::testing::Test {
protected:
    // Builds the topology (the test process becomes the client); childMain
    // as Topology::create takes it.
    void build(topo::ChildMain childMain = nullptr, topo::TopologyConfig cfg = {}) {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces, TUN, nftables)");
        QOR_REQUIRE_PREREQ(ns::haveTun(), "no /dev/net/tun");
        if (cfg.logins.empty()) cfg.logins = {{kUid, kToken, 0}};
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
        qor::app::setWindowPort(port_);
        qor::app::MainDialogMessageNotify::instance()->setWindow(&window_);
    }

    void TearDown() override {
        if (ctx_) ctx_->stopVpn();
        ctx_.reset();
        qor::UdpAccessClient::instance()->stop();
        qor::app::MainDialogMessageNotify::instance()->setWindow(nullptr);
        qor::app::setWindowPort(nullptr);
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
        ASSERT_EQ(msg.message, qor::app::kWmConnectionState);
        ASSERT_EQ(msg.wParam, 1u) << "login failed";
    }

    std::unique_ptr<topo::Topology> topo_;
    std::shared_ptr<qor::app::AppContext> ctx_;
    std::string dir_;
    int window_ = 0;
    std::shared_ptr<qor::appfakes::FakeWindowPort> port_;
};

}  // namespace qor_road
