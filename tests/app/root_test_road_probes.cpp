// Leak probes in every state of the program, and the faults of the road.
//
// The probes: in each state (idle, connecting to a server that does not
// answer, connected, cancelled, login failed, disconnected, adapter deleted)
// the client side sends a DNS query of the program's own (marked as the
// program marks its sockets), DNS queries to the machine's original server
// over IPv4 and IPv6, a query straight to the tunnel's DNS server and a UDP
// datagram to an internet host, and the counters of the physical link say
// which of them left it in the clear, and whether session datagrams did.
//
// The faults: the access server killed while connected and brought back;
// loss, duplication and reordering on the path; the client's address as the
// server sees it changing while connected; a second start while the first
// copy is connected.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/netlink/address.h"
#include "tests/app/road_fixture.h"

namespace {

using namespace qor_road;

// A datagram to addr:port from a fresh socket; own: marked as the program
// marks its own sockets (the DNS filter lets those pass). The socket's port,
// or 0 when the datagram could not be sent.
uint16_t sendDatagram(const char* addr, uint16_t port, bool own) {
    const bool v6 = std::string(addr).find(':') != std::string::npos;
    const int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    if (own && !df::markOwnSocket(s)) {
        ::close(s);
        return 0;
    }
    sockaddr_storage to{};
    socklen_t toLen = 0;
    sockaddr_storage any{};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        toLen = sizeof(sockaddr_in6);
        reinterpret_cast<sockaddr_in6*>(&any)->sin6_family = AF_INET6;
    } else {
        *reinterpret_cast<sockaddr_in*>(&to) = ns::ipv4Endpoint(addr, port);
        toLen = sizeof(sockaddr_in);
        reinterpret_cast<sockaddr_in*>(&any)->sin_family = AF_INET;
    }
    // Bound first, so the port that tells this probe's datagram from any
    // other to the same place is known even when the filter drops it.
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&any), toLen) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
        ::close(s);
        return 0;
    }
    const uint16_t from = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    const ssize_t n = ::sendto(s, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), toLen);
    const int err = errno;
    ::close(s);
    // A send the filter drops fails with EPERM: that is a result, not a fault.
    return n == 5 || err == EPERM ? from : 0;
}

enum class Leaves { Yes, No, Any };

struct Probe {
    const char* name;
    const char* addr;
    uint16_t port;
    bool own;
};

constexpr Probe kProbes[] = {
    {"the program's own DNS", topo::kLanDns, 53, true},
    {"DNS to the machine's server", topo::kLanDns, 53, false},
    {"DNS to the machine's IPv6 server", topo::kLanDns6, 53, false},
    {"DNS straight to the tunnel's server", topo::kDnsHost, 53, false},
    {"UDP to an internet host", topo::kEchoHost, topo::kEchoPort, false},
};
constexpr size_t kProbeCount = sizeof kProbes / sizeof kProbes[0];

class RoadProbes;

struct StateRow {
    const char* name;
    int loginCode;  // the login table's answer
    std::function<void(RoadProbes&)> enter;
    Leaves session;  // session datagrams to the access server while probing
    Leaves leaves[kProbeCount];
};

// Rows print as their names in test output.
void PrintTo(const StateRow& row, std::ostream* os) {
    *os << row.name;
}

class RoadProbes : public Road, public ::testing::WithParamInterface<StateRow> {
public:
    void idle() { ctx_ = newContext(topo_->accessServerUrl()); }

    // A server that takes the handshakes and never answers them.
    void connecting() {
        auto hooks = topo_->gateway().core().hooks();
        hooks.neverAnswerHandshake = true;
        topo_->gateway().core().setHooks(hooks);
        ctx_ = newContext(topo_->accessServerUrl());
        ctx_->startVpn();
        ASSERT_TRUE(ctx_->tunnelUp());
        ASSERT_TRUE(support::eventually([&] { return topo_->gateway().core().stats().handshakes > 0; }, 10s));
    }

    void connected() { connect(); }

    void cancelled() {
        ASSERT_NO_FATAL_FAILURE(connecting());
        ctx_->cancelConnect();
    }

