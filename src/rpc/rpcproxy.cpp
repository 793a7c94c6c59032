/*
 * Sends RPC calls to a proxy server over one UDP session that it opens, watches and replaces by
 * itself. A call is wrapped in an envelope and either sent at once or, with no connection, queued
 * while a connect thread tries the servers; onConnected then sends the queue. Answers come back by
 * request id, which is exchanged for the caller's callback. mutex_ guards the shared state and is
 * taken again by nested calls such as init to connect, so it must stay re-entrant. init has to
 * come first, as calls made before it fail with -1.
 */
#include "rpc/rpcproxy.h"

#include "protos/proto_io.h"
#include "rpcproxy.pb.h"
#include "transport/base/clock.h"
#include "transport/base/client_info.h"
#include "transport/base/string_util.h"
#include "transport/session/session_mgr.h"

namespace qor {

namespace {

// The method name the session sees for every call; the caller's own method travels inside the
// envelope.
constexpr const char* kProxyMethod = "proxy";

}  // namespace

// ---- construction ---------------------------------------------------------------

QorRpcUdpProxy::QorRpcUdpProxy(SessionOwnerOptions options) : owner_(std::move(options), true) {
    reqCounter_ = static_cast<uint64_t>(Clock::nowSeconds());
}

QorRpcUdpProxy::~QorRpcUdpProxy() = default;

// init and connect use shared_from_this, which requires the object to be owned by a shared_ptr.
std::shared_ptr<QorRpcUdpProxy> QorRpcUdpProxy::create(SessionOwnerOptions options) {
    return std::shared_ptr<QorRpcUdpProxy>(new QorRpcUdpProxy(std::move(options)));
}

std::shared_ptr<QorRpcUdpProxy> QorRpcUdpProxy::instance() {
    return processInstance<QorRpcUdpProxy>();
}

void QorRpcUdpProxy::stop() {
    // The threads are stopped before the state is cleared, as the connect loop could otherwise put
    // a new session in place.
    owner_.stopThreads();
    std::shared_ptr<udpcomm::UdpClientSession> old;
    {
        DeferringMutex::Guard g(mutex_);
        old.swap(session_);
        sessionUuid_.clear();
        keepalive_.setDisconnected();
        calls_.failDeferred(mutex_, -1);
    }
    // Dropped after the lock is released; the swap has already made the session unreachable for
    // new calls.
    if (old) SessionOwner::dropSession(old);
}

// ---- configuration ------------------------------------------------------------------

void QorRpcUdpProxy::init(const std::string& serverList, const std::string& serverKey) {
    // The first call starts the threads; later ones only store the new list and key and do not
    // reconnect by themselves.
    DeferringMutex::Guard g(mutex_);
    configuredList_ = serverList;
    serverKey_ = serverKey;
    if (initialised_) return;
    connecting_ = false;
    // Clears the user id, so setUser belongs after the first init.
    uid_ = 0;
    keepalive_.reset();
    lastActivitySec_ = 0;
    reqCounter_ = static_cast<uint64_t>(Clock::nowSeconds());
    // Each thread's function holds this pointer, so the object lives on until the loops have
    // ended; dropping the last outside reference does not stop them.
    auto self = shared_from_this();
    owner_.spawn("qor-call-expiry", [self] { self->deferredTimeoutLoop(); });
    owner_.spawn("qor-rpc-events", [self] { self->eventLoop(); });
    initialised_ = true;
    connect();
}

// Applies to envelopes built from now on; calls already queued keep the user they were built with.
void QorRpcUdpProxy::setUser(uint64_t uid, const std::string& token) {
    DeferringMutex::Guard g(mutex_);
    uid_ = uid;
    token_ = token;
}

void QorRpcUdpProxy::setPingInterval(int32_t seconds) {
    if (seconds <= 0) return;
    DeferringMutex::Guard g(mutex_);
    keepalive_.setInterval(seconds);
}

void QorRpcUdpProxy::setServerList(const std::vector<std::string>& servers) {
    DeferringMutex::Guard g(mutex_);
    currentList_ = servers;
    // Opens a new session even when one is up. If a connect loop is already running, its next pass
    // picks the list up instead.
    if (initialised_) connect();
}

// ---- calls ----------------------------------------------------------------------------

std::string QorRpcUdpProxy::buildEnvelope(const std::string& method, const std::string& innerRequest) {
    // Id and token are copied under one lock, so an envelope cannot mix the values of two setUser
    // calls. A zero id or an empty token is left out.
    uint64_t uid;
    std::string token;
    {
        DeferringMutex::Guard g(mutex_);
        uid = uid_;
        token = token_;
    }
    com::qor::rpcproxy::proto::RpcProxyRequest req;
    req.set_method(method);
    req.set_body(innerRequest);
    fillClientInfo(*req.mutable_client_info());
    if (uid != 0) req.set_uid(uid);
    if (!token.empty()) req.set_token(token);
    return proto::serializeMessage(req);
}

void QorRpcUdpProxy::asyncCall(const std::string& method, const std::string& innerRequest, int32_t timeoutMs,
                               std::shared_ptr<AsyncRpcCallbackBase> callback) {
    enqueueOrSend(buildEnvelope(method, innerRequest), timeoutMs, std::move(callback), false);
}

void QorRpcUdpProxy::sendOneWay(const std::string& method, const std::string& innerRequest) {
    // The 0 is not used as a time limit: enqueueOrSend picks 5000 ms for a queued one-way call and
    // 10000 ms for one sent directly.
    enqueueOrSend(buildEnvelope(method, innerRequest), 0, nullptr, true);
}

void QorRpcUdpProxy::enqueueOrSend(const std::string& envelope, int32_t timeoutMs,
                                   std::shared_ptr<AsyncRpcCallbackBase> cb, bool oneWay) {
    DeferringMutex::Guard g(mutex_);
    const uint64_t id = ++reqCounter_;
    if (!initialised_ || !owner_.running()) {
        // Nothing would ever connect or expire the call: fail it now.
        failLater(mutex_, cb, -1);
        return;
    }
    if (!keepalive_.connected() || !session_) {
        // Queued before the timer is woken, because the expiry loop sleeps for as long as it sees
        // no deferred call.
        calls_.defer(id, kProxyMethod, envelope, oneWay ? 5000 : timeoutMs, nowMs(), std::move(cb));
        owner_.wakeTimer();
        connect();
        return;
    }
    sendOnSession(id, envelope, oneWay ? 10000 : timeoutMs, cb);
    // Marks the connection as used, which puts off the idle limit in checkAlive.
    lastActivitySec_ = nowSec();
}

// Expects mutex_ to be held and session_ to be set.
void QorRpcUdpProxy::sendOnSession(uint64_t id, const std::string& envelope, int32_t timeoutMs,
                                   const std::shared_ptr<AsyncRpcCallbackBase>& cb) {
    auto s = session_;
    if (cb) {
        // Registered before sending, so that even an immediate answer finds its callback.
        calls_.addPending(id, cb);
        s->asyncSendRpc(kProxyMethod, envelope, timeoutMs,
                        std::make_shared<DefaultRpcProxyCallback>(kProxyMethod, id, shared_from_this()));
    } else {
        s->asyncSendRpcNoCallback(kProxyMethod, envelope, timeoutMs);
    }
}

void QorRpcUdpProxy::onResponse(uint64_t reqId, const std::string& sessionReplyBody) {
    DeferringMutex::Guard g(mutex_);
    // Taking the entry removes it, so a second answer for the same id finds nothing and is
    // ignored, and a callback gets one result.
    auto cb = calls_.takePending(reqId);
    if (!cb) return;
    com::qor::rpcproxy::proto::RpcProxyResponse resp;
    // A reply that cannot be read is a failure, never an empty success.
    if (proto::parseMessage(sessionReplyBody, resp) == proto::ParseResult::Malformed || !resp.has_code()) {
        failLater(mutex_, cb, -1);
    } else if (resp.code() != 0) {
        // The session call worked but the proxy reported an error; its code goes to the caller
        // unchanged.
        failLater(mutex_, cb, resp.code());
    } else {
        succeedLater(mutex_, cb, resp.body());
    }
}

void QorRpcUdpProxy::onFailure(uint64_t reqId, int32_t code) {
    DeferringMutex::Guard g(mutex_);
    failLater(mutex_, calls_.takePending(reqId), code);
}

// ---- connecting -------------------------------------------------------------------------

void QorRpcUdpProxy::connect() {
    DeferringMutex::Guard g(mutex_);
    if (connecting_ || !owner_.running()) return;
    // Three sources in order: the current list, then the addresses mapped for the configured list,
    // then the configured text itself.
    std::string list = joinServerList(currentList_);
    if (list.empty()) list = mappedServerListText(configuredList_);
    if (list.empty()) list = configuredList_;
    currentList_.clear();
    splitString(list, ',', currentList_);
    // Set before the thread starts, so that a second connect() in the meantime does not launch
    // another loop.
    connecting_ = true;
    auto self = shared_from_this();
    owner_.spawn("qor-rpc-connect", [self] { self->connectLoop(); });
}

void QorRpcUdpProxy::connectLoop() {
    {
        DeferringMutex::Guard g(mutex_);
        connecting_ = true;
        // From here on calls are queued instead of going to the session about to be replaced.
        keepalive_.setDisconnected();
    }
    bool ok = false;
    while (owner_.running()) {
        try {
            ok = tryServers();
        } catch (...) {
            // The connect thread's entry point: log, count as a failed pass.
            logDroppedException("proxy connect pass");
            ok = false;
        }
        if (ok) {
            // A session the server closed while we were getting here does not count
            // (its close event found this loop running and cleared the name).
            DeferringMutex::Guard g(mutex_);
            if (!sessionUuid_.empty()) break;
            ok = false;
        }
        // Pauses between passes, and ends the loop when the wait is cut short by a stop.
        if (owner_.waitStop(owner_.options().retryDelayMs)) break;
    }
    DeferringMutex::Guard g(mutex_);
    // Cleared under the same lock that covers onConnected, so no call can see the loop finished
    // but the connection not yet marked.
    connecting_ = false;
    if (owner_.running() && ok) onConnected();
}

bool QorRpcUdpProxy::tryServers() {
    std::vector<std::string> list;
    std::string configured;
    {
        DeferringMutex::Guard g(mutex_);
        list = currentList_;
        configured = configuredList_;
    }
    for (const auto& entry : list) {
        if (!owner_.running()) return false;
        std::string host;
        int port = 443;
        parseServerUrl(entry, host, port);
        if (connectOne(host, port)) return true;
        // A second chance on port 53: an entry with port 443 is tried on 443 and then on 53, one
        // that already names 53 only once.
        if (port != 53 && owner_.running() && connectOne(host, 53)) return true;
    }
    std::vector<std::string> mapped;
    splitString(mappedServerListText(configured), ',', mapped);
    DeferringMutex::Guard g(mutex_);
    // The whole list failed, so the mapping is asked again and the next pass of connectLoop tries
    // what it returned.
    if (!sameServerList(mapped, currentList_)) currentList_ = mapped;
    return false;
}

bool QorRpcUdpProxy::connectOne(const std::string& host, int port) {
    std::string key;
    {
        DeferringMutex::Guard g(mutex_);
        key = serverKey_;
    }
    bool ok = false;
    // Opened without the lock, so callers can go on queuing calls during the attempt.
    auto s = owner_.openSession(key, host, port, ok);

    std::shared_ptr<udpcomm::UdpClientSession> old;
    {
        DeferringMutex::Guard g(mutex_);
        keepalive_.endThread();
        old = session_;
        session_ = s;
        // A failed session is stored too, but with an empty name, so eventLoop does not take its
        // close for the loss of a live connection.
        sessionUuid_ = ok ? s->getConnUuid() : std::string();
    }
    if (old && old != s) SessionOwner::dropSession(old);
    if (!ok) udpcomm::ResendPacketSessionMgr::getInstance().UnRegistSession(s);
    return ok;
}

// connectLoop calls this with mutex_ held. The activity time is renewed before the keepalive
// thread starts, as an old value could make checkAlive see the new session as idle.
void QorRpcUdpProxy::onConnected() {
    keepalive_.setConnected();
    lastActivitySec_ = nowSec();
    flushDeferredCalls();
    auto self = shared_from_this();
    keepalive_.startThread(
        owner_, mutex_, self, [self] { self->checkAlive(); }, nowSec());
}

void QorRpcUdpProxy::flushDeferredCalls() {
    calls_.flushDeferred(mutex_, nowMs(), [this](const DeferRpcObject& d, int32_t remainingMs) {
        // A queued call gets a fresh id here, because it is registered as pending only now, and it
        // is sent with what is left of its time limit.
        sendOnSession(++reqCounter_, d.envelope, remainingMs, d.callback);
    });
}

void QorRpcUdpProxy::checkAlive() {
    DeferringMutex::Guard g(mutex_);
    if (!keepalive_.connected()) {
        sessionUuid_.clear();
        keepalive_.endThread();
        return;
    }
    const uint64_t now = nowSec();
    if (lastActivitySec_ == 0) lastActivitySec_ = now;
    // Pings do not renew the activity time here, only calls and a new connection do, so a session
    // that is merely pinged still reaches the limit.
    if (now - lastActivitySec_ > static_cast<uint64_t>(kIdleLimitSec)) {
        // Idle: the next call opens a fresh session. Until then the old one
        // is nobody's concern, so its close replaces nothing.
        keepalive_.setDisconnected();
        sessionUuid_.clear();
        return;
    }
    if (keepalive_.pingDue(now)) keepalive_.ping(session_.get(), now);
}

void QorRpcUdpProxy::deferredTimeoutLoop() {
    // Asleep while no call is queued.
    owner_.runEvery(
        owner_.options().deferredTickMs, [&] { expireDeferredCalls(); },
        [&] { return calls_.anyDeferred(); });
}

void QorRpcUdpProxy::expireDeferredCalls() {
    DeferringMutex::Guard g(mutex_);
    calls_.expireDeferred(mutex_, nowMs());
}

void QorRpcUdpProxy::eventLoop() {
    owner_.runEvents([&](const udpcomm::SessionEvent& e) {
        if (e.kind != udpcomm::SESSION_EVENT_CLOSED) return;
        DeferringMutex::Guard g(mutex_);
        // sessionUuid_ is empty while no session counts as current, so an event without a name
        // must not match it. Events of replaced sessions fail the comparison.
        if (e.connUuid.empty() || e.connUuid != sessionUuid_) return;
        // The current session is gone: say so and open a new one.
        sessionUuid_.clear();
        keepalive_.setDisconnected();
        // Does nothing if a connect loop is running; that loop notices the cleared name and goes
        // for another pass.
        connect();
    });
}

// ---- inspection -------------------------------------------------------------------------

bool QorRpcUdpProxy::isConnected() const {
    DeferringMutex::Guard g(mutex_);
    return keepalive_.connected();
}

bool QorRpcUdpProxy::isConnecting() const {
    DeferringMutex::Guard g(mutex_);
    return connecting_;
}

size_t QorRpcUdpProxy::deferredCount() const {
    DeferringMutex::Guard g(mutex_);
    return calls_.deferredCount();
}

size_t QorRpcUdpProxy::pendingCount() const {
    DeferringMutex::Guard g(mutex_);
    return calls_.pendingCount();
}

// May return a session that failed to open or has gone idle; isConnected tells whether calls are
// being sent on it.
std::shared_ptr<udpcomm::UdpClientSession> QorRpcUdpProxy::session() const {
    DeferringMutex::Guard g(mutex_);
    return session_;
}

std::vector<std::string> QorRpcUdpProxy::currentList() const {
    DeferringMutex::Guard g(mutex_);
    return currentList_;
}

}  // namespace qor
