// The access client against the test access server over loopback.
#include "rpc/accessclient.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/support/threads.h"
#include "tests/rpc/access_harness.h"
#include "transport/session/session_mgr.h"

using namespace std::chrono_literals;
using qor::testing::FakeAccessDataChannel;
using qor::testing::FakeUdpAccessClientProtocol;
using qor::testsrv::AccessServer;
using qor::testsrv::AccessServerSet;
using qor::testsrv::LoginEntry;
using qor::testsrv::ServerConfig;
using rpctest::eventually;
namespace support = qor::testing::support;

namespace {

constexpr uint64_t kUid = 4242;
constexpr const char* kToken = "tok-4242";

// A datagram the server cannot open, from a socket of the test's own; it
// leaves a line in the server's events, in the order the server read it.
bool sendJunk(const qor::testsrv::Endpoint& to) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in sa = to.sockaddr();
    const bool sent = ::sendto(fd, "junk", 4, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 4;
    ::close(fd);
    return sent;
}

ServerConfig config(int32_t code = 0) {
    ServerConfig c;
    c.logins = {LoginEntry{kUid, kToken, code}};
    return c;
}

struct Harness {
    AccessServerSet servers;
    std::shared_ptr<FakeUdpAccessClientProtocol> notify = std::make_shared<FakeUdpAccessClientProtocol>();
    std::shared_ptr<qor::UdpAccessClient> client = qor::UdpAccessClient::create(rpctest::fastOptions());

    ~Harness() {
        client->stop();
        servers.stop();
    }
    void connect(const std::vector<std::string>& list, const std::string& token = kToken) {
        client->start(notify, list.empty() ? std::string("udp://127.0.0.1:9") : list.front(),
                      servers.publicKey());
        client->setUserAndConnect(kUid, token, list);
    }
};

TEST(AccessClientE2E, LoginThenChannelOneBothWays) {
    Harness h;
    ServerConfig c = config();
    c.hooks.echoChannelData = true;
    AccessServer* s = h.servers.add("127.0.0.1", 0, c);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->core().publicKey(), h.servers.publicKey());
    EXPECT_EQ(h.client->sendChannelPacket(1, rpctest::ipv4Packet("x")),
              0x40000);  // no session: the packet is taken and dropped

    auto data = std::make_shared<FakeAccessDataChannel>();
    h.notify->setOnLoginSuccess([&] { h.client->createLoginChannel(data); });
    h.connect({rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 10s));
    auto success = h.notify->loginSuccesses.calls().front();
    EXPECT_EQ(success.servers, std::vector<std::string>{s->local().text()}) << "udp:// is stripped";
    EXPECT_EQ(h.notify->loginFails.count(), 0u);
    EXPECT_TRUE(eventually([&] { return h.client->isConnected(); }));
    // The success is recorded just before the application's handler installs the channel.
    ASSERT_TRUE(eventually([&] { return h.client->session() && h.client->session()->channelHandler(1); }));

    // Out: the echo brings it back on channel 1.
    const std::string out = rpctest::ipv4Packet("ping through the tunnel");
    h.client->sendChannelPacket(1, out);
    ASSERT_TRUE(data->packets.waitForCount(1, 10s));
    EXPECT_EQ(data->packets.calls()[0].channelId, 1);
    EXPECT_EQ(data->packets.calls()[0].packet, out);

    // In: a packet the server sends on its own.
    auto sessions = s->core().sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].loggedIn);
    EXPECT_GE(sessions[0].channelPacketsIn, 1u);
    const std::string in = rpctest::ipv4Packet("from the server");
    ASSERT_TRUE(s->core().sendChannelData(sessions[0].sessionId, 1, in, std::chrono::steady_clock::now()));
    ASSERT_TRUE(data->packets.waitForCount(2, 10s));
    EXPECT_EQ(data->packets.calls()[1].packet, in);

    // Notifications reach OnNotify once each: one sent after the first had
    // arrived comes next, with nothing of the first between them.
    ASSERT_TRUE(s->core().sendNotification(sessions[0].sessionId, "im.notify", "hello",
                                           std::chrono::steady_clock::now()));
    ASSERT_TRUE(h.notify->notifies.waitForCount(1, 10s));
    ASSERT_TRUE(s->core().sendNotification(sessions[0].sessionId, "im.after", "marker",
                                           std::chrono::steady_clock::now()));
    ASSERT_TRUE(h.notify->notifies.waitUntil(
        [](const auto& calls) {
            return std::any_of(calls.begin(), calls.end(),
                               [](const auto& c) { return c.method == "im.after"; });
        },
        10s));
    const auto notes = h.notify->notifies.calls();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].method, "im.notify");
    EXPECT_EQ(notes[0].body, "hello");
    EXPECT_EQ(notes[1].method, "im.after");
}

