// The guard's road with the real program, as root alone and as a user with
// its helper: what a connected machine sends goes through the tunnel or
// nowhere. A browser the window's link opener starts, a public range a
// network claims as its own, routes and rules of other programs that win
// over the tunnel's, a second start of the other kind beside a live tunnel,
// and a helper killed with its whole cgroup. Each is judged by where the
// packets went (the client's physical link counted inside the test's
// namespaces) and by what the window says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/program/program_road_user_fixture.h"

namespace {

using namespace qor_program_road;

enum class Kind {
    Root,  // the window run as root, alone
    User,  // the window run as a user, its helper doing what needs root
};

void PrintTo(Kind k, std::ostream* os) {
    *os << (k == Kind::Root ? "root" : "user");
}

// What the window says when the tunnel's traffic is held by another
// program's route, and when another account's tunnel stands.
constexpr const char* kRoutesHeld = "其他程序修改了路由，流量已暂停";
constexpr const char* kAnotherTunnel = "另一个账户的加速连接正在运行";
constexpr const char* kDnsShut = "DNS 仍被上次运行关闭，连接一次即可恢复";

// An address of the lower half (0.0.0.0/1) on the far side: the internet
// namespace answers on it, so a probe reaches it through the tunnel.
constexpr const char* kLowerHost = "100.64.0.7";
// A public range a network hands out as the link's own, and its peer on the
// far side of the physical link.
constexpr const char* kClaimedAddr = "198.18.5.2";
constexpr const char* kClaimedPeer = "198.18.5.1";

// Runs each `ip` command in the calling thread's namespace; the first
// failure's text, or "".
std::string runIp(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands) {
        std::vector<std::string> args{"ip"};
        args.insert(args.end(), c.begin(), c.end());
        const auto run = support::runProgram(args);
        if (run.exitCode != 0) return "ip " + c.front() + " " + (c.size() > 1 ? c[1] : "") + ": " + run.err;
    }
    return {};
}

// The same in the namespace nsFd (its own thread, forked from there).
std::string runIpIn(int nsFd, const std::vector<std::vector<std::string>>& commands) {
    std::string why;
    const int rc = topo::runInNamespace(nsFd, [&] {
        why = runIp(commands);
        return 0;
    });
    return rc == 0 ? why : "cannot enter the namespace";
}

// TCP and UDP departures (destination and source port) to addr on the
// physical link.
size_t departuresTo(const topo::LinkCounts& c, const std::string& addr) {
    return static_cast<size_t>(std::count_if(c.otherOutDepartures.begin(), c.otherOutDepartures.end(),
                                             [&](const topo::Departure& d) { return d.address == addr; }));
}

// A few UDP datagrams to addr (each from a socket of its own); whether an
// answer came does not matter.
void sendUdp(const char* addr, int n = 5) {
    for (int i = 0; i < n; ++i)
        topo::probe::udpEcho(addr, topo::kEchoPort, "guard-road", 200);
}

