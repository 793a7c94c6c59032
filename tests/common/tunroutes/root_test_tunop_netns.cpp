// The tunnel object brought up for real: a TUN adapter, kernel routes and an
// nftables table in a client namespace of the test's own, joined by a veth
// pair to a gateway namespace that owns every "outside" address (the tunnel's
// DNS server, the access server, a far host), all of them documentation
// addresses. Nothing here reaches the host's network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/route.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/adapters/adapters.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/netlink.h"
#include "platform/netlink/route.h"
#include "platform/netroute/netroute.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/dnsserver/dnsserver.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/platformfakes/resolver.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "transport/base/settings.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"

using namespace tunproxy;
namespace nl = qor::platform::netlink;
namespace df = qor::platform::dnsfilter;
namespace ns = qor::testing::netns;
namespace rc = qor::platform::resolvconf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTunName = "qortap0";
constexpr const char* kClientIf = "qtr-c";
constexpr const char* kGatewayIf = "qtr-g";
constexpr const char* kClientAddr = "10.200.1.2";
constexpr const char* kGatewayAddr = "10.200.1.1";
constexpr const char* kAccessServer = "198.51.100.10";  // on the gateway's lo
constexpr const char* kFarHost = "203.0.113.77";        // on the gateway's lo, no bypass route
constexpr const char* kTunnelDns = "203.0.113.53";      // the tunnel's DNS server (transport setting)

// A wait bound in milliseconds, scaled (testing/support/timing.h).
int scaledMs(std::chrono::milliseconds bound) {
    return static_cast<int>(qor::testing::support::scaled(bound).count());
}

// Polls cond every 10 ms for up to `limit` (scaled).
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    return qor::testing::support::eventually(cond, limit);
}

// Packets the engine read from the adapter.
std::mutex gM;
std::vector<std::string> gPackets;
void collect(const std::string& p) {
    std::lock_guard lock(gM);
    gPackets.push_back(p);
}
// The first collected IPv4 packet to dst:port with the protocol, if any.
std::optional<std::string> packetTo(const char* dst, uint16_t port, uint8_t proto) {
    std::lock_guard lock(gM);
    for (auto& p : gPackets) {
        if (p.size() < 24) continue;
        auto* b = reinterpret_cast<const uint8_t*>(p.data());
        size_t ihl = (b[0] & 0x0F) * 4;
        uint32_t d;
        std::memcpy(&d, b + 16, 4);
        uint16_t dport = static_cast<uint16_t>((b[ihl + 2] << 8) | b[ihl + 3]);
        if (b[9] == proto && d == ns::ipv4(dst) && dport == port) return p;
    }
    return std::nullopt;
}

// errno of one DNS datagram to addr:53 sent by a forked root process that is
// not this program (its socket unmarked); 0 when it went.
int dnsFromAnotherProcess(const char* addr) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        int err = 0;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = ns::ipv4Endpoint(addr, 53);
        if (err == 0 && sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) err = errno;
        if (write(fds[1], &err, sizeof err) != sizeof err) _exit(2);
        _exit(0);
    }
    ::close(fds[1]);
    int err = -1;
    if (read(fds[0], &err, sizeof err) != sizeof err) err = -1;
    ::close(fds[0]);
    waitpid(pid, nullptr, 0);
    return err;
}

// errno of one DNS datagram this program sends to addr:53 itself, on a
// socket it marks as its own.
int ownDns(const char* addr) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    df::markOwnSocket(s);
    sockaddr_in to = ns::ipv4Endpoint(addr, 53);
    int err = sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
    ::close(s);
    return err;
}

// The cgroup a child of this process makes for itself where cgroup v2
// serves ("" where it does not): a kill leaves it for the next start.
std::string cgroupOf(pid_t child) {
    std::ifstream mi("/proc/self/mountinfo"), cg("/proc/self/cgroup");
    std::stringstream a, b;
    a << mi.rdbuf();
    b << cg.rdbuf();
    auto loc = df::locateCgroup2(a.str(), b.str());
    if (!loc) return {};
    return loc->mountPoint + (loc->path == "/" ? "" : loc->path) + "/qorclient-" + std::to_string(child);
}

bool dirExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Brings the tunnel up as the connect road does; "" or why not.
// pin: a server host pinned to the physical gateway first, as the
// application does (none: nullptr).
std::string connectRoad(TunOperation& op, TunPacketCallback callback = collect, const char* pin = nullptr) {
    op.fetchDefaultGateway();
    op.init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
    std::string err;
    op.open(err);
    if (!err.empty()) return "open: " + err;
    op.startReadThread(callback);
    if (pin && op.addBypassRouteViaDefaultGateway(pin) != 0) return std::string("pinning failed: ") + pin;
    if (!op.setupRoutes()) return "setupRoutes returned false";
    return {};
}

void tearDownRoad(TunOperation& op) {
    op.removeRoutes();
    flushDnsCache();
    op.stop();
    op.waitReadThread(static_cast<uint32_t>(scaledMs(10s)));
    op.close();
}

// Forks a child that brings the tunnel up on its own, reports, and then waits
// to be killed (it never outlives a parent that went away). Fork before this
// process has any thread. Returns the child's pid, or -1 with the reason.
pid_t forkConnectedChild(std::string* failure, const char* pin = nullptr) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *failure = "pipe2 failed";
        return -1;
    }
    pid_t child = fork();
    if (child < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        *failure = "fork failed";
        return -1;
    }
    if (child == 0) {
        ::close(ready[0]);
        // Outlives the test that keeps this child (it waits to be killed).
        alarm(static_cast<unsigned>(scaledMs(30s) / 1000));
        auto op = TunOperation::instance();
        std::string why = connectRoad(*op, collect, pin);
        std::string msg = why.empty() ? "up\n" : why + "\n";
        ssize_t w = write(ready[1], msg.data(), msg.size());
        (void)w;
        for (int i = 0; i < 300; ++i)
            pause();
        _exit(0);
    }
    ::close(ready[1]);
    char line[256] = {};
    pollfd p{ready[0], POLLIN, 0};
    bool reported = poll(&p, 1, scaledMs(20s)) == 1 && read(ready[0], line, sizeof line - 1) > 0;
    ::close(ready[0]);
    if (!reported || std::string(line) != "up\n") {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        *failure = std::string("child did not bring the tunnel up: ") + line;
        return -1;
    }
    return child;
}

