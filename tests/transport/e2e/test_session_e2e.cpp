// The client session against the test access server over real loopback
// sockets: logins, lossy and shuffled lines under fragmented calls, server
// close, fail and notifications, key rotation during the handshake, spoofed
// sources, channel-1 echo, withheld acks, many sessions one after another,
// and the two directions of a session's channel data not waiting for each
// other.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "protos/proto_io.h"
#include "transport/base/client_info.h"
#include "testing/accessserver/access_server.h"
#include "testing/sessions/channel_recorder.h"
#include "testing/sessions/loopback_sessions.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "transport/base/qor_exception.h"
#include "transport/base/settings.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"
#include "udplogin.pb.h"

namespace qor::testsrv {
namespace {

namespace uc = qor::udpcomm;
using namespace std::chrono_literals;

std::string loginBody(std::uint64_t uid, const std::string& token, std::uint64_t seq) {
    com::qor::im::proto::DevUserLoginRequest req;
    req.set_uid(uid);
    req.set_token(token);
    qor::fillClientInfo(*req.mutable_client_info());
    req.set_login_seq(seq);
    return qor::proto::serializeMessage(req);
}

class SessionE2E : public LoopbackSessionTest {
protected:
    void startServer(ServerConfig cfg = {}) {
        cfg.logins = {{1, "good", 0}, {2, "spent", 210}};
        LoopbackSessionTest::startServer(cfg, "127.0.0.2");
        server_->core().setHandler("echo", [](const std::string& body, RpcContext&) {
            return RpcOutcome{RpcOutcome::Kind::Reply, body, false};
        });
        server_->core().setHandler("whoami", [](const std::string&, RpcContext& ctx) {
            return RpcOutcome{RpcOutcome::Kind::Reply, std::to_string(ctx.sessionId), false};
        });
    }

    static uc::UdpSessionOptions options() {
        uc::UdpSessionOptions opts;
        opts.deviceId = "e2e-device";
        return opts;
    }

