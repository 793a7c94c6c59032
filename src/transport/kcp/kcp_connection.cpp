/*
 * Implements one reliable message stream. send cuts a message into numbered segments that stay in
 * sndBuf_ until acknowledged, and flushData transmits and retransmits them. input parses a
 * datagram, acknowledges its data, orders the segments through rcvBuf_ into rcvQueue_ and hands
 * out complete messages. update must be called regularly: it sends window probes and owed window
 * reports, and repeats lost segments between sends. One recursive mutex guards the shared state,
 * and the private helpers expect it to be held.
 */
#include "transport/kcp/kcp_connection.h"

#include <algorithm>
#include <cstdarg>

namespace qor::kcp {

namespace {

constexpr uint32_t kAskSend = 1;  // a window probe is owed
constexpr uint32_t kAskTell = 2;  // our window size is owed
// Probe waits are in milliseconds and grow by half each time: 7000, 10500, 15750, up to 120000.
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
constexpr uint32_t kRtoBound = 2000;
// Transmissions of one segment after which flushData gives the whole connection up.
constexpr uint32_t kDeadLink = 20;
// frg is a single byte that counts down to 0, and send accepts at most 255 pieces, so the first
// piece carries 254 at most.
constexpr uint32_t kMaxFragments = 256;

void putU16(std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v));
    o.push_back(static_cast<char>(v >> 8));
}
void putU32(std::string& o, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        o.push_back(static_cast<char>(v >> (8 * i)));
}
uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 128 or more
// shifted by 24 would run into the sign bit.
uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// The order of these writes is the wire format: conv at 0, cmd 4, frg 5, wnd 6, sn 8, una 12, len
// 16. decodeKcpHeader reads the same offsets, so the two must change together.
void encodeKcpHeader(const KcpHeader& h, std::string& out) {
    putU32(out, h.conv);
    out.push_back(static_cast<char>(h.cmd));
    out.push_back(static_cast<char>(h.frg));
    putU16(out, h.wnd);
    putU32(out, h.sn);
    putU32(out, h.una);
    putU16(out, h.len);
}

// Leaves h untouched on failure. It does not compare len with the bytes that follow the header;
// input does that.
bool decodeKcpHeader(const uint8_t* p, size_t size, KcpHeader& h) {
    if (!p || size < KCP_HEADER_SIZE) return false;
    h.conv = getU32(p);
    h.cmd = p[4];
    h.frg = p[5];
    h.wnd = getU16(p + 6);
    h.sn = getU32(p + 8);
    h.una = getU32(p + 12);
    h.len = getU16(p + 16);
    return true;
}

std::string makeOpenSignal(uint32_t channelId, uint32_t localIp, uint32_t remoteIp, uint16_t localPort,
                           uint16_t remotePort) {
    KcpHeader h;
    h.conv = channelId;
    h.cmd = KCP_CMD_OPEN;
    h.len = KCP_OPEN_PAYLOAD_SIZE;
    std::string s;
    s.reserve(KCP_HEADER_SIZE + KCP_OPEN_PAYLOAD_SIZE);
    encodeKcpHeader(h, s);
    // Payload offsets are 0 and 4 for the addresses, 8 and 10 for the ports and 12 for the channel
    // id, 16 bytes in all. acceptOpenSignal reads them back at these places.
    putU32(s, localIp);
    putU32(s, remoteIp);
    putU16(s, localPort);
    putU16(s, remotePort);
    putU32(s, channelId);
    return s;
}

// This signal has sn 0 and enters no send buffer, so unlike the FIN from sendFin it is not
// retransmitted.
std::string makeCloseSignal(uint32_t channelId) {
    KcpHeader h;
    h.conv = channelId;
    h.cmd = KCP_CMD_FIN;
    std::string s;
    encodeKcpHeader(h, s);
    return s;
}

// The clock is kept as a raw pointer and must outlive the connection. It is declared first in the
// class, so it is ready when periodStart_ reads it. Channel 0 counts as opened from the start; on
// other channels input holds messages back until acceptOpenSignal or setOpened.
KcpConnection::KcpConnection(uint64_t sessionId, uint32_t channelId, const qor::IClock* clock)
    : clock_(clock ? clock : &qor::systemClock()),
      sessionId_(sessionId),
      channelId_(channelId),
      opened_(channelId == 0),
      periodStart_(clock_->steadyMillis()) {
    log("sessionId=%llu,channelId=%u is Created", static_cast<unsigned long long>(sessionId_), channelId_);
}

KcpConnection::~KcpConnection() {
    qor::ScopedMutexLock lock(mutex_);
    rcvQueue_.clear();
    sndBuf_.clear();
    rcvBuf_.clear();
    inflight_.clear();
}

