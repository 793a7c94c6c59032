// The road for real: the application context connects from a client
// namespace of its own (private /run, /var/lib and resolver file) to the
// test access server in gateway mode, and the machine's traffic (ping, a
// lookup through the system resolver, an HTTP download, a UDP echo) reaches
// hosts of a third namespace through the tunnel and comes back. The server's
// TUN sees all of it; the client's physical link carries nothing but session
// datagrams. Every address is the topology's own.
#include <gtest/gtest.h>
#include <arpa/nameser.h>
#include <resolv.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/road_fixture.h"
#include "testing/support/threads.h"
#include "testing/topology/lookup_loop.h"

namespace {

using namespace qor_road;

TEST_F(Road, ConnectedMachineReachesTheInternetThroughTheTunnelAndNothingElseLeavesTheLink) {
    build();
    if (HasFatalFailure() || IsSkipped()) return;

    // Idle: the started program sends nothing, and nothing of it that could
    // send runs.
    topo_->resetPhysicalLinkCounts();
    ctx_ = newContext(topo_->accessServerUrl());
    EXPECT_TRUE(accessSideQuiet()) << "the started program connects";
    topo::LinkCounts idle = topo_->physicalLinkCounts();
    EXPECT_EQ(idle.sessionOut + idle.otherOut, 0u) << idle.otherOutDestinations;
    ctx_.reset();

    ASSERT_NO_FATAL_FAILURE(connect());
    // The tunnel's DNS server is the topology's, routed into the tunnel.
    EXPECT_TRUE(ns::hasRoute(topo::kDnsHost, 32, kTunRemote));
    EXPECT_FALSE(ns::hasRoute("8.8.8.8", 32, kTunRemote));
    EXPECT_EQ(support::readFile("/etc/resolv.conf").find(topo::kOriginalResolvConf), std::string::npos);

    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost, 2000));
    EXPECT_EQ(topo::probe::resolve(topo::kWebName), std::vector<std::string>{topo::kWebHost});
    const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath, 10000);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), topo_->webContent().size());
    EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
    EXPECT_EQ(topo::probe::udpEcho(topo::kEchoHost, topo::kEchoPort, "road-echo-27", 2000), "road-echo-27");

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
    EXPECT_EQ(ns::nftTables().find("qor_leakguard_"), std::string::npos);
    topo_->resetPhysicalLinkCounts();
    // Counted once nothing is left that could send.
    EXPECT_TRUE(support::eventually(accessSideQuiet)) << "the access side goes on after the disconnect";
    topo::LinkCounts after = topo_->physicalLinkCounts();
    EXPECT_EQ(after.sessionOut + after.otherOut, 0u) << after.otherOutDestinations;
    ctx_.reset();
}

// The user's own host route to the access server (same destination and
// metric as the program's pin) is there before the connect and after the
// disconnect; the program's pin of it was refused as already there.
TEST_F(Road, DisconnectLeavesTheUsersOwnRouteToTheServer) {
    build();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(support::runProgram({"ip", "route", "add", std::string(topo::kAccessAddr) + "/32", "via",
                                   topo::kRouterAddr, "metric", "1"})
                  .exitCode,
              0);
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(ctx_->pinnedHosts().empty());
    ctx_->stopVpn();
    EXPECT_TRUE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr)) << "the user's route went";
    EXPECT_TRUE(topo::probe::ping(topo::kAccessAddr, 2000));
}

// Has the program in the topology's child (connectedClient) connect: its
// orders are the access server, its key, a folder of its own and `more`;
// it says "up" once connected.
void connectChild(topo::Topology& topology, const std::string& more = "") {
    const std::string childDir = topology.folder() + "/child";
    ASSERT_EQ(mkdir(childDir.c_str(), 0700), 0);
    ASSERT_TRUE(topology.startChild(topology.accessServerUrl() + "\n" +
                                    qor::base64Encode(topology.gateway().core().publicKey()) + "\n" +
                                    childDir + more));
    ASSERT_EQ(topology.childLine(20000), std::optional<std::string>("up"));
}

