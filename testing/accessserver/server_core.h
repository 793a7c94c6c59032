#pragma once
// The test access server's protocol core: datagrams in, datagrams out, no
// sockets and no clock of its own. It answers handshakes with its own X25519
// key pair (made per run, or given), keeps one session per client ephemeral
// key, acknowledges and de-duplicates control packets, reassembles fragmented
// calls, answers them from a table of method handlers ("qauth", ".ping" and
// ".logout" built in), resends its own packets until acknowledged, echoes
// channel data on demand, and sends server-initiated packets (notification,
// close, fail, NAT change, key rotation) when asked. Each direction passes a
// fault line.
//
// Thread-safe: every public operation takes the core's mutex. The sink and
// the event callback are called with it held, so they must not call back
// into the core. Handlers run with it held too and get what they may touch
// in their context. In gateway mode (an IP packet handler installed) the
// channel-1 path opens, deciphers, enciphers and frames its packets outside
// the mutex, and calls the IP packet handler and the sink for channel-1 data
// without it, so a gateway can run one thread per direction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/accessserver/fec_peer.h"
#include "testing/accessserver/kcp_peer.h"
#include "testing/accessserver/udp_loop.h"
#include "testing/faults/faults.h"
#include "transport/net/string_cipher.h"
#include "transport/session/codec.h"

namespace qor::testsrv {

struct LoginEntry {
    std::uint64_t uid = 0;
    std::string token;
    std::int32_t code = 0;  // 0 logged in; 208, 210, ... as the service answers
};

struct CallRecord {
    std::uint64_t sessionId = 0;
    std::uint32_t reqId = 0;
    std::string method;
    std::string body;
    bool oneWay = false;
};

// What a handler decides for one call.
struct RpcOutcome {
    enum class Kind {
        Reply,          // cmdtype 6 (11/12 when large)
        Fail,           // cmdtype 16 (17/18 when large): body is the reason text
        ReplyThenFail,  // cmdtype 23 (24/25 when large): reply, then the session is failed
        NoAnswer,       // nothing is sent (the packet is still acknowledged)
    };
    Kind kind = Kind::Reply;
    std::string body;
    bool closeAfter = false;  // send a close (cmdtype 19) right after the answer
};

struct RpcContext {
    std::uint64_t sessionId = 0;
    Endpoint client;
    std::string deviceId;
    bool oneWay = false;
};

using RpcHandler = std::function<RpcOutcome(const std::string& body, RpcContext& ctx)>;

// Takes the IPv4 packets a logged-in session sends on channel 1 (the gateway
// mode); it may run with the core's lock held, so it must not call the core.
using IpPacketHandler = std::function<void(std::uint64_t sessionId, const std::string& packet)>;

struct ServerHooks {
    bool neverAnswerHandshake = false;
    bool neverAnswerLogin = false;
    bool closeAfterLogin = false;
    // Only the first N successful logins are closed right after their answer
    // (counted from the server's start; 0: none unless closeAfterLogin).
    int closeFirstLogins = 0;
    bool withholdAcks = false;
    // The next handshake under the current key is answered with a key change
    // (cmdtype 3) to a fresh key pair instead of a reply.
    bool rotateKeyOnHandshake = false;
    bool echoChannelData = false;  // send every channel datagram back on its channel
                                   // (on 65/81: every payload the FEC peer delivers)
    // A logged-in session whose proven datagrams come from a new address
    // (the client's NAT changed) is told so with a NAT-change notice (cmdtype 14).
    bool noticeMoves = false;
};

struct ServerConfig {
    std::string privateKey;   // 32 bytes; empty: a fresh key pair for this run
    std::string datagramKey;  // the outer layer's key; empty: the process setting
    std::vector<LoginEntry> logins;
    std::uint64_t seed = 1;  // frames, session ids and fault lines derive from it
    std::chrono::milliseconds resendInterval{150};
    int maxSends = 40;   // a packet is given up after this many sends
    FaultSpec inbound;   // client -> server
    FaultSpec outbound;  // server -> client
    ServerHooks hooks;
};

struct SessionInfo {
    std::uint64_t sessionId = 0;
    std::string clientKey;
    Endpoint client;
    std::string deviceId;
    bool connected = false;  // handshake answered
    bool loggedIn = false;
    bool closedByClient = false;
    bool closedByServer = false;
    std::vector<std::uint64_t> loginSeqs;
    std::uint64_t uid = 0;
    std::uint64_t channelPacketsIn = 0;
    std::size_t unackedOut = 0;  // server packets waiting for the client's ack
};

struct ServerStats {
    std::uint64_t datagramsIn = 0;
    std::uint64_t badFrames = 0;  // outer layer rejected
    std::uint64_t badBodies = 0;  // control body failed to open / parse
    std::uint64_t unknownSession = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t handshakes = 0;
    std::uint64_t acksSent = 0;
    std::uint64_t resends = 0;
    std::uint64_t givenUp = 0;
    std::uint64_t channelIn = 0;
    std::uint64_t channelDropped = 0;  // channel 1 before the login (gateway mode)
    std::uint64_t datagramsOut = 0;
    FecPeerStats fec;  // the FEC peer of channels 65 and 81
};

class AccessServerCore {
public:
    // to, datagram, and whether it should leave from the second address.
    using Sink = std::function<void(const Endpoint& to, const std::string& datagram, bool altSource)>;
    using EventFn = std::function<void(const std::string& line)>;