class ProgramRoadGuard : public ProgramRoadAsUser, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        ProgramRoadAsUser::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The lower half's far end.
        ASSERT_EQ(runIpIn(topo_->internetNamespace(),
                          {{"addr", "add", std::string(kLowerHost) + "/32", "dev", "lo"}}),
                  "");
        ASSERT_EQ(runIpIn(topo_->serverNamespace(),
                          {{"route", "add", std::string(kLowerHost) + "/32", "via", "203.0.113.2"}}),
                  "");
    }
    void TearDown() override {
        ProgramRoadAsUser::TearDown();
        standIn_.reset();
        if (!pair_.empty()) removeCgroupTree(pair_);
        cgroup_.reset();
    }

    bool user() const { return kind_ == Kind::User; }
    void startAs(xd::ProgramSetup& s) override {
        if (user()) ProgramRoadAsUser::startAs(s);
        s.env.insert(s.env.end(), extraEnv_.begin(), extraEnv_.end());
    }
    Program& startKind(Kind k, const std::string& name) {
        kind_ = k;
        return start(name);
    }

    // The window's state (its connect button's page and status line) as
    // the state wanted within the bound; the last seen.
    HomeState waitFor(Program& p, const char* page, const char* status,
                      std::chrono::milliseconds limit = 20s) {
        return waitForHome(p, page, status, limit);
    }

    // Sign-in and the connect click, without waiting for the connected page.
    void signInAndClickConnect(Program& p) {
        xd::ProgramWindow& w = p.window();
        ASSERT_TRUE(w.click("privacy_accept_btn", kStartLimit)) << w.failure() << "\n"
                                                                << w.lastDump() << p.output();
        ASSERT_NO_FATAL_FAILURE(signIn(p));
        ASSERT_TRUE(w.click(kHome, 15s)) << w.failure() << "\n" << w.lastDump() << p.output();
    }

    // A cgroup of the test's own, given to the user as a desktop session's
    // scope is, with pid moved into it.
    void delegateCgroupTo(pid_t pid) {
        cgroup_ = std::make_unique<ns::OwnCgroup>();
        ASSERT_EQ(cgroup_->error(), "");
        QOR_REQUIRE_PREREQ(!cgroup_->dir().empty(), "no cgroup v2 here");
        pair_ = cgroup_->dir() + "/session";
        ASSERT_EQ(mkdir(pair_.c_str(), 0755), 0);
        for (const std::string f : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"})
            ASSERT_EQ(chown((pair_ + f).c_str(), kUser, kUser), 0) << f;
        const std::string text = std::to_string(pid);
        support::writeFile(pair_ + "/cgroup.procs", text);
        ASSERT_NE(support::readFile(pair_ + "/cgroup.procs").find(text), std::string::npos) << pair_;
    }

    // SIGTERM runs the full close: nothing of the tunnel stays.
    void endProgram(Program& p) {
        ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
        const auto status = p.waitExit(15s);
        ASSERT_TRUE(status.has_value()) << p.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.output();
        expectNothingLeft();
    }

    Kind kind_ = Kind::Root;
    std::vector<std::string> extraEnv_;
    std::unique_ptr<support::TempDir> standIn_;
    std::unique_ptr<ns::OwnCgroup> cgroup_;
    std::string pair_;
};

// The link opener's browser (a stand-in xdg-open first on the window's
// PATH, which starts a "browser" that outlives it and sends UDP to the
// internet's echo host while a route of someone's sends that range past the
// tunnel, and to the internet's IPv6 address), and a public range the link claims as its own network with a
// peer there: nothing of either leaves on the physical link in the clear.
class ProgramRoadGuardOpener : public ProgramRoadGuard {
protected:
    // The link and the internet have IPv6 too, which the tunnel does not
    // carry: only link-local IPv6 leaves while connected.
    ProgramRoadGuardOpener() { ipv6_ = true; }
};

