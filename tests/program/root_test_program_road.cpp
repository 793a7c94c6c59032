// The road with the real program: qorclient runs as a process on an Xvfb
// display inside the client namespace of the gateway topology, against the
// test back end (loopback) and the test access server in gateway mode. It is
// signed in and connected through its pages with real clicks and keys, and
// the machine's traffic then flows through the tunnel, connect after connect
// of the one window. Then its ends: the
// full close on SIGTERM, kill -9 and the next start, a second start. Every
// page seen is kept as a screenshot artifact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netlink/route.h"
#include "tests/program/program_road_fixture.h"
#include "transport/base/settings.h"

namespace {

using namespace qor_program_road;

TEST_F(ProgramRoad, SignedInAndConnectedThroughItsPagesTheMachinesTrafficGoesThroughTheTunnel) {
    topo_->resetPhysicalLinkCounts();
    Program& p = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p));
    // From the start to connected: the back end is on loopback, so only the
    // session left the link.
    const topo::LinkCounts untilConnected = topo_->physicalLinkCounts();
    EXPECT_EQ(untilConnected.otherOut, 0u) << untilConnected.otherOutDestinations;
    EXPECT_GT(untilConnected.sessionOut, 0u);

    topo_->resetPhysicalLinkCounts();
    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost));
    EXPECT_EQ(topo::probe::resolve(topo::kWebName), std::vector<std::string>{topo::kWebHost});
    const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
    EXPECT_EQ(topo::probe::udpEcho(topo::kEchoHost, topo::kEchoPort, "program-road"), "program-road");

    const auto toTun = topo_->gateway().packetsToTun();
    EXPECT_TRUE(sawTo(toTun, IPPROTO_ICMP, topo::kEchoHost));
    EXPECT_TRUE(sawTo(toTun, IPPROTO_UDP, topo::kDnsHost));
    EXPECT_TRUE(sawTo(toTun, IPPROTO_TCP, topo::kWebHost));
    EXPECT_TRUE(sawTo(toTun, IPPROTO_UDP, topo::kEchoHost));
    const topo::LinkCounts link = topo_->physicalLinkCounts();
    EXPECT_EQ(link.otherOut, 0u) << link.otherOutDestinations;
    EXPECT_EQ(link.otherIn, 0u);
    EXPECT_GT(link.sessionOut, 0u);
    EXPECT_GT(link.sessionIn, 0u);
    EXPECT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    ASSERT_NO_FATAL_FAILURE(connectAgain(p, 2));

    // SIGTERM runs the full close.
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    const auto status = p.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.output();
    EXPECT_EQ(p.output().find("threads left"), std::string::npos) << p.output();
    expectNothingLeft();
}

TEST_F(ProgramRoad, KillNineWhileConnectedThenTheNextStartLeavesNothing) {
    Program& first = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(first));
    ASSERT_TRUE(ns::linkExists(kTunName));
    first.kill();
    ASSERT_TRUE(first.waitExit(5s).has_value());

    // The next start comes up past the splash (on the phone page: the
    // killed process saved no sign-in) having swept what the first left.
    Program& next = start("install");
    auto pastSplash = [](const std::string& s) {
        const auto ws = xd::parseDump(s);
        return xd::findShown(ws, kHome) || xd::findShown(ws, "velmar_phoneno_btn");
    };
    const std::string d = next.window().dumpUntil(pastSplash, kStartLimit);
    ASSERT_TRUE(pastSplash(d)) << next.window().failure() << "\n" << d << next.output();
    shot(next, "06_next_start");
    expectNothingLeft();
    EXPECT_TRUE(topo::probe::ping(topo::kAccessAddr));

    ASSERT_EQ(kill(next.pid(), SIGTERM), 0);
    const auto status = next.waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ProgramRoad, ASecondStartWhileTheFirstIsConnectedSaysSoAndEndsWithZero) {
    Program& first = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(first));

    Program& second = start("second");
    const std::string d = second.window().dumpUntil(
        [](const std::string& s) { return xd::showsText(s, "只能运行一个实例!"); }, kStartLimit);
    ASSERT_TRUE(xd::showsText(d, "只能运行一个实例!")) << second.window().failure() << "\n"
                                                       << d << second.output();
    EXPECT_EQ(xd::mainXid(d), 0u) << d;
    ASSERT_TRUE(second.window().click("button1st")) << d;
    const auto status = second.waitExit(10s);
    ASSERT_TRUE(status.has_value()) << second.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    // The first is still connected and carries traffic.
    EXPECT_NE(xd::findShown(xd::parseDump(first.window().dump()), kConnected), nullptr);
    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost));

    // Its end as the user's: nothing of it stays (its cgroup included).
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    const auto firstStatus = first.waitExit(15s);
    ASSERT_TRUE(firstStatus.has_value()) << first.output();
    EXPECT_TRUE(WIFEXITED(*firstStatus) && WEXITSTATUS(*firstStatus) == 0) << *firstStatus;
    expectNothingLeft();
}