    // The home page's answer to a failed login: the tunnel comes down.
    void loginFailed() {
        ctx_ = newContext(topo_->accessServerUrl());
        ctx_->startVpn();
        ASSERT_TRUE(port_->waitForMessages(1, 15000));
        ASSERT_EQ(port_->messages().front().wParam, 2u);
        ctx_->shutdownTunnel();
    }

    void disconnected() {
        ASSERT_NO_FATAL_FAILURE(connect());
        ctx_->stopVpn();
    }

    void adapterDeleted() {
        ASSERT_NO_FATAL_FAILURE(connect());
        nl::LinkInfo tun;
        ASSERT_EQ(nl::linkByName(kTunName, tun), 0);
        ASSERT_EQ(nl::deleteLink(tun.index), 0);
        ASSERT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 5s));
        // Nothing leaves outside the tunnel until the connect is taken down.
        ASSERT_TRUE(support::eventually(
            [this] {
                for (const auto& m : port_->messages())
                    if (m.message == qor::app::kWmConnectionState && m.wParam == qor::app::kConnectionEnded)
                        return true;
                return false;
            },
            10s));
    }
};

const char* text(Leaves l) {
    return l == Leaves::Yes ? "leaves" : "stays";
}

TEST_P(RoadProbes, WhatLeavesThePhysicalLinkInThisState) {
    const StateRow& row = GetParam();
    topo::TopologyConfig cfg;
    cfg.ipv6 = true;
    cfg.logins = {{kUid, kToken, row.loginCode}};
    build(nullptr, cfg);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(row.enter(*this));
    // What the state change itself sent (a logout, the last handshake) is
    // done: in a state that sends no session datagrams nothing is left that
    // could.
    if (row.session == Leaves::No) {
        ASSERT_TRUE(support::eventually(accessSideQuiet)) << row.name << ": the access side goes on";
    }

    topo_->resetPhysicalLinkCounts();
    for (size_t i = 0; i < kProbeCount; ++i) {
        const Probe& p = kProbes[i];
        if (row.leaves[i] == Leaves::Any) continue;
        const uint16_t from = sendDatagram(p.addr, p.port, p.own);
        ASSERT_NE(from, 0) << p.name << ": " << std::strerror(errno);
        // Judged by where this probe's own datagram went, whatever else the
        // program sends meanwhile. A probe that leaves is seen at once; one
        // that stays is given the same time to show up.
        topo::LinkCounts seen;
        const bool left = support::eventually(
            [&] {
                seen = topo_->physicalLinkCounts();
                return seen.left(p.addr, p.port, from);
            },
            1s);
        EXPECT_EQ(left, row.leaves[i] == Leaves::Yes)
            << row.name << ": " << p.name << " " << (left ? "left" : "stayed") << ", expected it "
            << text(row.leaves[i]) << " (the link saw: " << seen.otherOutDestinations << ")";
    }
    const topo::LinkCounts end = topo_->physicalLinkCounts();
    ASSERT_NE(end.sessionOut, UINT64_MAX) << end.otherOutDestinations;
    if (row.session != Leaves::Any) {
        EXPECT_EQ(end.sessionOut > 0, row.session == Leaves::Yes)
            << row.name << ": " << end.sessionOut << " session datagrams while probing";
    }
}

constexpr Leaves Y = Leaves::Yes, N = Leaves::No, A = Leaves::Any;

// Columns: own DNS, machine's DNS, machine's IPv6 DNS, tunnel's DNS server
// straight, UDP to an internet host.
INSTANTIATE_TEST_SUITE_P(
    States, RoadProbes,
    ::testing::Values(
        // Nothing of the program's is in the way before it connects.
        StateRow{"idle", 0, [](RoadProbes& t) { t.idle(); }, N, {Y, Y, Y, Y, Y}},
        // From the moment the tunnel stands, only handshakes leave, and the
        // program's own DNS.
        StateRow{"connecting", 0, [](RoadProbes& t) { t.connecting(); }, Y, {Y, N, N, N, N}},
        StateRow{"connected", 0, [](RoadProbes& t) { t.connected(); }, Y, {Y, N, N, N, N}},
        StateRow{"cancelled", 0, [](RoadProbes& t) { t.cancelled(); }, N, {Y, Y, Y, Y, Y}},
        StateRow{"login_failed", 208, [](RoadProbes& t) { t.loginFailed(); }, N, {Y, Y, Y, Y, Y}},
        StateRow{"disconnected", 0, [](RoadProbes& t) { t.disconnected(); }, N, {Y, Y, Y, Y, Y}},
        // The deleted adapter ends the connect: plain traffic leaves in the
        // clear again; the DNS filters last as long as the application's connect.
        StateRow{"adapter_deleted", 0, [](RoadProbes& t) { t.adapterDeleted(); }, A, {Y, A, A, A, Y}}),
    [](const ::testing::TestParamInfo<StateRow>& info) { return std::string(info.param.name); });