void KcpConnection::log(const char* fmt, ...) const {
    // The callers hold the mutex already (it is recursive); taken here too so
    // that the read of the callback pairs with setLogCallback's write.
    qor::ScopedMutexLock lock(mutex_);
    va_list ap;
    va_start(ap, fmt);
    log_.vprint(fmt, ap);
    va_end(ap);
}

// The receive queue counts too: a stream nobody reads must not look empty
// to the peer. "2 when full" keeps a trickle going so the peer learns of a
// reopened window without probing.
uint16_t KcpConnection::freeWindow() const {
    const size_t held = rcvBuf_.size() + rcvQueue_.size();
    // rcvWnd_ never exceeds 65535 (setWndSize caps it), so the difference fits the 16-bit header
    // field.
    if (held < rcvWnd_) return static_cast<uint16_t>(rcvWnd_ - held);
    return 2;
}

// send queues without regard to the window, so sndBuf_ can outgrow it. The signed subtraction
// turns 512 minus 600 into 0 instead of a huge unsigned number.
int32_t KcpConnection::freeSendWindow() const {
    const int64_t free = static_cast<int64_t>(sndWnd_) - static_cast<int64_t>(sndBuf_.size());
    return free > 0 ? static_cast<int32_t>(free) : 0;
}

// A given vector takes precedence over the callback. With neither, the datagram goes nowhere,
// though flushData still counts it as sent.
void KcpConnection::emit(const Segment& s, std::vector<std::string>* out) {
    outBuf_.clear();
    KcpHeader h{s.conv, s.cmd, s.frg, s.wnd, s.sn, s.una, static_cast<uint16_t>(s.data.size())};
    encodeKcpHeader(h, outBuf_);
    outBuf_.append(s.data);
    if (out) {
        out->push_back(outBuf_);
    } else if (outputCallback_) {
        // The bytes live in outBuf_, which the next emit overwrites. The callback runs with the
        // mutex held and possibly while flushData walks sndBuf_, so it must not call send or input
        // on this connection.
        outputCallback_(sessionId_, channelId_, outBuf_.data(), outBuf_.size());
    }
}

// Control segments bypass sndBuf_ and are never repeated. A lost ACK is made good when the peer
// resends the data and input acknowledges it again. Each one also carries the current window and
// rcvNxt_.
void KcpConnection::emitControl(uint8_t cmd, uint32_t sn, std::vector<std::string>* out) {
    Segment s;
    s.conv = channelId_;
    s.cmd = cmd;
    s.sn = sn;
    s.wnd = freeWindow();
    s.una = rcvNxt_;
    emit(s, out);
}

int32_t KcpConnection::send(const char* data, int32_t length, std::vector<std::string>& out) {
    if (length < 0) return -1;
    if (length == 0 || !data) return 0;
    qor::ScopedMutexLock lock(mutex_);
    if (closed_) {
        log("send Fail, channelId=%u, already Closed", channelId_);
        return 0;
    }
    if (dead_) {
        log("send Fail, channelId=%u, already Dead", channelId_);
        return -1;
    }
    // Rounds up: with mss_ 1420, 3000 bytes give 2999 / 1420 + 1 = 3 pieces, while exactly 1420
    // bytes stay one piece. The zero length was returned above, so the subtraction cannot wrap.
    const uint32_t count = (static_cast<uint32_t>(length) - 1) / mss_ + 1;
    if (count >= kMaxFragments) return -2;
    current_ = now();
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = std::min<uint32_t>(mss_, static_cast<uint32_t>(length) - offset);
        Segment s;
        s.conv = channelId_;
        s.cmd = KCP_CMD_DATA;
        // Counts down to 0 on the last piece, for example 2, 1, 0. The receiver finds the end of a
        // message by that 0.
        s.frg = static_cast<uint8_t>(count - i - 1);
        // Pieces take consecutive numbers under one lock, so two threads sending at once cannot
        // interleave their messages.
        s.sn = sndNxt_++;
        s.una = rcvNxt_;
        s.rto = rto_;
        s.ts = s.resendts = current_;
        s.data.assign(data + offset, n);
        offset += n;
        const uint32_t sn = s.sn;
        sndBuf_.emplace(sn, std::move(s));
    }
    // A forced flush ignores the byte budget, but new segments still wait for window room. What
    // does not fit stays in sndBuf_ for a later flush.
    flushData(true, &out);
    return windowReport_ ? freeSendWindow() : periodBudget_;
}