    std::shared_ptr<uc::UdpClientSession> connected(std::shared_ptr<uc::SessionEventQueue>& q) {
        q = std::make_shared<uc::SessionEventQueue>();
        return startedSession(options(), q);
    }
};

TEST_F(SessionE2E, LoginCodes) {
    startServer();
    struct Case {
        std::uint64_t uid;
        const char* token;
        std::int32_t code;
    } cases[] = {{1, "good", 0}, {1, "bad", 208}, {2, "spent", 210}};
    std::uint64_t seq = 1765700000000ull;
    for (const auto& c : cases) {
        std::shared_ptr<uc::SessionEventQueue> q;
        auto s = connected(q);
        ASSERT_TRUE(s);
        std::string reply = s->sendRpc("qauth", loginBody(c.uid, c.token, seq), 5000);
        com::qor::im::proto::DevUserLoginResponse rsp;
        ASSERT_NE(qor::proto::parseMessage(reply, rsp), qor::proto::ParseResult::Malformed);
        EXPECT_EQ(rsp.code(), c.code) << c.token;
        auto info = server_->core().session(s->sessionId());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->loginSeqs, std::vector<std::uint64_t>{seq});
        EXPECT_EQ(info->deviceId, "e2e-device");
        ++seq;
    }
}

struct LineCase {
    const char* name;
    FaultSpec both;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class SessionE2ELines : public SessionE2E, public ::testing::WithParamInterface<LineCase> {};

// A 5 KB request and a 5 KB reply, both fragmented, cross a bad line intact.
TEST_P(SessionE2ELines, FragmentedCallCrossesTheLine) {
    ServerConfig cfg;
    cfg.inbound = GetParam().both;
    cfg.outbound = GetParam().both;
    startServer(cfg);
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s) << "handshake over the faulty line";
    for (unsigned round = 0; round < 3; ++round) {
        const std::string big = randomBytes(5000, round);
        std::string reply;
        ASSERT_NO_THROW(reply = s->sendRpc("echo", big, 20000)) << "round " << round;
        EXPECT_EQ(reply, big);
    }
    uc::SessionEvent ev;
    EXPECT_FALSE(q->tryPop(ev)) << "no event on a session that stays up";
}

FaultSpec lossy() {
    FaultSpec f;
    f.dropRate = 0.3;
    return f;
}
FaultSpec shuffled() {
    FaultSpec f;
    f.duplicateRate = 0.4;
    f.reorderRate = 0.4;
    f.reorderHold = 30ms;
    return f;
}
FaultSpec slowAndNoisy() {
    FaultSpec f;
    f.delay = 40ms;
    f.corruptRate = 0.1;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Table, SessionE2ELines,
                         ::testing::Values(LineCase{"clean", {}}, LineCase{"loss30", lossy()},
                                           LineCase{"dupReorder", shuffled()},
                                           LineCase{"delayCorrupt", slowAndNoisy()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionE2E, ServerCloseFailsPendingCallsAndPostsOneEvent) {
    startServer();
    server_->core().setHandler("hang", [](const std::string&, RpcContext&) {
        return RpcOutcome{RpcOutcome::Kind::NoAnswer, {}, false};
    });
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s);
    const std::uint64_t sid = s->sessionId();
    auto cb = std::make_shared<uc::DefaultSyncRpcCallback>();
    ASSERT_NE(s->asyncSendRpc("hang", "", 30000, cb), 0u);
    // Wait until the server saw the call, then close.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return !server_->core().calls().empty(); }, 5s));
    ASSERT_TRUE(server_->core().sendClose(sid, std::chrono::steady_clock::now()));
    std::string reply;
    EXPECT_EQ(cb->wait(static_cast<int32_t>(qor::testing::support::scaled(5s).count()), reply), -1);
    EXPECT_EQ(cb->reason(), "session closed");
    uc::SessionEvent ev;
    ASSERT_TRUE(q->popFor(ev, qor::testing::support::scaled(5s)));
    EXPECT_EQ(ev.kind, uc::SESSION_EVENT_CLOSED);
    EXPECT_EQ(ev.connUuid, s->getConnUuid());
    EXPECT_FALSE(s->isConnected());
    EXPECT_FALSE(q->popFor(ev, 300ms)) << "exactly one closed event";
}

TEST_F(SessionE2E, ServerFailuresReachTheCaller) {
    startServer();
    server_->core().setHandler("fail", [](const std::string& body, RpcContext&) {
        return RpcOutcome{RpcOutcome::Kind::Fail, body, false};
    });
    server_->core().setHandler("last", [](const std::string& body, RpcContext&) {
        return RpcOutcome{RpcOutcome::Kind::ReplyThenFail, body, false};
    });
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s);
    for (std::size_t size : {10u, 3000u}) {  // cmdtype 16, then 17/18
        auto cb = std::make_shared<uc::DefaultSyncRpcCallback>();
        s->asyncSendRpc("fail", randomBytes(size, 5), 10000, cb);
        std::string reply;
        EXPECT_EQ(cb->wait(static_cast<int32_t>(qor::testing::support::scaled(10s).count()), reply), -1)
            << size;
        EXPECT_EQ(cb->reason(), randomBytes(size, 5)) << size;
    }
    // Reply-then-fail: the reply arrives, then the session ends with one event.
    const std::string big = randomBytes(3000, 6);
    EXPECT_EQ(s->sendRpc("last", big, 10000), big);
    uc::SessionEvent ev;
    ASSERT_TRUE(q->popFor(ev, qor::testing::support::scaled(5s)));
    EXPECT_EQ(ev.kind, uc::SESSION_EVENT_CLOSED);
    EXPECT_FALSE(s->isConnected());
}

TEST_F(SessionE2E, ServerFailNoticeAndNotifications) {
    startServer();
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s);
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const std::string bigBody = randomBytes(4000, 7);  // sent as 9/10 fragments
    ASSERT_TRUE(server_->core().sendNotification(s->sessionId(), "kick", "small", now()));
    ASSERT_TRUE(server_->core().sendNotification(s->sessionId(), "bulk", bigBody, now()));
    uc::SessionEvent ev;
    ASSERT_TRUE(q->popFor(ev, qor::testing::support::scaled(5s)));
    EXPECT_EQ(ev.kind, uc::SESSION_EVENT_NOTIFY);
    EXPECT_EQ(ev.method, "kick");
    EXPECT_EQ(ev.body, "small");
    ASSERT_TRUE(q->popFor(ev, qor::testing::support::scaled(5s)));
    EXPECT_EQ(ev.method, "bulk");
    EXPECT_EQ(ev.body, bigBody);
    // A NAT-change notice makes the client renew; the session keeps working.
    ASSERT_TRUE(server_->core().sendNatChange(s->sessionId(), now()));
    EXPECT_EQ(s->sendRpc("echo", "after nat", 5000), "after nat");
    // The fail notice (cmdtype 2) ends the session with one closed event.
    ASSERT_TRUE(server_->core().sendFail(s->sessionId(), now()));
    ASSERT_TRUE(q->popFor(ev, qor::testing::support::scaled(5s)));
    EXPECT_EQ(ev.kind, uc::SESSION_EVENT_CLOSED);
    EXPECT_FALSE(q->popFor(ev, 300ms));
}