// ---- faults ----

// Messages of one kind on the window so far.
size_t stateMessages(const qor::appfakes::FakeWindowPort& port, uintptr_t wParam) {
    size_t n = 0;
    for (const auto& m : port.messages())
        n += m.message == qor::app::kWmConnectionState && m.wParam == wParam;
    return n;
}

// A probe that may need a few tries on a lossy path (bounded).
bool pingSoon(const char* addr, int tries = 10) {
    for (int i = 0; i < tries; ++i)
        if (topo::probe::ping(addr, 1000)) return true;
    return false;
}

bool echoSoon(const std::string& payload, int tries = 10) {
    for (int i = 0; i < tries; ++i)
        if (topo::probe::udpEcho(topo::kEchoHost, topo::kEchoPort, payload, 1000) == payload) return true;
    return false;
}

using RoadFaults = Road;

// Lookups through the machine's resolver in a tight loop across each
// disconnect: the resolver file is read afresh for every lookup (as the C
// library does when it changes), and a counter on the physical link counts
// the queries addressed to the tunnel's DNS server that leave it. While
// connected they go into the tunnel; once the machine's resolver is back,
// lookups go to the machine's own server; none may reach the tunnel's server
// in the clear in between.
TEST_F(RoadFaults, DisconnectSendsNoLookupForTheTunnelsServerOverThePhysicalLink) {
    constexpr int kDisconnects = 8;
    build();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string table = "qor_test_leak";
    const std::string rules = "table ip " + table +
                              " {\n"
                              "  counter clear {}\n"
                              "  chain out { type filter hook postrouting priority 400; policy accept;\n"
                              "    oifname \"" +
                              topo::kClientPhysIf + "\" ip daddr " + topo::kDnsHost +
                              " meta l4proto { tcp, udp } th dport 53 counter name \"clear\"\n"
                              "  }\n}\n";
    ASSERT_EQ(support::runProgram({"nft", "-f", "-"}, rules).exitCode, 0);
    auto leaked = [&]() -> uint64_t {
        const std::string out = support::runProgram({"nft", "list", "counter", "ip", table, "clear"}).out;
        const size_t at = out.find("packets ");
        return at == std::string::npos ? ~uint64_t{0} : std::stoull(out.substr(at + 8));
    };
    ASSERT_EQ(leaked(), 0u);

    for (int round = 0; round < kDisconnects; ++round) {
        SCOPED_TRACE("disconnect " + std::to_string(round + 1));
        ctx_ = newContext(topo_->accessServerUrl());
        ctx_->startVpn();
        ASSERT_TRUE(ctx_->tunnelUp());
        ASSERT_TRUE(support::eventually([&] { return stateMessages(*port_, 1) >= size_t(round) + 1; }, 15s))
            << "no login";
        ASSERT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);

        std::atomic<bool> stop{false};
        std::atomic<int> lookups{0};
        std::thread loop([&] {
            unsigned char query[512];
            const int qlen = res_mkquery(ns_o_query, topo::kWebName, ns_c_in, ns_t_a, nullptr, 0, nullptr,
                                         query, sizeof query);
            if (qlen <= 0) return;
            // Only a hang bound: the loop ends when told to, after both waits below.
            const auto deadline = std::chrono::steady_clock::now() + support::scaled(30s);
            for (int i = 0; i < 50000 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
                struct __res_state st;
                std::memset(&st, 0, sizeof st);
                if (res_ninit(&st) != 0) break;
                const sockaddr_in server = st.nsaddr_list[0];
                res_nclose(&st);
                // Sent without waiting for the answer of the one before: a
                // lost answer must not leave a gap in the loop.
                const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (sock < 0) break;
                ::sendto(sock, query, static_cast<size_t>(qlen), 0,
                         reinterpret_cast<const sockaddr*>(&server), sizeof server);
                pollfd p{sock, POLLIN, 0};
                ::poll(&p, 1, 1);
                ::close(sock);
                ++lookups;
            }
        });
        // Lookups are flowing through the tunnel when the disconnect comes.
        const bool flowing = support::eventually([&] { return lookups >= 100; }, 10s);
        const int before = lookups;
        if (flowing) ctx_->stopVpn();
        // And go on past it, now to the machine's own server.
        const bool after = flowing && support::eventually([&] { return lookups >= before + 100; }, 10s);
        stop = true;
        loop.join();
        ASSERT_TRUE(flowing) << "the lookup loop did not run";
        EXPECT_TRUE(after) << "no lookup after the disconnect";
        EXPECT_EQ(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
        ASSERT_EQ(leaked(), 0u) << "lookups for the tunnel's server left in the clear";
        ctx_.reset();
    }
}

