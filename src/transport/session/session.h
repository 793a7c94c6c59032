#pragma once
// The client side of the UDP session protocol: one enciphered, acknowledged
// session to one access server.
//
// Use:
//   auto s = UdpClientSession::create("udp://10.0.0.1:443", serverPubKey32, opts);
//   ResendPacketSessionMgr::getInstance().RegistConnect(s);   // before start
//   auto q = std::make_shared<SessionEventQueue>();
//   if (s->startSession(q)) {                                // handshake, <= 5 s
//       std::string reply = s->sendRpc("qauth", body, 5000);  // throws QorException
//       s->asyncSendRpc("m", body, 3000, callback);           // exactly one completion
//       s->asyncSendRpcNoCallback(".ping", "ping", 10000);    // one way
//       s->setChannelHandler(handler);                        // inbound tunnel data
//       std::vector<std::string> out;
//       s->sendChannelNetPacket(CHANNEL_IP_PACKET, ipPacket, out);
//   }
//   s->sendSessionClose(); s->destroy();
//   ResendPacketSessionMgr::getInstance().UnRegistSession(s);
// Events (server notification, session closed) arrive in the owner's queue.
// Completions run on the session's threads without the session mutex held.

// The class is split by layer: session.cpp (core: construction, datagram
// layer, sockets, teardown, receive entry), session_handshake.cpp,
// session_reliability.cpp (out map, resend, acks, control receive path),
// session_rpc.cpp (calls and close), session_channels.cpp and
// session_dns.cpp. The registry and its threads are in session_mgr.h.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "transport/base/clock.h"
#include "transport/base/primitives.h"
#include "transport/dnsdivert/dns_diversion.h"
#include "transport/kcp/kcp_session_mgr.h"
#include "transport/session/codec.h"
#include "transport/session/session_channels.h"
#include "transport/session/session_rpc.h"
#include "transport/session/udp_socket.h"

namespace qor::udpcomm {

class ResendPacketSessionMgr;

// ---- options ---------------------------------------------------------------------

struct LocalBind {
    std::string address;        // dotted IPv4
    std::string interfaceName;  // for SO_BINDTODEVICE
};

struct UdpSessionOptions {
    std::string deviceId;
    std::string option1, option2;
    uint8_t appId = 22;
    uint8_t netType = 3;
    std::string option3, option4, option5, option6, option7, option8, option9, option10;

    // --- injection (defaults are the real facilities) ---
    const qor::IClock* clock = nullptr;  // durations and deadlines (steady)
    RandFn rand;                         // outer-layer filler and first seqId
    // When set, datagrams go here instead of sockets (no sockets are opened).
    std::function<bool(const std::string& datagram)> datagramSink;
    // Server resolution (host, port) -> socket-address byte strings.
    std::function<std::vector<std::string>(const std::string&, uint16_t)> resolver;
    // Local address of the default-route adapter for the IPv4 socket.
    std::function<std::optional<LocalBind>()> localAddress;
    // Tie the IPv4 socket to the interface that localAddress names, so that
    // the session's traffic stays off a tunnel's half-default routes. Not
    // applied to a loopback server, which no interface but lo reaches.
    bool bindToInterface = true;
    // Outer-layer key; empty: the process setting.
    std::string datagramKey;
    // How long startSession waits for the handshake.
    int32_t startTimeoutMs = 5000;
};

// ---- out packets ---------------------------------------------------------------------

struct SUdpOutMsgData {
    uint64_t sessionId = 0;
    uint32_t seqId = 0;
    uint32_t reqId = 0;
    int32_t sendCount = 0;
    uint64_t lastSendMs = 0;    // steady ms
    uint64_t nextResendMs = 0;  // steady ms
    uint64_t createdMs = 0;     // steady ms
    std::string bytes;          // header + sealed body
    bool isFragment = false;
    std::string instanceId;
};

// ---- the session ------------------------------------------------------------------------

class UdpClientSession : public std::enable_shared_from_this<UdpClientSession> {
public:
    using LogCallback = std::function<void(const std::string&)>;

