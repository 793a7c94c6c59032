#pragma once
// The fixture of the road with the real program: the gateway topology built
// around the test process (which becomes the client namespace), an Xvfb
// display and the test back end in it, and the program started from an
// install folder of the test's own, signed in and connected through its
// pages with real input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/topology/topology.h"
#include "testing/xdrive/xdrive.h"
#include "testing/xvfb/xvfb.h"

namespace qor_program_road {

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
inline std::string ownCgroupDir() {
    const auto loc = qor::platform::dnsfilter::locateCgroup2(support::readFile("/proc/self/mountinfo"),
                                                             support::readFile("/proc/self/cgroup"));
    return loc ? loc->mountPoint + (loc->path == "/" ? "" : loc->path) : "";
}

// The cgroups of the given program processes still there (other tests'
// copies of the program share the parent and are not looked at).
inline std::vector<std::string> programCgroups(const std::string& dir, const std::vector<pid_t>& pids) {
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
inline HomeState homeState(const std::string& dump) {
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
        cfg.etcOnDisk = etcOnDisk_;
        cfg.ipv6 = ipv6_;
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

    // What a fixture of its own changes in how the program starts (the
    // user it runs as, its folders, its environment).
    virtual void startAs(xd::ProgramSetup&) {}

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
        startAs(s);
        if (!fs::exists(s.install + "/qorclient")) {
            fs::create_directories(s.install);
            std::ofstream(s.install + "/app.ini") << settings_;
        }
        // Run as a user, the program keeps its sign-in in its own settings.
        if (s.isolation.uid != 0) {
            EXPECT_EQ(chown((s.install + "/app.ini").c_str(), s.isolation.uid, s.isolation.uid), 0);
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

    // A day's use of the one window: from connected, disconnected and
    // connected again `times` times, the page fetched whole through each new
    // tunnel; connected at the end. A second connect once failed while the
    // first had worked.
    void connectAgain(Program& p, int times) {
        for (int i = 0; i < times; ++i) {
            SCOPED_TRACE("connect " + std::to_string(i + 2) + " of the window");
            ASSERT_TRUE(p.window().click(kConnected));
            ASSERT_EQ(waitForHome(p, kHome, "", 15s).page, kHome) << p.window().lastDump();
            expectTunnelGone();
            ASSERT_NO_FATAL_FAILURE(connect(p));
            const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath);
            ASSERT_TRUE(page.has_value());
            EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
        }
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
    // Whoever gives them back (the program, or the helper after its
    // client's end) may still be at it: each is waited for.
    void expectTunnelGone() {
        EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 5s));
        EXPECT_TRUE(support::eventually([] { return !ns::hasRoute("0.0.0.0", 1, kTunRemote); }, 5s));
        EXPECT_TRUE(support::eventually([] { return !ns::hasRoute("128.0.0.0", 1, kTunRemote); }, 5s));
        EXPECT_TRUE(support::eventually([] { return !ns::hasRoute(topo::kDnsHost, 32, kTunRemote); }, 5s));
        EXPECT_TRUE(
            support::eventually([] { return !ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr); }, 5s));
        EXPECT_TRUE(support::eventually(
            [] { return ns::nftTables().find("qor_dnsguard_") == std::string::npos; }, 5s))
            << ns::nftTables();
        EXPECT_TRUE(support::eventually(
            [] { return support::readFile("/etc/resolv.conf") == topo::kOriginalResolvConf; }, 5s));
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
    bool etcOnDisk_ = false;                  // /etc on the disk of the topology's folder
    bool ipv6_ = false;                       // IPv6 on the physical link and to the internet
    std::vector<std::string> accessServers_;  // what account.GetAccessServer hands out
    std::unique_ptr<topo::Topology> topo_;
    std::unique_ptr<qor::testing::Xvfb> xvfb_;
    std::unique_ptr<xd::Process> backend_;
    std::deque<Program> clients_;  // references stay valid as it grows
    std::string dir_, runtime_, settings_, cgroupDir_;
};

inline size_t countTo(const std::vector<std::string>& packets, uint8_t proto, const char* dst) {
    size_t n = 0;
    for (const auto& p : packets) {
        if (p.size() < 20) continue;
        uint32_t d = 0;
        std::memcpy(&d, p.data() + 16, 4);
        n += static_cast<uint8_t>(p[9]) == proto && d == ns::ipv4(dst);
    }
    return n;
}

inline bool sawTo(const std::vector<std::string>& packets, uint8_t proto, const char* dst) {
    return countTo(packets, proto, dst) > 0;
}

}  // namespace qor_program_road