class TunnelNetns : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (network namespaces, TUN)");
        QOR_REQUIRE_PREREQ(ns::haveTun(), "no /dev/net/tun");
        const std::string why = ns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        // The cgroups the program makes for itself and its forked copies
        // are made in one of the test's own.
        cgroup = std::make_unique<ns::OwnCgroup>();
        ASSERT_EQ(cgroup->error(), "");
        qor::platform::adapters::resetList();
        nl::setRouteTable(nullptr);
        df::setFilterEngine(nullptr);
        // The resolver layer only acts for real in the tests that give it a
        // resolver file of their own.
        rc::setBackend(std::make_shared<qor::testing::RecordingResolver>());
        // The tunnel's DNS server is the gateway's own, never a real one.
        qor::transportSettings().tunnelDnsServer = kTunnelDns;
        // The record of pinned server routes stays with the test.
        ASSERT_FALSE(lockTmp.path().empty());
        qor::platform::netcmdlock::setLockDirectory(lockTmp.path());
        {
            std::lock_guard lock(gM);
            gPackets.clear();
        }
    }

    qor::testing::support::TempDir lockTmp;

    // The gateway namespace with the outside addresses, and the client's
    // default route through it.
    void makeGateway() {
        ns::PeerConfig cfg;
        cfg.name = "qtr-gw-" + std::to_string(getpid());
        cfg.localIf = kClientIf;
        cfg.peerIf = kGatewayIf;
        cfg.localAddr = kClientAddr;
        cfg.peerAddr = kGatewayAddr;
        cfg.prefixLen = 24;
        std::string err;
        gw = ns::PeerNamespace::create(cfg, &err);
        ASSERT_TRUE(gw) << err;
        ASSERT_EQ(gw->addLoopbackAddresses({kTunnelDns, kAccessServer, kFarHost}), 0);
        ASSERT_EQ(gw->routeDefaultThrough(10), nl::kRouteOk);
    }

    void TearDown() override {
        if (auto& op = TunOperation::instance()) {
            op->stop();
            op->waitReadThread(static_cast<uint32_t>(scaledMs(10s)));
            op->close();
        }
        TunOperation::instance().reset();
        gw.reset();
        cgroup.reset();
    }

    std::unique_ptr<ns::PeerNamespace> gw;
    std::unique_ptr<ns::OwnCgroup> cgroup;
};

TEST_F(TunnelNetns, GatewayDiscoveryFindsTheVethGateway) {
    makeGateway();
    route_gateway_info rgi;
    default_gateway_info(&rgi);
    EXPECT_EQ(rgi.flags & (RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED),
              RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED);
    EXPECT_EQ(rgi.gateway_addr, ntohl(ns::ipv4(kGatewayAddr)));
    EXPECT_EQ(rgi.gateway_netmask, 0xFFFFFF00u);
    EXPECT_EQ(rgi.adapter_index, static_cast<uint32_t>(gw->localIndex()));

    char buf[16] = {};
    default_route_local_address(buf);
    EXPECT_STREQ(buf, kClientAddr);
}

TEST_F(TunnelNetns, GatewayIsTakenAfreshAtEachConnect) {
    makeGateway();
    auto op = TunOperation::instance();
    op->fetchDefaultGateway();
    unsigned gwAddr = 0, gwIndex = 0;
    op->getDefaultGateway(gwAddr, gwIndex);
    EXPECT_EQ(gwAddr, ntohl(ns::ipv4(kGatewayAddr)));

    // The machine moves to another network before the next connect.
    ASSERT_EQ(nl::addIpv4Address(gw->localIndex(), ns::ipv4("10.200.2.2"), 24), 0);
    nl::ForwardRow better{};
    better.nextHop = ns::ipv4("10.200.2.1");
    better.ifIndex = static_cast<uint32_t>(gw->localIndex());
    better.type = nl::kRouteTypeIndirect;
    better.proto = 3;
    better.metric1 = 5;
    ASSERT_EQ(nl::routeTable()->createForwardEntry(better), nl::kRouteOk);

    op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
    op->getDefaultGateway(gwAddr, gwIndex);
    EXPECT_EQ(gwAddr, ntohl(ns::ipv4("10.200.2.1")));
    EXPECT_EQ(gwIndex, static_cast<unsigned>(gw->localIndex()));
}

