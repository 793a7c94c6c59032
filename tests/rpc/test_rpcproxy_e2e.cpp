// The RPC proxy over a session to the test access server.
#include "rpc/rpcproxy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "allot.pb.h"
#include "protos/proto_io.h"
#include "tests/rpc/access_harness.h"

using namespace std::chrono_literals;
using qor::testing::FakeAsyncRpcCallback;
using qor::testsrv::AccessServer;
using qor::testsrv::AccessServerSet;
using qor::testsrv::ProxyAnswer;
using qor::testsrv::ProxyTables;
using qor::testsrv::RpcOutcome;
using qor::testsrv::ServerConfig;
using rpctest::eventually;

namespace {

// Ties one proxy to one test access server on loopback. The tables are shared with the server's
// proxy handler, so a test sets answers and reads the recorded requests through the same object.
// Connecting is left to init(), which lets a test prepare answers first or leave the proxy
// uninitialised.
struct Harness {
    AccessServerSet servers;
    std::shared_ptr<ProxyTables> tables = std::make_shared<ProxyTables>();
    std::shared_ptr<qor::QorRpcUdpProxy> proxy;
    AccessServer* server = nullptr;

    explicit Harness(qor::SessionOwnerOptions o = rpctest::fastOptions(), ServerConfig c = {}) {
        proxy = qor::QorRpcUdpProxy::create(std::move(o));
        server = servers.add("127.0.0.1", 0, c);
        if (server) qor::testsrv::installProxyHandler(server->core(), tables);
    }
    // The proxy stops first, while its server still exists; only then are the servers stopped.
    ~Harness() {
        proxy->stop();
        servers.stop();
    }
    // Dereferences server, which stays null when the server could not be added, so tests assert
    // that it is set before calling this.
    void init() { proxy->init(rpctest::url(*server), servers.publicKey()); }
};

// Starts a call and returns at once. The caller must wait on the returned callback before it
// indexes results.calls(), which is empty until an outcome arrives.
std::shared_ptr<FakeAsyncRpcCallback> call(qor::QorRpcUdpProxy& p, const std::string& method,
                                           const std::string& body = "req", int32_t timeoutMs = 3000) {
    auto cb = std::make_shared<FakeAsyncRpcCallback>();
    p.asyncCall(method, body, timeoutMs, cb);
    return cb;
}

TEST(RpcProxyE2E, QueuedCallsAreSentInOrderOnceConnected) {
    Harness h;
    ASSERT_NE(h.server, nullptr);
    h.tables->set("allot.GetClusterRegions", ProxyAnswer{RpcOutcome::Kind::Reply, 0, "regions"});
    h.tables->set("config.GetAppConfig", ProxyAnswer{RpcOutcome::Kind::Reply, 0, "config"});
    h.init();
    h.proxy->setUser(77, "tok");
    // Neither call waits for the session to be up, so both are made while the connection is still
    // being opened.
    auto a = call(*h.proxy, "allot.GetClusterRegions", "r1");
    auto b = call(*h.proxy, "config.GetAppConfig", "r2");
    ASSERT_TRUE(a->waitForResult(10s));
    ASSERT_TRUE(b->waitForResult(10s));
    EXPECT_TRUE(a->results.calls()[0].success);
    EXPECT_EQ(a->results.calls()[0].body, "regions");
    EXPECT_EQ(b->results.calls()[0].body, "config");

    auto reqs = h.tables->requests();
    // Must be an ASSERT, since the lines below index both entries. The position in this list shows
    // the order in which the server got the requests.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method(), "allot.GetClusterRegions");
    EXPECT_EQ(reqs[1].method(), "config.GetAppConfig");
    EXPECT_EQ(reqs[0].body(), "r1");
    EXPECT_EQ(reqs[0].uid(), 77u);
    EXPECT_EQ(reqs[0].token(), "tok");
    EXPECT_TRUE(reqs[0].has_client_info());
    EXPECT_EQ(h.server->core().sessions().size(), 1u) << "one session for both";
}

TEST(RpcProxyE2E, ReplyOutcomes) {
    Harness h;
    ASSERT_NE(h.server, nullptr);
    h.init();
    struct Case {
        const char* method;
        ProxyAnswer answer;
        bool success;
        std::string body;
        int code;
    };
    // Only a readable reply with code 0 succeeds, even when its body is empty. A non-zero code
    // becomes the failure code and its body is dropped: code 7 with "ignored" gives onFailure(7).
    // A garbled reply and a failed RPC both give -1.
    const Case cases[] = {
        {"m.body", {RpcOutcome::Kind::Reply, 0, "inner"}, true, "inner", 0},
        {"m.nobody", {RpcOutcome::Kind::Reply, 0, ""}, true, "", 0},
        {"m.code7", {RpcOutcome::Kind::Reply, 7, "ignored"}, false, "", 7},
        {"m.garbled", {RpcOutcome::Kind::Reply, 0, "", true}, false, "", -1},
        {"m.fail", {RpcOutcome::Kind::Fail, 0, ""}, false, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        h.tables->set(c.method, c.answer);
        auto cb = call(*h.proxy, c.method);
        ASSERT_TRUE(cb->waitForResult(10s));
        // A second, wrong outcome would come after the first, so the count is taken only after a
        // short pause.
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(cb->results.count(), 1u) << "exactly one outcome";
        auto r = cb->results.calls()[0];
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.code, c.code);
    }
}

// A callback that calls the proxy again while it reports -4.
class ReenteringCallback : public qor::AsyncRpcCallbackBase {
public:
    explicit ReenteringCallback(std::shared_ptr<qor::QorRpcUdpProxy> p) : proxy(std::move(p)) {}
    void onSuccess(const std::string&) override {}
    // The code is stored before the second call starts, so a test that has waited for second can
    // read first. Dropping the proxy afterwards ends the callback's hold on it, and also means
    // this callback can serve one failure only.
    void onFailure(int code) override {
        first = code;
        proxy->asyncCall("again", "", 100, second);
        proxy.reset();
    }
    std::shared_ptr<qor::QorRpcUdpProxy> proxy;
    std::shared_ptr<FakeAsyncRpcCallback> second = std::make_shared<FakeAsyncRpcCallback>();
    std::atomic<int> first{0};
};

TEST(RpcProxyE2E, QueuedCallsExpireWithMinusFour) {
    ServerConfig silent;
    // With the handshake unanswered no session comes up, so the calls stay queued and expiry is
    // the only way they can end.
    silent.hooks.neverAnswerHandshake = true;
    qor::SessionOwnerOptions o = rpctest::fastOptions();
    // Expiry is noticed on a tick, not at the limit itself: a 200 ms call is reported at around
    // 1000 ms. The 4000 ms bound below leaves room for a slow machine.
    o.deferredTickMs = 1000;  // the real tick
    Harness h(o, silent);
    ASSERT_NE(h.server, nullptr);
    h.init();
    const auto t0 = std::chrono::steady_clock::now();
    auto cb = call(*h.proxy, "m", "x", 200);
    auto re = std::make_shared<ReenteringCallback>(h.proxy);
    h.proxy->asyncCall("m2", "", 200, re);
    h.proxy->sendOneWay("m3", "");  // no callback: removed silently
    ASSERT_TRUE(cb->waitForResult(5s));
    EXPECT_EQ(cb->results.calls()[0].code, -4);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms) << "about one tick after the limit";
    ASSERT_TRUE(re->second->waitForResult(5s)) << "re-entering the proxy from the callback must not deadlock";
    EXPECT_EQ(re->first, -4);
    EXPECT_EQ(re->second->results.calls()[0].code, -4);
    EXPECT_EQ(h.tables->requests().size(), 0u) << "an expired call is never sent";
}