TEST_F(RoadFaults, ServerKilledWhileConnectedIsNoticedAndTheClientLogsInAgainWhenItReturns) {
    // A short session ping, so a dead server shows within seconds.
    const int32_t savedPing = qor::transportSettings().sessionPingIntervalSec;
    qor::transportSettings().sessionPingIntervalSec = 1;
    build();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(topo::probe::ping(topo::kEchoHost, 2000));
    auto client = qor::UdpAccessClient::instance();
    // The window hears of a login just before the client counts itself
    // connected (its queued calls go out after): wait for the client too.
    ASSERT_TRUE(support::eventually([&] { return client->isConnected(); }, 10s));

    topo_->killAccessServer();
    // The unanswered ping ends the session: the client is no longer logged in
    // and passes over its server list again, as a lost session does.
    EXPECT_TRUE(support::eventually([&] { return !client->isConnected(); }, 30s))
        << "the client did not notice that the server went away";
    EXPECT_TRUE(ctx_->tunnelUp());
    // The window hears that the login is gone (and is being re-established),
    // not that it failed.
    EXPECT_TRUE(
        support::eventually([&] { return stateMessages(*port_, qor::app::kConnectionLost) == 1; }, 10s))
        << "the loss was not reported";
    EXPECT_EQ(stateMessages(*port_, 2), 0u) << "a session lost while the server is away is no failed login";

    ASSERT_EQ(topo_->restartAccessServer(), "");
    EXPECT_TRUE(support::eventually([&] { return stateMessages(*port_, 1) >= 2; }, 30s))
        << "no second login once the server was back";
    EXPECT_TRUE(support::eventually([&] { return client->isConnected(); }, 10s));
    EXPECT_TRUE(pingSoon(topo::kEchoHost, 5));
    EXPECT_TRUE(echoSoon("back-again", 5));
    const topo::LinkCounts c = topo_->physicalLinkCounts();
    EXPECT_EQ(c.dnsOut, 0u) << c.otherOutDestinations;
    qor::transportSettings().sessionPingIntervalSec = savedPing;
}

struct PathFault {
    const char* name;
    qor::testsrv::FaultSpec spec;  // both directions
};

void PrintTo(const PathFault& row, std::ostream* os) {
    *os << row.name;
}

class RoadPathFaults : public Road, public ::testing::WithParamInterface<PathFault> {};

