// The context's roads against fakes: start-up, connect, disconnect, close
// and cancel, and the fatal adapter failure.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/settings_store.h"
#include "app/user_center.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tun_operation.h"
#include "app_test_support.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"

using namespace qor::app;
using qor::appfakes::FakeServices;

namespace {

TEST(ServerHost, Cuts) {
    struct Row {
        const char* entry;
        const char* host;
        const char* byAddress;  // the entry with its host replaced by 192.0.2.7
    };
    const Row table[] = {
        {"udp://1.2.3.4:443", "1.2.3.4", "udp://192.0.2.7:443"},
        {"udp://host.example", "host.example", "udp://192.0.2.7"},
        {"plainhost", "plainhost", "192.0.2.7"},
        {"h.example:53", "h.example", "192.0.2.7:53"},
        {"udp://", "", "udp://192.0.2.7"},
        {"a/b/c:1", "c", "a/b/192.0.2.7:1"},
        {"udp://[::1]:443", "[::1]", "udp://192.0.2.7:443"},
    };
    for (const auto& r : table) {
        EXPECT_EQ(serverHost(r.entry), r.host) << r.entry;
        EXPECT_EQ(withHost(r.entry, "192.0.2.7"), r.byAddress) << r.entry;
    }
}

class Context : public apptest::InstallDir {
protected:
    void SetUp() override {
        InstallDir::SetUp();
        auto uc = UserCenter::instance();
        uc->connection = ConnectionState{};
        uc->accessLoggedIn = false;
        uc->tunRoutesReady = false;
        uc->status.Clear();
        fakes.names->emplace("h.example", std::vector<std::string>{"5.6.7.8", "5.6.7.9"});
        ctx = std::make_shared<AppContext>(fakes.services(), probe());
        ctx->uid = 1001;
        ctx->token = "ctx-token";
        ctx->servers = {"udp://1.2.3.4:443", "udp://h.example:53"};
    }

    static DeviceIdProbe probe() {
        DeviceIdProbe p;
        p.cpuid = [] { return CpuidLeaf0{0xD, 1, 2, 3}; };
        p.volumeSerial = [] { return std::optional<uint32_t>(77); };
        return p;
    }

    std::vector<std::string> calls() const { return fakes.log->calls(); }

    void expectNothingLeft() const {
        EXPECT_FALSE(fakes.tunnel->isOpen());
        EXPECT_FALSE(fakes.tunnel->readerRunning());
        EXPECT_FALSE(fakes.tunnel->tunnelRoutes());
        EXPECT_TRUE(fakes.tunnel->gatewayPins().empty());
        EXPECT_FALSE(ctx->tunnelUp());
        EXPECT_TRUE(ctx->pinnedHosts().empty());
    }

    FakeServices fakes;
    std::shared_ptr<AppContext> ctx;
};

TEST_F(Context, StartVpnPinsServersBeforeRoutingAndThenLogsIn) {
    ctx->startVpn();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "tun.init 1350 10.128.225.118 10.128.225.117",
                           "tun.open",
                           "tun.startReadThread",
                           "tun.pin 1.2.3.4",
                           "tun.pin 5.6.7.8",
                           "tun.pin 5.6.7.9",
                           "tun.setupRoutes",
                           "access.setUserAndConnect 1001",
                       }));
    EXPECT_EQ(fakes.tunnel->readCallback(), &forwardTunPacket);
    EXPECT_TRUE(UserCenter::instance()->tunRoutesReady);
    ASSERT_EQ(fakes.access->connects().size(), 1u);
    EXPECT_EQ(fakes.access->connects()[0].token, "ctx-token");
    // The session gets the addresses just pinned, never the names again.
    EXPECT_EQ(fakes.access->connects()[0].servers,
              (std::vector<std::string>{"udp://1.2.3.4:443", "udp://5.6.7.8:53", "udp://5.6.7.9:53"}));
    EXPECT_TRUE(ctx->tunnelUp());
}

