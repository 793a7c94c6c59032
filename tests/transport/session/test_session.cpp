// Socket-free tables of the client session: handshake replies, key change,
// acks, resend schedule and give-up, the completion contract, the deadline
// rule, fragments, events and channel data.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <random>

#include "testing/sessions/channel_recorder.h"
#include "testing/sessions/session_harness.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "transport/base/qor_exception.h"

using namespace qor::udpcomm;
using namespace qor::udpcomm::testing;

namespace {

// Completion that also checks, from another thread, that the session mutex
// is free while it runs.
class ProbingCallback : public RecordingCallback {
public:
    // The callback holds its own reference to the session, so the session outlives any probe that
    // is still reading its state.
    explicit ProbingCallback(std::shared_ptr<UdpClientSession> s) : s_(std::move(s)) {}
    // The probe runs before the result is recorded, so once count() shows a completion the
    // lockFree flag is already final for it.
    void onResult(const std::string& body) override {
        probe();
        RecordingCallback::onResult(body);
    }
    void onError(int32_t code, const std::string& reason) override {
        probe();
        RecordingCallback::onError(code, reason);
    }
    std::atomic<bool> lockFree{true};

private:
    // Asks for stats() on a helper thread. A mutex held by the completing thread blocks the helper
    // past the bound, whereas a request from the completing thread itself could deadlock, or
    // succeed on a recursive mutex and show nothing.
    void probe() {
        auto s = s_;
        auto f = std::async(std::launch::async, [s] { return s->stats().pendingCalls; });
        if (f.wait_for(qor::testing::support::scaled(std::chrono::seconds(3))) != std::future_status::ready)
            lockFree = false;
    }
    std::shared_ptr<UdpClientSession> s_;
};

// Empties the queue whatever the kinds, so events of other kinds are lost to the caller and a
// second call counts only what was posted since the first.
size_t drainEvents(SessionEventQueue& q, int32_t kind) {
    size_t n = 0;
    SessionEvent e;
    while (q.tryPop(e))
        if (e.kind == kind) ++n;
    return n;
}

}  // namespace

TEST(UdpClientSessionTest, HandshakeRequestAndStart) {
    SessionHarness h;
    h.connect();
    // The request sealed the device id and a 32-character session key.
    EXPECT_EQ(h.lastDeviceId, "device-1");
    EXPECT_EQ(h.sessionKey.size(), 32u);
    EXPECT_EQ(h.session->stats().outWaiting, 0u);  // the reply acknowledged the request
    EXPECT_EQ(h.session->getConnUuid().size(), 32u);
    // Events carry the connection uuid to their readers, so a uuid equal to the session key would
    // hand the key to each of them.
    EXPECT_NE(h.session->getConnUuid(), h.sessionKey);
}

TEST(UdpClientSessionTest, HandshakeRequestFields) {
    SessionHarness h;
    // The request is left unanswered, which keeps the session in the state checked below: logging
    // in, with one packet waiting.
    Sent req = h.startHandshake();
    EXPECT_EQ(req.header.netTag, 3);
    // The server hands out the session id in its reply, so the request can only carry 0.
    EXPECT_EQ(req.header.sessionId, 0u);
    auto q = decodeHandshakeRequest(req.body);
    EXPECT_EQ(q.clientKey, h.session->tmpClientPublicKey());
    // The counter holds the number last given out, not the next one: it is raised first and then
    // used.
    EXPECT_EQ(req.header.seqId, h.session->stats().seqCounter);
    auto s = h.session->stats();
    EXPECT_TRUE(s.logining);
    EXPECT_EQ(s.outWaiting, 1u);
}

TEST(UdpClientSessionTest, HandshakeReplies) {
    struct Case {
        const char* name;
        bool badEcho;
        // A good reply names the new session id twice, in the packet header and in the sealed
        // body, and the two must agree.
        uint64_t headerSid;
        uint64_t bodySid;
        bool connects;
        // Compared only in rows that do not connect. A connecting row is held to exactly one
        // acknowledgement by its own assertion.
        size_t acks;
    } cases[] = {
        {"good", false, 77, 77, true, 1},
        {"echo of another key", true, 77, 77, false, 0},
        {"body id differs from header", false, 77, 78, false, 0},
        // Carries the current id (0): taken for a copy, only acknowledged.
        {"session id 0", false, 0, 0, false, 1},
    };
    for (auto& c : cases) {
        SessionHarness h;
        Sent req = h.startHandshake();
        HandshakeReply r;
        // The echo ties the reply to this client's key pair. A freshly generated public key is
        // well formed, so only the comparison with the client's own key can reject it.
        r.clientKeyEcho = c.badEcho ? generateEccKeyPair().pub : h.clientPub;
        r.sessionId = c.bodySid;
        r.requestSeqId = req.header.seqId;
        // 4242 is the server's own packet number. The acknowledgement names it as the range 4242
        // to 4242, a range of one packet.
        h.sendControl(CMD_SESSION_INIT_RSP, 4242, encodeHandshakeReply(r), c.headerSid);
        EXPECT_EQ(h.session->isConnected(), c.connects) << c.name;
        auto acks = SessionHarness::only(h.take(), CMD_RPC_ACK);
        if (c.connects) {
            ASSERT_EQ(acks.size(), 1u) << c.name;
            EXPECT_EQ(decodeAckFields(h.open(acks[0])), (std::vector<AckPair>{{4242, 4242}}));
            EXPECT_EQ(h.session->stats().outWaiting, 0u);
            // A copy of the same reply is only acknowledged again.
            h.sendControl(CMD_SESSION_INIT_RSP, 4242, encodeHandshakeReply(r), c.headerSid);
            // The session's current id is now 77, the same as in the header of the copy, so the
            // reply is taken for a copy just as the row with id 0 is before the handshake.
            EXPECT_EQ(SessionHarness::only(h.take(), CMD_RPC_ACK).size(), 1u);
            EXPECT_TRUE(h.session->isConnected());
        } else {
            // A reply that fails its checks is not acknowledged; the request stays.
            EXPECT_EQ(acks.size(), c.acks) << c.name;
            // The request has to stay in the waiting list, because the resend pass repeats only
            // what is there and a genuine reply may still come.
            EXPECT_EQ(h.session->stats().outWaiting, 1u) << c.name;
        }
    }
}