// The path to the access server goes silent while connected (its replies
// dropped): the window once went on showing the connected page and its
// clock while nothing passed. Now it says within seconds that the
// connection is being re-established, past the bound that the server cannot
// be reached (still trying, the tunnel kept so nothing passes it in the
// clear), and shows connected again once traffic passes.
TEST_F(ProgramRoad, ASilentPathIsShownAsReconnectingAndConnectedAgainOnceTrafficPasses) {
    settings_ += kShortBounds;
    Program& p = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p));
    ASSERT_TRUE(topo::probe::ping(topo::kEchoHost));

    ASSERT_NO_FATAL_FAILURE(dropAccessUdp("input"));
    // The first of the two texts lasts the bound (4 s): a slow dump may see
    // the second one first.
    const std::string d =
        p.window().dumpUntil([](const std::string& x) { return homeState(x).page == kConnecting; }, 20s);
    HomeState h = homeState(d);
    ASSERT_EQ(h.page, kConnecting) << h.status << "\n" << d;
    EXPECT_TRUE(h.status == kReconnecting || h.status == kOutOfReachRetrying) << h.status;
    if (h.status == kReconnecting) shot(p, "07_reconnecting");
    h = waitForHome(p, kConnecting, kOutOfReachRetrying, 20s);
    EXPECT_EQ(h.status, kOutOfReachRetrying) << h.page;
    shot(p, "08_out_of_reach_retrying");
    EXPECT_TRUE(ns::linkExists(kTunName));
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, kTunRemote)) << "the tunnel's routes were taken down";

    liftDrop();
    h = waitForHome(p, kConnected, "", 30s);
    ASSERT_EQ(h.page, kConnected) << h.status << "\n" << p.window().lastDump() << p.output();
    const size_t before = countTo(topo_->gateway().packetsToTun(), IPPROTO_ICMP, topo::kEchoHost);
    EXPECT_TRUE(support::eventually([] { return topo::probe::ping(topo::kEchoHost, 500); }, 10s));
    EXPECT_GT(countTo(topo_->gateway().packetsToTun(), IPPROTO_ICMP, topo::kEchoHost), before)
        << "the ping did not go through the tunnel";
}

// A connect whose server cannot be reached once spun with no word for as
// long as the user waited, the machine's traffic held in the tunnel. Past
// the bound the attempt ends, the window says why, and the network is the
// machine's again.
TEST_F(ProgramRoad, AConnectThatCannotReachTheServerEndsAtTheBoundAndSaysWhy) {
    settings_ += kShortBounds;
    Program& p = start("install");
    xd::ProgramWindow& w = p.window();
    ASSERT_TRUE(w.click("privacy_accept_btn", kStartLimit)) << w.failure() << "\n"
                                                            << w.lastDump() << p.output();
    ASSERT_NO_FATAL_FAILURE(signIn(p));
    ASSERT_NO_FATAL_FAILURE(dropAccessUdp("output"));
    ASSERT_TRUE(w.click(kHome, 15s)) << w.failure() << "\n" << w.lastDump() << p.output();
    const HomeState h = waitForHome(p, kHome, kOutOfReach, 30s);
    ASSERT_EQ(h.status, kOutOfReach) << h.page << "\n" << w.lastDump() << p.output();
    shot(p, "09_out_of_reach");
    expectTunnelGone();
    // With the access server still out of reach, the rest of the network
    // answers again.
    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost));
}