TEST_P(ProgramRoadGuardOpener, NeitherTheOpenersBrowserNorAClaimedPublicNetworkSendsInTheClear) {
    // The stand-in: a folder every account may pass, its reports in a
    // folder every account may write.
    standIn_ = std::make_unique<support::TempDir>("qor-road-opener");
    const std::string bin = standIn_->path() + "/bin", out = standIn_->path() + "/out";
    ASSERT_EQ(chmod(standIn_->path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    std::ofstream(bin + "/xdg-open") << "#!/bin/bash\n"
                                        "# The browser outlives its opener, as a real one does.\n"
                                        "setsid bash -c '\n"
                                        "  cat /proc/self/cgroup > " +
                                            out +
                                            "/browser.cgroup\n"
                                            "  n=0\n"
                                            "  for i in $(seq 1 30); do\n"
                                            "    n=$((n+1))\n"
                                            "    printf browser 2>/dev/null > /dev/udp/" +
                                            topo::kEchoHost + "/" + std::to_string(topo::kEchoPort) +
                                            "\n"
                                            "    printf browser 2>/dev/null > /dev/udp/" +
                                            topo::kInternetAddr6 + "/" + std::to_string(topo::kEchoPort) +
                                            "\n"
                                            "    sleep 0.05\n"
                                            "  done\n"
                                            "  echo $n > " +
                                            out + "/browser.sent.tmp && mv " + out + "/browser.sent.tmp " +
                                            out +
                                            "/browser.sent\n"
                                            "' </dev/null >/dev/null 2>&1 &\n"
                                            "exit 0\n";
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    extraEnv_ = {"PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin"};

    // The network's claim, and its peer across the link (reachable in the
    // clear before the connect).
    ASSERT_EQ(runIp({{"addr", "add", std::string(kClaimedAddr) + "/24", "dev", topo::kClientPhysIf}}), "");
    ASSERT_EQ(runIpIn(topo_->serverNamespace(),
                      {{"addr", "add", std::string(kClaimedPeer) + "/24", "dev", "qs-down"}}),
              "");
    ASSERT_TRUE(support::eventually([] { return topo::probe::ping(kClaimedPeer, 500); }, 10s))
        << "the claimed network's peer does not answer before the connect";
    // Before the connect the browser's IPv6 sends leave on the link: the row
    // can see them.
    topo_->resetPhysicalLinkCounts();
    EXPECT_EQ(support::runProgram({"bash", "-c",
                                   std::string("printf x > /dev/udp/") + topo::kInternetAddr6 + "/" +
                                       std::to_string(topo::kEchoPort)})
                  .exitCode,
              0);
    EXPECT_GT(departuresTo(topo_->physicalLinkCounts(), topo::kInternetAddr6), 0u);

    Program& p = startKind(GetParam(), "install");
    if (user()) {
        // A desktop starts the window in a cgroup delegated to its user (a
        // session's scope): what the window starts can go back there from
        // the cgroup the helper makes for it.
        ASSERT_NO_FATAL_FAILURE(delegateCgroupTo(p.pid()));
    }
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p)) << (user() ? helperLog() : "");

    // The claimed public network: tunnelled or dropped, never in the clear.
    topo_->resetPhysicalLinkCounts();
    sendUdp(kClaimedPeer);
    topo::probe::ping(kClaimedPeer, 300);
    topo::LinkCounts c = topo_->physicalLinkCounts();
    EXPECT_EQ(departuresTo(c, kClaimedPeer), 0u) << c.otherOutDestinations;

    // Someone's route sends the internet's range past the tunnel; then the
    // payment link is opened (Alipay on the buy page).
    ASSERT_EQ(runIp({{"route", "add", "203.0.113.0/24", "via", topo::kRouterAddr}}), "");
    topo_->resetPhysicalLinkCounts();
    xd::ProgramWindow& w = p.window();
    ASSERT_TRUE(w.click("velmar_main_buy_btn")) << w.failure() << "\n" << w.lastDump();
    // The pay button names the price once the catalogue is in (its arrival
    // sets the page up afresh: Alipay is chosen after it).
    const std::string priced = w.dumpUntil(
        [](const std::string& d) {
            const auto ws = xd::parseDump(d);
            const auto* b = xd::findShown(ws, "velmar_buy_btn");
            return b && b->text.rfind("确认支付", 0) == 0 && b->text.size() > std::string("确认支付").size();
        },
        15s);
    ASSERT_NE(xd::findShown(xd::parseDump(priced), "velmar_buy_btn"), nullptr) << priced;
    ASSERT_TRUE(w.click("payment_alipay_radiobox")) << w.failure() << "\n" << w.lastDump();
    ASSERT_TRUE(w.click("velmar_buy_btn")) << w.failure() << "\n" << w.lastDump();
    // The Alipay page says to finish paying in the browser.
    const std::string paying = w.dumpUntil(
        [](const std::string& d) { return xd::findShown(xd::parseDump(d), "tab_velmar_alipay") != nullptr; },
        15s);
    ASSERT_NE(xd::findShown(xd::parseDump(paying), "tab_velmar_alipay"), nullptr) << paying << p.output();
    const auto sent = support::lineStartingWith(out + "/browser.sent", "", 30s);
    ASSERT_TRUE(sent.has_value()) << "the opener's browser never ran\n"
                                  << p.output() << w.lastDump()
                                  << support::readFile(p.install() + "/app.log");
    EXPECT_EQ(std::atoi(sent->c_str()), 30) << "the browser did not try every send";
    c = topo_->physicalLinkCounts();
    EXPECT_EQ(departuresTo(c, topo::kInternetAddr6), 0u)
        << c.otherOutDestinations << "\nthe browser's cgroup: " << support::readFile(out + "/browser.cgroup");
    EXPECT_EQ(departuresTo(c, topo::kEchoHost), 0u)
        << c.otherOutDestinations << "\nthe browser's cgroup: " << support::readFile(out + "/browser.cgroup");
    EXPECT_EQ(runIp({{"route", "del", "203.0.113.0/24", "via", topo::kRouterAddr}}), "");
    endProgram(p);
}