// Login replies that end the connect with one failure report.
TEST(AccessClientE2E, LoginFailures) {
    struct Case {
        const char* name;
        int32_t serverCode;
        bool garbled;
        int expect;
    };
    const Case cases[] = {
        {"incorrect token", 208, false, 208},
        {"traffic used up", 210, false, 210},
        // Not -1, the code of a session the server kept closing.
        {"garbled reply is no success", 0, true, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        AccessServer* s = h.servers.add("127.0.0.1", 0, config(c.serverCode));
        ASSERT_NE(s, nullptr);
        if (c.garbled) qor::testsrv::installGarbledLogin(s->core());
        h.connect({rpctest::url(*s)});
        ASSERT_TRUE(h.notify->loginFails.waitForCount(1, 10s));
        EXPECT_EQ(h.notify->loginFails.calls()[0].code, c.expect);
        // The connect loop has ended (the client's two own loops are left):
        // nothing can come after it.
        EXPECT_TRUE(eventually([&] { return h.client->threadCount() == 2; })) << "the connect loop goes on";
        EXPECT_EQ(h.notify->loginFails.count(), 1u);
        EXPECT_EQ(h.notify->loginSuccesses.count(), 0u);
        EXPECT_EQ(h.notify->loginings.count(), 1u);
        EXPECT_FALSE(h.client->isConnected());
        EXPECT_FALSE(h.client->isConnecting());
    }
}

// A login answered with a call failure is the server's refusal, not a
// server out of reach: the application hears it with the server's text at
// each refusal, while the client goes on trying (as after a login that was
// not answered) and no failure ends the connect. A server that then
// accepts the login gets it.
TEST(AccessClientE2E, ALoginAnsweredWithACallFailureIsARefusal) {
    Harness h;
    AccessServer* s = h.servers.add("127.0.0.1", 0, config());
    ASSERT_NE(s, nullptr);
    s->core().setHandler("qauth", [](const std::string&, qor::testsrv::RpcContext&) {
        qor::testsrv::RpcOutcome out;
        out.kind = qor::testsrv::RpcOutcome::Kind::Fail;
        out.body = "account blocked";
        return out;
    });
    h.connect({rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginRefusals.waitForCount(2, 15s));
    for (const auto& reason : h.notify->loginRefusals.calls())
        EXPECT_EQ(reason, "account blocked");
    EXPECT_EQ(h.notify->loginFails.count(), 0u);
    EXPECT_EQ(h.notify->loginSuccesses.count(), 0u);
    EXPECT_TRUE(h.client->isConnecting());

    // A login that is not answered at all is no refusal.
    const size_t refusals = h.notify->loginRefusals.count();
    auto hooks = s->core().hooks();
    hooks.neverAnswerLogin = true;
    s->core().setHooks(hooks);
    s->core().setHandler("qauth", nullptr);
    const size_t tries = h.notify->loginings.count();
    ASSERT_TRUE(h.notify->loginings.waitForCount(tries + 3, 15s));
    EXPECT_LE(h.notify->loginRefusals.count(), refusals + 1) << "an attempt under way may still be refused";

    hooks.neverAnswerLogin = false;
    s->core().setHooks(hooks);
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 15s));
    EXPECT_EQ(h.notify->loginFails.count(), 0u);
}

// Entry port, then 53, then the next entry.
TEST(AccessClientE2E, SilentServersAreTriedInOrder) {
    Harness h;
    ServerConfig silent = config();
    silent.hooks.neverAnswerHandshake = true;
    AccessServer* a = h.servers.add("127.0.0.2", 0, silent);
    ASSERT_NE(a, nullptr);
    AccessServer* a53 = h.servers.add("127.0.0.2", 53, silent);  // may be taken or refused
    AccessServer* b = h.servers.add("127.0.0.3", 0, config());
    ASSERT_NE(b, nullptr);

    h.connect({rpctest::url(*a), rpctest::url(*b)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 15s));
    EXPECT_EQ(h.notify->loginings.count(), 3u) << "a:port, a:53, b:port";
    EXPECT_GE(a->core().stats().handshakes, 1u);
    if (a53) {
        EXPECT_GE(a53->core().stats().handshakes, 1u);
    }
    EXPECT_EQ(b->core().sessions().size(), 1u);
}