TEST_F(SessionE2E, KeyRotationDuringTheHandshake) {
    ServerConfig cfg;
    cfg.hooks.rotateKeyOnHandshake = true;
    startServer(cfg);
    const std::string oldKey = server_->core().publicKey();
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s) << "the handshake under the announced key completes the start";
    EXPECT_NE(server_->core().publicKey(), oldKey);
    EXPECT_EQ(s->sendRpc("whoami", "", 5000), std::to_string(s->sessionId()));
}

TEST_F(SessionE2E, HandshakeAndLoginHooks) {
    ServerConfig cfg;
    cfg.hooks.neverAnswerHandshake = true;
    startServer(cfg);
    {
        uc::UdpSessionOptions opts;
        opts.startTimeoutMs = 500;
        auto s = newSession(opts);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->startSession(std::make_shared<uc::SessionEventQueue>()));
    }
    ServerHooks hooks;
    hooks.neverAnswerLogin = true;
    server_->core().setHooks(hooks);
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s);
    try {
        // The wait (300 ms) ends well before the call's own deadline (1,000 ms).
        s->sendRpc("qauth", loginBody(1, "good", 1), 300);
        ADD_FAILURE() << "a login that is never answered must time out";
    } catch (const qor::udpcomm::QorException& e) {
        EXPECT_EQ(e.errorCode(), 258);
    }
    hooks = {};
    hooks.closeAfterLogin = true;
    server_->core().setHooks(hooks);
    auto s2 = connected(q);
    ASSERT_TRUE(s2);
    s2->sendRpc("qauth", loginBody(1, "good", 2), 5000);
    uc::SessionEvent ev;
    ASSERT_TRUE(q->popFor(ev, qor::testing::support::scaled(5s)));
    EXPECT_EQ(ev.kind, uc::SESSION_EVENT_CLOSED);
}

TEST_F(SessionE2E, SpoofedSourceIsDropped) {
    startServer();
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s);
    auto collector = std::make_shared<qor::testing::ChannelRecorder>();
    s->setChannelHandler(collector);
    FaultSpec alt;
    alt.altSourceRate = 1.0;  // everything now leaves from 127.0.0.2
    server_->core().setFaults({}, alt);
    try {
        s->sendRpc("echo", "x", 300);  // the call's own deadline is 1,000 ms
        ADD_FAILURE() << "a reply from another address must not be taken";
    } catch (const qor::udpcomm::QorException& e) {
        EXPECT_EQ(e.errorCode(), 258);
    }
    ASSERT_TRUE(
        server_->core().sendChannelData(s->sessionId(), 1, "\x45spoofed", std::chrono::steady_clock::now()));
    EXPECT_FALSE(collector->waitFor(1, 300ms));
    // Back on the right address, the same session works.
    server_->core().setFaults({}, {});
    EXPECT_EQ(s->sendRpc("echo", "y", 5000), "y");
}

TEST_F(SessionE2E, ChannelOneEcho) {
    ServerConfig cfg;
    cfg.hooks.echoChannelData = true;
    startServer(cfg);
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s);
    auto collector = std::make_shared<qor::testing::ChannelRecorder>();
    s->setChannelHandler(collector);
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        std::string packet = "\x45" + randomBytes(1349, 100 + i);
        std::vector<std::string> out;
        EXPECT_EQ(s->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, packet, out), 0x40000);
        sent.push_back(packet);
    }
    ASSERT_TRUE(collector->waitFor(sent.size()));
    auto got = collector->got(1);
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(server_->core().session(s->sessionId())->channelPacketsIn, sent.size());
}

