#include "transport/session/session.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "transport/base/settings.h"
#include "transport/net/server_address.h"
#include "transport/net/url.h"
#include "transport/session/fec_stage.h"
#include "transport/session/local_address.h"
#include "transport/session/session_internal.h"
#include "transport/session/session_mgr.h"

// The session's core: construction, state, logging, the datagram layer, the
// sockets, teardown and the receive entry that routes a datagram to the
// control path (session_reliability.cpp) or to the channels
// (session_channels.cpp).

namespace qor::udpcomm {

namespace {

uint16_t familyOf(const std::string& addr) {
    uint16_t f = 0;
    if (!qor::getAddressFamily(addr, f)) return 0;
    return f;
}

// The session's random source, called from several threads at once (the
// sealing thread, and whoever seals a datagram itself); an injected one
// need not allow that.
RandFn sharedRand(RandFn inner) {
    auto m = std::make_shared<std::mutex>();
    return [inner = std::move(inner), m] {
        std::lock_guard<std::mutex> l(*m);
        return inner();
    };
}

}  // namespace

// ---- construction ----------------------------------------------------------------------

UdpClientSession::UdpClientSession(const std::string& serverEccPubKey, const std::string& serverHost,
                                   int serverPort, const UdpSessionOptions& options)
    : options_(options),
      clock_(options.clock ? options.clock : &qor::systemClock()),
      rand_(sharedRand(options.rand ? options.rand : defaultRand())),
      datagramKey_(options.datagramKey.empty() ? qor::datagramKeyText() : options.datagramKey),
      serverHost_(serverHost),
      serverPort_(serverPort),
      deviceId_(options.deviceId),
      serverEccPubKey_(serverEccPubKey),
      netType_(options.netType) {
    tmpKeys_ = generateEccKeyPair();
    seqCounter_ = 1 + rand_() % 100000;
    sessionKey_ = newUuidText();
    datagramCipher_ = std::make_unique<qor::AesCbcKey>(datagramKey_);
    sessionCipher_ = std::make_unique<qor::AesCbcKey>(sessionKey_);
    tunnelOut_ = std::make_shared<TunnelOut>(*clock_, uint32_t(std::hash<std::string>{}(sessionKey_)));
    connUuid_ = newUuidText();
    // Without real randomness the session must not start: no fixed keys.
    keysOk_ = tmpKeys_.pub.size() == 32 && sessionKey_.size() == 32 && connUuid_.size() == 32 &&
              sessionKey_ != connUuid_;
    resetTiming();
    if (qor::transportSettings().sessionPingIntervalSec > 0)
        sessionPingIntervalSec_ = qor::transportSettings().sessionPingIntervalSec;
    PacketWorkerPool::getInstance().start();
    // The session's own FEC stage, shared by channels 65 and 81.
    fecStage_ = std::make_shared<FecChannelStage>(clock_);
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

uint64_t UdpClientSession::nowMs() const {
    return clock_->steadyMillis();
}

int64_t UdpClientSession::steadyNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steadyNow().time_since_epoch())
        .count();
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

thread_local const UdpClientSession* UdpClientSession::wireHeldHere_ = nullptr;
thread_local const UdpClientSession* UdpClientSession::flushingHere_ = nullptr;

bool UdpClientSession::sendDatagram(const std::string& bytes, uint8_t channelId, bool failSessionOnError) {
    Outgoing o;
    o.channel = channelId;
    o.ref = &bytes;
    o.failSessionOnError = failSessionOnError;
    return send(std::move(o));
}

bool UdpClientSession::send(Outgoing o) {
    {
        Lock l(*this);
        if (o.channelData) o.sessionId = sessionId_;
        if (lockDepth_ > 1) {
            // This thread holds the state: the datagram takes its place in the
            // queue now and goes out when the outermost holder lets go.
            if (!(options_.datagramSink ? linkOpen_ : (clientIpV4Fd_ || clientIpV6Fd_))) return false;
            o.gen = outGen_;
            if (o.ref) o.bytes = *o.ref;
            o.ref = nullptr;
            outgoing_.push_back(std::move(o));
            return true;
        }
    }
    return sendNow(o);
}

bool UdpClientSession::sendNow(const Outgoing& o) {
    WireResult r;
    {
        WireHold w(*this);
        r = putOnWire(o);
    }
    if (r == WireResult::failed && o.failSessionOnError) {
        processSessionTimeouted();
        return true;
    }
    return r == WireResult::sent;
}

UdpClientSession::WireResult UdpClientSession::putOnWire(const Outgoing& o) {
    UdpSocketPtr v4, v6;
    // The addresses are copied into this thread's strings, whose capacity
    // stays: no allocation per datagram.
    thread_local std::string a4, a6;
    bool open;
    {
        // Only read here: the plain mutex, without the release's queue work.
        qor::ScopedMutexLock l(mutex_);
        v4 = clientIpV4Fd_;
        v6 = clientIpV6Fd_;
        a4.assign(serverAddrV4_);
        a6.assign(serverAddrV6_);
        open = options_.datagramSink ? linkOpen_ : (v4 || v6);
    }
    if (!open) return WireResult::notOpen;
    const std::string& bytes = o.ref ? *o.ref : o.bytes;
    std::string datagram;
    if (o.channelData) {
        datagram = sealClientChannelDatagram(o.channel, o.sessionId, bytes, *sessionCipher_, *datagramCipher_,
                                             rand_);
    } else {
        thread_local std::string content;
        content.clear();
        content.push_back(char(o.channel));
        content += bytes;
        datagram = shufPacket(std::string_view(content), *datagramCipher_, rand_);
    }
    if (options_.datagramSink) return options_.datagramSink(datagram) ? WireResult::sent : WireResult::failed;
    // Only one family is ever open (openSockets); both are tried as they are.
    if (v6 && !v6->sendTo(datagram, a6)) return WireResult::failed;
    if (v4 && !v4->sendTo(datagram, a4)) return WireResult::failed;
    return WireResult::sent;
}

void UdpClientSession::flushOutgoing() {
    // Datagrams this thread queues meanwhile (a session it ends on a failed
    // send, say) are sent by this same loop.
    const UdpClientSession* outer = flushingHere_;
    flushingHere_ = this;
    struct Restore {
        const UdpClientSession* outer;
        ~Restore() { flushingHere_ = outer; }
    } restore{outer};
    for (;;) {
        bool end = false;
        uint64_t failedGen = 0;
        {
            WireHold w(*this);
            for (;;) {
                Outgoing o;
                {
                    qor::ScopedMutexLock l(mutex_);
                    if (outgoing_.empty()) break;
                    o = std::move(outgoing_.front());
                    outgoing_.pop_front();
                }
                const WireResult r = putOnWire(o);
                // A queued datagram's sender cannot hear of a failure: one the
                // resend pass (failSessionOnError false) would have ended the
                // session on, or one that ends it by itself, ends it here.
                if (r == WireResult::failed || (r == WireResult::notOpen && !o.failSessionOnError)) {
                    end = true;
                    failedGen = o.gen;
                    break;
                }
            }
        }
        if (!end) return;
        processSessionTimeouted();
        // As a sender that stops at its first failure: the control packets
        // queued with the failed one, for the out map the session just
        // emptied, are not sent.
        qor::ScopedMutexLock l(mutex_);
        if (outGen_ != failedGen)
            outgoing_.erase(
                std::remove_if(outgoing_.begin(), outgoing_.end(),
                               [&](const Outgoing& q) { return !q.channelData && q.gen == failedGen; }),
                outgoing_.end());
    }
}

bool UdpClientSession::sendChannelData(const std::string& packet, uint8_t id) {
    if (id == CHANNEL_CONTROL) {
        // A bare body on channel 0 would read as a control packet at the server.
        printMessage("channel data on channel 0 refused");
        return false;
    }
    Outgoing o;
    o.channel = id;
    o.channelData = true;
    o.ref = &packet;
    return send(std::move(o));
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

void UdpClientSession::destroy() {
    stopTunnelSender();
    UdpSocketPtr a, b;
    std::vector<UdpSocketPtr> dnsSocks;
    {
        Lock l(*this);
        if (destroyed_) return;
        dnsSocks = takeDnsSockets();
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
    for (auto& s : dnsSocks)
        s->close();
}

// ---- receive entry ---------------------------------------------------------------------------------

bool UdpClientSession::fromServer(const std::string& source) const {
    Lock l(*this);
    // A server may answer from another port than the one it is reached on;
    // its address is what identifies it.
    uint16_t f = familyOf(source);
    if (f == AF_INET) return sameHostAddress(source, serverAddrV4_);
    if (f == AF_INET6) return sameHostAddress(source, serverAddrV6_);
    return false;
}

bool UdpClientSession::fromServerLocked(const sockaddr_in& addr4, const sockaddr_in6& addr6,
                                        bool isIPv4) const {
    // The same rule as fromServer, on the received address as it is.
    if (isIPv4) {
        if (addr4.sin_family != AF_INET || serverAddrV4_.size() < sizeof(sockaddr_in)) return false;
        sockaddr_in server;
        std::memcpy(&server, serverAddrV4_.data(), sizeof server);
        return server.sin_family == AF_INET && server.sin_addr.s_addr == addr4.sin_addr.s_addr;
    }
    if (addr6.sin6_family != AF_INET6 || serverAddrV6_.size() < sizeof(sockaddr_in6)) return false;
    sockaddr_in6 server;
    std::memcpy(&server, serverAddrV6_.data(), sizeof server);
    return server.sin6_family == AF_INET6 &&
           std::memcmp(&server.sin6_addr, &addr6.sin6_addr, sizeof server.sin6_addr) == 0;
}

void UdpClientSession::handleRcvedUdpPacket(const std::string& datagram, const sockaddr_in& addr4,
                                            const sockaddr_in6& addr6, bool isIPv4, const UdpSocketPtr& s) {
    if (datagram.size() < 4) return;
    // A diversion socket carries only the DNS server's reply to its query.
    // Only such a socket is looked up (under the lock), not every datagram
    // of the session's own socket.
    uint16_t dnsId = 0;
    if (s && s->isDnsQuery() && isDnsQuerySocket(s, dnsId)) {
        if (isIPv4) handleDnsReply(datagram, addr4, dnsId);
        return;
    }
    // The frame is deciphered once into this thread's buffer; content is a
    // view of it, used up (copied or deciphered further) before anything
    // is called that could come back here.
    thread_local std::string plain;
    size_t contentAt = 0, contentLen = 0;
    if (!openFrame(datagram, *datagramCipher_, plain, contentAt, contentLen) || contentLen < 4) {
        printMessage("DeShufPacket failed , drop packet");
        return;
    }
    const std::string_view content(plain.data() + contentAt, contentLen);
    uint8_t ch = uint8_t(content[0]);
    if (ch == CHANNEL_CONTROL) {
        std::string source = isIPv4 ? ipv4SockaddrBytes(addr4) : ipv6SockaddrBytes(addr6);
        if (!fromServer(source)) {
            printMessage("drop control packet from invalid server");
            return;
        }
        RecvedUdpPacket(std::string(content.substr(1)), source, s);
        return;
    }
    // Channel data: the mutex is held for the checks and a stage's state
    // only; the deciphering and the handler (the tunnel's adapter write) run
    // without it, so the send direction never waits for them.
    std::shared_ptr<QorDataChannelBase> handler;
    {
        Lock l(*this);
        if (!channels_[ch]) {
            printMessage("handleRcvedUdpPacket drop invalid datachannel , channelid=%d", ch);
            return;
        }
        if (!fromServerLocked(addr4, addr6, isIPv4)) {
            printMessage("drop data from invalid server\n");
            return;
        }
        if (sessionId_ == 0) return;
        handler = channels_[ch];
    }
    // The delivered packet lives in a per-thread buffer; a handler that ends
    // up back here on the same thread (none does) gets a buffer of its own.
    thread_local std::string packetBuf;
    thread_local bool packetBufBusy = false;
    std::string nested;
    std::string& packet = packetBufBusy ? nested : packetBuf;
    const bool owner = !packetBufBusy;
    packetBufBusy = true;
    struct Release {
        bool owner;
        ~Release() {
            if (owner) packetBufBusy = false;
        }
    } release{owner};
    decodeServerChannelDataInto(*sessionCipher_, content.substr(1), packet);
    if (ch == CHANNEL_IP_PACKET) {
        const int64_t now = steadyNs();
        if (const auto rtt = tunnelOut_->rtt.onIn(packet, now)) tunnelOut_->pacer.onRtt(now, *rtt);
    }
    if (!hasStage(ch)) {
        handler->onChannelNetPacket(ch, packet);
        return;
    }
    std::vector<Delivery> deliveries;
    {
        Lock l(*this);
        channelDataInput(ch, packet, deliveries);
    }
    deliver(deliveries);
}

}  // namespace qor::udpcomm