TEST_F(TunnelNetns, TunnelCarriesTrafficBlocksOutsideDnsAndTearsDown) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    auto op = TunOperation::instance();
    ASSERT_EQ(connectRoad(*op), "");
    nl::LinkInfo tun;
    ASSERT_EQ(nl::linkByName(kTunName, tun), 0);
    EXPECT_EQ(op->adapterIndex(), static_cast<uint32_t>(tun.index));

    // The three tunnel routes and the access server's bypass route.
    EXPECT_EQ(op->addBypassRouteViaDefaultGateway(kAccessServer), 0);
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117", tun.index));
    EXPECT_TRUE(ns::hasRoute("128.0.0.0", 1, "10.128.225.117", tun.index));
    EXPECT_TRUE(ns::hasRoute(kTunnelDns, 32, "10.128.225.117", tun.index));
    EXPECT_TRUE(ns::hasRoute(kAccessServer, 32, kGatewayAddr, gw->localIndex()));
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);

    // A datagram to an outside address goes into the tunnel and reaches the
    // engine's callback.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in far = ns::ipv4Endpoint("192.0.2.99", 9);
    ASSERT_EQ(sendto(s, "out", 3, 0, reinterpret_cast<sockaddr*>(&far), sizeof far), 3);
    ASSERT_TRUE(eventually([] { return packetTo("192.0.2.99", 9, IPPROTO_UDP).has_value(); }));
    std::string out = *packetTo("192.0.2.99", 9, IPPROTO_UDP);
    EXPECT_EQ(out.substr(28), "out");

    // The reply written into the adapter reaches the socket.
    std::string reply = out;
    auto* b = reinterpret_cast<uint8_t*>(reply.data());
    uint8_t addr[4];
    std::memcpy(addr, b + 12, 4);
    std::memcpy(b + 12, b + 16, 4);
    std::memcpy(b + 16, addr, 4);
    std::swap(b[20], b[22]);
    std::swap(b[21], b[23]);
    b[26] = b[27] = 0;  // no UDP checksum
    reply.replace(28, 3, "rep");
    std::string err;
    op->writePacket(reply, err);
    EXPECT_EQ(err, "");
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, scaledMs(5s)), 1);
    char got[16] = {};
    EXPECT_EQ(recv(s, got, sizeof got, 0), 3);
    EXPECT_STREQ(got, "rep");
    ::close(s);

    // A TCP SYN leaves the engine with its MSS clamped to 1310.
    int t = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in web = ns::ipv4Endpoint("192.0.2.80", 80);
    connect(t, reinterpret_cast<sockaddr*>(&web), sizeof web);
    ASSERT_TRUE(eventually([] { return packetTo("192.0.2.80", 80, IPPROTO_TCP).has_value(); }));
    std::string syn = *packetTo("192.0.2.80", 80, IPPROTO_TCP);
    auto* sb = reinterpret_cast<const uint8_t*>(syn.data());
    size_t ihl = (sb[0] & 0x0F) * 4;
    ASSERT_TRUE(sb[ihl + 13] & 0x02);
    ASSERT_EQ(sb[ihl + 20], 2);  // the kernel puts MSS first
    EXPECT_EQ((sb[ihl + 22] << 8) | sb[ihl + 23], 1310);
    ::close(t);

    // DNS: through the tunnel it goes; outside it is dropped.
    int d = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in tunnelDns = ns::ipv4Endpoint(kTunnelDns, 53);
    EXPECT_EQ(sendto(d, "q", 1, 0, reinterpret_cast<sockaddr*>(&tunnelDns), sizeof tunnelDns), 1);
    EXPECT_TRUE(eventually([] { return packetTo(kTunnelDns, 53, IPPROTO_UDP).has_value(); }));
    ::close(d);
    // Outside the tunnel only this program's own DNS passes (the access
    // server may listen on port 53); another root process is dropped.
    EXPECT_EQ(dnsFromAnotherProcess(kGatewayAddr), EPERM);
    EXPECT_EQ(ownDns(kGatewayAddr), 0);

    // The session's socket, bound through the default-route provider, still
    // reaches a far host through the veth with the tunnel routes up.
    auto local = qor::platform::netroute::defaultRouteLocal();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->address, kClientAddr);
    EXPECT_EQ(local->interfaceName, kClientIf);
    int listener = gw->udpSocket(kFarHost, 7000);
    ASSERT_GE(listener, 0);
    int sess = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // As the session marks its own: the one exemption from the guards.
    ASSERT_TRUE(df::markOwnSocket(sess));
    ASSERT_EQ(setsockopt(sess, SOL_SOCKET, SO_BINDTODEVICE, local->interfaceName.c_str(),
                         static_cast<socklen_t>(local->interfaceName.size())),
              0);
    sockaddr_in me = ns::ipv4Endpoint(local->address.c_str(), 0);
    ASSERT_EQ(bind(sess, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_in farHost = ns::ipv4Endpoint(kFarHost, 7000);
    ASSERT_EQ(sendto(sess, "hello", 5, 0, reinterpret_cast<sockaddr*>(&farHost), sizeof farHost), 5);
    pollfd lp{listener, POLLIN, 0};
    ASSERT_EQ(poll(&lp, 1, scaledMs(5s)), 1);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    char hello[8] = {};
    EXPECT_EQ(recvfrom(listener, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 5);
    EXPECT_EQ(from.sin_addr.s_addr, ns::ipv4(kClientAddr));
    ::close(sess);

    // A real session does the same on its own: its handshake reaches the far
    // host through the veth. Without the interface tie the weak host model
    // would send it into the tunnel instead.
    for (bool tie : {true, false}) {
        qor::udpcomm::UdpSessionOptions opts;
        opts.bindToInterface = tie;
        opts.startTimeoutMs = 300;
        auto s = qor::udpcomm::UdpClientSession::create(std::string("udp://") + kFarHost + ":7000",
                                                        std::string(32, '\x07'), opts);
        ASSERT_TRUE(s);
        auto& mgr = qor::udpcomm::ResendPacketSessionMgr::getInstance();
        mgr.RegistConnect(s);
        EXPECT_FALSE(s->startSession(std::make_shared<qor::udpcomm::SessionEventQueue>()));
        pollfd hp{listener, POLLIN, 0};
        // Tied, the handshake must arrive (a hang bound); untied, the window
        // in which it must not is the assertion itself.
        bool arrived = poll(&hp, 1, tie ? scaledMs(3s) : 500) == 1;
        EXPECT_EQ(arrived, tie) << "interface tie " << tie;
        char drain[2048];
        while (recv(listener, drain, sizeof drain, MSG_DONTWAIT) > 0) {}
        s->destroy();
        mgr.UnRegistSession(s);
    }
    ::close(listener);

    // Teardown in the application's order leaves nothing behind.
    EXPECT_EQ(op->deleteBypassRouteViaDefaultGateway(kAccessServer), 1);
    const auto start = Clock::now();
    tearDownRoad(*op);
    EXPECT_LT(Clock::now() - start, 5s);  // the reader ended at once
    EXPECT_FALSE(op->isOpen());
    EXPECT_TRUE(eventually([] { return !ns::linkExists(kTunName); }));
    EXPECT_FALSE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117", 0));
    EXPECT_FALSE(ns::hasRoute("128.0.0.0", 1, "10.128.225.117", 0));
    EXPECT_FALSE(ns::hasRoute(kTunnelDns, 32, "10.128.225.117", 0));
    EXPECT_FALSE(ns::hasRoute(kAccessServer, 32, kGatewayAddr, 0));
    EXPECT_EQ(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
}

TEST_F(TunnelNetns, KilledWhileUpLeavesNothingBehind) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    // The child is forked while this process has no thread left, then
    // brings the tunnel up on its own, the access server pinned, and reports.
    std::string failure;
    const pid_t child = forkConnectedChild(&failure, kAccessServer);
    ASSERT_GT(child, 0) << failure;
    nl::LinkInfo tun;
    ASSERT_EQ(nl::linkByName(kTunName, tun), 0);
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117", tun.index));
    EXPECT_TRUE(ns::hasRoute(kAccessServer, 32, kGatewayAddr));
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    const std::string cgroup = cgroupOf(child);
    const bool cgroupMade = dirExists(cgroup);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The kernel keeps the pin and the cgroup; the next start removes them.
    EXPECT_TRUE(ns::hasRoute(kAccessServer, 32, kGatewayAddr));
    EXPECT_EQ(dirExists(cgroup), cgroupMade);
    TunOperation::instance()->fetchDefaultGateway();
    EXPECT_FALSE(ns::hasRoute(kAccessServer, 32, kGatewayAddr));
    EXPECT_FALSE(dirExists(cgroup));
    EXPECT_TRUE(eventually([] { return !ns::linkExists(kTunName); }));
    EXPECT_FALSE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117", 0));
    EXPECT_FALSE(ns::hasRoute("128.0.0.0", 1, "10.128.225.117", 0));
    EXPECT_FALSE(ns::hasRoute(kTunnelDns, 32, "10.128.225.117", 0));
    EXPECT_TRUE(eventually([] { return ns::nftTables().find("qor_dnsguard_") == std::string::npos; }));
}

// A route of the user's to the access server, there before the connect:
// the same destination and gateway as the program's pin, another metric or
// protocol.
struct UserRoute {
    uint32_t metric;
    const char* proto;       // as `ip route` names it
    uint32_t protoCode;      // as the kernel keeps it
    bool oldRecord = false;  // the killed run's record as an earlier version wrote it (no metric)
};
constexpr UserRoute kUserRoutes[] = {
    {0, "static", RTPROT_STATIC}, {5, "static", RTPROT_STATIC},       {0, "kernel", RTPROT_KERNEL},
    {5, "kernel", RTPROT_KERNEL}, {0, "static", RTPROT_STATIC, true},
};

std::string describe(const UserRoute& u) {
    return "user route metric " + std::to_string(u.metric) + " proto " + u.proto +
           (u.oldRecord ? " (record without a metric)" : "");
}

// The access server's host routes through the gateway: {metric, protocol}.
std::vector<std::pair<uint32_t, uint32_t>> serverRoutes() {
    std::vector<nl::ForwardRow> all;
    EXPECT_EQ(nl::LinuxRouteTable::dump(all), 0);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& r : all)
        if (r.dest == ns::ipv4(kAccessServer) && r.mask == 0xFFFFFFFFu && r.nextHop == ns::ipv4(kGatewayAddr))
            out.emplace_back(r.metric1, r.proto);
    std::sort(out.begin(), out.end());
    return out;
}

void addUserRoute(const UserRoute& u) {
    const auto run = qor::testing::support::runProgram(
        {"ip", "route", "add", std::string(kAccessServer) + "/32", "via", kGatewayAddr, "dev", kClientIf,
         "metric", std::to_string(u.metric), "proto", u.proto});
    ASSERT_EQ(run.exitCode, 0) << run.err;
}

void deleteUserRoute(const UserRoute& u) {
    const auto run = qor::testing::support::runProgram(
        {"ip", "route", "del", std::string(kAccessServer) + "/32", "via", kGatewayAddr, "dev", kClientIf,
         "metric", std::to_string(u.metric), "proto", u.proto});
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

// The pin goes in beside the user's route (metric 1, static) and the
// disconnect takes exactly the pin out.
TEST_F(TunnelNetns, DisconnectTakesItsPinAndLeavesTheUsersRouteToTheServer) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    for (const UserRoute& u : kUserRoutes) {
        if (u.oldRecord) continue;  // no record is read here
        SCOPED_TRACE(describe(u));
        ASSERT_NO_FATAL_FAILURE(addUserRoute(u));
        const std::pair<uint32_t, uint32_t> users{u.metric, u.protoCode}, pin{1, RTPROT_STATIC};
        auto op = TunOperation::instance();
        ASSERT_EQ(connectRoad(*op, collect, kAccessServer), "");
        EXPECT_EQ(serverRoutes(), (std::vector{std::min(users, pin), std::max(users, pin)}));
        EXPECT_EQ(op->deleteBypassRouteViaDefaultGateway(kAccessServer), 1);
        tearDownRoad(*op);
        EXPECT_EQ(serverRoutes(), std::vector{users});
        deleteUserRoute(u);
    }
}

// The link to the gateway goes down and comes back. The kernel takes the
// server pin with the link, and it was never put back. Now the routes are
// watched while they stand: once a default route is there again the pin goes
// back in through it and the listener hears of it; the disconnect then takes
// exactly that pin out.
TEST_F(TunnelNetns, APinTheLinkTookIsPutBackOnceTheDefaultRouteReturns) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    auto op = TunOperation::instance();
    std::atomic<int> restored{0};
    op->setPinsRestoredCallback([&] { ++restored; });
    ASSERT_EQ(connectRoad(*op, collect, kAccessServer), "");
    ASSERT_TRUE(ns::hasRoute(kAccessServer, 32, kGatewayAddr));

    ASSERT_EQ(nl::setLinkUp(gw->localIndex(), false), 0);
    EXPECT_TRUE(eventually([] { return !ns::hasRoute(kAccessServer, 32, kGatewayAddr); }))
        << "the link took no routes with it";
    ASSERT_EQ(nl::setLinkUp(gw->localIndex(), true), 0);
    ASSERT_EQ(gw->routeDefaultThrough(10), nl::kRouteOk);
    EXPECT_TRUE(eventually([] { return ns::hasRoute(kAccessServer, 32, kGatewayAddr); }))
        << "the pin was not put back";
    EXPECT_TRUE(eventually([&] { return restored.load() >= 1; }));
    EXPECT_EQ(restored.load(), 1);
    // The tunnel's own routes stayed where they were.
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));

    op->removeRoutes();
    EXPECT_EQ(op->deleteBypassRouteViaDefaultGateway(kAccessServer), 1);
    EXPECT_FALSE(ns::hasRoute(kAccessServer, 32, kGatewayAddr));
    op->setPinsRestoredCallback(nullptr);
    tearDownRoad(*op);
}