TEST_F(Context, StopVpnUndoesTheConnectInReverse) {
    ctx->startVpn();
    UserCenter::instance()->accessLoggedIn = true;
    // The list changes while connected; what was pinned is what goes.
    ctx->servers = {"udp://9.9.9.9:443"};
    fakes.log->clear();
    ctx->stopVpn();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "access.logout",
                           "tun.removeRoutes",
                           "tun.unpin 1.2.3.4",
                           "tun.unpin 5.6.7.8",
                           "tun.unpin 5.6.7.9",
                           "tun.flushDnsCache",
                           "tun.stop",
                           "tun.waitReadThread",
                           "tun.close",
                       }));
    EXPECT_FALSE(UserCenter::instance()->accessLoggedIn);
    expectNothingLeft();

    // Down already: the tunnel part does nothing.
    fakes.log->clear();
    ctx->shutdownTunnel();
    EXPECT_TRUE(calls().empty());
}

// A host route the user had before the connect (same destination and
// metric) makes the pin fail as already there: the disconnect leaves it.
TEST_F(Context, DisconnectRemovesOnlyThePinsItAdded) {
    fakes.tunnel->addOwnRoute("5.6.7.8");
    ctx->startVpn();
    EXPECT_EQ(ctx->pinnedHosts().size(), 2u);
    fakes.log->clear();
    ctx->stopVpn();
    const auto c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "tun.unpin 5.6.7.8"), 0) << "the user's own route was removed";
    EXPECT_EQ(std::count(c.begin(), c.end(), "tun.unpin 1.2.3.4"), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), "tun.unpin 5.6.7.9"), 1);
    EXPECT_EQ(fakes.tunnel->gatewayPins(), (std::set<std::string>{"5.6.7.8"}));
    EXPECT_TRUE(ctx->pinnedHosts().empty());

    // Taking the servers' pins out by list leaves it as well.
    ctx->startVpn();
    ctx->removeServerBypassRoutes(ctx->servers);
    EXPECT_EQ(fakes.tunnel->gatewayPins(), (std::set<std::string>{"5.6.7.8"}));
    ctx->stopVpn();
}

// The program's end waits for the carrier of an adapter loss: once the join
// returns, the take-down has run to its end (no thread of it is left), and
// an end that comes later starts nothing.
TEST_F(Context, TunnelEndCarriersAreJoinedBeforeTheProgramEnds) {
    ctx->init();
    for (int loss = 0; loss < 3; ++loss) {
        ctx->startVpn();
        fakes.log->clear();
        fakes.tunnel->endOnItsOwn();
        if (loss < 2) {
            // Reaped at the next loss, or joined at the end.
            ASSERT_TRUE(qor::testing::support::eventually(
                [&] {
                    const auto c = calls();
                    return std::find(c.begin(), c.end(), "tun.close") != c.end();
                },
                std::chrono::seconds(5)));
        }
    }
    ctx->joinTunnelEndCarriers();
    const auto c = calls();
    EXPECT_NE(std::find(c.begin(), c.end(), "tun.close"), c.end()) << "the last take-down had not ended";
    expectNothingLeft();

    ctx->startVpn();
    fakes.log->clear();
    fakes.tunnel->endOnItsOwn();
    EXPECT_EQ(calls(), std::vector<std::string>{"tun.ended"});
    EXPECT_TRUE(ctx->tunnelUp());
    ctx->stopVpn();
}