// The physical link goes down and comes back: the kernel takes the route
// that pins the access server to the physical gateway with the link, and it
// was never put back. Now it is, as soon as the default route is back, and
// the login follows at once: traffic passes through the tunnel again.
TEST_F(ProgramRoad, AfterTheLinkComesBackTheServerPinIsPutBackAndTrafficPasses) {
    settings_ += "pingSeconds=1\n";
    Program& p = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p));
    ASSERT_TRUE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr));
    const auto ip = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = support::runProgram(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    };
    // The link drops again and again, each time soon after the login came
    // back: more times than a server that closes each login is given, yet
    // every loss is the path's and the tunnel comes back each time.
    for (int cycle = 1; cycle <= 4; ++cycle) {
        SCOPED_TRACE("link cycle " + std::to_string(cycle));
        const size_t keptBefore = topo_->gateway().packetsToTun().size();
        ip({"link", "set", topo::kClientPhysIf, "down"});
        ASSERT_TRUE(
            support::eventually([] { return !ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr); }, 5s));
        // The loss shows (a send on a link that is down fails at once).
        const HomeState h = waitForHome(p, kConnecting, kReconnecting, 20s);
        ASSERT_EQ(h.status, kReconnecting) << h.page;

        ip({"link", "set", topo::kClientPhysIf, "up"});
        ip({"route", "replace", "default", "via", topo::kRouterAddr});
        ASSERT_TRUE(
            support::eventually([] { return ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr); }, 10s))
            << "the pin of the access server was not put back";
        EXPECT_TRUE(support::eventually([] { return topo::probe::ping(topo::kEchoHost, 500); }, 20s));
        ASSERT_EQ(waitForHome(p, kConnected, "", 10s).page, kConnected) << p.window().lastDump();
        const auto kept = topo_->gateway().packetsToTun();
        const std::vector<std::string> toTun(kept.begin() + static_cast<long>(keptBefore), kept.end());
        EXPECT_TRUE(sawTo(toTun, IPPROTO_ICMP, topo::kEchoHost)) << "the ping did not go through the tunnel";
    }
}