    AccessServerCore(ServerConfig config, Sink sink, EventFn onEvent = nullptr);

    // The current public key (it changes when a key rotation happens).
    std::string publicKey() const;

    void onDatagram(const std::string& datagram, const Endpoint& from, SteadyTime now);
    // Resends due packets and releases delayed datagrams of both fault lines.
    void onTick(SteadyTime now);

    // Installs (or, with an empty handler, removes) the handler of a method.
    // A "qauth" handler replaces the built-in login-table answer; ".ping" and
    // ".logout" have built-in handlers that can be replaced the same way.
    // Handlers run with the core's lock held: they must not call the core.
    void setHandler(const std::string& method, RpcHandler handler);
    void setHooks(const ServerHooks& hooks);
    // Installs (or, with an empty handler, removes) the taker of channel-1
    // packets. While one is installed, channel-1 data of a session that is
    // not logged in is dropped (counted in channelDropped) and nothing on
    // channel 1 is echoed.
    void setIpPacketHandler(IpPacketHandler handler);
    ServerHooks hooks() const;
    std::vector<LoginEntry> logins() const;
    void setLogins(const std::vector<LoginEntry>& logins);
    void setFaults(const FaultSpec& inbound, const FaultSpec& outbound);
    // What the two fault lines did: client -> server, server -> client.
    std::pair<FaultStats, FaultStats> faultStats() const;

    // Server-initiated packets; false when the session is unknown.
    bool sendNotification(std::uint64_t sessionId, const std::string& method, const std::string& body,
                          SteadyTime now);
    bool sendClose(std::uint64_t sessionId, SteadyTime now);      // cmdtype 19
    bool sendFail(std::uint64_t sessionId, SteadyTime now);       // cmdtype 2
    bool sendNatChange(std::uint64_t sessionId, SteadyTime now);  // cmdtype 14
    bool sendChannelData(std::uint64_t sessionId, std::uint8_t channel, const std::string& packet,
                         SteadyTime now);

    // The KCP peer of channels 33/34 (made with the session's first datagram
    // there): closes one of its streams from the server side, and its counts.
    bool closeKcpStream(std::uint64_t sessionId, std::uint32_t streamId, SteadyTime now);
    std::optional<KcpPeerStats> kcpStats(std::uint64_t sessionId) const;

