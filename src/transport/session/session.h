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

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transport/base/blocking_queue.h"
#include "transport/base/clock.h"
#include "transport/base/primitives.h"
#include "transport/session/codec.h"
#include "transport/session/udp_socket.h"

namespace qor::udpcomm {

// ---- events ----------------------------------------------------------------

inline constexpr int32_t SESSION_EVENT_NOTIFY = 0;
inline constexpr int32_t SESSION_EVENT_CLOSED = 1;

struct SessionEvent {
    int32_t kind = SESSION_EVENT_NOTIFY;
    std::string serverHostPort;  // closed events
    std::string method;          // notifications
    std::string body;            // notifications
    std::string connUuid;        // the session that posted it
};
using SessionEventQueue = qor::BlockingQueue<SessionEvent>;

// ---- completions -------------------------------------------------------------

// Completion of one call: exactly one of the two, once.
class RpcCallback {
public:
    virtual ~RpcCallback() = default;
    virtual void onResult(const std::string& body) = 0;
    virtual void onError(int32_t code, const std::string& reason) = 0;
};

class DefaultSyncRpcCallback : public RpcCallback {
public:
    DefaultSyncRpcCallback() : wait_(qor::WaitObject::create()) {}
    void onResult(const std::string& body) override;
    void onError(int32_t code, const std::string& reason) override;
    // 0 with reply set, the call's failure code, or 258 when nothing came in ms.
    int32_t wait(int32_t ms, std::string& reply);
    std::string reason() const;

private:
    mutable qor::Mutex m_;
    std::shared_ptr<qor::WaitObject> wait_;
    std::string result_;
    std::string reason_;
    int32_t code_ = -1;
};

class SessionCallBack {
public:
    virtual ~SessionCallBack() = default;
    virtual void onStartSuccess(const std::string& /*serverHostPort*/) {}
    virtual void onStartFail(const std::string& /*serverHostPort*/) {}
};

class DefaultSyncSessionCallback : public SessionCallBack {
public:
    explicit DefaultSyncSessionCallback(std::shared_ptr<qor::WaitObject> w) : wait_(std::move(w)) {}
    void onStartSuccess(const std::string&) override {
        result_ = 0;
        wait_->set();
    }
    void onStartFail(const std::string&) override {
        result_ = -1;
        wait_->set();
    }
    bool succeeded() const { return result_.load() == 0; }

private:
    std::shared_ptr<qor::WaitObject> wait_;
    std::atomic<int> result_{-1};
};

// ---- channels ------------------------------------------------------------------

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
    // Throws QorException: 258 when no reply in time, -1 when the call failed.
    std::string sendRpc(const std::string& method, const std::string& body, int32_t timeoutMs);
    void sendSessionPing();
    void sendSessionClose();

    // --- channels ---
    void setChannelHandler(std::shared_ptr<QorDataChannelBase> handler);
    std::shared_ptr<QorDataChannelBase> channelHandler(uint8_t channelId) const;
    void clearChannelHandlers();
    void setKcpStage(std::shared_ptr<IChannelStage> stage);
    // Adopts a stream stage shared with other sessions (its replies then go
    // out nested on channel 3). Empty: the session's own stage, which comes
    // with the stream layer; until then nothing changes.
    void attachKcpSessionMgr(std::shared_ptr<IChannelStage> shared);
    void setFecStage(std::shared_ptr<IChannelStage> stage);
    void setDnsDiversion(std::shared_ptr<IDnsDiversion> dns);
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
    std::vector<std::shared_ptr<SUdpOutMsgData>> outPackets() const;
    std::string tmpClientPublicKey() const { return tmpKeys_.pub; }
    std::string sessionKeyForTests() const { return sessionKey_; }
    void setSeqCounterForTests(uint32_t v);
    UdpSocketPtr activeSocket() const;

    uint32_t nextSeqId();

private:
    friend class ResendPacketSessionMgr;
    class Lock;

