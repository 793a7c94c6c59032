/*
 * Derives round trips from the TCP packets a tunnel carries and turns them into a wait for each
 * bulk packet. TcpRttProbe notes where an outgoing segment ends and yields a time once an incoming
 * acknowledgement reaches it; tcpOf parses for both directions. DelayPacer takes such times in
 * onRtt and spends tokens at its rate in waitNs. Both of these first call decideLocked, so no
 * timer is needed, but the rate moves only when one of them runs.
 */
#include "transport/session/tunnel_pacer.h"

#include <algorithm>
#include <cmath>

namespace qor::udpcomm {

namespace {

uint32_t be(std::string_view p, size_t off, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | uint8_t(p[off + i]);
    return v;
}

// A TCP segment's place in its packet, IPv4 (no fragment) or IPv6 (TCP the
// first header after the fixed one).
struct Tcp {
    size_t at = 0;       // the TCP header's offset
    size_t payload = 0;  // data bytes
    uint64_t key = 0;    // the flow, the same either way
};

std::optional<Tcp> tcpOf(std::string_view p) {
    if (p.empty()) return std::nullopt;
    const unsigned version = uint8_t(p[0]) >> 4;
    size_t ip = 0, total = 0;
    uint64_t a = 0, b = 0;
    if (version == 4 && p.size() >= 20) {
        ip = size_t(uint8_t(p[0]) & 0x0F) * 4;
        total = be(p, 2, 2);
        // The mask takes in the more-fragments bit and the offset but not don't-fragment, so
        // ordinary packets with that bit set still pass.
        if (uint8_t(p[9]) != 6 || (be(p, 6, 2) & 0x3FFF) != 0 || ip < 20) return std::nullopt;
        a = be(p, 12, 4);
        b = be(p, 16, 4);
    } else if (version == 6 && p.size() >= 40) {
        ip = 40;
        total = 40 + be(p, 4, 2);
        if (uint8_t(p[6]) != 6) return std::nullopt;
        for (size_t off = 8; off < 24; off += 4)
            a = a * 1000003u ^ be(p, off, 4);
        for (size_t off = 24; off < 40; off += 4)
            b = b * 1000003u ^ be(p, off, 4);
    } else {
        return std::nullopt;
    }
    // Bytes past the IP length are not counted as data: a length of 1500 with a 20-byte IP and a
    // 32-byte TCP header leaves 1448.
    total = std::min(total, p.size());
    if (total < ip + 20) return std::nullopt;
    const size_t tcpLen = size_t(uint8_t(p[ip + 12]) >> 4) * 4;
    if (tcpLen < 20 || total < ip + tcpLen) return std::nullopt;
    // Sorting the two address-and-port ends gives a segment and its acknowledgement the same key.
    const uint64_t ends[2] = {a << 16 | be(p, ip, 2), b << 16 | be(p, ip + 2, 2)};
    const uint64_t lo = std::min(ends[0], ends[1]), hi = std::max(ends[0], ends[1]);
    Tcp t;
    t.at = ip;
    t.payload = total - ip - tcpLen;
    t.key = (lo * 0x9E3779B97F4A7C15ull) ^ (hi + 0x632BE59BD9B4E019ull + (lo << 6) + (lo >> 2));
    return t;
}

}  // namespace

void DelayPacer::onRtt(int64_t nowNs, int64_t rttNs) {
    std::lock_guard<std::mutex> l(m_);
    if (rttNs <= 0) return;
    // Must come before the sample is stored: the old interval is judged without it, and a silent
    // second still shows in lastRttNs_.
    decideLocked(nowNs);
    lastRttNs_ = nowNs;
    if (intervalMin_ < 0 || rttNs < intervalMin_) intervalMin_ = rttNs;
    if (baseNow_ < 0 || nowNs - baseSince_ >= o_.baseWindowNs) {
        basePrev_ = baseNow_;
        baseNow_ = rttNs;
        baseSince_ = nowNs;
    } else if (rttNs < baseNow_) {
        baseNow_ = rttNs;
    }
}

void DelayPacer::decideLocked(int64_t nowNs) {
    if (intervalStart_ < 0) intervalStart_ = nowNs;
    if (nowNs - intervalStart_ < o_.intervalNs) return;
    const double seconds = double(nowNs - intervalStart_) * 1e-9;
    const double sent = double(intervalBytes_) / seconds;
    const int64_t base = basePrev_ < 0 ? baseNow_ : std::min(baseNow_ < 0 ? basePrev_ : baseNow_, basePrev_);
    if (nowNs - lastRttNs_ >= 1'000'000'000) {
        rate_ = 0;  // nothing timed for a second: nothing to go by
    } else if (intervalMin_ >= 0 && base >= 0 && intervalMin_ > base + o_.targetNs) {
        if (sent > 0) {
            // Starting from the lower value makes the cut bite: paced at 12 MB/s with 10 MB/s
            // sent, the default factor gives 9 MB/s.
            const double from = rate_ > 0 ? std::min(rate_, sent) : sent;
            rate_ = std::max(from * o_.decrease, o_.floorBytesPerSec);
            ++decreases_;
        }
    } else if (rate_ > 0) {
        // Within target: more room; a rate the senders do not fill ends it.
        rate_ = sent < rate_ * 0.5 ? 0 : rate_ * o_.increase;
    }
    intervalStart_ = nowNs;
    intervalMin_ = -1;
    intervalBytes_ = 0;
}

int64_t DelayPacer::waitNs(int64_t nowNs, size_t bytes) {
    std::lock_guard<std::mutex> l(m_);
    decideLocked(nowNs);
    if (rate_ <= 0) {
        // Counted even while unpaced, because the first decrease starts from what was sent.
        intervalBytes_ += bytes;
        tokens_ = 0;
        tokensAt_ = nowNs;
        return 0;
    }
    // The cap holds at least this packet, or one larger than the burst could never gather enough
    // tokens.
    const double cap = std::max(rate_ * double(o_.burstNs) * 1e-9, double(bytes));
    tokens_ = std::min(cap, tokens_ + rate_ * double(nowNs - tokensAt_) * 1e-9);
    tokensAt_ = nowNs;
    if (tokens_ >= double(bytes)) {
        tokens_ -= double(bytes);
        intervalBytes_ += bytes;
        return 0;
    }
    // Nothing is taken here, so the caller has to ask again after the wait. With 500 tokens, 1500
    // bytes at 1,000,000 bytes per second wait 1 ms.
    return std::max<int64_t>(1, int64_t(std::ceil((double(bytes) - tokens_) / rate_ * 1e9)));
}

double DelayPacer::rate() const {
    std::lock_guard<std::mutex> l(m_);
    return rate_;
}

uint64_t DelayPacer::decreases() const {
    std::lock_guard<std::mutex> l(m_);
    return decreases_;
}

void TcpRttProbe::onOut(std::string_view packet, int64_t nowNs) {
    const auto t = tcpOf(packet);
    if (!t || t->payload == 0) return;
    const uint32_t seqEnd = be(packet, t->at + 4, 4) + uint32_t(t->payload);
    std::lock_guard<std::mutex> l(m_);
    Slot& s = slots_[t->key % kSlots];
    // Another flow that lands on a busy slot takes it over, and the earlier flow loses its sample.
    if (s.timing && s.key == t->key) return;  // one segment of a flow at a time
    s = Slot{t->key, seqEnd, nowNs, true};
}

std::optional<int64_t> TcpRttProbe::onIn(std::string_view packet, int64_t nowNs) {
    const auto t = tcpOf(packet);
    if (!t || !(uint8_t(packet[t->at + 13]) & 0x10)) return std::nullopt;  // ACK set
    const uint32_t ack = be(packet, t->at + 8, 4);
    std::lock_guard<std::mutex> l(m_);
    Slot& s = slots_[t->key % kSlots];
    // The signed difference survives sequence wrap: an end of 0xFFFFFFFB and an acknowledgement of
    // 5 differ by 10, so the segment is covered.
    if (!s.timing || s.key != t->key || int32_t(ack - s.seqEnd) < 0) return std::nullopt;
    s.timing = false;
    return nowNs - s.sentNs;
}

}  // namespace qor::udpcomm