// Routes and rules of others that win over the tunnel's, and a connect
// pressed while another route holds the lower half: nothing goes in the
// clear, the window says the traffic is held (never connected) within
// seconds, and once the route goes the tunnel's is in place and the window
// connected again.
TEST_P(ProgramRoadGuard, RoutesOfOthersThatWinHoldTheTrafficAndTheWindowSaysSo) {
    const std::string via = topo::kRouterAddr;
    // The connect while another route holds 0.0.0.0/1 at the tunnel's metric.
    ASSERT_EQ(runIp({{"route", "add", "0.0.0.0/1", "via", via, "metric", "1"}}), "");
    Program& p = startKind(GetParam(), "install");
    ASSERT_NO_FATAL_FAILURE(signInAndClickConnect(p)) << (user() ? helperLog() : "");
    HomeState h = waitFor(p, kConnecting, kRoutesHeld);
    EXPECT_EQ(h.status, kRoutesHeld) << h.page << "\n" << p.window().lastDump() << p.output();
    shot(p, "held_at_connect");
    topo_->resetPhysicalLinkCounts();
    sendUdp(kLowerHost);
    topo::LinkCounts c = topo_->physicalLinkCounts();
    EXPECT_EQ(departuresTo(c, kLowerHost), 0u) << c.otherOutDestinations;
    ASSERT_EQ(runIp({{"route", "del", "0.0.0.0/1", "via", via, "metric", "1"}}), "");
    EXPECT_TRUE(support::eventually([] { return ns::hasRoute("0.0.0.0", 1, kTunRemote); }, 10s))
        << "the tunnel's route was not added once the other went";
    h = waitFor(p, kConnected, "");
    ASSERT_EQ(h.page, kConnected) << h.status << "\n" << p.window().lastDump() << p.output();
    EXPECT_TRUE(support::eventually([] { return topo::probe::ping(kLowerHost, 500); }, 10s));
    EXPECT_TRUE(sawTo(topo_->gateway().packetsToTun(), IPPROTO_ICMP, kLowerHost));

    struct Row {
        const char* what;
        std::vector<std::vector<std::string>> add, remove;
        const char* probe;  // an address the change sends past the tunnel
    };
    const Row rows[] = {
        {"a more specific route through the physical gateway",
         {{"route", "add", "203.0.113.0/24", "via", via}},
         {{"route", "del", "203.0.113.0/24", "via", via}},
         topo::kEchoHost},
        {"a rule to a table with a default route through the physical gateway",
         {{"route", "add", "default", "via", via, "table", "100"},
          {"rule", "add", "pref", "100", "table", "100"}},
         {{"rule", "del", "pref", "100"}, {"route", "del", "default", "via", via, "table", "100"}},
         topo::kEchoHost},
        {"the lower half at metric 0 beside the tunnel's",
         {{"route", "add", "0.0.0.0/1", "via", via, "metric", "0"}},
         {{"route", "del", "0.0.0.0/1", "via", via, "metric", "0"}},
         kLowerHost},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(runIp(row.add), "");
        h = waitFor(p, kConnecting, kRoutesHeld);
        EXPECT_EQ(h.status, kRoutesHeld) << h.page << "\n" << p.window().lastDump();
        shot(p, "held_" + std::to_string(++n));
        topo_->resetPhysicalLinkCounts();
        sendUdp(row.probe);
        c = topo_->physicalLinkCounts();
        EXPECT_EQ(departuresTo(c, row.probe), 0u) << c.otherOutDestinations;
        ASSERT_EQ(runIp(row.remove), "");
        h = waitFor(p, kConnected, "");
        EXPECT_EQ(h.page, kConnected) << h.status << "\n" << p.window().lastDump();
    }
    endProgram(p);
}