// Route number i of a table of the test's own beside the tunnel's: a host of
// 192.0.2.0/24 through the gateway, told apart by its metric (256 a metric).
int addFillerRoute(nl::Socket& sock, uint32_t i, int ifIndex) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = 32;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    nl::Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rt, sizeof rt);
    const uint32_t dst = htonl(0xC0000200u | (i & 0xFFu));
    const uint32_t via = ns::ipv4(kGatewayAddr);
    req.addAttr(RTA_DST, &dst, 4);
    req.addAttr(RTA_GATEWAY, &via, 4);
    req.addAttrU32(RTA_OIF, static_cast<uint32_t>(ifIndex));
    req.addAttrU32(RTA_PRIORITY, 1000 + i / 256);
    return sock.transact(req);
}

// Beside 20,000 routes that keep growing, the pin is deleted. Each burst
// of announcements read the whole table twice (a count, then the rows), the
// table grew in between, the read failed ("code=122"), and the pin stayed
// away as long as the growth went on. Now it is back while the table still
// grows.
TEST_F(TunnelNetns, APinDeletedWhileALargeTableGrowsIsPutBackMeanwhile) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    auto op = TunOperation::instance();
    ASSERT_EQ(connectRoad(*op, collect, kAccessServer), "");
    ASSERT_TRUE(ns::hasRoute(kAccessServer, 32, kGatewayAddr));
    // The first 20,000 in one batch of `ip` (quick in sanitizer builds too).
    // The kernel's work for them took about a second on a quiet machine and
    // more than ten at a load of 40, past runProgram's usual bound: this one
    // only catches a hang.
    std::string batch;
    for (uint32_t i = 0; i < 20000; ++i)
        batch += "route add 192.0.2." + std::to_string(i & 0xFF) + "/32 via " + kGatewayAddr + " dev " +
                 kClientIf + " metric " + std::to_string(1000 + i / 256) + " proto boot\n";
    const auto fill = qor::testing::support::runProgram({"ip", "-batch", "-"}, batch, 60s);
    ASSERT_EQ(fill.exitCode, 0) << fill.err;
    std::atomic<bool> stop{false}, growing{true};
    std::atomic<uint32_t> grown{0};
    std::thread churn([&] {
        auto sock = nl::Socket::open();
        const auto until = Clock::now() + qor::testing::support::scaled(30s);
        for (uint32_t i = 20000; i < 200000 && !stop.load() && Clock::now() < until; ++i) {
            if (!sock || addFillerRoute(*sock, i, gw->localIndex()) != 0) break;
            grown = i - 20000 + 1;
        }
        growing = false;
    });
    EXPECT_TRUE(eventually([&] { return grown.load() >= 500 || !growing.load(); }));
    const auto del = qor::testing::support::runProgram(
        {"ip", "route", "del", std::string(kAccessServer) + "/32", "via", kGatewayAddr, "proto", "static"});
    EXPECT_EQ(del.exitCode, 0) << del.err;
    bool backWhileGrowing = false;
    EXPECT_TRUE(eventually(
        [&] {
            const bool still = growing.load();
            backWhileGrowing = ns::hasRoute(kAccessServer, 32, kGatewayAddr) && still;
            return backWhileGrowing || !still;
        },
        40s));
    stop = true;
    churn.join();
    EXPECT_TRUE(backWhileGrowing) << "the pin stayed away while the table grew (" << grown.load()
                                  << " routes added meanwhile)";

    op->removeRoutes();
    EXPECT_EQ(op->deleteBypassRouteViaDefaultGateway(kAccessServer), 1);
    EXPECT_FALSE(ns::hasRoute(kAccessServer, 32, kGatewayAddr));
    tearDownRoad(*op);
}

