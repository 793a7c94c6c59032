// Device id, access-client set-up, the access client's callbacks, the packet
// callback and the cluster-region request.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "allot.pb.h"
#include "app/app_context.h"
#include "app/constants.h"
#include "app/device_id.h"
#include "app/user_center.h"
#include "app_test_support.h"
#include "protos/proto_io.h"
#include "testing/appfakes/app_fakes.h"
#include "transport/base/settings.h"

using namespace qor::app;
using qor::appfakes::FakeServices;
using qor::appfakes::FakeWindowPort;

namespace {

// Runs the app's access side against injected probes and recording fakes, then compares what the
// fakes recorded with exact expected values; one device id test reads the real machine instead.
// Login callbacks are followed from the client's notify object to the flag in UserCenter and on to
// the message the window port receives. Region replies go from the rpc callback into AppContext,
// the ini file and the window. The window port, the main window handle and the app services are
// process-wide, so tests that install them also take them out again, and a test that leaves one
// behind would affect the next.
TEST(DeviceId, FormatFromInjectedProbe) {
    struct Row {
        CpuidLeaf0 regs;
        std::optional<uint32_t> serial;
        std::string id;
    };
    // "GenuineIntel": EBX "Genu", EDX "ineI", ECX "ntel".
    const std::vector<Row> table = {
        {{0x0000000D, 0x756e6547, 0x6c65746e, 0x49656e69},
         12345u,
         "0000000d756e65476c65746e49656e690000012345"},
        {{0, 0, 0, 0}, std::nullopt, "000000000000000000000000000000000000000000"},
        {{0xFFFFFFFF, 1, 2, 3}, 4294967295u, "ffffffff0000000100000002000000034294967295"},
    };
    // The id is the four registers as eight lowercase hex digits each, then the serial as ten
    // zero-padded decimal digits: 32 + 10 = 42. Serial 12345 becomes 0000012345, a missing serial
    // becomes ten zeros, and the largest 32-bit value, 4294967295, fills all ten digits, so the
    // length holds for any serial.
    for (const auto& r : table) {
        DeviceIdProbe p;
        p.cpuid = [&] { return r.regs; };
        p.volumeSerial = [&] { return r.serial; };
        const std::string id = makeDeviceId(p);
        EXPECT_EQ(id, r.id);
        EXPECT_EQ(id.size(), 42u);
    }
}

TEST(DeviceId, RealProbeHasTheServerFormat) {
    const std::string id = makeDeviceId();
    ASSERT_EQ(id.size(), 42u);
    // The first 32 characters are the hex registers. Upper case is refused separately because
    // isxdigit accepts both cases.
    for (size_t i = 0; i < 32; ++i)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i]));
    for (size_t i = 32; i < 42; ++i)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])));
    EXPECT_EQ(makeDeviceId(), id);  // the same machine gives the same id
}

TEST(SetupAccessClient, StartsWithoutConnecting) {
    FakeServices fakes;
    auto notify = std::make_shared<IUdpAccessClientProtocoImpl>(fakes.access, nullptr);
    setupAccessClient("dev-42", *fakes.access, notify);
    // The whole call log is compared, so this fixes the order (device id, start, ping interval)
    // and also fails if set-up makes an extra call.
    EXPECT_EQ(fakes.log->calls(),
              (std::vector<std::string>{"access.setDeviceId dev-42",
                                        "access.start udp://" + qor::transportSettings().accessHost + ":443",
                                        "access.setPingInterval 1000000"}));
    ASSERT_EQ(fakes.access->starts().size(), 1u);
    // The fake's record has to be locked to reach the notify object, so the local shared pointer
    // above is what keeps it alive for this comparison.
    EXPECT_EQ(fakes.access->starts()[0].notify.lock(), notify);
    EXPECT_EQ(fakes.access->starts()[0].key.size(), 32u);
    EXPECT_TRUE(fakes.access->connects().empty());
}