// The FIN takes the next sequence number and sits in sndBuf_, so it is ordered after all queued
// data and retransmitted like it. closed_ then stops further sends, while update goes on flushing
// what is still unacknowledged.
int32_t KcpConnection::sendFin(std::vector<std::string>& out) {
    qor::ScopedMutexLock lock(mutex_);
    if (closed_) return 0;
    if (dead_) return -1;
    Segment s;
    s.conv = channelId_;
    s.cmd = KCP_CMD_FIN;
    s.sn = sndNxt_++;
    s.una = rcvNxt_;
    s.rto = rto_;
    s.ts = s.resendts = now();
    const uint32_t sn = s.sn;
    sndBuf_.emplace(sn, std::move(s));
    log("sendFin, channelId=%u, sn=%u", channelId_, sn);
    flushData(true, &out);
    closed_ = true;
    return freeSendWindow();
}

int32_t KcpConnection::peekSizeLocked() const {
    if (rcvQueue_.empty()) return -1;
    const Segment& first = rcvQueue_.front();
    if (first.frg == 0) return static_cast<int32_t>(first.data.size());
    // The first piece's frg tells how many follow: frg 2 needs three queued segments. Counting is
    // enough because acceptData fills the queue in sequence order.
    if (rcvQueue_.size() < static_cast<size_t>(first.frg) + 1) return -1;
    size_t total = 0;
    for (const Segment& s : rcvQueue_) {
        total += s.data.size();
        if (s.frg == 0) break;
    }
    return static_cast<int32_t>(total);
}

int32_t KcpConnection::peekSize() {
    qor::ScopedMutexLock lock(mutex_);
    return peekSizeLocked();
}

int32_t KcpConnection::recvLocked(std::string& message) {
    if (rcvQueue_.empty() || !recvEnabled_) return -1;
    const int32_t size = peekSizeLocked();
    // The size check comes before anything is popped, so an incomplete message stays queued whole.
    if (size < 0) return -2;
    const bool wasFull = rcvQueue_.size() >= rcvWnd_;
    message.clear();
    message.reserve(static_cast<size_t>(size));
    while (!rcvQueue_.empty()) {
        Segment s = std::move(rcvQueue_.front());
        rcvQueue_.pop_front();
        message.append(s.data);
        if (s.frg == 0) break;
    }
    // When this read takes the queue from full to below the window, a window report is left for
    // the next flush, so a stalled peer hears that there is room.
    if (wasFull && rcvQueue_.size() < rcvWnd_) probe_ |= kAskTell;
    return static_cast<int32_t>(message.size());
}

int32_t KcpConnection::recv(std::string& message) {
    qor::ScopedMutexLock lock(mutex_);
    return recvLocked(message);
}

void KcpConnection::drainMessages(std::vector<std::string>& messages) {
    for (;;) {
        std::string m;
        // acceptData never queues an empty segment, so a result of 0 cannot hide further messages
        // behind it.
        if (recvLocked(m) <= 0) break;
        messages.push_back(std::move(m));
    }
}

// Smooths the round trip and derives rto_. A first sample of 100 gives srtt 100, variation 50 and
// rto 300; a following 60 gives variation (150 + 40) / 4 = 47, srtt 760 / 8 = 95 and rto 95 + 188
// = 283.
void KcpConnection::updateRtt(uint32_t rtt) {
    if (rxSrtt_ == 0) {
        rxSrtt_ = rtt;
        rxRttval_ = rtt / 2;
    } else {
        const uint32_t delta = rtt > rxSrtt_ ? rtt - rxSrtt_ : rxSrtt_ - rtt;
        rxRttval_ = static_cast<uint32_t>((3ull * rxRttval_ + delta) / 4);
        // A smoothed value of 0 means no sample yet, so it is kept at 1 or more.
        rxSrtt_ = std::max<uint32_t>(1, static_cast<uint32_t>((7ull * rxSrtt_ + rtt) / 8));
    }
    uint64_t rto = static_cast<uint64_t>(rxSrtt_) + std::max<uint64_t>(1, 4ull * rxRttval_);
    rto = std::max<uint64_t>(rto, rxMinrto_);
    rto_ = static_cast<uint32_t>(std::min<uint64_t>(rto, kRtoBound));
}

// A repeated ACK finds no segment and adds no sample. ts is the time of the latest transmission,
// so after a resend the sample counts from the resend. sndUna_ is brought up to date by
// shrinkSendBuffer, which input calls next.
void KcpConnection::ackSn(uint32_t sn) {
    inflight_.erase(sn);
    auto it = sndBuf_.find(sn);
    if (it == sndBuf_.end()) return;
    const uint64_t t = now();
    const uint64_t ts = it->second.ts;
    sndBuf_.erase(it);
    const uint64_t rtt = t > ts ? t - ts : 1;
    updateRtt(static_cast<uint32_t>(std::min<uint64_t>(rtt, UINT32_MAX)));
}

