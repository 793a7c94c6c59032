#pragma once
// The server side of a session's KCP stage (channels 33 and 34): the data
// connection echoes every message; the signal connection takes open signals
// and makes a stream per channel id, which echoes every message too. A
// stream the client finishes (its FIN, all delivered) is closed with a close
// signal; closeStream closes one from the server side with a FIN.
//
// No clock of its own: the core sets the time before each call.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/base/clock.h"
#include "transport/kcp/kcp_connection.h"

namespace qor::testsrv {

struct KcpPeerStats {
    std::uint64_t dataMessages = 0;    // channel 33 messages echoed
    std::uint64_t streamMessages = 0;  // channel 34 stream messages echoed
    std::uint64_t opens = 0;
    std::uint64_t clientFins = 0;
    std::uint64_t closeSignals = 0;  // close signals received from the client
    std::size_t openStreams = 0;
};

class KcpPeer {
public:
    using Out = std::vector<std::pair<std::uint8_t, std::string>>;  // channel, payload

    explicit KcpPeer(std::uint64_t sessionId);

    void setNow(std::chrono::steady_clock::time_point now) { clock_.now = now; }
    void input(std::uint8_t channel, const std::string& payload, Out& out);
    void tick(Out& out);
    bool closeStream(std::uint32_t id, Out& out);
    KcpPeerStats stats() const;

private:
    struct Clock : qor::IClock {
        std::chrono::steady_clock::time_point now{};
        std::chrono::steady_clock::time_point steadyNow() const override { return now; }
        int64_t wallMicros() const override {
            return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        }
    };
    void signalMessage(const std::string& m, Out& out);

    Clock clock_;
    std::uint64_t sessionId_;
    std::unique_ptr<kcp::KcpConnection> data_, signal_;
    std::map<std::uint32_t, std::unique_ptr<kcp::KcpConnection>> streams_;
    KcpPeerStats stats_;
};

}  // namespace qor::testsrv