// The kernel's table whose look-ups fail while `failures` lasts, as a read of
// a table others change can.
class FailingLooks : public nl::LinuxRouteTable {
public:
    std::atomic<int> failures{0};
    nl::RoutePresence holdsRoute(const nl::ForwardRow& row) override {
        if (failures.fetch_sub(1) > 0) return nl::RoutePresence::Unknown;
        return LinuxRouteTable::holdsRoute(row);
    }
};

// A look at the pins that fails is made again though nothing more is
// announced: the pin deleted while looks fail is back once one succeeds.
TEST_F(TunnelNetns, APinDeletedWhileLooksFailIsPutBackOnceOneSucceeds) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    auto looks = std::make_shared<FailingLooks>();
    nl::setRouteTable(looks);
    auto op = TunOperation::instance();
    ASSERT_EQ(connectRoad(*op, collect, kAccessServer), "");
    ASSERT_TRUE(ns::hasRoute(kAccessServer, 32, kGatewayAddr));
    looks->failures = 3;
    const auto del = qor::testing::support::runProgram(
        {"ip", "route", "del", std::string(kAccessServer) + "/32", "via", kGatewayAddr, "proto", "static"});
    EXPECT_EQ(del.exitCode, 0) << del.err;
    EXPECT_TRUE(eventually([] { return ns::hasRoute(kAccessServer, 32, kGatewayAddr); }, 10s))
        << "the pin stayed away after the failed looks";
    EXPECT_LE(looks->failures.load(), 0) << "the looks did not fail as planned";

    op->removeRoutes();
    EXPECT_EQ(op->deleteBypassRouteViaDefaultGateway(kAccessServer), 1);
    tearDownRoad(*op);
    nl::setRouteTable(nullptr);
}

// Runs each `ip` command of a list; the first failure's text, or "".
std::string runIp(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands) {
        std::vector<std::string> args{"ip"};
        args.insert(args.end(), c.begin(), c.end());
        const auto run = qor::testing::support::runProgram(args);
        if (run.exitCode != 0) return "ip " + c.front() + ": " + run.err;
    }
    return {};
}

// Routes and rules of others that win over the tunnel's, each added while
// it stands. The traffic they took was dropped by the leak guard while the
// tunnel counted itself whole (the window stayed green). Now the tunnel
// says its traffic is held while they stand, and passes once they go; its
// own routes stay.
TEST_F(TunnelNetns, ARouteOrRuleThatWinsOverTheTunnelsHoldsItsTrafficUntilItGoes) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    const std::string via = kGatewayAddr;
    struct Row {
        const char* what;
        std::vector<std::vector<std::string>> add, remove;
    };
    const Row rows[] = {
        {"a more specific route through the physical gateway",
         {{"route", "add", "203.0.113.0/24", "via", via}},
         {{"route", "del", "203.0.113.0/24", "via", via}}},
        {"a rule sending lookups to a table with a default route",
         {{"route", "add", "default", "via", via, "table", "100"},
          {"rule", "add", "pref", "100", "table", "100"}},
         {{"rule", "del", "pref", "100"}, {"route", "del", "default", "via", via, "table", "100"}}},
        {"the lower half at metric 0 beside the tunnel's",
         {{"route", "add", "0.0.0.0/1", "via", via, "metric", "0"}},
         {{"route", "del", "0.0.0.0/1", "via", via, "metric", "0"}}},
    };
    auto op = TunOperation::instance();
    std::mutex m;
    std::vector<bool> told;
    op->setRoutesHeldCallback([&](bool held) {
        std::lock_guard lock(m);
        told.push_back(held);
    });
    ASSERT_EQ(connectRoad(*op), "");
    EXPECT_FALSE(op->routesHeld());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(runIp(row.add), "");
        EXPECT_TRUE(eventually([&] { return op->routesHeld(); })) << "the tunnel did not see its traffic go";
        ASSERT_EQ(runIp(row.remove), "");
        EXPECT_TRUE(eventually([&] { return !op->routesHeld(); })) << "still held after the route went";
        EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));
        EXPECT_TRUE(ns::hasRoute("128.0.0.0", 1, "10.128.225.117"));
    }
    // The state turns before its callback runs: the last word may still be
    // on its way when the loop has seen the state.
    const std::vector<bool> expected{true, false, true, false, true, false};
    const auto toldSoFar = [&] {
        std::lock_guard lock(m);
        return told;
    };
    EXPECT_TRUE(eventually([&] { return toldSoFar().size() >= expected.size(); }));
    EXPECT_EQ(toldSoFar(), expected);
    op->setRoutesHeldCallback(nullptr);
    tearDownRoad(*op);
}

// Connect while another route holds 0.0.0.0/1 at the tunnel's metric: the
// kernel refused the tunnel's, the connect counted it added, and the lower
// half went past the tunnel for the whole connection. Now the tunnel's
// route is kept as wanted, its traffic held, and it goes in once the other
// route goes.
TEST_F(TunnelNetns, AHalfAnotherRouteHoldsAtConnectIsAddedOnceThatRouteGoes) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    const std::string via = kGatewayAddr;
    ASSERT_EQ(runIp({{"route", "add", "0.0.0.0/1", "via", via, "metric", "1"}}), "");
    auto op = TunOperation::instance();
    ASSERT_EQ(connectRoad(*op), "");
    EXPECT_TRUE(op->routesHeld());
    EXPECT_FALSE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));
    ASSERT_EQ(runIp({{"route", "del", "0.0.0.0/1", "via", via, "metric", "1"}}), "");
    EXPECT_TRUE(eventually([] { return ns::hasRoute("0.0.0.0", 1, "10.128.225.117"); }))
        << "the tunnel's route was not added once the other went";
    EXPECT_TRUE(eventually([&] { return !op->routesHeld(); }));
    tearDownRoad(*op);
    EXPECT_FALSE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));
}

// Another program puts its own route in the place of the tunnel's (the
// lower half, at the tunnel's metric, through the physical gateway): the
// tunnel cannot put its route back while that one stands, and that is no
// reason to end: its traffic is held, and its route goes back in once the
// other goes.
TEST_F(TunnelNetns, ARouteInTheTunnelsPlaceHoldsTheTunnelWithoutEndingIt) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    auto op = TunOperation::instance();
    std::atomic<int> ended{0};
    op->setEndedCallback([&] { ended.fetch_add(1); });
    ASSERT_EQ(connectRoad(*op), "");
    ASSERT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));
    const std::string shown = qor::testing::support::runProgram({"ip", "route", "show", "0.0.0.0/1"}).out;
    const size_t at = shown.find("metric ");
    const std::string metric =
        at == std::string::npos ? "0" : shown.substr(at + 7, shown.find_first_of(" \n", at + 7) - at - 7);
    ASSERT_EQ(runIp({{"route", "replace", "0.0.0.0/1", "via", kGatewayAddr, "metric", metric}}), "") << shown;
    EXPECT_TRUE(eventually([&] { return op->routesHeld(); })) << "the tunnel did not see its traffic go";
    EXPECT_EQ(ended.load(), 0) << "the tunnel ended";
    EXPECT_TRUE(op->isOpen());
    ASSERT_EQ(runIp({{"route", "del", "0.0.0.0/1", "via", kGatewayAddr, "metric", metric}}), "");
    EXPECT_TRUE(eventually([] { return ns::hasRoute("0.0.0.0", 1, "10.128.225.117"); }))
        << "the tunnel's route was not put back once the other went";
    EXPECT_TRUE(eventually([&] { return !op->routesHeld(); }));
    EXPECT_EQ(ended.load(), 0);
    op->setEndedCallback(nullptr);
    tearDownRoad(*op);
}