TEST(UdpClientSessionTest, ServerKeyChange) {
    struct Case {
        const char* name;
        bool wrongProof;
        bool sameKey;
        // Chooses between a finished handshake and one whose request is still waiting. Only in the
        // second state does a proven new key start the handshake over.
        bool connectedFirst;
        bool acked;
        bool newHandshake;
    } cases[] = {
        {"proven new key", false, false, false, true, true},
        {"spoofed proof", true, false, false, false, false},
        {"key already in use", false, true, false, true, false},
        // Acknowledged so that the server stops resending it, but not acted on.
        {"while connected", false, false, true, true, false},
        {"while connected, spoofed proof", true, false, true, false, false},
    };
    for (auto& c : cases) {
        SessionHarness h;
        // Every resolution of the server must find the session mutex free:
        // another thread has to be able to take it meanwhile.
        std::vector<std::thread> probes;
        std::atomic<int> resolvesUnderLock{0};
        // Installed before the handshake starts, so the first resolution of the server is probed
        // as well as the one a key change causes.
        h.onResolve = [&] {
            // The flag is shared with the probe thread, because a blocked probe goes on after this
            // callback has returned and its locals are gone.
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto s = h.session;
            // The thread is kept for joining at the end of the row. Joining it here would never
            // return if the caller of the callback held the mutex the probe waits for.
            probes.emplace_back([s, done] {
                s->stats();
                *done = true;
            });
            // Counts a blocked probe instead of asserting, so the callback returns, the mutex can
            // be released and the probe can finish.
            if (!qor::testing::support::eventually([&] { return done->load(); }, std::chrono::seconds(1)))
                ++resolvesUnderLock;
        };
        Sent req;
        if (c.connectedFirst) {
            h.connect();
            // No request is waiting once the handshake is done, so the notice gets a number of its
            // own. In the other rows it carries the number of the waiting request.
            req.header.seqId = 300;
        } else {
            req = h.startHandshake();
        }
        auto newServer = generateEccKeyPair();
        KeyChange k;
        k.newServerKey = c.sameKey ? h.server_.pub : newServer.pub;
        // The wrong key is 32 characters long like the real one, so the proof fails on its content
        // and not on the key's length.
        std::string proofKey = c.wrongProof ? std::string(32, 'w') : h.sessionKey;
        // The proof is the client's public key encrypted under the session key, with an IV made
        // from the notice's number. The notice itself travels in clear, so the proof is what shows
        // that the sender knows the session key.
        qor::aesCbcEncryptString(k.proof, proofKey, h.clientPub, seqIdIvText(req.header.seqId));
        h.sendClear(CMD_SERVER_PUBKEY_CHANGED, req.header.seqId, encodeKeyChange(k), 0);
        auto sent = h.take();
        auto acks = SessionHarness::only(sent, CMD_RPC_ACK);
        // Stops the row on a wrong count, because acks[0] is read below whenever an
        // acknowledgement is expected.
        ASSERT_EQ(acks.size(), c.acked ? 1u : 0u) << c.name;
        if (c.acked) {
            EXPECT_EQ(decodeAckFields(h.open(acks[0])),
                      (std::vector<AckPair>{{req.header.seqId, req.header.seqId}}))
                << c.name;
        }
        auto reqs = SessionHarness::only(sent, CMD_SESSION_INIT_REQ);
        EXPECT_EQ(reqs.size(), c.newHandshake ? 1u : 0u) << c.name;
        if (c.newHandshake && !reqs.empty()) {
            // The new request is sealed for the new key and answers connect.
            auto q = decodeHandshakeRequest(reqs[0].body);
            // The request names the new server key in clear, and its sealed part must open with
            // the matching new private key.
            EXPECT_EQ(q.serverKey, newServer.pub);
            auto f = decodeHandshakeFieldsText(
                sharedKeyDecrypt(q.sealed, newServer.priv, q.clientKey, seqIdIvText(reqs[0].header.seqId)));
            // The session key survives the change of server key: the same key is sealed again for
            // the new server, so harness and session still share it.
            EXPECT_EQ(f.sessionKey, h.sessionKey);
            EXPECT_EQ(h.session->stats().outWaiting, 1u);  // only the new request waits
            // Answers the second request, not the first. The session must take its id from this
            // reply, here 99.
            h.replyHandshake(reqs[0], 99);
            EXPECT_EQ(h.session->sessionId(), 99u);
        }
        if (c.connectedFirst) {
            // The notice must not disturb a running session, so the id from the original handshake
            // is still in force.
            EXPECT_EQ(h.session->sessionId(), h.sid) << c.name;
            // The session still speaks to the old key: a call goes out and is answered.
            auto cb = std::make_shared<RecordingCallback>();
            uint32_t reqId = h.session->asyncSendRpc("m", "b", 3000, cb);
            ASSERT_NE(reqId, 0u) << c.name;
            h.replyCall(reqId, "ok");
            EXPECT_EQ(cb->results, (std::vector<std::string>{"ok"})) << c.name;
            // A resent copy of an acknowledged notice is acknowledged again,
            // an unacknowledged one still is not.
            h.take();
            // Same number and same content as the first notice. The session has to repeat its
            // earlier decision, which is one acknowledgement for a proven notice and none for a
            // spoofed one.
            h.sendClear(CMD_SERVER_PUBKEY_CHANGED, req.header.seqId, encodeKeyChange(k), 0);
            EXPECT_EQ(SessionHarness::only(h.take(), CMD_RPC_ACK).size(), c.acked ? 1u : 0u) << c.name;
        }
        // The probes hold references to the session and write through shared flags, so they are
        // joined before the harness of this row goes away.
        for (auto& t : probes)
            t.join();
        EXPECT_EQ(resolvesUnderLock.load(), 0) << c.name;
        // Keeps the zero above from being empty: the first handshake resolves the server once, and
        // a renewed handshake must resolve it again.
        EXPECT_GE(probes.size(), c.newHandshake ? 2u : 1u) << c.name;
    }
}

TEST(UdpClientSessionTest, AckRanges) {
    struct Case {
        const char* name;
        // A pair is an inclusive range. {1, 3} acknowledges the packets at 1, 2 and 3 and leaves 0
        // and 4 waiting.
        std::vector<std::pair<int, int>> pairs;  // indexes of sent packets
        // Puts a pair of two 0xFFFFFFFF in front of the others. The pairs after it are then not
        // read, so {1, 3} removes nothing in that row.
        bool stopPairFirst;
        std::vector<int> remaining;
        // Waiting packets whose resend time the acknowledgement brought forward. They are the ones
        // numbered up to the end of the pair and not acknowledged: {2, 2} makes 0 and 1 due but
        // not 3 and 4. The reversed pair {3, 1} acknowledges nothing, yet 0 and 1 lie at or below
        // its end 1 and become due.
        std::vector<int> madeDue;
    } cases[] = {
        {"single", {{2, 2}}, false, {0, 1, 3, 4}, {0, 1}},
        {"range", {{1, 3}}, false, {0, 4}, {0}},
        {"reversed pair", {{3, 1}}, false, {0, 1, 2, 3, 4}, {0, 1}},
        {"0xFFFFFFFF stops the packet", {{1, 3}}, true, {0, 1, 2, 3, 4}, {}},
    };
    for (auto& c : cases) {
        SessionHarness h;
        h.connect();
        // Each call is small enough for one packet, so five calls give five waiting packets and
        // index i stands for the i-th call.
        for (int i = 0; i < 5; ++i)
            h.session->asyncSendRpcNoCallback("m", "b", 3000);
        // The list from before the acknowledgement is kept, because it is what turns the numbers
        // of the remaining packets back into indexes.
        auto out = h.session->outPackets();
        ASSERT_EQ(out.size(), 5u);
        std::vector<AckPair> pairs;
        if (c.stopPairFirst) pairs.push_back({0xFFFFFFFFu, 0xFFFFFFFFu});
        for (auto& [b, e] : c.pairs)
            pairs.push_back({out[size_t(b)]->seqId, out[size_t(e)]->seqId});
        // Takes a new server number, since a number seen before could make the session treat the
        // packet as a copy and leave its pairs unread.
        h.sendControl(CMD_RPC_ACK, h.nextServerSeq++, encodeAckFields(pairs));
        auto left = h.session->outPackets();
        std::vector<int> idx;
        for (auto& p : left)
            for (int i = 0; i < 5; ++i)
                if (out[size_t(i)]->seqId == p->seqId) idx.push_back(i);
        EXPECT_EQ(idx, c.remaining) << c.name;
        std::vector<int> due;
        // The fake clock has not moved since the calls went out, and a new packet is first
        // scheduled for a later time. A packet that is due now can therefore only have been made
        // due by the acknowledgement.
        for (auto& p : left)
            for (int i = 0; i < 5; ++i)
                if (out[size_t(i)]->seqId == p->seqId && p->nextResendMs <= h.clock.ms()) due.push_back(i);
        EXPECT_EQ(due, c.madeDue) << c.name;
        // An acknowledgement is not acknowledged.
        EXPECT_EQ(SessionHarness::only(h.take(), CMD_RPC_ACK).size(), 0u) << c.name;
    }
}

