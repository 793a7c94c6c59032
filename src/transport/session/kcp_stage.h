#pragma once
// The session's stream stage on channels 33 and 34: a KcpSessionMgr behind
// the session's IChannelStage interface.

#include <memory>

#include "transport/kcp/kcp_session_mgr.h"
#include "transport/session/session.h"

namespace qor::udpcomm {

class KcpChannelStage : public IChannelStage {
public:
    explicit KcpChannelStage(std::shared_ptr<qor::kcp::KcpSessionMgr> mgr) : mgr_(std::move(mgr)) {}

    // 34: a signal packet of the local TCP side; 33: bytes of the data stream.
    int32_t send(uint8_t channelId, const std::string& packet, std::vector<std::string>& out) override;
    // 34: signal packets for the local side; 33: messages of the data stream.
    void input(uint8_t channelId, const std::string& data, std::vector<std::string>& deliver,
               std::vector<std::string>& sendBack) override;
    // The manager's tick: channel 34's segments first, then channel 33's.
    void tick(uint64_t nowMs, std::vector<std::pair<uint8_t, std::string>>& out) override;

    const std::shared_ptr<qor::kcp::KcpSessionMgr>& mgr() const { return mgr_; }

private:
    std::shared_ptr<qor::kcp::KcpSessionMgr> mgr_;
};

}  // namespace qor::udpcomm