TEST(RpcProxyE2E, CallsWithoutInitFailAtOnce) {
    Harness h;
    auto cb = call(*h.proxy, "m");
    // There is no wait before this check, so the failure has to be delivered inside asyncCall
    // itself. The code is -1, not the -4 of an expired call.
    ASSERT_EQ(cb->results.count(), 1u);
    EXPECT_EQ(cb->results.calls()[0].code, -1);
    EXPECT_FALSE(h.proxy->isConnecting());
}

TEST(RpcProxyE2E, IdleForSixtySecondsMeansDisconnected) {
    // Declared before the harness because the proxy's clock reads it by reference, so it must
    // outlive the proxy. Time stands still for the idle check unless the test adds to it, however
    // long the real waits take.
    std::atomic<uint64_t> fakeMs{5'000'000};
    qor::SessionOwnerOptions o = rpctest::fastOptions();
    o.nowMs = [&] { return fakeMs.load(); };
    Harness h(o);
    ASSERT_NE(h.server, nullptr);
    h.tables->set("m", ProxyAnswer{RpcOutcome::Kind::Reply, 0, "ok"});
    h.init();
    ASSERT_TRUE(call(*h.proxy, "m")->waitForResult(10s));
    ASSERT_TRUE(eventually([&] { return h.proxy->isConnected(); }));
    auto first = h.proxy->session();

    fakeMs += 60'000;
    h.proxy->checkAlive();
    EXPECT_TRUE(h.proxy->isConnected()) << "60 s is not more than 60 s";
    // Makes 61,000 ms since the last call. This works only because the checkAlive() above does not
    // itself count as activity.
    fakeMs += 1'000;
    h.proxy->checkAlive();
    EXPECT_FALSE(h.proxy->isConnected());

    auto cb = call(*h.proxy, "m");
    ASSERT_TRUE(cb->waitForResult(10s));
    EXPECT_TRUE(cb->results.calls()[0].success);
    EXPECT_NE(h.proxy->session(), first) << "the next call opened a fresh session";
}