TEST(UdpClientSessionTest, ResendScheduleAndGiveUp) {
    struct Case {
        const char* name;
        // Time the session has been connected before the call is sent. It decides what a given-up
        // packet means: the session survives in the first row and ends in the second, which starts
        // 1 ms past 10 s.
        uint64_t connectedForMs;
        bool sessionEnds;
    } cases[] = {
        {"within the first 10 s", 0, false},
        {"after 10 s", 10001, true},
    };
    for (auto& c : cases) {
        SessionHarness h;
        h.connect();
        h.clock.advance(c.connectedForMs);
        h.session->asyncSendRpcNoCallback("m", "b", 3000);
        uint32_t seq = h.session->outPackets().at(0)->seqId;
        // The first send is on the list, so the 16 times expected below are one send and 15
        // resends.
        std::vector<uint64_t> sendTimes{h.clock.ms()};
        h.take();
        // Bounded: 10 s of fake time in 1 ms steps.
        for (int i = 0; i < 10000 && h.session->stats().outWaiting > 0; ++i) {
            h.clock.advance(1);
            h.session->reSendOutPacktes(h.clock.ms(), 104857);
            // A resend keeps the number of the first send, which is how it is told apart from
            // anything else the session sends meanwhile.
            for (auto& s : h.take())
                if (s.channel == 0 && s.header.seqId == seq) sendTimes.push_back(h.clock.ms());
        }
        ASSERT_EQ(sendTimes.size(), 16u) << c.name;
        // The handshake took 100 ms: first resend after 150 ms, then base = the 150 ms floor.
        std::vector<uint64_t> gaps;
        for (size_t i = 1; i < sendTimes.size(); ++i)
            gaps.push_back(sendTimes[i] - sendTimes[i - 1]);
        // In units of the 150 ms base the gaps are 1, then 1.5 three times, then 2 and 3, and
        // after that the run 1, 2, 3 three times over. They add up to 1,575 + 3 * 900 = 4,275 ms.
        std::vector<uint64_t> expect = {150, 225, 225, 225, 300, 450, 150, 300,
                                        450, 150, 300, 450, 150, 300, 450};
        EXPECT_EQ(gaps, expect) << c.name;
        // Giving a packet up must take its bytes off the count as an acknowledgement does, or lost
        // packets would go on counting as in flight.
        EXPECT_EQ(h.session->stats().bytesInFlight, 0);
        EXPECT_EQ(h.session->isConnected(), !c.sessionEnds) << c.name;
        EXPECT_EQ(drainEvents(*h.queue, SESSION_EVENT_CLOSED), c.sessionEnds ? 1u : 0u) << c.name;
    }
}

TEST(UdpClientSessionTest, HandshakeResendAndAgeLimit) {
    SessionHarness h;
    h.startHandshake();
    std::vector<uint64_t> times;
    uint64_t t0 = h.clock.ms();
    // Steps of 1 ms make the recorded times exact. The loop normally stops at the third resend and
    // is bounded at 1 s if the resends do not come.
    for (int i = 0; i < 1000; ++i) {
        h.clock.advance(1);
        h.session->reSendOutPacktes(h.clock.ms(), 104857);
        if (!SessionHarness::only(h.take(), CMD_SESSION_INIT_REQ).empty()) times.push_back(h.clock.ms() - t0);
        if (times.size() == 3) break;
    }
    // Without a session id the first resends follow the 200 ms estimate.
    EXPECT_EQ(times, (std::vector<uint64_t>{200, 400, 600}));
    // A packet 30 s old is given up whatever its count.
    h.clock.advance(30000);
    h.session->reSendOutPacktes(h.clock.ms(), 104857);
    EXPECT_EQ(h.session->stats().outWaiting, 0u);
    EXPECT_FALSE(h.session->isConnected());
}