// A second start of the other kind beside a connected one (the helper
// started beside the root client's tunnel, and a user's window then; the
// root client beside a user's helper-backed tunnel): each took the other's
// state for a dead run's and put the original resolver back under the live
// tunnel. Now the helper touches nothing of it, the user's window does not
// start beside root's (one copy a machine), the root client's connect is
// refused with the window saying another account's connection runs, and
// the live copy's lookups still go to the tunnel's DNS server throughout.
TEST_P(ProgramRoadGuard, ASecondStartOfTheOtherKindIsRefusedAndTheLiveTunnelStillResolves) {
    const Kind first = GetParam(), second = first == Kind::Root ? Kind::User : Kind::Root;
    // The helper starts after the root client's tunnel stands.
    if (first == Kind::Root) helper_->stop(10s);
    Program& live = startKind(first, "first");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(live)) << helperLog();
    if (first == Kind::Root) {
        ASSERT_TRUE(startHelper());
    }
    const std::string resolver = support::readFile("/etc/resolv.conf");
    ASSERT_NE(resolver, topo::kOriginalResolvConf);

    auto liveResolves = [&](const char* when) {
        SCOPED_TRACE(when);
        const size_t before = countTo(topo_->gateway().packetsToTun(), IPPROTO_UDP, topo::kDnsHost);
        EXPECT_EQ(topo::probe::resolve(topo::kWebName), std::vector<std::string>{topo::kWebHost});
        EXPECT_GT(countTo(topo_->gateway().packetsToTun(), IPPROTO_UDP, topo::kDnsHost), before)
            << "the lookup did not go through the tunnel";
        EXPECT_EQ(support::readFile("/etc/resolv.conf"), resolver);
        EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, kTunRemote));
        EXPECT_TRUE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr)) << "the live copy's pin went";
        EXPECT_EQ(homeState(live.window().dump()).page, kConnected);
    };
    liveResolves("beside the start");

    Program& other = startKind(second, "second");
    if (second == Kind::User) {
        // A user's copy does not start beside root's: it says so and ends.
        const std::string d = other.window().dumpUntil(
            [](const std::string& x) { return xd::showsText(x, "只能运行一个实例!"); }, kStartLimit);
        ASSERT_TRUE(xd::showsText(d, "只能运行一个实例!")) << other.window().failure() << "\n"
                                                           << d << other.output();
        liveResolves("beside the second start");
        ASSERT_TRUE(other.window().click("button1st")) << d;
    } else {
        ASSERT_NO_FATAL_FAILURE(signInAndClickConnect(other)) << helperLog();
        const HomeState h = waitFor(other, kHome, kAnotherTunnel, 30s);
        EXPECT_EQ(h.status, kAnotherTunnel) << h.page << "\n" << other.window().lastDump() << other.output();
        shot(other, "another_accounts_connection");
        liveResolves("after the refused connect");
        ASSERT_EQ(kill(other.pid(), SIGTERM), 0);
    }
    const auto status = other.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << other.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << other.output();
    liveResolves("after the second closed");
    endProgram(live);
}

// The user's window and its helper, the helper run in a cgroup of its own
// as a service manager runs it.
class ProgramRoadGuardUser : public ProgramRoadGuard {
protected:
    ProgramRoadGuardUser() { etcOnDisk_ = true; }
};

