#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "platform/log/logsink.h"
#include "transport/base/pack.h"
#include "transport/base/qor_exception.h"
#include "transport/session/kcp_stage.h"
#include "transport/session/session.h"
#include "transport/session/session_internal.h"

// The session's channels: inbound channel data to the stages and handlers,
// outbound packets through the stages, and the stages themselves.

namespace qor::udpcomm {

namespace {

// What counts as a pause before a lone tunnel packet (sent by its caller).
constexpr int64_t kLonePacketPauseNs = 1'000'000;

// Packets the sealing thread takes at a time: a packet of a small flow that
// comes meanwhile waits for this many seals at most, not for the backlog.
constexpr size_t kSealBatch = 32;
// How often the tunnel's statistics line is written while it carries packets.
constexpr uint64_t kTunnelStatsMs = 10'000;
// Sealed datagrams the wire thread takes at a time (one sendmmsg call).
constexpr size_t kWireBatch = 32;

const uint8_t kHandlerChannels[] = {1, 2, 3, 17, 18, 33, 34, 49, 50, 65, 81, 97, 98, 113, 114};

}  // namespace

void UdpClientSession::channelDataInput(uint8_t id, const std::string& data,
                                        std::vector<Delivery>& deliveries) {
    if (sessionId_ == 0) return;
    // A copy: a handler replaced meanwhile stays alive to the end of its delivery.
    auto handler = channels_[id];
    auto hand = [&](uint8_t channel, std::string packet) {
        if (handler) deliveries.push_back({handler, channel, std::move(packet)});
    };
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
            for (auto& p : deliver)
                hand(id, std::move(p));
            return;
        }
        case CHANNEL_KCP_TCP_IN:
            kcpTcpInput(data, deliveries);
            return;
        case CHANNEL_KCP_DATA: {
            if (!kcpStage_) {
                printMessage("no KCP stage, channel %d data dropped", id);
                return;
            }
            std::vector<std::string> deliver, back;
            kcpStage_->input(id, data, deliver, back);
            for (auto& p : deliver)
                hand(id, std::move(p));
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
            channelDataInput(uint8_t(data[0]), data.substr(1), deliveries);
            return;
        }
        default:
            hand(id, data);
            return;
    }
}

void UdpClientSession::deliver(std::vector<Delivery>& deliveries) {
    for (auto& d : deliveries)
        d.handler->onChannelNetPacket(d.channel, d.packet);
}

void UdpClientSession::handleChannelData(const std::string& data) {
    std::vector<Delivery> deliveries;
    {
        Lock l(*this);
        kcpTcpInput(data, deliveries);
    }
    deliver(deliveries);
}

void UdpClientSession::kcpTcpInput(const std::string& data, std::vector<Delivery>& deliveries) {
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
    } catch (qor::PACKRETCODE code) {
        printMessage("channel %d input cut short (code %d), dropped", int(CHANNEL_KCP_TCP_IN), int(code));
        return;
    } catch (const std::exception& e) {
        printMessage("channel %d input failed, dropped: %s", int(CHANNEL_KCP_TCP_IN), e.what());
        return;
    }
    if (handler)
        for (auto& p : deliver)
            deliveries.push_back({handler, CHANNEL_KCP_TCP_IN, std::move(p)});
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

void UdpClientSession::attachKcpSessionMgr(std::shared_ptr<qor::kcp::KcpSessionMgr> mgr) {
    Lock l(*this);
    if (kcpStage_) return;
    if (mgr) {
        kcpShared_ = true;
    } else {
        mgr = std::make_shared<qor::kcp::KcpSessionMgr>(sessionId_, clock_);
        mgr->setLogCallback(logCallback_);
        // The access client's application number asks for wide stream windows.
        mgr->setStreamWindow(options_.appId == 0 || options_.appId == 1 ? 512 : 12040);
        if (netType_ > 1) mgr->setNetTypeHint(true, netType_ == 2 ? 5 : 10);
    }
    kcpMgr_ = mgr;
    kcpStage_ = std::make_shared<KcpChannelStage>(std::move(mgr));
}

std::shared_ptr<qor::kcp::KcpSessionMgr> UdpClientSession::kcpSessionMgr() const {
    Lock l(*this);
    return kcpMgr_;
}

