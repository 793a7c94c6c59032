/*
 * Carries calls from request to completion and takes the session down. asyncSendRpc files a
 * callback in rpcCallMap_ under its reqId and passes the data to buildSendRequest; a reply, a
 * failure, a deadline or the loss of the session later takes the entry out and completes it
 * through defer. Since the entry goes with its completion, a second reply finds nothing to call.
 * sendRpc puts a blocking wait on top of the same path. sessionId_ doubles as the connected flag,
 * and the paths that end the session set it to 0.
 */
#include <algorithm>

#include "transport/base/compress.h"
#include "transport/base/qor_exception.h"
#include "transport/session/session.h"
#include "transport/session/session_internal.h"
#include "transport/session/wire.h"

// The session's calls and its end: requests, replies, failures and
// notifications (whole or joined from fragments), call deadlines, and the
// close and failure of the session.

namespace qor::udpcomm {

namespace {

// The notification a decompressed body carries: the method, then the body.
SessionEvent notifyEvent(const std::string& plain, const std::string& connUuid) {
    wire::Reader r(plain);
    SessionEvent e;
    e.kind = SESSION_EVENT_NOTIFY;
    e.method = r.str();
    e.body = r.str();
    e.connUuid = connUuid;
    return e;
}

}  // namespace

// ---- completions -------------------------------------------------------------------

bool failedByServer(int32_t code, const std::string& reason) {
    // The origin is told by the reason text alone, so these strings must match the ones passed in
    // asyncSendRpc, expireCalls and failAllCalls. Rewording one there would make a local failure
    // count as the server's.
    return code == kCallFailed && reason != "not connected" && reason != "call timeout" &&
           reason != "session closed";
}

void DefaultSyncRpcCallback::onResult(const std::string& body) {
    {
        qor::ScopedMutexLock l(m_);
        code_ = 0;
        result_ = body;
    }
    // Set after the result is stored and m_ released, so the woken waiter finds a complete result
    // and need not wait for the mutex.
    wait_->set();
}

void DefaultSyncRpcCallback::onError(int32_t code, const std::string& reason) {
    {
        qor::ScopedMutexLock l(m_);
        code_ = code;
        reason_ = reason;
    }
    wait_->set();
}

// A negative ms counts as 0. A wait that ends without a completion returns the wait's own code,
// and reply is written only on success.
int32_t DefaultSyncRpcCallback::wait(int32_t ms, std::string& reply) {
    uint32_t r = wait_->wait(uint32_t(std::max(ms, 0)));
    if (r != 0) return int32_t(r);
    qor::ScopedMutexLock l(m_);
    if (code_ == 0) reply = result_;
    return code_;
}

std::string DefaultSyncRpcCallback::reason() const {
    qor::ScopedMutexLock l(m_);
    return reason_;
}

uint32_t UdpClientSession::asyncSendRpc(const std::string& method, const std::string& body, int32_t timeoutMs,
                                        std::shared_ptr<RpcCallback> callback) {
    std::string data = encodeCallData(method, body);
    Lock l(*this);
    if (sessionId_ == 0) {
        // The failure goes through defer instead of being called inline, as the lock is held here.
        // The returned 0 means that no request was made.
        if (callback) defer([callback] { callback->onError(kCallFailed, "not connected"); });
        return 0;
    }
    uint64_t now = nowMs();
    // Anything below 1 means 5000 ms and the shortest deadline is 1000: 0 gives 5000, 200 gives
    // 1000 and 3000 stays.
    int32_t t = timeoutMs < 1 ? 5000 : std::max(timeoutMs, 1000);
    uint32_t reqId = nextSeqId();
    // Without a callback there is no entry and no deadline: the call goes out as a notification
    // and timeoutMs has no effect.
    if (callback) rpcCallMap_[reqId] = RpcMsgCallNode{callback, reqId, now + uint64_t(t), now};
    buildSendRequest(reqId, callback ? CMD_RPC_REQ : CMD_RPC_NTF, data);
    return reqId;
}

uint32_t UdpClientSession::asyncSendRpcNoCallback(const std::string& method, const std::string& body,
                                                  int32_t timeoutMs) {
    return asyncSendRpc(method, body, timeoutMs, nullptr);
}

// Blocks the calling thread. With a timeout of 200 the wait ends after 200 ms while the call keeps
// its 1000 ms deadline; the shared callback stays alive in rpcCallMap_, so a late completion still
// has a valid target.
std::string UdpClientSession::sendRpc(const std::string& method, const std::string& body, int32_t timeoutMs) {
    auto cb = std::make_shared<DefaultSyncRpcCallback>();
    asyncSendRpc(method, body, timeoutMs, cb);
    std::string reply;
    int32_t r = cb->wait(timeoutMs <= 0 ? 5000 : timeoutMs, reply);
    if (r == 0) return reply;
    // The call's own deadline may fire before a late-woken waiter looks:
    // that is still "no reply in time".
    if (r == kCallFailed && cb->reason() == "call timeout") r = int32_t(qor::WaitObject::kTimedOut);
    throw QorException(r == kCallFailed ? cb->reason() : std::string(), r);
}

void UdpClientSession::sendSessionPing() {
    Lock l(*this);
    if (sessionId_ == 0) return;
    uint64_t now = nowMs();
    if (sessionPingMs_ != 0 && now - sessionPingMs_ < uint64_t(sessionPingIntervalSec_) * 1000) return;
    // Zero stands for no ping time yet, so a clock reading of 0 is stored as 1.
    sessionPingMs_ = now == 0 ? 1 : now;
    asyncSendRpcNoCallback(".ping", "", 10000);
}

void UdpClientSession::keepSessionAlive() {
    Lock l(*this);
    // Only a session that carries the tunnel (its handler of tunnel packets
    // is set, or it sent some): an idle one (an RPC session, a login that
    // failed) stays as quiet as before. A tunnel that carries nothing yet is
    // watched all the same, so its loss shows before the user needs it.
    if (sessionId_ == 0 || destroyed_ || (!channelDataSent_ && !channels_[CHANNEL_IP_PACKET])) return;
    // The first call only starts the clock, so the first ping from here follows a full interval
    // later.
    if (sessionPingMs_ == 0) {
        const uint64_t now = nowMs();
        sessionPingMs_ = now == 0 ? 1 : now;
        return;
    }
    sendSessionPing();
}

void UdpClientSession::sendSessionClose() {
    Lock l(*this);
    clearOutPackets();
    // An empty eventQueue_ marks a session already closed here, so a second call sends no second
    // close packet.
    if (!eventQueue_) return;
    eventQueue_.reset();
    startCallback_.reset();
    if (sessionId_ != 0) {
        const uint32_t seqId = nextSeqId();
        const SessionPacketHeader h = clientHeader(seqId, netType_, CMD_SESSION_CLOSE, sessionId_);
        // Built while sessionId_ is still set, because both the header and the sealed fields carry
        // it.
        saveOutPacket(makeOut(
            seqId, seqId,
            buildSealedPacket(h, sessionKey_, encodeSessionKeyFields(sessionId_, serverEccPubKey_)), false));
        sessionId_ = 0;
        sessionInstanceId_.clear();
        // Drops the entry saveOutPacket has just made, so no resend pass repeats the close.
        clearOutPackets();
    }
}

void UdpClientSession::processRpcRsp(const SessionPacketHeader& h, const std::string& fields) {
    MessageFields m = decodeMessageFields(fields);
    std::string reply = qor::decompressBody(m.data);
    // The reply proves that the request arrived, so its packets are released even if the call has
    // already expired and no callback is left.
    ackSeqId(m.reqId);
    auto it = rpcCallMap_.find(m.reqId);
    if (it != rpcCallMap_.end()) {
        uint64_t now = nowMs();
        uint64_t elapsed = now >= it->second.createdMs ? now - it->second.createdMs : 0;
        // The estimate only moves down here: a reply after 120 ms turns 400 into 120, while one
        // after 900 ms leaves it.
        if (elapsed < uint64_t(rttEstimateMs_)) rttEstimateMs_ = int32_t(elapsed);
        auto cb = it->second.callback;
        rpcCallMap_.erase(it);
        defer([cb, reply] { cb->onResult(reply); });
    }
    // Comes last: the answered call has left the map, so its caller gets the reply and not the
    // "session closed" that the remaining calls receive.
    if (h.cmdtype == CMD_RPC_RSP_SESSION_FAIL) processSessionFail(h);
}

void UdpClientSession::processRpcFailRsp(const std::string& fields) {
    wire::Reader r(fields);
    uint32_t reqId = r.u32();
    uint32_t len = r.u32();
    // A length beyond the received bytes drops the packet before anything is acknowledged or
    // completed, leaving the call to its deadline.
    if (len > r.remaining()) return;
    std::string reason = qor::decompressBody(fields.substr(r.pos(), len));
    ackSeqId(reqId);
    auto it = rpcCallMap_.find(reqId);
    if (it == rpcCallMap_.end()) return;
    auto cb = it->second.callback;
    rpcCallMap_.erase(it);
    defer([cb, reason] { cb->onError(kCallFailed, reason); });
}

void UdpClientSession::processRpcNtf(const std::string& fields) {
    if (sessionId_ == 0) return;
    wire::Reader r(fields);
    r.u32();
    postEvent(notifyEvent(qor::decompressBody(r.str()), connUuid_));
}

void UdpClientSession::expireCalls(uint64_t now) {
    Lock l(*this);
    for (auto it = rpcCallMap_.begin(); it != rpcCallMap_.end();) {
        if (it->second.deadlineMs <= now) {
            auto cb = it->second.callback;
            defer([cb] { cb->onError(kCallFailed, "call timeout"); });
            // The iterator has to come from erase, as the old one is invalid once its entry is
            // gone.
            it = rpcCallMap_.erase(it);
        } else {
            ++it;
        }
    }
}

// Takes no lock itself; the callers here already hold it.
void UdpClientSession::failAllCalls(const std::string& reason) {
    for (auto& [id, node] : rpcCallMap_) {
        auto cb = node.callback;
        if (cb) defer([cb, reason] { cb->onError(kCallFailed, reason); });
    }
    rpcCallMap_.clear();
}

void UdpClientSession::processSessionClose(const SessionPacketHeader& h) {
    // A close that names another session id is ignored, so a late one cannot end a newer session.
    if (sessionId_ == 0 || sessionId_ != h.sessionId) return;
    failAllCalls("session closed");
    sessionId_ = 0;
    clearOutPackets();
    SessionEvent e;
    e.kind = SESSION_EVENT_CLOSED;
    e.serverHostPort = serverHostPort();
    e.connUuid = connUuid_;
    e.byServer = true;
    postEvent(e);
}

void UdpClientSession::processSessionTimeouted() {
    Lock l(*this);
    // Clearing sessionId_ makes a second call return here, so one loss fails the calls and posts
    // the closed event once, even when a failed send and a server's notice both report it.
    if (sessionId_ == 0) return;
    sessionId_ = 0;
    timedOut_ = true;
    logining_ = false;
    if (startCallback_) {
        auto cb = startCallback_;
        std::string hp = serverHostPort();
        defer([cb, hp] { cb->onStartFail(hp); });
    }
    failAllCalls("session closed");
    clearOutPackets();
    recvSeqWindow_.clear();
    SessionEvent e;
    e.kind = SESSION_EVENT_CLOSED;
    e.serverHostPort = serverHostPort();
    e.connUuid = connUuid_;
    postEvent(e);
}

void UdpClientSession::processSessionFail(const SessionPacketHeader& h) {
    Lock l(*this);
    if (sessionId_ != 0 && sessionId_ == h.sessionId) processSessionTimeouted();
}

void UdpClientSession::processSessionFragData(const SessionPacketHeader& h, const std::string& fields) {
    const uint8_t c = h.cmdtype;
    FragmentFields ff = decodeFragmentFields(c, fields);
    auto whole = recvFrags_.add(ff.reqId, h.seqId, ff.firstSeqId, ff.fragment, nowMs());
    // Nothing is completed until add returns the joined message; it is decompressed only then,
    // since the fragments are pieces of one compressed body.
    if (!whole) return;
    std::string plain = qor::decompressBody(*whole);
    const uint8_t joined = joinedTypeOf(c);
    if (joined == CMD_RPC_NTF) {
        postEvent(notifyEvent(plain, connUuid_));
        return;
    }
    // The reqId releases the request as a whole reply does, but the round-trip estimate is left
    // alone on this path.
    ackSeqId(ff.reqId);
    auto it = rpcCallMap_.find(ff.reqId);
    if (it == rpcCallMap_.end()) return;
    auto cb = it->second.callback;
    rpcCallMap_.erase(it);
    if (joined == CMD_RPC_FAIL_RSP) {
        defer([cb, plain] { cb->onError(kCallFailed, plain); });
        return;
    }
    defer([cb, plain] { cb->onResult(plain); });
    if (joined == CMD_RPC_RSP_SESSION_FAIL) processSessionTimeouted();
}

}  // namespace qor::udpcomm