TEST(AccessClientE2E, LoginNeverAnsweredMovesOn) {
    Harness h;
    ServerConfig mute = config();
    mute.hooks.neverAnswerLogin = true;
    AccessServer* a = h.servers.add("127.0.0.4", 0, mute);
    AccessServer* b = h.servers.add("127.0.0.5", 0, config());
    ASSERT_TRUE(a && b);
    h.connect({rpctest::url(*a), rpctest::url(*b)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 15s));
    ASSERT_FALSE(a->core().sessions().empty());
    EXPECT_TRUE(a->core().sessions()[0].connected) << "the handshake was answered";
    EXPECT_FALSE(a->core().sessions()[0].loggedIn);
    EXPECT_EQ(b->core().sessions().size(), 1u);
}

TEST(AccessClientE2E, DuplicatedHandshakeGetsOneSession) {
    Harness h;
    ServerConfig c = config();
    c.inbound.duplicateRate = 1.0;
    AccessServer* s = h.servers.add("127.0.0.1", 0, c);
    ASSERT_NE(s, nullptr);
    h.connect({rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 10s));
    EXPECT_EQ(s->core().sessions().size(), 1u);
    EXPECT_EQ(h.notify->loginSuccesses.count(), 1u);
}

TEST(AccessClientE2E, LogoutSendsLogoutThenOneClose) {
    Harness h;
    AccessServer* s = h.servers.add("127.0.0.1", 0, config());
    ASSERT_NE(s, nullptr);
    h.connect({rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 10s));
    auto first = h.client->session();
    h.client->logout();
    EXPECT_FALSE(h.client->isConnected());
    ASSERT_TRUE(eventually([&] {
        auto ss = s->core().sessions();
        return !ss.empty() && ss[0].closedByClient;
    }));
    auto calls = s->core().calls();
    auto it = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.method == ".logout"; });
    ASSERT_NE(it, calls.end());
    EXPECT_TRUE(it->oneWay);
    EXPECT_EQ(it->body, "logout");
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.method == ".logout"; }),
              1);
    // The keepalive has ended and no connect loop runs: nothing is left that
    // could connect again.
    EXPECT_TRUE(eventually([&] { return h.client->threadCount() == 2; })) << "a loop still runs";
    EXPECT_FALSE(h.client->isConnecting());
    EXPECT_EQ(h.notify->loginings.count(), 1u) << "the close we sent starts no new connect";

    // A new connect makes a new session.
    h.client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(2, 10s));
    EXPECT_NE(h.client->session(), first);
}

TEST(AccessClientE2E, LogoutEndsAPassingConnectLoop) {
    Harness h;
    ServerConfig silent = config();
    silent.hooks.neverAnswerHandshake = true;
    AccessServer* dead = h.servers.add("127.0.0.6", 0, silent);
    AccessServer* live = h.servers.add("127.0.0.7", 0, config());
    ASSERT_TRUE(dead && live);
    h.connect({rpctest::url(*dead)});
    ASSERT_TRUE(h.notify->loginings.waitForCount(1, 10s));
    EXPECT_TRUE(h.client->isConnecting());
    // A second connect while connecting changes nothing, not even the list.
    h.client->setUserAndConnect(kUid, kToken, {rpctest::url(*live)});
    EXPECT_EQ(h.client->servers(), std::vector<std::string>{rpctest::url(*dead)});

    h.client->logout();
    h.client->setUserAndConnect(kUid, kToken, {rpctest::url(*live)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 10s));
    EXPECT_EQ(h.notify->loginSuccesses.calls()[0].servers, std::vector<std::string>{live->local().text()});
    // Connected, and the old loop has ended: the client's two own loops and
    // the new login's keepalive are all that run.
    EXPECT_TRUE(eventually([&] { return h.client->isConnected() && h.client->threadCount() == 3; }))
        << "the old loop goes on";
    EXPECT_EQ(h.notify->loginSuccesses.count(), 1u);
    EXPECT_EQ(h.notify->loginFails.count(), 0u);
    EXPECT_TRUE(h.client->isConnected());
}