// The helper's cgroup killed while connected (what a service manager's
// stop does: the helper and its resolver guard with it), the window closed,
// then started alone: DNS stayed shut and the window's start said nothing
// of it (the file's advice to start the program was wrong without root).
// Now the window says DNS is shut by a dead run and that a connect gives it
// back; the helper's next start does.
TEST_F(ProgramRoadGuardUser, AfterTheHelpersCgroupIsKilledTheWindowStartedAloneSaysDnsIsShut) {
    cgroup_ = std::make_unique<ns::OwnCgroup>();
    ASSERT_EQ(cgroup_->error(), "");
    QOR_REQUIRE_PREREQ(!cgroup_->dir().empty(), "no cgroup v2 here");
    pair_ = cgroup_->dir() + "/helper";
    ASSERT_EQ(mkdir(pair_.c_str(), 0755), 0);
    const std::string helperPid = std::to_string(helper_->pid());
    support::writeFile(pair_ + "/cgroup.procs", helperPid);
    ASSERT_NE(support::readFile(pair_ + "/cgroup.procs").find(helperPid), std::string::npos);

    Program& p = startKind(Kind::User, "install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p)) << helperLog();
    ASSERT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);

    // Every process of the helper's cgroup, its guard included, at once as
    // a service manager's stop kills them: frozen first, so that none runs
    // between two kills. Killed one by one while running, a guard that
    // outlived the helper for a moment put DNS back as it should, and a
    // helper that outlived its guard started a new one that was not on the
    // list.
    support::writeFile(pair_ + "/cgroup.freeze", "1");
    ASSERT_TRUE(support::eventually([&] {
        return support::readFile(pair_ + "/cgroup.events").find("frozen 1") != std::string::npos;
    })) << support::readFile(pair_ + "/cgroup.events");
    const std::string procs = support::readFile(pair_ + "/cgroup.procs");
    size_t killed = 0;
    for (size_t from = 0, nl; (nl = procs.find('\n', from)) != std::string::npos; from = nl + 1)
        killed += kill(std::stoi(procs.substr(from, nl - from)), SIGKILL) == 0;
    EXPECT_GE(killed, 2u) << "the helper's guard was not in its cgroup";
    EXPECT_TRUE(support::eventually([&] {
        return support::readFile(pair_ + "/cgroup.events").find("populated 0") != std::string::npos;
    })) << support::readFile(pair_ + "/cgroup.procs");
    ASSERT_TRUE(helper_->waitExit(10s).has_value());
    EXPECT_EQ(waitForHome(p, kHome, "", 15s).page, kHome) << p.window().lastDump();
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    ASSERT_TRUE(p.waitExit(15s).has_value()) << p.output();
    ASSERT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf)
        << "DNS was given back without the helper: the row shows nothing";

    Program& alone = startKind(Kind::User, "install");
    const std::string first = alone.window().dumpUntil(
        [](const std::string& d) {
            const auto ws = xd::parseDump(d);
            return xd::findShown(ws, kHome) || xd::findShown(ws, "velmar_phoneno_btn");
        },
        kStartLimit);
    if (xd::findShown(xd::parseDump(first), "velmar_phoneno_btn")) {
        ASSERT_NO_FATAL_FAILURE(signIn(alone, !xd::showsText(first, kPhone)));
    }
    const HomeState h = waitForHome(alone, kHome, kDnsShut, kStartLimit);
    EXPECT_EQ(h.status, kDnsShut) << h.page << "\n" << alone.window().lastDump() << alone.output();
    shot(alone, "dns_shut_by_a_dead_run");

    // The way out: the helper's next start (the next connect's) gives DNS back.
    ASSERT_TRUE(startHelper());
    EXPECT_TRUE(support::eventually(
        [] { return support::readFile("/etc/resolv.conf") == topo::kOriginalResolvConf; }, 10s))
        << support::readFile("/etc/resolv.conf") << helperLog();
    EXPECT_TRUE(
        support::eventually([] { return !ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr); }, 10s))
        << "the killed helper's pin stayed past its next start\n"
        << helperLog();
    endProgram(alone);
}

