#pragma once
// Pure codecs of the UDP session protocol: the outer datagram frame, the
// 16-byte control header, the enciphered control body, acknowledgement pairs,
// fragment cutting and reassembly, channel datagrams and the handshake bodies.
// No sockets, no threads and no global state: keys and random sources are
// passed in, so both the client session and a test server can use them.
//
// Readers throw qor::PACKRETCODE (PACKRET_SHORT_BUFFER) on cut input.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/net/string_cipher.h"

namespace qor::udpcomm {

// ---- constants ------------------------------------------------------------

inline constexpr uint32_t FORMAT_TAG_CHECKED = 0x31C7F07Bu;
inline constexpr uint32_t FORMAT_TAG_UNCHECKED = 0xE4A79F2Du;
inline constexpr const char* DATAGRAM_IV_TEXT = "Jw5%Tq8!Kd2@Pz6#";
inline constexpr const char* CHANNEL_IV_TEXT = "5813926474159362";

inline constexpr size_t SESSION_HEADER_SIZE = 16;
inline constexpr size_t FRAGMENT_SIZE = 1300;
inline constexpr uint8_t DEFAULT_NET_TAG = 6;

enum CmdType : uint8_t {
    CMD_SESSION_INIT_REQ = 0,
    CMD_SESSION_INIT_RSP = 1,
    CMD_SESSION_FAIL = 2,
    CMD_SERVER_PUBKEY_CHANGED = 3,
    CMD_RPC_REQ = 4,
    CMD_RPC_NTF = 5,
    CMD_RPC_RSP = 6,
    CMD_RPC_REQ_FRAG = 7,
    CMD_RPC_REQ_FRAG_LAST = 8,
    CMD_RPC_NTF_FRAG = 9,
    CMD_RPC_NTF_FRAG_LAST = 10,
    CMD_RPC_RSP_FRAG = 11,
    CMD_RPC_RSP_FRAG_LAST = 12,
    CMD_RPC_ACK = 13,
    CMD_NAT_IP_CHANGED = 14,
    CMD_RPC_FAIL_RSP = 16,
    CMD_FRAG = 17,
    CMD_FRAG_LAST = 18,
    CMD_SESSION_CLOSE = 19,
    CMD_RPC_RSP_SESSION_FAIL = 23,
    CMD_RPC_RSP_SESSION_FAIL_FRAG = 24,
    CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST = 25,
};

enum ChannelId : uint8_t {
    CHANNEL_CONTROL = 0,
    CHANNEL_IP_PACKET = 1,
    CHANNEL_KCP_TCP = 2,
    CHANNEL_NESTED = 3,
    CHANNEL_KCP_DATA = 33,
    CHANNEL_KCP_TCP_IN = 34,
    CHANNEL_FEC = 65,
    CHANNEL_FEC2 = 81,
};

// True for the cmdtypes whose body carries the seqId of the first fragment.
bool isLastFragmentType(uint8_t cmdtype);
// True for every fragment cmdtype (7-12, 17, 18, 24, 25).
bool isFragmentType(uint8_t cmdtype);
// Bodies of these cmdtypes travel in clear (handshake request, fail, key
// change, NAT change).
bool isClearBodyType(uint8_t cmdtype);
// Fragment cmdtypes (middle, last) for a whole-message cmdtype:
// 4 -> 7/8, 5 -> 9/10, 6 -> 11/12, 23 -> 24/25, any other -> 17/18.
std::pair<uint8_t, uint8_t> fragmentTypesFor(uint8_t cmdtype);
// The whole-message cmdtype a fragment cmdtype joins into (the inverse of
// fragmentTypesFor, 17/18 joining into 16); the cmdtype itself otherwise.
uint8_t joinedTypeOf(uint8_t cmdtype);

// The client's receive rules, by cmdtype of a server packet.
// Bodies the server sends in clear (fail, key change, NAT change).
bool isServerClearBodyType(uint8_t cmdtype);
// Packets that bypass the receive window: never checked as duplicates,
// marked or acknowledged (fail, NAT change).
bool bypassesRecvWindow(uint8_t cmdtype);
// Packets acknowledged as soon as they are read: every packet with an
// enciphered body except the init reply (acknowledged by its handler once it
// matches) and acks themselves.
bool isAckedOnReceipt(uint8_t cmdtype);
// Fragment cmdtypes a server sends (every fragment type but 7/8).
bool isServerFragmentType(uint8_t cmdtype);

// ---- outer frame ----------------------------------------------------------

// Returns values 0..32767, like the C library's rand().
using RandFn = std::function<uint32_t()>;
// A thread-safe default source (seeded from the system's random source).
RandFn defaultRand();

uint32_t crc32Value(const std::string& data);

// Wraps one content (channel byte + channel bytes) into a datagram.
std::string shufPacket(const std::string& content, const std::string& key, const RandFn& rnd);
// Unwraps a datagram; empty when it is not a valid frame (short, unknown tag,
// bad CRC); throws PACKRETCODE 3 when the frame's length fields are cut.
std::string deShufPacket(const std::string& datagram, const std::string& key);
// Same frame with the unchecked tag (never sent by the client; for tests and
// the test server's reference checks).
std::string shufPacketUnchecked(const std::string& content, const std::string& key, const RandFn& rnd);

// The same two with a prepared key (a session keeps one per key, so no key
// schedule is made per datagram). Same bytes as the text-key forms.
std::string shufPacket(std::string_view content, const qor::AesCbcKey& key, const RandFn& rnd);
// Unwraps into plain (the deciphered frame, reused between calls); the
// content is plain[offset, offset + length). False when the datagram is no
// valid frame, whatever the reason.
bool openFrame(const std::string& datagram, const qor::AesCbcKey& key, std::string& plain, size_t& offset,
               size_t& length);
// deShufPacket with a prepared key: the same result and the same throws.
std::string deShufPacket(const std::string& datagram, const qor::AesCbcKey& key);

// ---- control header -------------------------------------------------------

struct SessionPacketHeader {
    uint32_t seqId = 0;
    uint8_t netTag = DEFAULT_NET_TAG;
    uint8_t reserved1 = 0;
    uint8_t cmdtype = 0;
    uint8_t reserved2 = 0;
    uint64_t sessionId = 0;
};

std::string encodePacketHeader(const SessionPacketHeader& h);
// Throws PACKRETCODE 3 when fewer than 16 bytes are given.
SessionPacketHeader decodePacketHeader(const std::string& bytes);

// The 16-character IV text of a control body, derived from its seqId.
std::string seqIdIvText(uint32_t seqId);

// ---- body rule ------------------------------------------------------------

// Ciphertext of (u32 seqId + fields) under the session key and seqIdIvText.
std::string sealControlBody(const std::string& sessionKey, uint32_t seqId, const std::string& fields);
// Deciphers a control body; returns the bytes after the leading seqId
// (zero padding included), or nothing when the leading seqId differs.
std::optional<std::string> openControlBody(const std::string& sessionKey, uint32_t seqId,
                                           const std::string& body);
// Header followed by the sealed body: the channel-0 content without its
// channel byte.
std::string buildSealedPacket(const SessionPacketHeader& h, const std::string& sessionKey,
                              const std::string& fields);

// ---- small field helpers (big-endian) -------------------------------------

std::string beU32(uint32_t v);
std::string beU64(uint64_t v);
std::string stringField(const std::string& s);  // u32 length + bytes

// ---- acknowledgements -----------------------------------------------------

using AckPair = std::pair<uint32_t, uint32_t>;  // beginId, endId inclusive
// count byte (number of pairs mod 256) + pairs.
std::string encodeAckFields(const std::vector<AckPair>& pairs);
// Reads the count byte and that many pairs; throws PACKRETCODE 3 when cut.
std::vector<AckPair> decodeAckFields(const std::string& fields);

// ---- RPC data -------------------------------------------------------------

// Whole-message fields of cmdtypes 4, 5, 6, 16, 23: u32 reqId, string data.
std::string encodeMessageFields(uint32_t reqId, const std::string& data);
struct MessageFields {
    uint32_t reqId = 0;
    std::string data;
};
MessageFields decodeMessageFields(const std::string& fields);

// Call data: string method, string compressed body.
std::string encodeCallData(const std::string& method, const std::string& body);
struct CallData {
    std::string method;
    std::string body;  // decompressed
};
CallData decodeCallData(const std::string& data);

// ---- fragments ------------------------------------------------------------

struct OutFragment {
    uint32_t seqId = 0;   // header seqId
    uint8_t cmdtype = 0;  // header cmdtype
    std::string fields;   // body fields after the leading seqId
    bool isFragment = false;
};

// Cuts a message into packets of at most FRAGMENT_SIZE data bytes.
// count = size / 1300 + 1; one packet keeps cmdtype and seqId = reqId (the
// drawn seqId unused); several use the fragment cmdtypes and drawn seqIds.
// nextSeqId is called count times.
std::vector<OutFragment> cutMessage(const std::string& data, uint32_t reqId, uint8_t cmdtype,
                                    const std::function<uint32_t()>& nextSeqId);

struct FragmentFields {
    uint32_t reqId = 0;
    uint32_t firstSeqId = 0;  // 0 unless a last-fragment cmdtype
    std::string fragment;
};
FragmentFields decodeFragmentFields(uint8_t cmdtype, const std::string& fields);

// Joins fragments of server messages. A group completes only when its last
// fragment (naming the first) was seen and every seqId from first to last
// is held (0 is skipped, as the sequence wraps from 0xFFFFFFFF to 1).
// Incomplete groups expire; the bytes held are capped.
class FragmentReassembler {
public:
    explicit FragmentReassembler(uint64_t maxAgeMs = 30000, size_t maxBytes = 8u << 20);
    // Adds one fragment; returns the joined message when the group completes.
    std::optional<std::string> add(uint32_t reqId, uint32_t seqId, uint32_t firstSeqId,
                                   const std::string& fragment, uint64_t nowMs);
    // Drops groups older than maxAgeMs.
    void expire(uint64_t nowMs);
    void clear();
    size_t groupCount() const { return groups_.size(); }
    size_t bytesHeld() const { return bytes_; }

private:
    struct Group {
        uint32_t firstSeqId = 0;
        uint32_t lastSeqId = 0;
        bool haveLast = false;
        std::map<uint32_t, std::string> fragments;
        uint64_t createdMs = 0;
        size_t bytes = 0;
    };
    std::optional<std::string> tryComplete(uint32_t reqId, Group& g);
    void dropGroup(std::map<uint32_t, Group>::iterator it);
    void enforceCap(uint32_t keepReqId);

