#pragma once
// What sits behind the session's data channels: the handler of inbound
// tunnel data, the stream and FEC stages, and the DNS diversion hook.
// The session's side is in session_channels.cpp.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qor::udpcomm {

// ---- channels ------------------------------------------------------------------

// What sendChannelNetPacket answers for a packet it has taken care of: sent,
// diverted, or dropped because no session is up. A stream stage answers with
// its own count, or a negative value when the session has to end.
inline constexpr int32_t kChannelPacketTaken = 0x40000;

// Receiver of inbound channel data (tunnel side).
class QorDataChannelBase {
public:
    virtual ~QorDataChannelBase() = default;
    virtual uint8_t channelId() const = 0;
    virtual void onChannelNetPacket(uint8_t channelId, const std::string& packet) = 0;
};

// A stream or FEC stage behind channels 33/34 or 65/81. Until one is set,
// traffic on those channels is dropped with a log line.
class IChannelStage {
public:
    virtual ~IChannelStage() = default;
    // Outbound packet -> datagram payloads to send on the channel; negative
    // result ends the session.
    virtual int32_t send(uint8_t channelId, const std::string& packet, std::vector<std::string>& out) = 0;
    // Inbound payload -> packets for the handler and payloads to send back.
    virtual void input(uint8_t channelId, const std::string& data, std::vector<std::string>& deliver,
                       std::vector<std::string>& sendBack) = 0;
    // Periodic work (retransmits, window probes), called by the session's
    // resend pass every tick once channel data has been sent, with the
    // pass's monotonic time, without the session mutex. What it appends to
    // out, as (channel id, payload), is sent in order.
    virtual void tick(uint64_t nowMs, std::vector<std::pair<uint8_t, std::string>>& out) {
        (void)nowMs;
        (void)out;
    }
};

// DNS diversion hook of channels 1/33/65/81: true when it took the packet.
class IDnsDiversion {
public:
    virtual ~IDnsDiversion() = default;
    virtual bool divert(uint8_t channelId, const std::string& packet) = 0;
};

}  // namespace qor::udpcomm
