// The road with the real program: qorclient runs as a process on an Xvfb
// display inside the client namespace of the gateway topology, against the
// test back end (loopback) and the test access server in gateway mode. It is
// signed in and connected through its pages with real clicks and keys, and
// the machine's traffic then flows through the tunnel. Then its ends: the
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
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/route.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/topology/topology.h"
#include "testing/xdrive/xdrive.h"
#include "testing/xvfb/xvfb.h"
#include "transport/base/settings.h"

namespace {

namespace fs = std::filesystem;
namespace ns = qor::testing::netns;
namespace support = qor::testing::support;
namespace topo = qor::testing::topology;
namespace xd = qor::testing::xdrive;
using namespace std::chrono_literals;

// The test back end signs any number in with this code as this user.
constexpr uint64_t kUid = 10001;
constexpr const char* kToken = "token-10001";
constexpr const char* kPhone = "13800138000";
constexpr const char* kSmsCode = "123456";
constexpr const char* kTunName = "qortap0";
constexpr const char* kTunRemote = "10.128.225.117";
// A start of the program: a quiet machine's plain build with a wide margin
// (the kit scales it for sanitizer builds and busy machines).
constexpr auto kStartLimit = 60s;

// The cgroup v2 folder this process is in ("" where there is none).
std::string ownCgroupDir() {
    const auto loc = qor::platform::dnsfilter::locateCgroup2(support::readFile("/proc/self/mountinfo"),
                                                             support::readFile("/proc/self/cgroup"));
    return loc ? loc->mountPoint + (loc->path == "/" ? "" : loc->path) : "";
}

// The cgroups of the given program processes still there (other tests'
// copies of the program share the parent and are not looked at).
std::vector<std::string> programCgroups(const std::string& dir, const std::vector<pid_t>& pids) {
    std::vector<std::string> out;
    if (dir.empty()) return out;
    for (pid_t p : pids) {
        const std::string path = dir + "/qorclient-" + std::to_string(p);
        if (fs::exists(path)) out.push_back(path);
    }
    return out;
}

// The home page's states (named controls of the connect button).
constexpr const char* kHome = "velmar_before_btn";
constexpr const char* kConnecting = "velmar_connecting_btn";
constexpr const char* kConnected = "velmar_connected_btn";
// What the status line says when the access server cannot be reached.
constexpr const char* kReconnecting = "连接中断，正在重连…";
constexpr const char* kOutOfReachRetrying = "无法连接加速服务器，正在重试…";
constexpr const char* kOutOfReach = "无法连接加速服务器";

// The home page as a dump shows it: which of the connect button's three
// pages is up ("" when none), and the status line.
struct HomeState {
    std::string page, status;
};
HomeState homeState(const std::string& dump) {
    const auto ws = xd::parseDump(dump);
    HomeState h;
    if (xd::findShown(ws, kConnected))
        h.page = kConnected;
    else if (xd::findShown(ws, kConnecting))
        h.page = kConnecting;
    else if (xd::findShown(ws, kHome))
        h.page = kHome;
    if (const auto* c = xd::findShown(ws, "velmar_status")) h.status = c->text;
    return h;
}

// Short bounds for the program: a ping every second finds a silent path
// within some 6 s, and a login that has not come in 4 s counts as the
// server out of reach.
constexpr const char* kShortBounds = "pingSeconds=1\nunreachableSeconds=4\n";

class ProgramRoad : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces, TUN, nftables)");
        QOR_REQUIRE_PREREQ(ns::haveTun(), "no /dev/net/tun");
        topo::TopologyConfig cfg;
        cfg.logins = {{kUid, kToken, 0}};
        cfg.webBytes = 256 * 1024;
        std::string err;
        topo_ = topo::Topology::create(cfg, &err);
        QOR_REQUIRE_PREREQ(topo_ != nullptr, err);
        QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
        dir_ = topo_->folder();
        runtime_ = dir_ + "/xdg";
        ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
        cgroupDir_ = ownCgroupDir();

        // An X server of the test's own, in this namespace.
        xvfb_ = std::make_unique<qor::testing::Xvfb>();
        std::string xerr;
        const bool xvfbStarted = xvfb_->start(xerr);
        QOR_REQUIRE_PREREQ(xvfbStarted, "no Xvfb: " + xerr);

        // The back end hands out the topology's access server, unless the
        // test names other entries.
        xd::ProcessSetup backend;
        backend.argv = {QOR_BACKEND_EXE};
        if (accessServers_.empty())
            accessServers_ = {std::string(topo::kAccessAddr) + ":" + std::to_string(topo::kAccessPort)};
        for (const auto& e : accessServers_) {
            backend.argv.push_back("--access-server");
            backend.argv.push_back(e);
        }
        backend.env = xd::environmentWith();
        backend.cwd = dir_;
        backend.output = dir_ + "/backend.log";
        backend_ = std::make_unique<xd::Process>(backend);
        const auto port = support::lineStartingWith(dir_ + "/backend.log", "port ");
        const auto ca = support::lineStartingWith(dir_ + "/backend.log", "ca ");
        ASSERT_TRUE(port && ca) << support::readFile(dir_ + "/backend.log");
        settings_ = topo_->programServiceSettings(*port, *ca);
    }

    void TearDown() override {
        clients_.clear();
        liftDrop();
        // The back end removes its folder (the CA it made) when it ends.
        if (backend_) backend_->stop(10s);
        backend_.reset();
        xvfb_.reset();
        topo_.reset();
    }

    using Program = xd::Program;

    // Starts qorclient from its install folder (settings pointing at the
    // topology written on the first start only).
    Program& start(const std::string& name) {
        xd::ProgramSetup s;
        s.exe = QOR_CLIENT_EXE;
        s.install = dir_ + "/" + name;
        s.display = xvfb_->display();
        s.runtime = runtime_;
        // The sign-in's key file goes to the test's own folder.
        s.configHome = dir_ + "/config";
        if (!fs::exists(s.install + "/qorclient")) {
            fs::create_directories(s.install);
            std::ofstream(s.install + "/app.ini") << settings_;
        }
        return clients_.emplace_back(s);
    }

    std::string shot(Program& p, const std::string& name) {
        const std::string path = std::string(QOR_TEST_ARTIFACTS) + "/program-road/" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" +
                                 name + ".png";
        const xd::Shot s = p.window().screenshot(path);
        EXPECT_TRUE(s.saved) << name;
        EXPECT_GT(s.colours, 20u) << name << ": a blank window";
        return path;
    }

    // From the first start to the connected page, with real input.
    void signInAndConnect(Program& p) {
        xd::ProgramWindow& w = p.window();
        ASSERT_TRUE(w.click("privacy_accept_btn", kStartLimit)) << w.failure() << "\n"
                                                                << w.lastDump() << p.output();
        shot(p, "01_privacy_accepted");
        ASSERT_NO_FATAL_FAILURE(signIn(p));
        connect(p);
    }

    // From the phone page to the home page (the number typed unless the
    // page shows it already, from an earlier sign-in).
    void signIn(Program& p, bool typeNumber = true) {
        xd::ProgramWindow& w = p.window();
        if (typeNumber) {
            ASSERT_TRUE(w.click("velmar_phoneno_txt"));
            ASSERT_TRUE(w.type(kPhone));
        }
        w.dumpUntil([](const std::string& d) { return xd::showsText(d, kPhone); }, 5s);
        shot(p, "02_phone");
        ASSERT_TRUE(w.click("velmar_phoneno_btn"));
        ASSERT_TRUE(w.click("velmar_smscode_txt")) << w.lastDump();
        ASSERT_TRUE(w.type(kSmsCode));
        shot(p, "03_sms");
        ASSERT_TRUE(w.click("velmar_smscode_send_btn")) << w.lastDump();
    }

    void connect(Program& p) {
        xd::ProgramWindow& w = p.window();
        ASSERT_TRUE(w.click(kHome, 15s)) << w.failure() << "\n" << w.lastDump() << p.output();
        shot(p, "04_home_clicked");
        const std::string d = w.dumpUntil(
            [](const std::string& s) { return xd::findShown(xd::parseDump(s), kConnected) != nullptr; }, 20s);
        ASSERT_NE(xd::findShown(xd::parseDump(d), kConnected), nullptr) << w.failure() << "\n"
                                                                        << d << p.output();
        shot(p, "05_connected");
    }

    // UDP from (the input hook: a path gone silent, sends still succeed) or
    // to (the output hook: sends fail) the access server dropped in the
    // client namespace, by a table of the test's own; lifted by liftDrop.
    void dropAccessUdp(const char* hook) {
        const std::string table = "qor_test_drop";
        const std::vector<std::vector<std::string>> cmds = {
            {"nft", "add", "table", "inet", table},
            {"nft", "add", "chain", "inet", table, "c",
             std::string("{ type filter hook ") + hook + " priority 0; }"},
            {"nft", "add", "rule", "inet", table, "c", "ip", std::string(hook) == "input" ? "saddr" : "daddr",
             topo::kAccessAddr, "meta", "l4proto", "udp", "drop"}};
        for (const auto& c : cmds) {
            const auto r = support::runProgram(c);
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        dropped_ = true;
    }
    void liftDrop() {
        if (!dropped_) return;
        const auto r = support::runProgram({"nft", "delete", "table", "inet", "qor_test_drop"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        dropped_ = false;
    }
    // Dumps until the home page shows the page and status (any status when
    // empty); the last state seen.
    HomeState waitForHome(Program& p, const std::string& page, const std::string& status,
                          std::chrono::milliseconds limit) {
        const std::string d = p.window().dumpUntil(
            [&](const std::string& x) {
                const HomeState h = homeState(x);
                return h.page == page && (status.empty() || h.status == status);
            },
            limit);
        return homeState(d);
    }

    // The tunnel of the connect, its routes, filters and resolver, and the
    // pin of the access server are gone from the client namespace.
    void expectTunnelGone() {
        EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 5s));
        EXPECT_FALSE(ns::hasRoute("0.0.0.0", 1, kTunRemote));
        EXPECT_FALSE(ns::hasRoute("128.0.0.0", 1, kTunRemote));
        EXPECT_FALSE(ns::hasRoute(topo::kDnsHost, 32, kTunRemote));
        EXPECT_FALSE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr));
        EXPECT_EQ(ns::nftTables().find("qor_dnsguard_"), std::string::npos) << ns::nftTables();
        EXPECT_EQ(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    }

    // Nothing the connect set up is left in the client namespace: the
    // tunnel's part, and the programs' cgroups.
    void expectNothingLeft() {
        expectTunnelGone();
        std::vector<pid_t> pids;
        for (const auto& c : clients_)
            pids.push_back(c.pid());
        EXPECT_TRUE(support::eventually([&] { return programCgroups(cgroupDir_, pids).empty(); }, 5s))
            << programCgroups(cgroupDir_, pids).front();
    }

    bool dropped_ = false;
    std::vector<std::string> accessServers_;  // what account.GetAccessServer hands out
    std::unique_ptr<topo::Topology> topo_;
    std::unique_ptr<qor::testing::Xvfb> xvfb_;
    std::unique_ptr<xd::Process> backend_;
    std::deque<Program> clients_;  // references stay valid as it grows
    std::string dir_, runtime_, settings_, cgroupDir_;
};

size_t countTo(const std::vector<std::string>& packets, uint8_t proto, const char* dst) {
    size_t n = 0;
    for (const auto& p : packets) {
        if (p.size() < 20) continue;
        uint32_t d = 0;
        std::memcpy(&d, p.data() + 16, 4);
        n += static_cast<uint8_t>(p[9]) == proto && d == ns::ipv4(dst);
    }
    return n;
}

bool sawTo(const std::vector<std::string>& packets, uint8_t proto, const char* dst) {
    return countTo(packets, proto, dst) > 0;
}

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