TEST_F(Road, KillNineWhileConnectedLeavesNothingAfterTheNextStart) {
    // The child is forked while this process still has one thread.
    build(connectedClient);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_GT(topo_->childPid(), 0);
    ASSERT_NO_FATAL_FAILURE(connectChild(*topo_));

    // Connected: its tunnel, routes, filter table and resolver file are there,
    // and its traffic flows.
    ASSERT_TRUE(ns::linkExists(kTunName));
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, kTunRemote));
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_NE(ns::nftTables().find("qor_leakguard_"), std::string::npos);
    EXPECT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost, 2000));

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
    EXPECT_EQ(ns::nftTables().find("qor_leakguard_"), std::string::npos);
    EXPECT_EQ(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    struct stat st {};
    EXPECT_NE(stat(qor::platform::resolvconf::savedCopyPath().c_str(), &st), 0);
    // The machine reaches its network directly again.
    EXPECT_TRUE(topo::probe::ping(topo::kAccessAddr, 2000));
}

// Killed while connected, with /etc on a disk (where putting the resolver
// file back waits for the disk) and lookups running through the kill: the
// program, its adapter and the adapter's routes go, yet no lookup reaches the
// tunnel's DNS server over the physical link, because the filters stand until
// the machine's own resolver is back; the lookups after that go to the
// machine's server. A slow disk is stood in for by holding the guard
// (SIGSTOP) until the adapter is gone and lookups have gone on without it.
class RoadKill : public Road {
protected:
    // The topology with /etc on a disk, and the program connected in its
    // child (connectChild, with `more`).
    void buildWithConnectedChild(const std::string& more = "") {
        topo::TopologyConfig cfg;
        cfg.etcOnDisk = true;
        build(connectedClient, cfg);
        if (HasFatalFailure() || IsSkipped()) return;
        // Orphans come to this process: the guard is reaped here.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        unreap_ = true;
        connectChild(*topo_, more);
    }
    void killWithLookupsRunning(bool slowDisk) {
        buildWithConnectedChild();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
        const std::vector<int> guards = support::childrenOf(topo_->childPid());
        ASSERT_EQ(guards.size(), 1u);

        topo_->resetPhysicalLinkCounts();
        topo::LookupLoop lookups(60s, 400000);
        ASSERT_TRUE(lookups.start());
        ASSERT_TRUE(support::eventually([&] { return lookups.sent() >= 100; }, 10s));
        if (slowDisk) {
            ASSERT_EQ(kill(guards[0], SIGSTOP), 0);
        }
        const auto killed = std::chrono::steady_clock::now();
        const int status = topo_->killChild(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (slowDisk) {
            EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 10s));
            const int then = lookups.sent();
            EXPECT_TRUE(support::eventually([&] { return lookups.sent() >= then + 100; }, 10s));
            ASSERT_EQ(kill(guards[0], SIGCONT), 0);
        }
        // The promise is 1 s (the time taken is printed); the bound only catches a hang.
        const bool back = support::eventually(
            [] { return support::readFile("/etc/resolv.conf") == topo::kOriginalResolvConf; }, 10s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
        // Lookups went on well past the return, where a late one would show.
        EXPECT_TRUE(support::eventually([&] { return lookups.sentToTheMachinesServer() >= 200; }, 10s));
        lookups.stop();
        ASSERT_TRUE(back) << "the resolver file still names the tunnel's server: "
                          << support::readFile("/etc/resolv.conf");
        const topo::LinkCounts c = topo_->physicalLinkCounts();
        std::printf(
            "resolver file back %lld ms after the kill; %llu of %d lookups to the tunnel's server "
            "on the physical link\n",
            static_cast<long long>(took.count()), static_cast<unsigned long long>(c.tunnelDnsOut),
            lookups.sent());
        RecordProperty("resolver_back_ms", static_cast<int>(took.count()));
        RecordProperty("tunnel_dns_in_the_clear", static_cast<int>(c.tunnelDnsOut));
        EXPECT_EQ(c.tunnelDnsOut, 0u) << c.otherOutDestinations;
        EXPECT_TRUE(support::eventually(
            [] {
                struct stat s {};
                return stat(qor::platform::resolvconf::savedCopyPath().c_str(), &s) != 0;
            },
            10s));
        // The guard's exit may be held up for seconds on a crowded machine;
        // the bound only catches a hang.
        EXPECT_TRUE(
            support::eventually([&] { return waitpid(guards[0], nullptr, WNOHANG) == guards[0]; }, 60s));
        // With the guard gone, nothing of the program's filters is left.
        EXPECT_TRUE(support::eventually(
            [] { return ns::nftTables().find("qor_dnsguard_") == std::string::npos; }, 5s));
        expectLookupsGoToTheMachinesServer();
    }

