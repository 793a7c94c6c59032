/*
 * Drives the server side of a session protocol from outside: packets enter through onDatagram,
 * time enters through onTick, and output leaves through the sink. Inbound datagrams pass a fault
 * line, are opened with the datagram key and are split by their first byte into control packets
 * and channel data. Control packets go through session lookup, opening of the body,
 * acknowledgement and duplicate filtering to the method handlers, whose answers are kept and
 * resent by onTick until acknowledged or given up. Shared state is guarded by mu_, which the entry
 * points take before calling helpers that expect it held. With an IP packet handler set, channel-1
 * cipher work moves outside that lock.
 */
#include "testing/accessserver/server_core.h"

#include <cstdio>
#include <exception>

#include "protos/proto_io.h"
#include "transport/base/compress.h"
#include "transport/base/pack.h"
#include "transport/base/settings.h"
#include "transport/net/string_cipher.h"
#include "udplogin.pb.h"

namespace qor::testsrv {

namespace uc = qor::udpcomm;
using namespace std::chrono_literals;

namespace {
// Caps the received seqIds remembered per session: inserting the 4097th pushes one out, and a late
// resend of that one would be handled as new.
constexpr std::size_t kRecvWindow = 4096;

// Pads to sixteen digits, so 255 becomes 00000000000000ff; with the terminator that takes 17 of
// the 20 bytes.
std::string hex8(std::uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Packs the peer into one integer that travels through the fault lines with the bytes. Address
// 0x7F000001 with port 0x1F90 gives 0x7F0000011F90. The address is widened before the shift so
// that its high bits survive.
std::uint64_t tagOf(const Endpoint& e) {
    return (std::uint64_t{e.addr} << 16) | e.port;
}
// Inverse of tagOf: the low 16 bits are the port, the bits above them the address.
Endpoint endpointOf(std::uint64_t tag) {
    return Endpoint{static_cast<std::uint32_t>(tag >> 16), static_cast<std::uint16_t>(tag & 0xFFFF)};
}
}  // namespace

// The two fault lines get different seeds so that they do not draw the same sequence: seed 1 gives
// 3 inbound and 4 outbound. The low 16 bits of the seed also go into the session ids; with seed 1
// the first id handed out is 0x5100000100000001, since the counter is incremented before use.
AccessServerCore::AccessServerCore(ServerConfig config, Sink sink, EventFn onEvent)
    : cfg_(std::move(config)),
      sink_(std::move(sink)),
      onEvent_(std::move(onEvent)),
      rng_(static_cast<std::uint32_t>(cfg_.seed)),
      in_(cfg_.inbound, cfg_.seed * 2 + 1),
      out_(cfg_.outbound, cfg_.seed * 2 + 2),
      nextSessionId_(0x5100000000000000ull | ((cfg_.seed & 0xFFFF) << 32)) {
    uc::ensureSodium();
    // Set once here and not replaced later, which is why openDatagram and sendChannelData can read
    // it without mu_.
    datagramKey_ = std::make_unique<const qor::AesCbcKey>(cfg_.datagramKey.empty() ? qor::datagramKeyText()
                                                                                   : cfg_.datagramKey);
    KeyPair kp;
    if (cfg_.privateKey.size() == 32) {
        kp.priv = cfg_.privateKey;
        // Multiplies the private key by the X25519 base point, whose coordinate 9 is written
        // little-endian as one byte 0x09 and 31 zero bytes.
        kp.pub = uc::x25519(kp.priv, std::string("\x09") + std::string(31, '\0'));
    }
    // Reached when the configured private key does not have 32 bytes or the derivation gave no
    // full public key. Both halves are replaced together so that they stay a matching pair.
    if (kp.pub.size() != 32) {
        auto g = uc::generateEccKeyPair();
        kp.priv = g.priv;
        kp.pub = g.pub;
    }
    // Must be copied before the next line moves kp away.
    pub_ = kp.pub;
    keys_.push_back(std::move(kp));
    // The generator is used only under mu_.
    rand_ = [this] { return static_cast<std::uint32_t>(rng_() % 32768u); };

    // The last field of an outcome is closeAfter. Both built-in methods are ordinary map entries,
    // so setHandler can replace or remove them.
    handlers_[".ping"] = [](const std::string&, RpcContext&) {
        return RpcOutcome{RpcOutcome::Kind::Reply, "pong", false};
    };
    // The caller still gets the packet acknowledgement from processContent, but no response to the
    // call.
    handlers_[".logout"] = [](const std::string&, RpcContext&) {
        return RpcOutcome{RpcOutcome::Kind::NoAnswer, {}, false};
    };
}

// Gives the newest key; it changes when a handshake triggers the rotation hook, so a caller should
// not cache it across one.
std::string AccessServerCore::publicKey() const {
    std::lock_guard lk(mu_);
    return pub_;
}

// Counts from the steady clock's own epoch, so the values serve only to compare with each other,
// as the reassembler needs.
std::uint64_t AccessServerCore::nowMs(SteadyTime now) const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

// One counter per session numbers acks, calls, fragments and notices alike. Zero is skipped on
// wrap: after 0xFFFFFFFF comes 1.
std::uint32_t AccessServerCore::nextSeq(Session& s) {
    s.seq = s.seq == 0xFFFFFFFFu ? 1 : s.seq + 1;
    return s.seq;
}

// The calls in this file are made with mu_ held, so the callback must not wait for a thread that
// needs this object.
void AccessServerCore::event(const std::string& line) {
    if (onEvent_) onEvent_(line);
}

// An empty handler removes the method. Registering "qauth" overrides the built-in login, and
// removing it brings the built-in one back.
void AccessServerCore::setHandler(const std::string& method, RpcHandler handler) {
    std::lock_guard lk(mu_);
    if (handler)
        handlers_[method] = std::move(handler);
    else
        handlers_.erase(method);
}

// Replaces the whole set, so a rotateKeyOnHandshake that was used up is armed again if the new set
// has it true.
void AccessServerCore::setHooks(const ServerHooks& hooks) {
    std::lock_guard lk(mu_);
    cfg_.hooks = hooks;
}

// Setting a handler also switches onDatagram and sendChannelData to gateway mode. It is held by
// shared pointer because processGateway calls it without the lock: a call already under way keeps
// the old handler alive and may still be running after this returns.
void AccessServerCore::setIpPacketHandler(IpPacketHandler handler) {
    std::lock_guard lk(mu_);
    ipHandler_ = handler ? std::make_shared<const IpPacketHandler>(std::move(handler)) : nullptr;
}

ServerHooks AccessServerCore::hooks() const {
    std::lock_guard lk(mu_);
    return cfg_.hooks;
}

std::vector<LoginEntry> AccessServerCore::logins() const {
    std::lock_guard lk(mu_);
    return cfg_.logins;
}

// Takes effect at the next login request; sessions already logged in stay so.
void AccessServerCore::setLogins(const std::vector<LoginEntry>& logins) {
    std::lock_guard lk(mu_);
    cfg_.logins = logins;
}

// The first element is the inbound line, the second the outbound one.
std::pair<FaultStats, FaultStats> AccessServerCore::faultStats() const {
    std::lock_guard lk(mu_);
    return {in_.stats(), out_.stats()};
}

void AccessServerCore::setFaults(const FaultSpec& inbound, const FaultSpec& outbound) {
    std::lock_guard lk(mu_);
    in_.setSpec(inbound);
    out_.setSpec(outbound);
}

// Also returns closed sessions, since nothing here erases them; callers that care check
// closedByClient. The pointer is meant for use under the same hold of mu_.
AccessServerCore::Session* AccessServerCore::find(std::uint64_t sessionId) {
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? nullptr : &it->second;
}

// Searches the replaced key pairs too, so a client that still holds the key from before a rotation
// can have its handshake opened.
const AccessServerCore::KeyPair* AccessServerCore::keyFor(const std::string& pub) const {
    for (const auto& k : keys_)
        if (k.pub == pub) return &k;
    return nullptr;
}

// ---- input -----------------------------------------------------------------

void AccessServerCore::onDatagram(const std::string& datagram, const Endpoint& from, SteadyTime now) {
    // The fault line hands back a list whose entries carry their own tag, so the sender of each is
    // taken from its tag and not from the argument.
    std::vector<Released> in;
    {
        std::lock_guard lk(mu_);
        ++stats_.datagramsIn;
        in = in_.push(datagram, now, tagOf(from));
        // Without a gateway handler everything runs under this one hold of the lock. Otherwise the
        // lock is released first, because processGateway takes it itself.
        if (!ipHandler_) {
            for (auto& r : in)
                process(r.bytes, endpointOf(r.tag), now);
            return;
        }
    }
    for (auto& r : in)
        processGateway(r.bytes, endpointOf(r.tag), now);
}

// Touches only the datagram key and its arguments, so it needs no lock. On false, an empty why
// means a cut frame and a filled one carries the error text. On true, content has at least one
// byte, which callers rely on when they read content[0].
bool AccessServerCore::openDatagram(const std::string& datagram, std::string& content,
                                    std::string& why) const {
    why.clear();
    try {
        content = uc::deShufPacket(datagram, *datagramKey_);
    } catch (qor::PACKRETCODE) {
        content.clear();  // length fields cut: counted as a bad frame
    } catch (const std::exception& e) {
        why = std::string("frame not opened: ") + e.what();
        content.clear();
    }
    return !content.empty();
}

// Gateway mode: the frame is opened and a channel-1 packet deciphered without
// the lock, which is taken only to look the session up and to count, so the
// gateway's two directions work side by side. Everything else goes the usual
// way under the lock.
void AccessServerCore::processGateway(const std::string& datagram, const Endpoint& from, SteadyTime now) {
    std::string content, why;
    const bool opened = openDatagram(datagram, content, why);
    // Nine bytes are the channel byte and the 8-byte session id. A shorter channel-1 packet takes
    // the ordinary path, where handleChannel counts it as a bad body.
    if (!opened || static_cast<std::uint8_t>(content[0]) != uc::CHANNEL_IP_PACKET || content.size() < 9) {
        std::lock_guard lk(mu_);
        if (opened) {
            processContent(content, from, now);
            return;
        }
        if (!why.empty()) event(why);
        ++stats_.badFrames;
        return;
    }
    const std::string bytes = content.substr(1);
    std::uint64_t sid = 0;
    // Reads the id big-endian: 51 00 00 01 00 00 00 01 gives 0x5100000100000001. The unsigned cast
    // keeps bytes from 0x80 up from being sign-extended over the higher ones.
    for (int i = 0; i < 8; ++i)
        sid = (sid << 8) | static_cast<unsigned char>(bytes[i]);
    std::shared_ptr<const qor::AesCbcKey> key;
    {
        std::lock_guard lk(mu_);
        Session* s = find(sid);
        if (!s || s->info.closedByClient) {
            ++stats_.unknownSession;
            return;
        }
        // Copying the shared pointer keeps this cipher alive if a repeated handshake replaces the
        // session's one while the body is being deciphered.
        key = s->sessionCipher;
    }
    uc::ClientChannelData d;
    try {
        d = uc::decodeClientChannelData(*key, bytes);
    } catch (qor::PACKRETCODE) {
        std::lock_guard lk(mu_);
        ++stats_.badBodies;
        return;
    } catch (const std::exception& e) {
        std::lock_guard lk(mu_);
        event("channel 1 body dropped: " + std::string(e.what()));
        ++stats_.badBodies;
        return;
    }
    std::shared_ptr<const IpPacketHandler> handler;
    {
        std::lock_guard lk(mu_);
        // Looked up afresh because the client may have closed the session while the lock was free;
        // the earlier pointer is not reused.
        Session* s = find(sid);
        if (!s || s->info.closedByClient) {
            ++stats_.unknownSession;
            return;
        }
        // Both decoded ids must equal the id that chose the key. The checks come before follow, so
        // a packet that fails them cannot redirect the session's output to its sender.
        if (d.sessionId != sid || d.innerSessionId != sid || d.flag != 0) {
            ++stats_.badBodies;
            return;
        }
        if (!s->info.loggedIn) {
            ++stats_.channelDropped;
            return;
        }
        ++stats_.channelIn;
        ++s->info.channelPacketsIn;
        follow(*s, from, now);
        // The handler may have been removed since onDatagram looked, hence the copy under the lock
        // and the null test before the call.
        handler = ipHandler_;
    }
    // Called with mu_ released, so a slow handler does not hold up the other direction.
    if (handler) (*handler)(sid, d.packet);
}

// The order matters: delayed inbound packets are handled first, so an acknowledgement among them
// removes its packet before the resend scan below would send it again. Outbound datagrams that
// have become due are released last.
void AccessServerCore::onTick(SteadyTime now) {
    std::lock_guard lk(mu_);
    for (auto& r : in_.poll(now))
        process(r.bytes, endpointOf(r.tag), now);
    for (auto& [id, s] : sessions_) {
        for (auto it = s.outWait.begin(); it != s.outWait.end();) {
            OutPacket& p = it->second;
            if (p.nextSend > now) {
                ++it;
                continue;
            }
            // The count includes the first transmission. With maxSends 3 a packet goes out once,
            // is resent twice, and is given up when it falls due again.
            if (p.sends >= cfg_.maxSends) {
                ++stats_.givenUp;
                event("gave up packet seq=" + std::to_string(it->first) + " session=" + hex8(id));
                it = s.outWait.erase(it);
                continue;
            }
            ++p.sends;
            // Counted from now and not from the missed due time, so a late tick causes one resend
            // and no burst.
            p.nextSend = now + cfg_.resendInterval;
            ++stats_.resends;
            // The kept content is resent unchanged, with its old seqId, so the peer can recognise
            // a repeat; only the outer frame is built anew. It goes to the current address, which
            // may differ from that of the first send.
            sendContent(s.info.client, p.content, now);
            ++it;
        }
    }
    for (auto& [id, peer] : kcpPeers_) {
        Session* s = find(id);
        if (!s) continue;
        KcpPeer::Out out;
        // The peer has no clock of its own here and must be given the time before each step.
        peer->setNow(now);
        peer->tick(out);
        kcpSend(*s, out, now);
    }
    releaseOut(out_.poll(now));
}

// Expects mu_ to be held, unlike processGateway.
void AccessServerCore::process(const std::string& datagram, const Endpoint& from, SteadyTime now) {
    std::string content, why;
    if (!openDatagram(datagram, content, why)) {
        event(why.empty() ? "frame not opened from " + from.text() : why);
        ++stats_.badFrames;
        return;
    }
    processContent(content, from, now);
}

// Needs non-empty content and mu_ held. Exceptions end here, so one bad packet does not stop the
// loop over the other released datagrams.
void AccessServerCore::processContent(const std::string& content, const Endpoint& from, SteadyTime now) {
    const auto channel = static_cast<std::uint8_t>(content[0]);
    if (channel != uc::CHANNEL_CONTROL) {
        try {
            handleChannel(channel, content.substr(1), from, now);
        } catch (qor::PACKRETCODE) {
            ++stats_.badBodies;  // cut input is the expected bad body: the count records it
        } catch (const std::exception& e) {
            event("channel " + std::to_string(channel) + " body dropped: " + e.what());
            ++stats_.badBodies;
        }
        return;
    }
    if (content.size() < 1 + uc::SESSION_HEADER_SIZE) {
        ++stats_.badBodies;
        return;
    }
    try {
        auto h = uc::decodePacketHeader(content.substr(1, uc::SESSION_HEADER_SIZE));
        std::string body = content.substr(1 + uc::SESSION_HEADER_SIZE);
        // Handled before the session lookup, because a first handshake has no session yet and is
        // opened with the server's key pair instead of a session key.
        if (h.cmdtype == uc::CMD_SESSION_INIT_REQ) {
            handleHandshake(h, body, from, now);
            return;
        }
        Session* s = find(h.sessionId);
        if (!s && h.sessionId == 0) {
            // Before its handshake reply a client acknowledges with sessionId 0
            // (a key change, say): the session whose key opens the body is the one.
            for (auto& [id, cand] : sessions_) {
                // Connected sessions have been given their id and need no search; the address must
                // match as well.
                if (cand.info.connected || !(cand.info.client == from)) continue;
                // Used only as a test of the key; the body is opened again below for its fields.
                if (uc::openControlBody(cand.sessionKey, h.seqId, body)) {
                    s = &cand;
                    break;
                }
            }
        }
        if (!s || s->info.closedByClient) {
            ++stats_.unknownSession;
            return;
        }
        auto fields = uc::openControlBody(s->sessionKey, h.seqId, body);
        if (!fields) {
            ++stats_.badBodies;
            return;
        }
        // A peer that proves the session key may move (NAT change).
        follow(*s, from, now);
        // A repeat is acknowledged again, since the first ack may have been lost and the client
        // would go on resending, but it is not handled again, so a call runs once. Acks themselves
        // are not acknowledged, or the two sides would answer each other without end.
        if (s->recvWindow.count(h.seqId)) {
            ++stats_.duplicates;
            if (h.cmdtype != uc::CMD_RPC_ACK) sendAck(*s, h.seqId, now);
            return;
        }
        // Recorded before handling, so a call whose handler throws is not run a second time when
        // the client resends it.
        s->recvWindow.insert(h.seqId);
        if (s->recvWindow.size() > kRecvWindow) s->recvWindow.erase(s->recvWindow.begin());
        // The ack goes out before the handler runs, so it precedes the answer and is sent even
        // when the fields turn out to be malformed.
        if (h.cmdtype != uc::CMD_RPC_ACK) sendAck(*s, h.seqId, now);
        handleControl(*s, h, *fields, now);
    } catch (qor::PACKRETCODE) {
        ++stats_.badBodies;  // cut input is the expected bad body: the count records it
    } catch (const std::exception& e) {
        event(std::string("control body dropped: ") + e.what());
        ++stats_.badBodies;
    } catch (...) {
        // Method handlers are the test's callbacks and may throw anything.
        event("control body dropped: unknown exception");
        ++stats_.badBodies;
    }
}

// Opens the sealed part with the private key matching the server key the client named, creates or
// refreshes the session, and then stays silent by hook, announces a new key, or replies with the
// session id. Decoding errors are thrown to processContent.
void AccessServerCore::handleHandshake(const uc::SessionPacketHeader& h, const std::string& body,
                                       const Endpoint& from, SteadyTime now) {
    auto req = uc::decodeHandshakeRequest(body);
    const KeyPair* kp = keyFor(req.serverKey);
    if (!kp || req.clientKey.size() != 32) {
        ++stats_.badBodies;
        event("handshake for an unknown server key from " + from.text());
        return;
    }
    // The header's seqId supplies the IV; an empty result is treated as a failure to open.
    std::string text = uc::sharedKeyDecrypt(req.sealed, kp->priv, req.clientKey, uc::seqIdIvText(h.seqId));
    if (text.empty()) {
        ++stats_.badBodies;
        return;
    }
    auto f = uc::decodeHandshakeFieldsText(text);
    // The sealed fields must repeat the server key sent outside them, which ties the readable part
    // of the request to the sealed part.
    if (f.sessionKey.size() != 32 || f.serverKey != req.serverKey) {
        ++stats_.badBodies;
        return;
    }
    ++stats_.handshakes;
    // One sessionId per client ephemeral key: resent requests get the same id.
    std::uint64_t sid;
    auto known = byClientKey_.find(req.clientKey);
    if (known != byClientKey_.end()) {
        sid = known->second;
    } else {
        sid = ++nextSessionId_;
        byClientKey_[req.clientKey] = sid;
        Session fresh;
        fresh.info.sessionId = sid;
        fresh.info.clientKey = req.clientKey;
        // Starts between 1000 and 100999; the first packet carries the value after it, because
        // nextSeq increments before returning.
        fresh.seq = 1000 + static_cast<std::uint32_t>(rng_() % 100000u);
        sessions_.emplace(sid, std::move(fresh));
        event("session " + hex8(sid) + " from " + from.text());
    }
    // Also runs for repeated requests: address, device id and session key are renewed, while login
    // state, counters and the receive window stay.
    Session& s = sessions_.at(sid);
    s.info.client = from;
    s.info.deviceId = f.deviceId;
    s.sessionKey = f.sessionKey;
    // A new object replaces the old one instead of changing it, because gateway threads may be
    // using the old one without the lock.
    s.sessionCipher = std::make_shared<const qor::AesCbcKey>(f.sessionKey);
    s.serverKeyUsed = req.serverKey;
    if (cfg_.hooks.neverAnswerHandshake) {
        event("handshake not answered (hook) session=" + hex8(sid));
        return;
    }
    // Fires only for a client using the current key. The flag is cleared first, so the client's
    // next attempt with the new key gets a normal reply; the old pair stays in keys_ for clients
    // that still use it.
    if (cfg_.hooks.rotateKeyOnHandshake && req.serverKey == pub_) {
        cfg_.hooks.rotateKeyOnHandshake = false;
        auto g = uc::generateEccKeyPair();
        keys_.push_back(KeyPair{g.priv, g.pub});
        pub_ = g.pub;
        uc::SessionPacketHeader out;
        out.seqId = nextSeq(s);
        out.cmdtype = uc::CMD_SERVER_PUBKEY_CHANGED;
        // The client has no id yet. The session also stays unconnected, so the ack that comes back
        // with id 0 is matched by the key search in processContent.
        out.sessionId = 0;
        // The proof is the client's ephemeral key under the session key.
        std::string proof;
        qor::aesCbcEncryptString(proof, s.sessionKey, req.clientKey, uc::seqIdIvText(out.seqId));
        std::string content = std::string(1, '\0') + uc::encodePacketHeader(out) +
                              uc::encodeKeyChange(uc::KeyChange{g.pub, proof});
        sendKept(s, out.seqId, std::move(content), now);
        event("key rotated, told session=" + hex8(sid));
        return;
    }
    uc::SessionPacketHeader out;
    out.seqId = nextSeq(s);
    out.cmdtype = uc::CMD_SESSION_INIT_RSP;
    out.sessionId = sid;
    uc::HandshakeReply rep;
    rep.clientKeyEcho = req.clientKey;
    rep.sessionId = sid;
    rep.requestSeqId = h.seqId;
    // From here on the search for packets with sessionId 0 passes this session over.
    s.info.connected = true;
    s.outWait.clear();  // a key change the client acted on needs no resend
    // Not kept for resending: if the reply is lost, the client's repeated handshake finds the same
    // session through byClientKey_ and draws a new one.
    sendContent(
        from, std::string(1, '\0') + uc::buildSealedPacket(out, s.sessionKey, uc::encodeHandshakeReply(rep)),
        now);
    event("handshake answered session=" + hex8(sid));
}

// Runs after duplicates have been filtered and with the packet already acknowledged; decoding
// errors go up to processContent.
void AccessServerCore::handleControl(Session& s, const uc::SessionPacketHeader& h, const std::string& fields,
                                     SteadyTime now) {
    switch (h.cmdtype) {
        case uc::CMD_RPC_REQ:
        case uc::CMD_RPC_NTF: {
            auto m = uc::decodeMessageFields(fields);
            handleCall(s, m.reqId, m.data, h.cmdtype == uc::CMD_RPC_NTF, now);
            break;
        }
        case uc::CMD_RPC_REQ_FRAG:
        case uc::CMD_RPC_REQ_FRAG_LAST:
        case uc::CMD_RPC_NTF_FRAG:
        case uc::CMD_RPC_NTF_FRAG_LAST: {
            auto f = uc::decodeFragmentFields(h.cmdtype, fields);
            // Runs before add, so a fragment does not join a partial message that has timed out.
            s.reassembler.expire(nowMs(now));
            auto whole = s.reassembler.add(f.reqId, h.seqId, f.firstSeqId, f.fragment, nowMs(now));
            if (whole)
                handleCall(s, f.reqId, *whole,
                           h.cmdtype == uc::CMD_RPC_NTF_FRAG || h.cmdtype == uc::CMD_RPC_NTF_FRAG_LAST, now);
            break;
        }
        case uc::CMD_RPC_ACK:
            // Pairs are inclusive ranges: (5,7) clears 5, 6 and 7, while the reversed (7,5) is
            // skipped. A pair containing 0xFFFFFFFF ends the list.
            for (const auto& [b, e] : uc::decodeAckFields(fields)) {
                if (b == 0xFFFFFFFFu || e == 0xFFFFFFFFu) break;
                if (b <= e) ackRange(s, b, e);
            }
            break;
        case uc::CMD_NAT_IP_CHANGED:
            event("nat change session=" + hex8(s.info.sessionId) + " now at " + s.info.client.text());
            break;
        case uc::CMD_SESSION_CLOSE:
            // The session stays in the map for inspection, but its later packets count as
            // unknownSession. Clearing outWait stops onTick from resending to a client that has
            // left.
            s.info.closedByClient = true;
            s.outWait.clear();
            event("closed by client session=" + hex8(s.info.sessionId));
            break;
        default:
            break;
    }
}

// Walks only the kept packets, so a very wide range costs no more than the number waiting. With
// 1001, 1003 and 1007 kept, the range 1002 to 1005 removes 1003 alone.
void AccessServerCore::ackRange(Session& s, std::uint32_t begin, std::uint32_t end) {
    auto it = s.outWait.lower_bound(begin);
    while (it != s.outWait.end() && it->first <= end)
        it = s.outWait.erase(it);
}

void AccessServerCore::handleCall(Session& s, std::uint32_t reqId, const std::string& data, bool oneWay,
                                  SteadyTime now) {
    auto call = uc::decodeCallData(data);
    // Recorded before dispatch, so unknown methods and calls whose handler throws show up in
    // calls() too.
    calls_.push_back(CallRecord{s.info.sessionId, reqId, call.method, call.body, oneWay});
    event("call " + call.method + " reqId=" + std::to_string(reqId) + " session=" + hex8(s.info.sessionId) +
          (oneWay ? " (one-way)" : ""));
    RpcContext ctx{s.info.sessionId, s.info.client, s.info.deviceId, oneWay};
    RpcOutcome out;
    // Login is dispatched apart from the map because it changes the session itself, not only the
    // call's context.
    if (call.method == "qauth") {
        out = login(call.body, ctx, s);
    } else if (auto h = handlers_.find(call.method); h != handlers_.end()) {
        // Runs with mu_ held, so the handler must not wait for a thread that needs this object. If
        // it throws, the call goes unanswered and counts as a bad body.
        out = h->second(call.body, ctx);
    } else {
        out = RpcOutcome{RpcOutcome::Kind::Fail, "no such method: " + call.method, false};
    }
    // The whole outcome is dropped, including a closeAfter request.
    if (oneWay) return;  // one-way calls get no answer
    answer(s, reqId, out, now);
}

RpcOutcome AccessServerCore::login(const std::string& body, RpcContext& ctx, Session& s) {
    // A registered handler takes over completely: uid, loginSeqs and loggedIn are then not set
    // here.
    if (auto h = handlers_.find("qauth"); h != handlers_.end()) return h->second(body, ctx);
    com::qor::im::proto::DevUserLoginRequest req;
    if (qor::proto::parseMessage(body, req) == qor::proto::ParseResult::Malformed)
        return RpcOutcome{RpcOutcome::Kind::Fail, "malformed login request", false};
    // Stored before the hook below, so attempts left unanswered can still be counted by a test.
    s.info.loginSeqs.push_back(req.login_seq());
    s.info.uid = req.uid();
    if (cfg_.hooks.neverAnswerLogin) {
        event("login not answered (hook) session=" + hex8(s.info.sessionId));
        return RpcOutcome{RpcOutcome::Kind::NoAnswer, {}, false};
    }
    std::int32_t code = 208;  // an unknown uid/token pair is an incorrect token
    // The scan does not stop at the first match, so with two entries for the same pair the later
    // one decides.
    for (const auto& e : cfg_.logins)
        if (e.uid == req.uid() && e.token == req.token()) code = e.code;
    com::qor::im::proto::DevUserLoginResponse rsp;
    rsp.set_code(code);
    std::string addr = ctx.client.text();
    // Keeps what precedes the first colon, so "host:4000" gives "host"; without a colon the whole
    // text is used.
    rsp.set_wan_ip(addr.substr(0, addr.find(':')));
    rsp.set_ip_country("ZZ");
    // A later failed login does not clear this.
    if (code == 0) s.info.loggedIn = true;
    event("login uid=" + std::to_string(req.uid()) + " code=" + std::to_string(code) +
          " login_seq=" + std::to_string(req.login_seq()) + " session=" + hex8(s.info.sessionId));
    bool close = code == 0 && cfg_.hooks.closeAfterLogin;
    // The count runs over all sessions: with closeFirstLogins 2, the first two successful logins
    // are closed and the third stays open. Logins closed by closeAfterLogin do not use it up.
    if (code == 0 && !close && loginsClosed_ < cfg_.hooks.closeFirstLogins) {
        ++loginsClosed_;
        close = true;
    }
    return RpcOutcome{RpcOutcome::Kind::Reply, qor::proto::serializeMessage(rsp), close};
}

void AccessServerCore::answer(Session& s, std::uint32_t reqId, const RpcOutcome& out, SteadyTime now) {
    switch (out.kind) {
        case RpcOutcome::Kind::NoAnswer:
            break;
        case RpcOutcome::Kind::Reply:
            // Compressed before sendMessage looks at the size, so the compressed length decides
            // whether the answer is fragmented.
            sendMessage(s, uc::CMD_RPC_RSP, reqId, qor::compressBody(out.body), now);
            break;
        case RpcOutcome::Kind::Fail:
            sendMessage(s, uc::CMD_RPC_FAIL_RSP, reqId, qor::compressBody(out.body), now);
            break;
        case RpcOutcome::Kind::ReplyThenFail:
            sendMessage(s, uc::CMD_RPC_RSP_SESSION_FAIL, reqId, qor::compressBody(out.body), now);
            // Only marks the session; the response type itself tells the client, and no separate
            // close packet is sent unless closeAfter is set.
            s.info.closedByServer = true;
            break;
    }
    // Comes after the answer, so the close carries a later seqId; it applies to NoAnswer as well.
    if (out.closeAfter) closeOut(s, now);
}

void AccessServerCore::sendMessage(Session& s, std::uint8_t cmdtype, std::uint32_t reqId,
                                   const std::string& data, SteadyTime now) {
    // The limit is strict: data of exactly FRAGMENT_SIZE bytes already goes through cutMessage.
    if (data.size() < uc::FRAGMENT_SIZE) {
        // A whole message carries the server's own seqId (the reqId names the call).
        uc::SessionPacketHeader h;
        h.seqId = nextSeq(s);
        h.cmdtype = cmdtype;
        h.sessionId = s.info.sessionId;
        sendKept(s, h.seqId,
                 std::string(1, '\0') +
                     uc::buildSealedPacket(h, s.sessionKey, uc::encodeMessageFields(reqId, data)),
                 now);
        return;
    }
    // Fragment numbers come from the session's counter, so they cannot clash with its other recent
    // packets. Each fragment is kept by itself, so a loss resends that fragment and not the
    // message.
    for (const auto& f : uc::cutMessage(data, reqId, cmdtype, [&] { return nextSeq(s); })) {
        uc::SessionPacketHeader h;
        h.seqId = f.seqId;
        h.cmdtype = f.cmdtype;
        h.sessionId = s.info.sessionId;
        sendKept(s, h.seqId, std::string(1, '\0') + uc::buildSealedPacket(h, s.sessionKey, f.fields), now);
    }
}

// Stores the sealed packet under its seqId until ackRange removes it. The seqId must be fresh,
// since an entry already under it would be overwritten.
void AccessServerCore::sendKept(Session& s, std::uint32_t seqId, std::string content, SteadyTime now) {
    OutPacket& p = s.outWait[seqId];
    p.content = std::move(content);
    p.sends = 1;
    p.nextSend = now + cfg_.resendInterval;
    sendContent(s.info.client, p.content, now);
}

// Acks are not kept: a lost one is made good when the client resends and processContent
// acknowledges the duplicate. The range covers one packet, so seqId 9 is sent as (9,9).
void AccessServerCore::sendAck(Session& s, std::uint32_t seqId, SteadyTime now) {
    if (cfg_.hooks.withholdAcks) return;
    uc::SessionPacketHeader h;
    h.seqId = nextSeq(s);
    h.cmdtype = uc::CMD_RPC_ACK;
    h.sessionId = s.info.sessionId;
    ++stats_.acksSent;
    sendContent(
        s.info.client,
        std::string(1, '\0') + uc::buildSealedPacket(h, s.sessionKey, uc::encodeAckFields({{seqId, seqId}})),
        now);
}

// The content must start with its channel byte. Needs mu_ because the padding generator and the
// outbound fault line are shared.
void AccessServerCore::sendContent(const Endpoint& to, const std::string& content, SteadyTime now) {
    releaseOut(out_.push(uc::shufPacket(content, *datagramKey_, rand_), now, tagOf(to)));
}

void AccessServerCore::releaseOut(std::vector<Released> out) {
    for (auto& r : out) {
        ++stats_.datagramsOut;
        // The sink runs with mu_ held on this path, so it must not wait for a thread that needs
        // this object. Datagrams are counted even when no sink is set.
        if (sink_) sink_(endpointOf(r.tag), r.bytes, r.altSource);
    }
}

// Does under the lock what processGateway does without it, then dispatches by channel. The bytes
// no longer include the channel byte, and decoding errors are thrown to processContent.
void AccessServerCore::handleChannel(std::uint8_t channel, const std::string& bytes, const Endpoint& from,
                                     SteadyTime now) {
    if (bytes.size() < 8) {
        ++stats_.badBodies;
        return;
    }
    std::uint64_t sid = 0;
    for (int i = 0; i < 8; ++i)
        sid = (sid << 8) | static_cast<unsigned char>(bytes[i]);
    Session* s = find(sid);
    if (!s || s->info.closedByClient) {
        ++stats_.unknownSession;
        return;
    }
    auto d = uc::decodeClientChannelData(*s->sessionCipher, bytes);
    // Checked before follow, so only a packet whose ids agree can change the client's address.
    if (d.sessionId != sid || d.innerSessionId != sid || d.flag != 0) {
        ++stats_.badBodies;
        return;
    }
    if (channel == uc::CHANNEL_IP_PACKET && ipHandler_ && !s->info.loggedIn) {
        // A gateway forwards nothing for a session that has not logged in.
        ++stats_.channelDropped;
        return;
    }
    ++stats_.channelIn;
    ++s->info.channelPacketsIn;
    follow(*s, from, now);
    if (channel == uc::CHANNEL_IP_PACKET && ipHandler_) {
        (*ipHandler_)(sid, d.packet);
        return;
    }
    if (channel == uc::CHANNEL_FEC || channel == uc::CHANNEL_FEC2) {
        // The FEC peer: feedback always, payloads back when echoing.
        for (const auto& dg : fec_.onDatagram(sid, d.packet, cfg_.hooks.echoChannelData, now))
            sendContent(s->info.client,
                        std::string(1, static_cast<char>(channel)) +
                            uc::encodeServerChannelData(*s->sessionCipher, dg),
                        now);
        return;
    }
    if (channel == uc::CHANNEL_KCP_DATA || channel == uc::CHANNEL_KCP_TCP_IN) {
        kcpInput(*s, channel, d.packet, now);
        return;
    }
    // What is left, including IP packets when no handler is set, is echoed by hook or merely
    // counted.
    if (cfg_.hooks.echoChannelData)
        sendContent(s->info.client,
                    std::string(1, static_cast<char>(channel)) +
                        uc::encodeServerChannelData(*s->sessionCipher, d.packet),
                    now);
}

// ---- KCP peer ---------------------------------------------------------------

void AccessServerCore::kcpSend(Session& s, KcpPeer::Out& out, SteadyTime now) {
    // The peer chooses the channel for each payload; all are enciphered with the session's current
    // key.
    for (auto& [channel, payload] : out)
        sendContent(s.info.client,
                    std::string(1, static_cast<char>(channel)) +
                        uc::encodeServerChannelData(*s.sessionCipher, payload),
                    now);
}

void AccessServerCore::kcpInput(Session& s, std::uint8_t channel, const std::string& payload,
                                SteadyTime now) {
    // The peer is created by the session's first KCP packet. What it produces in response is sent
    // at once instead of waiting for the next tick.
    auto& peer = kcpPeers_[s.info.sessionId];
    if (!peer) peer = std::make_unique<KcpPeer>(s.info.sessionId);
    peer->setNow(now);
    KcpPeer::Out out;
    peer->input(channel, payload, out);
    kcpSend(s, out, now);
}

// Returns false, with nothing sent, when the session or its KCP peer is unknown or the peer
// refuses to close the stream.
bool AccessServerCore::closeKcpStream(std::uint64_t sessionId, std::uint32_t streamId, SteadyTime now) {
    std::lock_guard lk(mu_);
    Session* s = find(sessionId);
    auto it = kcpPeers_.find(sessionId);
    if (!s || it == kcpPeers_.end()) return false;
    it->second->setNow(now);
    KcpPeer::Out out;
    if (!it->second->closeStream(streamId, out)) return false;
    kcpSend(*s, out, now);
    return true;
}

std::optional<KcpPeerStats> AccessServerCore::kcpStats(std::uint64_t sessionId) const {
    std::lock_guard lk(mu_);
    auto it = kcpPeers_.find(sessionId);
    // No entry means that no KCP packet has reached kcpInput for this session.
    if (it == kcpPeers_.end()) return std::nullopt;
    return it->second->stats();
}

// ---- server-initiated ------------------------------------------------------

void AccessServerCore::closeOut(Session& s, SteadyTime now) {
    uc::SessionPacketHeader h;
    h.seqId = nextSeq(s);
    h.cmdtype = uc::CMD_SESSION_CLOSE;
    h.sessionId = s.info.sessionId;
    s.info.closedByServer = true;
    // Kept and resent until acknowledged. Since closedByServer does not make processContent refuse
    // packets, the client's ack still gets through, and answers already waiting continue to be
    // resent.
    sendKept(s, h.seqId, std::string(1, '\0') + uc::buildSealedPacket(h, s.sessionKey, {}), now);
    event("closed by server session=" + hex8(s.info.sessionId));
}

// The call id is drawn from the packet counter too: after 1001 the notification has id 1002 and
// its first packet seqId 1003. True means the session exists and the packets were handed on, not
// that they arrived.
bool AccessServerCore::sendNotification(std::uint64_t sessionId, const std::string& method,
                                        const std::string& body, SteadyTime now) {
    std::lock_guard lk(mu_);
    Session* s = find(sessionId);
    if (!s) return false;
    std::uint32_t id = nextSeq(*s);
    sendMessage(*s, uc::CMD_RPC_NTF, id, qor::compressBody(uc::stringField(method) + uc::stringField(body)),
                now);
    return true;
}

bool AccessServerCore::sendClose(std::uint64_t sessionId, SteadyTime now) {
    std::lock_guard lk(mu_);
    Session* s = find(sessionId);
    if (!s) return false;
    closeOut(*s, now);
    return true;
}

// Unlike closeOut this sends once and keeps nothing, so a lost packet is not repeated. It names
// the server key from the session's latest handshake.
bool AccessServerCore::sendFail(std::uint64_t sessionId, SteadyTime now) {
    std::lock_guard lk(mu_);
    Session* s = find(sessionId);
    if (!s) return false;
    uc::SessionPacketHeader h;
    h.seqId = nextSeq(*s);
    h.cmdtype = uc::CMD_SESSION_FAIL;
    h.sessionId = sessionId;
    s->info.closedByServer = true;
    // Sent in clear and never acknowledged by a client.
    sendContent(s->info.client,
                std::string(1, '\0') + uc::encodePacketHeader(h) + uc::stringField(s->serverKeyUsed), now);
    event("failed by server session=" + hex8(sessionId));
    return true;
}

bool AccessServerCore::sendNatChange(std::uint64_t sessionId, SteadyTime now) {
    std::lock_guard lk(mu_);
    Session* s = find(sessionId);
    if (!s) return false;
    natNotice(*s, now);
    return true;
}

// Sends a bare header, neither sealed nor kept, so a lost notice is not repeated.
void AccessServerCore::natNotice(Session& s, SteadyTime now) {
    uc::SessionPacketHeader h;
    h.seqId = nextSeq(s);
    h.cmdtype = uc::CMD_NAT_IP_CHANGED;
    h.sessionId = s.info.sessionId;
    sendContent(s.info.client, std::string(1, '\0') + uc::encodePacketHeader(h), now);
}

// Call only after the packet has proved the session key, because it redirects all further output,
// resends included. The address is updated even when the notice is off, and before the notice,
// which therefore goes to the new address.
void AccessServerCore::follow(Session& s, const Endpoint& from, SteadyTime now) {
    if (s.info.client == from) return;
    s.info.client = from;
    if (!cfg_.hooks.noticeMoves || !s.info.loggedIn) return;
    event("moved session=" + hex8(s.info.sessionId) + " to " + from.text());
    natNotice(s, now);
}

bool AccessServerCore::sendChannelData(std::uint64_t sessionId, std::uint8_t channel,
                                       const std::string& packet, SteadyTime now) {
    std::shared_ptr<const qor::AesCbcKey> key;
    Endpoint to;
    {
        std::lock_guard lk(mu_);
        Session* s = find(sessionId);
        if (!s) return false;
        if (!ipHandler_) {
            sendContent(s->info.client,
                        std::string(1, static_cast<char>(channel)) +
                            uc::encodeServerChannelData(*s->sessionCipher, packet),
                        now);
            return true;
        }
        // Key and address are copied so that the cipher work below needs neither the lock nor the
        // session.
        key = s->sessionCipher;
        to = s->info.client;
    }
    // Gateway mode: enciphered and framed without the lock (the frame's
    // padding from a thread-safe source, not the seeded one of the lock),
    // then through the outbound fault line and out.
    static const uc::RandFn padding = uc::defaultRand();
    std::string datagram =
        uc::shufPacket(std::string(1, static_cast<char>(channel)) + uc::encodeServerChannelData(*key, packet),
                       *datagramKey_, padding);
    std::vector<Released> out;
    {
        std::lock_guard lk(mu_);
        out = out_.push(std::move(datagram), now, tagOf(to));
        // Counted here under the lock, because this path bypasses releaseOut.
        stats_.datagramsOut += out.size();
    }
    // Called without mu_, so in gateway mode the sink must cope with calls from several threads at
    // once.
    if (sink_)
        for (auto& r : out)
            sink_(endpointOf(r.tag), r.bytes, r.altSource);
    return true;
}

// ---- inspection ------------------------------------------------------------

std::vector<SessionInfo> AccessServerCore::sessions() const {
    std::lock_guard lk(mu_);
    std::vector<SessionInfo> out;
    for (const auto& [id, s] : sessions_) {
        out.push_back(s.info);
        // The stored info does not track this number; it is filled in on the copy, as session()
        // does too.
        out.back().unackedOut = s.outWait.size();
    }
    return out;
}

std::optional<SessionInfo> AccessServerCore::session(std::uint64_t sessionId) const {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return std::nullopt;
    SessionInfo info = it->second.info;
    info.unackedOut = it->second.outWait.size();
    return info;
}

std::vector<CallRecord> AccessServerCore::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

ServerStats AccessServerCore::stats() const {
    std::lock_guard lk(mu_);
    ServerStats out = stats_;
    // FEC counters live in the FEC peer and are merged into the copy only here.
    out.fec = fec_.stats();
    return out;
}

}  // namespace qor::testsrv