    std::vector<SessionInfo> sessions() const;
    std::optional<SessionInfo> session(std::uint64_t sessionId) const;
    std::vector<CallRecord> calls() const;
    ServerStats stats() const;

private:
    struct OutPacket {
        std::string content;  // channel byte + header + body
        int sends = 0;
        SteadyTime nextSend{};
    };
    struct Session {
        SessionInfo info;
        std::string sessionKey;
        // The session key prepared once: the gateway's threads share it
        // without the lock, and no datagram sets up a cipher of its own.
        std::shared_ptr<const qor::AesCbcKey> sessionCipher;
        std::string serverKeyUsed;  // the server public key the handshake named
        std::uint32_t seq = 0;
        std::set<std::uint32_t> recvWindow;
        std::map<std::uint32_t, OutPacket> outWait;
        udpcomm::FragmentReassembler reassembler;
    };
    struct KeyPair {
        std::string priv;
        std::string pub;
    };

    std::uint64_t nowMs(SteadyTime now) const;
    std::uint32_t nextSeq(Session& s);
    void event(const std::string& line);
    // The session proved itself from `from`: record the address, and tell a
    // session that moved when the hook asks for it (lock held).
    void follow(Session& s, const Endpoint& from, SteadyTime now);
    void natNotice(Session& s, SteadyTime now);
    void process(const std::string& datagram, const Endpoint& from, SteadyTime now);
    // The content of a datagram's frame; false (why: a text for the event
    // line, or empty) when it is no valid frame. Needs no lock.
    bool openDatagram(const std::string& datagram, std::string& content, std::string& why) const;
    void processContent(const std::string& content, const Endpoint& from, SteadyTime now);
    void processGateway(const std::string& datagram, const Endpoint& from, SteadyTime now);
    void handleHandshake(const udpcomm::SessionPacketHeader& h, const std::string& body, const Endpoint& from,
                         SteadyTime now);
    void handleControl(Session& s, const udpcomm::SessionPacketHeader& h, const std::string& fields,
                       SteadyTime now);
    void handleCall(Session& s, std::uint32_t reqId, const std::string& data, bool oneWay, SteadyTime now);
    void handleChannel(std::uint8_t channel, const std::string& bytes, const Endpoint& from, SteadyTime now);
    void answer(Session& s, std::uint32_t reqId, const RpcOutcome& out, SteadyTime now);
    // Sends one message of the given whole-message cmdtype, cut into fragments
    // when it is large; every packet is kept for resend.
    void sendMessage(Session& s, std::uint8_t cmdtype, std::uint32_t reqId, const std::string& data,
                     SteadyTime now);
    void sendKept(Session& s, std::uint32_t seqId, std::string content, SteadyTime now);
    void sendAck(Session& s, std::uint32_t seqId, SteadyTime now);
    void sendContent(const Endpoint& to, const std::string& content, SteadyTime now);
    void releaseOut(std::vector<Released> out);
    void ackRange(Session& s, std::uint32_t begin, std::uint32_t end);
    void closeOut(Session& s, SteadyTime now);
    Session* find(std::uint64_t sessionId);
    void kcpInput(Session& s, std::uint8_t channel, const std::string& payload, SteadyTime now);
    void kcpSend(Session& s, KcpPeer::Out& out, SteadyTime now);
    const KeyPair* keyFor(const std::string& pub) const;
    RpcOutcome login(const std::string& body, RpcContext& ctx, Session& s);

    mutable std::mutex mu_;
    ServerConfig cfg_;
    int loginsClosed_ = 0;  // logins closed under closeFirstLogins
    Sink sink_;
    EventFn onEvent_;
    // The outer frame's key, prepared once.
    std::unique_ptr<const qor::AesCbcKey> datagramKey_;
    std::vector<KeyPair> keys_;  // every key of this run; the last is current
    std::string pub_;            // current public key
    std::mt19937 rng_;
    udpcomm::RandFn rand_;
    FaultLine in_;
    FaultLine out_;
    std::map<std::uint64_t, Session> sessions_;
    std::map<std::string, std::uint64_t> byClientKey_;
    std::map<std::string, RpcHandler> handlers_;
    std::shared_ptr<const IpPacketHandler> ipHandler_;  // shared: called outside the lock
    std::vector<CallRecord> calls_;
    ServerStats stats_;
    std::uint64_t nextSessionId_;
    FecPeer fec_;
    std::map<std::uint64_t, std::unique_ptr<KcpPeer>> kcpPeers_;
};

}  // namespace qor::testsrv