TEST_F(Context, TunnelEndingOnItsOwnTakesTheConnectDownAndTellsTheWindow) {
    auto port = std::make_shared<qor::appfakes::FakeWindowPort>();
    int window = 0;
    port->addWindow(&window);
    qor::app::setWindowPort(port);
    MainDialogMessageNotify::instance()->setWindow(&window);
    ctx->init();
    ctx->startVpn();
    UserCenter::instance()->accessLoggedIn = true;
    fakes.log->clear();

    // The window hears why (it once heard only that it ended).
    fakes.tunnel->endOnItsOwn(qor::app::TunnelEnd::kRoutesTaken);
    ASSERT_TRUE(port->waitForMessages(1, 5000));
    const auto msg = port->messages().back();
    EXPECT_EQ(msg.message, qor::app::kWmConnectionState);
    EXPECT_EQ(msg.wParam, qor::app::kConnectionEnded);
    EXPECT_EQ(msg.lParam, static_cast<intptr_t>(qor::app::TunnelEnd::kRoutesTaken));
    // Taken down on the window's thread (counted once the run returns).
    EXPECT_TRUE(
        qor::testing::support::eventually([&] { return port->runs() >= 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(port->runs(), 1u);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "tun.ended",
                           "access.logout",
                           "tun.removeRoutes",
                           "tun.unpin 1.2.3.4",
                           "tun.unpin 5.6.7.8",
                           "tun.unpin 5.6.7.9",
                           "tun.flushDnsCache",
                           "tun.stop",
                           "tun.waitReadThread",
                           "tun.close",
                       }));
    EXPECT_FALSE(UserCenter::instance()->accessLoggedIn);
    expectNothingLeft();

    // A tunnel the user already took down has nothing left to end: its
    // take-down still runs on the window's thread, and finds nothing to do.
    fakes.log->clear();
    fakes.tunnel->endOnItsOwn();
    EXPECT_TRUE(qor::testing::support::eventually([&] { return port->runs() >= 2; }, std::chrono::seconds(5)))
        << "the second end never reached the window's thread";
    EXPECT_EQ(port->runs(), 2u);
    EXPECT_EQ(calls(), std::vector<std::string>{"tun.ended"});
    EXPECT_EQ(port->messages().size(), 1u);
    MainDialogMessageNotify::instance()->setWindow(nullptr);
    qor::app::setWindowPort(nullptr);
}

// Another program's route held the tunnel's traffic and nobody heard of
// it. Now the window hears it start and stop, and the connect stays.
TEST_F(Context, RoutesHeldAndPassingAgainAreToldToTheWindow) {
    auto port = std::make_shared<qor::appfakes::FakeWindowPort>();
    int window = 0;
    port->addWindow(&window);
    qor::app::setWindowPort(port);
    MainDialogMessageNotify::instance()->setWindow(&window);
    ctx->init();
    ctx->startVpn();
    fakes.log->clear();
    fakes.tunnel->hold(true);
    fakes.tunnel->hold(false);
    ASSERT_TRUE(port->waitForMessages(2, 5000));
    const auto msgs = port->messages();
    ASSERT_EQ(msgs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(msgs[i].message, qor::app::kWmConnectionState);
        EXPECT_EQ(msgs[i].wParam, qor::app::kConnectionHeld);
    }
    EXPECT_EQ(msgs[0].lParam, 1);
    EXPECT_EQ(msgs[1].lParam, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"tun.held", "tun.passes"})) << "the connect was touched";
    EXPECT_TRUE(ctx->tunnelUp());
    ctx->stopVpn();
    MainDialogMessageNotify::instance()->setWindow(nullptr);
    qor::app::setWindowPort(nullptr);
}

// DNS shut by a run that ended while connected: a user's window gave it
// back never, and said nothing. Now its start notices it (for the window to
// tell, with the way out), until a tunnel comes up, which gives it back.
TEST_F(Context, DnsShutByAnEndedRunIsNoticedAtTheStartUntilATunnelComesUp) {
    *fakes.dnsShut = true;
    ctx->init();
    EXPECT_TRUE(ctx->dnsShutAtStart());
    ctx->startVpn();
    EXPECT_FALSE(ctx->dnsShutAtStart());
    ctx->stopVpn();
    EXPECT_FALSE(ctx->dnsShutAtStart());
}