TEST(RpcProxyE2E, IdleSessionClosedByTheServerIsNotReplaced) {
    std::atomic<uint64_t> fakeMs{5'000'000};
    qor::SessionOwnerOptions o = rpctest::fastOptions();
    o.nowMs = [&] { return fakeMs.load(); };
    Harness h(o);
    ASSERT_NE(h.server, nullptr);
    h.tables->set("m", ProxyAnswer{RpcOutcome::Kind::Reply, 0, "ok"});
    h.init();
    ASSERT_TRUE(call(*h.proxy, "m")->waitForResult(10s));
    ASSERT_TRUE(eventually([&] { return h.proxy->isConnected(); }));
    auto first = h.proxy->session();

    fakeMs += 61'000;  // more than 60 s without a call
    h.proxy->checkAlive();
    ASSERT_FALSE(h.proxy->isConnected());
    auto sessions = h.server->core().sessions();
    // Going idle changed only what the proxy reports: the server still holds the session, which is
    // what makes the close below possible.
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(h.server->core().sendClose(sessions[0].sessionId, std::chrono::steady_clock::now()));
    // The session id falling to 0 is the sign that the close has arrived. Without this wait, the
    // checks below could pass before the proxy had anything to react to.
    ASSERT_TRUE(eventually([&] { return first->sessionId() == 0; })) << "the close reached the session";
    std::this_thread::sleep_for(1s);  // several retry delays of 200 ms
    EXPECT_FALSE(h.proxy->isConnecting());
    EXPECT_EQ(h.proxy->session(), first) << "no new session for an idle proxy";
    EXPECT_EQ(h.server->core().sessions().size(), 1u);

    // The next call opens one.
    auto cb = call(*h.proxy, "m");
    ASSERT_TRUE(cb->waitForResult(10s));
    EXPECT_TRUE(cb->results.calls()[0].success);
    EXPECT_NE(h.proxy->session(), first);
    // The closed session still counts here, so the size goes from 1 to 2 when the call opens
    // another.
    EXPECT_EQ(h.server->core().sessions().size(), 2u);
}

// The counterpart of the idle case: the last call is recent, so the proxy replaces the closed
// session by itself, before any further call.
TEST(RpcProxyE2E, ServerCloseLeadsToANewSession) {
    Harness h;
    ASSERT_NE(h.server, nullptr);
    h.tables->set("m", ProxyAnswer{RpcOutcome::Kind::Reply, 0, "ok"});
    h.init();
    ASSERT_TRUE(call(*h.proxy, "m")->waitForResult(10s));
    auto first = h.proxy->session();
    auto sessions = h.server->core().sessions();
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(h.server->core().sendClose(sessions[0].sessionId, std::chrono::steady_clock::now()));
    // Both conditions are needed. isConnected() alone may still describe the old session before
    // the close arrives, and a different session alone may not have finished connecting.
    ASSERT_TRUE(eventually([&] { return h.proxy->session() != first && h.proxy->isConnected(); }));
    auto cb = call(*h.proxy, "m");
    ASSERT_TRUE(cb->waitForResult(10s));
    EXPECT_TRUE(cb->results.calls()[0].success);
}

}  // namespace