    uint64_t maxAgeMs_;
    size_t maxBytes_;
    size_t bytes_ = 0;
    std::map<uint32_t, Group> groups_;
};

// ---- channel datagrams ----------------------------------------------------

// Client to server, without the channel byte: sessionId, then the cipher of
// (flag 0, sessionId, compressed packet) with a length prefix.
std::string encodeClientChannelData(const std::string& sessionKey, uint64_t sessionId,
                                    const std::string& packet);
struct ClientChannelData {
    uint64_t sessionId = 0;       // in clear
    uint64_t innerSessionId = 0;  // inside the cipher
    uint8_t flag = 0;
    std::string packet;  // decompressed
};
ClientChannelData decodeClientChannelData(const std::string& sessionKey, const std::string& bytes);

// Server to client, without the channel byte: cipher of the compressed
// payload with a length prefix.
std::string encodeServerChannelData(const std::string& sessionKey, const std::string& packet);
std::string decodeServerChannelData(const std::string& sessionKey, const std::string& bytes);

// The whole client channel datagram in one buffer: the same bytes as
// shufPacket(char(channelId) + encodeClientChannelData(...), outer key, rnd),
// built with prepared keys and without intermediate copies.
std::string sealClientChannelDatagram(uint8_t channelId, uint64_t sessionId, std::string_view packet,
                                      const qor::AesCbcKey& sessionKey, const qor::AesCbcKey& outerKey,
                                      const RandFn& rnd);
// decodeServerChannelData with a prepared key, over a view of the bytes.
// Throws like the text-key form.
std::string decodeServerChannelData(const qor::AesCbcKey& sessionKey, std::string_view bytes);
// The same into out, whose capacity is reused (the receive path's form).
void decodeServerChannelDataInto(const qor::AesCbcKey& sessionKey, std::string_view bytes, std::string& out);
// The server's side with a prepared key (the test server's gateway, which
// meets every datagram of a tunnel); the text-key forms above call these.
ClientChannelData decodeClientChannelData(const qor::AesCbcKey& sessionKey, std::string_view bytes);
std::string encodeServerChannelData(const qor::AesCbcKey& sessionKey, std::string_view packet);

// ---- keys and handshake ---------------------------------------------------

struct EccKeyPair {
    std::string priv;  // 32 bytes
    std::string pub;   // 32 bytes
};
// Initialises libsodium once per process; false when it cannot.
bool ensureSodium();
EccKeyPair generateEccKeyPair();
// Raw X25519; empty when it fails (all-zero result, wrong sizes).
std::string x25519(const std::string& scalar, const std::string& peerPub);
// 16 random bytes as 32 hexadecimal digits (session keys, connection names).
std::string newUuidText();

std::string sharedKeyEncrypt(const std::string& plain, const std::string& priv, const std::string& peerPub,
                             const std::string& ivText);
std::string sharedKeyDecrypt(const std::string& cipher, const std::string& priv, const std::string& peerPub,
                             const std::string& ivText);

struct HandshakeFields {
    std::string serverKey;
    std::string sessionKey;
    std::string deviceId;
    std::string extra1;
    std::string extra2;
    std::string extra3;
};
std::string encodeHandshakeFieldsText(const HandshakeFields& f);
HandshakeFields decodeHandshakeFieldsText(const std::string& text);

// Clear body of cmdtype 0: string serverKey, string clientKey, string sealed.
struct HandshakeRequest {
    std::string serverKey;
    std::string clientKey;
    std::string sealed;
};
std::string encodeHandshakeRequest(const HandshakeRequest& r);
HandshakeRequest decodeHandshakeRequest(const std::string& body);

// Fields of cmdtype 1 after the seqId.
struct HandshakeReply {
    std::string clientKeyEcho;
    uint64_t sessionId = 0;
    std::string text;
    uint32_t requestSeqId = 0;
    uint64_t id = 0;
};
std::string encodeHandshakeReply(const HandshakeReply& r);
HandshakeReply decodeHandshakeReply(const std::string& fields);

// Clear body of cmdtype 3.
struct KeyChange {
    std::string newServerKey;
    std::string proof;
};
std::string encodeKeyChange(const KeyChange& k);
KeyChange decodeKeyChange(const std::string& body);

// Fields of cmdtypes 14 and 19 from the client: u64 sessionId, string key.
std::string encodeSessionKeyFields(uint64_t sessionId, const std::string& serverKey);
std::pair<uint64_t, std::string> decodeSessionKeyFields(const std::string& fields);

}  // namespace qor::udpcomm
