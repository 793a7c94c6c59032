#pragma once
// A session channel handler that records every inbound packet with its
// channel id, for tests to wait on (bounded) and read back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/fakes/call_log.h"
#include "transport/session/session.h"

namespace qor::testing {

class ChannelRecorder : public udpcomm::QorDataChannelBase {
public:
    using Packet = std::pair<uint8_t, std::string>;
    using ByChannel = std::map<uint8_t, std::vector<std::string>>;

    uint8_t channelId() const override { return 1; }
    void onChannelNetPacket(uint8_t id, const std::string& packet) override { log_.add({id, packet}); }

    // Every packet so far, in arrival order.
    std::vector<Packet> got() const { return log_.calls(); }
    // The packets of one channel, in arrival order.
    std::vector<std::string> got(uint8_t id) const;
    // Every packet so far; the record starts empty again.
    std::vector<Packet> take() { return log_.take(); }

    // True once n packets arrived; false when `limit` (scaled once, by the
    // call log: timing.h) passes.
    bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return log_.waitForCount(n, limit);
    }
    // True once `done` holds for the packets sorted by channel; false when
    // `limit` (scaled once, by the call log) passes.
    bool waitUntil(const std::function<bool(ByChannel&)>& done, std::chrono::milliseconds limit) const;

private:
    CallLog<Packet> log_;
};

}  // namespace qor::testing