void UdpClientSession::deliverKcpOutput(uint32_t localIp, uint16_t localPort, uint32_t remoteIp,
                                        uint16_t remotePort, bool enable) {
    std::vector<std::string> messages;
    std::shared_ptr<QorDataChannelBase> handler;
    {
        Lock l(*this);
        if (!kcpMgr_) return;
        kcpMgr_->pollOutput(qor::kcp::StreamKey{localIp, localPort, remoteIp, remotePort}, enable, messages);
        handler = channels_[CHANNEL_KCP_TCP];
    }
    if (!handler) return;
    for (auto& m : messages)
        handler->onChannelNetPacket(CHANNEL_KCP_TCP, m);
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
    // No per-packet diagnostic text here: the owners' callbacks discard it
    // and formatting it cost as much as the frame's CRC.
    int32_t result = kChannelPacketTaken;
    Outgoing o;
    o.channel = CHANNEL_IP_PACKET;
    o.channelData = true;
    o.ref = &packet;
    bool queue;
    {
        Lock l(*this);
        if (sessionId_ == 0) {
            printMessage("session not connected yet, giveup ChannelPacket,channelId=%d\n", id);
            return result;
        }
        channelDataSent_ = true;
        if ((id == CHANNEL_IP_PACKET || id == CHANNEL_KCP_DATA || id == CHANNEL_FEC || id == CHANNEL_FEC2) &&
            dns_ && dns_->divert(id, packet))
            return result;
        if (id != CHANNEL_IP_PACKET) return sendThroughStages(id, packet, out);
        o.sessionId = sessionId_;
        queue = lockDepth_ > 1;  // a caller holding the mutex has it queued
    }
    // The tunnel's own packets go to the sealing and wire threads, so that
    // reading the adapter, sealing and sending overlap. A caller holding the
    // mutex has it queued with the control packets; an injected sink is called
    // by the caller, one datagram at a time, as the rigs that inject one expect.
    if (queue) {
        send(std::move(o));
    } else if (options_.datagramSink || !queueTunnelPacket(o.sessionId, packet)) {
        tunnelOut_->direct.fetch_add(1, std::memory_order_relaxed);
        sendNow(o);
    }
    return result;
}

bool UdpClientSession::queueTunnelPacket(uint64_t sessionId, const std::string& packet) {
    auto self = weak_from_this();
    if (self.expired()) return false;
    TunnelOut& q = *tunnelOut_;
    // The caller seals and sends at once, two wake-ups sooner, a packet whose
    // flow has nothing in flight when it is small (a game's datagram, a ping,
    // DNS, an acknowledgement), or when it comes alone after a pause. An
    // upload's backlog in other flows then does not stand in front of it, and
    // nothing of its own flow can be overtaken: whatever of it comes next is
    // read after this one has gone.
    const uint32_t flow = tunnelFlowHash(packet, q.seed);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steadyNow().time_since_epoch()).count();
    const int64_t last = q.lastNs.exchange(now, std::memory_order_relaxed);
    if (q.inFlight.flowIdle(flow) &&
        (packet.size() <= kSmallPacketBytes || (now - last >= kLonePacketPauseNs && q.inFlight.total() == 0)))
        return false;
    std::call_once(tunnelOut_->started, [&] {
        std::thread(tunnelSealLoop, tunnelOut_, self).detach();
        std::thread(tunnelWireLoop, tunnelOut_, self).detach();
    });
    // Stopped: the session is destroyed and the packet goes nowhere (its
    // mark goes with it, as with one dropped to make room).
    q.toSeal.put(TunnelOut::Packet{sessionId, packet, InFlight::Mark(q.inFlight, flow)}, flow, packet.size());
    q.queued.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void UdpClientSession::tunnelSealLoop(std::shared_ptr<TunnelOut> q, std::weak_ptr<UdpClientSession> self) {
    ::pthread_setname_np(::pthread_self(), "qor-tunnel-seal");
    std::vector<TunnelOut::Packet> batch;
    while (q->toSeal.take(batch, kSealBatch)) {
        auto s = self.lock();
        if (!s) return;
        for (auto& p : batch) {
            // A bulk packet waits for its turn at the paced rate (none while
            // the path shows no queue building); it is timed as it goes on.
            int64_t now = s->steadyNs();
            if (p.bytes.size() > kSmallPacketBytes) {
                for (int64_t wait; (wait = q->pacer.waitNs(now, p.bytes.size())) > 0; now = s->steadyNs())
                    std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
            }
            q->rtt.onOut(p.bytes, now);
            std::string datagram;
            try {
                // Not under the send lock: the ciphers and the random source
                // take their own, so a packet sent by its caller meanwhile
                // never waits for this thread's turn on a CPU.
                datagram = sealClientChannelDatagram(CHANNEL_IP_PACKET, p.sessionId, p.bytes,
                                                     *s->sessionCipher_, *s->datagramCipher_, s->rand_);
            } catch (const std::exception& e) {
                s->printMessage("tunnel packet not sealed: %s", e.what());
                p.mark = {};
                continue;
            }
            const size_t bytes = datagram.size();
            if (!q->toWire.put(TunnelOut::Sealed{std::move(datagram), std::move(p.mark)}, 0, bytes)) return;
        }
    }
}

