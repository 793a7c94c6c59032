// The server core driven packet by packet with a codec-built client, an
// injected clock and a capturing sink: handshakes, logins, acks and
// duplicates, reassembly both ways, resend, the answer kinds, the
// server-initiated packets and the hooks.
#include <gtest/gtest.h>

#include <random>

#include "testing/accessserver/raw_client.h"
#include "testing/accessserver/server_core.h"
#include "testing/fakes/manual_clock.h"
#include "testing/sessions/loopback_sessions.h"
#include "transport/fec/fec_connection.h"
#include "transport/base/compress.h"
#include "transport/base/settings.h"
#include "transport/net/string_cipher.h"
#include "udplogin.pb.h"
#include "protos/proto_io.h"

namespace qor::testsrv {
namespace {

namespace uc = qor::udpcomm;
using namespace std::chrono_literals;

// Runs the core and a client in one thread without sockets. in() hands a datagram to the core,
// whose answers are in `sent` when it returns; take() parses them with the client's keys. Time
// moves only when a test changes `now`, so resends and windows can be hit to the millisecond.
struct Harness {
    explicit Harness(ServerConfig cfg = {})
        : core(std::move(cfg),
               [this](const Endpoint& to, const std::string& d, bool alt) {
                   sent.push_back({to, d, alt});
               }),
          client(core.publicKey(), qor::datagramKeyText()) {}

    struct Out {
        Endpoint to;
        std::string datagram;
        // take() loses this flag and the address, so a test that wants them reads `sent` directly.
        bool alt;
    };
    std::vector<Out> sent;
    AccessServerCore core;
    RawClient client;
    Endpoint from{0x7F000001, 40000};
    SteadyTime now{};
    std::uint32_t seq = 100;

