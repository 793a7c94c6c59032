#include "transport/session/session.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "transport/base/compress.h"
#include "transport/base/qor_exception.h"
#include "transport/base/settings.h"
#include "transport/net/server_address.h"
#include "transport/net/url.h"
#include "transport/session/local_address.h"
#include "transport/session/wire.h"

namespace qor::udpcomm {

namespace {

constexpr uint64_t kGiveUpAgeMs = 30000;
constexpr int32_t kMaxSends = 15;
constexpr uint64_t kEndGraceMs = 10000;
constexpr size_t kRecvWindowMax = 2000;
constexpr size_t kRecvWindowTrim = 100;
constexpr int32_t kChannelAccepted = 0x40000;

const uint8_t kHandlerChannels[] = {1, 2, 3, 17, 18, 33, 34, 49, 50, 65, 81, 97, 98, 113, 114};

uint16_t familyOf(const std::string& addr) {
    uint16_t f = 0;
    if (!qor::getAddressFamily(addr, f)) return 0;
    return f;
}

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

// The header of a packet the client sends; the net tag is the low nibble
// of the network type.
SessionPacketHeader clientHeader(uint32_t seqId, uint8_t netType, uint8_t cmdtype, uint64_t sessionId) {
    SessionPacketHeader h;
    h.seqId = seqId;
    h.netTag = netType & 0x0F;
    h.cmdtype = cmdtype;
    h.sessionId = sessionId;
    return h;
}

}  // namespace

// Holds the session mutex. Completions queued with defer() while it is held
// run on the same thread, in order, once the outermost holder releases it.
class UdpClientSession::Lock {
public:
    explicit Lock(const UdpClientSession& s) : s_(s) {
        s_.mutex_.lock();
        ++s_.lockDepth_;
    }
    ~Lock() {
        if (--s_.lockDepth_ == 0 && !s_.deferred_.empty()) {
            std::vector<std::function<void()>> run;
            run.swap(s_.deferred_);
            s_.mutex_.unlock();
            for (auto& f : run) {
                try {
                    f();
                } catch (...) {}
            }
            return;
        }
        s_.mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    const UdpClientSession& s_;
};

// ---- completions -------------------------------------------------------------------

void DefaultSyncRpcCallback::onResult(const std::string& body) {
    {
        qor::ScopedMutexLock l(m_);
        code_ = 0;
        result_ = body;
    }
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

// ---- construction ----------------------------------------------------------------------

UdpClientSession::UdpClientSession(const std::string& serverEccPubKey, const std::string& serverHost,
                                   int serverPort, const UdpSessionOptions& options)
    : options_(options),
      clock_(options.clock ? options.clock : &qor::systemClock()),
      rand_(options.rand ? options.rand : defaultRand()),
      datagramKey_(options.datagramKey.empty() ? qor::datagramKeyText() : options.datagramKey),
      serverHost_(serverHost),
      serverPort_(serverPort),
      deviceId_(options.deviceId),
      serverEccPubKey_(serverEccPubKey),
      netType_(options.netType) {
    tmpKeys_ = generateEccKeyPair();
    seqCounter_ = 1 + rand_() % 100000;
    sessionKey_ = newUuidText();
    connUuid_ = newUuidText();
    // Without real randomness the session must not start: no fixed keys.
    keysOk_ = tmpKeys_.pub.size() == 32 && sessionKey_.size() == 32 && connUuid_.size() == 32 &&
              sessionKey_ != connUuid_;
    resetTiming();
    PacketWorkerPool::getInstance().start();
}

UdpClientSession::~UdpClientSession() {
    destroy();
}

std::shared_ptr<UdpClientSession> UdpClientSession::create(const std::string& serverUrl,
                                                           const std::string& serverEccPubKey,
                                                           const UdpSessionOptions& options) {
    qor::UrlParts u;
    u.parseUrl(serverUrl);
    if (u.host.empty() || u.port <= 0 || u.port > 65535) return nullptr;
    return std::make_shared<UdpClientSession>(serverEccPubKey, u.host, u.port, options);
}

void UdpClientSession::resetTiming() {
    rttEstimateMs_ = netType_ == 3 ? 200 : 400;
    rttFloorMs_ = netType_ == 3 ? 150 : 300;
}

uint64_t UdpClientSession::nowMs() const {
    return clock_->steadyMillis();
}

std::string UdpClientSession::serverHostPort() const {
    return serverHost_ + ":" + std::to_string(serverPort_);
}

uint64_t UdpClientSession::sessionId() const {
    Lock l(*this);
    return sessionId_;
}

bool UdpClientSession::isTimedOut() const {
    Lock l(*this);
    return timedOut_;
}

void UdpClientSession::setLogCallback(LogCallback cb) {
    Lock l(*this);
    logCallback_ = std::move(cb);
}

void UdpClientSession::printMessage(const char* fmt, ...) const {
    LogCallback cb;
    {
        Lock l(*this);
        cb = logCallback_;
    }
    if (!cb) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    cb(buf);
}

void UdpClientSession::defer(std::function<void()> fn) {
    if (lockDepth_ == 0) {
        fn();
        return;
    }
    deferred_.push_back(std::move(fn));
}

void UdpClientSession::postEvent(const SessionEvent& e) {
    if (eventQueue_) eventQueue_->push(e);
}

UdpClientSession::Stats UdpClientSession::stats() const {
    Lock l(*this);
    Stats s;
    s.outWaiting = outWaitAckMap.size();
    s.bytesInFlight = bytesInFlight_;
    s.sentFragGroups = sentFragMap_.size();
    s.pendingCalls = rpcCallMap_.size();
    s.recvWindow = recvSeqWindow_.size();
    s.recvFragGroups = recvFrags_.groupCount();
    s.rttEstimateMs = rttEstimateMs_;
    s.seqCounter = seqCounter_;
    s.logining = logining_;
    return s;
}

std::vector<std::shared_ptr<SUdpOutMsgData>> UdpClientSession::outPackets() const {
    Lock l(*this);
    std::vector<std::shared_ptr<SUdpOutMsgData>> v;
    for (auto& [id, p] : outWaitAckMap)
        v.push_back(std::make_shared<SUdpOutMsgData>(*p));
    return v;
}

void UdpClientSession::setSeqCounterForTests(uint32_t v) {
    Lock l(*this);
    seqCounter_ = v;
}

UdpSocketPtr UdpClientSession::activeSocket() const {
    Lock l(*this);
    return clientIpV4Fd_ ? clientIpV4Fd_ : clientIpV6Fd_;
}

uint32_t UdpClientSession::nextSeqId() {
    Lock l(*this);
    ++seqCounter_;
    if (seqCounter_ == 0) seqCounter_ = 1;
    return seqCounter_;
}

// ---- datagram layer ------------------------------------------------------------------------

bool UdpClientSession::sendDatagram(const std::string& bytes, uint8_t channelId, bool failSessionOnError) {
    UdpSocketPtr v4, v6;
    std::string a4, a6;
    bool open;
    {
        Lock l(*this);
        v4 = clientIpV4Fd_;
        v6 = clientIpV6Fd_;
        a4 = serverAddrV4_;
        a6 = serverAddrV6_;
        open = options_.datagramSink ? linkOpen_ : (v4 || v6);
    }
    if (!open) return false;
    std::string content;
    content.reserve(bytes.size() + 1);
    content.push_back(char(channelId));
    content += bytes;
    std::string datagram = shufPacket(content, datagramKey_, rand_);
    if (options_.datagramSink) {
        if (options_.datagramSink(datagram)) return true;
        if (failSessionOnError) {
            processSessionTimeouted();
            return true;
        }
        return false;
    }
    if (v6) {
        if (!v6->sendTo(datagram, a6)) {
            if (!failSessionOnError) return false;
            processSessionTimeouted();
        }
    }
    if (v4) {
        if (!v4->sendTo(datagram, a4)) {
            if (!failSessionOnError) return false;
            processSessionTimeouted();
            return true;
        }
    }
    return true;
}

// ---- sockets and handshake ------------------------------------------------------------------

namespace {
// True for a sockaddr_in byte string whose address is in 127.0.0.0/8.
bool isLoopbackV4(const std::string& sockaddrBytes) {
    if (sockaddrBytes.size() < sizeof(sockaddr_in)) return false;
    sockaddr_in sin{};
    std::memcpy(&sin, sockaddrBytes.data(), sizeof sin);
    return (ntohl(sin.sin_addr.s_addr) >> 24) == 127;
}
}  // namespace

void UdpClientSession::openSockets(UdpSocketPtr& v4, UdpSocketPtr& v6, std::string& addr4,
                                   std::string& addr6) {
    v4.reset();
    v6.reset();
    addr4.clear();
    addr6.clear();
    std::vector<std::string> addrs;
    if (options_.resolver)
        addrs = options_.resolver(serverHost_, uint16_t(serverPort_));
    else
        qor::resolveServerAddress(serverHost_, uint16_t(serverPort_), addrs);
    bool hasV4 = false, hasV6 = false;
    for (auto& a : addrs) {
        uint16_t f = familyOf(a);
        if (f == AF_INET && a.size() >= sizeof(sockaddr_in)) {
            hasV4 = true;
            addr4 = a.substr(0, sizeof(sockaddr_in));
        } else if (f == AF_INET6 && a.size() >= sizeof(sockaddr_in6)) {
            hasV6 = true;
            addr6 = a.substr(0, sizeof(sockaddr_in6));
        }
    }
    // Both families: IPv6 only. IPv6 only: IPv6. IPv4 only: IPv4.
    if (hasV6) {
        addr4.clear();
        if (!options_.datagramSink) {
            v6 = UdpSocket::open(AF_INET6);
            if (v6) v6->setReuseAddr();
        }
        return;
    }
    if (!hasV4 || options_.datagramSink) return;
    v4 = UdpSocket::open(AF_INET);
    if (!v4) return;
    std::optional<LocalBind> local = options_.localAddress ? options_.localAddress() : defaultLocalBind();
    if (local && !local->address.empty()) {
        in_addr parsed{};
        if (::inet_pton(AF_INET, local->address.c_str(), &parsed) == 1 && !v4->bindIpv4(local->address))
            printMessage("bind to the local address failed");
        if (options_.bindToInterface && !local->interfaceName.empty() && !isLoopbackV4(addr4) &&
            !v4->bindToDevice(local->interfaceName))
            printMessage("bind to interface %s failed", local->interfaceName.c_str());
    }
}

void UdpClientSession::installSockets(const UdpSocketPtr& v4, const UdpSocketPtr& v6,
                                      const std::string& addr4, const std::string& addr6, UdpSocketPtr& old4,
                                      UdpSocketPtr& old6) {
    old4 = clientIpV4Fd_;
    old6 = clientIpV6Fd_;
    clientIpV4Fd_ = v4;
    clientIpV6Fd_ = v6;
    serverAddrV4_ = addr4;
    serverAddrV6_ = addr6;
    linkOpen_ = !addr4.empty() || !addr6.empty();
}

void UdpClientSession::startReadLoops() {
    auto& mgr = ResendPacketSessionMgr::getInstance();
    if (clientIpV4Fd_) mgr.startConnectReadLoop(connUuid_, clientIpV4Fd_, true);
    if (clientIpV6Fd_) mgr.startConnectReadLoop(connUuid_, clientIpV6Fd_, false);
}

void UdpClientSession::unRegistSelf() {
    ResendPacketSessionMgr::getInstance().UnRegistConnect(connUuid_);
}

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
    std::string a4, a6;
    if (reopenSockets) openSockets(v4, v6, a4, a6);
    {
        Lock l(*this);
        if (destroyed_) return;
        if (reopenSockets) installSockets(v4, v6, a4, a6, old4, old6);
        const uint32_t seqId = nextSeqId();
        const SessionPacketHeader h = clientHeader(seqId, netType_, CMD_NAT_IP_CHANGED, sessionId_);
        saveOutPacket(makeOut(
            seqId, seqId,
            buildSealedPacket(h, sessionKey_, encodeSessionKeyFields(sessionId_, serverEccPubKey_)), false));
        if (reopenSockets) startReadLoops();
    }
    if (old4) old4->close();
    if (old6) old6->close();
}

void UdpClientSession::destroy() {
    UdpSocketPtr a, b;
    {
        Lock l(*this);
        if (destroyed_) return;
        for (auto& c : channels_)
            c.reset();
        a = std::move(clientIpV4Fd_);
        b = std::move(clientIpV6Fd_);
        clientIpV4Fd_.reset();
        clientIpV6Fd_.reset();
        linkOpen_ = false;
        unRegistSelf();
        clearOutPackets();
        eventQueue_.reset();
        if (startCallback_) {
            // A start still waiting learns at once that it failed.
            auto cb = std::move(startCallback_);
            std::string hp = serverHostPort();
            defer([cb, hp] { cb->onStartFail(hp); });
        }
        startCallback_.reset();
        sessionId_ = 0;
        sessionInstanceId_.clear();
        destroyed_ = true;
    }
    if (a) a->close();
    if (b) b->close();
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

// ---- reliability ------------------------------------------------------------------------------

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
    uint64_t gen = outGen_;
    if (packets.size() > 1) {
        auto& set = sentFragMap_[reqId];
        set.clear();
        for (auto& p : packets)
            set.insert(p->seqId);
    }
    for (auto& p : packets) {
        outWaitAckMap[p->seqId] = p;
        bool sendNow = bytesInFlight_ < sendWindowBytes_;
        bytesInFlight_ += int64_t(p->bytes.size());
        if (sendNow) {
            p->sendCount = 1;
            p->lastSendMs = now;
            p->nextResendMs = now + uint64_t(rttEstimateMs_ * 1.5);
            sendDatagram(p->bytes, 0, true);
            if (gen != outGen_) return;  // the session ended on a failed send
        } else {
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
    outWaitAckMap.erase(it);
}

void UdpClientSession::clearOutPackets() {
    outWaitAckMap.clear();
    sentFragMap_.clear();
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
    std::set<uint32_t> ids = f->second;
    for (uint32_t s : ids)
        removeOutPacket(s);
    sentFragMap_.erase(id);
}

void UdpClientSession::sendAck(uint32_t seqId) {
    ackPacketRange2Server({{seqId, seqId}});
}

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
            if (budget < int64_t(p->bytes.size())) break;
            p->lastSendMs = now;
            p->sendCount += 1;
            int32_t base = std::max(rttEstimateMs_, rttFloorMs_);
            int32_t interval;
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
}

void UdpClientSession::processRpcAck(const std::string& fields) {
    wire::Reader r(fields);
    unsigned count = r.u8();
    uint32_t maxEnd = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t b = r.u32();
        uint32_t e = r.u32();
        maxEnd = std::max(maxEnd, e);
        if (b == 0xFFFFFFFFu || e == 0xFFFFFFFFu) return;
        if (b > e) continue;
        std::vector<uint32_t> ids;
        for (auto it = outWaitAckMap.lower_bound(b); it != outWaitAckMap.end() && it->first <= e; ++it)
            ids.push_back(it->first);
        for (uint32_t id : ids)
            removeOutPacket(id);
        std::vector<uint32_t> groups;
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
    if (sessionId_ != 0 && c != CMD_SESSION_FAIL && c != CMD_NAT_IP_CHANGED && isDuplicateSeqId(h.seqId)) {
        if (c != CMD_RPC_ACK) sendAck(h.seqId);
        return;
    }
    if (c != CMD_SESSION_FAIL && c != CMD_SERVER_PUBKEY_CHANGED && c != CMD_NAT_IP_CHANGED) {
        auto plain = openControlBody(sessionKey_, h.seqId, body);
        if (!plain) {
            printMessage("control body with a wrong seqId, cmdtype=%d, dropped", c);
            return;
        }
        body = std::move(*plain);
    }
    // A key-change notice is marked and acknowledged by its handler once its proof checks.
    if (c != CMD_SESSION_FAIL && c != CMD_NAT_IP_CHANGED && c != CMD_SERVER_PUBKEY_CHANGED)
        markSeqIdReceived(h.seqId);
    if (c != CMD_SESSION_INIT_RSP && c != CMD_SESSION_FAIL && c != CMD_RPC_ACK && c != CMD_NAT_IP_CHANGED &&
        c != CMD_SERVER_PUBKEY_CHANGED)
        sendAck(h.seqId);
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
        case CMD_RPC_NTF_FRAG:
        case CMD_RPC_NTF_FRAG_LAST:
        case CMD_RPC_RSP_FRAG:
        case CMD_RPC_RSP_FRAG_LAST:
        case CMD_FRAG:
        case CMD_FRAG_LAST:
        case CMD_RPC_RSP_SESSION_FAIL_FRAG:
        case CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST:
            processSessionFragData(h, body);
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

void UdpClientSession::processSessionFragData(const SessionPacketHeader& h, const std::string& fields) {
    const uint8_t c = h.cmdtype;
    FragmentFields ff = decodeFragmentFields(c, fields);
    auto whole = recvFrags_.add(ff.reqId, h.seqId, ff.firstSeqId, ff.fragment, nowMs());
    if (!whole) return;
    std::string plain = qor::decompressBody(*whole);
    if (c == CMD_RPC_NTF_FRAG || c == CMD_RPC_NTF_FRAG_LAST) {
        postEvent(notifyEvent(plain, connUuid_));
        return;
    }
    ackSeqId(ff.reqId);
    auto it = rpcCallMap_.find(ff.reqId);
    if (it == rpcCallMap_.end()) return;
    auto cb = it->second.callback;
    rpcCallMap_.erase(it);
    if (c == CMD_FRAG || c == CMD_FRAG_LAST) {
        defer([cb, plain] { cb->onError(-1, plain); });
        return;
    }
    defer([cb, plain] { cb->onResult(plain); });
    if (c == CMD_RPC_RSP_SESSION_FAIL_FRAG || c == CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST)
        processSessionTimeouted();
}

// ---- calls ----------------------------------------------------------------------------------------

uint32_t UdpClientSession::asyncSendRpc(const std::string& method, const std::string& body, int32_t timeoutMs,
                                        std::shared_ptr<RpcCallback> callback) {
    std::string data = encodeCallData(method, body);
    Lock l(*this);
    if (sessionId_ == 0) {
        if (callback) defer([callback] { callback->onError(-1, "not connected"); });
        return 0;
    }
    uint64_t now = nowMs();
    int32_t t = timeoutMs < 1 ? 5000 : std::max(timeoutMs, 1000);
    uint32_t reqId = nextSeqId();
    if (callback) rpcCallMap_[reqId] = RpcMsgCallNode{callback, reqId, now + uint64_t(t), now};
    buildSendRequest(reqId, callback ? CMD_RPC_REQ : CMD_RPC_NTF, data);
    return reqId;
}

uint32_t UdpClientSession::asyncSendRpcNoCallback(const std::string& method, const std::string& body,
                                                  int32_t timeoutMs) {
    return asyncSendRpc(method, body, timeoutMs, nullptr);
}

std::string UdpClientSession::sendRpc(const std::string& method, const std::string& body, int32_t timeoutMs) {
    auto cb = std::make_shared<DefaultSyncRpcCallback>();
    asyncSendRpc(method, body, timeoutMs, cb);
    std::string reply;
    int32_t r = cb->wait(timeoutMs <= 0 ? 5000 : timeoutMs, reply);
    if (r == 0) return reply;
    // The call's own deadline may fire before a late-woken waiter looks:
    // that is still "no reply in time".
    if (r == -1 && cb->reason() == "call timeout") r = int32_t(qor::WaitObject::kTimedOut);
    throw QorException("", r);
}

void UdpClientSession::sendSessionPing() {
    Lock l(*this);
    if (sessionId_ == 0) return;
    uint64_t now = nowMs();
    if (sessionPingMs_ != 0 && now - sessionPingMs_ < uint64_t(sessionPingIntervalSec_) * 1000) return;
    sessionPingMs_ = now == 0 ? 1 : now;
    asyncSendRpcNoCallback(".ping", "", 10000);
}

void UdpClientSession::sendSessionClose() {
    Lock l(*this);
    clearOutPackets();
    if (!eventQueue_) return;
    eventQueue_.reset();
    startCallback_.reset();
    if (sessionId_ != 0) {
        const uint32_t seqId = nextSeqId();
        const SessionPacketHeader h = clientHeader(seqId, netType_, CMD_SESSION_CLOSE, sessionId_);
        saveOutPacket(makeOut(
            seqId, seqId,
            buildSealedPacket(h, sessionKey_, encodeSessionKeyFields(sessionId_, serverEccPubKey_)), false));
        sessionId_ = 0;
        sessionInstanceId_.clear();
        clearOutPackets();
    }
}

void UdpClientSession::processRpcRsp(const SessionPacketHeader& h, const std::string& fields) {
    MessageFields m = decodeMessageFields(fields);
    std::string reply = qor::decompressBody(m.data);
    ackSeqId(m.reqId);
    auto it = rpcCallMap_.find(m.reqId);
    if (it != rpcCallMap_.end()) {
        uint64_t now = nowMs();
        uint64_t elapsed = now >= it->second.createdMs ? now - it->second.createdMs : 0;
        if (elapsed < uint64_t(rttEstimateMs_)) rttEstimateMs_ = int32_t(elapsed);
        auto cb = it->second.callback;
        rpcCallMap_.erase(it);
        defer([cb, reply] { cb->onResult(reply); });
    }
    if (h.cmdtype == CMD_RPC_RSP_SESSION_FAIL) processSessionFail(h);
}

void UdpClientSession::processRpcFailRsp(const std::string& fields) {
    wire::Reader r(fields);
    uint32_t reqId = r.u32();
    uint32_t len = r.u32();
    if (len > r.remaining()) return;
    std::string reason = qor::decompressBody(fields.substr(r.pos(), len));
    ackSeqId(reqId);
    auto it = rpcCallMap_.find(reqId);
    if (it == rpcCallMap_.end()) return;
    auto cb = it->second.callback;
    rpcCallMap_.erase(it);
    defer([cb, reason] { cb->onError(-1, reason); });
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
            defer([cb] { cb->onError(-1, "call timeout"); });
            it = rpcCallMap_.erase(it);
        } else {
            ++it;
        }
    }
}

void UdpClientSession::failAllCalls(const std::string& reason) {
    for (auto& [id, node] : rpcCallMap_) {
        auto cb = node.callback;
        if (cb) defer([cb, reason] { cb->onError(-1, reason); });
    }
    rpcCallMap_.clear();
}

void UdpClientSession::processSessionClose(const SessionPacketHeader& h) {
    if (sessionId_ == 0 || sessionId_ != h.sessionId) return;
    failAllCalls("session closed");
    sessionId_ = 0;
    clearOutPackets();
    SessionEvent e;
    e.kind = SESSION_EVENT_CLOSED;
    e.serverHostPort = serverHostPort();
    e.connUuid = connUuid_;
    postEvent(e);
}

void UdpClientSession::processSessionTimeouted() {
    Lock l(*this);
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

void UdpClientSession::processSessionNatIpChanged(const SessionPacketHeader& h) {
    if (h.sessionId != sessionId_ || sessionId_ == 0) return;
    uint64_t now = nowMs();
    if (natChangeSeen_ && now - natChangeMs_ < 1000) return;
    natChangeSeen_ = true;
    natChangeMs_ = now;
    resetNet(netType_, false);
}

// ---- channels -------------------------------------------------------------------------------------

bool UdpClientSession::fromServer(const std::string& source) const {
    Lock l(*this);
    // A server may answer from another port than the one it is reached on;
    // its address is what identifies it.
    uint16_t f = familyOf(source);
    if (f == AF_INET) return sameHostAddress(source, serverAddrV4_);
    if (f == AF_INET6) return sameHostAddress(source, serverAddrV6_);
    return false;
}

void UdpClientSession::handleRcvedUdpPacket(const std::string& datagram, const sockaddr_in& addr4,
                                            const sockaddr_in6& addr6, bool isIPv4, const UdpSocketPtr& s) {
    if (datagram.size() < 4) return;
    std::string source = isIPv4 ? ipv4SockaddrBytes(addr4) : ipv6SockaddrBytes(addr6);
    std::string content;
    try {
        content = deShufPacket(datagram, datagramKey_);
    } catch (...) {
        printMessage("DeShufPacket throwed Exception , drop packet");
        return;
    }
    if (content.size() < 4) {
        printMessage("DeShufPacket failed , drop packet");
        return;
    }
    uint8_t ch = uint8_t(content[0]);
    if (ch == CHANNEL_CONTROL) {
        if (!fromServer(source)) {
            printMessage("drop control packet from invalid server");
            return;
        }
        RecvedUdpPacket(content.substr(1), source, s);
        return;
    }
    Lock l(*this);
    auto handler = channels_[ch];
    if (!handler) {
        printMessage("handleRcvedUdpPacket drop invalid datachannel , channelid=%d", ch);
        return;
    }
    if (!fromServer(source)) {
        printMessage("drop data from invalid server\n");
        return;
    }
    std::string plain = wire::aesDecLen(sessionKey_, content.substr(1), CHANNEL_IV_TEXT);
    printMessage("recv channelData, channelId=%d,size=%d", ch, int(plain.size()));
    channelDataInput(ch, qor::decompressBody(plain));
}

void UdpClientSession::channelDataInput(uint8_t id, const std::string& data) {
    Lock l(*this);
    if (sessionId_ == 0) return;
    auto handler = channels_[id];
    switch (id) {
        case CHANNEL_FEC:
        case CHANNEL_FEC2: {
            if (!fecStage_) {
                printMessage("no FEC stage, channel %d data dropped", id);
                return;
            }
            std::vector<std::string> deliver, back;
            fecStage_->input(id, data, deliver, back);
            for (auto& d : back)
                sendChannelData(d, id);
            if (handler)
                for (auto& p : deliver)
                    handler->onChannelNetPacket(id, p);
            return;
        }
        case CHANNEL_IP_PACKET:
            if (handler) handler->onChannelNetPacket(CHANNEL_IP_PACKET, data);
            return;
        case CHANNEL_KCP_TCP_IN:
            handleChannelData(data);
            return;
        case CHANNEL_KCP_DATA: {
            if (!kcpStage_) {
                printMessage("no KCP stage, channel %d data dropped", id);
                return;
            }
            std::vector<std::string> deliver, back;
            kcpStage_->input(id, data, deliver, back);
            if (handler)
                for (auto& p : deliver)
                    handler->onChannelNetPacket(id, p);
            for (auto& b : back) {
                if (kcpShared_)
                    sendNested(b);
                else
                    sendOnChannel(b, id);
            }
            return;
        }
        case CHANNEL_NESTED: {
            if (data.empty() || uint8_t(data[0]) == CHANNEL_NESTED) return;
            channelDataInput(uint8_t(data[0]), data.substr(1));
            return;
        }
        default:
            if (handler) handler->onChannelNetPacket(id, data);
            return;
    }
}

void UdpClientSession::handleChannelData(const std::string& data) {
    Lock l(*this);
    if (!kcpStage_) {
        printMessage("no KCP stage, channel %d data dropped", int(CHANNEL_KCP_TCP_IN));
        return;
    }
    auto handler = channels_[CHANNEL_KCP_TCP_IN];
    std::vector<std::string> deliver, back;
    try {
        kcpStage_->input(CHANNEL_KCP_TCP_IN, data, deliver, back);
    } catch (const QorException& e) {
        printMessage("WQXChannel Input Throw QorException: %s \n", e.getMessage().c_str());
        return;
    } catch (...) {
        printMessage("WQXChannel Input Throw Unkown Exception\n");
        return;
    }
    if (handler)
        for (auto& p : deliver)
            handler->onChannelNetPacket(CHANNEL_KCP_TCP_IN, p);
    for (auto& b : back)
        sendChannelData(b, CHANNEL_KCP_TCP_IN);
}

void UdpClientSession::setChannelHandler(std::shared_ptr<QorDataChannelBase> handler) {
    if (!handler) return;
    Lock l(*this);
    for (uint8_t id : kHandlerChannels)
        channels_[id] = handler;
}

std::shared_ptr<QorDataChannelBase> UdpClientSession::channelHandler(uint8_t channelId) const {
    Lock l(*this);
    return channels_[channelId];
}

void UdpClientSession::clearChannelHandlers() {
    Lock l(*this);
    for (auto& c : channels_)
        c.reset();
}

void UdpClientSession::setKcpStage(std::shared_ptr<IChannelStage> stage) {
    Lock l(*this);
    kcpStage_ = std::move(stage);
}

void UdpClientSession::attachKcpSessionMgr(std::shared_ptr<IChannelStage> shared) {
    Lock l(*this);
    if (kcpStage_) return;
    if (shared) {
        kcpStage_ = std::move(shared);
        kcpShared_ = true;
        return;
    }
    printMessage("no stream stage for this session yet");
}

void UdpClientSession::setFecStage(std::shared_ptr<IChannelStage> stage) {
    Lock l(*this);
    fecStage_ = std::move(stage);
}

void UdpClientSession::setDnsDiversion(std::shared_ptr<IDnsDiversion> dns) {
    Lock l(*this);
    dns_ = std::move(dns);
}

int32_t UdpClientSession::sendChannelNetPacket(uint8_t id, const std::string& packet,
                                               std::vector<std::string>& out) {
    printMessage("sendChannelNetPacket,channelId=%d,size=%d", id, int(packet.size()));
    Lock l(*this);
    int32_t result = kChannelAccepted;
    if (sessionId_ == 0) {
        printMessage("session not connected yet, giveup ChannelPacket,channelId=%d\n", id);
        return result;
    }
    channelDataSent_ = true;
    if ((id == CHANNEL_IP_PACKET || id == CHANNEL_KCP_DATA || id == CHANNEL_FEC || id == CHANNEL_FEC2) &&
        dns_ && dns_->divert(id, packet))
        return result;
    switch (id) {
        case CHANNEL_FEC:
        case CHANNEL_FEC2: {
            if (!fecStage_) {
                printMessage("no FEC stage, channel %d packet dropped", id);
                return result;
            }
            std::vector<std::string> dgs;
            fecStage_->send(id, packet, dgs);
            for (auto& d : dgs)
                sendChannelData(d, id);
            return result;
        }
        case CHANNEL_IP_PACKET:
            sendChannelData(packet, CHANNEL_IP_PACKET);
            return result;
        case CHANNEL_KCP_DATA:
        case CHANNEL_KCP_TCP_IN: {
            if (!kcpStage_) {
                printMessage("no KCP stage, channel %d packet dropped", id);
                return result;
            }
            result = kcpStage_->send(id, packet, out);
            for (auto& e : out)
                sendOnChannel(e, id);
            if (result < 0) {
                printMessage("KcpConnection Failed, rebuild session");
                processSessionTimeouted();
            }
            return result;
        }
        default:
            sendOnChannel(packet, id);
            return result;
    }
}

bool UdpClientSession::sendChannelData(const std::string& packet, uint8_t id) {
    if (id == CHANNEL_CONTROL) {
        // A bare body on channel 0 would read as a control packet at the server.
        printMessage("channel data on channel 0 refused");
        return false;
    }
    std::string content;
    {
        Lock l(*this);
        content = encodeClientChannelData(sessionKey_, sessionId_, packet);
    }
    return sendDatagram(content, id, true);
}

void UdpClientSession::sendNested(const std::string& data) {
    std::string payload(1, char(CHANNEL_KCP_TCP_IN));
    payload += beU32(uint32_t(data.size()));
    payload += data;
    sendChannelData(payload, CHANNEL_NESTED);
}

}  // namespace qor::udpcomm