// una is cumulative: the peer has everything below it. With 5, 6 and 8 buffered, una 6 removes 5
// and sndUna_ becomes 6.
void KcpConnection::shrinkSendBuffer(uint32_t una) {
    while (!sndBuf_.empty() && sndBuf_.begin()->first < una) {
        inflight_.erase(sndBuf_.begin()->first);
        sndBuf_.erase(sndBuf_.begin());
    }
    // In-flight numbers below una whose segment already left.
    while (!inflight_.empty() && *inflight_.begin() < una)
        inflight_.erase(inflight_.begin());
    // Computed from the buffer rather than from una, so it also moves when ackSn has just removed
    // the oldest segment.
    sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.begin()->first;
}

// Needs sn >= rcvNxt_: an older segment would stay at the front of the map and block the loop.
// With rcvNxt_ 4 and 5, 6 waiting, the arrival of 4 releases all three and rcvNxt_ becomes 7.
// Returns false for a number already buffered.
bool KcpConnection::acceptData(Segment&& s) {
    if (rcvBuf_.count(s.sn)) return false;
    const uint32_t sn = s.sn;
    rcvBuf_.emplace(sn, std::move(s));
    while (!rcvBuf_.empty() && rcvBuf_.begin()->first == rcvNxt_) {
        Segment& head = rcvBuf_.begin()->second;
        // A FIN or an empty data segment uses up its sequence number but puts nothing in the
        // queue.
        if (head.cmd == KCP_CMD_DATA && !head.data.empty()) rcvQueue_.push_back(std::move(head));
        rcvBuf_.erase(rcvBuf_.begin());
        ++rcvNxt_;
    }
    return true;
}