// A logout while a handshake goes unanswered stops it at once: no handshake
// datagram leaves after the user stopped, though the start would have waited
// longer.
TEST(AccessClientE2E, LogoutStopsAHandshakeUnderWay) {
    AccessServerSet servers;
    ServerConfig silent = config();
    silent.hooks.neverAnswerHandshake = true;
    qor::testing::CallLog<std::string> trace;  // the server's event lines, in order
    AccessServer* dead =
        servers.add("127.0.0.6", 0, silent, [&](const std::string& line) { trace.add(line); });
    ASSERT_TRUE(dead);
    auto options = rpctest::fastOptions();
    options.sessionTemplate.startTimeoutMs = 5000;
    auto client = qor::UdpAccessClient::create(options);
    auto notify = std::make_shared<FakeUdpAccessClientProtocol>();
    client->start(notify, rpctest::url(*dead), servers.publicKey());
    client->setUserAndConnect(kUid, kToken, {rpctest::url(*dead)});
    ASSERT_TRUE(eventually([&] { return dead->core().stats().handshakes >= 2; }, 3s))
        << "the handshake is resent while unanswered";

    client->logout();
    // The server reads what the client sent after the logout between two
    // datagrams of the test's: one sent now, one once the connect loop has
    // ended and no session is left that could resend anything.
    ASSERT_TRUE(sendJunk(dead->local()));
    EXPECT_TRUE(eventually([&] {
        return client->threadCount() == 2 &&
               qor::udpcomm::ResendPacketSessionMgr::getInstance().registeredCount() == 0;
    })) << "the handshake goes on";
    ASSERT_TRUE(sendJunk(dead->local()));
    const auto isJunk = [](const std::string& line) {
        return line.find("frame not opened") != std::string::npos;
    };
    ASSERT_TRUE(trace.waitUntil(
        [&](const auto& lines) { return std::count_if(lines.begin(), lines.end(), isJunk) == 2; }, 10s));
    const auto lines = trace.calls();
    const auto first = std::find_if(lines.begin(), lines.end(), isJunk);
    const auto second = std::find_if(first + 1, lines.end(), isJunk);
    EXPECT_EQ(
        std::count_if(first, second,
                      [](const std::string& line) { return line.find("handshake") != std::string::npos; }),
        0)
        << "handshakes went on after the logout";
    EXPECT_EQ(notify->loginFails.count(), 0u);
    client->stop();
    servers.stop();
}

TEST(AccessClientE2E, ServerCloseAfterLoginReconnects) {
    // The server closes the first login only. Its close may overtake the
    // report of that login, so the proof of the reconnect is the second
    // logged-in session on the server and the connected client, not a count
    // of reports.
    Harness h;
    ServerConfig c = config();
    c.hooks.closeFirstLogins = 1;
    AccessServer* s = h.servers.add("127.0.0.1", 0, c);
    ASSERT_NE(s, nullptr);
    h.connect({rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 15s));
    EXPECT_TRUE(eventually([&] {
        size_t loggedIn = 0;
        for (const auto& info : s->core().sessions())
            loggedIn += info.loggedIn;
        return loggedIn >= 2 && h.client->isConnected();
    })) << "the close leads to a new login";
    EXPECT_GE(h.notify->loginings.count(), 2u);
    EXPECT_EQ(h.notify->loginFails.count(), 0u);
}

TEST(AccessClientE2E, EmptyTokenStartsNothing) {
    Harness h;
    AccessServer* s = h.servers.add("127.0.0.1", 0, config());
    ASSERT_NE(s, nullptr);
    h.connect({rpctest::url(*s)}, "");
    // Whatever a connect does runs on a loop of its own: none was started.
    EXPECT_EQ(h.client->threadCount(), 2u) << "a connect loop started";
    EXPECT_FALSE(h.client->isConnecting());
    EXPECT_EQ(h.notify->loginings.count(), 0u);
    EXPECT_EQ(s->core().stats().datagramsIn, 0u);
}

}  // namespace

