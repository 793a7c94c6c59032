/*
 * Runs each datagram through its session's FEC connection, created on the first one.
 */
#include "testing/accessserver/fec_peer.h"

namespace qor::testsrv {

std::vector<std::string> FecPeer::onDatagram(std::uint64_t sessionId, const std::string& datagram, bool echo,
                                             std::chrono::steady_clock::time_point now) {
    Session& s = sessions_[sessionId];
    // Set before the connection is created or used, since it holds this clock.
    s.clock->now = now;
    if (!s.conn) s.conn = std::make_unique<qor::wqx::FecAdaptiveConnection>(s.clock.get());
    ++stats_.datagramsIn;
    std::vector<std::string> delivered, out;
    s.conn->input(datagram, delivered, out);
    // Counted before echoing adds to out: 1 feedback and 2 echo datagrams give feedbackOut 1,
    // datagramsOut 3.
    stats_.feedbackOut += out.size();
    stats_.delivered += delivered.size();
    if (echo)
        for (const auto& p : delivered)
            s.conn->send(p, out);
    stats_.datagramsOut += out.size();
    return out;
}

}  // namespace qor::testsrv