class Callbacks : public ::testing::Test {
protected:
    // The window must be known to the port as well as set as the main window: a handle the port
    // was never told about counts as dead, and messages to it are dropped.
    void SetUp() override {
        port = std::make_shared<FakeWindowPort>();
        port->addWindow(window);
        qor::app::setWindowPort(port);
        MainDialogMessageNotify::instance()->setWindow(window);
    }
    // The handle points at a member of this fixture, so it must not stay in the singleton once the
    // fixture is gone.
    void TearDown() override {
        MainDialogMessageNotify::instance()->setWindow(nullptr);
        qor::app::setWindowPort(nullptr);
    }
    int dummy = 0;
    // The address of dummy serves as a unique non-null handle; nothing reads the int behind it.
    qor::app::WindowHandle window = &dummy;
    std::shared_ptr<FakeWindowPort> port;
};

// Records how many window messages existed when the channel was created.
class OrderAccess final : public AccessPort {
public:
    explicit OrderAccess(std::shared_ptr<FakeWindowPort> p) : port(std::move(p)) {}
    void setDeviceId(const std::string&) override {}
    bool start(std::shared_ptr<qor::IUdpAccessClientProtocol>, const std::string&,
               const std::string&) override {
        return true;
    }
    void setPingInterval(int) override {}
    void setUserAndConnect(uint64_t, const std::string&, const std::vector<std::string>&) override {}
    void logout() override {}
    void retryNow() override {}
    void createLoginChannel(std::shared_ptr<qor::IAccessDataChannelProtocol> r) override {
        channel = std::move(r);
        // Taken at the moment of the call, since the final message count could not show which came
        // first.
        messagesAtChannel = port->messages().size();
    }
    int sendChannelPacket(int, const std::string&) override { return 0; }
    std::shared_ptr<FakeWindowPort> port;
    std::shared_ptr<qor::IAccessDataChannelProtocol> channel;
    // Starts at a value the test never expects, so a 0 can only come from createLoginChannel
    // having run.
    size_t messagesAtChannel = 99;
};

// Walks one callback object through a whole sequence of logins and checks the flag after each
// step; the window messages are collected and compared at the end, in order.
TEST_F(Callbacks, LoginOutcomesPostTheConnectionState) {
    FakeServices fakes;
    auto access = std::make_shared<OrderAccess>(port);
    auto data = std::make_shared<IAccessDataChannelProtocolImpl>(fakes.tunnel);
    IUdpAccessClientProtocoImpl impl(access, data);
    auto uc = UserCenter::instance();
    apptest::LogLines log;
    ::testing::internal::CaptureStdout();

    // Progress and server notices only go to the log: they neither post to the window nor mark the
    // user as logged in.
    impl.OnLogining();
    impl.OnNotify("kick", "body");
    EXPECT_TRUE(port->messages().empty());
    EXPECT_FALSE(uc->accessLoggedIn);

    impl.OnLoginSuccess("1.2.3.4", {"h:443"}, "CN", "");
    EXPECT_EQ(access->channel, data);
    EXPECT_EQ(access->messagesAtChannel, 0u);  // receiver in place before the window hears
    EXPECT_TRUE(uc->accessLoggedIn);

    // The login is lost, a server refuses it meanwhile, and it comes back;
    // then a login is refused with a code.
    impl.OnLoginLost();
    EXPECT_FALSE(uc->accessLoggedIn);
    impl.OnLoginRefused("account blocked");
    EXPECT_FALSE(uc->accessLoggedIn);
    impl.OnLoginSuccess("1.2.3.4", {"h:443"}, "CN", "");
    EXPECT_TRUE(uc->accessLoggedIn);
    // The failure code travels to the window as lParam, which is why the last expected pair is {2,
    // 208}.
    impl.OnLoginFail(208, "bad", "", "", "");
    EXPECT_FALSE(uc->accessLoggedIn);
    // Each report is in the log, none in the user's terminal.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    for (const char* line : {"OnLogining.....", "OnNotify,method=kick",
                             "OnLoginSuccess, wanIp=1.2.3.4,ipcountry=CN,server=h:443", "OnLoginLost",
                             "OnLoginRefused", "OnLoginFail ,ret=208"})
        EXPECT_TRUE(log.has(line)) << line << " not in the log:\n" << log.text();
    const auto msgs = port->messages();
    const std::vector<std::pair<uintptr_t, intptr_t>> expected = {
        {1, 0}, {qor::app::kConnectionLost, 0}, {qor::app::kConnectionRefused, 0}, {1, 0}, {2, 208}};
    // The sizes must match before the loop, which uses one index for both lists.
    ASSERT_EQ(msgs.size(), expected.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].message, qor::app::kWmUser + 4) << i;
        EXPECT_EQ(msgs[i].wParam, expected[i].first) << i;
        EXPECT_EQ(msgs[i].lParam, expected[i].second) << i;
    }

    // Only the payload reaches the tunnel; the channel number is not written with it.
    data->onData(1, "packet-from-server");
    EXPECT_EQ(fakes.tunnel->written(), std::vector<std::string>{"packet-from-server"});
}