// fin is only ever set to true here, so the caller must clear it first. Messages and replies are
// appended to the two vectors.
int32_t KcpConnection::input(const char* data, int32_t size, std::vector<std::string>& messages,
                             std::vector<std::string>& out, bool& fin) {
    if (!data || size <= 17) {
        log("BAD data [RI] channelId=%u, size=%d", channelId_, size);
        return -1;
    }
    qor::ScopedMutexLock lock(mutex_);
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    const size_t total = static_cast<size_t>(size);
    const uint64_t t = now();

    // Parse everything first, so a bad header anywhere applies nothing.
    std::vector<Segment> segs;
    size_t pos = 0;
    int32_t failure = 0;
    // Leftover bytes too short for a header are ignored. The loop condition also keeps the
    // subtraction in the length check below from wrapping.
    while (total - pos >= KCP_HEADER_SIZE) {
        KcpHeader h;
        decodeKcpHeader(p + pos, total - pos, h);
        if (h.len > total - pos - KCP_HEADER_SIZE) {
            log("Kcp Input DecodeHeader  failed, channelId=%u", channelId_);
            failure = -1;
            break;
        }
        if (h.conv != channelId_) {
            log("Kcp Input DecodeHeader  failed, valid channelId=%u, invalid channelId=%u", channelId_,
                h.conv);
            failure = -1;
            break;
        }
        // OPEN has the value 0 and passes this test; it is turned away when the segments are
        // applied.
        if (h.cmd > KCP_CMD_FIN) {
            log("BAD data invalid cmd=%d ", h.cmd);
            failure = -3;
            break;
        }
        Segment s;
        s.conv = h.conv;
        s.cmd = h.cmd;
        s.frg = h.frg;
        s.wnd = h.wnd;
        s.sn = h.sn;
        s.una = h.una;
        s.ts = t;
        s.data.assign(data + pos + KCP_HEADER_SIZE, h.len);
        segs.push_back(std::move(s));
        pos += KCP_HEADER_SIZE + h.len;
    }
    if (failure != 0) {
        log("ReadFragment Failed drop invalid data,channelId=%u", channelId_);
        return failure;
    }

    const uint32_t prevUna = sndUna_;
    bool ackSeen = false;
    uint32_t maxAck = 0;
    bool owesWins = false;
    // Beyond 1.5 windows past rcvNxt_ a segment is refused; undelivered
    // messages shrink that room, so an unread stream is bounded in memory.
    const auto refused = [this](uint32_t sn) {
        // With rcvWnd_ 1024 the span is 1536; at rcvNxt_ 10 with 100 segments queued, numbers up
        // to 10 + 1536 - 100 = 1446 are taken.
        const uint64_t span = static_cast<uint64_t>(rcvWnd_) + rcvWnd_ / 2;
        const uint64_t queued = rcvQueue_.size();
        // Old duplicates are not refused, because they must be acknowledged again in case the
        // first ACK was lost.
        if (sn < rcvNxt_) return false;
        if (queued >= span) return true;
        return static_cast<uint64_t>(sn) > static_cast<uint64_t>(rcvNxt_) + span - queued;
    };
    for (Segment& s : segs) {
        // Every segment, control ones included, carries the peer's window; the last one in the
        // datagram wins.
        rmtWnd_ = s.wnd;
        const uint32_t sn = s.sn;
        const uint32_t una = s.una;
        switch (s.cmd) {
            case KCP_CMD_DATA:
                if (refused(sn)) {
                    log("drop packet, channelId=%d, sn=%u, rcvBuf_ is Full", static_cast<int>(channelId_),
                        sn);
                    // No ACK is sent for a refused segment, so the peer keeps it and sends it
                    // again. The window report tells it why. The continue also skips the una this
                    // segment carries.
                    owesWins = true;
                    continue;
                }
                // Sent before acceptData, so its una does not cover this segment yet; the ACK's
                // own sn does.
                emitControl(KCP_CMD_ACK, sn, &out);
                log("WQXRcvData sessionId=%llu,channelId=%u, sn=%u,rcvBuf_=%d,sndBuf_=%d,rcvNxt_=%u",
                    static_cast<unsigned long long>(sessionId_), channelId_, sn,
                    static_cast<int>(rcvBuf_.size()), static_cast<int>(sndBuf_.size()), rcvNxt_);
                if (sn >= rcvNxt_) acceptData(std::move(s));
                break;
            case KCP_CMD_ACK:
                ackSn(sn);
                log("WQXRcvAck sessionId=%llu,channelId=%u, sn=%u,rcvBuf_=%d,sndBuf_=%d,rcvNxt_=%u",
                    static_cast<unsigned long long>(sessionId_), channelId_, sn,
                    static_cast<int>(rcvBuf_.size()), static_cast<int>(sndBuf_.size()), rcvNxt_);
                if (!ackSeen || sn > maxAck) maxAck = sn;
                ackSeen = true;
                break;
            case KCP_CMD_WASK:
                // The answer is not sent from here but by the next flush that update runs.
                probe_ |= kAskTell;
                log("input probe");
                break;
            case KCP_CMD_WINS:
                log("input wins: %lu", static_cast<unsigned long>(s.wnd));
                break;
            case KCP_CMD_FIN:
                // A FIN holds a place in the receive buffer like data, so
                // it is held to the same window.
                if (refused(sn)) {
                    log("drop packet, channelId=%d, sn=%u, rcvBuf_ is Full", static_cast<int>(channelId_),
                        sn);
                    owesWins = true;
                    continue;
                }
                log("close from server: channelId=%u,sn=%u, rcvNext=%u,rcvBuf=%d", channelId_, sn, rcvNxt_,
                    static_cast<int>(rcvBuf_.size()));
                // Accepted before the ACK goes out, so for a FIN that arrives in order the ACK's
                // una already covers it.
                if (sn >= rcvNxt_) acceptData(std::move(s));
                emitControl(KCP_CMD_ACK, sn, &out);
                closed_ = true;
                if (rcvBuf_.empty()) fin = true;
                break;
            default:
                // An OPEN inside a stream ends the datagram here. The
                // segments before it have been applied already (acks sent,
                // data taken), which is what the peer saw acknowledged;
                // undoing them would break that, so "unchanged" does not
                // hold for this one failure.
                return -3;
        }
        shrinkSendBuffer(una);
    }

    // A FIN that overtook missing data could not raise fin on arrival; the datagram that fills the
    // gap does it here. After our own sendFin this fires once everything is acknowledged.
    if (closed_ && rcvBuf_.empty() && sndBuf_.empty()) fin = true;
    // One datagram adds at most 1 to fastack, however many ACKs it holds. If 3, 4 and 6 remain and
    // 5 was the highest acknowledged, 3 and 4 are marked as overtaken.
    if (ackSeen && maxAck >= sndUna_ && maxAck < sndNxt_) {
        for (auto& [sn, seg] : sndBuf_) {
            if (sn >= maxAck) break;
            ++seg.fastack;
        }
    }
    // One report per datagram is enough, however many segments were refused.
    if (owesWins) emitControl(KCP_CMD_WINS, 0, &out);

    // Grows cwnd_ only when this datagram moved sndUna_: by one below ssthresh_, then slower
    // through the byte count incr_. With mss_ 1420, cwnd_ 2 and incr_ 2840, the first step adds
    // 710 + 88 for 3638, the next 554 + 88 for 4280, which passes 3 * 1420 and makes cwnd_ 3.
    if (sndUna_ > prevUna && cwnd_ < rmtWnd_) {
        if (cwnd_ < ssthresh_) {
            ++cwnd_;
            incr_ += mss_;
        } else {
            if (incr_ < mss_) incr_ = mss_;
            incr_ += (mss_ * mss_) / incr_ + mss_ / 16;
            if (static_cast<uint64_t>(cwnd_ + 1) * mss_ <= incr_) ++cwnd_;
        }
        if (cwnd_ > rmtWnd_) {
            cwnd_ = rmtWnd_;
            incr_ = rmtWnd_ * mss_;
        }
    }

    // Until the stream is opened, messages stay in rcvQueue_ and shrink the window we advertise.
    if (opened_) drainMessages(messages);
    return 0;
}