    UdpClientSession(const std::string& serverEccPubKey, const std::string& serverHost, int serverPort,
                     const UdpSessionOptions& options);
    virtual ~UdpClientSession();
    UdpClientSession(const UdpClientSession&) = delete;
    UdpClientSession& operator=(const UdpClientSession&) = delete;

    // From a "udp://host:port" text; empty when the text has no host or port.
    static std::shared_ptr<UdpClientSession> create(const std::string& serverUrl,
                                                    const std::string& serverEccPubKey,
                                                    const UdpSessionOptions& options);

    // --- identity and state ---
    std::string getConnUuid() const { return connUuid_; }
    std::string serverHostPort() const;
    uint64_t sessionId() const;
    bool isConnected() const { return sessionId() != 0; }
    bool isTimedOut() const;
    void setLogCallback(LogCallback cb);

    // --- handshake ---
    // Registers nothing: register with ResendPacketSessionMgr first.
    bool startSession(std::shared_ptr<SessionEventQueue> queue);
    void asyncStartSession();
    void resetNet(uint8_t netType, bool reopenSockets);
    void destroy();

    // --- calls ---
    uint32_t asyncSendRpc(const std::string& method, const std::string& body, int32_t timeoutMs,
                          std::shared_ptr<RpcCallback> callback);
    uint32_t asyncSendRpcNoCallback(const std::string& method, const std::string& body, int32_t timeoutMs);
    // Throws QorException: 258 when no reply in time, kCallFailed (-1) when
    // the call failed, with the failure's reason as its message.
    std::string sendRpc(const std::string& method, const std::string& body, int32_t timeoutMs);
    void sendSessionPing();
    // The session ping's periodic place (the resend pass), for a session that
    // has carried channel data: the first ping goes one interval after the
    // pass first sees it connected, then one per interval.
    void keepSessionAlive();
    void sendSessionClose();

    // --- channels ---
    void setChannelHandler(std::shared_ptr<QorDataChannelBase> handler);
    std::shared_ptr<QorDataChannelBase> channelHandler(uint8_t channelId) const;
    void clearChannelHandlers();
    void setKcpStage(std::shared_ptr<IChannelStage> stage);
    // The stream manager of channels 33/34, once per session: mgr given, it
    // is adopted (its replies then go out nested on channel 3); empty, one
    // is made for this session's id. A second attach keeps the first.
    void attachKcpSessionMgr(std::shared_ptr<qor::kcp::KcpSessionMgr> mgr);
    void createKcpSessionMgr() { attachKcpSessionMgr(nullptr); }
    std::shared_ptr<qor::kcp::KcpSessionMgr> kcpSessionMgr() const;
    // Switches delivery of one TCP stream on or off; what is ready goes to
    // the handler of channel 2.
    void deliverKcpOutput(uint32_t localIp, uint16_t localPort, uint32_t remoteIp, uint16_t remotePort,
                          bool enable);
    // Replaces the FEC stage the session made for itself (tests).
    void setFecStage(std::shared_ptr<IChannelStage> stage);
    void setDnsDiversion(std::shared_ptr<IDnsDiversion> dns);

    // --- DNS diversion (session_dns.cpp) ---
    // Switches the diversion on with this configuration. Each diverted query
    // leaves on a socket of its own (random source port, read like the
    // session's own sockets) that is closed once the query is answered or
    // forgotten. Until it is called every DNS query goes through the tunnel.
    bool configureDnsDiversion(const DnsDivertConfig& config);
    // Forgets diverted queries left unanswered for 10 s (the resend pass).
    void expirePendingDnsQueries();
    // The socket of the query in flight with this upstream id, if any.
    UdpSocketPtr dnsQuerySocket(uint16_t id) const;
    size_t dnsQuerySocketCount() const;
    int32_t sendChannelNetPacket(uint8_t channelId, const std::string& packet, std::vector<std::string>& out);
    bool sendChannelData(const std::string& packet, uint8_t channelId);
    bool sendOnChannel(const std::string& packet, uint8_t channelId) {
        return sendChannelData(packet, channelId);
    }
    void sendNested(const std::string& data);

