/*
 * Sends numbered, sealed packets over UDP, holds them in outWaitAckMap until they are acknowledged
 * and resends them when due. Requests enter through buildSendRequest; the resend pass walks the
 * map in seqId order, spends a byte budget and can end a connected session whose packets stay
 * unanswered. On the way in, RecvedUdpPacket drops repeats, opens the body and hands it to the
 * handler for its type. Acks and replies lead back to removeOutPacket, which keeps bytesInFlight_
 * in step with the map. The session's re-entrant Lock guards this state, and helpers that do not
 * take it rely on their caller.
 */
#include <algorithm>
#include <iterator>

#include "transport/session/session.h"
#include "transport/session/session_internal.h"
#include "transport/session/wire.h"

// The session's reliability: the out map and its resend pass, the ack pairs
// both ways, the receive window and the control receive path.

namespace qor::udpcomm {

namespace {

// A packet is given up once it is 30 s old, or right after its 16th send, since the test is
// sendCount > 15.
constexpr uint64_t kGiveUpAgeMs = 30000;
constexpr int32_t kMaxSends = 15;
// A packet given up within the first 10 s after initRspMs_ is dropped without ending the session.
constexpr uint64_t kEndGraceMs = 10000;
// The insert that makes 2001 ids trims the window to 1901, so the next trim is 100 new ids away.
constexpr size_t kRecvWindowMax = 2000;
constexpr size_t kRecvWindowTrim = 100;

}  // namespace

// Both values are milliseconds. The floor matters only in the resend pass: processRpcRsp can pull
// the estimate far below it after one quick reply.
void UdpClientSession::resetTiming() {
    rttEstimateMs_ = netType_ == 3 ? 200 : 400;
    rttFloorMs_ = netType_ == 3 ? 150 : 300;
}

// createdMs starts the 30 s give-up clock. instanceId lets the resend pass tell a packet of the
// current session from one made under an earlier instance, whose loss must not end the current
// one.
std::shared_ptr<SUdpOutMsgData> UdpClientSession::makeOut(uint32_t seqId, uint32_t reqId, std::string bytes,
                                                          bool frag) {
    auto p = std::make_shared<SUdpOutMsgData>();
    p->sessionId = sessionId_;
    p->seqId = seqId;
    p->reqId = reqId;
    p->createdMs = nowMs();
    p->bytes = std::move(bytes);
    p->isFragment = frag;
    p->instanceId = sessionInstanceId_;
    return p;
}

// Numbering, sealing and saving happen under one lock, so the fragments enter the out map before
// another thread can act on it. saveOutPacketArray takes the lock again, so Lock has to stay
// re-entrant.
void UdpClientSession::buildSendRequest(uint32_t reqId, uint8_t cmdtype, const std::string& data) {
    Lock l(*this);
    auto frags = cutMessage(data, reqId, cmdtype, [this] { return nextSeqId(); });
    std::vector<std::shared_ptr<SUdpOutMsgData>> packets;
    packets.reserve(frags.size());
    for (auto& f : frags) {
        SessionPacketHeader h;
        h.seqId = f.seqId;
        h.netTag = DEFAULT_NET_TAG;
        h.cmdtype = f.cmdtype;
        h.sessionId = sessionId_;
        packets.push_back(makeOut(f.seqId, reqId, buildSealedPacket(h, sessionKey_, f.fields), f.isFragment));
    }
    saveOutPacketArray(reqId, std::move(packets));
}

void UdpClientSession::saveOutPacketArray(uint32_t reqId,
                                          std::vector<std::shared_ptr<SUdpOutMsgData>> packets) {
    Lock l(*this);
    uint64_t now = nowMs();
    // Only a message of several fragments gets an entry under its reqId; through it one ack or
    // reply for the reqId releases all of them.
    if (packets.size() > 1) {
        auto& set = sentFragMap_[reqId];
        set.clear();
        for (auto& p : packets)
            set.insert(p->seqId);
    }
    for (auto& p : packets) {
        outWaitAckMap[p->seqId] = p;
        // The window is tested before the packet's own bytes are added, so a packet may overshoot
        // it: with a window of 1000 and 900 in flight, a 300-byte packet still goes out and the
        // count becomes 1200. Held packets are counted as well.
        bool sendNow = bytesInFlight_ < sendWindowBytes_;
        bytesInFlight_ += int64_t(p->bytes.size());
        if (sendNow) {
            p->sendCount = 1;
            p->lastSendMs = now;
            p->nextResendMs = now + uint64_t(rttEstimateMs_ * 1.5);
            // Queued: it goes out when the mutex is let go; one that fails
            // there ends the session, and the rest is not sent.
            sendDatagram(p->bytes, 0, true);
        } else {
            // A held packet has not been sent, so its count starts at 0. The resend pass makes the
            // first send once 10 ms have passed, bound by its budget and not by the window.
            p->sendCount = 0;
            p->lastSendMs = 0;
            p->nextResendMs = now + 10;
        }
    }
    if (!outWaitAckMap.empty()) {
        auto& oldest = outWaitAckMap.begin()->second;
        if (now >= oldest->createdMs && now - oldest->createdMs >= 10000)
            printMessage("packet %u waits for its ack for %llu ms", oldest->seqId,
                         (unsigned long long)(now - oldest->createdMs));
    }
}

// Does not consult the send window. With an estimate of 400 the first resend is due after 400 ms
// while there is no session, and after 600 ms when connected.
void UdpClientSession::saveOutPacket(const std::shared_ptr<SUdpOutMsgData>& p) {
    Lock l(*this);
    uint64_t now = nowMs();
    p->lastSendMs = now;
    p->nextResendMs = now + (sessionId_ != 0 ? uint64_t(rttEstimateMs_ * 1.5) : uint64_t(rttEstimateMs_));
    p->sendCount = 1;
    outWaitAckMap[p->seqId] = p;
    bytesInFlight_ += int64_t(p->bytes.size());
    sendDatagram(p->bytes, 0, true);
}

// The caller holds the lock. An unknown id is ignored, so a repeated ack cannot subtract the same
// bytes twice.
void UdpClientSession::removeOutPacket(uint32_t seqId) {
    auto it = outWaitAckMap.find(seqId);
    if (it == outWaitAckMap.end()) return;
    auto& p = it->second;
    if (p->isFragment) {
        auto f = sentFragMap_.find(p->reqId);
        if (f != sentFragMap_.end()) {
            f->second.erase(seqId);
            if (f->second.empty()) sentFragMap_.erase(f);
        }
    }
    bytesInFlight_ -= int64_t(p->bytes.size());
    // Erased last, because p refers into this entry and its size is needed just above.
    outWaitAckMap.erase(it);
}

void UdpClientSession::clearOutPackets() {
    outWaitAckMap.clear();
    sentFragMap_.clear();
    // With the map empty the count must return to zero, or later packets would be held back for
    // bytes that no ack can release.
    bytesInFlight_ = 0;
    ++outGen_;
}

void UdpClientSession::ackSeqId(uint32_t id) {
    Lock l(*this);
    if (outWaitAckMap.count(id)) {
        removeOutPacket(id);
        return;
    }
    auto f = sentFragMap_.find(id);
    if (f == sentFragMap_.end()) return;
    // The id was no packet's own, so it is tried as the reqId of a fragmented message. The set is
    // copied because removeOutPacket erases from it and drops the entry with its last member.
    std::set<uint32_t> ids = f->second;
    for (uint32_t s : ids)
        removeOutPacket(s);
    sentFragMap_.erase(id);
}

void UdpClientSession::sendAck(uint32_t seqId) {
    ackPacketRange2Server({{seqId, seqId}});
}

// An ack takes a seqId of its own but stays out of outWaitAckMap, so the resend pass does not
// repeat it. A lost one is made good when the peer repeats its packet and RecvedUdpPacket
// acknowledges it again.
void UdpClientSession::ackPacketRange2Server(const std::vector<AckPair>& pairs) {
    if (pairs.empty()) return;
    Lock l(*this);
    uint32_t seqId = nextSeqId();
    SessionPacketHeader h;
    h.seqId = seqId;
    h.netTag = DEFAULT_NET_TAG;
    h.cmdtype = CMD_RPC_ACK;
    h.sessionId = sessionId_;
    sendDatagram(buildSealedPacket(h, sessionKey_, encodeAckFields(pairs)), 0, true);
}

bool UdpClientSession::isDuplicateSeqId(uint32_t id) const {
    Lock l(*this);
    return recvSeqWindow_.count(id) != 0;
}

bool UdpClientSession::markSeqIdReceived(uint32_t id) {
    Lock l(*this);
    bool fresh = recvSeqWindow_.insert(id).second;
    if (recvSeqWindow_.size() > kRecvWindowMax) {
        auto end = recvSeqWindow_.begin();
        std::advance(end, kRecvWindowTrim);
        recvSeqWindow_.erase(recvSeqWindow_.begin(), end);
    }
    return fresh;
}

void UdpClientSession::clearRecvWindow() {
    Lock l(*this);
    recvSeqWindow_.clear();
}

// The out map is handled under the lock; the stage tick, the DNS expiry and the keep-alive follow
// after that lock is released. The budget is in bytes, and only this pass's own resends are
// charged to it.
void UdpClientSession::reSendOutPacktes(uint64_t now, int64_t budget) {
    expireCalls(now);
    bool failed = false, markEnd = false;
    std::shared_ptr<IChannelStage> tickStage;
    {
        Lock l(*this);
        if (channelDataSent_) tickStage = kcpStage_;
        recvFrags_.expire(now);
        std::vector<uint32_t> remove;
        for (auto& [seq, p] : outWaitAckMap) {
            // Removal waits until the walk is over, since erasing here would invalidate the loop's
            // iterator.
            auto giveUp = [&, seq = seq, p = p] {
                remove.push_back(seq);
                if (sessionId_ != 0 && p->instanceId == sessionInstanceId_ && netType_ != 255 &&
                    now >= initRspMs_ && now - initRspMs_ > kEndGraceMs)
                    markEnd = true;
            };
            if (now >= p->createdMs && now - p->createdMs >= kGiveUpAgeMs) {
                giveUp();
                continue;
            }
            if (now < p->nextResendMs) continue;
            // Stops instead of skipping, so a smaller packet further on does not overtake one the
            // budget no longer covers. What is left stays due for the next pass.
            if (budget < int64_t(p->bytes.size())) break;
            p->lastSendMs = now;
            p->sendCount += 1;
            int32_t base = std::max(rttEstimateMs_, rttFloorMs_);
            int32_t interval;
            // From the fifth send on the delay cycles through two, three and one times base,
            // capped at 500 ms. With base 150 the fifth, sixth and seventh sends are followed by
            // 300, 450 and 150 ms; with base 400 by 500, 500 and 400.
            if (p->sendCount > 4)
                interval = std::min(((p->sendCount - 1) % 3 + 1) * base, 500);
            else
                interval = sessionId_ != 0 ? base + base / 2 : base;
            p->nextResendMs = now + uint64_t(interval);
            if (!sendDatagram(p->bytes, 0, false)) {
                failed = true;
                break;
            }
            budget -= int64_t(p->bytes.size());
            if (p->sendCount > kMaxSends) giveUp();
        }
        for (uint32_t id : remove)
            removeOutPacket(id);
    }
    if (failed) {
        // A send that fails during the pass ends the session only when it is connected.
        processSessionTimeouted();
        return;
    }
    if (markEnd) {
        processSessionTimeouted();
        return;
    }
    if (tickStage) {
        std::vector<std::pair<uint8_t, std::string>> out;
        tickStage->tick(now, out);
        for (auto& [channel, payload] : out)
            sendChannelData(payload, channel);
    }
    expirePendingDnsQueries();
    // Without traffic that needs an answer, a server that went away would
    // never be noticed: the ping is resent until answered or given up.
    keepSessionAlive();
    logTunnelStatistics(now);
}

void UdpClientSession::processRpcAck(const std::string& fields) {
    wire::Reader r(fields);
    unsigned count = r.u8();
    uint32_t maxEnd = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t b = r.u32();
        uint32_t e = r.u32();
        maxEnd = std::max(maxEnd, e);
        // The largest 32-bit value in a pair abandons the rest of the ack, including the early
        // resend below; a reversed pair is merely skipped.
        if (b == 0xFFFFFFFFu || e == 0xFFFFFFFFu) return;
        if (b > e) continue;
        std::vector<uint32_t> ids;
        for (auto it = outWaitAckMap.lower_bound(b); it != outWaitAckMap.end() && it->first <= e; ++it)
            ids.push_back(it->first);
        for (uint32_t id : ids)
            removeOutPacket(id);
        std::vector<uint32_t> groups;
        // The range is matched against reqIds too, so acknowledging a message's reqId releases
        // fragments whose own seqIds lie outside the range.
        for (auto it = sentFragMap_.lower_bound(b); it != sentFragMap_.end() && it->first <= e; ++it)
            groups.push_back(it->first);
        for (uint32_t g : groups) {
            auto f = sentFragMap_.find(g);
            if (f == sentFragMap_.end()) continue;
            std::set<uint32_t> members = f->second;
            for (uint32_t id : members)
                removeOutPacket(id);
        }
    }
    uint64_t now = nowMs();
    // Packets still held up to the highest acknowledged id are treated as lost and made due for
    // the next pass. At now 10000 with an estimate of 400, the due time becomes 9580.
    uint64_t due = now >= uint64_t(rttEstimateMs_) + 20 ? now - uint64_t(rttEstimateMs_) - 20 : 0;
    for (auto it = outWaitAckMap.begin(); it != outWaitAckMap.end() && it->first <= maxEnd; ++it)
        it->second->nextResendMs = due;
}