// The back end hands out 64 server names, and the client's hosts file (a
// file of the test's own bound over /etc/hosts in the client namespace's
// private mounts) gives each 2,000 addresses: the benchmarking range
// 198.18.0.0/15, never routed on the internet, the first name's first
// address being the access server. A DNS answer over TCP carries some 4,000
// addresses a name.
class ProgramRoadManyAddresses : public ProgramRoad {
protected:
    static constexpr int kNames = 64;
    static constexpr int kPerName = 2000;
    static std::string address(int name, int i) {
        if (name == 0 && i == 0) return topo::kAccessAddr;
        const int k = name * kPerName + i;
        return "198." + std::to_string(18 + k / 65536) + "." + std::to_string(k / 256 % 256) + "." +
               std::to_string(k % 256);
    }
    ProgramRoadManyAddresses() {
        for (int n = 0; n < kNames; ++n)
            accessServers_.push_back("s" + std::to_string(n) +
                                     ".many.example:" + std::to_string(topo::kAccessPort));
    }
    void SetUp() override {
        ProgramRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string hosts = "127.0.0.1 localhost\n";
        for (int n = 0; n < kNames; ++n)
            for (int i = 0; i < kPerName; ++i)
                hosts += address(n, i) + " s" + std::to_string(n) + ".many.example\n";
        const std::string file = dir_ + "/hosts";
        support::writeFile(file, hosts);
        ASSERT_EQ(mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        bound_ = true;
    }
    void TearDown() override {
        clients_.clear();
        if (bound_) umount2("/etc/hosts", MNT_DETACH);
        ProgramRoad::TearDown();
    }
    // Host routes through the client's gateway: the pins.
    static size_t pins() {
        std::vector<qor::platform::netlink::ForwardRow> all;
        EXPECT_EQ(qor::platform::netlink::LinuxRouteTable::dump(all), 0);
        size_t n = 0;
        for (const auto& r : all)
            n += r.mask == 0xFFFFFFFFu && r.nextHop == ns::ipv4(topo::kRouterAddr);
        return n;
    }
    bool bound_ = false;
};

// Every address was once pinned on the window's thread: the window froze
// for good, SIGTERM had no effect, 45,611 routes stayed and the sign-in was
// lost. The window answers throughout the connect, 128 addresses are pinned
// (two a name), the session logs in at the first; SIGTERM ends the program
// whether connected or anywhere in a connect, and nothing stays.
TEST_F(ProgramRoadManyAddresses, TheWindowAnswersThroughTheConnectAndSigtermLeavesNothing) {
    Program& p = start("install");
    xd::ProgramWindow& w = p.window();
    ASSERT_TRUE(w.click("privacy_accept_btn", kStartLimit)) << w.failure() << "\n"
                                                            << w.lastDump() << p.output();
    ASSERT_NO_FATAL_FAILURE(signIn(p));
    ASSERT_TRUE(w.click(kHome, 15s)) << w.failure() << "\n" << w.lastDump() << p.output();
    // Each dump is the window answering; a frozen one gives none in time.
    const auto until = std::chrono::steady_clock::now() + support::scaled(60s);
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < until) {
        const std::string d = w.dump(10s);
        ASSERT_FALSE(d.empty()) << "the window stopped answering during the connect: " << w.failure() << "\n"
                                << p.output();
        connected = xd::findShown(xd::parseDump(d), kConnected) != nullptr;
    }
    ASSERT_TRUE(connected) << w.lastDump() << p.output();
    shot(p, "many_addresses_connected");
    EXPECT_EQ(pins(), 128u);
    for (int n = 0; n < kNames; ++n) {
        EXPECT_TRUE(ns::hasRoute(address(n, 1).c_str(), 32, topo::kRouterAddr)) << n;
        EXPECT_FALSE(ns::hasRoute(address(n, 2).c_str(), 32, topo::kRouterAddr)) << n;
    }
    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost));

    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    auto status = p.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program\n" << p.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.output();
    expectNothingLeft();
    EXPECT_EQ(pins(), 0u);

    // The close saved the sign-in (the token, kept protected).
    const std::string ini = support::readFile(p.install() + "/app.ini");
    const size_t token = ini.find("\ntoken=");
    ASSERT_NE(token, std::string::npos) << ini;
    EXPECT_NE(ini.compare(token, 8, "\ntoken=\n"), 0) << "the sign-in was lost:\n" << ini;

    // A SIGTERM right after the connect press ends the program too, whatever
    // the connect was doing (looking up, pinning, logging in).
    Program& next = start("install");
    const std::string phone = next.window().dumpUntil(
        [](const std::string& d) { return xd::findShown(xd::parseDump(d), "velmar_phoneno_btn") != nullptr; },
        kStartLimit);
    ASSERT_NE(xd::findShown(xd::parseDump(phone), "velmar_phoneno_btn"), nullptr)
        << next.window().failure() << "\n"
        << phone << next.output();
    ASSERT_NO_FATAL_FAILURE(signIn(next, false));
    ASSERT_TRUE(next.window().click(kHome, 15s)) << next.window().failure() << "\n" << next.output();
    ASSERT_EQ(kill(next.pid(), SIGTERM), 0);
    status = next.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program\n" << next.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << next.output();
    expectNothingLeft();
    EXPECT_EQ(pins(), 0u);
}

}  // namespace