// A handler that holds up the first packet it is given until released (the
// tunnel's slow write to its adapter), then records like ChannelRecorder.
class GatedChannel : public qor::testing::ChannelRecorder {
public:
    void onChannelNetPacket(uint8_t id, const std::string& packet) override {
        if (first_.exchange(false)) {
            entered_.set_value();
            released_.wait();
        }
        ChannelRecorder::onChannelNetPacket(id, packet);
    }
    bool waitEntered(std::chrono::milliseconds bound) {
        return enteredFuture_.wait_for(bound) == std::future_status::ready;
    }
    void release() { release_.set_value(); }

private:
    std::atomic<bool> first_{true};
    std::promise<void> entered_, release_;
    std::future<void> enteredFuture_ = entered_.get_future();
    std::shared_future<void> released_ = release_.get_future().share();
};

// While an inbound packet waits in the handler, the tunnel's packets still
// go out: the server receives them.
TEST_F(SessionE2E, ASlowAdapterWriteDoesNotHoldUpSending) {
    ServerConfig cfg;
    cfg.hooks.echoChannelData = true;
    startServer(cfg);
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s);
    const uint64_t sid = s->sessionId();
    auto gate = std::make_shared<GatedChannel>();
    s->setChannelHandler(gate);
    std::vector<std::string> out;
    s->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, "\x45" + randomBytes(99, 1), out);
    const auto bound = qor::testing::support::scaled(5s);
    const bool held = gate->waitEntered(bound);
    auto sender = std::async(std::launch::async, [&] {
        std::vector<std::string> o;
        for (int i = 0; i < 20; ++i)
            s->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, "\x45" + randomBytes(99, 10 + i), o);
    });
    const bool sent = sender.wait_for(bound) == std::future_status::ready;
    // Judged at the server: where the packets went.
    const bool arrived =
        sent && qor::testing::support::eventually(
                    [&] { return server_->core().session(sid)->channelPacketsIn >= 21; }, 5s);
    gate->release();
    sender.get();
    EXPECT_TRUE(held) << "the echo never reached the handler";
    EXPECT_TRUE(sent) << "sending waited for the handler";
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(gate->waitFor(21)) << "the held packet and the echoes behind it are delivered once released";
}

// Both directions at full rate while the session resends its calls over a
// lossy line, is closed with the tunnel still sending, and (first round)
// moves to new sockets; then again on a new session. Nothing waits forever,
// and without the move (two sockets' readers may overlap) the echoes come
// back in the order the tunnel sent them (the line loses but does not
// reorder): one sender's packets keep their order on the wire.
TEST_F(SessionE2E, BothDirectionsAtFullRateThroughResendReconnectAndClose) {
    ServerConfig cfg;
    cfg.hooks.echoChannelData = true;
    cfg.inbound.dropRate = 0.1;
    cfg.outbound.dropRate = 0.1;
    startServer(cfg);
    constexpr int kPackets = 4000;
    for (int round = 0; round < 2; ++round) {
        std::shared_ptr<uc::SessionEventQueue> q;
        auto s = connected(q);
        ASSERT_TRUE(s) << "round " << round;
        auto recorder = std::make_shared<qor::testing::ChannelRecorder>();
        s->setChannelHandler(recorder);
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread tunnel([&] {
            std::vector<std::string> out;
            for (int i = 0; i < kPackets && !stop; ++i) {
                s->sendChannelNetPacket(uc::CHANNEL_IP_PACKET,
                                        "\x45" + std::to_string(i) + ":" + std::string(1300, 'p'), out);
                sent = i + 1;
            }
        });
        for (unsigned c = 0; c < 3; ++c) {
            const std::string body = randomBytes(3000, round * 10 + c);
            std::string reply;
            EXPECT_NO_THROW(reply = s->sendRpc("echo", body, 20000)) << "round " << round << " call " << c;
            EXPECT_EQ(reply, body);
            if (c == 0 && round == 0) s->resetNet(3, true);
        }
        EXPECT_TRUE(recorder->waitFor(1, 10s)) << "round " << round;
        closeSession(s);
        sessions_.pop_back();
        stop = true;
        tunnel.join();
        EXPECT_FALSE(s->isConnected());
        int last = -1;
        for (const auto& p : recorder->got(uc::CHANNEL_IP_PACKET)) {
            const int i = std::stoi(p.substr(1));
            ASSERT_LT(i, sent.load()) << "an echo of a packet never sent";
            if (round == 1) {
                ASSERT_GT(i, last) << "out of order";
            }
            last = i;
        }
    }
}

