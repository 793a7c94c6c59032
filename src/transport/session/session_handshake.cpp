#include <algorithm>

#include "transport/session/session.h"
#include "transport/session/session_internal.h"
#include "transport/session/session_mgr.h"
#include "transport/session/wire.h"

// The session's handshake: start, the init reply, the server's key change
// and the network changes that re-announce the session.

namespace qor::udpcomm {

bool UdpClientSession::startSession(std::shared_ptr<SessionEventQueue> queue) {
    if (!keysOk_) {
        printMessage("no random source for the session keys, start refused");
        return false;
    }
    auto& mgr = ResendPacketSessionMgr::getInstance();
    {
        LogCallback cb;
        {
            Lock l(*this);
            cb = logCallback_;
        }
        if (cb) mgr.setLogCallback(cb);
    }
    mgr.Start();
    auto w = qor::WaitObject::create();
    auto cb = std::make_shared<DefaultSyncSessionCallback>(w);
    {
        Lock l(*this);
        if (destroyed_) return false;  // destroyed before it started: nothing to wait for
        eventQueue_ = std::move(queue);
        startCallback_ = cb;
    }
    asyncStartSession();
    w->wait(uint32_t(std::max(options_.startTimeoutMs, 0)));
    bool ok = cb->succeeded();
    {
        Lock l(*this);
        if (startCallback_ == cb) startCallback_.reset();
        clearRecvWindow();
    }
    return ok;
}

void UdpClientSession::asyncStartSession() {
    {
        Lock l(*this);
        if (destroyed_ || !keysOk_) return;
        if (logining_) {
            printMessage("giveup asyncStartSessionm, already logining...");
            return;
        }
        sessionPingMs_ = 0;
        logining_ = true;
        handshakeStartMs_ = nowMs();
    }
    UdpSocketPtr v4, v6, old4, old6;
    std::string a4, a6;
    openSockets(v4, v6, a4, a6);
    {
        Lock l(*this);
        if (destroyed_) {
            if (v4) v4->close();
            if (v6) v6->close();
            return;
        }
        installSockets(v4, v6, a4, a6, old4, old6);
        startReadLoops();

        uint32_t seqId = nextSeqId();
        HandshakeFields f;
        f.serverKey = serverEccPubKey_;
        f.sessionKey = sessionKey_;
        f.deviceId = deviceId_;
        HandshakeRequest q;
        q.serverKey = serverEccPubKey_;
        q.clientKey = tmpKeys_.pub;
        q.sealed = sharedKeyEncrypt(encodeHandshakeFieldsText(f), tmpKeys_.priv, serverEccPubKey_,
                                    seqIdIvText(seqId));
        const SessionPacketHeader h = clientHeader(seqId, netType_, CMD_SESSION_INIT_REQ, sessionId_);
        saveOutPacket(makeOut(seqId, seqId, encodePacketHeader(h) + encodeHandshakeRequest(q), false));
    }
    // A send already under way on a replaced socket ends first: on a closed
    // socket it would fail and end the session.
    if (old4 || old6) WireHold w(*this);
    if (old6) old6->close();
    if (old4) old4->close();
}

void UdpClientSession::resetNet(uint8_t netType, bool reopenSockets) {
    bool handshake;
    {
        Lock l(*this);
        netType_ = netType;
        resetTiming();
        handshake = sessionId_ == 0 && reopenSockets;
    }
    if (handshake) {
        asyncStartSession();
        return;
    }
    UdpSocketPtr v4, v6, old4, old6;
    std::vector<UdpSocketPtr> oldDns;
    std::string a4, a6;
    if (reopenSockets) openSockets(v4, v6, a4, a6);
    {
        Lock l(*this);
        if (destroyed_) return;
        if (reopenSockets) installSockets(v4, v6, a4, a6, old4, old6);
        if (reopenSockets) oldDns = takeDnsSockets();
        const uint32_t seqId = nextSeqId();
        const SessionPacketHeader h = clientHeader(seqId, netType_, CMD_NAT_IP_CHANGED, sessionId_);
        saveOutPacket(makeOut(
            seqId, seqId,
            buildSealedPacket(h, sessionKey_, encodeSessionKeyFields(sessionId_, serverEccPubKey_)), false));
        if (reopenSockets) startReadLoops();
    }
    if (old4 || old6) WireHold w(*this);  // sends under way on the old sockets end first
    if (old4) old4->close();
    if (old6) old6->close();
    for (auto& s : oldDns)
        s->close();
}

void UdpClientSession::sessionInitRsp(const SessionPacketHeader& h, const std::string& fields,
                                      const UdpSocketPtr& s) {
    if (h.sessionId == sessionId_) {
        sendAck(h.seqId);
        return;
    }
    HandshakeReply rep = decodeHandshakeReply(fields);
    // A session id of 0 cannot connect; the echo proves the reply is for this key.
    if (h.sessionId == 0 || rep.sessionId != h.sessionId || rep.clientKeyEcho != tmpKeys_.pub) {
        printMessage("handshake reply does not match, ignored");
        return;
    }
    uint64_t now = nowMs();
    uint64_t cost = now >= handshakeStartMs_ ? now - handshakeStartMs_ : 0;
    rttEstimateMs_ =
        (cost < uint64_t(rttEstimateMs_) || cost < uint64_t(rttCapMs_)) ? int32_t(cost) : rttCapMs_;
    sessionId_ = h.sessionId;
    UdpSocketPtr drop;
    if (s && s == clientIpV4Fd_ && clientIpV6Fd_) {
        drop = std::move(clientIpV6Fd_);
        clientIpV6Fd_.reset();
        serverAddrV6_.clear();
    } else if (s && s == clientIpV6Fd_ && clientIpV4Fd_) {
        drop = std::move(clientIpV4Fd_);
        clientIpV4Fd_.reset();
        serverAddrV4_.clear();
    }
    if (drop) drop->close();
    timedOut_ = false;
    sessionInstanceId_ = newUuidText();
    initRspMs_ = now;
    logining_ = false;
    if (startCallback_) {
        auto cb = startCallback_;
        std::string hp = serverHostPort();
        defer([cb, hp] { cb->onStartSuccess(hp); });
    }
    sendAck(h.seqId);
    ackSeqId(rep.requestSeqId);
}

void UdpClientSession::processServerPubKeyChanged(const SessionPacketHeader& h, const std::string& body) {
    KeyChange k = decodeKeyChange(body);
    std::string plain = wire::aesDec(sessionKey_, k.proof, seqIdIvText(h.seqId));
    if (plain != tmpKeys_.pub) {
        printMessage("server key change with a wrong proof, ignored");
        return;
    }
    // A proven notice is taken as received and acknowledged, also while
    // connected, so that the server stops resending it.
    markSeqIdReceived(h.seqId);
    sendAck(h.seqId);
    if (sessionId_ != 0) {
        printMessage("SessionChangePubkey giveup already finish");
        return;
    }
    if (k.newServerKey == serverEccPubKey_ || k.newServerKey.empty()) return;
    serverEccPubKey_ = k.newServerKey;
    sessionId_ = 0;
    ackSeqId(h.seqId);
    // Requests sealed for the old key are answered by this notice.
    std::vector<uint32_t> stale;
    for (auto& [id, p] : outWaitAckMap)
        if (p->bytes.size() > 6 && uint8_t(p->bytes[6]) == CMD_SESSION_INIT_REQ) stale.push_back(id);
    for (uint32_t id : stale)
        removeOutPacket(id);
    logining_ = false;
    // The new handshake resolves the server and opens sockets: that must not
    // happen under the session mutex, which the resend pass of every session
    // waits on. It runs once this thread lets the mutex go; the receive
    // thread's reference keeps the session alive until then.
    const uint8_t netType = netType_;
    defer([this, netType] { resetNet(netType, true); });
}

void UdpClientSession::processSessionNatIpChanged(const SessionPacketHeader& h) {
    if (h.sessionId != sessionId_ || sessionId_ == 0) return;
    uint64_t now = nowMs();
    if (natChangeSeen_ && now - natChangeMs_ < 1000) return;
    natChangeSeen_ = true;
    natChangeMs_ = now;
    resetNet(netType_, false);
}

}  // namespace qor::udpcomm