void UdpClientSession::RecvedUdpPacket(const std::string& content, const std::string& /*source*/,
                                       const UdpSocketPtr& s) {
    if (content.size() < SESSION_HEADER_SIZE) return;
    SessionPacketHeader h = decodePacketHeader(content);
    std::string body = content.substr(SESSION_HEADER_SIZE);
    const uint8_t c = h.cmdtype;
    Lock l(*this);
    if (destroyed_) return;
    // A socket the session has replaced no longer speaks for it.
    if (s && s != clientIpV4Fd_ && s != clientIpV6Fd_) return;
    // A repeat suggests that the first ack was lost, so it is acknowledged again but not processed
    // twice. A repeated ack gets no answer, or acks would themselves be acknowledged.
    if (sessionId_ != 0 && !bypassesRecvWindow(c) && isDuplicateSeqId(h.seqId)) {
        if (c != CMD_RPC_ACK) sendAck(h.seqId);
        return;
    }
    // A body that does not open leaves before its seqId is marked, so a good packet with the same
    // id is still accepted afterwards.
    if (!isServerClearBodyType(c)) {
        auto plain = openControlBody(sessionKey_, h.seqId, body);
        if (!plain) {
            printMessage("control body with a wrong seqId, cmdtype=%d, dropped", c);
            return;
        }
        body = std::move(*plain);
    }
    // Clear bodies are not marked here: fail and NAT change bypass the
    // window, and a key-change notice is marked and acknowledged by its
    // handler once its proof checks.
    if (!isServerClearBodyType(c)) markSeqIdReceived(h.seqId);
    if (isAckedOnReceipt(c)) sendAck(h.seqId);
    if (isServerFragmentType(c)) {
        processSessionFragData(h, body);
        return;
    }
    switch (c) {
        case CMD_SESSION_INIT_RSP:
            sessionInitRsp(h, body, s);
            break;
        case CMD_SESSION_FAIL: {
            wire::Reader r(body);
            if (r.str() == serverEccPubKey_) processSessionFail(h);
            break;
        }
        case CMD_SERVER_PUBKEY_CHANGED:
            processServerPubKeyChanged(h, body);
            break;
        case CMD_RPC_NTF:
            processRpcNtf(body);
            break;
        case CMD_RPC_RSP:
        case CMD_RPC_RSP_SESSION_FAIL:
            processRpcRsp(h, body);
            break;
        case CMD_RPC_ACK:
            processRpcAck(body);
            break;
        case CMD_NAT_IP_CHANGED:
            processSessionNatIpChanged(h);
            break;
        case CMD_RPC_FAIL_RSP:
            processRpcFailRsp(body);
            break;
        case CMD_SESSION_CLOSE:
            processSessionClose(h);
            break;
        default:
            break;
    }
}

}  // namespace qor::udpcomm
