#pragma once
// Adaptive forward error correction for the session's FEC data channels.
//
// Send side: outgoing packets are cut into groups of k data packets; each data
// packet leaves at once, and when a group is full m parity packets follow.
// Receive side: data packets are delivered at once; once any k packets of a
// group are in, the lost data packets are rebuilt; duplicates and late copies
// are dropped; old groups are forgotten after 5 s. Every 3 s of received
// traffic the measured loss goes back to the peer as feedback, and the
// peer's feedback picks the (k, m) of the next send group, from (10, 0) on a
// clean path to (5, 5) on a bad one.
//
// Not thread-safe: the owner serialises send and input.
//
// Datagram (little-endian, 14-byte header then the body):
//   seq u32 | groupId u16 | index u16 | k u8 | m u8 | type u16 | length u16 | body
//   data (241):    u16 payload length, payload
//   parity (242):  one shard of the group's shard size
//   feedback (243): one byte, the loss percentage

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/base/clock.h"

namespace qor::wqx {

inline constexpr uint16_t FEC_TYPE_DATA = 241;
inline constexpr uint16_t FEC_TYPE_PARITY = 242;
inline constexpr uint16_t FEC_TYPE_FEEDBACK = 243;
inline constexpr size_t FEC_HEADER_SIZE = 14;
inline constexpr size_t FEC_MAX_DATAGRAM = 4096;
inline constexpr size_t FEC_MAX_PAYLOAD = FEC_MAX_DATAGRAM - FEC_HEADER_SIZE - 2;

struct FecPacket {
    uint32_t seq = 0;
    uint16_t groupId = 0;
    uint16_t index = 0;
    uint8_t dataShards = 0;
    uint8_t parityShards = 0;
    uint16_t type = 0;
    uint16_t length = 0;
    std::string body;
};

struct FecGroup {
    int dataShards = 0;
    int parityShards = 0;
    bool done = false;
    bool touched = false;       // a packet was stored since the group began
    uint64_t lastUpdateMs = 0;  // monotonic
    uint16_t shardSize = 0;
    std::map<uint16_t, std::shared_ptr<FecPacket>> packets;
};

class FecAdaptiveConnection {
public:
    // clock: monotonic time source; nullptr means the system clock.
    explicit FecAdaptiveConnection(const qor::IClock* clock = nullptr);

    // Appends one data datagram and, when it completes its group, the
    // group's parity datagrams. 0, or -1 (nothing appended) for a payload
    // longer than FEC_MAX_PAYLOAD.
    int send(const uint8_t* payload, size_t length, std::vector<std::string>& out);
    int send(const std::string& payload, std::vector<std::string>& out) {
        return send(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), out);
    }
    // Handles one received datagram: payloads to deliver, in the order they
    // become available, and at most one feedback datagram per 3 s to send
    // back. A malformed datagram is dropped (-1); 0 otherwise.
    int input(const uint8_t* data, size_t length, std::vector<std::string>& deliver,
              std::vector<std::string>& sendBack);
    int input(const std::string& datagram, std::vector<std::string>& deliver,
              std::vector<std::string>& sendBack) {
        return input(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), deliver, sendBack);
    }
    // The peer's loss value picks the (k, m) of the next send group.
    void updateLossRate(uint8_t loss);

    // False when fewer than 14 bytes are given.
    static bool parseHeader(const uint8_t* data, size_t length, FecPacket& out);
    static void writeHeader(const FecPacket& p, uint8_t* out);

    // --- inspection ---
    int nextDataShards() const { return nextDataShards_; }
    int nextParityShards() const { return nextParityShards_; }
    uint8_t lossRate() const { return lossRate_; }
    size_t recvGroupCount() const { return recvGroups_.size(); }
    uint16_t sendGroupId() const { return groupId_; }

private:
    uint64_t nowMs() const;
    void checkTimeouts(uint64_t now);
    void startSendGroup();
    void appendDatagram(const FecPacket& p, std::vector<std::string>& out);
    std::vector<std::string> buildParity();
    std::vector<std::string> recoverGroup(const FecGroup& g);
    void countReceived(uint16_t seq);
    void makeFeedback(uint64_t now, std::vector<std::string>& sendBack);

    const qor::IClock* clock_;
    uint64_t lastCheckMs_ = 0;
    FecGroup sendGroup_;
    std::map<uint16_t, FecGroup> recvGroups_;
    int nextDataShards_ = 7;
    int nextParityShards_ = 3;
    uint16_t packetSeq_ = 0;
    uint16_t groupId_ = 0;
    uint16_t groupIndex_ = 0;
    // Loss window: the peer's 16-bit numbers unwrapped into a 64-bit line,
    // each one placed by its 16-bit distance from the highest seen so far.
    // A wrap of the counter is no loss, and a window may hold any number of
    // datagrams (a fast line sends several counter laps in 3 s).
    bool windowOpen_ = false;
    uint16_t highestSeq_ = 0;
    int64_t highestPos_ = 0;
    int64_t lowestPos_ = 0;
    uint64_t recvCount_ = 0;
    uint8_t lossRate_ = 30;
    uint64_t lastFeedbackMs_ = 0;
    uint8_t sendBuffer_[FEC_MAX_DATAGRAM];
};

}  // namespace qor::wqx