void KcpConnection::update(std::vector<std::string>& out) {
    qor::ScopedMutexLock lock(mutex_);
    const uint64_t t = now();
    // send and flushData also set current_, so an update within 2 ms of them does nothing and
    // leaves the work to the next tick.
    if (t < current_ + 2) return;
    current_ = t;
    updated_ = true;
    flush(&out);
}

void KcpConnection::update() {
    qor::ScopedMutexLock lock(mutex_);
    const uint64_t t = now();
    if (t < current_ + 2) return;
    current_ = t;
    updated_ = true;
    flush(nullptr);
}

// A peer window of 0 starts the probe timer without probing at once. If it stays 0 from time 0,
// probes go out at about 7000, 17500 and 33250; any other window resets the timer.
void KcpConnection::flush(std::vector<std::string>* out) {
    if (!updated_) return;
    const uint64_t t = now();
    current_ = t;
    if (rmtWnd_ != 0) {
        tsProbe_ = 0;
        probeWait_ = 0;
    } else if (probeWait_ == 0) {
        probeWait_ = kProbeInit;
        tsProbe_ = t + probeWait_;
    } else if (t >= tsProbe_) {
        probeWait_ = std::min<uint64_t>(std::max<uint64_t>(probeWait_, kProbeInit) * 3 / 2, kProbeLimit);
        tsProbe_ = t + probeWait_;
        probe_ |= kAskSend;
    }
    if (probe_ & kAskSend) emitControl(KCP_CMD_WASK, 0, out);
    if (probe_ & kAskTell) emitControl(KCP_CMD_WINS, 0, out);
    probe_ = 0;
    flushData(false, out);
}