TEST_F(Context, LoginUsesTheStatusOnlyWhenItHasUidAndToken) {
    auto uc = UserCenter::instance();
    uc->status.set_uid(555);  // no token
    ctx->loginAccessServer();
    uc->status.set_token("status-token");
    ctx->loginAccessServer();
    const auto c = fakes.access->connects();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].uid, 1001u);
    EXPECT_EQ(c[0].token, "ctx-token");
    EXPECT_EQ(c[1].uid, 555u);
    EXPECT_EQ(c[1].token, "status-token");
}

TEST_F(Context, SecondStartOnALiveTunnelTearsTheFirstDown) {
    ctx->startVpn();
    ctx->servers = {"udp://9.9.9.9:443"};
    fakes.log->clear();
    ctx->startVpn();
    const auto c = calls();
    const auto close = std::find(c.begin(), c.end(), "tun.close");
    const auto init = std::find(c.begin(), c.end(), "tun.init 1350 10.128.225.118 10.128.225.117");
    ASSERT_NE(close, c.end());
    ASSERT_NE(init, c.end());
    EXPECT_LT(close - c.begin(), init - c.begin());
    EXPECT_EQ(fakes.tunnel->gatewayPins(), (std::set<std::string>{"9.9.9.9"}));
    EXPECT_TRUE(fakes.tunnel->isOpen());
    ctx->stopVpn();
    expectNothingLeft();
}

TEST_F(Context, UnresolvableHostIsNotPinned) {
    ctx->servers = {"udp://nowhere.example:443", "udp://1.2.3.4"};
    ctx->startVpn();
    EXPECT_EQ(fakes.tunnel->gatewayPins(), (std::set<std::string>{"1.2.3.4"}));
    ctx->stopVpn();
    expectNothingLeft();
}

TEST_F(Context, CloseAndCancelMatrixLeavesNoTunnel) {
    enum State { Connected, Connecting, Idle };
    ASSERT_EQ(system(("mkdir -p '" + install() + "/route'").c_str()), 0);
    writeFile(install() + "/route/all_ips.txt", "cn|1.0.0.0|256\ncn|2.0.0.0|512\n");
    for (bool closing : {true, false}) {
        for (State state : {Connected, Connecting, Idle}) {
            for (bool routeOption : {true, false}) {
                SCOPED_TRACE(std::string(closing ? "close" : "cancel") + " state " + std::to_string(state) +
                             (routeOption ? " route on" : " route off"));
                FakeServices f;
                auto c = std::make_shared<AppContext>(f.services(), probe());
                c->servers = {"udp://1.2.3.4:443"};
                c->routeListName = L"cn";
                UserCenter::instance()->connection = ConnectionState{};
                if (routeOption) {
                    c->intelligentRoute = true;
                    c->loadRouteList("cn");
                    ASSERT_TRUE(c->waitRouteLists(qor::testing::support::scaled(std::chrono::seconds(5))));
                    ASSERT_EQ(f.tunnel->blockRoutes().size(), 2u);
                }
                if (state != Idle) c->startVpn();
                if (state == Connected) {
                    auto& conn = UserCenter::instance()->connection;
                    ASSERT_TRUE(conn.begin() && conn.askForServers() && conn.startLogin() && conn.loggedIn());
                }
                f.log->clear();
                if (closing)
                    EXPECT_TRUE(c->onAppClose());
                else
                    c->cancelConnect();
                EXPECT_FALSE(f.tunnel->isOpen());
                EXPECT_FALSE(f.tunnel->readerRunning());
                EXPECT_FALSE(f.tunnel->tunnelRoutes());
                EXPECT_TRUE(f.tunnel->gatewayPins().empty());
                if (closing) {
                    EXPECT_TRUE(f.tunnel->blockRoutes().empty());
                }
                if (closing && state == Idle && !routeOption) {
                    EXPECT_TRUE(f.log->calls().empty());  // only the settings are saved
                    EXPECT_NE(readFile(iniPath()).find("[user]"), std::string::npos);
                }
                c->waitRouteLists(qor::testing::support::scaled(std::chrono::seconds(5)));
            }
        }
    }
}

