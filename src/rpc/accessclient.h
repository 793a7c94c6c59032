// The process-wide client of the access server: connects and logs in
// ("qauth") across a server list, reports through IUdpAccessClientProtocol,
// carries tunnel packets on channel 1, passes notifications on, logs in
// again when a login is lost (the loss reported first; a bounded number of
// times when the server keeps closing it), and logs out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rpc/rpcproxy.h"
#include "rpc/serverlist.h"
#include "rpc/sessionowner.h"
#include "transport/base/interfaces.h"
#include "transport/session/session.h"

namespace qor {

// Hands inbound channel data to the application's receiver.
class UdpLoginDefaultQorUdpChannel : public udpcomm::QorDataChannelBase {
public:
    explicit UdpLoginDefaultQorUdpChannel(std::shared_ptr<IAccessDataChannelProtocol> receiver)
        : receiver_(std::move(receiver)) {}
    uint8_t channelId() const override { return id_; }
    void onChannelNetPacket(uint8_t channelId, const std::string& packet) override {
        if (receiver_) receiver_->onData(channelId, packet);
    }

private:
    uint8_t id_ = 1;
    std::shared_ptr<IAccessDataChannelProtocol> receiver_;
};

class UdpAccessClient;

class DefaultUdpLoginCallback : public ReplyForwarder<UdpAccessClient> {
public:
    using ReplyForwarder::ReplyForwarder;
};

class UdpAccessClient : public std::enable_shared_from_this<UdpAccessClient> {
public:
    // A session that the server closes is logged in again at most this many
    // times in a row, after a pause that doubles from the retry delay; then
    // the loss is reported as a failed login (kLoginSessionClosedCode). A
    // login that lasted kStableLoginMs gives the count back, and so does a
    // session lost otherwise (timed out, or no longer known to a server that
    // restarted): a path that keeps failing is logged in again for as long
    // as it takes.
    static constexpr int kMaxRelogins = 3;
    static constexpr uint64_t kStableLoginMs = 60000;
    static constexpr int32_t kSessionLostCode = kLoginSessionClosedCode;

    static std::shared_ptr<UdpAccessClient> instance();
    static std::shared_ptr<UdpAccessClient> create(SessionOwnerOptions options = {});
    virtual ~UdpAccessClient();

    bool start(std::shared_ptr<IUdpAccessClientProtocol> notify, const std::string& serverListText,
               const std::string& serverKey);
    void setPingInterval(int seconds);
    int setUserAndConnect(uint64_t uid, const std::string& token, const std::vector<std::string>& servers);
    void logout();
    void createLoginChannel(std::shared_ptr<IAccessDataChannelProtocol> receiver);
    // The session's answer (udpcomm::kChannelPacketTaken once the packet is
    // taken care of), kChannelPacketTaken also when there is no session.
    int sendChannelPacket(int channelId, const std::string& packet);
    // Switches delivery of one TCP stream of channel 34 on or off (the ready
    // data goes to the login channel as channel 2).
    void deliverKcpOutput(uint32_t localIp, uint16_t localPort, uint32_t remoteIp, uint16_t remotePort,
                          bool enable);

    void asyncCall(const std::string& method, const std::string& body, int timeoutMs,
                   std::shared_ptr<AsyncRpcCallbackBase> callback);
    void sendOneWay(const std::string& method, const std::string& body);
    void setTokenAndConnect(const std::string& token);
    void switchServers(const std::vector<std::string>& servers);
    void closeSession();
    // The way to the servers has changed (the network came back): a connect
    // or re-login under way starts its pass over at once, rather than
    // waiting out attempts sent while there was no way. Nothing while logged
    // in or out.
    void retryNow();
    std::string serverListText() const;
    void eraseServerKey();

    virtual void onResponse(uint64_t reqId, const std::string& body);
    virtual void onFailure(uint64_t reqId, int code);

    // Ends every thread and drops the session (tests, exit).
    void stop();

    // Keepalive tick and expiry pass (the threads call them).
    void checkAlive();
    void expireDeferredCalls();

    bool isConnected() const;
    bool isConnecting() const;
    // Threads of the client not yet joined (tests).
    size_t threadCount() { return owner_.threadCount(); }
    std::shared_ptr<udpcomm::UdpClientSession> session() const;
    std::vector<std::string> servers() const;
    size_t deferredCount() const;

    // "qauth" and its body for the next login (advances the login sequence).
    std::pair<std::string, std::string> buildLoginRequest();

protected:
    explicit UdpAccessClient(SessionOwnerOptions options);

private:
    int connect(const std::vector<std::string>& servers, int32_t delayMs = 0);
    void connectAndLoginLoop(uint64_t generation, uint64_t epoch, int32_t delayMs);
    // Runs fn on the application's receiver unless a logout (or stop) came
    // after `epoch` was read; reports run one at a time and logout waits for
    // the one under way.
    bool report(uint64_t epoch, const std::function<void(IUdpAccessClientProtocol&)>& fn);
    // What a close of the current session leads to (event thread).
    void onCurrentSessionClosed(bool byServer);
    bool tryServers(uint64_t generation, uint64_t epoch);
    bool connectOne(const std::string& host, int port, uint64_t generation, uint64_t epoch);
    void onConnected();
    void flushDeferredCalls();
    void sendPing();
    void sendLogout();
    void timeoutLoop();
    void eventLoop();
    void sendOnSession(uint64_t id, const std::string& method, const std::string& body, int32_t timeoutMs,
                       const std::shared_ptr<AsyncRpcCallbackBase>& cb);
    bool waitStop(int32_t ms, uint64_t generation);
    uint64_t nowMs() const { return owner_.nowMs(); }
    uint64_t nowSec() const { return owner_.nowSec(); }

    SessionOwner owner_;

    std::recursive_mutex reportMutex_;  // taken before mutex_, never while holding it
    mutable DeferringMutex mutex_;
    uint64_t nextReqId_ = 0;
    int reloginTries_ = 0;      // re-logins after server closes since the last stable login
    uint64_t loginAtMs_ = 0;    // when the current login succeeded
    bool loginHeld_ = false;    // a success was decided (and is reported or being reported)
    uint64_t reportEpoch_ = 0;  // a new value (logout, stop) drops every report not yet made
    std::string serverListText_;
    std::vector<std::string> servers_;
    bool connecting_ = false;
    bool started_ = false;
    OwnedCalls calls_;
    std::optional<std::string> loginReply_;  // the answer of the last login, when one came
    SessionKeepalive keepalive_;
    std::string serverKey_;
    uint64_t uid_ = 0;
    std::string token_;
    std::atomic<uint64_t> connectGen_{0};  // a new value ends the running connect loop
    std::string sessionUuid_;              // connUuid of the current session
    std::shared_ptr<udpcomm::UdpClientSession> session_;
    std::shared_ptr<UdpLoginDefaultQorUdpChannel> loginChannel_;
    std::shared_ptr<IUdpAccessClientProtocol> notify_;
};

}  // namespace qor
