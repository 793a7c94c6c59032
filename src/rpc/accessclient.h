// The process-wide client of the access server: connects and logs in
// ("qauth") across a server list, reports through IUdpAccessClientProtocol,
// carries tunnel packets on channel 1, passes notifications on, reconnects
// when the server closes the session, and logs out.
#pragma once

#include <atomic>
#include <cstdint>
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
    static constexpr int32_t kDefaultPingIntervalSec = 30;
    static constexpr int32_t kNoSession = 0x40000;

    static std::shared_ptr<UdpAccessClient> instance();
    static std::shared_ptr<UdpAccessClient> create(SessionOwnerOptions options = {});
    virtual ~UdpAccessClient();

    bool start(std::shared_ptr<IUdpAccessClientProtocol> notify, const std::string& serverListText,
               const std::string& serverKey);
    void setPingInterval(int seconds);
    int setUserAndConnect(uint64_t uid, const std::string& token, const std::vector<std::string>& servers);
    void logout();
    void createLoginChannel(std::shared_ptr<IAccessDataChannelProtocol> receiver);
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
    std::shared_ptr<udpcomm::UdpClientSession> session() const;
    std::vector<std::string> servers() const;
    size_t deferredCount() const;

    // "qauth" and its body for the next login (advances the login sequence).
    std::pair<std::string, std::string> buildLoginRequest();

protected:
    explicit UdpAccessClient(SessionOwnerOptions options);

private:
    int connect(const std::vector<std::string>& servers);
    void connectAndLoginLoop(uint64_t generation);
    bool tryServers(uint64_t generation);
    bool connectOne(const std::string& host, int port, uint64_t generation);
    void onConnected();
    void flushDeferredCalls();
    void startKeepalive();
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

    mutable DeferringMutex mutex_;
    uint64_t nextReqId_ = 0;
    std::string serverListText_;
    std::vector<std::string> servers_;
    bool connecting_ = false;
    bool started_ = false;
    OwnedCalls calls_;
    std::optional<std::string> loginReply_;  // the answer of the last login, when one came
    bool connected_ = false;
    std::string serverKey_;
    uint64_t uid_ = 0;
    std::string token_;
    uint64_t lastPingSec_ = 0;
    int32_t pingIntervalSec_ = kDefaultPingIntervalSec;
    std::atomic<uint64_t> connectGen_{0};  // a new value ends the running connect loop
    uint64_t keepaliveGen_ = 0;            // a new value ends the running keepalive thread
    std::string sessionUuid_;              // connUuid of the current session
    std::shared_ptr<udpcomm::UdpClientSession> session_;
    std::shared_ptr<UdpLoginDefaultQorUdpChannel> loginChannel_;
    std::shared_ptr<IUdpAccessClientProtocol> notify_;
};

}  // namespace qor