// A server list of thousands stored by an earlier run (it fits the file at
// 10,000 addresses) is held to what one reply may hand out: the connect
// pins a handful, the first ones in the stored order, never more than 64.
TEST_F(Context, AStoredListOfThousandsOfServersPinsAHandful) {
    std::vector<std::wstring> stored;
    for (int i = 0; i < 10000; ++i)
        stored.push_back(L"udp://10." + std::to_wstring(i / 256) + L"." + std::to_wstring(i % 256) +
                         L".1:443");
    {
        CIniAppSettings ini(iniPathW());
        ini.SetMultiString(L"user", L"servers", stored);
        ini.Commit();
    }
    ctx->loadSettings();
    ASSERT_FALSE(ctx->servers.empty());
    EXPECT_LE(ctx->servers.size(), 64u);
    EXPECT_EQ(ctx->servers.front(), "udp://10.0.0.1:443");
    ctx->startVpn();
    const auto pins = fakes.tunnel->gatewayPins();
    EXPECT_LE(pins.size(), 64u);
    EXPECT_TRUE(pins.count("10.0.0.1"));
    ctx->stopVpn();
    expectNothingLeft();
    EXPECT_TRUE(ctx->saveSettings());
}

// An entry is "udp://", a host name of at most 253 bytes and a port: one of
// 272 bytes is taken, one of 273 left out, wherever it stands in the list.
TEST_F(Context, ServerEntriesOf272BytesAreTakenAndOf273LeftOut) {
    auto entry = [](size_t bytes) { return "udp://" + std::string(bytes - 10, 'n') + ":443"; };
    ASSERT_EQ(entry(272).size(), 272u);
    ASSERT_EQ(entry(273).size(), 273u);
    struct Case {
        const char* what;
        std::vector<std::string> list;
        std::vector<std::string> taken;
    };
    const Case cases[] = {
        {"272 bytes", {entry(272)}, {entry(272)}},
        {"273 bytes", {entry(273)}, {}},
        {"273 then 272", {entry(273), entry(272)}, {entry(272)}},
        {"272, 273, 271, empty", {entry(272), entry(273), entry(271), ""}, {entry(272), entry(271)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(boundedServerList(c.list), c.taken);
    }
}

// A name may resolve to thousands of addresses (a DNS answer over TCP
// carries some 4,000, a hosts file more): 64 names of 2,000 once made
// 128,000 pins, minutes of a frozen window and 45,000 routes left behind.
// A connect pins at most four addresses of a name and 128 in all, shared out
// in turns (every name gets its first before any gets a second), and the
// session is given exactly those.
TEST_F(Context, NamesOfThousandsOfAddressesPinAFewEachAndABoundInAll) {
    struct Case {
        const char* what;
        int names;
        int perName;           // addresses each name resolves to
        size_t pinnedPerName;  // of them, the first ones pinned
    };
    const Case cases[] = {
        {"64 names of 2,000", 64, 2000, 2},
        {"10 names of 2,000", 10, 2000, 4},
        {"40 names of 3", 40, 3, 3},
        {"50 names of 6 (50 + 50 + 28 in turns)", 50, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServices f;
        std::vector<std::vector<std::string>> addresses(c.names);
        std::vector<std::string> entries;
        for (int n = 0; n < c.names; ++n) {
            const std::string name = "s" + std::to_string(n) + ".many.example";
            for (int i = 0; i < c.perName; ++i) {
                const int k = n * c.perName + i;
                addresses[n].push_back("198.18." + std::to_string(k / 256) + "." + std::to_string(k % 256));
            }
            // A name listed twice in its own answer counts once.
            std::vector<std::string> answer = addresses[n];
            answer.insert(answer.begin() + 1, answer.front());
            f.names->emplace(name, answer);
            entries.push_back("udp://" + name + ":443");
        }
        AppContext context(f.services(), probe());
        context.uid = 1001;
        context.token = "ctx-token";
        context.servers = entries;
        context.startVpn();
        std::set<std::string> want;
        std::vector<std::string> login;
        for (int n = 0; n < c.names; ++n) {
            // The last case: every name its first two, the first 28 a third.
            const size_t taken = c.pinnedPerName ? c.pinnedPerName : (n < 28 ? 3 : 2);
            for (size_t i = 0; i < taken; ++i) {
                want.insert(addresses[n][i]);
                login.push_back("udp://" + addresses[n][i] + ":443");
            }
        }
        EXPECT_EQ(f.tunnel->gatewayPins().size(), want.size());
        EXPECT_EQ(f.tunnel->gatewayPins(), want);
        ASSERT_EQ(f.access->connects().size(), 1u);
        EXPECT_EQ(f.access->connects()[0].servers, login);
        context.stopVpn();
        EXPECT_TRUE(f.tunnel->gatewayPins().empty());
    }
}

// A cancel before the lookups have run stops them at the next name; the
// steps after find the job cancelled and do nothing.
TEST_F(Context, ACancelBeforeTheLookupsLeavesNothingToDo) {
    std::vector<std::string> looked;
    *fakes.beforeLookup = [&](const std::string& host) { looked.push_back(host); };
    auto job = ctx->newServerJob();
    ctx->cancelConnect();
    job->lookUp(ctx->servers);
    EXPECT_TRUE(looked.empty());
    EXPECT_FALSE(ctx->beginVpn(job));
    job->pin();
    EXPECT_FALSE(ctx->finishVpn(job));
    EXPECT_TRUE(calls().empty());
    // A later job replaces it, and a job replaced is cancelled.
    auto second = ctx->newServerJob();
    auto third = ctx->newServerJob();
    EXPECT_TRUE(second->cancelled());
    EXPECT_FALSE(ctx->beginVpn(second));
    third->lookUp(ctx->servers);
    ASSERT_TRUE(ctx->beginVpn(third));
    third->pin();
    ASSERT_TRUE(ctx->finishVpn(third));
    EXPECT_EQ(fakes.tunnel->gatewayPins(), (std::set<std::string>{"1.2.3.4", "5.6.7.8", "5.6.7.9"}));
    *fakes.beforeLookup = nullptr;
    ctx->stopVpn();
    expectNothingLeft();
}

TEST_F(Context, FirstStartWritesEveryKeyAndADeviceIdThatStays) {
    ASSERT_FALSE(ctx->init());
    EXPECT_EQ(ctx->deviceId, "0000000d0000000100000002000000030000000077");
    EXPECT_EQ(fakes.access->deviceId(), ctx->deviceId);
    const auto c = calls();
    EXPECT_NE(std::find(c.begin(), c.end(), "tun.fetchDefaultGateway"), c.end());
    EXPECT_TRUE(fakes.access->connects().empty());

    CIniAppSettings ini(iniPathW());
    const std::vector<std::pair<std::wstring, std::vector<std::wstring>>> keys = {
        {L"user",
         {L"deviceID", L"lastLoggedInUser", L"lastCountryCode", L"lastCountryCodeData", L"token", L"servers",
          L"uid"}},
        {L"app", {L"hidePrivacy"}},
        {L"update",
         {L"updateTime", L"skipTime", L"skipVersion", L"minVersion", L"maxVersion", L"updateInfo",
          L"downloadUrl"}},
        {L"vpnconfig", {L"isGameAcc"}},
        {L"games", {L"gameConfigVersion", L"gameName", L"gameUrl"}},
    };
    std::vector<std::wstring> sections;
    ini.GetSectionNames(sections);
    std::vector<std::wstring> wantSections;
    for (const auto& [section, names] : keys) {
        wantSections.push_back(section);
        std::vector<std::wstring> got;
        ini.GetKeyNames(section, got, false);
        EXPECT_EQ(got, names);
    }
    EXPECT_EQ(sections, wantSections);
    EXPECT_EQ(ini.GetInt(L"vpnconfig", L"isGameAcc"), 1);
    EXPECT_EQ(ini.GetString(L"user", L"deviceID"), L"0000000d0000000100000002000000030000000077");

    // The second start keeps the stored id, whatever the machine says now.
    FakeServices again;
    DeviceIdProbe other;
    other.cpuid = [] { return CpuidLeaf0{1, 1, 1, 1}; };
    other.volumeSerial = [] { return std::optional<uint32_t>(1); };
    AppContext second(again.services(), other);
    second.init();
    EXPECT_EQ(second.deviceId, "0000000d0000000100000002000000030000000077");
    EXPECT_EQ(again.access->deviceId(), second.deviceId);
}

// A connect whose adapter cannot be opened ends that connect, not the
// program: no box, no exit, nothing of it left up, and the next connect on
// the same context brings the tunnel up.
TEST_F(Context, AFailedAdapterOpenEndsTheConnectAndTheNextOneWorks) {
    auto port = std::make_shared<qor::appfakes::FakeWindowPort>();
    qor::app::setWindowPort(port);
    struct Restore {
        ~Restore() { qor::app::setWindowPort(nullptr); }
    } restore;
    const struct {
        const char* name;
        const char* error;
    } failures[] = {
        {"all adapters in use", "All TAP-Windows adapters on this system are currently in use."},
        {"no adapter", "no adapter"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        fakes.tunnel->openError = f.error;
        ctx->startVpn();
        EXPECT_TRUE(ctx->adapterOpenFailed());
        EXPECT_FALSE(ctx->refusedBesideAnotherTunnel());
        EXPECT_FALSE(ctx->tunnelUp());
        EXPECT_TRUE(port->boxes().empty());
        EXPECT_TRUE(fakes.exitCodes->empty());
        EXPECT_TRUE(fakes.access->connects().empty());
        expectNothingLeft();
    }
    fakes.tunnel->openError.clear();
    ctx->startVpn();
    EXPECT_TRUE(ctx->tunnelUp());
    EXPECT_FALSE(ctx->adapterOpenFailed());
    EXPECT_EQ(fakes.access->connects().size(), 1u);
    ctx->stopVpn();
    expectNothingLeft();
    EXPECT_TRUE(port->boxes().empty());
}

// The program's own exit (realServices' exitProcess, which leaves without
// static destructors): the lines logged before it are in "app.log". The
// file takes nothing until the exit starts (a file size limit of 0, lifted
// by the exit), so what it holds was written by the exit itself, not by the
// log's thread in the meantime.
TEST_F(Context, TheLinesBeforeTheProgramsExitAreInTheLog) {
    const std::string log = dir + "/app.log";
    // Forked: the child's log is its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            tunproxy::log_state_reset();
            tunproxy::log_file_path_set(log.c_str());
            ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
            rlimit size{};
            if (::getrlimit(RLIMIT_FSIZE, &size) != 0) std::_Exit(2);
            rlimit none = size;
            none.rlim_cur = 0;
            if (::setrlimit(RLIMIT_FSIZE, &none) != 0) std::_Exit(2);
            for (int i = 0; i < 1000; ++i)
                tunproxy::msgInfo("before %04d", i);
            tunproxy::msgInfo("the last line");
            const auto realExit = realServices().exitProcess;
            ::setrlimit(RLIMIT_FSIZE, &size);
            realExit(1);
            std::_Exit(3);  // not reached
        },
        ::testing::ExitedWithCode(1), "");
    const std::string text = readFile(log);
    const size_t first = text.find("before 0000");
    const size_t last = text.find("before 0999");
    const size_t end = text.find("the last line");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(last, std::string::npos);
    EXPECT_NE(end, std::string::npos) << text.substr(text.size() - std::min<size_t>(text.size(), 400));
    EXPECT_TRUE(first < last && last < end);
}

}  // namespace
