/*
 * Builds a client's datagrams one at a time and takes the server's apart, leaving sending,
 * resending and sequence numbers to the caller. handshake() passes the session key to the server;
 * sealed(), call(), ack() and channel() then rely on that key. They also send whatever sessionId
 * holds, so it must be set from the handshake's answer first. Everything built passes through
 * frame(), which parse() undoes on receipt.
 */
#include "testing/accessserver/raw_client.h"

#include "transport/base/compress.h"
#include "transport/base/pack.h"

namespace qor::testsrv {

namespace uc = qor::udpcomm;

RawClient::RawClient(std::string pub, std::string datagramKey, std::uint32_t seed)
    : serverPub(std::move(pub)), datagramKey_(std::move(datagramKey)), state_(seed) {
    uc::ensureSodium();
    // The key pair and session key are new for each client; the seed fixes only the numbers used
    // for framing.
    keys_ = uc::generateEccKeyPair();
    sessionKey_ = uc::newUuidText();
    // Seed 1 gives 8419 first. The lambda holds this, so the object must stay where it was
    // constructed.
    rand_ = [this] { return (state_ = state_ * 1103515245u + 12345u) >> 17; };
}

std::string RawClient::frame(const std::string& content) {
    return uc::shufPacket(content, datagramKey_, rand_);
}

std::string RawClient::handshake(std::uint32_t seqId, const std::string& deviceId) {
    uc::HandshakeFields f{serverPub, sessionKey_, deviceId, "", "", ""};
    // The public key goes along so that the server can derive the shared key. The IV comes from
    // seqId, so the header below must carry the same number.
    uc::HandshakeRequest r{serverPub, keys_.pub,
                           uc::sharedKeyEncrypt(uc::encodeHandshakeFieldsText(f), keys_.priv, serverPub,
                                                uc::seqIdIvText(seqId))};
    uc::SessionPacketHeader h;
    h.seqId = seqId;
    h.netTag = 3;
    h.cmdtype = uc::CMD_SESSION_INIT_REQ;
    // No session exists yet, so this is 0 whatever sessionId holds.
    h.sessionId = 0;
    return frame(std::string(1, '\0') + uc::encodePacketHeader(h) + uc::encodeHandshakeRequest(r));
}

std::string RawClient::sealed(std::uint8_t cmdtype, std::uint32_t seqId, const std::string& fields) {
    uc::SessionPacketHeader h;
    h.seqId = seqId;
    h.cmdtype = cmdtype;
    h.sessionId = sessionId;
    // The leading zero byte is the channel: 0 marks a control packet, which parse() expects to
    // start with a header.
    return frame(std::string(1, '\0') + uc::buildSealedPacket(h, sessionKey_, fields));
}

std::vector<std::string> RawClient::call(std::uint32_t reqId, const std::string& method,
                                         const std::string& body, bool oneWay, std::uint32_t& nextSeq) {
    std::vector<std::string> out;
    const std::uint8_t type = oneWay ? uc::CMD_RPC_NTF : uc::CMD_RPC_REQ;
    // nextSeq moves on with each number drawn, so passing the same counter to the next call avoids
    // reusing one.
    for (const auto& f :
         uc::cutMessage(uc::encodeCallData(method, body), reqId, type, [&] { return nextSeq++; }))
        out.push_back(sealed(f.cmdtype, f.seqId, f.fields));
    return out;
}

std::string RawClient::ack(std::uint32_t seqId, const std::vector<uc::AckPair>& pairs) {
    return sealed(uc::CMD_RPC_ACK, seqId, uc::encodeAckFields(pairs));
}

// id must not be 0, or the packet would be taken for a control packet.
std::string RawClient::channel(std::uint8_t id, const std::string& packet) {
    return frame(std::string(1, static_cast<char>(id)) +
                 uc::encodeClientChannelData(sessionKey_, sessionId, packet));
}

ParsedDatagram RawClient::parse(const std::string& datagram) const {
    ParsedDatagram p;
    std::string content;
    try {
        content = uc::deShufPacket(datagram, datagramKey_);
    } catch (qor::PACKRETCODE) {
        return p;  // not a frame: p.valid stays false
    } catch (const std::exception&) {
        return p;
    }
    if (content.empty()) return p;
    p.valid = true;
    p.channel = static_cast<std::uint8_t>(content[0]);
    if (p.channel != 0) {
        // Left encoded; openChannel() deciphers it.
        p.body = content.substr(1);
        return p;
    }
    // One channel byte and a 16-byte header make 17; exactly 17 is a valid packet with an empty
    // body.
    if (content.size() < 17) {
        p.valid = false;
        return p;
    }
    p.header = uc::decodePacketHeader(content.substr(1, 16));
    p.body = content.substr(17);
    // Bodies of the clear types are not sealed, so they stay in body alone and fields is left
    // unset.
    if (!uc::isClearBodyType(p.header.cmdtype) && !p.body.empty())
        p.fields = uc::openControlBody(sessionKey_, p.header.seqId, p.body);
    return p;
}

std::string RawClient::openChannel(const std::string& bytes) const {
    return uc::decodeServerChannelData(sessionKey_, bytes);
}

}  // namespace qor::testsrv