    void in(const std::string& d) { core.onDatagram(d, from, now); }
    // Emptying `sent` makes each call return just what was sent since the last one. Tests also
    // call it for that effect alone, to clear answers they don't check.
    std::vector<ParsedDatagram> take() {
        std::vector<ParsedDatagram> out;
        for (auto& s : sent)
            out.push_back(client.parse(s.datagram));
        sent.clear();
        return out;
    }
    // Packets of one cmdtype among what was sent.
    static std::vector<ParsedDatagram> only(const std::vector<ParsedDatagram>& all, std::uint8_t cmdtype) {
        // Packets that failed to parse and those of other channels are left out without notice, so
        // a test that must rule out extra packets checks the size of the full list too.
        std::vector<ParsedDatagram> out;
        for (auto& p : all)
            if (p.valid && p.channel == 0 && p.header.cmdtype == cmdtype) out.push_back(p);
        return out;
    }
    // Returns 0 unless exactly one session reply came and its body could be opened. On success the
    // id is stored in the client, whose later packets carry it.
    std::uint64_t connect() {
        in(client.handshake(seq++));
        auto rsp = only(take(), uc::CMD_SESSION_INIT_RSP);
        if (rsp.size() != 1 || !rsp[0].fields) return 0;
        client.sessionId = rsp[0].header.sessionId;
        return client.sessionId;
    }
    // A large body becomes several datagrams, which go in here in order. The answers stay in
    // `sent` until take() is called.
    void call(const std::string& method, const std::string& body, std::uint32_t reqId, bool oneWay = false) {
        for (auto& d : client.call(reqId, method, body, oneWay, seq))
            in(d);
    }
    // Acknowledges every kept packet among `ps`.
    void ackAll(const std::vector<ParsedDatagram>& ps) {
        for (auto& p : ps)
            if (p.valid && p.channel == 0 && p.header.cmdtype != uc::CMD_RPC_ACK)
                in(client.ack(seq++, {{p.header.seqId, p.header.seqId}}));
        take();
    }
};

// Joins the reply or failure packets of one call into its decompressed text.
std::optional<std::string> joinAnswer(const std::vector<ParsedDatagram>& ps, std::uint32_t reqId,
                                      std::uint8_t& kind) {
    // The reassembler lives for one call, so all fragments of an answer must be in `ps`. If some
    // are missing the result is nullopt, though `kind` may already have been set by a fragment.
    uc::FragmentReassembler r;
    for (auto& p : ps) {
        if (!p.valid || p.channel != 0 || !p.fields) continue;
        auto t = p.header.cmdtype;
        if (t == uc::CMD_RPC_RSP || t == uc::CMD_RPC_FAIL_RSP || t == uc::CMD_RPC_RSP_SESSION_FAIL) {
            auto m = uc::decodeMessageFields(*p.fields);
            // Answers to other requests may be in the same batch and are passed over.
            if (m.reqId != reqId) continue;
            kind = t;
            return qor::decompressBody(m.data);
        }
        if (uc::isFragmentType(t)) {
            auto f = uc::decodeFragmentFields(t, *p.fields);
            if (f.reqId != reqId) continue;
            // Each matching fragment overwrites `kind`. With fragments in sending order it ends as
            // the type of the last one, which is what the callers compare.
            kind = t;
            // add() gives the whole text once no piece is missing. Decompression has to wait for
            // that, as the body was compressed before it was split.
            if (auto whole = r.add(f.reqId, p.header.seqId, f.firstSeqId, f.fragment, 0))
                return qor::decompressBody(*whole);
        }
    }
    return std::nullopt;
}

TEST(ServerCore, HandshakeGivesOneSessionIdPerClientKey) {
    Harness h;
    // Both requests carry the same client key and differ in seqId, so the replies can be told
    // apart by requestSeqId while the session id must be the same.
    h.in(h.client.handshake(7));
    h.in(h.client.handshake(8));  // a resent request
    auto rsp = Harness::only(h.take(), uc::CMD_SESSION_INIT_RSP);
    ASSERT_EQ(rsp.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(rsp[i].fields);
        auto rep = uc::decodeHandshakeReply(*rsp[i].fields);
        EXPECT_EQ(rep.clientKeyEcho, h.client.clientPub());
        EXPECT_EQ(rep.sessionId, rsp[i].header.sessionId);
        EXPECT_EQ(rep.requestSeqId, i == 0 ? 7u : 8u);
    }
    EXPECT_NE(rsp[0].header.sessionId, 0u);
    EXPECT_EQ(rsp[0].header.sessionId, rsp[1].header.sessionId);

    // A client with another key must get a session of its own, which leaves two in the core.
    RawClient other(h.core.publicKey(), qor::datagramKeyText(), 9);
    h.in(other.handshake(1));
    auto rsp2 = Harness::only(h.take(), uc::CMD_SESSION_INIT_RSP);
    ASSERT_EQ(rsp2.size(), 1u);
    EXPECT_NE(rsp2[0].header.sessionId, rsp[0].header.sessionId);
    EXPECT_EQ(h.core.sessions().size(), 2u);
    EXPECT_EQ(h.core.sessions()[0].deviceId, "dev-1");
}

TEST(ServerCore, HandshakesThatMustNotBeAnswered) {
    {
        Harness h;  // a request naming another server key
        // The client now addresses a key the core does not hold. Silence is the expected result,
        // not a failure packet.
        h.client.serverPub = uc::generateEccKeyPair().pub;
        h.in(h.client.handshake(1));
        EXPECT_TRUE(h.take().empty());
    }
    {
        ServerConfig cfg;
        cfg.hooks.neverAnswerHandshake = true;
        Harness h(cfg);
        h.in(h.client.handshake(1));
        EXPECT_TRUE(h.take().empty());
    }
    {
        Harness h;  // garbage and a corrupt frame
        h.in("short");
        std::string d = h.client.handshake(1);
        // The frame is AES-CBC, so one flipped bit in byte 5 garbles the whole first 16-byte
        // block, which holds the frame's tag and length. Together with the 5-byte "short" that
        // makes two bad frames.
        d[5] ^= 0x40;
        h.in(d);
        EXPECT_TRUE(h.take().empty());
        EXPECT_EQ(h.core.stats().badFrames, 2u);
    }
}

TEST(ServerCore, LoginCodesComeFromTheTableAndLoginSeqIsRecorded) {
    ServerConfig cfg;
    // An entry is uid, token and result code. A matching entry can still refuse: uid 2 has the
    // right token and gets 210.
    cfg.logins = {{1, "good", 0}, {2, "spent", 210}};
    struct Case {
        std::uint64_t uid;
        const char* token;
        // A wrong token and an unknown uid both give 208, so the code does not tell which of the
        // two was wrong.
        std::int32_t code;
    } cases[] = {{1, "good", 0}, {2, "spent", 210}, {1, "wrong", 208}, {3, "", 208}};
    std::uint64_t loginSeq = 1700000000000ull;
    for (const auto& c : cases) {
        // A new core for each case keeps loginSeqs at exactly one entry and stops an earlier good
        // login from setting loggedIn.
        Harness h(cfg);
        std::uint64_t sid = h.connect();
        ASSERT_NE(sid, 0u);
        com::qor::im::proto::DevUserLoginRequest req;
        req.set_uid(c.uid);
        req.set_token(c.token);
        // Touching the submessage makes it present in the serialized request although all its
        // fields are unset.
        req.mutable_client_info();
        req.set_login_seq(loginSeq);
        h.call("qauth", qor::proto::serializeMessage(req), 500);
        std::uint8_t kind = 0;
        auto reply = joinAnswer(h.take(), 500, kind);
        ASSERT_TRUE(reply) << c.uid << c.token;
        EXPECT_EQ(kind, uc::CMD_RPC_RSP);
        com::qor::im::proto::DevUserLoginResponse rsp;
        ASSERT_EQ(qor::proto::parseMessage(*reply, rsp), qor::proto::ParseResult::Ok);
        EXPECT_EQ(rsp.code(), c.code) << c.uid << c.token;
        EXPECT_EQ(rsp.wan_ip(), "127.0.0.1");
        auto info = h.core.session(sid);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->loginSeqs, std::vector<std::uint64_t>{loginSeq});
        EXPECT_EQ(info->loggedIn, c.code == 0);
        // A different number for each case shows that the recorded value comes from this request.
        ++loginSeq;
    }
}

TEST(ServerCore, LoginHooks) {
    ServerConfig cfg;
    cfg.logins = {{1, "t", 0}};
    com::qor::im::proto::DevUserLoginRequest req;
    req.set_uid(1);
    req.set_token("t");
    req.mutable_client_info();
    req.set_login_seq(5);
    {
        cfg.hooks.neverAnswerLogin = true;
        Harness h(cfg);
        h.connect();
        h.call("qauth", qor::proto::serializeMessage(req), 10);
        auto out = h.take();
        EXPECT_EQ(Harness::only(out, uc::CMD_RPC_ACK).size(), 1u) << "the request is still acknowledged";
        // The acknowledgement is the only packet out: receipt of the request and the answer to it
        // are separate packets, and the hook holds back just the second.
        EXPECT_EQ(out.size(), 1u);
    }
    {
        // `cfg` is shared by both blocks, so the hooks are reset first; otherwise the login would
        // still go unanswered here.
        cfg.hooks = {};
        cfg.hooks.closeAfterLogin = true;
        Harness h(cfg);
        std::uint64_t sid = h.connect();
        h.call("qauth", qor::proto::serializeMessage(req), 10);
        auto out = h.take();
        ASSERT_EQ(Harness::only(out, uc::CMD_RPC_RSP).size(), 1u);
        auto close = Harness::only(out, uc::CMD_SESSION_CLOSE);
        ASSERT_EQ(close.size(), 1u);
        EXPECT_EQ(close[0].header.sessionId, sid);
        EXPECT_TRUE(close[0].fields) << "a server close is sealed like every other body";
    }
}

TEST(ServerCore, DuplicatesAreAcknowledgedAgainButHandledOnce) {
    Harness h;
    h.connect();
    // A one-way call has no answer, so whatever comes out is an acknowledgement.
    auto pkts = h.client.call(42, ".ping", "ping", true, h.seq);
    ASSERT_EQ(pkts.size(), 1u);
    h.in(pkts[0]);
    h.in(pkts[0]);
    auto acks = Harness::only(h.take(), uc::CMD_RPC_ACK);
    ASSERT_EQ(acks.size(), 2u);
    for (auto& a : acks) {
        ASSERT_TRUE(a.fields);
        // An ack pair is a range with both ends included, so {42, 42} covers one packet. The seqId
        // of this single-packet call equals its request id.
        EXPECT_EQ(uc::decodeAckFields(*a.fields), (std::vector<uc::AckPair>{{42, 42}}));
    }
    // The repeat must be acknowledged because the first ack may have been lost, but running the
    // call a second time would repeat its effects.
    EXPECT_EQ(h.core.calls().size(), 1u);
    EXPECT_EQ(h.core.stats().duplicates, 1u);
}

TEST(ServerCore, FragmentedCallAndReplyInAnyOrder) {
    Harness h;
    h.connect();
    // Random bytes barely compress, so the body stays large enough to be split both in the call
    // and in the echoed reply.
    const std::string big = randomBytes(5000, 1);
    h.core.setHandler("echo", [](const std::string& body, RpcContext&) {
        return RpcOutcome{RpcOutcome::Kind::Reply, body, false};
    });
    auto pkts = h.client.call(900, "echo", big, false, h.seq);
    ASSERT_GE(pkts.size(), 4u);
    // Last fragment first, then a repeated first fragment, then the rest.
    h.in(pkts.back());
    h.in(pkts.front());
    h.in(pkts.front());
    // Sends the middle fragments backwards. With 4 packets i starts at 3, the test lowers it to 2
    // and then to 1, and 1 > 1 ends the loop: packets 2 and 1 go in, while 3 and 0 went in before.
    for (std::size_t i = pkts.size() - 1; i-- > 1;)
        h.in(pkts[i]);
    // The handler ran once, after the gaps were filled, in spite of the repeated first fragment.
    EXPECT_EQ(h.core.calls().size(), 1u);
    std::uint8_t kind = 0;
    auto out = h.take();
    auto reply = joinAnswer(out, 900, kind);
    ASSERT_TRUE(reply);
    EXPECT_EQ(kind, uc::CMD_RPC_RSP_FRAG_LAST);
    EXPECT_EQ(*reply, big);
    EXPECT_EQ(h.core.calls()[0].body, big);
}

TEST(ServerCore, AnswerKindsUseTheirCmdtypes) {
    struct Case {
        RpcOutcome::Kind kind;
        std::size_t size;
        // The expected type when the answer fits one packet, and the type of the final fragment
        // when it is split.
        std::uint8_t whole, last;
    } cases[] = {
        {RpcOutcome::Kind::Reply, 10, uc::CMD_RPC_RSP, uc::CMD_RPC_RSP_FRAG_LAST},
        {RpcOutcome::Kind::Reply, 3000, uc::CMD_RPC_RSP, uc::CMD_RPC_RSP_FRAG_LAST},
        {RpcOutcome::Kind::Fail, 10, uc::CMD_RPC_FAIL_RSP, uc::CMD_FRAG_LAST},
        {RpcOutcome::Kind::Fail, 3000, uc::CMD_RPC_FAIL_RSP, uc::CMD_FRAG_LAST},
        {RpcOutcome::Kind::ReplyThenFail, 10, uc::CMD_RPC_RSP_SESSION_FAIL,
         uc::CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST},
        {RpcOutcome::Kind::ReplyThenFail, 3000, uc::CMD_RPC_RSP_SESSION_FAIL,
         uc::CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST},
    };
    for (const auto& c : cases) {
        Harness h;
        h.connect();
        // Random text keeps the 3000-byte answers from being compressed into a single packet,
        // which would miss the fragment types.
        const std::string text = randomBytes(c.size, 2);
        h.core.setHandler("m", [&](const std::string&, RpcContext&) {
            return RpcOutcome{c.kind, text, false};
        });
        h.call("m", "x", 77);
        std::uint8_t kind = 0;
        auto got = joinAnswer(h.take(), 77, kind);
        ASSERT_TRUE(got) << c.size;
        EXPECT_EQ(*got, text);
        // 1300 merely separates the two sizes used here, 10 and 3000; it is not the core's own
        // splitting limit.
        EXPECT_EQ(kind, c.size < 1300 ? c.whole : c.last) << c.size;
    }
}

TEST(ServerCore, UnknownMethodFailsAndOneWayCallsGetNoAnswer) {
    Harness h;
    h.connect();
    h.call("nope", "", 5);
    std::uint8_t kind = 0;
    auto got = joinAnswer(h.take(), 5, kind);
    ASSERT_TRUE(got);
    EXPECT_EQ(kind, uc::CMD_RPC_FAIL_RSP);
    // The failure text names the method, so the caller can see what was refused.
    EXPECT_EQ(*got, "no such method: nope");
    h.call(".logout", "logout", 6, true);
    auto out = h.take();
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(Harness::only(out, uc::CMD_RPC_ACK).size(), 1u);
    // The unknown method was recorded as well, which puts the logout at index 1.
    ASSERT_EQ(h.core.calls().size(), 2u);
    EXPECT_TRUE(h.core.calls()[1].oneWay);
    EXPECT_EQ(h.core.calls()[1].body, "logout");
}

TEST(ServerCore, UnacknowledgedPacketsAreResentUntilAckedOrGivenUp) {
    ServerConfig cfg;
    cfg.resendInterval = 100ms;
    // The first transmission counts towards the 3. The notification goes out at 0, 100 and 200 ms
    // and is given up at 300 ms.
    cfg.maxSends = 3;
    Harness h(cfg);
    std::uint64_t sid = h.connect();
    ASSERT_TRUE(h.core.sendNotification(sid, "n1", "b", h.now));
    auto first = Harness::only(h.take(), uc::CMD_RPC_NTF);
    ASSERT_EQ(first.size(), 1u);
    // One millisecond short of the interval nothing may go out; at exactly 100 ms the packet is
    // due.
    h.now += 99ms;
    h.core.onTick(h.now);
    EXPECT_TRUE(h.take().empty());
    h.now += 1ms;
    h.core.onTick(h.now);
    auto again = Harness::only(h.take(), uc::CMD_RPC_NTF);
    ASSERT_EQ(again.size(), 1u);
    // A resend keeps its seqId, so one ack settles all copies and the receiver can recognise a
    // duplicate.
    EXPECT_EQ(again[0].header.seqId, first[0].header.seqId);
    // Third send, then given up.
    h.now += 100ms;
    h.core.onTick(h.now);
    EXPECT_EQ(Harness::only(h.take(), uc::CMD_RPC_NTF).size(), 1u);
    h.now += 100ms;
    h.core.onTick(h.now);
    EXPECT_TRUE(h.take().empty());
    // Giving up also takes the packet off the unacknowledged list. The count of 1 below shows that
    // the handshake reply was not held for resending.
    EXPECT_EQ(h.core.session(sid)->unackedOut, 0u);
    EXPECT_EQ(h.core.stats().givenUp, 1u);

    // An acknowledged packet is not resent; a range ack covers several, and a
    // pair naming 0xFFFFFFFF ends the list.
    h.core.sendNotification(sid, "n2", "b", h.now);
    h.core.sendNotification(sid, "n3", "b", h.now);
    auto two = Harness::only(h.take(), uc::CMD_RPC_NTF);
    ASSERT_EQ(two.size(), 2u);
    // The end marker stands first here, so the range after it, correct in itself, must be ignored
    // and both packets stay open.
    h.in(h.client.ack(h.seq++, {{0xFFFFFFFFu, 0xFFFFFFFFu}, {two[0].header.seqId, two[1].header.seqId}}));
    EXPECT_EQ(h.core.session(sid)->unackedOut, 2u);
    h.in(h.client.ack(h.seq++, {{two[1].header.seqId, two[0].header.seqId}}));  // reversed: no effect
    EXPECT_EQ(h.core.session(sid)->unackedOut, 2u);
    h.in(h.client.ack(h.seq++, {{two[0].header.seqId, two[1].header.seqId}}));
    EXPECT_EQ(h.core.session(sid)->unackedOut, 0u);
}

TEST(ServerCore, ServerInitiatedPackets) {
    Harness h;
    std::uint64_t sid = h.connect();
    ASSERT_TRUE(h.core.sendNotification(sid, "kick", "body", h.now));
    ASSERT_TRUE(h.core.sendNatChange(sid, h.now));
    ASSERT_TRUE(h.core.sendFail(sid, h.now));
    ASSERT_TRUE(h.core.sendClose(sid, h.now));
    // The harness has one session, so sid + 1 is unknown: the call returns false and sends
    // nothing, which the count of 4 below confirms.
    EXPECT_FALSE(h.core.sendClose(sid + 1, h.now));
    auto out = h.take();
    ASSERT_EQ(out.size(), 4u);
    // Notification: u32, then compressed (string method, string body).
    ASSERT_EQ(out[0].header.cmdtype, uc::CMD_RPC_NTF);
    ASSERT_TRUE(out[0].fields);
    auto m = uc::decodeMessageFields(*out[0].fields);
    EXPECT_EQ(qor::decompressBody(m.data), uc::stringField("kick") + uc::stringField("body"));
    // NAT change: the header only, in clear.
    EXPECT_EQ(out[1].header.cmdtype, uc::CMD_NAT_IP_CHANGED);
    EXPECT_EQ(out[1].header.sessionId, sid);
    EXPECT_TRUE(out[1].body.empty());
    // Fail: the server key in clear.
    EXPECT_EQ(out[2].header.cmdtype, uc::CMD_SESSION_FAIL);
    EXPECT_EQ(out[2].body, uc::stringField(h.core.publicKey()));
    // Close: sealed, header names the session.
    EXPECT_EQ(out[3].header.cmdtype, uc::CMD_SESSION_CLOSE);
    EXPECT_EQ(out[3].header.sessionId, sid);
    EXPECT_TRUE(out[3].fields);
}

TEST(ServerCore, KeyRotationDuringTheHandshake) {
    ServerConfig cfg;
    cfg.hooks.rotateKeyOnHandshake = true;
    Harness h(cfg);
    const std::string oldKey = h.core.publicKey();
    h.in(h.client.handshake(10));
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    // The key change replaces the session reply. Its sessionId is 0, as the client has not been
    // told an id yet.
    ASSERT_EQ(out[0].header.cmdtype, uc::CMD_SERVER_PUBKEY_CHANGED);
    EXPECT_EQ(out[0].header.sessionId, 0u);
    auto kc = uc::decodeKeyChange(out[0].body);
    EXPECT_EQ(kc.newServerKey, h.core.publicKey());
    EXPECT_NE(kc.newServerKey, oldKey);
    std::string proof;
    // The proof must decipher, under the client's session key and with the IV text of this
    // packet's own seqId, to the client's public key.
    qor::aesCbcDecryptString(proof, h.client.sessionKey(), kc.proof, uc::seqIdIvText(out[0].header.seqId));
    EXPECT_EQ(proof, h.client.clientPub());
    // The client's ack (sessionId 0) stops the resend of the key change.
    h.in(h.client.ack(11, {{out[0].header.seqId, out[0].header.seqId}}));
    h.take();
    // The first handshake already created the session although it got only the key change, so the
    // packet to be acknowledged is kept there.
    EXPECT_EQ(h.core.sessions()[0].unackedOut, 0u);
    // A new handshake under the new key is answered with the same session.
    h.client.serverPub = kc.newServerKey;
    // The test does not clear the rotation hook, yet this second handshake must get a normal
    // reply. The client key is unchanged, so it finds the session made before.
    h.in(h.client.handshake(12));
    auto rsp = Harness::only(h.take(), uc::CMD_SESSION_INIT_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0].header.sessionId, h.core.sessions()[0].sessionId);
}

