// Remote procedure calls to the service's RPC front over the UDP session:
// an inner method and request wrapped in an RpcProxyRequest envelope, sent
// as the session method "proxy". Calls made while no session is up are
// queued, sent once connected, and fail with -4 when their limit passes
// first. A proxy that carried no call for more than 60 s counts as
// disconnected; a session the server closes while in use is replaced, an
// idle one is not (the next call opens a new one).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/serverlist.h"
#include "rpc/sessionowner.h"
#include "transport/base/interfaces.h"
#include "transport/session/session.h"

namespace qor {

class QorRpcUdpProxy;

class DefaultRpcProxyCallback : public ReplyForwarder<QorRpcUdpProxy> {
public:
    using ReplyForwarder::ReplyForwarder;
};

class QorRpcUdpProxy : public std::enable_shared_from_this<QorRpcUdpProxy> {
public:
    static constexpr int32_t kIdleLimitSec = 60;

    static std::shared_ptr<QorRpcUdpProxy> instance();
    static std::shared_ptr<QorRpcUdpProxy> create(SessionOwnerOptions options = {});
    virtual ~QorRpcUdpProxy();

    void init(const std::string& serverList, const std::string& serverKey);
    void setUser(uint64_t uid, const std::string& token);
    void setPingInterval(int32_t seconds);
    void setServerList(const std::vector<std::string>& servers);

    // Outcome reaches the callback at most once, never under the proxy's lock.
    void asyncCall(const std::string& method, const std::string& innerRequest, int32_t timeoutMs,
                   std::shared_ptr<AsyncRpcCallbackBase> callback);
    void sendOneWay(const std::string& method, const std::string& innerRequest);

    virtual void onResponse(uint64_t reqId, const std::string& sessionReplyBody);
    virtual void onFailure(uint64_t reqId, int32_t code);

    // Ends every thread of the proxy and drops its session (tests, exit).
    void stop();

    // One keepalive tick and one expiry pass (the threads call them).
    void checkAlive();
    void expireDeferredCalls();

    bool isConnected() const;
    bool isConnecting() const;
    size_t deferredCount() const;
    size_t pendingCount() const;
    // Threads of the proxy not yet joined (tests).
    size_t threadCount() { return owner_.threadCount(); }
    std::shared_ptr<udpcomm::UdpClientSession> session() const;
    std::vector<std::string> currentList() const;

protected:
    explicit QorRpcUdpProxy(SessionOwnerOptions options);

private:
    std::string buildEnvelope(const std::string& method, const std::string& innerRequest);
    void enqueueOrSend(const std::string& envelope, int32_t timeoutMs,
                       std::shared_ptr<AsyncRpcCallbackBase> cb, bool oneWay);
    void sendOnSession(uint64_t id, const std::string& envelope, int32_t timeoutMs,
                       const std::shared_ptr<AsyncRpcCallbackBase>& cb);
    void connect();
    void connectLoop();
    bool tryServers();
    bool connectOne(const std::string& host, int port);
    void onConnected();
    void flushDeferredCalls();
    void deferredTimeoutLoop();
    void eventLoop();
    uint64_t nowMs() const { return owner_.nowMs(); }
    uint64_t nowSec() const { return owner_.nowSec(); }

    SessionOwner owner_;
    std::atomic<uint64_t> reqCounter_{0};

    mutable DeferringMutex mutex_;
    std::string configuredList_;
    std::vector<std::string> currentList_;
    bool connecting_ = false;
    bool initialised_ = false;
    OwnedCalls calls_;
    SessionKeepalive keepalive_;
    std::string serverKey_;
    uint64_t uid_ = 0;
    std::string token_;
    uint64_t lastActivitySec_ = 0;
    std::string sessionUuid_;  // connUuid of the current session
    std::shared_ptr<udpcomm::UdpClientSession> session_;
};

}  // namespace qor