namespace {

size_t countCalls(AccessServer& s, const std::string& method) {
    size_t n = 0;
    for (const auto& c : s.core().calls())
        n += c.method == method;
    return n;
}

// Disconnected, nothing of the client's or of the session layer wakes on a
// timer: the closed session leaves the resend registry (a call still waiting
// on it fails at once instead of being stranded), and the resend thread and
// the call expiry sleep until there is work again. A call queued while
// disconnected still expires.
TEST(AccessClientE2E, LoggedOutNothingWakesOnATimer) {
    Harness h;
    AccessServer* s = h.servers.add("127.0.0.1", 0, config());
    ASSERT_NE(s, nullptr);
    s->core().setHandler("hang", [](const std::string&, qor::testsrv::RpcContext&) {
        qor::testsrv::RpcOutcome out;
        out.kind = qor::testsrv::RpcOutcome::Kind::NoAnswer;
        return out;
    });
    h.connect({rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(1, 10s));
    ASSERT_TRUE(eventually([&] { return h.client->isConnected(); }));
    auto& mgr = qor::udpcomm::ResendPacketSessionMgr::getInstance();
    EXPECT_EQ(mgr.registeredCount(), 1u);
    auto waiting = std::make_shared<qor::testing::FakeAsyncRpcCallback>();
    h.client->asyncCall("hang", "", 600000, waiting);
    ASSERT_TRUE(eventually([&] { return countCalls(*s, "hang") == 1; }));

    h.client->logout();
    EXPECT_TRUE(eventually([&] { return mgr.registeredCount() == 0; }))
        << "the closed session is still served every tick";
    const auto sleepsUntilWoken = [](const char* name) {
        const auto tids = support::threadsNamed(name);
        return tids.size() == 1 && eventually([&] { return support::waitsWithoutTimeout(tids[0]); });
    };
    EXPECT_TRUE(sleepsUntilWoken("qor-resend")) << "the resend thread wakes on a timer";
    EXPECT_TRUE(sleepsUntilWoken("qor-call-expiry")) << "the call expiry wakes on a timer";
    ASSERT_TRUE(waiting->waitForResult(10s)) << "the call waiting on the closed session is left hanging";
    EXPECT_FALSE(waiting->results.calls()[0].success);
    EXPECT_EQ(waiting->results.calls()[0].code, -1);

    auto expired = std::make_shared<qor::testing::FakeAsyncRpcCallback>();
    h.client->asyncCall("echo.call", "late", 1, expired);
    ASSERT_TRUE(expired->waitForResult(10s)) << "a queued call never expires";
    EXPECT_EQ(expired->results.calls()[0].code, -4);
    EXPECT_TRUE(sleepsUntilWoken("qor-call-expiry")) << "the call expiry ticks on with nothing queued";
}

// The keepalive's clock as the test moves it, counting the reads of its
// present time. With the expiry pass of queued calls set far off, only the
// keepalive reads it while connected: once per tick, and once more before a
// ping it sends.
class SteppedClock {
public:
    uint64_t read() {
        std::lock_guard lock(m_);
        ++reads_;
        return ms_;
    }
    void step(uint64_t byMs) {
        std::lock_guard lock(m_);
        ms_ += byMs;
        reads_ = 0;
    }
    uint64_t readsSinceStep() {
        std::lock_guard lock(m_);
        return reads_;
    }

private:
    std::mutex m_;
    uint64_t ms_ = 9'000'000;
    uint64_t reads_ = 0;
};

TEST(AccessClientE2E, KeepalivePingsFollowTheInterval) {
    SteppedClock clock;
    qor::SessionOwnerOptions o = rpctest::fastOptions();
    o.nowMs = [&] { return clock.read(); };
    o.deferredTickMs = 3'600'000;
    AccessServerSet servers;
    auto notify = std::make_shared<FakeUdpAccessClientProtocol>();
    auto client = qor::UdpAccessClient::create(o);
    AccessServer* s = servers.add("127.0.0.1", 0, config());
    ASSERT_NE(s, nullptr);
    s->core().setHandler("echo.call", [](const std::string& body, qor::testsrv::RpcContext&) {
        qor::testsrv::RpcOutcome out;
        out.body = body;
        return out;
    });
    client->start(notify, rpctest::url(*s), servers.publicKey());
    client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
    ASSERT_TRUE(notify->loginSuccesses.waitForCount(1, 10s));
    // The keepalive starts once OnLoginSuccess has returned.
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));

    // Moves the clock on and waits until the keepalive has acted on the new
    // time: after four reads a whole tick (with its ping, if any) lies
    // between two of them. A call made then reaches the server after
    // anything the keepalive sent.
    const auto step = [&](uint64_t byMs) {
        clock.step(byMs);
        ASSERT_TRUE(eventually([&] { return clock.readsSinceStep() >= 4; })) << "the keepalive does not tick";
        auto marker = std::make_shared<qor::testing::FakeAsyncRpcCallback>();
        client->asyncCall("echo.call", "marker", 5000, marker);
        ASSERT_TRUE(marker->waitForResult(10s));
    };