// Each row ends one call in a different way and asks the same of all: exactly one completion, with
// the expected text, run without the session mutex, and nothing more whatever arrives afterwards.
TEST(UdpClientSessionTest, CompletionContract) {
    enum Outcome {
        Reply,
        ReplyThenFail,
        FragReply,
        FailReply,
        FragFail,
        NotConnected,
        Deadline,
        ServerClose,
        ServerFail,
        SendFails,
        KeepAliveLoss,
    };
    struct Case {
        const char* name;
        Outcome outcome;
        bool ok;
        const char* text;  // result body or error reason
        // Closed events posted up to the completion. They are drained before the late close
        // further down, so that close is not counted.
        size_t closedEvents;
    } cases[] = {
        {"reply", Reply, true, "pong", 0},
        {"reply then session fail", ReplyThenFail, true, "pong", 1},
        {"fragmented reply", FragReply, true, "long", 0},
        {"failure reply", FailReply, false, "refused", 0},
        {"fragmented failure", FragFail, false, "long", 0},
        {"not connected", NotConnected, false, "not connected", 0},
        {"deadline", Deadline, false, "call timeout", 0},
        {"server close", ServerClose, false, "session closed", 1},
        {"server fail", ServerFail, false, "session closed", 1},
        {"failed send", SendFails, false, "session closed", 1},
        {"undeliverable packets", KeepAliveLoss, false, "session closed", 1},
    };
    // Incompressible, so that it travels in several fragments.
    std::string longText(3000, '\0');
    // The fixed seed gives the same bytes on each run, and with them the same number of fragments.
    std::mt19937 gen(7);
    for (auto& ch : longText)
        ch = char(gen());
    for (auto& c : cases) {
        SessionHarness h;
        if (c.outcome != NotConnected) h.connect();
        // Moves past the first 10 s of the connection. Before that a given-up packet would not end
        // the session, and the row with undeliverable packets would not get its closed event.
        h.clock.advance(20000);
        auto cb = std::make_shared<ProbingCallback>(h.session);
        // The sink starts to fail only after connect(), because the handshake itself has to get
        // through.
        if (c.outcome == SendFails) h.sinkOk = false;
        // The undeliverable row needs a long deadline. Its loop covers at most 200 * 100 = 20,000
        // ms, so with 30,000 ms the call cannot end as a timeout before the session gives up.
        uint32_t reqId = h.session->asyncSendRpc("m", "ping", c.outcome == KeepAliveLoss ? 30000 : 3000, cb);
        // The refusal shows in two ways: no request id is given out, and the callback still gets
        // its one error, checked below with the other rows.
        if (c.outcome == NotConnected) {
            EXPECT_EQ(reqId, 0u);
        }
        switch (c.outcome) {
            case Reply:
                h.replyCall(reqId, "pong");
                break;
            case ReplyThenFail:
                // This reply type carries a result and also ends the session. The result must
                // reach the callback, not the error that other pending calls get when a session
                // ends.
                h.replyCall(reqId, "pong", CMD_RPC_RSP_SESSION_FAIL);
                break;
            case FragReply:
            case FragFail: {
                bool fail = c.outcome == FragFail;
                uint32_t first = 7000;
                uint32_t next = first;
                // The fragments share the request id and take consecutive numbers from 7000 on. A
                // failure differs from a result only in the command type given here.
                auto frags = cutMessage(qor::compressBody(fail ? longText : longText), reqId,
                                        fail ? CMD_RPC_FAIL_RSP : CMD_RPC_RSP, [&] { return next++; });
                ASSERT_GT(frags.size(), 1u);
                // Last fragment first, then the rest.
                std::rotate(frags.begin(), frags.end() - 1, frags.end());
                for (auto& f : frags)
                    h.sendControl(f.cmdtype, f.seqId, f.fields);
                break;
            }
            case FailReply:
                h.sendControl(CMD_RPC_FAIL_RSP, 600,
                              encodeMessageFields(reqId, qor::compressBody("refused")));
                break;
            case Deadline:
                // Exactly the timeout of the call. The deadline counts as reached at 3,000 ms, and
                // it is the resend pass that notices it.
                h.clock.advance(3000);
                h.session->reSendOutPacktes(h.clock.ms(), 0);
                break;
            case ServerClose:
                h.sendControl(CMD_SESSION_CLOSE, 601, "");
                break;
            case ServerFail:
                // The session failure notice comes in clear and carries the server's public key,
                // unlike the close above, which goes through the same sender as the other control
                // packets.
                h.sendClear(CMD_SESSION_FAIL, 602, stringField(h.server_.pub), h.sid);
                break;
            case KeepAliveLoss:
                // The sink accepts the packets but nobody acknowledges them, so the passes run
                // until the packet is given up and the session ends. The bound keeps a session
                // that never ends from looping forever.
                for (int i = 0; i < 200 && h.session->isConnected(); ++i) {
                    h.clock.advance(100);
                    h.session->reSendOutPacktes(h.clock.ms(), 104857);
                }
                break;
            // The rows without a connection and with a failed send need no step here, because the
            // call was completed inside asyncSendRpc.
            default:
                break;
        }
        // Stops the row if there was no completion, since the checks below read the first recorded
        // result or error.
        ASSERT_EQ(cb->count(), 1u) << c.name;
        if (c.ok) {
            ASSERT_EQ(cb->results.size(), 1u) << c.name;
            // The word "long" in the table only stands for the random text, which is built at run
            // time.
            EXPECT_EQ(cb->results[0], c.outcome == FragReply ? longText : std::string(c.text)) << c.name;
        } else {
            ASSERT_EQ(cb->errors.size(), 1u) << c.name;
            // Every failure in this table reports -1, so a callback can tell the causes apart only
            // by the text.
            EXPECT_EQ(cb->errors[0].first, -1) << c.name;
            EXPECT_EQ(cb->errors[0].second, c.outcome == FragFail ? longText : std::string(c.text)) << c.name;
        }
        EXPECT_TRUE(cb->lockFree) << c.name << ": completion ran with the session mutex held";
        // Read before the second round of events, because the close sent there may post another
        // closed event in rows whose session is still connected.
        EXPECT_EQ(drainEvents(*h.queue, SESSION_EVENT_CLOSED), c.closedEvents) << c.name;
        // Nothing completes it a second time: a late reply, the deadline, a close.
        h.sinkOk = true;
        h.replyCall(reqId, "late");
        // Past both timeouts used above, 3,000 and 30,000 ms, so a call wrongly left pending would
        // expire in the pass that follows.
        h.clock.advance(60000);
        h.session->reSendOutPacktes(h.clock.ms(), 104857);
        h.sendControl(CMD_SESSION_CLOSE, 603, "");
        EXPECT_EQ(cb->count(), 1u) << c.name;
        EXPECT_EQ(h.session->stats().pendingCalls, 0u) << c.name;
    }
}

// The timeout is adjusted before use: zero or a negative value becomes 5,000 ms, and a value below
// 1,000 ms is raised to 1,000. So 200 gives 1,000, while 15,000 stays as it is.
TEST(UdpClientSessionTest, DeadlineRule) {
    struct Case {
        int32_t timeoutMs;
        uint64_t deadlineMs;
    } cases[] = {{0, 5000}, {-5, 5000}, {1, 1000}, {200, 1000}, {1000, 1000}, {15000, 15000}};
    for (auto& c : cases) {
        SessionHarness h;
        h.connect();
        auto cb = std::make_shared<RecordingCallback>();
        h.session->asyncSendRpc("m", "b", c.timeoutMs, cb);
        // Stops 1 ms short of the deadline and then takes that last step, which pins the limit
        // exactly: with 200 the call is alive at 999 ms and ended at 1,000.
        h.clock.advance(c.deadlineMs - 1);
        h.session->reSendOutPacktes(h.clock.ms(), 0);
        EXPECT_EQ(cb->count(), 0u) << c.timeoutMs;
        h.clock.advance(1);
        h.session->reSendOutPacktes(h.clock.ms(), 0);
        ASSERT_EQ(cb->errors.size(), 1u) << c.timeoutMs;
        EXPECT_EQ(cb->errors[0].second, "call timeout");
    }
}