TEST(ServerCore, ChannelDataIsCheckedAndEchoed) {
    ServerConfig cfg;
    cfg.hooks.echoChannelData = true;
    Harness h(cfg);
    std::uint64_t sid = h.connect();
    // The packet is 1 + 1349 = 1350 bytes long. 0x45 is the first byte of an IPv4 packet with a
    // 20-byte header.
    const std::string packet = "\x45" + randomBytes(1349, 3);
    h.in(h.client.channel(1, packet));
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].channel, 1);
    EXPECT_EQ(h.client.openChannel(out[0].body), packet);
    EXPECT_EQ(h.core.session(sid)->channelPacketsIn, 1u);
    // Another session's id in clear: dropped.
    h.client.sessionId = sid + 1;
    h.in(h.client.channel(1, packet));
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.core.stats().unknownSession, 1u);
}

TEST(ServerCore, GatewayModeForwardsChannelOneOnlyAfterTheLogin) {
    // With an IP packet handler installed, channel-1 packets of a session go
    // to it once the session has logged in (before: dropped and counted),
    // other sessions' ids are refused, a broken frame is counted, and channel
    // data sent to the session reaches it deciphered by the client's key.
    ServerConfig cfg;
    cfg.logins = {{7, "tok", 0}};
    Harness h(cfg);
    // Collects what the handler is given, so the tests can check both the session id and the
    // bytes.
    std::vector<std::pair<std::uint64_t, std::string>> forwarded;
    h.core.setIpPacketHandler(
        [&](std::uint64_t sid, const std::string& p) { forwarded.emplace_back(sid, p); });
    const std::uint64_t sid = h.connect();
    ASSERT_NE(sid, 0u);
    const std::string packet = "\x45" + randomBytes(1349, 5);

    h.in(h.client.channel(1, packet));
    EXPECT_TRUE(forwarded.empty());
    // The early packet is counted as dropped. It is not in channelPacketsIn either, which is still
    // 1 after the next packet has been forwarded.
    EXPECT_EQ(h.core.stats().channelDropped, 1u);

    com::qor::im::proto::DevUserLoginRequest req;
    req.set_uid(7);
    req.set_token("tok");
    req.mutable_client_info();
    req.set_login_seq(1);
    h.call("qauth", qor::proto::serializeMessage(req), 501);
    // Clears the ack and the login reply, so that the later check for an empty output speaks of
    // the channel packet alone.
    h.take();
    ASSERT_TRUE(h.core.session(sid)->loggedIn);

    h.in(h.client.channel(1, packet));
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].first, sid);
    EXPECT_EQ(forwarded[0].second, packet);
    EXPECT_EQ(h.core.session(sid)->channelPacketsIn, 1u);
    EXPECT_TRUE(h.take().empty());  // forwarded, not echoed

    std::string broken = h.client.channel(1, packet);
    // The middle byte lies in the enciphered content, so the frame's CRC no longer matches and the
    // datagram counts as a bad frame.
    broken[broken.size() / 2] ^= 0x5A;
    h.in(broken);
    h.client.sessionId = sid + 1;
    h.in(h.client.channel(1, packet));
    // The right id is put back before the server's direction is tested with the same client.
    h.client.sessionId = sid;
    EXPECT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(h.core.stats().badFrames, 1u);
    EXPECT_EQ(h.core.stats().unknownSession, 1u);

    const std::string reply = "\x45" + randomBytes(1200, 6);
    ASSERT_TRUE(h.core.sendChannelData(sid, 1, reply, h.now));
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].channel, 1);
    EXPECT_EQ(h.client.openChannel(out[0].body), reply);
    EXPECT_FALSE(h.core.sendChannelData(sid + 1, 1, reply, h.now));
}

