#pragma once
// A client made of the bare session codecs, for driving the server core
// packet by packet in tests (no threads, no resend, no session state beyond
// keys and ids).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/session/codec.h"

namespace qor::testsrv {

struct ParsedDatagram {
    bool valid = false;  // the outer layer opened
    std::uint8_t channel = 0;
    udpcomm::SessionPacketHeader header;  // channel 0 only
    std::string body;                     // raw body after the header (channel 0) or channel bytes
    std::optional<std::string> fields;    // opened sealed body (after its seqId), when it opens
};

class RawClient {
public:
    RawClient(std::string serverPub, std::string datagramKey, std::uint32_t seed = 1);

    const std::string& clientPub() const { return keys_.pub; }
    const std::string& sessionKey() const { return sessionKey_; }
    std::uint64_t sessionId = 0;
    std::string serverPub;

    std::string handshake(std::uint32_t seqId, const std::string& deviceId = "dev-1");
    // A sealed control packet with the current sessionId.
    std::string sealed(std::uint8_t cmdtype, std::uint32_t seqId, const std::string& fields);
    // The packets of one call (cmdtype 4, or 5 when oneWay), fragmented like
    // the client does; fragment seqIds come from nextSeq.
    std::vector<std::string> call(std::uint32_t reqId, const std::string& method, const std::string& body,
                                  bool oneWay, std::uint32_t& nextSeq);
    std::string ack(std::uint32_t seqId, const std::vector<udpcomm::AckPair>& pairs);
    std::string channel(std::uint8_t id, const std::string& packet);
    std::string frame(const std::string& content);

    ParsedDatagram parse(const std::string& datagram) const;
    std::string openChannel(const std::string& bytes) const;

private:
    std::string datagramKey_;
    udpcomm::EccKeyPair keys_;
    std::string sessionKey_;
    udpcomm::RandFn rand_;
    std::uint32_t state_;
};

}  // namespace qor::testsrv