TEST(UdpClientSessionTest, SyncCall) {
    SessionHarness h;
    // Not connected: throws -1 at once.
    try {
        h.session->sendRpc("m", "b", 5000);
        FAIL() << "no throw";
    } catch (const QorException& e) {
        EXPECT_EQ(e.errorCode(), -1);
    }
    h.connect();
    // No reply: 258 after the wait; the call stays pending until its deadline.
    try {
        // The 200 ms are waited in real time while the fake clock stands still. No resend pass
        // runs either, so the deadline of the call is not reached and the call outlives the wait.
        h.session->sendRpc("m", "b", 200);
        FAIL() << "no throw";
    } catch (const QorException& e) {
        EXPECT_EQ(e.errorCode(), 258);
    }
    EXPECT_EQ(h.session->stats().pendingCalls, 1u);
    // A reply from another thread completes a waiting call.
    std::set<uint32_t> before;
    for (auto& p : h.session->outPackets())
        before.insert(p->reqId);
    // sendRpc blocks until its reply comes, so it runs on its own thread and leaves this one free
    // to answer.
    auto fut = std::async(std::launch::async, [&] { return h.session->sendRpc("qauth", "login", 5000); });
    uint32_t reqId = 0;
    qor::testing::support::eventually(
        [&] {
            // The blocked caller cannot report its request id, so it is read from the waiting
            // packets, which carry it.
            for (auto& p : h.session->outPackets())
                if (!before.count(p->reqId)) reqId = p->reqId;
            return reqId != 0;
        },
        std::chrono::seconds(5));
    ASSERT_NE(reqId, 0u);
    h.replyCall(reqId, "welcome");
    EXPECT_EQ(fut.get(), "welcome");
}

TEST(UdpClientSessionTest, FragmentedRequestsAndTheirBookkeeping) {
    struct Case {
        // 100 bytes fit in one packet with the plain request type. 5,000 bytes are cut into four,
        // and these use the fragment types.
        size_t body;
        size_t packets;
    } cases[] = {{100, 1}, {5000, 4}};
    for (auto& c : cases) {
        SessionHarness h;
        h.connect();
        // Random bytes so the stored compression keeps the size.
        std::string body(c.body, '\0');
        std::mt19937 g(1);
        for (auto& ch : body)
            ch = char(g());
        auto cb = std::make_shared<RecordingCallback>();
        uint32_t reqId = h.session->asyncSendRpc("m", body, 30000, cb);
        auto sent = h.take();
        ASSERT_EQ(sent.size(), c.packets);
        std::string data;
        if (c.packets == 1) {
            EXPECT_EQ(sent[0].header.cmdtype, CMD_RPC_REQ);
            data = decodeMessageFields(h.open(sent[0])).data;
        } else {
            for (size_t i = 0; i < sent.size(); ++i) {
                // Only the final packet has the closing type, which is how the receiver learns
                // where the message ends.
                uint8_t want = i + 1 == sent.size() ? CMD_RPC_REQ_FRAG_LAST : CMD_RPC_REQ_FRAG;
                EXPECT_EQ(sent[i].header.cmdtype, want);
                // Joined in the order of sending, the pieces must give exactly the data that a
                // single packet would have carried.
                data += decodeFragmentFields(want, h.open(sent[i])).fragment;
            }
            // The group is counted per request and not per fragment, so four packets still make
            // one.
            EXPECT_EQ(h.session->stats().sentFragGroups, 1u);
        }
        auto call = decodeCallData(data);
        EXPECT_EQ(call.method, "m");
        EXPECT_EQ(call.body, body);
        // The reply acknowledges every packet of the request by its reqId.
        h.replyCall(reqId, "ok");
        // One reply must clear all three kinds of bookkeeping, although no acknowledgement was
        // sent for any of the packets.
        auto s = h.session->stats();
        EXPECT_EQ(s.outWaiting, 0u);
        EXPECT_EQ(s.sentFragGroups, 0u);
        EXPECT_EQ(s.bytesInFlight, 0);
    }
    // Fragments given up by the pass leave no group behind.
    SessionHarness h;
    h.connect();
    h.session->asyncSendRpcNoCallback("m", std::string(4000, '\x01') + std::string(1, '\x02'), 3000);
    // Up to 100 s of fake time in steps of 1 s. A packet is given up at an age of 30 s at the
    // latest, so the loop ends well before its bound.
    for (int i = 0; i < 100 && h.session->stats().outWaiting > 0; ++i) {
        h.clock.advance(1000);
        h.session->reSendOutPacktes(h.clock.ms(), 104857);
    }
    EXPECT_EQ(h.session->stats().outWaiting, 0u);
    EXPECT_EQ(h.session->stats().sentFragGroups, 0u);
}

TEST(UdpClientSessionTest, NotificationsDuplicatesAndClose) {
    SessionHarness h;
    h.connect();
    // The body of a notification is a number, here 0, followed by a compressed pair of string
    // fields: the method and its body.
    std::string ntf = beU32(0) + stringField(qor::compressBody(stringField("im.msg") + stringField("hello")));
    h.sendControl(CMD_RPC_NTF, 800, ntf);
    h.sendControl(CMD_RPC_NTF, 800, ntf);  // a copy: acked again, not handled again
    auto acks = SessionHarness::only(h.take(), CMD_RPC_ACK);
    EXPECT_EQ(acks.size(), 2u);
    // Fragmented notification.
    uint32_t next = 900;
    auto frags = cutMessage(qor::compressBody(stringField("im.big") + stringField(std::string(2000, 'n'))), 1,
                            CMD_RPC_NTF, [&] { return next++; });
    // Sent from last to first, so the message is complete only when the opening fragment arrives.
    for (auto it = frags.rbegin(); it != frags.rend(); ++it)
        h.sendControl(it->cmdtype, it->seqId, it->fields);
    SessionEvent e;
    // The queue must hold the two notifications in this order and nothing else. An event from the
    // copy of number 800 would show up in place of "im.big".
    ASSERT_TRUE(h.queue->tryPop(e));
    EXPECT_EQ(e.kind, SESSION_EVENT_NOTIFY);
    EXPECT_EQ(e.method, "im.msg");
    EXPECT_EQ(e.body, "hello");
    EXPECT_EQ(e.connUuid, h.session->getConnUuid());
    ASSERT_TRUE(h.queue->tryPop(e));
    EXPECT_EQ(e.method, "im.big");
    EXPECT_EQ(e.body, std::string(2000, 'n'));
    EXPECT_FALSE(h.queue->tryPop(e));
    // A close naming another session is ignored; ours posts one closed event.
    h.sendControl(CMD_SESSION_CLOSE, 801, "", h.sid + 1);
    EXPECT_TRUE(h.session->isConnected());
    h.sendControl(CMD_SESSION_CLOSE, 802, "");
    EXPECT_FALSE(h.session->isConnected());
    ASSERT_TRUE(h.queue->tryPop(e));
    EXPECT_EQ(e.kind, SESSION_EVENT_CLOSED);
    EXPECT_EQ(e.serverHostPort, "127.0.0.1:4000");
    EXPECT_FALSE(h.queue->tryPop(e));
}

