/*
 * Forwards outgoing and received packets to one FEC connection, ignoring the channel id, so both
 * ids share its state; fecMutex_ is held throughout each call.
 */
#include "transport/session/fec_stage.h"

namespace qor::udpcomm {

int32_t FecChannelStage::send(uint8_t, const std::string& packet, std::vector<std::string>& out) {
    std::lock_guard<std::mutex> l(fecMutex_);
    conn_.send(packet, out);
    return 0;
}

void FecChannelStage::input(uint8_t, const std::string& data, std::vector<std::string>& deliver,
                            std::vector<std::string>& sendBack) {
    std::lock_guard<std::mutex> l(fecMutex_);
    conn_.input(data, deliver, sendBack);
}

}  // namespace qor::udpcomm