// A second connect beside another process's live tunnel (the root
// client's, another account's helper): it went ahead and the two took each
// other's state for a crashed run's. Now it is refused, naming the other,
// and the other's tunnel, routes and pin stand as they were; once the other
// is gone, the connect is this process's (and what the other left is
// swept).
TEST_F(TunnelNetns, ASecondConnectBesideALiveTunnelIsRefusedAndTouchesNothingOfIt) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    std::string failure;
    const pid_t child = forkConnectedChild(&failure, kAccessServer);
    ASSERT_GT(child, 0) << failure;
    auto op = TunOperation::instance();
    op->fetchDefaultGateway();
    op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
    std::string err;
    EXPECT_FALSE(op->open(err));
    EXPECT_EQ(err, "another account's connection is running");
    EXPECT_FALSE(op->isOpen());
    EXPECT_TRUE(ns::hasRoute(kAccessServer, 32, kGatewayAddr)) << "the other's pin was swept";
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117")) << "the other's route went";
    EXPECT_TRUE(ns::linkExists(kTunName));
    op->close();
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(connectRoad(*op), "");
    EXPECT_FALSE(ns::hasRoute(kAccessServer, 32, kGatewayAddr)) << "the dead one's pin was left";
    tearDownRoad(*op);
}

// The kernel's table, refusing the tunnel's upper half.
class RefusesUpperHalf : public nl::LinuxRouteTable {
public:
    uint32_t createForwardEntry(const nl::ForwardRow& row) override {
        if (row.dest == ns::ipv4("128.0.0.0") && row.mask == ns::ipv4("128.0.0.0"))
            return nl::kRouteAccessDenied;
        return LinuxRouteTable::createForwardEntry(row);
    }
};

// A tunnel route the system refuses: the connect counted every status but
// "not found" as success and came up without half its routes. Now it fails,
// and the tunnel ends saying why.
TEST_F(TunnelNetns, ARefusedTunnelRouteFailsTheConnectWithItsReason) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    nl::setRouteTable(std::make_shared<RefusesUpperHalf>());
    auto op = TunOperation::instance();
    std::atomic<int> ended{0};
    op->setEndedCallback([&] { ++ended; });
    EXPECT_EQ(connectRoad(*op), "setupRoutes returned false");
    EXPECT_TRUE(eventually([&] { return ended.load() == 1; })) << "the tunnel did not end";
    EXPECT_EQ(op->endReason(), TunnelEndReason::routesRefused);
    op->setEndedCallback(nullptr);
    tearDownRoad(*op);
    nl::setRouteTable(nullptr);
}

// The same after a kill: the next start's sweep takes the pin out (as the
// record names it) and leaves the user's route.
TEST_F(TunnelNetns, KillNineAndTheNextStartLeaveTheUsersRouteToTheServer) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    for (const UserRoute& u : kUserRoutes) {
        SCOPED_TRACE(describe(u));
        ASSERT_NO_FATAL_FAILURE(addUserRoute(u));
        const std::pair<uint32_t, uint32_t> users{u.metric, u.protoCode}, pin{1, RTPROT_STATIC};
        std::string failure;
        const pid_t child = forkConnectedChild(&failure, kAccessServer);
        ASSERT_GT(child, 0) << failure;
        EXPECT_EQ(serverRoutes(), (std::vector{std::min(users, pin), std::max(users, pin)}));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        const std::string record = lockTmp.path() + "/leftovers-" + std::to_string(child);
        if (u.oldRecord) {
            // Each route line without its last field, as an earlier version
            // wrote them.
            std::istringstream in(qor::testing::support::readFile(record));
            std::string old;
            int routes = 0;
            for (std::string line; std::getline(in, line);) {
                const bool route = line.rfind("route ", 0) == 0;
                routes += route;
                old += (route ? line.substr(0, line.rfind(' ')) : line) + "\n";
            }
            ASSERT_EQ(routes, 1) << old;
            qor::testing::support::writeFile(record, old);
        }
        EXPECT_EQ(serverRoutes(), (std::vector{std::min(users, pin), std::max(users, pin)}));
        TunOperation::instance()->fetchDefaultGateway();
        EXPECT_EQ(serverRoutes(), std::vector{users});
        struct stat st {};
        EXPECT_NE(stat(record.c_str(), &st), 0);
        EXPECT_TRUE(eventually([] { return !ns::linkExists(kTunName); }));
        deleteUserRoute(u);
    }
}

// A pid no process has: a child that has been reaped.
pid_t deadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A cgroup as a later start finds it: made a minute before.
void madeAMinuteAgo(const std::string& dir) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0) << dir << ": " << strerror(errno);
}

// A lock folder of another account's (there before the first start) holds
// nothing the start may act on: a record planted in it that names an
// administrator's route (10.98.0.0/16 via the gateway, static, metric 1) and
// a cgroup leaves both as they are, and so does the cgroup of a killed copy
// that the start would otherwise remove: without the tunnel-owner lock,
// nothing is swept.
TEST_F(TunnelNetns, NothingIsSweptFromALockFolderOfAnotherAccounts) {
    makeGateway();
    if (HasFatalFailure()) return;
    constexpr uid_t kOther = 1000;
    const pid_t dead = deadPid();
    QOR_REQUIRE_PREREQ(!cgroup->dir().empty(), "no cgroup v2 here");
    const std::string planted = cgroup->dir() + "/qorclient-" + std::to_string(dead);
    ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(madeAMinuteAgo(planted));
    const auto admin =
        qor::testing::support::runProgram({"ip", "route", "add", "10.98.0.0/16", "via", kGatewayAddr, "dev",
                                           kClientIf, "proto", "static", "metric", "1"});
    ASSERT_EQ(admin.exitCode, 0) << admin.err;
    char line[128];
    std::snprintf(line, sizeof line, "route %08x %08x %08x %u 1\n", ns::ipv4("10.98.0.0"),
                  ns::ipv4("255.255.0.0"), ns::ipv4(kGatewayAddr), if_nametoindex(kClientIf));
    const std::string record = lockTmp.path() + "/leftovers-" + std::to_string(dead);
    qor::testing::support::writeFile(record, line + std::string("cgroup ") + planted + "\n");
    for (const std::string& p : {lockTmp.path(), record})
        ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(lockTmp.path().c_str(), 0755), 0);

    TunOperation::instance()->fetchDefaultGateway();
    EXPECT_TRUE(ns::hasRoute("10.98.0.0", 16, kGatewayAddr));
    EXPECT_TRUE(dirExists(planted));
    struct stat st {};
    EXPECT_EQ(stat(record.c_str(), &st), 0);
    rmdir(planted.c_str());  // the test's own
}