    // --- driven by ResendPacketSessionMgr (tests call them directly) ---
    virtual void handleRcvedUdpPacket(const std::string& datagram, const sockaddr_in& addr4,
                                      const sockaddr_in6& addr6, bool isIPv4, const UdpSocketPtr& s);
    virtual void handleChannelData(const std::string& data);
    void reSendOutPacktes(uint64_t nowMs, int64_t budget);
    uint64_t nowMs() const;
    int64_t steadyNs() const;

    // --- inspection (diagnostics and tests) ---
    struct Stats {
        size_t outWaiting = 0;
        int64_t bytesInFlight = 0;
        size_t sentFragGroups = 0;
        size_t pendingCalls = 0;
        size_t recvWindow = 0;
        size_t recvFragGroups = 0;
        int32_t rttEstimateMs = 0;
        uint32_t seqCounter = 0;
        bool logining = false;
    };
    Stats stats() const;
    // The tunnel's packets on their way out so far: queued for the sealing
    // and wire threads, sent by their caller past the queues, and dropped by
    // the client's own queues (the reader's fair hand-over, the wire's).
    struct TunnelCounts {
        uint64_t queued = 0, direct = 0, droppedAtHandOver = 0, droppedAtWire = 0;
    };
    TunnelCounts tunnelCounts() const;
    std::vector<std::shared_ptr<SUdpOutMsgData>> outPackets() const;
    std::string tmpClientPublicKey() const { return tmpKeys_.pub; }
    std::string sessionKeyForTests() const { return sessionKey_; }
    void setSeqCounterForTests(uint32_t v);
    UdpSocketPtr activeSocket() const;

    uint32_t nextSeqId();

private:
    friend class ResendPacketSessionMgr;  // session_mgr.h
    class Lock;

    // One datagram on its way out: sealed and sent under the send lock.
    struct Outgoing {
        uint8_t channel = 0;
        bool channelData = false;  // bytes is a channel payload, sealed under the session key on the way
        uint64_t sessionId = 0;    // channel data: the id it leaves under
        std::string bytes;         // control: header and sealed body
        const std::string* ref = nullptr;  // sent at once: the caller's bytes, not copied
        bool failSessionOnError = true;
        uint64_t gen = 0;  // queued: outGen_ then (the out map it was made for)
    };
    enum class WireResult { sent, notOpen, failed };
    class WireHold;

