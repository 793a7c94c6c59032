/*
 * Wraps payloads in numbered datagrams, adds parity per group and repairs losses on the receiving
 * side. send fills sendGroup_ and, once it is full, has buildParity compute the shards; input
 * checks a datagram, counts it for the loss report, stores it in recvGroups_ and calls
 * recoverGroup when enough has arrived. The two directions meet in the loss rate, which input
 * takes from the peer and startSendGroup turns into the shape of the next group, and in
 * packetSeq_, which numbers data, parity and feedback alike. There is no timer: expiry and reports
 * happen inside these calls.
 */
#include "transport/fec/fec_connection.h"

#include <algorithm>
#include <cstring>

#include "transport/fec/fec_codec.h"

namespace qor::wqx {
namespace {

// Serves as both the pause between sweeps and the idle age that expires a group, so a group can
// stay idle for nearly twice this long before a sweep removes it.
constexpr uint64_t kGroupTimeoutMs = 5000;
constexpr uint64_t kFeedbackWindowMs = 3000;

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// A pair the codec accepts for a group with parity; m == 0 is a group
// without parity, which never reaches the codec.
bool validPair(int k, int m) {
    return k >= 1 && m >= 0 && k + m <= 255;
}

// Each pair adds up to 10, so m / 10 is the share of a group that may be lost. A loss of 15 gives
// (8, 2), which bears 20 percent; 16 gives (7, 3).
void pairFor(uint8_t loss, int& k, int& m) {
    if (loss == 0) {
        k = 10, m = 0;
    } else if (loss <= 5) {
        k = 9, m = 1;
    } else if (loss <= 15) {
        k = 8, m = 2;
    } else if (loss <= 25) {
        k = 7, m = 3;
    } else if (loss <= 35) {
        k = 6, m = 4;
    } else {
        k = 5, m = 5;
    }
}

}  // namespace

FecAdaptiveConnection::FecAdaptiveConnection(const qor::IClock* clock)
    : clock_(clock ? clock : &qor::systemClock()) {
    // Both clocks start now, so the first sweep and the first report wait a full period.
    lastCheckMs_ = nowMs();
    lastFeedbackMs_ = lastCheckMs_;
    sendGroup_.dataShards = 7;
    sendGroup_.parityShards = 3;
    std::memset(sendBuffer_, 0, sizeof sendBuffer_);
}

uint64_t FecAdaptiveConnection::nowMs() const {
    return clock_->steadyMillis();
}

// Reads the header fields alone: body stays empty, and whether length fits the datagram is left to
// the caller.
bool FecAdaptiveConnection::parseHeader(const uint8_t* d, size_t length, FecPacket& p) {
    if (length < FEC_HEADER_SIZE) return false;
    p.seq = le32(d);
    p.groupId = le16(d + 4);
    p.index = le16(d + 6);
    p.dataShards = d[8];
    p.parityShards = d[9];
    p.type = le16(d + 10);
    p.length = le16(d + 12);
    return true;
}

void FecAdaptiveConnection::writeHeader(const FecPacket& p, uint8_t* out) {
    put32(out, p.seq);
    put16(out + 4, p.groupId);
    put16(out + 6, p.index);
    out[8] = p.dataShards;
    out[9] = p.parityShards;
    put16(out + 10, p.type);
    put16(out + 12, p.length);
}

// The pair is fixed here for the whole group, because the receiver rejects packets whose (k, m)
// differs from the group's first. The group number wraps from 65535 to 0.
void FecAdaptiveConnection::startSendGroup() {
    sendGroup_ = FecGroup{};
    sendGroup_.dataShards = nextDataShards_;
    sendGroup_.parityShards = nextParityShards_;
    groupId_ = uint16_t(groupId_ + 1);
    groupIndex_ = 0;
}

void FecAdaptiveConnection::checkTimeouts(uint64_t now) {
    if (now - lastCheckMs_ < kGroupTimeoutMs) return;
    // No data packet for more than 5 s (or none since the group began): a
    // partly filled group is abandoned without parity.
    if (!sendGroup_.touched || now - sendGroup_.lastUpdateMs > kGroupTimeoutMs) startSendGroup();
    // Finished groups wait here too, so that late copies are recognised. Their time stamp no
    // longer moves, and the sweep frees the number for reuse after a wrap.
    for (auto it = recvGroups_.begin(); it != recvGroups_.end();) {
        if (now - it->second.lastUpdateMs > kGroupTimeoutMs)
            it = recvGroups_.erase(it);
        else
            ++it;
    }
    lastCheckMs_ = now;
}

// The body must hold at least p.length bytes. The largest payload, 4080 bytes, gives 14 + 4082 =
// 4096 and fills sendBuffer_ exactly.
void FecAdaptiveConnection::appendDatagram(const FecPacket& p, std::vector<std::string>& out) {
    writeHeader(p, sendBuffer_);
    std::memcpy(sendBuffer_ + FEC_HEADER_SIZE, p.body.data(), p.length);
    out.emplace_back(reinterpret_cast<const char*>(sendBuffer_), FEC_HEADER_SIZE + p.length);
}

int FecAdaptiveConnection::send(const uint8_t* payload, size_t length, std::vector<std::string>& out) {
    if (length > FEC_MAX_PAYLOAD) return -1;
    const uint64_t now = nowMs();
    checkTimeouts(now);
    // A full group is replaced at the next send, not when it fills, since its parity still needs
    // the current group number and index.
    if (int(sendGroup_.packets.size()) >= sendGroup_.dataShards) startSendGroup();

    auto p = std::make_shared<FecPacket>();
    p->seq = packetSeq_++;
    p->groupId = groupId_;
    p->index = groupIndex_++;
    p->dataShards = uint8_t(sendGroup_.dataShards);
    p->parityShards = uint8_t(sendGroup_.parityShards);
    p->type = FEC_TYPE_DATA;
    // The 2-byte length prefix is part of the protected shard. Without it a rebuilt block could
    // not be told from its zero padding.
    p->length = uint16_t(length + 2);
    p->body.resize(length + 2);
    put16(reinterpret_cast<uint8_t*>(p->body.data()), uint16_t(length));
    if (length) std::memcpy(p->body.data() + 2, payload, length);

    sendGroup_.lastUpdateMs = now;
    sendGroup_.touched = true;
    // The longest body sets the shard size: payloads of 100 and 300 bytes give a shard of 302.
    sendGroup_.shardSize = std::max(sendGroup_.shardSize, p->length);
    sendGroup_.packets[p->index] = p;
    appendDatagram(*p, out);

    // Parity continues the index count: with (7, 3) data has 0 to 6 and parity 7 to 9.
    if (int(sendGroup_.packets.size()) == sendGroup_.dataShards && sendGroup_.parityShards >= 1) {
        for (auto& shard : buildParity()) {
            FecPacket q;
            q.seq = packetSeq_++;
            q.groupId = groupId_;
            q.index = groupIndex_++;
            q.dataShards = uint8_t(sendGroup_.dataShards);
            q.parityShards = uint8_t(sendGroup_.parityShards);
            q.type = FEC_TYPE_PARITY;
            q.length = sendGroup_.shardSize;
            q.body = std::move(shard);
            appendDatagram(q, out);
        }
    }
    return 0;
}

std::vector<std::string> FecAdaptiveConnection::buildParity() {
    const int k = sendGroup_.dataShards, m = sendGroup_.parityShards;
    const size_t size = sendGroup_.shardSize;
    std::vector<std::string> result;
    auto codec = FecCodec::create(k, m);
    if (!codec) return result;
    // Zeros pad the shorter bodies. recoverGroup pads the same way, and both sides must agree or
    // the rebuilt bytes would be wrong.
    std::vector<uint8_t> block(size_t(k + m) * size, 0);
    std::vector<uint8_t*> ptrs(size_t(k + m));
    for (int i = 0; i < k + m; ++i)
        ptrs[size_t(i)] = block.data() + size_t(i) * size;
    int slot = 0;
    // The map is ordered by index, so each body lands in the slot of its own index.
    for (auto& [index, p] : sendGroup_.packets) {
        if (slot >= k) break;
        std::memcpy(ptrs[size_t(slot++)], p->body.data(), p->body.size());
    }
    FecCodec::encode(codec.get(), ptrs.data(), k + m, size);
    for (int j = 0; j < m; ++j)
        result.emplace_back(reinterpret_cast<const char*>(ptrs[size_t(k + j)]), size);
    return result;
}

std::vector<std::string> FecAdaptiveConnection::recoverGroup(const FecGroup& g) {
    const int k = g.dataShards, m = g.parityShards;
    const size_t size = g.shardSize;
    std::vector<std::string> result;
    // No codec operation without a valid codec pair.
    auto codec = (k >= 1 && m >= 1 && k + m <= 255) ? FecCodec::create(k, m) : FecCodecPtr();
    if (!codec || size < 2) return result;
    std::vector<uint8_t> block(size_t(k + m) * size, 0);
    std::vector<uint8_t*> ptrs(size_t(k + m));
    // Every block counts as missing until a stored packet clears its mark.
    std::vector<uint8_t> marks(size_t(k + m), 1);
    for (int i = 0; i < k + m; ++i)
        ptrs[size_t(i)] = block.data() + size_t(i) * size;
    for (auto& [index, p] : g.packets) {
        if (index >= k + m) continue;
        std::memcpy(ptrs[index], p->body.data(), std::min(p->body.size(), size));
        marks[index] = 0;
    }
    if (FecCodec::reconstruct(codec.get(), ptrs.data(), marks.data(), k + m, size) != 0) return result;
    // reconstruct leaves the marks alone, so they still tell which data blocks were lost. In a
    // shard of 302 bytes with prefix 5, bytes 2 to 6 are the payload and the other 295 are
    // padding.
    for (int i = 0; i < k; ++i) {
        if (!marks[size_t(i)]) continue;
        const uint8_t* s = ptrs[size_t(i)];
        const size_t len = le16(s);
        // A length beyond the shard is no packet of ours: dropped, never read.
        if (len > size - 2) continue;
        result.emplace_back(reinterpret_cast<const char*>(s + 2), len);
    }
    return result;
}

void FecAdaptiveConnection::countReceived(uint16_t seq) {
    if (!windowOpen_) {
        windowOpen_ = true;
        highestSeq_ = seq;
        highestPos_ = lowestPos_ = 0;
    } else {
        // Reordering reaches back far less than half the counter.
        const int64_t pos = highestPos_ + int16_t(uint16_t(seq - highestSeq_));
        // With 65534 as the highest number, 1 lies 3 ahead and moves the mark, while 65530 lies 4
        // behind and can only lower lowestPos_.
        if (pos > highestPos_) {
            highestPos_ = pos;
            highestSeq_ = seq;
        }
        lowestPos_ = std::min(lowestPos_, pos);
    }
    ++recvCount_;
}

void FecAdaptiveConnection::makeFeedback(uint64_t now, std::vector<std::string>& sendBack) {
    if (now - lastFeedbackMs_ < kFeedbackWindowMs) return;
    if (windowOpen_ && highestPos_ > lowestPos_) {
        const int64_t span = highestPos_ - lowestPos_ + 1;
        // Positions 0 to 99 with 90 datagrams received give (100 - 90) * 100 / 100 = 10 percent;
        // fractions are cut off.
        int64_t loss = (span - int64_t(recvCount_)) * 100 / span;
        // Duplicates can outnumber the span: never below 0, never above 100.
        loss = std::clamp<int64_t>(loss, 0, 100);
        // With fewer than 3 datagrams no report is sent, yet the window is still closed below.
        if (recvCount_ >= 3) {
            FecPacket f;
            f.seq = packetSeq_++;
            f.type = FEC_TYPE_FEEDBACK;
            f.length = 1;
            f.body.assign(1, char(uint8_t(loss)));
            appendDatagram(f, sendBack);
        }
    }
    windowOpen_ = false;
    highestPos_ = lowestPos_ = 0;
    recvCount_ = 0;
    lastFeedbackMs_ = now;
}

void FecAdaptiveConnection::updateLossRate(uint8_t v) {
    // A rise counts at once, a fall by at most 5 per report. From 30, reports of 0 give 25, 20,
    // 15, 10, 5 and then 0, so parity shrinks step by step.
    if (lossRate_ > 5 && v < lossRate_ - 5)
        lossRate_ = uint8_t(lossRate_ - 5);
    else
        lossRate_ = v;
    pairFor(lossRate_, nextDataShards_, nextParityShards_);
}

int FecAdaptiveConnection::input(const uint8_t* data, size_t length, std::vector<std::string>& deliver,
                                 std::vector<std::string>& sendBack) {
    const uint64_t now = nowMs();
    checkTimeouts(now);

    FecPacket h;
    if (!parseHeader(data, length, h)) return -1;
    // parseHeader has made sure of 14 bytes, so the subtraction cannot wrap. Bytes after the
    // stated length are ignored.
    if (length - FEC_HEADER_SIZE < h.length) return -1;
    // Structurally unusable packets are dropped before they count or store.
    switch (h.type) {
        case FEC_TYPE_FEEDBACK:
            if (h.length < 1) return -1;
            break;
        case FEC_TYPE_DATA:
            // The minimum of 2 covers the length prefix; a shorter body would make substr(2) throw
            // at delivery.
            if (h.length < 2 || !validPair(h.dataShards, h.parityShards) || h.index >= h.dataShards)
                return -1;
            break;
        case FEC_TYPE_PARITY:
            if (h.parityShards < 1 || !validPair(h.dataShards, h.parityShards) || h.index < h.dataShards ||
                h.index >= h.dataShards + h.parityShards || h.length < 2)
                return -1;
            break;
        default:
            break;
    }

    // The sender's counter has 16 bits, so the upper half of the field is left out. Counting comes
    // before makeFeedback so that this datagram belongs to the window being closed.
    countReceived(uint16_t(h.seq));
    makeFeedback(now, sendBack);

    if (h.type == FEC_TYPE_FEEDBACK) {
        updateLossRate(data[FEC_HEADER_SIZE]);
        return 0;
    }
    // Other types are counted in the loss window but carry nothing we use.
    if (h.type != FEC_TYPE_DATA && h.type != FEC_TYPE_PARITY) return 0;

    auto found = recvGroups_.find(h.groupId);
    if (found == recvGroups_.end()) {
        FecGroup g;
        g.dataShards = h.dataShards;
        g.parityShards = h.parityShards;
        g.lastUpdateMs = now;
        found = recvGroups_.emplace(h.groupId, std::move(g)).first;
    }
    FecGroup& g = found->second;
    // Once a group is done its packets are gone, but the entry remains so that late data is not
    // delivered twice.
    if (g.done) return 0;
    if (g.packets.count(h.index)) return 0;  // duplicate
    // The group keeps the (k, m) of its first packet.
    if (g.dataShards != h.dataShards || g.parityShards != h.parityShards) return -1;

    auto p = std::make_shared<FecPacket>(h);
    p->body.assign(reinterpret_cast<const char*>(data + FEC_HEADER_SIZE), h.length);
    g.packets[h.index] = p;
    g.touched = true;
    g.lastUpdateMs = now;
    g.shardSize = std::max(g.shardSize, h.length);

    if (h.type == FEC_TYPE_DATA) deliver.emplace_back(p->body.substr(2));

    const int k = g.dataShards;
    // The indices are distinct, so k of them with k - 1 as the largest are exactly 0 to k - 1: all
    // data arrived and nothing needs rebuilding.
    if (int(g.packets.size()) == k && g.packets.rbegin()->first == k - 1) {
        g.done = true;
        g.packets.clear();
        return 0;
    }
    // At least one parity packet is among the k. With (7, 3) and data 2 and 5 lost, indices 0, 1,
    // 3, 4, 6, 7, 8 suffice, and 2 and 5 are delivered after 6. The group is closed whatever
    // recoverGroup returns.
    if (int(g.packets.size()) >= k) {
        if (g.parityShards >= 1)
            for (auto& rebuilt : recoverGroup(g))
                deliver.push_back(std::move(rebuilt));
        g.done = true;
        g.packets.clear();
    }
    return 0;
}

}  // namespace qor::wqx