    // Lookups go to the machine's server. Each keeps its socket until the
    // count: the link counts one entry per source port, and a port freed at
    // once could be handed out again.
    void expectLookupsGoToTheMachinesServer() {
        topo_->resetPhysicalLinkCounts();
        unsigned char query[512];
        const int qlen = res_mkquery(ns_o_query, topo::kWebName, ns_c_in, ns_t_a, nullptr, 0, nullptr, query,
                                     sizeof query);
        ASSERT_GT(qlen, 0);
        std::vector<int> sockets;
        for (int i = 0; i < 50; ++i) {
            struct __res_state rs;
            std::memset(&rs, 0, sizeof rs);
            ASSERT_EQ(res_ninit(&rs), 0);
            const sockaddr_in server = rs.nsaddr_list[0];
            res_nclose(&rs);
            const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(sock, 0);
            sockets.push_back(sock);
            ::sendto(sock, query, static_cast<size_t>(qlen), 0, reinterpret_cast<const sockaddr*>(&server),
                     sizeof server);
        }
        auto departures = [&](const char* address) {
            int n = 0;
            for (const auto& d : topo_->physicalLinkCounts().otherOutDepartures)
                n += d.address == address && d.port == 53;
            return n;
        };
        EXPECT_TRUE(support::eventually([&] { return departures(topo::kLanDns) == 50; }, 2s))
            << topo_->physicalLinkCounts().otherOutDestinations;
        EXPECT_EQ(departures(topo::kDnsHost), 0) << topo_->physicalLinkCounts().otherOutDestinations;
        for (int sock : sockets)
            ::close(sock);
    }

    void TearDown() override {
        Road::TearDown();
        if (unreap_) prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    bool unreap_ = false;
};

// The program and its guard both end, in the three ways that left lookups
// going out in the clear until the next start, with /etc on a disk and
// lookups running through the kill: no lookup reaches the tunnel's DNS
// server over the physical link, however long the next start takes (the
// window of lookups after the adapter went: QOR_KILL_WINDOW_LOOKUPS, 200 by
// default), and the next start leaves the machine as it was.
enum class BothEnd {
    ProgramAndGuardKilled,   // kill -9 of both, as a kill by the program's name hit both
    EveryPidOfItsCgroup,     // SIGKILL to each process of the program's cgroup (a desktop's scope)
    GuardThenProgramKilled,  // the guard first, the program before a new guard stands
};

class RoadBothEnd : public RoadKill, public ::testing::WithParamInterface<BothEnd> {
protected:
    void TearDown() override {
        RoadKill::TearDown();
        cgroup_.reset();
    }
    std::unique_ptr<ns::OwnCgroup> cgroup_;
};

TEST_P(RoadBothEnd, NoLookupLeavesInTheClearUntilTheNextStart) {
    const BothEnd how = GetParam();
    std::string scope;
    if (how == BothEnd::EveryPidOfItsCgroup) {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (cgroups)");
        // The program's scope is made inside a cgroup of the test's own.
        cgroup_ = std::make_unique<ns::OwnCgroup>();
        ASSERT_EQ(cgroup_->error(), "");
        QOR_REQUIRE_PREREQ(!cgroup_->dir().empty(), "no cgroup v2 here");
        scope = cgroup_->dir() + "/app";
        ASSERT_EQ(::mkdir(scope.c_str(), 0755), 0) << scope;
    }
    buildWithConnectedChild(scope.empty() ? "" : "\ncgroup " + scope);
    if (HasFatalFailure() || IsSkipped()) return;
    const pid_t program = topo_->childPid();
    const std::vector<int> guards = support::childrenOf(program);
    ASSERT_EQ(guards.size(), 1u);
    const pid_t guard = guards[0];
    const std::string cgroupProcs = scope.empty() ? std::string() : scope + "/cgroup.procs";

    topo_->resetPhysicalLinkCounts();
    topo::LookupLoop lookups(60s, 400000);
    ASSERT_TRUE(lookups.start());
    ASSERT_TRUE(support::eventually([&] { return lookups.sent() >= 100; }, 10s));
    switch (how) {
        case BothEnd::ProgramAndGuardKilled:
            ASSERT_EQ(kill(program, SIGKILL), 0);
            ASSERT_EQ(kill(guard, SIGKILL), 0);
            break;
        case BothEnd::EveryPidOfItsCgroup: {
            const std::string procs = support::readFile(cgroupProcs);
            ASSERT_FALSE(procs.empty()) << cgroupProcs;
            size_t from = 0;
            for (size_t nl; (nl = procs.find('\n', from)) != std::string::npos; from = nl + 1)
                ASSERT_EQ(kill(std::stoi(procs.substr(from, nl - from)), SIGKILL), 0);
            break;
        }
        case BothEnd::GuardThenProgramKilled:
            // Stopped for good before the guard goes: a thread of the program
            // that still ran would reap the guard and start a new one.
            ASSERT_EQ(kill(program, SIGSTOP), 0);
            ASSERT_TRUE(support::eventually([&] { return support::everyThreadStopped(program); }, 10s));
            ASSERT_EQ(kill(guard, SIGKILL), 0);
            ASSERT_EQ(kill(program, SIGKILL), 0);
            break;
    }
    const int status = topo_->killChild(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 10s));
    int window = 200;
    if (const char* w = std::getenv("QOR_KILL_WINDOW_LOOKUPS")) window = std::max(1, std::atoi(w));
    const int then = lookups.sent();
    EXPECT_TRUE(support::eventually([&] { return lookups.sent() >= then + window; }, 60s));
    const topo::LinkCounts untilNextStart = topo_->physicalLinkCounts();