    // core (session.cpp): datagram layer, sockets, logging, completions
    bool sendDatagram(const std::string& bytes, uint8_t channelId, bool failSessionOnError);
    // Sends o now, or, when this thread holds the session mutex, queues it to
    // go once the mutex is let go (in the order the state gave it).
    bool send(Outgoing o);
    // Sends o at once; this thread does not hold the session mutex.
    bool sendNow(const Outgoing& o);
    // Seals and sends o; the send lock is held, the session mutex is not.
    WireResult putOnWire(const Outgoing& o);
    // Sends the queued datagrams in order (after the session mutex is let go).
    void flushOutgoing();
    void openSockets(UdpSocketPtr& v4, UdpSocketPtr& v6, std::string& addr4, std::string& addr6);
    // Puts freshly opened sockets in place (lock held); the replaced ones come
    // back in old4/old6 for the caller to close outside the lock.
    void installSockets(const UdpSocketPtr& v4, const UdpSocketPtr& v6, const std::string& addr4,
                        const std::string& addr6, UdpSocketPtr& old4, UdpSocketPtr& old6);
    void startReadLoops();
    void unRegistSelf();
    bool fromServer(const std::string& source) const;
    bool fromServerLocked(const sockaddr_in& addr4, const sockaddr_in6& addr6, bool isIPv4) const;
    void printMessage(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void postEvent(const SessionEvent& e);
    void defer(std::function<void()> fn);
    // handshake (session_handshake.cpp)
    void sessionInitRsp(const SessionPacketHeader& h, const std::string& fields, const UdpSocketPtr& s);
    void processServerPubKeyChanged(const SessionPacketHeader& h, const std::string& body);
    void processSessionNatIpChanged(const SessionPacketHeader& h);
    // reliability (session_reliability.cpp)
    void resetTiming();
    std::shared_ptr<SUdpOutMsgData> makeOut(uint32_t seqId, uint32_t reqId, std::string bytes, bool frag);
    void buildSendRequest(uint32_t reqId, uint8_t cmdtype, const std::string& data);
    void saveOutPacketArray(uint32_t reqId, std::vector<std::shared_ptr<SUdpOutMsgData>> packets);
    void saveOutPacket(const std::shared_ptr<SUdpOutMsgData>& p);
    void removeOutPacket(uint32_t seqId);
    void clearOutPackets();
    void ackSeqId(uint32_t id);
    void sendAck(uint32_t seqId);
    void ackPacketRange2Server(const std::vector<AckPair>& pairs);
    bool isDuplicateSeqId(uint32_t id) const;
    bool markSeqIdReceived(uint32_t id);
    void clearRecvWindow();
    void processRpcAck(const std::string& fields);
    void RecvedUdpPacket(const std::string& content, const std::string& source, const UdpSocketPtr& s);
    // calls and close (session_rpc.cpp)
    void processRpcRsp(const SessionPacketHeader& h, const std::string& fields);
    void processRpcFailRsp(const std::string& fields);
    void processRpcNtf(const std::string& fields);
    void processSessionFragData(const SessionPacketHeader& h, const std::string& fields);
    void expireCalls(uint64_t nowMs);
    void failAllCalls(const std::string& reason);
    void processSessionClose(const SessionPacketHeader& h);
    void processSessionFail(const SessionPacketHeader& h);
    void processSessionTimeouted();
    // channels (session_channels.cpp); the session mutex is held. What is
    // for a handler is collected and handed over once the mutex is let go.
    struct Delivery {
        std::shared_ptr<QorDataChannelBase> handler;
        uint8_t channel = 0;
        std::string packet;
    };
    void channelDataInput(uint8_t channelId, const std::string& data, std::vector<Delivery>& deliveries);
    void kcpTcpInput(const std::string& data, std::vector<Delivery>& deliveries);
    int32_t sendThroughStages(uint8_t channelId, const std::string& packet, std::vector<std::string>& out);
    static void deliver(std::vector<Delivery>& deliveries);
    // The tunnel's packets (channel 1) on their way out: the adapter's reader
    // queues them, the session's sealing thread seals them and its wire thread
    // sends them (session_channels.cpp). False when this session has no shared
    // owner: the caller then sends the packet itself.
    struct TunnelOut;
    bool queueTunnelPacket(uint64_t sessionId, const std::string& packet);
    static void tunnelSealLoop(std::shared_ptr<TunnelOut> q, std::weak_ptr<UdpClientSession> self);
    static void tunnelWireLoop(std::shared_ptr<TunnelOut> q, std::weak_ptr<UdpClientSession> self);
    // Sends sealed tunnel datagrams, in order, with as few system calls as the
    // kernel takes; a failure on the session's current socket ends the session.
    void sendSealedTunnel(const std::vector<std::string>& datagrams);
    void stopTunnelSender();
    // The statistics line of the tunnel's packets, once per kTunnelStatsMs
    // while it carries any (resend pass, under the mutex).
    void logTunnelStatistics(uint64_t nowMs);

    struct RpcMsgCallNode {
        std::shared_ptr<RpcCallback> callback;
        uint32_t reqId = 0;
        uint64_t deadlineMs = 0;
        uint64_t createdMs = 0;
    };

    // fixed at construction
    UdpSessionOptions options_;
    const qor::IClock* clock_;
    RandFn rand_;
    std::string datagramKey_;
    std::string serverHost_;
    int serverPort_;
    EccKeyPair tmpKeys_;
    std::string sessionKey_;
    std::string connUuid_;
    std::string deviceId_;
    bool keysOk_ = false;
    // Prepared ciphers of the outer datagram key and the session key: the
    // key schedules are made once per session, not once per datagram.
    std::unique_ptr<qor::AesCbcKey> datagramCipher_;
    std::unique_ptr<qor::AesCbcKey> sessionCipher_;
    // Has a lock of its own (see README.md, Locking).
    std::shared_ptr<TunnelOut> tunnelOut_;

    mutable qor::Mutex mutex_;
    mutable int lockDepth_ = 0;
    mutable std::vector<std::function<void()>> deferred_;
    // The send lock: datagrams are sealed and sent under it, one at a time,
    // never under the session mutex (see README.md, Locking).
    std::mutex wireMutex_;
    // The session whose send lock this thread holds, and the one whose queue
    // this thread is sending.
    static thread_local const UdpClientSession* wireHeldHere_;
    static thread_local const UdpClientSession* flushingHere_;

    // guarded by mutex_
    std::string serverEccPubKey_;
    UdpSocketPtr clientIpV4Fd_;
    UdpSocketPtr clientIpV6Fd_;
    std::string serverAddrV4_;
    std::string serverAddrV6_;
    std::shared_ptr<SessionCallBack> startCallback_;
    std::shared_ptr<SessionEventQueue> eventQueue_;
    uint64_t handshakeStartMs_ = 0;
    bool logining_ = false;
    uint64_t sessionId_ = 0;
    std::string sessionInstanceId_;
    uint64_t initRspMs_ = 0;
    uint32_t seqCounter_ = 1;
    uint8_t netType_;
    bool destroyed_ = false;
    bool timedOut_ = false;
    uint64_t sessionPingMs_ = 0;
    int32_t sessionPingIntervalSec_ = 30;
    uint64_t natChangeMs_ = 0;
    bool natChangeSeen_ = false;
    bool channelDataSent_ = false;
    bool linkOpen_ = false;  // sink mode: a server address was found
    uint64_t outGen_ = 0;    // bumped whenever the out map is emptied
    LogCallback logCallback_;

    mutable std::deque<Outgoing> outgoing_;  // datagrams queued under the mutex, in order
    std::map<uint32_t, std::shared_ptr<SUdpOutMsgData>> outWaitAckMap;
    std::map<uint32_t, std::set<uint32_t>> sentFragMap_;
    int64_t bytesInFlight_ = 0;
    int32_t sendWindowBytes_ = 0x80000;
    int32_t rttEstimateMs_ = 200;
    int32_t rttFloorMs_ = 150;
    int32_t rttCapMs_ = 600;
    std::set<uint32_t> recvSeqWindow_;
    FragmentReassembler recvFrags_;
    std::map<uint32_t, RpcMsgCallNode> rpcCallMap_;

    std::array<std::shared_ptr<QorDataChannelBase>, 256> channels_;
    std::shared_ptr<IChannelStage> kcpStage_;
    std::shared_ptr<qor::kcp::KcpSessionMgr> kcpMgr_;  // behind kcpStage_ once attached
    bool kcpShared_ = false;
    std::shared_ptr<IChannelStage> fecStage_;
    std::shared_ptr<IDnsDiversion> dns_;
    // DNS diversion (session_dns.cpp)
    std::shared_ptr<DnsDiversion> dnsDiversion_;
    std::map<uint16_t, UdpSocketPtr> dnsQuerySockets_;  // by upstream id
    bool sendDnsQuery(const DnsUpstreamQuery& query);
    // Diversion sockets carry only their query's reply.
    bool isDnsQuerySocket(const UdpSocketPtr& s, uint16_t& id) const;
    void handleDnsReply(const std::string& datagram, const sockaddr_in& from, uint16_t id);
    // Closes the sockets of queries no longer pending.
    void closeDoneDnsSockets();
    std::vector<UdpSocketPtr> takeDnsSockets();
};

}  // namespace qor::udpcomm
