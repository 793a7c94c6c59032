#pragma once
// The session's FEC stage behind channels 65 and 81: one adaptive FEC
// connection for both ids (one packet counter, one group counter, one loss
// measurement), under its own lock so that the sending threads and the
// receive thread use it one at a time.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/base/clock.h"
#include "transport/fec/fec_connection.h"
#include "transport/session/session.h"

namespace qor::udpcomm {

class FecChannelStage : public IChannelStage {
public:
    explicit FecChannelStage(const qor::IClock* clock) : conn_(clock) {}

    // The FEC datagrams of one outgoing packet; a packet too long for one
    // datagram is dropped (0 all the same: the session stays up).
    int32_t send(uint8_t channelId, const std::string& packet, std::vector<std::string>& out) override;
    void input(uint8_t channelId, const std::string& data, std::vector<std::string>& deliver,
               std::vector<std::string>& sendBack) override;

private:
    std::mutex fecMutex_;
    qor::wqx::FecAdaptiveConnection conn_;
};

}  // namespace qor::udpcomm
