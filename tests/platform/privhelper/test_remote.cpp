// The client's adapters for the root helper against a scripted channel: the
// exact request each platform call sends, and what each reply kind becomes
// in the status values the tunnel engine knows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <functional>
#include <memory>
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
         {{"servers", "203.0.113.5"}, {"pin-add", "203.0.113.5", "192.0.2.1", "2", "4", "0"}},
         {},
         false,
         "0",
         "5",
         "160",
         "160",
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
        {"filter-open",
         [](Remote& r) {
             df::EngineHandle h = 0;
             const df::Status st = r.filters.engineOpen(true, &h);
             return num(st) + (st == 0 ? " handle " + num(static_cast<long long>(h)) : "");
         },
         {{"filter-open", "1"}},
         {"42"},
         false,
         "0 handle 42",
         "5",
         "2150760449",
         "2150760449",
         "2150760449"},
        {"filter-close",
         [](Remote& r) { return num(r.filters.engineClose(42)); },
         {{"filter-close", "42"}},
         {},
         false,
         "0",
         "5",
         "6",
         "6",
         "2150760449"},
        {"filter-sublayer-get",
         [](Remote& r) { return num(r.filters.subLayerGetByKey(42, guid())); },
         {{"filter-sublayer-get", "42", kGuidHex}},
         {},
         false,
         "0",
         "5",
         "2150760455",
         "2150760455",
         "2150760449"},
        {"filter-sublayer-add",
         [](Remote& r) {
             df::SubLayer l;
             l.key = guid();
             l.displayName = L"qor 过滤";
             l.description = L"DNS";
             l.flags = 1;
             l.weight = 256;
             return num(r.filters.subLayerAdd(42, l));
         },
         {{"filter-sublayer-add", "42", kGuidHex, "1", "256"}},
         {},
         false,
         "0",
         "5",
         "2150760457",
         "2150760457",
         "2150760449"},
        {"filter-add with every condition",
         [](Remote& r) {
             df::Filter f;
             f.subLayerKey = guid();
             f.layer = df::Layer::ConnectV4;
             f.action = df::Action::Block;
             f.weight = 15;
             df::Condition port{df::Condition::Field::RemotePort};
             port.port = 53;
             df::Condition app{df::Condition::Field::AppId};
             app.appId = {'m', 'a', 'r', 'k', ':', '1'};
             df::Condition nic{df::Condition::Field::LocalInterface};
             nic.luid = 7;
             f.conditions = {port, app, nic};
             uint64_t id = 0;
             const df::Status st = r.filters.filterAdd(42, f, &id);
             return num(st) + (st == 0 ? " id " + num(static_cast<long long>(id)) : "");
         },
         {{"filter-add", "42", kGuidHex, "v4", "4097", "15", "port:53", "app:6d61726b3a31", "if:7"}},
         {"9"},
         false,
         "0 id 9",
         "5",
         "2150760449",
         "2150760449",
         "2150760449"},
        {"filter-add, IPv6, no weight, no condition",
         [](Remote& r) {
             df::Filter f;
             f.subLayerKey = guid();
             f.layer = df::Layer::ConnectV6;
             f.action = df::Action::Permit;
             uint64_t id = 0;
             return num(r.filters.filterAdd(42, f, &id));
         },
         {{"filter-add", "42", kGuidHex, "v6", "4098", "-"}},
         {"10"},
         false,
         "0",
         "5",
         "2150760449",
         "2150760449",
         "2150760449"},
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
        Remote r("cgroup");
        ASSERT_TRUE(r.started);
        const df::Exemption e = r.session->exemption();
        EXPECT_EQ(e.kind, df::Exemption::Kind::Cgroup);
        EXPECT_EQ(e.cgroupDir, "/sys/fs/cgroup/user.slice/qorclient-55");
        EXPECT_EQ(e.nftPath, "user.slice/qorclient-55");
        EXPECT_EQ(e.level, 2);
        std::vector<uint8_t> app;
        EXPECT_EQ(r.filters.appIdFromFileName(L"/opt/qorclient/qorclient", &app), 0u);
        const std::string text(app.begin(), app.end());
        EXPECT_EQ(text, "cgroup:2:user.slice/qorclient-55");
        // A socket of the helper's cgroup needs no mark, but its buffers
        // are the helper's to size: it goes to the helper all the same.
        EXPECT_TRUE(r.exemption.markSocket(0));
        ASSERT_EQ(r.channel->sent().size(), 1u);
        EXPECT_EQ(r.channel->sent()[0].request, (ph::Fields{"own-socket"}));
    }
    {
        Remote r("mark");
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.session->exemption().kind, df::Exemption::Kind::Mark);
        EXPECT_EQ(r.session->exemption().mark, 0x71D50053u);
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