void UdpClientSession::tunnelWireLoop(std::shared_ptr<TunnelOut> q, std::weak_ptr<UdpClientSession> self) {
    ::pthread_setname_np(::pthread_self(), "qor-tunnel-wire");
    std::vector<TunnelOut::Sealed> batch;
    std::vector<std::string> datagrams;
    while (q->toWire.take(batch, kWireBatch)) {
        auto s = self.lock();
        if (!s) return;
        datagrams.clear();
        for (auto& d : batch)
            datagrams.push_back(std::move(d.datagram));
        try {
            s->sendSealedTunnel(datagrams);
        } catch (const std::exception& e) {
            s->printMessage("tunnel datagrams not sent: %s", e.what());
        }
        batch.clear();  // sent: their flows may go on without the queues
    }
}

void UdpClientSession::sendSealedTunnel(const std::vector<std::string>& datagrams) {
    UdpSocketPtr v4, v6;
    std::string a4, a6;
    {
        qor::ScopedMutexLock l(mutex_);
        v4 = clientIpV4Fd_;
        v6 = clientIpV6Fd_;
        a4 = serverAddrV4_;
        a6 = serverAddrV6_;
    }
    // Only one family is ever open (openSockets); both are tried as they are.
    bool failed = (v6 && !v6->sendAll(datagrams, a6)) || (v4 && !v4->sendAll(datagrams, a4));
    if (!failed) return;
    {
        // A socket replaced meanwhile (a new network, a reconnect) fails
        // once it is closed: those datagrams are lost, the session is not.
        qor::ScopedMutexLock l(mutex_);
        if (v4 != clientIpV4Fd_ || v6 != clientIpV6Fd_) return;
    }
    processSessionTimeouted();
}

UdpClientSession::TunnelCounts UdpClientSession::tunnelCounts() const {
    const TunnelOut& q = *tunnelOut_;
    TunnelCounts c;
    c.queued = q.queued.load(std::memory_order_relaxed);
    c.direct = q.direct.load(std::memory_order_relaxed);
    c.droppedAtHandOver = q.toSeal.dropped();
    c.droppedAtWire = q.toWire.dropped();
    return c;
}

void UdpClientSession::logTunnelStatistics(uint64_t nowMs) {
    TunnelOut& q = *tunnelOut_;
    if (q.loggedMs == 0) q.loggedMs = nowMs;  // the first pass starts the first span
    if (nowMs - q.loggedMs < kTunnelStatsMs) return;
    const TunnelCounts c = tunnelCounts();
    const uint64_t drops = c.droppedAtHandOver + c.droppedAtWire;
    // Quiet while the tunnel carries nothing.
    if (c.queued == q.loggedQueued && c.direct == q.loggedDirect) {
        q.loggedMs = nowMs;
        return;
    }
    // The client's own drops, told apart from the device's (its queue, the
    // kernel's counters) and the network's: the CoDel time bound and the
    // overflow of the hand-over, and the wire's queue.
    char line[400];
    std::snprintf(
        line, sizeof line,
        "tunnel statistics: %llu packets out in %llu s (%llu queued, %llu sent at once); the "
        "client's own queue drops: %llu in that time, %llu in all (%llu at the hand-over, %llu at "
        "the wire); bulk paced at %.1f Mbit/s (0: not paced), lowered %llu times in all",
        (unsigned long long)(c.queued - q.loggedQueued + c.direct - q.loggedDirect),
        (unsigned long long)((nowMs - q.loggedMs) / 1000), (unsigned long long)(c.queued - q.loggedQueued),
        (unsigned long long)(c.direct - q.loggedDirect), (unsigned long long)(drops - q.loggedDrops),
        (unsigned long long)drops, (unsigned long long)c.droppedAtHandOver,
        (unsigned long long)c.droppedAtWire, q.pacer.rate() * 8e-6, (unsigned long long)q.pacer.decreases());
    qor::platform::logLine(qor::platform::LogLevel::Info, line);
    q.loggedQueued = c.queued;
    q.loggedDirect = c.direct;
    q.loggedDrops = drops;
    q.loggedMs = nowMs;
}

void UdpClientSession::stopTunnelSender() {
    tunnelOut_->toSeal.stop();
    tunnelOut_->toWire.stop();
}

int32_t UdpClientSession::sendThroughStages(uint8_t id, const std::string& packet,
                                            std::vector<std::string>& out) {
    // What a stage makes is queued in its order and sent once the mutex is let go.
    int32_t result = kChannelPacketTaken;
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

void UdpClientSession::sendNested(const std::string& data) {
    std::string payload(1, char(CHANNEL_KCP_TCP_IN));
    payload += beU32(uint32_t(data.size()));
    payload += data;
    sendChannelData(payload, CHANNEL_NESTED);
}

}  // namespace qor::udpcomm
