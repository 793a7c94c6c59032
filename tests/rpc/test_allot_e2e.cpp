// The allotment asked over a session of its own from the test server.
#include <gtest/gtest.h>

#include <filesystem>

#include "allot.pb.h"
#include "protos/proto_io.h"
#include "rpc/allotsession.h"
#include "tests/rpc/access_harness.h"

using namespace std::chrono_literals;
using qor::testsrv::AccessServer;
using qor::testsrv::AccessServerSet;
using qor::testsrv::ProxyAnswer;
using qor::testsrv::ProxyTables;
using qor::testsrv::RpcOutcome;
using rpctest::eventually;

namespace {

std::string allotResponse() {
    app::AllotResponse r;
    r.set_code(0);
    auto* item = r.add_items();
    item->set_endpoint("acc.test");
    auto* cluster = item->add_clusters();
    cluster->set_cluster_name("c1");
    cluster->set_string_3("");
    cluster->set_region("r1");
    auto* a = cluster->add_addresses();
    a->set_host("10.9.8.7");
    a->set_udp_port(4433);
    return qor::proto::serializeMessage(r);
}

TEST(AllotOverSession, AllotmentArrivesAndEverySessionIsClosed) {
    struct Case {
        const char* name;
        ProxyAnswer answer;
        bool mapped;
    };
    // Only the first row may change the mapping; after a refusal or a garbled reply the address
    // filed by setAddresses must still be returned.
    const Case cases[] = {
        {"allotted", {RpcOutcome::Kind::Reply, 0, allotResponse()}, true},
        {"refused with a code", {RpcOutcome::Kind::Reply, 7, ""}, false},
        {"garbled reply", {RpcOutcome::Kind::Reply, 0, "", true}, false},
    };
    // Server, tables and resolver are new for each row, so the request count and the first session
    // belong to that row alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessServerSet servers;
        AccessServer* s = servers.add("127.0.0.1", 0, {});
        ASSERT_NE(s, nullptr);
        auto tables = std::make_shared<ProxyTables>();
        qor::testsrv::installProxyHandler(s->core(), tables);
        tables->set("allot.Allot", c.answer);

        qor::AllotDnsResolver r;
        r.setTransport(qor::makeSessionAllotTransport(rpctest::fastOptions().sessionTemplate));
        // The test server's own URL is both where the request goes and the fallback that the two
        // failing rows expect back.
        r.setAddresses("udp://acc.test:443", {rpctest::url(*s)});
        r.start("udp://acc.test:443/x", "", "", "", servers.publicKey());
        ASSERT_TRUE(eventually([&] { return tables->count("allot.Allot") == 1; }));
        // The request count can reach 1 while the reply is still on its way, so the close is
        // waited for separately, and before stop(), which therefore cannot be what closed the
        // session.
        ASSERT_TRUE(eventually([&] {
            auto ss = s->core().sessions();
            return !ss.empty() && ss[0].closedByClient;
        })) << "the allotment session is closed on every way out";
        r.stop();

        auto req = tables->requests()[0];
        // This test never sets a uid, so 10000 is what goes out without one.
        EXPECT_EQ(req.uid(), 10000u);
        app::AllotRequest inner;
        ASSERT_NE(qor::proto::parseMessage(req.body(), inner), qor::proto::ParseResult::Malformed);
        ASSERT_EQ(inner.endpoints_size(), 1);
        EXPECT_EQ(inner.endpoints(0), "acc.test");
        const auto mapped = r.mapServerList("udp://acc.test:443");
        if (c.mapped)
            EXPECT_EQ(mapped, std::vector<std::string>{"udp://10.9.8.7:4433"});
        else
            EXPECT_EQ(mapped, std::vector<std::string>{rpctest::url(*s)});
    }
}

}  // namespace
