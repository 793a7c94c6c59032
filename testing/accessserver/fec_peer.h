#pragma once
// The test server's side of the FEC data channels (65 and 81): one adaptive
// FEC connection per session, shared by both channels as on the client. It
// takes the client's FEC datagrams, answers with loss feedback, and, when
// echoing, sends every delivered payload back through its own FEC send on
// the channel it came from. Time comes from the server core's tick times.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/base/clock.h"
#include "transport/fec/fec_connection.h"

namespace qor::testsrv {

struct FecPeerStats {
    std::uint64_t datagramsIn = 0;
    std::uint64_t delivered = 0;  // payloads the peer's FEC input handed out
    std::uint64_t feedbackOut = 0;
    std::uint64_t datagramsOut = 0;
};

class FecPeer {
public:
    // One client datagram of a session; returns the FEC datagrams to send back
    // on the same channel, in order.
    std::vector<std::string> onDatagram(std::uint64_t sessionId, const std::string& datagram, bool echo,
                                        std::chrono::steady_clock::time_point now);
    void forget(std::uint64_t sessionId) { sessions_.erase(sessionId); }
    const FecPeerStats& stats() const { return stats_; }

private:
    // A clock that reads the time of the datagram being handled.
    class StepClock final : public qor::IClock {
    public:
        std::chrono::steady_clock::time_point steadyNow() const override { return now; }
        int64_t wallMicros() const override {
            return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        }
        std::chrono::steady_clock::time_point now{};
    };
    struct Session {
        std::unique_ptr<StepClock> clock = std::make_unique<StepClock>();
        std::unique_ptr<qor::wqx::FecAdaptiveConnection> conn;
    };

    std::map<std::uint64_t, Session> sessions_;
    FecPeerStats stats_;
};

}  // namespace qor::testsrv