// The session ping: a session that carries the tunnel pings once per
// interval (so a server that went away is found out by the ping's resend
// giving up), whether tunnel data went out yet or only its receiver is set
// (an idle tunnel's loss once went unnoticed until the user sent something);
// one that carries no tunnel stays quiet.
TEST_F(SessionE2E, ASessionCarryingDataPingsOncePerIntervalAndAQuietOneDoesNot) {
    struct IntervalGuard {
        int32_t saved = qor::transportSettings().sessionPingIntervalSec;
        ~IntervalGuard() { qor::transportSettings().sessionPingIntervalSec = saved; }
    } guard;
    qor::transportSettings().sessionPingIntervalSec = 1;
    startServer();
    std::shared_ptr<uc::SessionEventQueue> qa, qb, qc;
    auto carrying = connected(qa);
    auto quiet = connected(qb);
    auto idleTunnel = connected(qc);
    ASSERT_TRUE(carrying && quiet && idleTunnel);
    idleTunnel->setChannelHandler(std::make_shared<qor::testing::ChannelRecorder>());
    std::vector<std::string> out;
    carrying->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, "\x45" + randomBytes(99, 7), out);
    std::this_thread::sleep_for(2600ms);
    auto pings = [&](uint64_t sid) {
        size_t n = 0;
        for (const auto& c : server_->core().calls())
            if (c.sessionId == sid && c.method == ".ping") {
                ++n;
                EXPECT_TRUE(c.oneWay);
                EXPECT_EQ(c.body, "");
            }
        return n;
    };
    for (const auto& s : {carrying, idleTunnel}) {
        const size_t n = pings(s->sessionId());
        EXPECT_GE(n, 2u) << (s == carrying ? "carrying data" : "an idle tunnel");
        EXPECT_LE(n, 3u);
    }
    EXPECT_EQ(pings(quiet->sessionId()), 0u);
    EXPECT_TRUE(carrying->isConnected());
}

// Acks withheld: the client's packets are never acknowledged, so once it has
// been connected long enough its resend gives up and the session ends with
// exactly one closed event.
TEST_F(SessionE2E, WithheldAcksEndAConnectedSession) {
    startServer();
    std::shared_ptr<uc::SessionEventQueue> q;
    auto s = connected(q);
    ASSERT_TRUE(s);
    ServerHooks hooks;
    hooks.withholdAcks = true;
    server_->core().setHooks(hooks);
    uc::SessionEvent ev;
    bool closed = false;
    const int rounds = 40 * qor::testing::support::timeFactor();  // at most 40 s (scaled)
    for (int i = 0; i < rounds && !closed; ++i) {
        s->asyncSendRpcNoCallback(".ping", "ping", 10000);
        closed = q->popFor(ev, 1s);
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(ev.kind, uc::SESSION_EVENT_CLOSED);
    EXPECT_FALSE(s->isConnected());
    EXPECT_FALSE(q->popFor(ev, 500ms)) << "exactly one closed event";
}

// Sessions made and destroyed one after another never see each other's
// replies or channel data.
TEST_F(SessionE2E, HundredSessionsInARowWithoutCrossTalk) {
    ServerConfig cfg;
    cfg.hooks.echoChannelData = true;
    startServer(cfg);
    std::set<std::uint64_t> ids;
    for (int round = 0; round < 100; ++round) {
        std::shared_ptr<uc::SessionEventQueue> q;
        auto s = connected(q);
        ASSERT_TRUE(s) << "round " << round;
        const std::uint64_t sid = s->sessionId();
        EXPECT_TRUE(ids.insert(sid).second);
        EXPECT_EQ(s->sendRpc("whoami", "", 5000), std::to_string(sid)) << "round " << round;
        auto collector = std::make_shared<qor::testing::ChannelRecorder>();
        s->setChannelHandler(collector);
        std::vector<std::string> out;
        const std::string packet = "\x45round " + std::to_string(round);
        s->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, packet, out);
        ASSERT_TRUE(collector->waitFor(1)) << "round " << round;
        EXPECT_EQ(collector->got(1), std::vector<std::string>{packet});
        closeSession(s);
        sessions_.pop_back();
    }
    EXPECT_EQ(server_->core().sessions().size(), 100u);
}

}  // namespace
}  // namespace qor::testsrv