// A second account (uid 65533) with a window and a helper of its own,
// beside the first one's.
class ProgramRoadTwoAccounts : public ProgramRoadGuard {
protected:
    static constexpr uid_t kOther = 65533;
    void SetUp() override {
        ProgramRoadGuard::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        other_ = own_->path() + "/other";
        for (const std::string& d : {other_, other_ + "/home", other_ + "/xdg"}) {
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
            ASSERT_EQ(chown(d.c_str(), kOther, kOther), 0) << d;
        }
        ASSERT_EQ(mkdir((own_->path() + "/helper2").c_str(), 0711), 0);
        sock2_ = own_->path() + "/helper2/helper.sock";
        xd::ProcessSetup h;
        h.argv = {QOR_HELPER_EXE,
                  "--socket",
                  sock2_,
                  "--allow-uid",
                  std::to_string(kOther),
                  "--log-file",
                  own_->path() + "/helper2.log"};
        h.env = xd::environmentWith();
        h.output = own_->path() + "/helper2.out";
        helper2_ = std::make_unique<xd::Process>(h);
        ASSERT_TRUE(support::eventually(
            [&] {
                struct stat st {};
                return lstat(sock2_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            },
            10s))
            << support::readFile(own_->path() + "/helper2.log");
    }
    void TearDown() override {
        clients_.clear();
        if (helper2_) helper2_->stop(10s);
        helper2_.reset();
        ProgramRoadGuard::TearDown();
    }
    void startAs(xd::ProgramSetup& s) override {
        ProgramRoadGuard::startAs(s);
        if (!asOther_) return;
        // The first account's folders and helper give way to this one's.
        for (const char* name : {"HOME=", "QOR_HELPER_SOCKET=", "XDG_CONFIG_HOME="})
            s.env.erase(std::remove_if(s.env.begin(), s.env.end(),
                                       [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                        s.env.end());
        s.isolation.uid = kOther;
        s.install = other_ + "/" + fs::path(s.install).filename().string();
        s.runtime = other_ + "/xdg";
        s.env.push_back("HOME=" + other_ + "/home");
        s.env.push_back("QOR_HELPER_SOCKET=" + sock2_);
        s.env.push_back("XDG_CONFIG_HOME=" + other_ + "/home/.config");
    }
    bool asOther_ = false;
    std::string other_, sock2_;
    std::unique_ptr<xd::Process> helper2_;
};

// Two accounts' helpers: the second account's connect beside the first's
// live tunnel once failed its device open as a fatal error of its own
// ("adapters in use") and the window ended. Now the window says another
// account's connection is running and goes on, and the first's lookups
// still go through its tunnel.
TEST_F(ProgramRoadTwoAccounts, ASecondAccountsConnectBesideALiveTunnelSaysAnotherAccountsConnectionRuns) {
    Program& live = startKind(Kind::User, "first");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(live)) << helperLog();
    const std::string resolver = support::readFile("/etc/resolv.conf");

    asOther_ = true;
    Program& other = startKind(Kind::User, "second");
    ASSERT_NO_FATAL_FAILURE(signInAndClickConnect(other)) << support::readFile(own_->path() + "/helper2.log");
    const HomeState h = waitFor(other, kHome, kAnotherTunnel, 30s);
    EXPECT_EQ(h.status, kAnotherTunnel) << h.page << "\n"
                                        << support::readFile(other.install() + "/app.log")
                                        << support::readFile(own_->path() + "/helper2.log");
    shot(other, "another_accounts_connection_through_its_helper");
    EXPECT_FALSE(other.waitExit(std::chrono::milliseconds(1)).has_value()) << "the window ended";

    const size_t before = countTo(topo_->gateway().packetsToTun(), IPPROTO_UDP, topo::kDnsHost);
    EXPECT_EQ(topo::probe::resolve(topo::kWebName), std::vector<std::string>{topo::kWebHost});
    EXPECT_GT(countTo(topo_->gateway().packetsToTun(), IPPROTO_UDP, topo::kDnsHost), before);
    EXPECT_EQ(support::readFile("/etc/resolv.conf"), resolver);
    EXPECT_EQ(homeState(live.window().dump()).page, kConnected);

    ASSERT_EQ(kill(other.pid(), SIGTERM), 0);
    const auto status = other.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << other.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << other.output();
    asOther_ = false;
    endProgram(live);
}

// The kinds, named for the test's name.
std::string kindName(const ::testing::TestParamInfo<Kind>& i) {
    return i.param == Kind::Root ? "Root" : "User";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProgramRoadGuard, ::testing::Values(Kind::Root, Kind::User), kindName);
INSTANTIATE_TEST_SUITE_P(Kinds, ProgramRoadGuardOpener, ::testing::Values(Kind::Root, Kind::User), kindName);

}  // namespace