    // The next start of the program.
    auto next = newContext(topo_->accessServerUrl());
    EXPECT_EQ(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    EXPECT_TRUE(support::eventually([&] { return lookups.sentToTheMachinesServer() >= 200; }, 10s));
    lookups.stop();
    const topo::LinkCounts c = topo_->physicalLinkCounts();
    std::printf(
        "%llu of %d lookups to the tunnel's server on the physical link (%llu before the next start)\n",
        static_cast<unsigned long long>(c.tunnelDnsOut), lookups.sent(),
        static_cast<unsigned long long>(untilNextStart.tunnelDnsOut));
    RecordProperty("tunnel_dns_in_the_clear", static_cast<int>(c.tunnelDnsOut));
    EXPECT_EQ(c.tunnelDnsOut, 0u) << c.otherOutDestinations;
    EXPECT_TRUE(support::eventually([&] { return waitpid(guard, nullptr, WNOHANG) == guard; }, 10s));
    EXPECT_TRUE(support::eventually(
        [] {
            const std::string t = ns::nftTables();
            return t.find("qor_dnsguard_") == std::string::npos &&
                   t.find("qor_dnsclosed_") == std::string::npos;
        },
        5s))
        << ns::nftTables();
    expectLookupsGoToTheMachinesServer();
}

INSTANTIATE_TEST_SUITE_P(Rows, RoadBothEnd,
                         ::testing::Values(BothEnd::ProgramAndGuardKilled, BothEnd::EveryPidOfItsCgroup,
                                           BothEnd::GuardThenProgramKilled),
                         [](const ::testing::TestParamInfo<BothEnd>& i) {
                             switch (i.param) {
                                 case BothEnd::ProgramAndGuardKilled:
                                     return std::string("ProgramAndGuardKilled");
                                 case BothEnd::EveryPidOfItsCgroup:
                                     return std::string("EveryPidOfItsCgroupKilled");
                                 case BothEnd::GuardThenProgramKilled:
                                     return std::string("GuardThenProgramKilled");
                             }
                             return std::string("unknown");
                         });

TEST_F(RoadKill, KillNineWhileConnectedGivesTheResolverBackAtOnce) {
    killWithLookupsRunning(false);
}

TEST_F(RoadKill, KillNineWithASlowDiskSendsNoLookupInTheClearUntilTheResolverIsBack) {
    killWithLookupsRunning(true);
}

}  // namespace
