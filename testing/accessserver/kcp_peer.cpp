/*
 * Plays the far end of a KCP session in memory: input() hands a payload to one of the connections,
 * and the messages it delivers are either echoed on that connection or, on the signal connection,
 * open and remove streams. Nothing is sent from here. What the connections want on the wire is
 * appended to out with its channel, for the caller to send. tick() has to be called regularly,
 * since the connections' timed output comes out only there.
 */
#include "testing/accessserver/kcp_peer.h"

#include "transport/session/codec.h"

namespace qor::testsrv {

namespace uc = qor::udpcomm;

namespace {

void tuneFixed(kcp::KcpConnection& c) {
    c.setWndSize(1024, 1024);
    c.setWindowReport(false);
}

// Clearing matters because callers reuse the same vector: without it, the moved-from strings would
// go out again at the next collect.
void collect(std::uint8_t channel, std::vector<std::string>& from, KcpPeer::Out& out) {
    for (auto& d : from)
        out.emplace_back(channel, std::move(d));
    from.clear();
}

}  // namespace

// Both connections use conversation 0 and are told apart by channel alone. They keep a pointer to
// clock_, which is declared before them and so outlives them.
KcpPeer::KcpPeer(std::uint64_t sessionId) : sessionId_(sessionId) {
    data_ = std::make_unique<kcp::KcpConnection>(sessionId, 0, &clock_);
    signal_ = std::make_unique<kcp::KcpConnection>(sessionId, 0, &clock_);
    tuneFixed(*data_);
    data_->setNodelay(true);
    data_->setFastResend(3);
    tuneFixed(*signal_);
}

void KcpPeer::signalMessage(const std::string& m, Out& out) {
    kcp::KcpHeader h;
    if (!kcp::decodeKcpHeader(reinterpret_cast<const std::uint8_t*>(m.data()), m.size(), h)) return;
    if (h.cmd == kcp::KCP_CMD_OPEN && m.size() >= kcp::KCP_HEADER_SIZE + kcp::KCP_OPEN_PAYLOAD_SIZE) {
        // A repeated open leaves the running stream and its state alone.
        if (streams_.count(h.conv)) return;
        auto c = std::make_unique<kcp::KcpConnection>(sessionId_, h.conv, &clock_);
        c->setWndSize(256, 1024);
        c->setWindowReport(false);
        std::vector<std::string> early;
        if (!c->acceptOpenSignal(m.data() + kcp::KCP_HEADER_SIZE,
                                 static_cast<std::int32_t>(kcp::KCP_OPEN_PAYLOAD_SIZE), early))
            return;
        ++stats_.opens;
        streams_[h.conv] = std::move(c);
        (void)out;
        return;
    }
    if (h.cmd == kcp::KCP_CMD_FIN) {
        // Counted even when the stream is already gone; erasing an unknown id does nothing.
        ++stats_.closeSignals;
        streams_.erase(h.conv);
    }
}

void KcpPeer::input(std::uint8_t channel, const std::string& payload, Out& out) {
    std::vector<std::string> messages, back;
    bool fin = false;
    if (channel == uc::CHANNEL_KCP_DATA) {
        data_->input(payload.data(), static_cast<std::int32_t>(payload.size()), messages, back, fin);
        collect(channel, back, out);
        for (auto& m : messages) {
            ++stats_.dataMessages;
            data_->send(m.data(), static_cast<std::int32_t>(m.size()), back);
        }
        collect(channel, back, out);
        return;
    }
    kcp::KcpHeader h;
    if (!kcp::decodeKcpHeader(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), h))
        return;
    if (h.conv == 0) {
        signal_->input(payload.data(), static_cast<std::int32_t>(payload.size()), messages, back, fin);
        collect(channel, back, out);
        for (auto& m : messages)
            signalMessage(m, out);
        return;
    }
    auto it = streams_.find(h.conv);
    // Payloads for a stream never opened or already erased are dropped unanswered.
    if (it == streams_.end()) return;
    kcp::KcpConnection& c = *it->second;
    c.input(payload.data(), static_cast<std::int32_t>(payload.size()), messages, back, fin);
    for (auto& m : messages) {
        ++stats_.streamMessages;
        c.send(m.data(), static_cast<std::int32_t>(m.size()), back);
    }
    collect(channel, back, out);
    if (fin) {
        // The client finished the stream: everything is delivered, so the
        // stream ends with a close signal.
        ++stats_.clientFins;
        // Erasing destroys the connection c refers to, so its output is collected above and c is
        // not used below.
        const std::uint32_t id = h.conv;
        streams_.erase(it);
        const std::string close = kcp::makeCloseSignal(id);
        // The close signal travels as a message on conversation 0, because the stream's own
        // connection no longer exists.
        signal_->send(close.data(), static_cast<std::int32_t>(close.size()), back);
        collect(channel, back, out);
    }
}

void KcpPeer::tick(Out& out) {
    std::vector<std::string> back;
    for (auto& [id, c] : streams_) {
        c->update(back);
        collect(uc::CHANNEL_KCP_TCP_IN, back, out);
    }
    data_->update(back);
    collect(uc::CHANNEL_KCP_DATA, back, out);
    signal_->update(back);
    collect(uc::CHANNEL_KCP_TCP_IN, back, out);
}

// The stream stays in the map after its FIN, still counted as open, until the client's close
// signal or FIN removes it. An unknown id returns false.
bool KcpPeer::closeStream(std::uint32_t id, Out& out) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    std::vector<std::string> back;
    it->second->sendFin(back);
    collect(uc::CHANNEL_KCP_TCP_IN, back, out);
    return true;
}

KcpPeerStats KcpPeer::stats() const {
    KcpPeerStats s = stats_;
    s.openStreams = streams_.size();
    return s;
}

}  // namespace qor::testsrv