    // datagram layer
    bool sendDatagram(const std::string& bytes, uint8_t channelId, bool failSessionOnError);
    // sockets
    void openSockets(UdpSocketPtr& v4, UdpSocketPtr& v6, std::string& addr4, std::string& addr6);
    // Puts freshly opened sockets in place (lock held); the replaced ones come
    // back in old4/old6 for the caller to close outside the lock.
    void installSockets(const UdpSocketPtr& v4, const UdpSocketPtr& v6, const std::string& addr4,
                        const std::string& addr6, UdpSocketPtr& old4, UdpSocketPtr& old6);
    void startReadLoops();
    void unRegistSelf();
    // reliability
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
    std::shared_ptr<SUdpOutMsgData> makeOut(uint32_t seqId, uint32_t reqId, std::string bytes, bool frag);
    void RecvedUdpPacket(const std::string& content, const std::string& source, const UdpSocketPtr& s);
    void processRpcAck(const std::string& fields);
    void processSessionFragData(const SessionPacketHeader& h, const std::string& fields);
    // handshake
    void sessionInitRsp(const SessionPacketHeader& h, const std::string& fields, const UdpSocketPtr& s);
    void processServerPubKeyChanged(const SessionPacketHeader& h, const std::string& body);
    // rpc
    void processRpcRsp(const SessionPacketHeader& h, const std::string& fields);
    void processRpcFailRsp(const std::string& fields);
    void processRpcNtf(const std::string& fields);
    void processSessionClose(const SessionPacketHeader& h);
    void processSessionFail(const SessionPacketHeader& h);
    void processSessionNatIpChanged(const SessionPacketHeader& h);
    void processSessionTimeouted();
    void expireCalls(uint64_t nowMs);
    void failAllCalls(const std::string& reason);
    void postEvent(const SessionEvent& e);
    void defer(std::function<void()> fn);
    // channels
    bool fromServer(const std::string& source) const;
    void channelDataInput(uint8_t channelId, const std::string& data);
    void printMessage(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void resetTiming();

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

    mutable qor::Mutex mutex_;
    mutable int lockDepth_ = 0;
    mutable std::vector<std::function<void()>> deferred_;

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
    bool kcpShared_ = false;
    std::shared_ptr<IChannelStage> fecStage_;
    std::shared_ptr<IDnsDiversion> dns_;
};

// ---- registry and threads ------------------------------------------------------------------

// One received datagram.
struct SRawRcvPacket {
    sockaddr_in addr4{};
    sockaddr_in6 addr6{};
    bool isIPv4 = true;
    uint64_t recvMs = 0;
    UdpSocketPtr socket;
    std::string data;
    std::shared_ptr<UdpClientSession> session;
};

void dispatchReceivedPacket(const std::shared_ptr<SRawRcvPacket>& packet);

// An entry of the registry's channel-data queue: payload for the channel-34
// input of the session named connUuid.
struct ChannelDataItem {
    std::string connUuid;
    std::string payload;
};

// Four workers that hand queued datagrams to their sessions. The receive
// threads handle datagrams inline, so nothing queues here on the normal
// road; the workers start with the first push.
class PacketWorkerPool {
public:
    static PacketWorkerPool& getInstance();
    void start();  // marks the pool usable; threads start lazily
    bool push(std::shared_ptr<SRawRcvPacket> packet);
    void stop();

private:
    PacketWorkerPool() = default;
    void workerLoop(size_t index);

    std::mutex mutex_;
    bool started_ = false;
    bool threadsUp_ = false;
    bool stopped_ = false;
    size_t nextWorker_ = 0;
    std::vector<std::unique_ptr<qor::BlockingQueue<std::shared_ptr<SRawRcvPacket>>>> queues_;
    std::vector<std::thread> threads_;
};

// Process-wide registry of live sessions: one resend thread (30 ms tick) for
// all of them and one receive thread per open session socket. Lives for the
// whole process; its threads are stopped and joined at exit.
class ResendPacketSessionMgr {
public:
    static ResendPacketSessionMgr& getInstance();

    void Start();
    void RegistConnect(const std::shared_ptr<UdpClientSession>& s);
    void UnRegistConnect(const std::string& connUuid);
    void UnRegistSession(const std::shared_ptr<UdpClientSession>& s);
    std::shared_ptr<UdpClientSession> findSession(const std::string& connUuid);
    void startConnectReadLoop(const std::string& connUuid, const UdpSocketPtr& socket, bool isIPv4);
    void setLogCallback(UdpClientSession::LogCallback cb);
    void setResendRate(int64_t rate);
    int64_t resendBudget() const { return resendBudget_.load(); }
    size_t registeredCount();
    // Queues channel data for a session's channel-34 input; the loop that
    // drains the queue starts with the first push.
    bool pushChannelData(const ChannelDataItem& item);
    // Stops the resend thread, wakes and joins every receive thread.
    void stop();

private:
    ResendPacketSessionMgr() = default;
    void doResendPackLoop();
    void connectReadLoop(UdpSocketPtr socket, bool isIPv4, std::shared_ptr<UdpClientSession> session);
    void reapReaders();
    void handleChannelDataLoop();

    struct Reader;
    qor::RawMutex mutex_;
    std::map<std::string, std::shared_ptr<UdpClientSession>> registry_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> resendRate_{1048576};
    std::atomic<int64_t> resendBudget_{104857};
    UdpClientSession::LogCallback logCallback_;
    std::mutex threadsMutex_;
    std::condition_variable tickCv_;
    std::mutex tickMutex_;
    std::thread resendThread_;
    std::vector<std::unique_ptr<Reader>> readers_;
    qor::BlockingQueue<ChannelDataItem> channelDataQueue_;
    std::thread channelDataThread_;
};

}  // namespace qor::udpcomm