TEST(UdpClientSessionTest, NatChangeRenewsOncePerSecond) {
    SessionHarness h;
    h.connect();
    h.sendClear(CMD_NAT_IP_CHANGED, 10, "", h.sid);
    // Has a number of its own, so it cannot be dropped as a copy of the first notice. Only the
    // limit of one renewal per second holds back the second answer.
    h.sendClear(CMD_NAT_IP_CHANGED, 11, "", h.sid);
    auto sent = SessionHarness::only(h.take(), CMD_NAT_IP_CHANGED);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.netTag, 3);
    // The renewal names the session and the server's public key inside the sealed body.
    auto [sid, key] = decodeSessionKeyFields(h.open(sent[0]));
    EXPECT_EQ(sid, h.sid);
    EXPECT_EQ(key, h.server_.pub);
    // Exactly one second after the first renewal is already enough for the next one.
    h.clock.advance(1000);
    h.sendClear(CMD_NAT_IP_CHANGED, 12, "", h.sid);
    EXPECT_EQ(SessionHarness::only(h.take(), CMD_NAT_IP_CHANGED).size(), 1u);
}

TEST(UdpClientSessionTest, ClientClose) {
    {
        SessionHarness h;
        h.session->sendSessionClose();  // never started: nothing sent
        EXPECT_TRUE(h.take().empty());
    }
    SessionHarness h;
    h.connect();
    h.session->sendSessionClose();
    auto closes = SessionHarness::only(h.take(), CMD_SESSION_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(decodeSessionKeyFields(h.open(closes[0])).first, h.sid);
    EXPECT_FALSE(h.session->isConnected());
    // Sent once and never resent; no event for the owner that closed it.
    h.clock.advance(5000);
    h.session->reSendOutPacktes(h.clock.ms(), 104857);
    EXPECT_TRUE(h.take().empty());
    SessionEvent e;
    EXPECT_FALSE(h.queue->tryPop(e));
}

TEST(UdpClientSessionTest, SeqIdsWrapPastZero) {
    SessionHarness h;
    // The counter holds the last number used, so the next one is the highest a 32-bit number can
    // have. A plain increment would then give 0, which the session skips.
    h.session->setSeqCounterForTests(0xFFFFFFFEu);
    EXPECT_EQ(h.session->nextSeqId(), 0xFFFFFFFFu);
    EXPECT_EQ(h.session->nextSeqId(), 1u);
}

using RecordingChannel = qor::testing::ChannelRecorder;

TEST(UdpClientSessionTest, ChannelData) {
    SessionHarness h;
    std::vector<std::string> out;
    // Before the handshake: accepted and dropped.
    EXPECT_EQ(h.session->sendChannelNetPacket(1, std::string("\x45\x00", 2), out), 0x40000);
    EXPECT_TRUE(h.take().empty());
    h.connect();
    auto ch = std::make_shared<RecordingChannel>();
    // A null handler is accepted and leaves the channels without one.
    h.session->setChannelHandler(nullptr);
    EXPECT_FALSE(h.session->channelHandler(1));
    h.session->setChannelHandler(ch);
    int filled = 0;
    // Walks all 256 values of the id. One handler is entered for a fixed set of 15 channels, and
    // the other ids stay empty even after it is set.
    for (int id = 0; id < 256; ++id)
        filled += h.session->channelHandler(uint8_t(id)) != nullptr;
    EXPECT_EQ(filled, 15);
    EXPECT_FALSE(h.session->channelHandler(0));
    EXPECT_FALSE(h.session->channelHandler(4));
    EXPECT_FALSE(h.session->channelHandler(255));

    // Outbound: the channel datagram with the session id in clear and inside.
    const std::string packet("\x45\x00\x01\x02\x03\x04\x05\x06\x07\x08", 10);
    EXPECT_EQ(h.session->sendChannelNetPacket(1, packet, out), 0x40000);
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 1);
    auto d = decodeClientChannelData(h.sessionKey, sent[0].body);
    EXPECT_EQ(d.sessionId, h.sid);
    EXPECT_EQ(d.innerSessionId, h.sid);
    EXPECT_EQ(d.flag, 0);
    EXPECT_EQ(d.packet, packet);

    // Inbound table.
    struct Case {
        const char* name;
        uint8_t channel;
        // On channel 3 the first byte names the inner channel and the rest is its packet: 01 45 00
        // reaches the handler as 45 00 on channel 1. An inner 3 and an empty payload are both
        // dropped.
        std::string payload;
        uint16_t fromPort;
        std::vector<std::pair<uint8_t, std::string>> delivered;
    } cases[] = {
        {"tunnel packet", 1, std::string("\x45\x00", 2), 4000, {{1, std::string("\x45\x00", 2)}}},
        {"plain channel", 17, "abc", 4000, {{17, "abc"}}},
        {"no handler", 7, "abc", 4000, {}},
        {"nested", 3, std::string("\x01\x45\x00", 3), 4000, {{1, std::string("\x45\x00", 2)}}},
        {"nested in nested", 3, std::string("\x03\x01\x45", 3), 4000, {}},
        {"nested empty", 3, "", 4000, {}},
        {"KCP without a stage", 33, "seg", 4000, {}},
        {"FEC without a stage", 65, "grp", 4000, {}},
        // The server's address from another port is still the server.
        {"server's address, other source port",
         1,
         std::string("\x45\x00", 2),
         4001,
         {{1, std::string("\x45\x00", 2)}}},
        {"spoofed source address", 1, "x", 0, {}},
    };
    for (auto& c : cases) {
        // Throws away what the earlier rows delivered, so the comparison below sees only this
        // row's packets.
        ch->take();
        // The first byte of a datagram's content is the channel number. The data sealed with the
        // session key follows it.
        std::string content(1, char(c.channel));
        content += encodeServerChannelData(h.sessionKey, c.payload);
        h.deliver(content, c.fromPort ? ipv4Addr("127.0.0.1", c.fromPort) : ipv4Addr("127.0.0.9", 4000));
        EXPECT_EQ(ch->got(), c.delivered) << c.name;
    }
}

// A datagram whose send is slow (a full socket buffer, say) holds up only
// the sending: meanwhile the server's channel data reaches the handler and
// the session's state can be read.
TEST(UdpClientSessionTest, ASlowSendHoldsUpNeitherTheReceiveSideNorTheState) {
    SessionHarness h;
    h.connect();
    auto ch = std::make_shared<RecordingChannel>();
    h.session->setChannelHandler(ch);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // Only the first send is held up. Later ones must pass, because setting the promise a second
    // time would throw.
    std::atomic<bool> first{true};
    h.onSend = [&](const std::string&) {
        if (!first.exchange(false)) return;
        entered.set_value();
        released.wait();
    };
    auto sender = std::async(std::launch::async, [&] {
        std::vector<std::string> out;
        h.session->sendChannelNetPacket(CHANNEL_IP_PACKET,
                                        "\x45"
                                        "up",
                                        out);
    });
    // Each wait is bounded, so a session that blocks makes the test fail instead of hanging at
    // this point.
    const auto bound = qor::testing::support::scaled(std::chrono::seconds(5));
    // The outcome is stored and checked later. Leaving the test here by a failed assertion would
    // skip the release, and the destructor of the sender's future would wait forever for the held
    // send.
    const bool sending = entered.get_future().wait_for(bound) == std::future_status::ready;
    // The delivery has its own thread too, so that if it did wait for the send, this thread could
    // still notice and release both.
    auto receiver = std::async(std::launch::async, [&] {
        // The literal is split after the escape because d is a hexadecimal digit and would
        // otherwise be read as part of it.
        h.deliver(std::string(1, char(CHANNEL_IP_PACKET)) + encodeServerChannelData(h.sessionKey,
                                                                                    "\x45"
                                                                                    "down"));
        return h.session->isConnected();
    });
    const bool through = receiver.wait_for(bound) == std::future_status::ready;
    // Comes before any get(), since the sender cannot finish until the held send is let go.
    release.set_value();
    sender.get();
    EXPECT_TRUE(sending);
    EXPECT_TRUE(through) << "the receive side waited for the send";
    EXPECT_TRUE(receiver.get());
    EXPECT_EQ(ch->got(), (std::vector<std::pair<uint8_t, std::string>>{{CHANNEL_IP_PACKET,
                                                                        "\x45"
                                                                        "down"}}));
    // Taken after the sender has been joined, so the packet it sent is certain to have reached the
    // harness.
    auto sent = h.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decodeClientChannelData(h.sessionKey, sent[0].body).packet,
              "\x45"
              "up");
}