// Walks sndBuf_ in sequence order, sending new segments within the window and repeating those that
// timed out or were overtaken. force skips only the budget check; the bytes still count.
void KcpConnection::flushData(bool force, std::vector<std::string>* out) {
    if (dead_) {
        log("channelId=%u, isDead, giveup flushOut", channelId_);
        return;
    }
    if (sndBuf_.empty()) return;
    const uint64_t t = now();
    current_ = t;
    if (t >= periodStart_ + 1000) {
        periodStart_ = t;
        periodBytes_ = 0;
    }
    if (!windowReport_) periodBytes_ = 0;
    // The budget is tested only on entry, so one pass may exceed it and the following unforced
    // ones then wait for the next one-second period.
    if (!force && periodBytes_ >= periodBudget_) return;

    const uint32_t resent = fastResend_;
    const uint32_t rtomin = nodelay_ ? rxMinrto_ : rto_ / 2;
    // Signed, since setWndSize can lower sndWnd_ below what is already in flight.
    const int64_t room = static_cast<int64_t>(sndWnd_) - static_cast<int64_t>(inflight_.size());
    // With sndWnd_ 512, 500 in flight and a peer window of 300, 12 new segments may go. cwnd_ does
    // not enter into this limit.
    const uint32_t newLimit = std::min<uint32_t>(rmtWnd_, room > 0 ? static_cast<uint32_t>(room) : 0);
    // Timed-out segments get at least 10 places even when no new one may go; otherwise a window
    // full of lost segments could never clear.
    const uint32_t timeoutLimit = std::max<uint32_t>(newLimit, 10);
    uint32_t k = 0, j = 0, change = 0;
    int64_t sentBytes = 0;
    const uint16_t wnd = freeWindow();

    for (auto& [sn, seg] : sndBuf_) {
        bool send = false;
        if (seg.xmit == 0) {
            // Never sent: only within the window (k == newLimit is full).
            if (k >= newLimit) continue;
            seg.xmit = 1;
            seg.rto = rto_;
            seg.resendts = t + rto_ + rtomin;
            ++k;
            inflight_.insert(sn);
            send = true;
        } else {
            // The wait is level for the first seven transmissions and then grows. With rto_ 200
            // and nodelay_ off it is 100 + 200 = 300 ms, and after the eighth 100 + 3 * 200 = 700
            // ms.
            const uint64_t m = seg.xmit <= 7 ? 1 : seg.xmit - 5;
            const uint64_t wait = (nodelay_ ? rxMinrto_ : rto_ / 2) + m * rto_;
            const bool due = seg.ts == 0 || t >= seg.ts + wait;
            if (due && j < timeoutLimit) {
                ++j;
                // Timeout repeats use up k as well, so they leave less room for new segments in
                // this pass.
                ++k;
                ++seg.xmit;
                seg.rto += nodelay_ ? rto_ / 2 : rto_;
                seg.resendts = t + std::min(seg.rto, rtoMax_);
                send = true;
            } else if (resent != 0 && seg.fastack >= resent && seg.xmit <= resent && t - seg.ts > rto_) {
                seg.fastack = 0;
                ++seg.xmit;
                seg.resendts = t + rto_ + rtomin;
                ++change;
                send = true;
            }
        }
        if (!send) continue;
        // Restarts the timeout and the round-trip measurement. Window and una are refreshed too,
        // so a repeated segment does not carry old values.
        seg.ts = t;
        seg.wnd = wnd;
        seg.una = rcvNxt_;
        emit(seg, out);
        log("WQXSend sessionId=%llu,channelId=%u, sn=%u,packSize=%d,xmit_=%d,rcvBuf_=%d,sndBuf_=%d, "
            "sndNxt_=%d,rcvNxt_=%d,sndUna_=%d,rto=%d",
            static_cast<unsigned long long>(sessionId_), channelId_, sn, static_cast<int>(seg.data.size()),
            static_cast<int>(seg.xmit), static_cast<int>(rcvBuf_.size()), static_cast<int>(sndBuf_.size()),
            static_cast<int>(sndNxt_), static_cast<int>(rcvNxt_), static_cast<int>(sndUna_),
            static_cast<int>(seg.rto));
        sentBytes += static_cast<int64_t>(seg.data.size());
        // The current pass still finishes; from then on send returns -1 and flushData sends
        // nothing. dead_ is never cleared.
        if (seg.xmit >= kDeadLink) dead_ = true;
    }
    periodBytes_ = static_cast<int32_t>(std::min<int64_t>(periodBytes_ + sentBytes, INT32_MAX));
    if (change > 0) {
        // After early repeats the threshold drops to half the outstanding range: sndNxt_ 50 and
        // sndUna_ 10 give 20, and with resent 2 cwnd_ becomes 22.
        ssthresh_ = std::max<uint32_t>(2, (sndNxt_ - sndUna_) / 2);
        cwnd_ = ssthresh_ + resent;
        incr_ = cwnd_ * mss_;
    }
}

// While receiving is off, arriving data is still acknowledged and queued, and the advertised
// window shrinks. Switching it on hands over all complete messages, without checking opened_.
void KcpConnection::setRecvEnabled(bool enable, std::vector<std::string>& messages) {
    qor::ScopedMutexLock lock(mutex_);
    if (enable != recvEnabled_) log("channelId=%u enableConnectionRecvServer=%d", channelId_, enable ? 1 : 0);
    recvEnabled_ = enable;
    if (enable) drainMessages(messages);
}

bool KcpConnection::acceptOpenSignal(const char* payload, int32_t size, std::vector<std::string>& messages) {
    if (!payload || size < static_cast<int32_t>(KCP_OPEN_PAYLOAD_SIZE)) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(payload);
    qor::ScopedMutexLock lock(mutex_);
    if (getU32(p + 12) != channelId_) return false;
    const uint32_t lip = getU32(p), rip = getU32(p + 4);
    const uint16_t lport = getU16(p + 8), rport = getU16(p + 10);
    const bool stored = localIp_ || remoteIp_ || localPort_ || remotePort_;
    // The first signal fills in an empty tuple. Later ones must match it exactly, so a repeated
    // open is accepted and one with other addresses changes nothing.
    if (stored && (lip != localIp_ || rip != remoteIp_ || lport != localPort_ || rport != remotePort_))
        return false;
    localIp_ = lip;
    remoteIp_ = rip;
    localPort_ = lport;
    remotePort_ = rport;
    opened_ = true;
    // Delivers what arrived ahead of the open signal.
    drainMessages(messages);
    return true;
}

bool KcpConnection::isSendFull() {
    qor::ScopedMutexLock lock(mutex_);
    return windowReport_ && sndBuf_.size() >= sndWnd_;
}

// Values under 50 are ignored. 1438 gives pieces of 1420 bytes; segments already queued keep the
// size they were cut to.
void KcpConnection::setMtu(int32_t mtu) {
    qor::ScopedMutexLock lock(mutex_);
    if (mtu < 50) return;
    mtu_ = static_cast<uint32_t>(mtu);
    mss_ = mtu_ - static_cast<uint32_t>(KCP_HEADER_SIZE);
}

