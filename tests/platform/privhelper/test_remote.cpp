// The client's adapters for the root helper against a scripted channel: the
// exact request each platform call sends, and what each reply kind becomes
// in the status values the tunnel engine knows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/adapters/adapters.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/netlink/writer.h"
#include "platform/privhelper/remote.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/platformfakes/call_channel.h"

namespace {

namespace ph = qor::platform::privhelper;
namespace df = qor::platform::dnsfilter;
namespace nl = qor::platform::netlink;
namespace rc = qor::platform::resolvconf;
using qor::platformfakes::ScriptedChannel;

uint32_t addr(const char* dotted) {
    return inet_addr(dotted);
}

// A session whose helper said hello and made an exemption of the given
// kind; the device it opened has index 7.
struct Remote {
    explicit Remote(const char* kind = "mark") {
        channel->setScript([kind](const ph::Fields& r) {
            if (r[0] == "hello") return ScriptedChannel::ok({"4321"});
            return std::string(kind) == "mark"
                       ? ScriptedChannel::ok({"mark", "", "", "0", "1909784659"})
                       : ScriptedChannel::ok({"cgroup", "/sys/fs/cgroup/user.slice/qorclient-55",
                                              "user.slice/qorclient-55", "2", "0"});
        });
        std::string why;
        started = session->start("qortap0", why);
        session->setDeviceIndex(7);
        channel->clear();
    }
    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    std::shared_ptr<ph::RemoteSession> session = std::make_shared<ph::RemoteSession>(channel);
    bool started = false;
    ph::RemoteRouteTable routes{session};
    ph::RemoteFilterEngine filters{session};
    ph::RemoteResolver resolver{session};
    ph::RemoteLinkWriter links{session};
    ph::RemoteExemption exemption{session};
};

df::Guid guid() {
    df::Guid g;
    for (uint8_t i = 0; i < 16; ++i)
        g.bytes[i] = i;
    return g;
}
const char* const kGuidHex = "000102030405060708090a0b0c0d0e0f";

nl::ForwardRow row(const char* dest, const char* mask, const char* hop, uint32_t index, uint32_t metric) {
    nl::ForwardRow r;
    r.dest = addr(dest);
    r.mask = addr(mask);
    r.nextHop = addr(hop);
    r.ifIndex = index;
    r.type = 4;
    r.proto = 3;
    r.metric1 = metric;
    return r;
}

enum class Kind { Ok, Refused, Failed, Lost };

struct Row {
    const char* what;
    std::function<std::string(Remote&)> call;  // the platform call's outcome, as text
    std::vector<ph::Fields> sent;              // in order; the last one gets the reply
    ph::Fields okFields;
    bool okWithFd;
    std::string onOk, onRefused;
    // What the helper's "failed" carries: the errno of a link call or of the
    // device's open, the facade's status otherwise.
    std::string failedStatus, onFailed;
    std::string onLost;
};

std::string num(long long v) {
    return std::to_string(v);
}

TEST(RemoteAdapters, EachCallSendsItsRequestAndMapsEachReply) {
    const Row table[] = {
        {"route-add through the device",
         [](Remote& r) {
             return num(r.routes.createForwardEntry(row("0.0.0.0", "128.0.0.0", "10.128.225.117", 7, 25)));
         },
         {{"route-add", "0.0.0.0", "128.0.0.0", "10.128.225.117", "4", "25"}},
         {},
         false,
         "0",
         "5",
         "5010",
         "5010",
         "31"},
        {"route-add of a server pin tells the servers first",
         [](Remote& r) {
             return num(
                 r.routes.createForwardEntry(row("203.0.113.5", "255.255.255.255", "192.0.2.1", 2, 0)));
         },
         {{"servers", "203.0.113.5"}, {"pin-add", "203.0.113.5"}},
         {},
         false,
         "0",
         "5",
         "160",
         "160",
         "31"},
        {"route-del of a server pin names the server alone",
         [](Remote& r) {
             return num(
                 r.routes.deleteForwardEntry(row("203.0.113.5", "255.255.255.255", "192.0.2.1", 2, 0)));
         },
         {{"pin-del", "203.0.113.5"}},
         {},
         false,
         "0",
         "5",
         "1168",
         "1168",
         "31"},
        {"route-del",
         [](Remote& r) {
             return num(r.routes.deleteForwardEntry(row("128.0.0.0", "128.0.0.0", "10.128.225.117", 7, 25)));
         },
         {{"route-del", "128.0.0.0", "128.0.0.0", "10.128.225.117", "4", "25"}},
         {},
         false,
         "0",
         "5",
         "1168",
         "1168",
         "31"},
        {"link-up",
         [](Remote& r) { return num(r.links.setLinkUp(7, true)); },
         {{"link-up", "7", "1"}},
         {},
         false,
         "0",
         "-1",
         "19",
         "-19",
         "-32"},
        {"link-mtu",
         [](Remote& r) { return num(r.links.setLinkMtu(7, 1350)); },
         {{"link-mtu", "7", "1350"}},
         {},
         false,
         "0",
         "-1",
         "22",
         "-22",
         "-32"},
        {"addr4-add towards a peer",
         [](Remote& r) {
             return num(r.links.addIpv4Address(7, addr("10.128.225.118"), 32, addr("10.128.225.117")));
         },
         {{"addr4-add", "7", "10.128.225.118", "32", "10.128.225.117"}},
         {},
         false,
         "0",
         "-1",
         "17",
         "-17",
         "-32"},
        {"addr4-del without a peer",
         [](Remote& r) { return num(r.links.deleteIpv4Address(7, addr("10.128.225.118"), 30, 0)); },
         {{"addr4-del", "7", "10.128.225.118", "30", "0.0.0.0"}},
         {},
         false,
         "0",
         "-1",
         "99",
         "-99",
         "-32"},
        {"leakguard-put names nothing: the helper knows its device",
         [](Remote& r) {
             df::LeakGuard g;
             g.interfaceName = "qortap0";
             return num(r.filters.leakGuardPut(g));
         },
         {{"leakguard-put"}},
         {},
         false,
         "0",
         "5",
         "2150760449",
         "2150760449",
         "2150760449"},
        {"leakguard-remove",
         [](Remote& r) { return num(r.filters.leakGuardRemove()); },
         {{"leakguard-remove"}},
         {},
         false,
         "0",
         "5",
         "2150760449",
         "2150760449",
         "2150760449"},
        {"resolver-apply",
         [](Remote& r) {
             rc::InterfaceDns dns{"qortap0", {addr("198.51.100.53"), addr("198.51.100.54")}, "example.test"};
             return num(r.resolver.apply(dns));
         },
         {{"resolver-apply", "198.51.100.53,198.51.100.54", "example.test"}},
         {},
         false,
         "1",
         "0",
         "1",
         "0",
         "0"},
        {"resolver-revert",
         [](Remote& r) { return num(r.resolver.revert("qortap0")); },
         {{"resolver-revert"}},
         {},
         false,
         "1",
         "0",
         "1",
         "0",
         "0"},
        {"resolver-flush",
         [](Remote& r) { return num(r.resolver.flushCaches()); },
         {{"resolver-flush"}},
         {},
         false,
         "1",
         "0",
         "1",
         "0",
         "0"},
        {"tun-open hands over the descriptor and index",
         [](Remote& r) {
             qor::platform::tun::OpenedInterface d;
             const uint32_t st = ph::remoteDeviceOpener(r.session)("qortap0", d);
             std::string text = num(st);
             if (st == 0) text += " index " + num(d.index) + (d.fd >= 0 ? " fd" : " no fd");
             if (d.fd >= 0) ::close(d.fd);
             return text;
         },
         {{"tun-open"}},
         {"12"},
         true,
         "0 index 12 fd",
         "5",
         "16",
         "170",
         "31"},
        {"own-socket passes the socket",
         [](Remote& r) {
             const int fd = ::eventfd(0, EFD_CLOEXEC);
             const bool marked = r.exemption.markSocket(fd);
             ::close(fd);
             return num(marked);
         },
         {{"own-socket"}},
         {},
         false,
         "1",
         "0",
         "88",
         "0",
         "0"},
    };
    for (const Row& t : table) {
        for (Kind kind : {Kind::Ok, Kind::Refused, Kind::Failed, Kind::Lost}) {
            Remote r;
            ASSERT_TRUE(r.started);
            const std::string op = t.sent.back()[0];
            r.channel->setScript([&](const ph::Fields& req) {
                if (req[0] != op) return ScriptedChannel::ok();
                switch (kind) {
                    case Kind::Ok:
                        return ScriptedChannel::ok(t.okFields, t.okWithFd ? ::eventfd(0, EFD_CLOEXEC) : -1);
                    case Kind::Refused:
                        return ScriptedChannel::refused("not the tunnel's");
                    case Kind::Failed:
                        return ScriptedChannel::failed(t.failedStatus);
                    case Kind::Lost:
                        break;
                }
                return ScriptedChannel::lost();
            });
            const std::string got = t.call(r);
            const char* const kinds[] = {"ok", "refused", "failed", "lost"};
            const auto k = static_cast<size_t>(kind);
            SCOPED_TRACE(std::string(t.what) + ", reply " + kinds[k]);
            const std::string want[] = {t.onOk, t.onRefused, t.onFailed, t.onLost};
            EXPECT_EQ(got, want[k]);
            const auto sent = r.channel->sent();
            ASSERT_EQ(sent.size(), t.sent.size());
            for (size_t i = 0; i < sent.size(); ++i)
                EXPECT_EQ(sent[i].request, t.sent[i]);
            EXPECT_EQ(sent.back().withFd, op == "own-socket");
        }
    }
}

df::Filter dnsFilter(df::Layer layer, df::Action action, std::optional<uint8_t> weight,
                     std::vector<df::Condition> conditions) {
    df::Filter f;
    f.subLayerKey = guid();
    f.layer = layer;
    f.action = action;
    f.weight = weight;
    f.conditions = std::move(conditions);
    return f;
}

// The filter calls the tunnel engine makes to block lookups outside the
// tunnel: sessions and sublayers answered here as the real engine answers
// them, the whole set of filters one DNS guard put by the helper at the
// first filter, and taken out with the session.
TEST(RemoteAdapters, TheTunnelEnginesDnsFiltersBecomeOneGuard) {
    using Field = df::Condition::Field;
    Remote r;
    ASSERT_TRUE(r.started);
    df::EngineHandle h = 0;
    ASSERT_EQ(r.filters.engineOpen(true, &h), 0u);
    EXPECT_EQ(r.filters.subLayerGetByKey(h, guid()), 2150760455u);  // not found
    df::EngineHandle persistent = 0;
    ASSERT_EQ(r.filters.engineOpen(false, &persistent), 0u);
    EXPECT_NE(persistent, h);
    df::SubLayer layer;
    layer.key = guid();
    layer.weight = 256;
    EXPECT_EQ(r.filters.subLayerAdd(persistent, layer), 0u);
    EXPECT_EQ(r.filters.subLayerAdd(persistent, layer), 2150760457u);  // already there
    EXPECT_EQ(r.filters.engineClose(persistent), 0u);
    EXPECT_EQ(r.filters.subLayerGetByKey(h, guid()), 0u);
    std::vector<uint8_t> app;
    ASSERT_EQ(r.filters.appIdFromFileName(L"/opt/qorclient/qorclient", &app), 0u);
    uint64_t luid = 0;
    ASSERT_EQ(r.filters.convertInterfaceIndexToLuid(1, &luid), 0u);  // loopback's
    const df::Condition port{Field::RemotePort, 53, {}, 0};
    const df::Condition own{Field::AppId, 0, app, 0};
    const df::Condition tunnel{Field::LocalInterface, 0, {}, 7};
    EXPECT_TRUE(r.channel->sent().empty());

    // Not part of the guard: refused as access denied, nothing asked.
    const df::Filter outside[] = {
        dnsFilter(df::Layer::ConnectV4, df::Action::Block, std::nullopt, {}),
        dnsFilter(df::Layer::ConnectV4, df::Action::Block, std::nullopt, {{Field::RemotePort, 80, {}, 0}}),
        dnsFilter(df::Layer::ConnectV4, df::Action::Permit, 14, {port, {Field::LocalInterface, 0, {}, luid}}),
        dnsFilter(df::Layer::ConnectV4, df::Action::Permit, 15,
                  {port, {Field::AppId, 0, {'m', ':', '1'}, 0}}),
    };
    for (const df::Filter& f : outside) {
        uint64_t id = 0;
        EXPECT_EQ(r.filters.filterAdd(h, f, &id), 5u);
    }
    EXPECT_TRUE(r.channel->sent().empty());

    const df::Filter set[] = {
        dnsFilter(df::Layer::ConnectV4, df::Action::Permit, 15, {port, own}),
        dnsFilter(df::Layer::ConnectV6, df::Action::Permit, 15, {port, own}),
        dnsFilter(df::Layer::ConnectV4, df::Action::Block, std::nullopt, {port}),
        dnsFilter(df::Layer::ConnectV6, df::Action::Block, std::nullopt, {port}),
        dnsFilter(df::Layer::ConnectV4, df::Action::Permit, 14, {port, tunnel}),
        dnsFilter(df::Layer::ConnectV6, df::Action::Permit, 14, {port, tunnel}),
    };
    std::vector<uint64_t> ids;
    for (const df::Filter& f : set) {
        uint64_t id = 0;
        EXPECT_EQ(r.filters.filterAdd(h, f, &id), 0u);
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "two filters with one id";
    ASSERT_EQ(r.channel->sent().size(), 1u);
    EXPECT_EQ(r.channel->sent()[0].request, (ph::Fields{"dnsguard-put"}));
    // Filters only in a live dynamic session, as the real engine.
    uint64_t id = 0;
    EXPECT_EQ(r.filters.filterAdd(persistent, set[2], &id), 6u);
    EXPECT_EQ(r.filters.engineClose(h), 0u);
    ASSERT_EQ(r.channel->sent().size(), 2u);
    EXPECT_EQ(r.channel->sent()[1].request, (ph::Fields{"dnsguard-remove"}));
    EXPECT_EQ(r.filters.engineClose(h), 6u);
    EXPECT_EQ(r.filters.filterAdd(h, set[2], &id), 6u);
    EXPECT_EQ(r.channel->sent().size(), 2u);

    // What the helper answers the guard is the first filter's status; a
    // guard not put is asked for again and never taken out.
    struct Reply {
        std::function<ph::Answer()> reply;
        df::Status status;
    };
    const Reply replies[] = {
        {[] { return ScriptedChannel::refused("no tunnel device"); }, 5u},
        {[] { return ScriptedChannel::failed("2150760449"); }, 2150760449u},
        {[] { return ScriptedChannel::lost(); }, 2150760449u},
    };
    for (const Reply& reply : replies) {
        Remote q;
        ASSERT_TRUE(q.started);
        q.channel->setScript([&](const ph::Fields&) { return reply.reply(); });
        df::EngineHandle g = 0;
        ASSERT_EQ(q.filters.engineOpen(true, &g), 0u);
        EXPECT_EQ(q.filters.filterAdd(g, set[0], &id), reply.status);
        EXPECT_EQ(q.filters.filterAdd(g, set[2], &id), reply.status);
        EXPECT_EQ(q.filters.engineClose(g), 0u);
        ASSERT_EQ(q.channel->sent().size(), 2u);
        EXPECT_EQ(q.channel->sent()[1].request, (ph::Fields{"dnsguard-put"}));
    }
}

// Each pin's server is told right before it (the helper keeps a tunnel's
// servers only while that tunnel stands, so a pin of a later tunnel on the
// same connection is never refused for a server told in an earlier one); a
// host route through the helper's device (the tunnel's DNS server) is no
// pin.
TEST(RemoteAdapters, TheHelperHearsOfEachServerBeforeItsPin) {
    Remote r;
    ASSERT_TRUE(r.started);
    r.routes.createForwardEntry(row("203.0.113.5", "255.255.255.255", "192.0.2.1", 2, 0));
    r.routes.createForwardEntry(row("203.0.113.5", "255.255.255.255", "192.0.2.1", 2, 0));
    r.routes.createForwardEntry(row("198.51.100.53", "255.255.255.255", "10.128.225.117", 7, 0));
    r.routes.createForwardEntry(row("192.0.2.77", "255.255.255.255", "192.0.2.1", 2, 0));
    std::vector<std::string> told;
    for (const auto& s : r.channel->sent())
        if (s.request[0] == "servers" || s.request[0] == "pin-add")
            told.push_back(s.request[0] + " " + s.request[1]);
    EXPECT_EQ(told,
              (std::vector<std::string>{"servers 203.0.113.5", "pin-add 203.0.113.5", "servers 203.0.113.5",
                                        "pin-add 203.0.113.5", "servers 192.0.2.77", "pin-add 192.0.2.77"}));
    // A pin whose servers the helper refused is not asked for.
    r.channel->clear();
    r.channel->setScript([](const ph::Fields& req) {
        return req[0] == "servers" ? ScriptedChannel::refused("too many") : ScriptedChannel::ok();
    });
    EXPECT_EQ(r.routes.createForwardEntry(row("203.0.113.9", "255.255.255.255", "192.0.2.1", 2, 0)), 5u);
    ASSERT_EQ(r.channel->sent().size(), 1u);
    EXPECT_EQ(r.channel->sent()[0].request[0], "servers");
}

// hello with the device's name, then exempt: its fields become the
// exemption the filters name (and the program's application id).
TEST(RemoteAdapters, StartTakesTheHelpersExemption) {
    {
        // Only a mark is an exemption: a helper that offers a process's
        // cgroup is not taken.
        Remote r("cgroup");
        EXPECT_FALSE(r.started);
    }
    {
        Remote r("mark");
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.session->exemption().kind, df::Exemption::Kind::Mark);
        EXPECT_EQ(r.session->exemption().mark, 0x71D50053u);
        std::vector<uint8_t> app;
        EXPECT_EQ(r.filters.appIdFromFileName(L"/opt/qorclient/qorclient", &app), 0u);
        EXPECT_EQ(std::string(app.begin(), app.end()), "mark:1909784659");
        // A socket to be marked (and given its buffers) goes to the helper.
        r.channel->clear();
        EXPECT_TRUE(r.exemption.markSocket(0));
        ASSERT_EQ(r.channel->sent().size(), 1u);
        EXPECT_EQ(r.channel->sent()[0].request, (ph::Fields{"own-socket"}));
    }
    auto channel = std::make_shared<ScriptedChannel>();
    channel->setScript([](const ph::Fields& req) {
        return req[0] == "hello" ? ScriptedChannel::refused("device name") : ScriptedChannel::ok();
    });
    ph::RemoteSession session(channel);
    std::string why;
    EXPECT_FALSE(session.start("qortap0", why));
    EXPECT_FALSE(why.empty());
    ASSERT_EQ(channel->sent().size(), 1u);
    EXPECT_EQ(channel->sent()[0].request, (ph::Fields{"hello", "2", "qortap0"}));
}

// Another device than the session's is not asked for.
TEST(RemoteAdapters, TheDeviceOpenerAsksOnlyForTheSessionsDevice) {
    Remote r;
    qor::platform::tun::OpenedInterface d;
    EXPECT_EQ(ph::remoteDeviceOpener(r.session)("eth0", d), 5u);
    EXPECT_TRUE(r.channel->sent().empty());
    EXPECT_EQ(d.fd, -1);
}

// The seams: installed, the platform's own calls go to the helper; taken
// out, each layer is back to the process's own backend.
// The helper says it ends: the tunnel is told at once, as when the helper
// is lost (and once, whatever follows), while the calls that take it down
// still reach the helper.
TEST(RemoteAdapters, TheHelpersEndingEndsTheTunnelOnceAndItsCallsStillGo) {
    int told = 0;
    rc::setGuardLost([&] { ++told; });
    struct Restore {
        ~Restore() { rc::setGuardLost(nullptr); }
    } restore;
    Remote r;
    ASSERT_TRUE(r.started);
    r.session->ending();
    EXPECT_EQ(told, 1);
    r.channel->setScript([](const ph::Fields&) { return ScriptedChannel::ok(); });
    EXPECT_TRUE(r.resolver.revert("qortap0"));
    EXPECT_EQ(r.channel->sent().size(), 1u);
    r.session->ending();
    r.session->lost();
    EXPECT_EQ(told, 1);

    // Before the start is through there is no tunnel to tell of.
    auto channel = std::make_shared<ScriptedChannel>();
    ph::RemoteSession early(channel);
    early.ending();
    EXPECT_EQ(told, 1);
}

TEST(RemoteAdapters, InstallSendsThePlatformsCallsAndNullptrRestoresThem) {
    Remote r;
    r.channel->setScript([](const ph::Fields& req) {
        return req[0] == "tun-open" ? ScriptedChannel::ok({"12"}, ::eventfd(0, EFD_CLOEXEC))
                                    : ScriptedChannel::ok();
    });
    ph::installRemote(r.session);
    EXPECT_EQ(nl::setLinkUp(7, true), 0);
    EXPECT_EQ(df::ownExemption().mark, 0x71D50053u);
    EXPECT_TRUE(df::markOwnSocket(0));
    EXPECT_EQ(rc::backend()->name(), "helper");
    {
        namespace ad = qor::platform::adapters;
        std::unique_ptr<qor::platform::tun::Device> device;
        ASSERT_EQ(qor::platform::tun::Device::open(ad::devicePath(ad::defaultAdapter().guid), device), 0u);
        EXPECT_EQ(device->interfaceName(), "qortap0");
        EXPECT_EQ(device->interfaceIndex(), 12);
        EXPECT_GE(device->fd(), 0);
    }
    const auto sent = r.channel->sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].request, (ph::Fields{"link-up", "7", "1"}));
    EXPECT_EQ(sent[1].request, (ph::Fields{"own-socket"}));
    EXPECT_EQ(sent[2].request, (ph::Fields{"tun-open"}));

    ph::installRemote(nullptr);
    EXPECT_EQ(nl::linkWriter(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<nl::LinuxRouteTable>(nl::routeTable()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<df::NftFilterEngine>(df::filterEngine()), nullptr);
    EXPECT_NE(rc::backend()->name(), "helper");
}

}  // namespace