TEST_F(Callbacks, PostsToNoOrADeadWindowAreDropped) {
    FakeServices fakes;
    IUdpAccessClientProtocoImpl impl(fakes.access, nullptr);
    MainDialogMessageNotify::instance()->setWindow(nullptr);
    impl.OnLoginFail(210, "", "", "", "");
    int other = 0;
    // This is a valid address, but it was never added to the port, so it stands for a window that
    // is gone.
    MainDialogMessageNotify::instance()->setWindow(&other);  // never created
    impl.OnLoginFail(210, "", "", "", "");
    EXPECT_TRUE(port->messages().empty());
    // The free functions take a null handle too: post reports false and send returns 0.
    EXPECT_FALSE(qor::app::postWindowMessage(nullptr, 1, 0, 0));
    EXPECT_EQ(qor::app::sendWindowMessage(nullptr, 1, 0, 0), 0);
}

TEST(ForwardTunPacket, OnlyPlainIpv4HeadersGoToChannelOne) {
    FakeServices fakes;
    // forwardTunPacket takes nothing but the packet, so the access fake it sends through has to be
    // installed beforehand.
    setAppServices(fakes.services());
    // The first byte holds the IP version and the header length in 32-bit words: 0x45 is IPv4 with
    // a plain 20-byte header, 0x46 is IPv4 with options and 0x60 is IPv6. The last two are
    // dropped, while an empty packet is still passed on. Lengths are given explicitly because the
    // data contains zero bytes, which would end a C string early.
    forwardTunPacket(std::string("\x45\x00\x00\x14", 4));
    forwardTunPacket("");
    forwardTunPacket(std::string("\x46\x00", 2));
    forwardTunPacket(std::string("\x60\x00", 2));
    const auto sent = fakes.access->packets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::pair<int, std::string>{1, std::string("\x45\x00\x00\x14", 4)}));
    EXPECT_EQ(sent[1], (std::pair<int, std::string>{1, ""}));
    setAppServices(realServices());
}

class Regions : public apptest::InstallDir {
protected:
    void SetUp() override {
        InstallDir::SetUp();
        port = std::make_shared<FakeWindowPort>();
        port->addWindow(window);
        qor::app::setWindowPort(port);
        ctx = std::make_shared<AppContext>(fakes.services());
    }
    void TearDown() override {
        qor::app::setWindowPort(nullptr);
        InstallDir::TearDown();
    }

    // Builds a serialized reply with one section per outer element, each holding a single cluster.
    // The counter n gives cluster n the name "clustern", the region "regionn" and the weight 10 *
    // n, so the second has weight 10. An empty inner list gives a cluster without addresses.
    static std::string reply(int code,
                             const std::vector<std::vector<std::pair<std::string, int>>>& sections) {
        ::app::GetClusterRegionsResponse r;
        r.set_code(code);
        int n = 0;
        for (const auto& clusters : sections) {
            auto* s = r.add_regions();
            s->set_name("section");
            auto* c = s->add_clusters();
            c->set_cluster_name("cluster" + std::to_string(n));
            c->set_string_3("");
            c->set_region("region" + std::to_string(n));
            c->set_rtt_weight(10 * n);
            for (const auto& [host, portNo] : clusters) {
                auto* a = c->add_addresses();
                a->set_host(host);
                a->set_port(portNo);
            }
            ++n;
        }
        return qor::proto::serializeMessage(r);
    }

    FakeServices fakes;
    int dummy = 0;
    qor::app::WindowHandle window = &dummy;
    std::shared_ptr<FakeWindowPort> port;
    std::shared_ptr<AppContext> ctx;
};

