/*
 * Routes session traffic to the stream manager by channel id: CHANNEL_KCP_TCP_IN goes to the TCP
 * signal calls, any other id to the data connection.
 */
#include "transport/session/kcp_stage.h"

namespace qor::udpcomm {

int32_t KcpChannelStage::send(uint8_t channelId, const std::string& packet, std::vector<std::string>& out) {
    if (channelId == CHANNEL_KCP_TCP_IN) return mgr_->clientTcpInput(packet, out);
    return mgr_->sendOnDataConnection(packet, out);
}

void KcpChannelStage::input(uint8_t channelId, const std::string& data, std::vector<std::string>& deliver,
                            std::vector<std::string>& sendBack) {
    if (channelId == CHANNEL_KCP_TCP_IN) {
        // serverTcpInput runs with the manager's mutex taken here; the other manager calls in this
        // stage are made without it.
        qor::ScopedMutexLock lock(mgr_->mutex());
        mgr_->serverTcpInput(data, deliver, sendBack);
        return;
    }
    mgr_->inputDataConnection(data, deliver, sendBack);
}

void KcpChannelStage::tick(uint64_t /*nowMs: the manager reads the session's clock*/,
                           std::vector<std::pair<uint8_t, std::string>>& out) {
    std::vector<std::string> out34, out33;
    mgr_->update(out34, out33);
    // The manager returns bare segments, so each list is paired with its channel id here.
    for (auto& d : out34)
        out.emplace_back(CHANNEL_KCP_TCP_IN, std::move(d));
    for (auto& d : out33)
        out.emplace_back(CHANNEL_KCP_DATA, std::move(d));
}

}  // namespace qor::udpcomm