TEST(ServerCore, WithheldAcksAndOutboundFaults) {
    ServerConfig cfg;
    cfg.hooks.withholdAcks = true;
    Harness h(cfg);
    h.connect();
    h.call(".ping", "ping", 3, true);
    auto got = h.take();
    // With acks withheld, a one-way call produces no output at all. The message reads got[0] only
    // when the check fails, and then the list has an entry.
    EXPECT_TRUE(got.empty()) << int(got[0].header.cmdtype) << " " << got.size();

    FaultSpec drop;
    // Drops the first outbound datagram, which is the NAT change sent next.
    drop.dropFirst = 1;
    h.core.setFaults({}, drop);
    std::uint64_t sid = h.core.sessions()[0].sessionId;
    h.core.sendNatChange(sid, h.now);
    EXPECT_TRUE(h.take().empty());
    FaultSpec alt;
    // A rate of 1.0 marks every datagram. The flag has to be read from h.sent, and the destination
    // must still be the client's address.
    alt.altSourceRate = 1.0;
    h.core.setFaults({}, alt);
    h.core.sendNatChange(sid, h.now);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_TRUE(h.sent[0].alt);
    EXPECT_EQ(h.sent[0].to, h.from);
}

}  // namespace
}  // namespace qor::testsrv

namespace qor::testsrv {
namespace {

using namespace std::chrono_literals;

// The FEC peer of channels 65/81: a lost data packet is rebuilt from parity,
// every payload comes back through the peer's own FEC groups, and once 3 s
// of traffic are in the peer reports the loss it saw.
TEST(ServerCore, FecPeerRebuildsEchoesAndReportsLoss) {
    ServerConfig cfg;
    cfg.hooks.echoChannelData = true;
    Harness h(cfg);
    ASSERT_NE(h.connect(), 0u);
    // This clock drives the client's side and is never moved, while the peer runs on h.now. The 3
    // s step below therefore ends only the peer's window.
    qor::testing::ManualClock clock;
    qor::wqx::FecAdaptiveConnection client(&clock);
    std::vector<std::string> sent, payloads;
    // Seven payloads of 100 to 400 bytes fill one group: numbers 0 to 6 are data and 7 to 9
    // parity, hence 10 datagrams.
    for (int i = 0; i < 7; ++i) {
        payloads.push_back(randomBytes(100 + 50 * i, 20 + i));
        client.send(payloads.back(), sent);
    }
    ASSERT_EQ(sent.size(), 10u);
    std::vector<std::string> delivered, back;
    // Opens the peer's channel packets and feeds them to the client's FEC connection, which adds
    // the recovered payloads to `delivered`.
    auto feedBack = [&] {
        for (auto& p : h.take()) {
            ASSERT_TRUE(p.valid);
            ASSERT_EQ(p.channel, 65);
            client.input(h.client.openChannel(p.body), delivered, back);
        }
    };
    for (size_t i = 0; i < sent.size(); ++i)
        if (i != 2) h.in(h.client.channel(65, sent[i]));  // data packet 2 is lost on the way
    feedBack();
    // 2 comes back after parity 7 has rebuilt it at the peer.
    const std::vector<std::string> expected = {payloads[0], payloads[1], payloads[3], payloads[4],
                                               payloads[5], payloads[6], payloads[2]};
    EXPECT_EQ(delivered, expected);
    auto st = h.core.stats().fec;
    EXPECT_EQ(st.datagramsIn, 9u);
    EXPECT_EQ(st.delivered, 7u);
    EXPECT_EQ(st.datagramsOut, 10u);  // 7 data and 3 parity of the peer's first group
    // The clock has not moved since the first packet, so no loss report is due yet.
    EXPECT_EQ(st.feedbackOut, 0u);

    // 3 s later the next datagram closes the window: 10 numbers 0..9 seen
    // (the lost 2 counts as lost), 9 arrived, plus this one: 1 of 11 lost -> 9 %.
    h.now += 3s;
    // send() appends to `sent`, so without the clear sent[0] would be the first datagram of the
    // old group.
    sent.clear();
    client.send(std::string("x"), sent);
    h.in(h.client.channel(65, sent[0]));
    auto outs = h.take();
    ASSERT_EQ(outs.size(), 2u);  // the feedback, then the echo
    wqx::FecPacket fb;
    const std::string fbBytes = h.client.openChannel(outs[0].body);
    ASSERT_TRUE(wqx::FecAdaptiveConnection::parseHeader(reinterpret_cast<const uint8_t*>(fbBytes.data()),
                                                        fbBytes.size(), fb));
    EXPECT_EQ(fb.type, 243);
    // The report is 15 bytes long and its last byte is the loss in percent: 100 / 11 = 9.09, cut
    // to 9.
    ASSERT_EQ(fbBytes.size(), 15u);
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(fbBytes[14])), 9);
    // The client takes it as the peer's loss value: 9 -> (8, 2) for its next group.
    std::vector<std::string> d2, b2;
    client.input(fbBytes, d2, b2);
    EXPECT_EQ(client.lossRate(), 25);  // falls by at most 5 from 30
}

}  // namespace
}  // namespace qor::testsrv