void KcpConnection::setInterval(int32_t ms) {
    qor::ScopedMutexLock lock(mutex_);
    interval_ = static_cast<uint32_t>(std::clamp(ms, 10, 5000));
}

void KcpConnection::setFastResend(int32_t n) {
    qor::ScopedMutexLock lock(mutex_);
    if (n >= 0) fastResend_ = static_cast<uint32_t>(n);
}

void KcpConnection::setWndSize(int32_t snd, int32_t rcv) {
    qor::ScopedMutexLock lock(mutex_);
    if (snd > 0) {
        sndWnd_ = static_cast<uint32_t>(snd);
        // Also replaces the byte budget: 512 segments give 524288. A budget of its own must
        // therefore be set after this call.
        periodBudget_ = static_cast<int32_t>(std::min<int64_t>(int64_t{snd} * 1024, INT32_MAX));
    }
    // The peer's window is only assumed here; the next segment received overwrites it.
    if (rcv > 0) rcvWnd_ = rmtWnd_ = static_cast<uint32_t>(std::min(rcv, 65535));
}

void KcpConnection::setNodelay(bool nodelay) {
    qor::ScopedMutexLock lock(mutex_);
    nodelay_ = nodelay;
    // rto_ itself follows this new floor only at the next round-trip sample.
    rxMinrto_ = nodelay ? 30 : 50;
}

// Each setter takes the lock by itself, so another thread may run between the steps.
void KcpConnection::setNodelayAll(bool nodelay, int32_t interval, int32_t resend) {
    setNodelay(nodelay);
    setInterval(interval);
    setFastResend(resend);
}

void KcpConnection::setRtoMax100() {
    qor::ScopedMutexLock lock(mutex_);
    rtoMax_ = 100;
}

void KcpConnection::setLogCallback(LogCallback cb) {
    qor::ScopedMutexLock lock(mutex_);
    log_.setCallback(std::move(cb));
}

void KcpConnection::setOutputCallback(OutputCallback cb) {
    qor::ScopedMutexLock lock(mutex_);
    outputCallback_ = std::move(cb);
}

// Once any of these is nonzero, acceptOpenSignal accepts only a signal with the same four values.
void KcpConnection::setTuple(uint32_t localIp, uint32_t remoteIp, uint16_t localPort, uint16_t remotePort) {
    qor::ScopedMutexLock lock(mutex_);
    localIp_ = localIp;
    remoteIp_ = remoteIp;
    localPort_ = localPort;
    remotePort_ = remotePort;
}

// Delivers nothing by itself; waiting messages come out with the next input, recv or
// setRecvEnabled.
void KcpConnection::setOpened(bool opened) {
    qor::ScopedMutexLock lock(mutex_);
    opened_ = opened;
}

// When off, send returns the byte budget instead of the free window, isSendFull is always false
// and the budget no longer holds back flushes.
void KcpConnection::setWindowReport(bool on) {
    qor::ScopedMutexLock lock(mutex_);
    windowReport_ = on;
}

// With window reporting on, a budget of 0 or less leaves transmission to the forced flushes of
// send and sendFin.
void KcpConnection::setPeriodBudget(int32_t bytes) {
    qor::ScopedMutexLock lock(mutex_);
    periodBudget_ = bytes;
}

void KcpConnection::setNetTypeHint(bool flag, int32_t value) {
    qor::ScopedMutexLock lock(mutex_);
    netTypeFlag_ = flag;
    netTypeValue_ = value;
}

// Copied under one lock, so the values belong to the same moment.
KcpConnection::State KcpConnection::state() {
    qor::ScopedMutexLock lock(mutex_);
    State s;
    s.sndUna = sndUna_;
    s.sndNxt = sndNxt_;
    s.rcvNxt = rcvNxt_;
    s.rxSrtt = rxSrtt_;
    s.rxRttval = rxRttval_;
    s.rto = rto_;
    s.rxMinrto = rxMinrto_;
    s.sndWnd = sndWnd_;
    s.rcvWnd = rcvWnd_;
    s.rmtWnd = rmtWnd_;
    s.cwnd = cwnd_;
    s.mss = mss_;
    s.sndBuf = sndBuf_.size();
    s.rcvBuf = rcvBuf_.size();
    s.rcvQueue = rcvQueue_.size();
    s.inflight = inflight_.size();
    s.dead = dead_;
    s.closed = closed_;
    s.opened = opened_;
    s.tsProbe = tsProbe_;
    s.probeWait = probeWait_;
    s.periodBudget = periodBudget_;
    s.fastResend = fastResend_;
    s.nodelay = nodelay_;
    s.windowReport = windowReport_;
    return s;
}

}  // namespace qor::kcp