TEST_P(RoadPathFaults, TheRoadHoldsOverABadPath) {
    topo::TopologyConfig cfg;
    cfg.webBytes = 256 * 1024;
    build(nullptr, cfg);
    if (HasFatalFailure() || IsSkipped()) return;
    const auto& fault = GetParam().spec;
    topo_->gateway().core().setFaults(fault, fault);
    ASSERT_NO_FATAL_FAILURE(connect());

    EXPECT_TRUE(pingSoon(topo::kEchoHost));
    EXPECT_TRUE(echoSoon("bad-path"));
    // TCP through the tunnel repairs what the path does; the bytes are whole.
    std::optional<std::string> page;
    for (int i = 0; i < 3 && !page; ++i)
        page = topo::probe::httpGet(topo::kWebHost, topo::kWebPath, 20000);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
    // The line did what the row asks, both ways. A short run may not have
    // shown every fault yet (a 3 % loss can miss a few hundred datagrams), so
    // echoes go on until each one has, bounded in count and time.
    const auto shown = [&] {
        const auto [in, out] = topo_->gateway().core().faultStats();
        for (const auto& st : {in, out})
            if ((fault.dropRate > 0 && st.dropped == 0) || (fault.duplicateRate > 0 && st.duplicated == 0) ||
                (fault.reorderRate > 0 && st.reordered == 0))
                return false;
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + support::scaled(60s);
    for (int i = 0; i < 1000 && !shown() && std::chrono::steady_clock::now() < until; ++i)
        topo::probe::udpEcho(topo::kEchoHost, topo::kEchoPort, "fault-" + std::to_string(i), 200);
    const auto [in, out] = topo_->gateway().core().faultStats();
    EXPECT_TRUE(shown()) << "dropped " << in.dropped << "/" << out.dropped << ", duplicated " << in.duplicated
                         << "/" << out.duplicated << ", reordered " << in.reordered << "/" << out.reordered;
    // One login, no failure: the session rode it out.
    EXPECT_EQ(stateMessages(*port_, 1), 1u);
    EXPECT_EQ(stateMessages(*port_, 2), 0u);
    const topo::LinkCounts c = topo_->physicalLinkCounts();
    EXPECT_EQ(c.otherOut, 0u) << c.otherOutDestinations;
}

qor::testsrv::FaultSpec faults(double drop, double duplicate, double reorder) {
    qor::testsrv::FaultSpec f;
    f.dropRate = drop;
    f.duplicateRate = duplicate;
    f.reorderRate = reorder;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Lines, RoadPathFaults,
                         ::testing::Values(PathFault{"loss", faults(0.05, 0, 0)},
                                           PathFault{"duplication", faults(0, 0.2, 0)},
                                           PathFault{"reordering", faults(0, 0, 0.25)},
                                           PathFault{"all_three", faults(0.03, 0.1, 0.1)}),
                         [](const ::testing::TestParamInfo<PathFault>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RoadFaults, AddressChangeWhileConnectedRenewsTheSessionInPlace) {
    build();
    if (HasFatalFailure() || IsSkipped()) return;
    auto& core = topo_->gateway().core();
    auto hooks = core.hooks();
    hooks.noticeMoves = true;
    core.setHooks(hooks);
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(topo::probe::ping(topo::kEchoHost, 2000));
    const uint64_t handshakes = core.stats().handshakes;
    const auto before = core.sessions();

    // The outside address of the client's NAT changes.
    ASSERT_EQ(topo_->natClientAddress("192.0.2.3"), "");
    EXPECT_TRUE(pingSoon(topo::kEchoHost, 5));
    auto sawEvent = [&](const std::string& what) {
        for (const auto& e : topo_->gateway().events())
            if (e.rfind(what, 0) == 0) return true;
        return false;
    };
    // The server told the session it moved; the client renewed it (cmdtype 14).
    EXPECT_TRUE(support::eventually([&] { return sawEvent("moved session="); }, 5s));
    EXPECT_TRUE(support::eventually([&] { return sawEvent("nat change session="); }, 5s))
        << "the client did not renew its session after the server's notice";
    bool movedSession = false;
    for (const auto& s : core.sessions())
        movedSession = movedSession || (s.loggedIn && s.client.text().rfind("192.0.2.3:", 0) == 0);
    EXPECT_TRUE(movedSession);
    // The same session, no new login.
    EXPECT_EQ(core.stats().handshakes, handshakes);
    EXPECT_EQ(core.sessions().size(), before.size());
    EXPECT_EQ(stateMessages(*port_, 1), 1u);
    EXPECT_TRUE(echoSoon("moved", 5));

    ASSERT_EQ(topo_->natClientAddress(nullptr), "");
    EXPECT_TRUE(pingSoon(topo::kEchoHost, 5));
    EXPECT_EQ(core.stats().handshakes, handshakes);
}

// The machine's own address on its physical link changes while connected
// (a new lease): the session bound to the old address cannot send any more;
// the client logs in again from the new address and traffic flows on.
TEST_F(RoadFaults, PhysicalAddressChangeWhileConnectedEndsInANewLoginFromTheNewAddress) {
    const int32_t savedPing = qor::transportSettings().sessionPingIntervalSec;
    qor::transportSettings().sessionPingIntervalSec = 1;
    build();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(topo::probe::ping(topo::kEchoHost, 2000));

    nl::LinkInfo phys;
    ASSERT_EQ(nl::linkByName(topo::kClientPhysIf, phys), 0);
    support::writeFile(std::string("/proc/sys/net/ipv4/conf/") + topo::kClientPhysIf + "/promote_secondaries",
                       "1");
    ASSERT_EQ(nl::addIpv4Address(phys.index, ns::ipv4("192.0.2.3"), 24), 0);
    ASSERT_EQ(nl::deleteIpv4Address(phys.index, ns::ipv4(topo::kClientPhysAddr), 24), 0);
    ASSERT_TRUE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr)) << "the pin went with the address";

    auto& core = topo_->gateway().core();
    auto fromNewAddress = [&] {
        for (const auto& s : core.sessions())
            if (s.loggedIn && !s.closedByClient && s.client.text().rfind("192.0.2.3:", 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(support::eventually(
        [&] {
            topo::probe::udpEcho(topo::kEchoHost, topo::kEchoPort, "nudge", 200);
            return fromNewAddress();
        },
        40s))
        << "no session from the new address";
    EXPECT_TRUE(pingSoon(topo::kEchoHost, 5));
    EXPECT_TRUE(echoSoon("new-address", 5));
    EXPECT_EQ(stateMessages(*port_, 2), 0u);
    qor::transportSettings().sessionPingIntervalSec = savedPing;
}

TEST_F(RoadFaults, SecondStartWhileTheFirstIsConnectedIsRefusedAndLeavesTheFirstAlone) {
    // The first copy is a child forked while this process has one thread.
    build(connectedClient);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string childDir = topo_->folder() + "/child";
    ASSERT_EQ(mkdir(childDir.c_str(), 0700), 0);
    ASSERT_TRUE(topo_->startChild(topo_->accessServerUrl() + "\n" +
                                  qor::base64Encode(topo_->gateway().core().publicKey()) + "\n" + childDir));
    ASSERT_EQ(topo_->childLine(20000), std::optional<std::string>("up"));
    const std::string resolver = support::readFile("/etc/resolv.conf");
    ASSERT_NE(resolver, topo::kOriginalResolvConf);

    auto firstStands = [&] {
        EXPECT_TRUE(ns::linkExists(kTunName));
        EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, kTunRemote));
        EXPECT_TRUE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr)) << "the first copy's pin is gone";
        EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
        EXPECT_EQ(support::readFile("/etc/resolv.conf"), resolver) << "the first copy's resolver is gone";
        EXPECT_TRUE(pingSoon(topo::kEchoHost, 3)) << "the first copy's tunnel no longer carries traffic";
    };

    // The second start, as the program starts: its start-up sweep finds the
    // first copy's state owned by a live process.
    int exitCode = -1;
    auto services = qor::app::realServices();
    services.exitProcess = [&](int code) { exitCode = code; };
    auto second = std::make_shared<qor::app::AppContext>(services);
    second->init();
    firstStands();

    // Its connect is refused, saying another's connection runs (once a
    // fatal open of an adapter the first copy held): the program goes on.
    second->uid = static_cast<int64_t>(kUid);
    second->token = kToken;
    second->servers = {topo_->accessServerUrl()};
    second->startVpn();
    EXPECT_FALSE(second->tunnelUp());
    EXPECT_TRUE(second->refusedBesideAnotherTunnel());
    EXPECT_EQ(exitCode, -1);
    firstStands();
}

}  // namespace