// A copy of an older version, started as the run command starts it, kept its
// record in its namespace's /run, which goes with the namespace, while the
// cgroup it made for itself is the host's: after a kill -9 a later start
// still removes that cgroup. Another copy's, which holds its process, stays.
TEST_F(TunnelNetns, ACgroupOfAKilledCopyWhoseRecordWentIsRemovedByALaterStart) {
    QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
    makeGateway();
    if (HasFatalFailure()) return;
    std::string failure;
    const pid_t child = forkConnectedChild(&failure);
    ASSERT_GT(child, 0) << failure;
    const std::string killed = cgroupOf(child);
    QOR_REQUIRE_PREREQ(!cgroup->dir().empty(), "no cgroup v2 here");
    // What an older version made for itself, left by the kill below.
    ASSERT_EQ(mkdir(killed.c_str(), 0755), 0);
    // Another copy, in the cgroup it made for itself.
    const pid_t other = fork();
    if (other == 0) {
        alarm(static_cast<unsigned>(scaledMs(30s) / 1000));
        pause();
        _exit(0);
    }
    const std::string running = cgroupOf(other);
    ASSERT_EQ(mkdir(running.c_str(), 0755), 0);
    qor::testing::support::writeFile(running + "/cgroup.procs", std::to_string(other));

    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    for (const std::string suffix : {"", ".new"})
        unlink((lockTmp.path() + "/leftovers-" + std::to_string(child) + suffix).c_str());
    for (const std::string& dir : {killed, running})
        ASSERT_NO_FATAL_FAILURE(madeAMinuteAgo(dir));

    TunOperation::instance()->fetchDefaultGateway();
    EXPECT_FALSE(dirExists(killed));
    EXPECT_TRUE(dirExists(running));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    rmdir(running.c_str());  // the test's own
}

TEST_F(TunnelNetns, DeletedAdapterEndsTheReadThreadWithItsLogLine) {
    tunproxy::testing::LogDir log;
    auto op = TunOperation::instance();
    op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
    std::string err;
    op->open(err);
    ASSERT_EQ(err, "");
    nl::LinkInfo tun;
    ASSERT_EQ(nl::linkByName(kTunName, tun), 0);

    // A read that starts after the interface went away ends the same way as
    // one that was waiting when it went.
    struct Row {
        bool readerWaiting;
    };
    for (Row row : {Row{true}, Row{false}}) {
        if (row.readerWaiting) {
            op->startReadThread(collect);
            ASSERT_TRUE(eventually(
                [&] { return log.read().find("wait for single object level 1") != std::string::npos; }));
            ASSERT_EQ(nl::deleteLink(tun.index), 0);
            EXPECT_TRUE(op->waitReadThread(static_cast<uint32_t>(scaledMs(5s))))
                << "the read thread did not end";
        } else {
            op->close();
            op->init(TunConfig{1350, "10.128.225.118", "10.128.225.117"});
            op->open(err);
            ASSERT_EQ(err, "");
            ASSERT_EQ(nl::linkByName(kTunName, tun), 0);
            ASSERT_EQ(nl::deleteLink(tun.index), 0);
            std::string packet = "untouched", text;
            EXPECT_EQ(static_cast<int>(op->readPacket(packet, text)), 3);  // stopped
            EXPECT_EQ(text, "TUN/TAP interface has been stopped, exiting");
            EXPECT_EQ(packet, "untouched");
        }
        // stop() was called: the object refuses writes until a new start.
        std::string writeErr;
        op->writePacket(std::string(28, 'x'), writeErr);
        EXPECT_EQ(writeErr, "");
        std::string again, text;
        EXPECT_EQ(static_cast<int>(op->readPacket(again, text)), 1);  // nothing
        const std::string all = log.read();
        EXPECT_NE(all.find("TUN/TAP interface has been stopped, exiting"), std::string::npos) << all;
    }
    op->close();
}

TEST_F(TunnelNetns, MultipathDefaultGivesOneGatewayAndInterfaceToEngineAndSession) {
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        return qor::testing::support::runProgram(args).exitCode == 0;
    };
    for (const char* n : {"qmp0", "qmp1"}) {
        const std::string name = n;
        ASSERT_TRUE(ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}));
        ASSERT_TRUE(ip({"link", "set", name, "up"}));
        ASSERT_TRUE(ip({"link", "set", name + "p", "up"}));
    }
    ASSERT_TRUE(ip({"addr", "add", "10.61.0.2/24", "dev", "qmp0"}));
    ASSERT_TRUE(ip({"addr", "add", "10.62.0.2/24", "dev", "qmp1"}));
    // The first hop is on the interface made second (the higher index).
    ASSERT_TRUE(ip({"route", "add", "default", "nexthop", "via", "10.62.0.1", "dev", "qmp1", "nexthop", "via",
                    "10.61.0.1", "dev", "qmp0"}));
    const int qmp1 = static_cast<int>(if_nametoindex("qmp1"));

    route_gateway_info rgi;
    default_gateway_info(&rgi);
    EXPECT_EQ(rgi.flags & (RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED),
              RGI_ADDR_DEFINED | RGI_NETMASK_DEFINED | RGI_IFACE_DEFINED);
    EXPECT_EQ(rgi.gateway_addr, ntohl(ns::ipv4("10.62.0.1")));
    EXPECT_EQ(rgi.gateway_netmask, 0xFFFFFF00u);
    EXPECT_EQ(rgi.adapter_index, static_cast<uint32_t>(qmp1));

    qor::platform::netroute::setLocalAddressProvider(nullptr);
    auto local = qor::platform::netroute::defaultRouteLocal();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->address, "10.62.0.2");
    EXPECT_EQ(local->interfaceName, "qmp1");
    char buf[16] = {};
    default_route_local_address(buf);
    EXPECT_STREQ(buf, "10.62.0.2");
}

// The far end of the tunnel for DNS: a namespace of its own with the tunnel's DNS server on
// its loopback and a DNS server there, joined to the client's adapter by a
// TUN device of its own that the test feeds with what the engine reads (as
// the access server would) and whose output the test writes back into the
// engine.
std::atomic<int> gFarFd{-1};
void toFarEnd(const std::string& p) {
    int fd = gFarFd.load();
    if (fd >= 0) {
        ssize_t n = write(fd, p.data(), p.size());
        (void)n;
    }
}