TEST(UdpClientSessionTest, SourceAddressNotPortIdentifiesTheServer) {
    // Replies are taken from the server's address whatever the source port
    // (a server may answer from another port); other addresses are dropped.
    SessionHarness h;
    Sent req = h.startHandshake();
    HandshakeReply r;
    r.clientKeyEcho = h.clientPub;
    r.sessionId = 5;
    r.requestSeqId = req.header.seqId;
    // The reply is built by hand so that the very same datagram can be delivered from different
    // sources.
    SessionPacketHeader hd;
    hd.seqId = 1;
    hd.cmdtype = CMD_SESSION_INIT_RSP;
    hd.sessionId = 5;
    // The leading zero byte is the channel number of control packets.
    std::string content = std::string(1, '\0') + buildSealedPacket(hd, h.sessionKey, encodeHandshakeReply(r));
    // A dropped datagram must leave no trace. If its number were remembered, the same content sent
    // next from the right address would count as a copy and not connect the session.
    h.deliver(content, ipv4Addr("127.0.0.2", SessionHarness::kServerPort));
    EXPECT_FALSE(h.session->isConnected());
    h.deliver(content, ipv4Addr("127.0.0.1", SessionHarness::kServerPort + 1));
    EXPECT_TRUE(h.session->isConnected());

    // Channel data: the same rule.
    auto ch = std::make_shared<RecordingChannel>();
    h.session->setChannelHandler(ch);
    std::string data = std::string(1, char(CHANNEL_IP_PACKET)) + encodeServerChannelData(h.sessionKey, "pkt");
    h.deliver(data, ipv4Addr("10.9.9.9", SessionHarness::kServerPort));
    // A source record of the wrong family, and an IPv6 source for a session
    // that talks IPv4, are not the server either.
    sockaddr_in noFamily = ipv4Addr("127.0.0.1", SessionHarness::kServerPort);
    // Address and port are still those of the server, so only the family field can make the
    // session refuse this source.
    noFamily.sin_family = AF_UNSPEC;
    h.deliver(data, noFamily);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(SessionHarness::kServerPort);
    v6.sin6_addr = in6addr_loopback;
    // Called directly because the source is an IPv6 record, given with the flag false where IPv4
    // sources use true. The content therefore has to be shuffled here by hand.
    h.session->handleRcvedUdpPacket(shufPacket(data, qor::datagramKeyText(), defaultRand()), sockaddr_in{},
                                    v6, false, nullptr);
    h.deliver(data, ipv4Addr("127.0.0.1", 53000));
    // One packet for four deliveries of the same data: only the last came from the server's
    // address, and its port 53000 did not matter.
    EXPECT_EQ(ch->got(), (std::vector<std::pair<uint8_t, std::string>>{{CHANNEL_IP_PACKET, "pkt"}}));
    // Sending still goes to the resolved address and port.
    h.take();
    std::vector<std::string> out;
    h.session->sendChannelNetPacket(CHANNEL_IP_PACKET, "up", out);
    EXPECT_EQ(h.take().size(), 1u);
}

TEST(UdpClientSessionTest, MalformedDatagramsChangeNothing) {
    SessionHarness h;
    h.connect();
    // The first three are not shuffled at all. The other three have a valid outer layer around
    // broken content, so they get as far as the control and channel parsers.
    std::vector<std::string> bad = {
        "",
        "abc",
        std::string(16, 'x'),
        shufPacket(std::string("\x00\x01\x02", 3), qor::datagramKeyText(), defaultRand()),
        shufPacket(std::string(1, '\0') + std::string(20, 'z'), qor::datagramKeyText(), defaultRand()),
        shufPacket(std::string("\x01\x00\x00\x00\x09", 5), qor::datagramKeyText(), defaultRand()),
    };
    for (auto& d : bad) {
        try {
            // Goes straight to the session, because the raw datagrams must arrive exactly as they
            // are listed.
            h.session->handleRcvedUdpPacket(d, ipv4Addr("127.0.0.1", 4000), sockaddr_in6{}, true, nullptr);
        } catch (...) {
            // the receive thread drops exceptions; the state must be intact
        }
    }
    EXPECT_TRUE(h.session->isConnected());
    EXPECT_EQ(h.session->stats().outWaiting, 0u);
}

namespace {

// A stage that splits every packet in two on the way out and joins nothing:
// what it returns is what the session must route.
class SplitStage : public IChannelStage {
public:
    // The packet needs at least one byte, since substr(1) throws on an empty string. A one-byte
    // packet gives an empty second part.
    int32_t send(uint8_t, const std::string& packet, std::vector<std::string>& out) override {
        out.push_back(packet.substr(0, 1));
        out.push_back(packet.substr(1));
        return result;
    }
    // One input fills both lists, with different prefixes, so a test can see that the session
    // hands one to the handler and the other to the network.
    void input(uint8_t, const std::string& data, std::vector<std::string>& deliver,
               std::vector<std::string>& sendBack) override {
        deliver.push_back("in:" + data);
        sendBack.push_back("back:" + data);
    }
    // Differs from the value the session returns for an accepted packet, so a test can see whose
    // result the caller gets. A negative value plays a failed stream.
    int32_t result = 7;
};

}  // namespace