TEST_F(Regions, RequestAndAppliedReply) {
    ctx->requestClusterRegions(window);
    const auto calls = fakes.rpc->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "allot.GetClusterRegions");
    EXPECT_EQ(calls[0].timeoutMs, 2000);
    ::app::GetClusterRegionsRequest req;
    ASSERT_NE(qor::proto::parseMessage(calls[0].request, req), qor::proto::ParseResult::Malformed);
    EXPECT_EQ(req.domain(), buildSettings().serviceHost);

    *fakes.now = 1700000555;
    // The proxy answers on a thread of its own.
    std::thread rpcThread([&] {
        // The clock was moved after the request went out, so the update time checked below is that
        // of the reply.
        calls[0].callback->onSuccess(reply(0, {{{"1.1.1.1", 443}, {"h.example", 53}}, {}}));
    });
    // Joining first means the reply has been handled before the context is read.
    rpcThread.join();

    const auto regions = ctx->regions();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].index, 0);
    EXPECT_EQ(regions[0].servers, (std::vector<std::wstring>{L"udp://1.1.1.1:443", L"udp://h.example:53"}));
    EXPECT_EQ(regions[0].clusterName, L"cluster0");
    EXPECT_EQ(regions[0].region, L"region0");
    EXPECT_EQ(regions[1].index, 1);
    EXPECT_TRUE(regions[1].servers.empty());  // a cluster without addresses still counts
    EXPECT_EQ(regions[1].rttWeight, 10);
    EXPECT_EQ(ctx->updateTime(), 1700000555);
    EXPECT_EQ(port->runs(), 1u);  // applied on the window's thread
    const auto msgs = port->messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].message, qor::app::kWmUser + 3);
    // Sent, not posted, unlike the connection state messages.
    EXPECT_TRUE(msgs[0].sent);
    EXPECT_NE(readFile(iniPath()).find("updateTime=1700000555"), std::string::npos);
}

TEST_F(Regions, RepliesThatChangeNothing) {
    // A known list and time are set first, so that a reply which clears or replaces either one
    // shows up.
    ctx->setRegions({RegionRecord{0, {L"udp://old:1"}, L"c", L"r", 1}}, 111);
    ServersCallbackService cb(ctx, window);
    cb.onSuccess(reply(0, {}));              // no sections
    // The section itself is well formed, so the code alone must be what rejects it.
    cb.onSuccess(reply(204, {{{"x", 1}}}));  // an error code
    // Each byte has its continuation bit set, so the first protobuf tag never ends and parsing
    // fails.
    cb.onSuccess("\xFF\xFF\xFF");            // not a message
    cb.onFailure(-1);
    EXPECT_EQ(ctx->regions().size(), 1u);
    EXPECT_EQ(ctx->updateTime(), 111);
    EXPECT_TRUE(port->messages().empty());
}

// With no window there is no thread to hand the list to and nobody to tell, yet the context must
// still take it.
TEST_F(Regions, WithoutAWindowTheListIsStillApplied) {
    ServersCallbackService cb(ctx, nullptr);
    cb.onSuccess(reply(0, {{{"2.2.2.2", 443}}}));
    EXPECT_EQ(ctx->regions().size(), 1u);
    EXPECT_TRUE(port->messages().empty());
}

TEST_F(Regions, PushDefaultServerListAndStartResolver) {
    // The second entry holds a character outside ASCII, to show that wide strings reach the
    // resolver as UTF-8: U+4E2D becomes the bytes E4 B8 AD.
    ctx->currentRegion.servers = {L"udp://a:1", L"udp://\u4E2D.example:2"};
    ctx->pushDefaultServerList();
    EXPECT_EQ(fakes.allot->lastAddresses(),
              (std::vector<std::string>{"udp://a:1", "udp://\xE4\xB8\xAD.example:2"}));
    // Cleared so that the comparison below sees only the calls of the resolver's start, where the
    // cache directory and addresses are set before it runs.
    fakes.log->clear();
    startAllotResolver(*fakes.allot, "/cache", "fifth");
    const std::string url = qor::accessServerUrl();
    EXPECT_EQ(fakes.log->calls(),
              (std::vector<std::string>{"allot.setCacheDir /cache", "allot.setAddresses " + url + " 0",
                                        "allot.start " + url + " fifth"}));
}

}  // namespace