class DnsNetns : public TunnelNetns {
protected:
    void SetUp() override {
        // A private mount namespace first, while this process has one
        // thread: the resolver file the test gives the machine is visible
        // here only, never on the host.
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root");
        QOR_REQUIRE_PREREQ(unshare(CLONE_NEWNS) == 0, "needs mount namespaces");
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        TunnelNetns::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
        ASSERT_FALSE(tmp.path().empty());
        // /etc as an overlay whose changes stay in a tmpfs of this mount
        // namespace: a file bound over the resolver file would come off (and
        // expose the host's) the moment anything on the host renames over it.
        const std::string layer = tmp.path() + "/etc-layer";
        ASSERT_EQ(mkdir(layer.c_str(), 0700), 0);
        ASSERT_EQ(mount("qor-etc-layer", layer.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0)
            << strerror(errno);
        layerMounted_ = true;
        ASSERT_EQ(mkdir((layer + "/upper").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((layer + "/work").c_str(), 0700), 0);
        const std::string opts = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
        ASSERT_EQ(mount("qor-etc", "/etc", "overlay", 0, opts.c_str()), 0) << strerror(errno);
        etcMounted_ = true;
        qor::testing::support::writeFile("/etc/resolv.conf", kOriginal);
        ASSERT_EQ(liveResolvConf(), kOriginal);
        ASSERT_EQ(mkdir((tmp.path() + "/lock").c_str(), 0700), 0);
        qor::platform::netcmdlock::setLockDirectory(tmp.path() + "/lock");
        rc::setResolvConfPath("/etc/resolv.conf");
        rc::setBackend(nullptr);  // chosen as on a real machine
    }
    void TearDown() override {
        TunnelNetns::TearDown();
        far.reset();
        farNs.reset();
        if (gFarFd >= 0) ::close(gFarFd.exchange(-1));
        // The test's own mounts (in its private mount namespace) come off,
        // so that its temporary folder can go with it.
        if (etcMounted_) ::umount2("/etc", MNT_DETACH);
        if (layerMounted_) ::umount2((tmp.path() + "/etc-layer").c_str(), MNT_DETACH);
    }

    std::string liveResolvConf() { return qor::testing::support::readFile("/etc/resolv.conf"); }

    // The far namespace, its TUN end and the tunnel's DNS server.
    void makeFarEnd() {
        ns::PeerConfig cfg;
        cfg.name = "qtr-far-" + std::to_string(getpid());
        cfg.localIf = "qfv-c";
        cfg.peerIf = "qfv-f";
        cfg.localAddr = "10.201.1.2";
        cfg.peerAddr = "10.201.1.1";
        std::string err;
        farNs = ns::PeerNamespace::create(cfg, &err);
        ASSERT_TRUE(farNs) << err;
        int dnsFd = -1;
        int rc2 = farNs->runIn([&] {
            int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            if (fd < 0) return -errno;
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strcpy(ifr.ifr_name, "qfar0");
            if (ioctl(fd, TUNSETIFF, &ifr) != 0) return -errno;
            gFarFd = fd;
            nl::LinkInfo li, lo;
            int r = nl::linkByName("qfar0", li);
            if (r == 0)
                r = nl::addIpv4Address(li.index, ns::ipv4("10.128.225.117"), 32, ns::ipv4("10.128.225.118"));
            if (r == 0) r = nl::setLinkUp(li.index, true);
            if (r == 0) r = nl::linkByName("lo", lo);
            if (r == 0) r = nl::addIpv4Address(lo.index, ns::ipv4(kTunnelDns), 32);
            if (r != 0) return r;
            dnsFd = ns::boundUdp4Socket(kTunnelDns, 53);
            return dnsFd >= 0 ? 0 : -1;
        });
        ASSERT_EQ(rc2, 0);
        far = std::make_unique<qor::testing::dnsserver::Responder>(
            dnsFd, qor::testing::dnsserver::Zone{{"www.qor-test.example", ns::ipv4("10.1.2.3")}});
    }

    static constexpr const char* kOriginal = "nameserver 192.0.2.53\nsearch lan.example\n";
    qor::testing::support::TempDir tmp;
    bool layerMounted_ = false;
    bool etcMounted_ = false;
    std::unique_ptr<ns::PeerNamespace> farNs;
    std::unique_ptr<qor::testing::dnsserver::Responder> far;
};

TEST_F(DnsNetns, LookupsGoThroughTheTunnelWhileConnectedAndTheResolverComesBack) {
    ASSERT_NO_FATAL_FAILURE(makeFarEnd());
    auto op = TunOperation::instance();
    ASSERT_EQ(connectRoad(*op, toFarEnd), "");
    // The marker line, the run's comment line, the note for one who reads it
    // while not connected, and the tunnel's server.
    const std::string text = liveResolvConf();
    const size_t run = text.find("\n# run ");
    ASSERT_NE(run, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, run),
              "# qorclient: tunnel DNS while connected; the original returns at disconnect");
    EXPECT_NE(text.find("\n# Not connected? Then qorclient ended without giving DNS back"), std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.find("\nnameserver ") + 1), "nameserver 203.0.113.53\n");

    // What the far end sends back goes into the engine, as the data channel does.
    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        char buf[2048];
        while (pumping) {
            pollfd p{gFarFd.load(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            ssize_t n = read(gFarFd.load(), buf, sizeof buf);
            if (n <= 0) continue;
            std::string e;
            op->writePacket(std::string(buf, static_cast<size_t>(n)), e);
        }
    });

    // The system resolver, as any program on the machine calls it.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc1 = getaddrinfo("www.qor-test.example", nullptr, &hints, &res);
    EXPECT_EQ(rc1, 0) << gai_strerror(rc1);
    if (rc1 == 0) {
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr, ns::ipv4("10.1.2.3"));
        freeaddrinfo(res);
    }
    res = nullptr;
    EXPECT_EQ(getaddrinfo("nothing.qor-test.example", nullptr, &hints, &res), EAI_NONAME);
    if (res) freeaddrinfo(res);
    // The server counts an answer after sending it: give its thread a moment.
    eventually([&] { return far->answered() >= 2u; }, 2s);
    EXPECT_GE(far->answered(), 2u);
    pumping = false;
    pump.join();

    tearDownRoad(*op);
    EXPECT_EQ(liveResolvConf(), kOriginal);
    struct stat st {};
    EXPECT_NE(stat(rc::savedCopyPath().c_str(), &st), 0);
}

// The program and its resolver guard killed together (as the power going
// out would): the next start gives the resolver back.
TEST_F(DnsNetns, KillNineOfTheProgramAndItsGuardLeavesTheResolverToTheNextStart) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    struct Unreaper {
        ~Unreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
    } unreaper;
    std::string failure;
    const pid_t child = forkConnectedChild(&failure);
    ASSERT_GT(child, 0) << failure;
    const std::vector<int> guards = qor::testing::support::childrenOf(child);
    ASSERT_EQ(guards.size(), 1u);
    // Stopped first: a running program would start a new guard at once.
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    ASSERT_TRUE(
        qor::testing::support::eventually([&] { return qor::testing::support::everyThreadStopped(child); }));
    ASSERT_EQ(kill(guards[0], SIGKILL), 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // A killed guard is ours to reap once its exit has run, which a crowded
    // machine can hold up for seconds; the bound only catches a hang.
    pid_t reaped = 0;
    int waitError = 0;
    ASSERT_TRUE(qor::testing::support::eventually(
        [&] {
            reaped = waitpid(guards[0], nullptr, WNOHANG);
            waitError = errno;
            return reaped != 0;
        },
        std::chrono::seconds(60)))
        << "the killed guard never ended";
    ASSERT_EQ(reaped, guards[0]) << "the guard was no child of ours to reap: " << std::strerror(waitError);
    EXPECT_NE(liveResolvConf(), kOriginal);

    // The next start of the program.
    TunOperation::instance()->fetchDefaultGateway();
    EXPECT_EQ(liveResolvConf(), kOriginal);
    EXPECT_FALSE(dirExists(cgroupOf(child)));
    struct stat st {};
    EXPECT_NE(stat(rc::savedCopyPath().c_str(), &st), 0);
}

}  // namespace