TEST(UdpClientSessionTest, ChannelStagesRouteTraffic) {
    SessionHarness h;
    h.connect();
    auto ch = std::make_shared<RecordingChannel>();
    h.session->setChannelHandler(ch);
    auto fec = std::make_shared<SplitStage>();
    auto kcp = std::make_shared<SplitStage>();
    h.session->setFecStage(fec);
    h.session->setKcpStage(kcp);
    struct Case {
        uint8_t channel;
        // Channels 65 and 81 go through the FEC stage and report the session's own value, although
        // the stage returned 7. Channels 33 and 34 go through the KCP stage, whose result is
        // passed on.
        int32_t result;
    } cases[] = {{65, 0x40000}, {81, 0x40000}, {33, 7}, {34, 7}};
    for (auto& c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(h.session->sendChannelNetPacket(c.channel, "AB", out), c.result) << int(c.channel);
        auto sent = h.take();
        ASSERT_EQ(sent.size(), 2u) << int(c.channel);
        // Each part the stage returns must go out as a datagram of its own, in the stage's order
        // and on the caller's channel.
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(sent[i].channel, c.channel);
            EXPECT_EQ(decodeClientChannelData(h.sessionKey, sent[i].body).packet, i == 0 ? "A" : "B");
        }
        ch->take();
        // The handler must see "in:x" and not the raw "x", while "back:x" returns to the server on
        // the same input.
        h.deliver(std::string(1, char(c.channel)) + encodeServerChannelData(h.sessionKey, "x"));
        EXPECT_EQ(ch->got(), (std::vector<std::pair<uint8_t, std::string>>{{c.channel, "in:x"}}))
            << int(c.channel);
        auto back = h.take();
        ASSERT_EQ(back.size(), 1u) << int(c.channel);
        EXPECT_EQ(decodeClientChannelData(h.sessionKey, back[0].body).packet, "back:x");
    }
    // A failing stream ends the session so that the owner reconnects.
    kcp->result = -1;
    std::vector<std::string> out;
    // Two effects are expected from the negative result: the caller sees it unchanged, and the
    // session is no longer connected.
    EXPECT_EQ(h.session->sendChannelNetPacket(34, "AB", out), -1);
    EXPECT_FALSE(h.session->isConnected());
}

namespace {

// A stage whose tick records the times it was given and hands out two
// segments, first for channel 34, then for 33; it also checks, from another
// thread, that the session mutex is free while it runs.
class TickingStage : public SplitStage {
public:
    explicit TickingStage(std::shared_ptr<UdpClientSession> s) : s_(std::move(s)) {}
    void tick(uint64_t nowMs, std::vector<std::pair<uint8_t, std::string>>& out) override {
        // Recorded before the session is looked up, so the pass is counted even if the session is
        // already gone.
        ticks.push_back(nowMs);
        auto s = s_.lock();
        if (!s) return;
        auto f = std::async(std::launch::async, [s] { return s->stats().outWaiting; });
        if (f.wait_for(qor::testing::support::scaled(std::chrono::seconds(3))) != std::future_status::ready)
            lockFree = false;
        // The higher channel comes first, so a session that sorted the segments by channel would
        // be found out.
        out.emplace_back(34, "t34");
        out.emplace_back(33, "t33");
    }
    std::vector<uint64_t> ticks;
    std::atomic<bool> lockFree{true};

private:
    std::weak_ptr<UdpClientSession> s_;  // the session holds the stage
};

}  // namespace

TEST(UdpClientSessionTest, ResendPassTicksTheStreamStage) {
    SessionHarness h;
    h.connect();
    auto kcp = std::make_shared<TickingStage>(h.session);
    h.session->setKcpStage(kcp);
    // No channel data sent yet: the pass leaves the stage alone.
    h.session->reSendOutPacktes(h.clock.ms(), 104857);
    EXPECT_TRUE(kcp->ticks.empty());
    std::vector<std::string> out;
    // An ordinary packet on a channel that does not use the stage is enough to start the ticking.
    h.session->sendChannelNetPacket(CHANNEL_IP_PACKET, "x", out);
    // Removes that packet, so that the count below covers only the segments from the stage.
    h.take();
    // Each pass ticks it with the pass's time; its segments go out in order.
    h.session->reSendOutPacktes(5000030, 104857);
    h.session->reSendOutPacktes(5000060, 104857);
    EXPECT_EQ(kcp->ticks, (std::vector<uint64_t>{5000030, 5000060}));
    EXPECT_TRUE(kcp->lockFree.load());
    auto sent = h.take();
    // Two passes with two segments each make four datagrams.
    ASSERT_EQ(sent.size(), 4u);
    const std::pair<uint8_t, const char*> expect[] = {{34, "t34"}, {33, "t33"}, {34, "t34"}, {33, "t33"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i].channel, expect[i].first) << i;
        EXPECT_EQ(decodeClientChannelData(h.sessionKey, sent[i].body).packet, expect[i].second) << i;
    }
    // A stage without periodic work keeps the default.
    SplitStage plain;
    std::vector<std::pair<uint8_t, std::string>> none;
    // Called through the interface, as a session would call it. The inherited tick must add no
    // segments.
    static_cast<IChannelStage&>(plain).tick(1, none);
    EXPECT_TRUE(none.empty());
}

TEST(UdpClientSessionTest, DestroyEndsAWaitingStartAndIsIdempotent) {
    SessionHarness h;
    // startSession waits for the reply of the server, which never comes here, so it runs on a
    // thread of its own.
    auto fut = std::async(std::launch::async, [&] { return h.session->startSession(h.queue); });
    // Waits until the request is out, which proves that the start is under way before it is ended.
    ASSERT_TRUE(qor::testing::support::eventually(
        [&] { return !SessionHarness::only(h.take(), CMD_SESSION_INIT_REQ).empty(); },
        std::chrono::seconds(5)));
    // Has to wake the waiting start, which then returns false and not only after a timeout of its
    // own.
    h.session->destroy();
    ASSERT_EQ(fut.wait_for(qor::testing::support::scaled(std::chrono::seconds(3))),
              std::future_status::ready);
    EXPECT_FALSE(fut.get());
    h.session->destroy();
    EXPECT_EQ(h.session->stats().outWaiting, 0u);
    std::vector<std::string> out;
    // After destroy() the send behaves as it does before the handshake: the packet is accepted and
    // nothing goes out.
    EXPECT_EQ(h.session->sendChannelNetPacket(1, "x", out), 0x40000);
    EXPECT_TRUE(h.take().empty());
}

TEST(UdpClientSessionTest, SyncCallEndedByItsDeadlineIsATimeout) {
    SessionHarness h;
    h.connect();
    auto fut = std::async(std::launch::async, [&]() -> int32_t {
        try {
            // The timeout of 0 is replaced by 5,000 ms, so the call gets a deadline as well as a
            // bounded wait.
            h.session->sendRpc("m", "b", 0);
            return 0;
        } catch (const QorException& e) {
            return e.errorCode();
        }
    });
    // The call must be registered before the clock moves. Otherwise its deadline would be counted
    // from the later time and the pass below would not reach it.
    qor::testing::support::eventually([&] { return h.session->stats().pendingCalls != 0; },
                                      std::chrono::seconds(5));
    ASSERT_EQ(h.session->stats().pendingCalls, 1u);
    h.clock.advance(5000);  // the 5,000 ms rule: the deadline passes before the wait ends
    // The pass ends the call on the fake clock while the real wait of sendRpc has hardly begun, so
    // the caller is woken by the deadline and not by its own wait.
    h.session->reSendOutPacktes(h.clock.ms(), 0);
    // A callback would get -1 with "call timeout" for the same end. The blocking call turns it
    // into 258, the code it also throws when its wait runs out, so callers meet one code for both.
    EXPECT_EQ(fut.get(), 258);
}