    ASSERT_NO_FATAL_FAILURE(step(29'000));
    EXPECT_EQ(countCalls(*s, ".ping"), 0u) << "not before the interval";
    clock.step(1'000);
    EXPECT_TRUE(eventually([&] { return countCalls(*s, ".ping") == 1; }));
    ASSERT_NO_FATAL_FAILURE(step(0));
    EXPECT_EQ(countCalls(*s, ".ping"), 1u) << "one ping per interval";

    client->setPingInterval(1);  // never two within 3 s
    ASSERT_NO_FATAL_FAILURE(step(2'000));
    EXPECT_EQ(countCalls(*s, ".ping"), 1u);
    clock.step(1'000);
    EXPECT_TRUE(eventually([&] { return countCalls(*s, ".ping") == 2; }));

    client->setPingInterval(1000000);  // what the application sets: no pings
    ASSERT_NO_FATAL_FAILURE(step(600'000));
    EXPECT_EQ(countCalls(*s, ".ping"), 2u);
    client->stop();
    servers.stop();
}

TEST(AccessClientE2E, DeferredCallsFlushAfterLoginOrExpire) {
    Harness h;
    AccessServer* s = h.servers.add("127.0.0.1", 0, config());
    ASSERT_NE(s, nullptr);
    s->core().setHandler("echo.call", [](const std::string& body, qor::testsrv::RpcContext&) {
        qor::testsrv::RpcOutcome out;
        out.body = "re:" + body;
        return out;
    });
    h.client->start(h.notify, rpctest::url(*s), h.servers.publicKey());
    auto early = std::make_shared<qor::testing::FakeAsyncRpcCallback>();
    auto expired = std::make_shared<qor::testing::FakeAsyncRpcCallback>();
    h.client->asyncCall("echo.call", "one", 5000, early);
    h.client->asyncCall("echo.call", "late", 1, expired);
    ASSERT_TRUE(expired->waitForResult(10s));
    EXPECT_EQ(expired->results.calls()[0].code, -4);
    EXPECT_EQ(early->results.count(), 0u);

    h.client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
    ASSERT_TRUE(early->waitForResult(10s));
    EXPECT_TRUE(early->results.calls()[0].success);
    EXPECT_EQ(early->results.calls()[0].body, "re:one");
    EXPECT_EQ(countCalls(*s, "echo.call"), 1u) << "the expired call never went out";
}

}  // namespace

namespace {

// Reads a "Key:   value kB" line of /proc/self/status; 0 when absent.
uint64_t procStatusKb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    for (int i = 0; i < 200 && std::getline(in, line); ++i) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        uint64_t v = 0;
        fields >> v;
        return v;
    }
    return 0;
}

size_t processThreads() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Counts how many reports run at once and in which order they came.
struct ReportWatch {
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    void enter() {
        int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
        std::this_thread::sleep_for(30ms);  // long enough for a second report to overlap
        --inside;
    }
};

TEST(AccessClientE2E, ServerThatClosesEveryLogin) {
    // Every login is followed at once by the server's close. The client logs
    // in a handful of times (the first login and three more, each after a
    // longer pause), then reports the loss as a failed login with -1 and
    // stops. A close that beats the report of its login leaves that login
    // unreported, so the successes seen are at most the logins made.
    Harness h;
    ServerConfig c = config();
    c.hooks.closeAfterLogin = true;
    AccessServer* s = h.servers.add("127.0.0.1", 0, c);
    ASSERT_NE(s, nullptr);
    ReportWatch watch;
    std::atomic<pid_t> reporter{0};
    std::atomic<bool> lossReported{false};
    h.notify->setOnLoginSuccess([&] { watch.enter(); });
    h.notify->setOnLoginFail([&] {
        reporter = support::currentTid();
        watch.enter();
        lossReported = true;
    });
    const auto begin = std::chrono::steady_clock::now();
    h.connect({rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginFails.waitForCount(1, 15s));
    const auto lossAfter = std::chrono::steady_clock::now() - begin;
    // The fake records the call before it runs the handler: the report has
    // ended once the handler has.
    ASSERT_TRUE(eventually([&] { return lossReported.load(); }));
    auto fail = h.notify->loginFails.calls().front();
    EXPECT_EQ(fail.code, -1);
    // Pauses of 200, 400 and 800 ms (retry delay 200 ms, doubling) lie between the logins.
    EXPECT_GE(lossAfter, 1400ms);
    EXPECT_EQ(watch.maxInside.load(), 1) << "reports never overlap";

    // The thread that reported the loss is done with it (a connect loop has
    // ended, the event loop waits for the next event) and nothing runs but
    // the client's two own loops: no re-login can follow.
    const auto reporterIdle = [&] {
        return !support::threadAlive(reporter) || support::waitsOnCondition(reporter);
    };
    EXPECT_TRUE(eventually([&] { return reporterIdle() && h.client->threadCount() == 2 && reporterIdle(); }))
        << "a loop still runs after the loss";
    EXPECT_EQ(h.notify->loginings.count(), 4u) << "no re-login after the loss";
    EXPECT_EQ(s->core().sessions().size(), 4u);
    size_t loggedIn = 0;
    for (const auto& info : s->core().sessions())
        loggedIn += info.loggedIn;
    EXPECT_EQ(loggedIn, 4u);
    EXPECT_LE(h.notify->loginSuccesses.count(), 4u);
    EXPECT_EQ(h.notify->loginFails.count(), 1u);
    EXPECT_FALSE(h.client->isConnected());
    EXPECT_FALSE(h.client->isConnecting());

    // The user connecting again starts afresh.
    const size_t successes = h.notify->loginSuccesses.count();
    auto hooks = s->core().hooks();
    hooks.closeAfterLogin = false;
    s->core().setHooks(hooks);
    h.client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
    ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(successes + 1, 10s));
    EXPECT_TRUE(eventually([&] { return h.client->isConnected(); }));
}

TEST(AccessClientE2E, ASessionLostAfterALongLoginOrToThePathIsAlwaysLoggedInAgain) {
    // Five losses in a row, each followed by a new login and none reported
    // as a failed login: closes by the server each a minute apart (a login
    // that lasted gives the re-login count back), and sessions the server no
    // longer knows (as after its restart, or a path that failed) within the
    // same minute, which are no server refusing the account.
    struct Row {
        const char* name;
        uint64_t apartMs;
        bool serverCloses;  // else the server answers the session with a failure
    };
    for (const Row& r : {Row{"closed by the server, a minute apart", 61'000, true},
                         Row{"unknown to the server, within a minute", 1'000, false}}) {
        SCOPED_TRACE(r.name);
        std::atomic<uint64_t> fakeMs{7'000'000};
        qor::SessionOwnerOptions o = rpctest::fastOptions();
        o.nowMs = [&] { return fakeMs.load(); };
        AccessServerSet servers;
        auto notify = std::make_shared<FakeUdpAccessClientProtocol>();
        auto client = qor::UdpAccessClient::create(o);
        client->setPingInterval(1000000);
        AccessServer* s = servers.add("127.0.0.1", 0, config());
        ASSERT_NE(s, nullptr);
        client->start(notify, rpctest::url(*s), servers.publicKey());
        client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
        for (size_t round = 1; round <= 6; ++round) {
            ASSERT_TRUE(notify->loginSuccesses.waitForCount(round, 10s)) << round;
            ASSERT_TRUE(eventually([&] { return client->isConnected(); })) << round;
            if (round == 6) break;
            fakeMs += r.apartMs;
            auto sessions = s->core().sessions();
            ASSERT_EQ(sessions.size(), round);
            const auto now = std::chrono::steady_clock::now();
            ASSERT_TRUE(r.serverCloses ? s->core().sendClose(sessions.back().sessionId, now)
                                       : s->core().sendFail(sessions.back().sessionId, now));
        }
        EXPECT_EQ(notify->loginFails.count(), 0u);
        // Each loss was reported before the login that replaced it.
        std::vector<std::string> expected = {"success"};
        for (int i = 0; i < 5; ++i)
            expected.insert(expected.end(), {"lost", "success"});
        EXPECT_EQ(notify->outcomes.calls(), expected);
        client->stop();
        servers.stop();
    }
}

// The way to the servers came back (the network returned): a connect under
// way starts its pass over, at the first server, at once, instead of waiting
// out a handshake it sent while there was no way; logged in, nothing changes.
// Asked on the route watch's thread, as the program asks it, it starts no
// thread that goes by that thread's name.
TEST(AccessClientE2E, RetryNowStartsThePassOverAtTheFirstServer) {
    qor::SessionOwnerOptions o = rpctest::fastOptions();
    o.sessionTemplate.startTimeoutMs = 60000;  // a handshake waits for good unless restarted
    AccessServerSet servers;
    auto notify = std::make_shared<FakeUdpAccessClientProtocol>();
    auto client = qor::UdpAccessClient::create(o);
    ServerConfig silent = config();
    silent.hooks.neverAnswerHandshake = true;
    AccessServer* s = servers.add("127.0.0.2", 0, silent);
    ASSERT_NE(s, nullptr);
    client->start(notify, rpctest::url(*s), servers.publicKey());
    client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
    ASSERT_TRUE(eventually([&] { return s->core().sessions().size() == 1; }));

    std::thread watch([&] {
        ::pthread_setname_np(::pthread_self(), "qor-route-watch");
        client->retryNow();
    });
    watch.join();
    ASSERT_TRUE(eventually([&] { return s->core().sessions().size() == 2; })) << "no fresh attempt";
    EXPECT_EQ(notify->loginings.count(), 2u) << "the fresh attempt went elsewhere first";
    auto hooks = s->core().hooks();
    hooks.neverAnswerHandshake = false;
    s->core().setHooks(hooks);
    ASSERT_TRUE(notify->loginSuccesses.waitForCount(1, 10s));
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));

    // The connect loop and the keepalive it started, among others.
    EXPECT_EQ(support::threadsNamed("qor-route-watch"), std::vector<pid_t>{});

    client->retryNow();
    EXPECT_FALSE(client->isConnecting());
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(notify->loginFails.count(), 0u);
    client->stop();
    servers.stop();
}

TEST(AccessClientE2E, LoginSuccessComesBeforeQueuedCallsAndNotAfterLogout) {
    Harness h;
    AccessServer* s = h.servers.add("127.0.0.1", 0, config());
    ASSERT_NE(s, nullptr);
    s->core().setHandler("echo.call", [](const std::string& body, qor::testsrv::RpcContext&) {
        qor::testsrv::RpcOutcome out;
        out.body = body;
        return out;
    });
    h.client->start(h.notify, rpctest::url(*s), h.servers.publicKey());
    auto queued = std::make_shared<qor::testing::FakeAsyncRpcCallback>();
    h.client->asyncCall("echo.call", "q", 5000, queued);

    // Inside OnLoginSuccess the queued call has not gone out yet.
    std::atomic<int> callsSeenInReport{-1};
    std::atomic<bool> resultSeenInReport{true};
    std::atomic<bool> inReport{false};
    std::atomic<bool> reportDone{false};
    h.notify->setOnLoginSuccess([&] {
        callsSeenInReport = int(countCalls(*s, "echo.call"));
        resultSeenInReport = queued->results.count() != 0;
        inReport = true;
        std::this_thread::sleep_for(300ms);
        reportDone = true;
    });
    h.client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
    ASSERT_TRUE(eventually([&] { return inReport.load(); }));
    // A logout while the report runs returns only after it.
    h.client->logout();
    EXPECT_TRUE(reportDone.load()) << "logout returned while OnLoginSuccess still ran";
    EXPECT_EQ(callsSeenInReport.load(), 0);
    EXPECT_FALSE(resultSeenInReport.load());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(h.notify->loginSuccesses.count(), 1u);
    EXPECT_EQ(h.notify->loginFails.count(), 0u);
    EXPECT_FALSE(h.client->isConnected()) << "the logout stands";

    // Without a logout in between, the queued call goes out once the report returned.
    h.notify->setOnLoginSuccess({});
    auto second = std::make_shared<qor::testing::FakeAsyncRpcCallback>();
    h.client->asyncCall("echo.call", "r", 5000, second);
    h.client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
    ASSERT_TRUE(second->waitForResult(10s));
    EXPECT_TRUE(second->results.calls()[0].success);
    EXPECT_EQ(second->results.calls()[0].body, "r");
}

TEST(AccessClientE2E, ConnectLogoutCyclesKeepThreadsAndMemoryBounded) {
    // The allocator's per-thread arenas would otherwise appear whenever
    // threads contend, which says nothing about the client.
    mallopt(M_ARENA_MAX, 1);
    Harness h;
    AccessServer* s = h.servers.add("127.0.0.1", 0, config());
    ASSERT_NE(s, nullptr);
    h.client->start(h.notify, rpctest::url(*s), h.servers.publicKey());
    auto cycle = [&](size_t n) {
        h.client->setUserAndConnect(kUid, kToken, {rpctest::url(*s)});
        ASSERT_TRUE(h.notify->loginSuccesses.waitForCount(n, 10s));
        ASSERT_TRUE(eventually([&] { return h.client->isConnected(); }));
        h.client->logout();
    };
    // Warm-up: the process-wide threads of the transport and the allocator's
    // per-thread arenas exist from here on.
    for (size_t i = 1; i <= 3; ++i)
        cycle(i);
    if (::testing::Test::HasFatalFailure()) return;
    std::this_thread::sleep_for(300ms);
    const size_t threadsBefore = processThreads();
    const uint64_t vmBefore = procStatusKb("VmSize");
    ASSERT_GT(vmBefore, 0u);
    for (size_t i = 4; i <= 33; ++i) {  // 30 cycles
        cycle(i);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The last keepalive and connect threads end.
    eventually([&] { return processThreads() <= threadsBefore + 3 && h.client->threadCount() <= 3u; }, 5s);
    const size_t threadsAfter = processThreads();
    const uint64_t vmAfter = procStatusKb("VmSize");
    // Keeping the connect and keepalive threads of each cycle would add 60
    // stacks of 8 MB (480 MB).
    EXPECT_LE(threadsAfter, threadsBefore + 3) << threadsBefore << " -> " << threadsAfter;
    // Timeout and event threads, at most one keepalive on its way out.
    EXPECT_LE(h.client->threadCount(), 3u);
    EXPECT_LT(vmAfter, vmBefore + 256 * 1024) << vmBefore << " kB -> " << vmAfter << " kB";
}

}  // namespace
